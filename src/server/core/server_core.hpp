#pragma once
// ServerCore: the per-connection engine. It splits each line, checks the
// command's shape and the login, runs the command against its own database
// connection, game registry and session store, and returns one reply line.
// Its flows live in one file each: accounts.cpp, one_shot.cpp, crash_flow.cpp,
// blackjack_flow.cpp, history.cpp and disconnect.cpp (with the voiding of
// open games at a stop); server_core.cpp holds the dispatcher.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/drain.hpp"
#include "server/core/login_guard.hpp"
#include "server/core/seed_throttle.hpp"
#include "server/core/suspensions.hpp"
#include "server/database/store.hpp"
#include "server/games/blackjack.hpp"
#include "server/games/crash.hpp"
#include "server/games/registry.hpp"
#include "server/games/session.hpp"
#include "server/games/traits.hpp"
#include "server/metrics.hpp"

namespace quorsa::server::core {

// The connection's logged-in user, owned by the connection loop.
using CurrentUser = std::optional<std::string>;

inline constexpr std::uint32_t default_bcrypt_cost = 12;
// The longest HISTORY reply, tag included: a page holds the newest plays
// that fit, and the client asks for the rest with an offset. Well below the
// client's cap on a reply line (1 MiB), and above the longest record a play
// can have (a roulette bet list is bounded by protocol::max_line_bytes).
inline constexpr std::size_t max_history_reply_bytes = 256 * 1024;
// The reply to a command the stop of the server refused or cut short.
inline constexpr std::string_view shutting_down_reply = "ERROR Server is shutting down";
// The reply to a command the ledger could not serve (it could not be read or
// written, or this server may not hold games for now): the player's account
// and games are as they were, and the command may be tried again later.
inline constexpr std::string_view unavailable_reply = "ERROR Service temporarily unavailable";
// The reply to the AUTH (with the right password) and the PLAY_START of an
// account the operator suspended.
inline constexpr std::string_view account_suspended_reply = "ERROR Account suspended";
// How many times a play is computed and offered to the ledger while other
// plays of the same player keep taking its nonce first.
inline constexpr int fair_attempts = 16;

class ServerCore {
public:
    // Opens the ledger at `path` (database::open_ledger: a SQLite file,
    // created when missing and reached through `sqlite`, or a PostgreSQL
    // URI), creates the schema and builds a core with the default registry.
    static std::expected<ServerCore, database::DbError> open(const std::string& path,
                                                             database::SqliteAccess sqlite = {});

    static ServerCore with_registry(std::unique_ptr<database::Ledger> ledger, games::registry::GameRegistry registry,
                                    std::uint32_t bcrypt_cost);

    ServerCore(ServerCore&&) noexcept = default;
    ServerCore& operator=(ServerCore&&) noexcept = default;

    // Puts the core's bcrypt work (REGISTER, AUTH and the upgrade of a
    // plain-text password) under `guard`, shared with the other connections
    // of the process. A core without one (tests, tools) runs bcrypt at once
    // and takes no account of failed logins.
    void set_login_guard(std::shared_ptr<LoginGuard> guard) { login_.set_guard(std::move(guard)); }
    // The client's address (its IP, without the port), told by the
    // connection loop after the handshake: the guard takes turns and counts
    // failed logins by it. Left empty, it is one key shared by all such cores.
    void set_peer_address(std::string address) { login_.set_address(std::move(address)); }
    // Limits the account's FAIRNESS_SEED by `throttle`, shared with the other
    // connections of the process. A core without one lets every change of
    // seed through.
    void set_seed_throttle(std::shared_ptr<SeedThrottle> throttle) { seed_throttle_ = std::move(throttle); }
    // Puts the core under the process's stop: it refuses new games once the
    // drain has begun, and reports the games it holds to it. A core without
    // one has a drain of its own that never begins.
    void set_drain(std::shared_ptr<Drain> drain) { drain_ = std::move(drain); }
    // Counts the core's logins, plays and reservations in `metrics`, shared
    // with the other connections of the process. A core without one counts
    // them in metrics of its own.
    void set_metrics(std::shared_ptr<metrics::Metrics> metrics) { metrics_ = std::move(metrics); }
    // Refuses the logins and the new games of the accounts `suspensions`
    // holds, shared with the other connections of the process: AUTH with the
    // right password and PLAY_START answer account_suspended_reply, while the
    // games already open play on to their end. A core without one takes no
    // account as suspended.
    void set_suspensions(std::shared_ptr<const Suspensions> suspensions) { suspensions_ = std::move(suspensions); }

