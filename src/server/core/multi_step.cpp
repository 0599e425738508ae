// The start and the end of a multi-step game (a crash round, a blackjack
// hand), shared by both flows and by the disconnect forfeits: the checks
// before a game starts and the parking of its stake; at the end, a win kept
// with its reservation before it is settled, a raise that could not be given
// back given back first, and the game's session removed whatever the outcome.
#include <chrono>

#include "console.hpp"
#include "server/core/amounts.hpp"
#include "server/core/ledger_replies.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"
#include "server/database/ledger.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;

namespace {

constexpr std::string_view unrefunded_key = "unrefunded";

}  // namespace

std::expected<ServerCore::GameStart, std::string> ServerCore::check_start(const CurrentUser& current_user,
                                                                          std::string_view game_type,
                                                                          std::string_view already_open,
                                                                          const std::string& bet_text) {
    if (!current_user) return std::unexpected(std::string("ERROR Not logged in"));
    // Another server may soon close a game this one cannot keep its lease for.
    if (!ledger_->can_hold_games()) return std::unexpected(std::string(unavailable_reply));
    for (const auto& session : sessions_.get_user_sessions(*current_user)) {
        if (session.game_type == game_type) return std::unexpected(std::string(already_open));
    }
    const auto bet = parse_bet(bet_text);
    if (!bet) return std::unexpected(std::string("ERROR Invalid bet amount"));
    const auto balance = ledger_->get_balance(*current_user);
    if (!balance) return std::unexpected(std::string(ledger_replies::balance_unreadable));
    if (*balance < *bet) return std::unexpected(std::string(ledger_replies::stake_refused));
    return GameStart{*current_user, *bet, *balance};
}

std::expected<ServerCore::OpenGame, ServerCore::FairAttempt> ServerCore::open_game(
    const GameStart& start, std::string_view game_type, std::string_view record_key, const std::string& record_json,
    std::uint64_t bet, const db::FairnessUse& use) {
    games::traits::GameState state;
    state.game_type = std::string(game_type);
    state.data[std::string(record_key)] = record_json;
    state.data["balance"] = std::to_string(start.balance);
    state.bet = bet;
    state.phase = games::traits::GamePhase::InProgress;
    const std::string session_id = sessions_.create_session(start.user, std::string(game_type), state);

    auto reserved = ledger_->reserve_fair_play(use, session_id, start.user, game_type, start.bet, record_json);
    if (!reserved && reserved.error().kind == db::DbError::Kind::OutcomeUnknown) {
        const auto record = resolve_outcome(start.user, session_id, reserved.error());
        if (!record) {
            (void)sessions_.remove_session(session_id);  // as below
            return std::unexpected(FairAttempt{std::string(ledger_replies::not_booked), FairAttempt::Booking::Refused});
        }
        // Parked: the balance after is read, as the reservation's own was lost.
        if (record->reserved) reserved = ledger_->get_balance(start.user).value_or(start.balance - start.bet);
    }
    if (!reserved) {
        // Found: it was created just above on this connection's own thread.
        (void)sessions_.remove_session(session_id);
        if (reserved.error().kind == db::DbError::Kind::StaleNonce) {
            return std::unexpected(FairAttempt{{}, FairAttempt::Booking::StaleNonce});
        }
        return std::unexpected(FairAttempt{stake_refused(start.user, reserved.error()), FairAttempt::Booking::Refused});
    }
    metrics_->reservation_opened();
    if (auto session = sessions_.get_session(session_id)) {
        session->game_state.data["balance"] = std::to_string(*reserved);
        // As above: the session is this connection's own.
        (void)sessions_.update_session(session_id, std::move(session->game_state));
    }
    return OpenGame{session_id, *reserved};
}

std::string ServerCore::stake_refused(const std::string& user, const db::DbError& error) {
    if (!error.is_guard()) {
        console::print_error("Stake could not be taken for " + user + ": " + error.text());
    }
    return std::string(ledger_replies::stake_refused);
}

