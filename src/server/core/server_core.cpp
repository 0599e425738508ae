/*
 * Takes one request line, splits it into parts, checks their number and the login where the
 * command needs one, and passes the parts to the handler whose reply string goes back to the
 * caller. After each line the change in the number of open sessions is reported to the shared
 * drain state, which in turn stops new games from starting while it is draining. The rest builds
 * the core and gives the game flows their common helpers: the lookup of a session with its owner
 * checked, the reading of a play's record when a commit went unconfirmed, and the wording of game
 * errors.
 */
#include "server/core/server_core.hpp"

#include <array>

#include "console.hpp"
#include "replies.hpp"
#include "requests.hpp"
#include "server/database/accounts.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;
using games::traits::GameError;

namespace {

using requests::Command;

constexpr std::string_view not_logged_in = "ERROR Not logged in";
constexpr std::string_view shutting_down = shutting_down_reply;

}  // namespace

std::expected<ServerCore, db::DbError> ServerCore::open(const std::string& path, database::SqliteAccess sqlite) {
    auto ledger = db::open_ledger(path, std::move(sqlite));
    if (!ledger) return std::unexpected(ledger.error());
    return ServerCore(std::move(*ledger), games::registry::GameRegistry::with_defaults(), default_bcrypt_cost);
}

// The metrics take their game names from the member registry_, because the parameter has been
// moved from by then. Members are initialised in the order of their declaration, so registry_ must
// stay declared ahead of metrics_.
ServerCore::ServerCore(std::unique_ptr<database::Ledger> ledger, games::registry::GameRegistry registry,
                       std::uint32_t bcrypt_cost)
    : ledger_(std::move(ledger)),
      registry_(std::move(registry)),
      clock_(std::make_shared<games::crash::RealClock>()),
      bcrypt_cost_(bcrypt_cost),
      drain_(std::make_shared<Drain>()),
      metrics_(std::make_shared<metrics::Metrics>(registry_.list_games())) {}

ServerCore ServerCore::with_registry(std::unique_ptr<database::Ledger> ledger, games::registry::GameRegistry registry,
                                     std::uint32_t bcrypt_cost) {
    return ServerCore(std::move(ledger), std::move(registry), bcrypt_cost);
}

// Callable on an rvalue only, like the two below: each changes one part and moves the whole core
// out, so calls can be chained onto with_registry(). The object it was called on is left
// moved-from.
ServerCore ServerCore::with_clock(std::shared_ptr<games::crash::Clock> clock) && {
    clock_ = std::move(clock);
    return std::move(*this);
}

ServerCore ServerCore::with_crash_uniform(double u) && {
    crash_game_ = games::crash::CrashGame::with_uniform(u);
    return std::move(*this);
}

ServerCore ServerCore::with_blackjack_deck(std::vector<std::string> deck) && {
    blackjack_game_ = games::blackjack::BlackjackGame::with_deck(std::move(deck));
    return std::move(*this);
}

// The push schedule is cleared before the dispatch, so whatever it holds afterwards was set by
// this line. The count of open games is reported after it, when the handler has created or removed
// its sessions.
std::string ServerCore::handle_message(CurrentUser& current_user, std::string_view line) {
    push_schedule_.reset();
    std::string reply = dispatch(current_user, line);
    report_open_games();
    return reply;
}

// Sends the drain the difference since the last report, not the total: going from 2 open games to
// 3 reports 1 opened, and from 3 to 1 reports 2 ended. A one-shot play creates and removes its
// session within a single dispatch, so it leaves the count as it was and reports nothing.
void ServerCore::report_open_games() {
    const auto open = static_cast<std::int64_t>(sessions_.len());
    if (open > reported_open_games_) drain_->games_opened(open - reported_open_games_);
    if (open < reported_open_games_) drain_->games_ended(reported_open_games_ - open);
    reported_open_games_ = open;
}

