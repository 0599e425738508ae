#pragma once
// The client's check of provably fair play. Once a server seed is revealed,
// every play made with it is recomputed, to its outcome and to what it paid,
// from inputs the client holds to what it knows itself: the revealed seed
// must hash to the commitment the client was shown before the plays, the
// client seed is the one in force, each play's nonce is distinct and below
// the count the reveal names, and every play the client made under that
// commitment must be among those checked. What the ledger recorded of each
// play (its HISTORY row and details) is compared with the recomputation.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fairness.hpp"
#include "replies.hpp"

namespace quorsa::client {

// The plays HISTORY lists in one page at most: the check reads the history
// in pages of this size.
inline constexpr std::size_t history_page = 50;

// The outcome a recorded play shows, in the form of fairness::outcome_text:
// the slots reels, the roulette number, the crash point, blackjack's first
// four cards as dealt (the dealer's hidden card of a hand voided or abandoned
// while open as "?"). Absent when its details show none.
std::optional<std::string> recorded_outcome(const replies::PlayRecord& play);

// Nothing when `play`, recomputed from `inputs`, has the outcome and the
// payout it recorded; else what does not match. The payout follows the
// game's rules (the models' own functions): the slots paylines and the
// roulette chips on the outcome; a crash cash-out below the crash point pays
// crash::payout of the stake, every other end 0; a blackjack hand is
// replayed from its shoe with the actions its record shows (the cards the
// player drew, a double by its doubled stake, a forfeit) to the cards each
// side holds, the result and the payout. A play voided by a stopping server
// pays its stake back, one abandoned at a restart 0; their outcomes are
// recomputed as far as they were dealt.
std::optional<std::string> check_play(const replies::PlayRecord& play, const fairness::Inputs& inputs);

// What the client knew of a seed before its reveal.
struct KnownSeed {
    std::optional<std::string> commitment;   // the server_seed_hash it was shown
    std::optional<std::string> client_seed;  // the client seed in force
    std::set<std::string> session_plays;     // the plays it made under it
};

// The check of one revealed seed: the history is read in pages (newest
// first) until its end, or until a page ends past the seed's plays once as
// many as the reveal names were listed. Every play listed under the hash the
// client was shown (the revealed one when it was shown none) is the seed's
// and is recomputed; a play under another hash is not. A play listed again
// as it was listed before is passed over (plays booked meanwhile move the
// older ones to later pages). Every problem is one line of `mismatches`; a
// page listing a play again differently ends the check.
class SeedCheck {
public:
    SeedCheck(replies::FairnessReveal revealed, KnownSeed known);

    // The request for the next page ("HISTORY 50", then "HISTORY 50 <offset>").
    std::string next_request() const;
    // A page of the history. True when another page is needed (next_request).
    bool on_history(const replies::History& page);
    // Ends the check, failed, with `problem`: the server refused a page, or
    // the connection was lost.
    void stop(std::string problem);
    // A problem found outside the pages (by the one who started the check).
    void note(std::string problem) { mismatches_.push_back(std::move(problem)); }

    bool done() const { return done_; }
    bool failed() const { return !mismatches_.empty(); }
    const std::vector<std::string>& mismatches() const { return mismatches_; }
    // One line for the player: the progress while the check runs ("Seed
    // <hash> revealed: checking 150 of 420 play(s)..."), then "Seed <hash>:
    // all 420 play(s) recomputed and matched" or, loudly, the first problem
    // ("!! FAIRNESS CHECK FAILED: ...").
    std::string status() const;

private:
    void finish();

    replies::FairnessReveal revealed_;
    KnownSeed known_;
    std::string client_seed_;  // the one the plays are recomputed with
    std::size_t offset_ = 0;
    std::set<std::uint64_t> nonces_;
    std::map<std::string, replies::PlayRecord> listed_;  // every play the pages listed, as first listed
    std::set<std::string> seed_plays_;  // those listed under the seed's hash
    std::vector<std::string> mismatches_;
    bool done_ = false;
};

// What one connection saw of provably fair play, from the lines it read:
// the commitment in force, its client seed, the commitment to the next seed,
// and the plays made under each commitment. A reveal starts the check of
// the revealed seed against all that.
class FairWatch {
public:
    // Every reply read; `line` as received. A reveal gives the check of its
    // seed (the commitment to the next seed then holds).
    std::optional<SeedCheck> on_reply(const replies::Reply& reply, std::string_view line);
    // FAIRNESS_SEED was sent with `client_seed`: the next seed's.
    void on_seed_sent(std::string client_seed);

private:
    std::optional<std::string> commitment_;
    std::optional<std::string> client_seed_;
    std::optional<std::string> next_commitment_;
    std::optional<std::string> seed_sent_;
    std::map<std::string, std::set<std::string>> plays_;  // by commitment
};

}  // namespace quorsa::client
