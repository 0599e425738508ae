/*
 * Turns the ledger's calls into work for the engine, holding no state here beyond the engine
 * itself. Account calls are passed straight on. Money and fairness calls run a function of `rules`
 * over the engine's Steps, inside a transaction when they write and through a read otherwise. Some
 * writes first offer the whole operation to a `book_` method of the engine, and the transaction
 * runs only when that gives no answer. A multi-step game goes from a reservation, through raises
 * and refunds, to a decision and then the settlement.
 */
#include "server/database/ledger.hpp"

#include "server/database/play_details.hpp"

namespace quorsa::server::database {

std::expected<void, AddUserError> Ledger::add_user(std::string_view username, std::string_view hashed_password) {
    return engine_->add_user(username, hashed_password);
}

// An error means the lookup failed, while a success holding an empty optional means it ran and
// found no hash. get_account_id and get_balance return a bare optional, so their empty result
// carries no reason.
DbResult<std::optional<std::string>> Ledger::get_hashed_password(std::string_view username) {
    return engine_->get_hashed_password(username);
}

std::optional<std::int64_t> Ledger::get_account_id(std::string_view username) {
    return engine_->get_account_id(username);
}

std::optional<std::int64_t> Ledger::get_balance(std::string_view username) { return engine_->get_balance(username); }

DbResult<void> Ledger::set_hashed_password(std::string_view username, std::string_view hash) {
    return engine_->set_hashed_password(username, hash);
}

std::int64_t Ledger::count_plays(std::string_view username) { return engine_->count_plays(username); }

DbResult<std::vector<PlayRow>> Ledger::recent_plays(std::string_view username, std::int64_t limit, std::int64_t offset,
                                                    std::size_t detail_bytes) {
    return engine_->recent_plays(username, limit, offset, detail_bytes);
}

DbResult<std::vector<SeedRow>> Ledger::recent_seeds(std::string_view username, std::int64_t limit) {
    return engine_->recent_seeds(username, limit);
}

// The stake must be covered before the winnings count: with a balance of 100, a bet of 10 and
// winnings of 25 the result is 115, but with a balance of 5 the same play is refused although it
// would end in profit.
DbResult<std::int64_t> Ledger::apply_play(std::string_view session_id, std::string_view username,
                                          std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                          std::string_view details) {
    // The engine may run this body again after a conflict, so it must act only through `steps` and
    // leave nothing else changed.
    return engine_->transact(Urgency::ordinary, [&](Steps& steps) {
        return rules::apply_play(steps, session_id, username, game_type, bet, winnings, details);
    });
}

DbResult<std::int64_t> Ledger::reserve_play(std::string_view session_id, std::string_view username,
                                            std::string_view game_type, std::int64_t bet, std::string_view details) {
    return engine_->transact(Urgency::ordinary, [&](Steps& steps) {
        return rules::reserve_play(steps, session_id, username, game_type, bet, details);
    });
}

DbResult<std::int64_t> Ledger::extend_reservation(std::string_view session_id, std::int64_t amount) {
    // An answer from the engine is final and is returned as it stands. Going on to the transaction
    // after one would take the raise a second time.
    if (auto booked = engine_->book_raise(session_id, amount)) return std::move(*booked);
    return engine_->transact(Urgency::ordinary,
                             [&](Steps& steps) { return rules::extend_reservation(steps, session_id, amount); });
}

// Undoes a raise: with 150 parked, a refund of 50 leaves 100, and 100 is then the bet that
// settle_play must be given.
DbResult<std::int64_t> Ledger::refund_reservation(std::string_view session_id, std::int64_t amount) {
    if (auto booked = engine_->book_refund(session_id, amount)) return std::move(*booked);
    return engine_->transact(Urgency::ordinary,
                             [&](Steps& steps) { return rules::refund_reservation(steps, session_id, amount); });
}

DbResult<void> Ledger::decide_reservation(std::string_view session_id, std::int64_t winnings,
                                          std::string_view details) {
    // Winnings and details are joined into one text before either path is tried, so both store the
    // same decision. The string is a local because the transaction's body refers to it until
    // transact returns.
    const std::string decision = decided_details(winnings, details);
    if (auto booked = engine_->book_decision(session_id, decision)) return std::move(*booked);
    return engine_->transact(Urgency::ordinary,
                             [&](Steps& steps) { return rules::decide_reservation(steps, session_id, decision); });
}

// `bet` is the whole parked stake, raises included. From a balance of 1000, reserving 100 leaves
// 900 and a raise of 50 leaves 850; settling with a bet of 150 and winnings of 300 then gives
// 1150, while a bet of 100 would be refused.
DbResult<std::int64_t> Ledger::settle_play(std::string_view session_id, std::string_view username,
                                           std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                           std::string_view details, Urgency urgency) {
    if (auto booked = engine_->book_settlement(session_id, username, game_type, bet, winnings, details)) {
        return std::move(*booked);
    }
    // `urgency` matters only on this path, since book_settlement is not given it.
    return engine_->transact(urgency, [&](Steps& steps) {
        return rules::settle_play(steps, session_id, username, game_type, bet, winnings, details);
    });
}

DbResult<std::uint64_t> Ledger::abandon_pending() {
    return engine_->transact(Urgency::ordinary, [](Steps& steps) { return rules::abandon_pending(steps); });
}

DbResult<SessionRecord> Ledger::session_record(std::string_view session_id) {
    // Uses read_outcome rather than read because the question is asked after a connection broke,
    // when the answer is worth waiting and trying again for.
    return engine_->read_outcome([&](Steps& steps) { return rules::session_record(steps, session_id); });
}

DbResult<std::optional<FairnessSeed>> Ledger::current_fairness(std::string_view username) {
    return engine_->read([&](Steps& steps) { return rules::current_fairness(steps, username); });
}

DbResult<std::optional<FairnessState>> Ledger::fairness_state(std::string_view username) {
    return engine_->read([&](Steps& steps) { return rules::fairness_state(steps, username); });
}

DbResult<FairnessState> Ledger::fairness_seed(std::string_view username, const FreshSeeds& fresh) {
    // A transaction, unlike the two fairness reads before it, because `fresh` brings seeds that
    // the rule may have to store.
    return engine_->transact(Urgency::ordinary,
                             [&](Steps& steps) { return rules::fairness_seed(steps, username, fresh); });
}

// `use` names the seed and nonce the outcome was computed with. After a StaleNonce error,
// repeating the call with the same `use` cannot help: the outcome has to be computed again from
// the current ones.
DbResult<std::int64_t> Ledger::apply_fair_play(const FairnessUse& use, std::string_view session_id,
                                               std::string_view username, std::string_view game_type, std::int64_t bet,
                                               std::int64_t winnings, std::string_view details) {
    if (auto booked = engine_->book_fair_play(use, session_id, username, game_type, bet, winnings, details)) {
        return std::move(*booked);
    }
    return engine_->transact(Urgency::ordinary, [&](Steps& steps) {
        return rules::apply_fair_play(steps, use, session_id, username, game_type, bet, winnings, details);
    });
}

DbResult<std::int64_t> Ledger::reserve_fair_play(const FairnessUse& use, std::string_view session_id,
                                                 std::string_view username, std::string_view game_type,
                                                 std::int64_t bet, std::string_view details) {
    if (auto booked = engine_->book_fair_reservation(use, session_id, username, game_type, bet, details)) {
        return std::move(*booked);
    }
    return engine_->transact(Urgency::ordinary, [&](Steps& steps) {
        return rules::reserve_fair_play(steps, use, session_id, username, game_type, bet, details);
    });
}

// Refused with OpenGames while the account has a reservation open, so its games must be settled
// first; the refusal leaves the current seed in place.
DbResult<Rotation> Ledger::rotate_fairness(std::string_view username, std::string_view client_seed,
                                           const FairnessSeed& next) {
    return engine_->transact(Urgency::ordinary,
                             [&](Steps& steps) { return rules::rotate_fairness(steps, username, client_seed, next); });
}

DbResult<std::optional<FairnessRecord>> Ledger::fair_play(std::string_view username, std::string_view session_id) {
    return engine_->read([&](Steps& steps) { return rules::fair_play(steps, username, session_id); });
}

}  // namespace quorsa::server::database