    // Exactly one reply for every line; never fails.
    std::string handle_message(CurrentUser& current_user, std::string_view line);
    // Lines to push now (crash busts), possibly none.
    std::vector<std::string> poll(const CurrentUser& current_user);
    // How long until poll has a line to push: the seconds until the earliest
    // running crash round of the user reaches its crash point (0 when one
    // already has), or nothing while no round runs, when only a command of
    // the client can give poll anything to do.
    std::optional<double> seconds_until_next_push(const CurrentUser& current_user) const;
    // Forfeits what the user left open; called once when the connection ends.
    void disconnect(const CurrentUser& current_user);
    // Voids every game the connection holds, because the server stops: each
    // stake goes back to its player and the play is recorded with winnings
    // equal to the stake and its details marked voided (voided_details). A
    // game whose settlement fails stays parked for start-up recovery. Returns
    // the number voided.
    std::size_t void_open_games();

    // True once the ledger cannot serve this connection any more (a fixed
    // lookup statement of SQLite could not even be prepared): the connection
    // must serve nothing more.
    bool broken() const;

    // ---- Test seams ----
    // Used by the tests and the fuzz targets to fix outcomes and to look into
    // a core; the server never calls them.
    //
    // The core with its clock replaced, with the next crash point drawn from
    // `u` (later rounds draw at random again), or with every later hand dealt
    // from a fresh copy of `deck` in its order.
    ServerCore with_clock(std::shared_ptr<games::crash::Clock> clock) &&;
    ServerCore with_crash_uniform(double u) &&;
    ServerCore with_blackjack_deck(std::vector<std::string> deck) &&;
    // The user's balance (nothing when there is no such account), number of
    // recorded plays, and the number of open sessions of all users.
    std::optional<std::int64_t> balance(std::string_view username);
    std::int64_t play_count(std::string_view username);
    std::size_t session_count() const;
    // The core's ledger and session store.
    database::Ledger& ledger() { return *ledger_; }
    const games::session::SessionManager& sessions() const { return sessions_; }

private:
    ServerCore(std::unique_ptr<database::Ledger> ledger, games::registry::GameRegistry registry,
               std::uint32_t bcrypt_cost);

    // server_core.cpp
    std::string dispatch(CurrentUser& current_user, std::string_view line);
    bool suspended(std::string_view user) const { return suspensions_ && suspensions_->suspended(user); }
    // Tells the drain how the number of games this core holds (its sessions
    // between commands) changed since the last report, as games that ended
    // as games end.
    void report_open_games();

    // accounts.cpp
    // handle_auth counts the login that check_login answers.
    std::string handle_auth(CurrentUser& current_user, const std::string& user, const std::string& password);
    std::string check_login(CurrentUser& current_user, const std::string& user, const std::string& password);
    std::string handle_register(const std::string& user, const std::string& password);
    std::string handle_info(const std::string& user);

    // server_core.cpp
    std::string game_list() const;
    std::string game_info(const std::string& game_type) const;
    // What the ledger holds of `session_id` after an operation of `user` on
    // it failed with OutcomeUnknown (`error`), so that the reply follows what
    // was committed; absent when that cannot be read in time, and the session
    // id is then logged as in doubt (one line on standard error).
    std::optional<database::SessionRecord> resolve_outcome(const std::string& user, const std::string& session_id,
                                                           const database::DbError& error);

    // one_shot.cpp
    std::string handle_play_start(const std::string& user, const std::string& game_type, const std::string& bet_text,
                                  const std::optional<std::string>& payload);
    // The balance a play's bet is checked against: the one this connection's
    // last one-shot play left, while it covers the bet (that play's booking
    // read it back), else the ledger's. A known balance may be stale (another
    // connection of the player may have played since): the booking refuses a
    // bet the balance no longer covers, and the play is then checked again
    // against the ledger's balance. A balance that does not cover the bet is
    // always the ledger's.
    struct PlayBalance {
        std::optional<std::int64_t> balance;
        bool known = false;
    };
    PlayBalance play_balance(const std::string& user, std::int64_t bet);

