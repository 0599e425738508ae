// The end of a multi-step game in the ledger, shared by the crash and
// blackjack flows and by the disconnect forfeits: a win is kept with its
// reservation before it is settled, a raise that could not be given back is
// given back first, and the game's session goes whatever the outcome.
#include "console.hpp"
#include "server/core/amounts.hpp"
#include "server/core/server_core.hpp"
#include "server/database/ledger.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;

namespace {

constexpr std::string_view unrefunded_key = "unrefunded";

}  // namespace

std::string ServerCore::stake_refused(const std::string& user, const db::DbError& error) {
    if (error.kind != db::DbError::Kind::Guard) {
        console::print_error("Stake could not be taken for " + user + ": " + error.text());
    }
    return "ERROR Insufficient balance";
}

void ServerCore::owe_refund(const std::string& session_id, std::int64_t amount) {
    auto session = sessions_.get_session(session_id);
    if (!session) return;
    auto& data = session->game_state.data;
    std::int64_t owed = 0;
    if (auto it = data.find(std::string(unrefunded_key)); it != data.end()) {
        owed = parse_bet(it->second).value_or(0);
    }
    data[std::string(unrefunded_key)] = std::to_string(owed + amount);
    // The session was found above on this connection's own thread.
    (void)sessions_.update_session(session_id, std::move(session->game_state));
}

bool ServerCore::refund_owed(const std::string& user, const std::string& session_id) {
    auto session = sessions_.get_session(session_id);
    if (!session) return true;
    auto& data = session->game_state.data;
    auto it = data.find(std::string(unrefunded_key));
    if (it == data.end()) return true;
    const auto owed = parse_bet(it->second);
    if (owed) {
        if (auto refunded = db::refund_reservation(conn_, session_id, *owed); !refunded) {
            console::print_error("Refund failed for " + user + ": " + refunded.error().text());
            return false;
        }
    }
    data.erase(it);
    // As above: the session is this connection's own.
    (void)sessions_.update_session(session_id, std::move(session->game_state));
    return true;
}

std::expected<std::int64_t, std::string> ServerCore::settle_game(const std::string& user,
                                                                 const std::string& session_id,
                                                                 std::string_view game_type, std::uint64_t bet,
                                                                 std::uint64_t winnings, const std::string& details) {
    // Without the refund the reservation holds more than the bet, and the
    // ledger refuses to release it: the raise then waits for start-up recovery
    // instead of vanishing.
    (void)refund_owed(user, session_id);  // its failure is logged, and shows in the settlement
    if (winnings > 0) {
        if (auto kept = db::decide_reservation(conn_, session_id, to_ledger_amount(winnings), details); !kept) {
            console::print_error("Keeping the outcome failed for " + user + ": " + kept.error().text());
        }
    }
    auto settled = db::settle_play(conn_, session_id, user, game_type, to_ledger_amount(bet),
                                   to_ledger_amount(winnings), details);
    // The session goes whatever the outcome; (void): it may be gone already.
    (void)sessions_.remove_session(session_id);
    if (!settled) return std::unexpected(settled.error().text());
    return *settled;
}

}  // namespace quorsa::server::core