db::DbResult<void> ServerCore::change_stake(const std::string& user, const std::string& session_id,
                                            std::int64_t parked, std::int64_t change) {
    auto changed = change > 0 ? ledger_->extend_reservation(session_id, change)
                              : ledger_->refund_reservation(session_id, -change);
    if (changed) return {};
    if (changed.error().kind != db::DbError::Kind::OutcomeUnknown) return std::unexpected(std::move(changed.error()));
    // Committed when the reservation holds what the change leaves.
    const auto record = resolve_outcome(user, session_id, changed.error());
    if (record && record->reserved_bet == parked + change) return {};
    return std::unexpected(std::move(changed.error()));
}

std::int64_t ServerCore::owed_refund(const std::string& session_id) {
    auto session = sessions_.get_session(session_id);
    if (!session) return 0;
    const auto& data = session->game_state.data;
    const auto it = data.find(std::string(unrefunded_key));
    return it == data.end() ? 0 : parse_bet(it->second).value_or(0);
}

void ServerCore::owe_refund(const std::string& session_id, std::int64_t amount) {
    auto session = sessions_.get_session(session_id);
    if (!session) return;
    const std::int64_t owed = owed_refund(session_id);
    session->game_state.data[std::string(unrefunded_key)] = std::to_string(owed + amount);
    // The session was found above on this connection's own thread.
    (void)sessions_.update_session(session_id, std::move(session->game_state));
}

bool ServerCore::refund_owed(const std::string& user, const std::string& session_id, std::int64_t bet) {
    auto session = sessions_.get_session(session_id);
    if (!session) return true;
    auto& data = session->game_state.data;
    auto it = data.find(std::string(unrefunded_key));
    if (it == data.end()) return true;
    const auto owed = parse_bet(it->second);
    if (owed) {
        // The refund that failed may have been committed all the same (its
        // commit went unconfirmed): then the reservation holds the bet alone,
        // and nothing is given back twice.
        const auto record = ledger_->session_record(session_id);
        const bool given_back = record && record->reserved_bet == bet;
        if (!given_back) {
            if (auto refunded = change_stake(user, session_id, bet + *owed, -*owed); !refunded) {
                console::print_error("Refund failed for " + user + ": " + refunded.error().text());
                return false;
            }
        }
    }
    data.erase(it);
    // As above: the session is this connection's own.
    (void)sessions_.update_session(session_id, std::move(session->game_state));
    return true;
}

std::expected<std::int64_t, std::string> ServerCore::settle_game(const std::string& user, const std::string& session_id,
                                                                 std::string_view game_type, std::uint64_t bet,
                                                                 std::uint64_t winnings, const std::string& details,
                                                                 db::Urgency urgency) {
    // Without the refund the reservation holds more than the bet, and the
    // ledger refuses to release it: the raise then waits for start-up recovery
    // instead of vanishing.
    (void)refund_owed(user, session_id, to_ledger_amount(bet));  // its failure is logged, and shows in the settlement
    if (winnings > 0) {
        if (auto kept = ledger_->decide_reservation(session_id, to_ledger_amount(winnings), details); !kept) {
            console::print_error("Keeping the outcome failed for " + user + ": " + kept.error().text());
        }
    }
    const auto began = std::chrono::steady_clock::now();
    auto settled =
        ledger_->settle_play(session_id, user, game_type, to_ledger_amount(bet), to_ledger_amount(winnings), details,
                             urgency);
    if (!settled && settled.error().kind == db::DbError::Kind::OutcomeUnknown) {
        const auto record = resolve_outcome(user, session_id, settled.error());
        if (record && record->play_balance && !record->reserved) settled = *record->play_balance;
    }
    // The session goes whatever the outcome; (void): it may be gone already.
    (void)sessions_.remove_session(session_id);
    if (!settled) {
        metrics_->settlement_failed();
        return std::unexpected(settled.error().text());
    }
    metrics_->play_recorded(game_type, to_ledger_amount(bet), to_ledger_amount(winnings),
                            std::chrono::steady_clock::now() - began);
    metrics_->reservation_settled();
    return *settled;
}

}  // namespace quorsa::server::core