    // crash_flow.cpp
    std::string handle_crash_start(const CurrentUser& user, const std::string& bet_text);
    std::string handle_crash_end(const std::string& user, const std::string& session_id, bool cash_out);
    double live_multiplier(const games::crash::CrashRound& round) const;
    // The user's running crash rounds, each read once from its session.
    struct RunningRound {
        std::string session_id;
        games::crash::CrashRound round;
    };
    std::vector<RunningRound> running_rounds(const std::string& user) const;

    // blackjack_flow.cpp
    std::string handle_blackjack_start(const CurrentUser& user, const std::string& bet_text);
    std::string handle_blackjack_action(const std::string& user, const std::string& session_id,
                                        const std::string& action);
    std::string blackjack_response(const std::string& user, const std::string& session_id,
                                   const games::blackjack::BlackjackHand& hand, std::int64_t balance);

    // history.cpp
    // A page of the user's plays: `count` (default 10) after the `offset`
    // most recent (default 0), newest first, as many as fit in
    // max_history_reply_bytes.
    std::string handle_history(const std::string& user, const std::optional<std::string>& count_text,
                               const std::optional<std::string>& offset_text);

    // fairness.cpp
    std::string handle_fairness(const std::string& user);
    std::string handle_fairness_seed(const std::string& user, const std::string& client_seed);
    // Up to `count` (default 10) of the user's seeds, the current one first.
    std::string handle_fairness_seeds(const std::string& user, const std::optional<std::string>& count_text);
    std::string handle_verify(const std::string& user, const std::string& session_id);
    // Stores a new account's seeds, the current one and the committed next
    // one; when that fails, they are made the first time they are needed.
    void commit_first_seeds(const std::string& user);
    // The fairness seed of the connection's user as last known: its nonce
    // follows this connection's own plays; the ledger's nonce guard finds
    // out when another connection's came first. `stored` is false for seeds
    // made here for an account that had none (`fresh`, the current one being
    // `seed`): the first play stores them.
    struct KnownSeed {
        std::string user;
        database::FairnessSeed seed;
        bool stored = true;
        database::FreshSeeds fresh;
    };
    // The user's current fairness seed: the one this connection last knew,
    // else read from the ledger, else a new one to be stored with the first
    // play; the reply line when it cannot be read.
    std::expected<KnownSeed, std::string> fair_seed(const std::string& user);
    // The user's current seed and next commitment, read afresh, both stored
    // in the ledger (made there where the account lacks them).
    std::expected<database::FairnessState, std::string> stored_fair_state(const std::string& user);
    // What one attempt at booking a play came to.
    struct FairAttempt {
        enum class Booking { Booked, Refused, StaleNonce };
        std::string reply;
        Booking booking = Booking::Refused;
    };
    using FairPlay = std::function<FairAttempt(const database::FairnessUse& use, games::traits::Draws& draws)>;
    // Runs `play` with draws from the user's current seed and nonce, which
    // the play's booking is to use. Should another play of the user (another
    // connection, another server) or a new seed have come first, the seed is
    // read again and the play run again with the new nonce, after a short
    // random pause that grows with each miss (so that connections of one
    // player racing each other fall out of step), up to fair_attempts times
    // in all. The reply of the last attempt.
    std::string play_fair(const std::string& user, const FairPlay& play);

    // disconnect.cpp
    // How close_open_games ends a game: forfeited by its player, or voided by
    // the stop of the server.
    enum class Ending { Forfeit, Void };
    // Ends every open game of the connection's sessions and removes all of
    // them; returns the number of games settled.
    std::size_t close_open_games(Ending ending);

