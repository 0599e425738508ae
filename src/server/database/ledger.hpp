#pragma once
// The play ledger in SQLite: the operations that move money or park it. Each
// one is a single deferred transaction that either commits all of its
// statements or none; a balance only ever changes together with the row that
// explains it. The statements each one runs are the rules of rules.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/database/rules.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

// One-shot play: takes the stake (guarded), pays `winnings`, records the play.
// Returns the balance after the play.
DbResult<std::int64_t> apply_play(Connection& conn, std::string_view session_id, std::string_view username,
                                  std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                  std::string_view details);

// Start of a multi-step game: takes the stake (guarded) and parks it in
// `pending_plays`. Returns the balance after the stake was taken.
DbResult<std::int64_t> reserve_play(Connection& conn, std::string_view session_id, std::string_view username,
                                    std::string_view game_type, std::int64_t bet, std::string_view details);

// Raises the parked stake of `session_id` by `amount`, taken (guarded) from its owner.
DbResult<std::int64_t> extend_reservation(Connection& conn, std::string_view session_id, std::int64_t amount);

// Gives back a raise of `amount` to the owner. Fails with the guard error,
// changing nothing, unless the parked stake is at least `amount`.
DbResult<std::int64_t> refund_reservation(Connection& conn, std::string_view session_id, std::int64_t amount);

// Keeps the decided outcome of a game with its reservation before the game is
// settled: `winnings` and the `details` its play will be recorded with. Should
// the settlement then fail, start-up recovery pays the decided winnings instead
// of abandoning the stake. Changes no balance; fails with the guard error when
// there is no reservation for `session_id`.
DbResult<void> decide_reservation(Connection& conn, std::string_view session_id, std::int64_t winnings,
                                  std::string_view details);

// End of a multi-step game: pays `winnings`, records the play (at most once per
// session id) and releases the reservation. Returns the balance after the payout.
// A reservation that holds another stake than `bet` (a raise that was not given
// back) is not released: the operation fails and changes nothing.
DbResult<std::int64_t> settle_play(Connection& conn, std::string_view session_id, std::string_view username,
                                   std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                   std::string_view details);

// Start-up recovery: closes every reservation and empties `pending_plays`. A
// reservation with a decided outcome (decide_reservation) is settled with its
// decided winnings and details; every other one is recorded as a lost play with
// its details marked abandoned, and no balance changes for it. Returns the
// number of reservations closed.
DbResult<std::uint64_t> abandon_pending(Connection& conn);

// The fairness operations of rules.hpp, each one transaction.
DbResult<FairnessSeed> fairness_seed(Connection& conn, std::string_view username, const FairnessSeed& fresh);
DbResult<std::int64_t> apply_fair_play(Connection& conn, const FairnessUse& use, std::string_view session_id,
                                       std::string_view username, std::string_view game_type, std::int64_t bet,
                                       std::int64_t winnings, std::string_view details);
DbResult<std::int64_t> reserve_fair_play(Connection& conn, const FairnessUse& use, std::string_view session_id,
                                         std::string_view username, std::string_view game_type, std::int64_t bet,
                                         std::string_view details);
DbResult<FairnessSeed> rotate_fairness(Connection& conn, std::string_view username, const FairnessSeed& next);
DbResult<std::optional<FairnessRecord>> fair_play(Connection& conn, std::string_view username,
                                                  std::string_view session_id);

}  // namespace quorsa::server::database
