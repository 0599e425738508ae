// What happens to open games when their player or the whole server goes away:
// the connection's forfeits, the voids of a graceful stop, and the start-up
// recovery of reservations that an earlier run left open.
#include "console.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"
#include "server/database/ledger.hpp"
#include "server/database/play_details.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;

void ServerCore::disconnect(const CurrentUser& /*current_user*/) {
    push_schedule_.reset();
    // Every session of the connection, not only the current user's: a player
    // may have logged in as someone else while a game of the first was open.
    // Each session names its owner.
    (void)close_open_games(Ending::Forfeit);  // the forfeits need no count
    report_open_games();
}

std::size_t ServerCore::void_open_games() {
    push_schedule_.reset();
    report_open_games();
    const auto held = reported_open_games_;
    const std::size_t voided = close_open_games(Ending::Void);
    reported_open_games_ = static_cast<std::int64_t>(sessions_.len());
    drain_->games_voided(held - reported_open_games_, static_cast<std::int64_t>(voided));
    return voided;
}

std::size_t ServerCore::close_open_games(Ending ending) {
    const bool forfeit = ending == Ending::Forfeit;
    std::size_t closed = 0;
    // The record of a voided game is the game's own, marked voided; the stake
    // is paid back whole (a doubled hand's included).
    const auto close = [&](const std::string& user, const std::string& session_id, std::string_view game_type,
                           std::uint64_t bet, const std::string& record, std::string_view what) {
        auto settled = forfeit ? settle_game(user, session_id, game_type, bet, 0, record)
                               : settle_game(user, session_id, game_type, bet, bet, db::voided_details(record));
        if (!settled) {
            console::print_error(std::string(what) + (forfeit ? " disconnect forfeit" : " shutdown void") +
                                 " failed for " + user + ": " + settled.error());
            return;
        }
        ++closed;
    };
    for (const auto& session : sessions_.all_sessions()) {
        const auto& data = session.game_state.data;
        const std::string& session_id = session.session_id;
        const std::string& user = session.username;
        if (auto it = data.find("hand"); session.game_type == "blackjack" && it != data.end()) {
            auto hand = games::blackjack::BlackjackHand::from_json(it->second);
            if (hand && hand->phase != blackjack::HandPhase::Done) {
                if (forfeit) hand->forfeit();
                const std::int64_t balance = ledger_->get_balance(user).value_or(0);
                close(user, session_id, "blackjack", hand->bet, hand->state(session_id, balance).to_json(),
                      "Blackjack");
            }
        } else if (auto it = data.find("round"); session.game_type == "crash" && it != data.end()) {
            auto round = games::crash::CrashRound::from_json(it->second);
            if (round && round->phase == crash::RoundPhase::Running) {
                if (forfeit) round->forfeit();
                close(user, session_id, "crash", round->bet, round->to_json(), "Crash");
            }
        }
        // settle_game removed it already when it ran; (void): it may be gone.
        (void)sessions_.remove_session(session_id);
    }
    return closed;
}

std::expected<std::uint64_t, database::DbError> recover_orphaned_reservations(const std::string& path,
                                                                              database::SqliteAccess sqlite) {
    auto ledger = db::open_ledger(path, std::move(sqlite));
    if (!ledger) return std::unexpected(ledger.error());
    return (*ledger)->abandon_pending();
}

}  // namespace quorsa::server::core