std::string ServerCore::dispatch(CurrentUser& current_user, std::string_view line) {
    // parts[0] is read below without a check, which relies on split_parts giving at least one part
    // even for an empty line. The arity counts the command word too, so AUTH with a name and a
    // password has 3.
    const auto parts = requests::split_parts(line);
    const auto arity = parts.size();
    const Command command = requests::command_of(parts[0]);

    switch (command) {
        // A line that is no known command is sent back unchanged.
        case Command::Unknown:
            return std::string(line);
        case Command::Ping:
            return replies::write(replies::Pong{});
        case Command::Auth:
            if (arity != 3) return "ERROR Invalid AUTH format";
            return handle_auth(current_user, parts[1], parts[2]);
        // Unlike AUTH, this is not given current_user, so registering does not log the connection
        // in.
        case Command::Register:
            if (arity != 3) return "ERROR Invalid REGISTER format";
            return handle_register(parts[1], parts[2]);
        case Command::Info:
            if (!current_user) return std::string(not_logged_in);
            return handle_info(*current_user);
        case Command::GameList:
            return game_list();
        case Command::GameInfo:
            if (arity != 2) return "ERROR Invalid GAME_INFO format. Usage: GAME_INFO <game_type>";
            return game_info(parts[1]);
        case Command::PlayStart:
            // The games already open go on; no new one starts.
            if (drain_->draining()) return std::string(shutting_down);
            if (arity != 3 && arity != 4) {
                return "ERROR Invalid PLAY_START format. Usage: PLAY_START <game_type> <bet_amount> [payload]";
            }
            // Stands ahead of the split by game, so that it covers crash, blackjack and the
            // one-shot games alike. A connection that is not logged in has no account to look up
            // and passes on to the checks below.
            if (current_user && suspended(*current_user)) return std::string(account_suspended_reply);
            // These two games go on over several requests and have start handlers of their own,
            // which receive current_user even when nobody is logged in. That is why the login
            // check comes after them. With a payload as fourth part the line goes to
            // handle_play_start instead, whatever the game.
            if (arity == 3 && parts[1] == "crash") return handle_crash_start(current_user, parts[2]);
            if (arity == 3 && parts[1] == "blackjack") return handle_blackjack_start(current_user, parts[2]);
            if (!current_user) return std::string(not_logged_in);
            return handle_play_start(*current_user, parts[1], parts[2],
                                     arity == 4 ? std::optional<std::string>(parts[3]) : std::nullopt);
        // Both commands end a crash round through the same handler; the flag says whether the
        // player cashes out or gives the round up.
        case Command::CrashCashout:
        case Command::CrashForfeit: {
            const bool cash_out = command == Command::CrashCashout;
            if (arity != 2) {
                return cash_out ? "ERROR Invalid CRASH_CASHOUT format. Usage: CRASH_CASHOUT <session>"
                                : "ERROR Invalid CRASH_FORFEIT format. Usage: CRASH_FORFEIT <session>";
            }
            if (!current_user) return std::string(not_logged_in);
            return handle_crash_end(*current_user, parts[1], cash_out);
        }
        case Command::BlackjackAction:
            if (arity != 3) {
                return "ERROR Invalid BLACKJACK_ACTION format. Usage: BLACKJACK_ACTION <session> <action>";
            }
            if (!current_user) return std::string(not_logged_in);
            return handle_blackjack_action(*current_user, parts[1], parts[2]);
        case Command::History:
            if (arity > 3) {
                return "ERROR Invalid HISTORY format. Usage: HISTORY [count] [offset] (count 1-50, offset 0 or more)";
            }
            if (!current_user) return std::string(not_logged_in);
            // The optional parts are handed on as text, or as nullopt when absent: "HISTORY 10"
            // gives a count of "10" and no offset. Their ranges are left to the handler.
            return handle_history(*current_user, arity >= 2 ? std::optional<std::string>(parts[1]) : std::nullopt,
                                  arity == 3 ? std::optional<std::string>(parts[2]) : std::nullopt);
        case Command::Fairness:
            if (!current_user) return std::string(not_logged_in);
            return handle_fairness(*current_user);
        case Command::FairnessSeed:
            if (arity != 2)
                return "ERROR Invalid FAIRNESS_SEED format. Usage: FAIRNESS_SEED <client_seed> "
                       "(client_seed 1-64 characters of A-Z a-z 0-9 _ . -)";
            if (!current_user) return std::string(not_logged_in);
            return handle_fairness_seed(*current_user, parts[1]);
        case Command::FairnessSeeds:
            if (arity > 2) return "ERROR Invalid FAIRNESS_SEEDS format. Usage: FAIRNESS_SEEDS [count] (count 1-50)";
            if (!current_user) return std::string(not_logged_in);
            return handle_fairness_seeds(*current_user, arity == 2 ? std::optional<std::string>(parts[1]) : std::nullopt);
        case Command::Verify:
            if (arity != 2) return "ERROR Invalid VERIFY format. Usage: VERIFY <session>";
            if (!current_user) return std::string(not_logged_in);
            return handle_verify(*current_user, parts[1]);
    }
    // Every case above returns, so this is reached only by a Command value that has no case. It
    // then gets the same echo as an unknown command.
    return std::string(line);
}