    // multi_step.cpp
    // What the start of a crash round or a blackjack hand has checked: the
    // player, the bet and the balance before the stake.
    struct GameStart {
        std::string user;
        std::int64_t bet = 0;
        std::int64_t balance = 0;
    };
    // The shared first checks, in order: the login, no game of `game_type`
    // open already (else `already_open`), the bet, the balance; the reply
    // line when one fails.
    std::expected<GameStart, std::string> check_start(const CurrentUser& current_user, std::string_view game_type,
                                                      std::string_view already_open, const std::string& bet_text);
    // A game whose stake is parked: its session id and the balance after.
    struct OpenGame {
        std::string session_id;
        std::int64_t balance = 0;
    };
    // Opens the game's session, with `record_json` kept under `record_key` and
    // the balance under "balance", and parks the stake with the record as the
    // reservation's details; the reply line when the ledger refuses.
    // The reservation uses `use` (play_fair); a stale nonce is told apart. A
    // reservation whose commit went unconfirmed is looked up: found, the game
    // goes on; not found, the stake is refused; in doubt, "ERROR Failed to
    // update balance".
    std::expected<OpenGame, FairAttempt> open_game(const GameStart& start, std::string_view game_type,
                                                   std::string_view record_key, const std::string& record_json,
                                                   std::uint64_t bet, const database::FairnessUse& use);
    // Settles a finished multi-step game of `user` and removes its session;
    // the balance after the payout, or the ledger's error text. A win is kept
    // with the reservation first, so that start-up recovery pays it should
    // this settlement fail; a raise owed back (owe_refund) is refunded first.
    // A settlement whose commit went unconfirmed counts as done when its play
    // is found booked and its reservation gone.
    std::expected<std::int64_t, std::string> settle_game(const std::string& user, const std::string& session_id,
                                                         std::string_view game_type, std::uint64_t bet,
                                                         std::uint64_t winnings, const std::string& details,
                                                         database::Urgency urgency = database::Urgency::ordinary);
    // The reply to a stake the ledger refused; an engine failure (rather than
    // a low balance) goes to standard error as well.
    static std::string stake_refused(const std::string& user, const database::DbError& error);
    // Notes in the session that `amount` taken by extend_reservation could not
    // be given back; refund_owed retries it and is true once nothing is owed.
    // `bet`: the stake the reservation holds once nothing is owed.
    void owe_refund(const std::string& session_id, std::int64_t amount);
    bool refund_owed(const std::string& user, const std::string& session_id, std::int64_t bet);
    // The raise owed back on `session_id` so far (owe_refund).
    std::int64_t owed_refund(const std::string& session_id);
    // Raises (change > 0) or gives back part of (change < 0) the stake of the
    // reservation of `session_id`, which holds `parked` before the change.
    // A change whose commit went unconfirmed counts as done when the
    // reservation is found holding parked + change.
    database::DbResult<void> change_stake(const std::string& user, const std::string& session_id,
                                          std::int64_t parked, std::int64_t change);

    // Shared first steps of the session commands: "ERROR Session not found" or
    // "ERROR Invalid session" as the error, else the session.
    std::expected<games::session::GameSession, std::string> owned_session(const std::string& user,
                                                                          const std::string& session_id,
                                                                          std::string_view game_type) const;

    std::unique_ptr<database::Ledger> ledger_;
    games::session::SessionManager sessions_;
    games::registry::GameRegistry registry_;
    // The dealer and the source of crash points that every hand and round of
    // this connection is played with. They are instances of their own, apart
    // from the registry's crash and blackjack entries, which only describe
    // the games for GAME_LIST and GAME_INFO and are shared read-only: these
    // two hold per-connection state (a preset deck, queued crash draws).
    games::blackjack::BlackjackGame blackjack_game_;
    games::crash::CrashGame crash_game_;
    std::shared_ptr<games::crash::Clock> clock_;
    std::uint32_t bcrypt_cost_;
    LoginGate login_;
    std::shared_ptr<SeedThrottle> seed_throttle_;
    std::shared_ptr<Drain> drain_;
    std::shared_ptr<metrics::Metrics> metrics_;
    std::shared_ptr<const Suspensions> suspensions_;
    // The number of sessions last told to the drain.
    std::int64_t reported_open_games_ = 0;
    std::optional<KnownSeed> known_seed_;
    // The balance of `user` after this connection's last one-shot play.
    struct KnownBalance {
        std::string user;
        std::int64_t balance = 0;
    };
    std::optional<KnownBalance> known_balance_;

    // The rounds still running after the last poll, so that the connection
    // loop's wait before the next one reads no session again. Dropped by
    // every command, which may start or end a round.
    struct PushSchedule {
        std::string user;
        std::vector<RunningRound> rounds;
    };
    std::optional<PushSchedule> push_schedule_;
};

// The reply line for a game error.
std::string game_error(const games::traits::GameError& error);

// Start-up: closes every reservation an earlier run left open as an abandoned
// play. Returns the number closed. `sqlite`: as for ServerCore::open.
std::expected<std::uint64_t, database::DbError> recover_orphaned_reservations(const std::string& path,
                                                                              database::SqliteAccess sqlite = {});

}  // namespace quorsa::server::core
