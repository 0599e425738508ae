#pragma once
// The client's check of provably fair play: once a server seed is revealed,
// each play made with it is recomputed from its VERIFY inputs and compared
// with what the ledger recorded of it (its HISTORY details).
#include <optional>
#include <string>

#include "replies.hpp"

namespace quorsa::client {

// The outcome a recorded play shows, in the form of fairness::outcome_text:
// the slots reels, the roulette number, the crash point, blackjack's first
// four cards as dealt. Absent when its details show none.
std::optional<std::string> recorded_outcome(const replies::PlayRecord& play);

// Nothing when the play recomputes from `verify` to what it recorded; else
// what does not match. `verify` must carry the revealed server seed.
std::optional<std::string> check_play(const replies::PlayRecord& play, const replies::Verify& verify);

}  // namespace quorsa::client