std::string ServerCore::game_list() const { return games::registry::game_list_reply(registry_); }

std::string ServerCore::game_info(const std::string& game_type) const {
    return games::registry::game_info_reply(registry_, game_type);
}

// Finds a session and lets it through only when it belongs to this user and to the game the
// command is for. The result is a value of its own: a change made to it has to be written back
// with update_session to reach sessions_.
std::expected<games::session::GameSession, std::string> ServerCore::owned_session(const std::string& user,
                                                                                  const std::string& session_id,
                                                                                  std::string_view game_type) const {
    auto session = sessions_.get_session(session_id);
    if (!session) return std::unexpected(std::string("ERROR Session not found"));
    // The game type is compared as well, so the id of the user's own blackjack hand is refused by
    // a command for crash.
    if (session->username != user || session->game_type != game_type) {
        return std::unexpected(std::string("ERROR Invalid session"));
    }
    // The move is spelled out because the session sits inside an optional and would otherwise be
    // copied on return.
    return std::move(*session);
}

std::optional<std::int64_t> ServerCore::balance(std::string_view username) { return ledger_->get_balance(username); }

std::int64_t ServerCore::play_count(std::string_view username) { return ledger_->count_plays(username); }


std::size_t ServerCore::session_count() const { return sessions_.len(); }

bool ServerCore::broken() const { return ledger_->broken(); }

// Called when a ledger write ended with its commit unconfirmed: reads back what the ledger holds
// for the session. A record returned does not mean that the write took effect. The caller decides
// that from its fields, such as play_balance for a booked play or reserved for a parked stake.
std::optional<db::SessionRecord> ServerCore::resolve_outcome(const std::string& user, const std::string& session_id,
                                                             const db::DbError& error) {
    auto record = ledger_->session_record(session_id);
    if (!record) {
        // Neither the write nor the read-back gave an answer, so both errors are logged. The
        // callers treat nullopt as a write that is not confirmed and keep their error.
        console::print_error("Play " + session_id + " of " + user + " is in doubt: " + error.text() + "; " +
                             record.error().text());
        return std::nullopt;
    }
    return *record;
}

// Only an invalid action or state passes the game's own message on to the player. The other kinds
// have a fixed text, and their message is dropped.
std::string game_error(const GameError& error) {
    switch (error.kind) {
        case GameError::Kind::InvalidAction:
        case GameError::Kind::InvalidState:
            return "ERROR " + error.message;
        case GameError::Kind::InsufficientBalance:
            return "ERROR Insufficient balance";
        case GameError::Kind::InvalidBet:
            return "ERROR Invalid bet amount";
        case GameError::Kind::GameOver:
            return "ERROR Game over";
        case GameError::Kind::SessionNotFound:
            return "ERROR Session not found";
    }
    // Reached only for a kind without a case above, which is then answered with its message.
    return "ERROR " + error.message;
}

}  // namespace quorsa::server::core
