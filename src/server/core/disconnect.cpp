// What happens to open games when their player or the whole server goes away:
// the connection's forfeits, and the start-up recovery of reservations that
// an earlier run left open.
#include "console.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"
#include "server/database/ledger.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;

void ServerCore::disconnect(const CurrentUser& /*current_user*/) {
    push_schedule_.reset();
    // Every session of the connection, not only the current user's: a player
    // may have logged in as someone else while a game of the first was open.
    // Each session names its owner.
    for (const auto& session : sessions_.all_sessions()) {
        const auto& data = session.game_state.data;
        const std::string& session_id = session.session_id;
        const std::string& user = session.username;
        if (auto it = data.find("hand"); session.game_type == "blackjack" && it != data.end()) {
            auto hand = games::blackjack::BlackjackHand::from_json(it->second);
            if (hand && hand->phase != blackjack::HandPhase::Done) {
                hand->forfeit();
                const std::int64_t balance = ledger_->get_balance(user).value_or(0);
                auto settled = settle_game(user, session_id, "blackjack", hand->bet, 0,
                                           hand->state(session_id, balance).to_json());
                if (!settled) {
                    console::print_error("Blackjack disconnect forfeit failed for " + user + ": " + settled.error());
                }
            }
        } else if (auto it = data.find("round"); session.game_type == "crash" && it != data.end()) {
            auto round = games::crash::CrashRound::from_json(it->second);
            if (round && round->phase == crash::RoundPhase::Running) {
                round->forfeit();
                auto settled = settle_game(user, session_id, "crash", round->bet, 0, round->to_json());
                if (!settled) {
                    console::print_error("Crash disconnect forfeit failed for " + user + ": " + settled.error());
                }
            }
        }
        // settle_game removed it already when it ran; (void): it may be gone.
        (void)sessions_.remove_session(session_id);
    }
}

std::expected<std::uint64_t, database::DbError> recover_orphaned_reservations(const std::string& path) {
    auto ledger = db::open_ledger(path);
    if (!ledger) return std::unexpected(ledger.error());
    return (*ledger)->abandon_pending();
}

}  // namespace quorsa::server::core
