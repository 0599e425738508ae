#pragma once
// What the full-screen client knows and wants: the player's balance, the
// games, the last plays and the state of each game, kept current from every
// line the server sends, and the requests each action of the player makes.
// No terminal and no socket here: the views draw from its ClientView only,
// and the program sends the lines it returns.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/fair_check.hpp"
#include "replies.hpp"
#include <roulette.hpp>

namespace quorsa::client {

using SteadyTime = std::chrono::steady_clock::time_point;
using Requests = std::vector<std::string>;

enum class Screen { Lobby, Slots, Roulette, Crash, Blackjack, Paytable };

// What a request was for, so that its reply lands where it belongs.
// Fairness: FAIRNESS, FAIRNESS_SEED and a VERIFY asked by the player; Audit:
// the HISTORY pages the check after a reveal reads.
enum class Purpose { Setup, History, Slots, Roulette, Crash, Blackjack, Fairness, Audit };

inline constexpr int history_rows = 10;
// A space pressed just as a crash round ends was meant to cash it out: on the
// crash screen a new round starts only once the end has been shown this long.
inline constexpr std::chrono::milliseconds crash_restart_hold{1000};

// The ledger's record of the crash round or blackjack hand that was open
// when the connection was lost, as HISTORY listed it after the reconnect.
struct RecordedEnd {
    std::string session_id;
    std::string how;  // the record's "result": a game's own word, or "voided", "abandoned", ...
    std::int64_t bet = 0;
    std::int64_t winnings = 0;
};

// What the record booked, for the player: "voided: stake 10 given back",
// "forfeit: paid 0".
std::string recorded_end_text(const RecordedEnd& end);

// What the client knows and the views draw from: the account, the games,
// the last plays, the state of each game and the message for the player.
// The views and the app read it; ClientState alone writes it.
struct ClientView {
    std::string server;
    std::string user;
    std::optional<std::int64_t> balance;
    std::vector<replies::GameEntry> games;
    std::map<std::string, std::string> descriptions;  // by game type
    std::vector<replies::PlayRecord> history;
    Screen screen = Screen::Lobby;
    std::uint64_t bet = 10;
    std::string message;  // one line for the player: the last outcome or refusal
    bool connected = true;

    std::optional<replies::GameResult> slots;
    roulette::Bets table;  // chips for the next spin
    std::optional<replies::RouletteResult> roulette;
    std::optional<crash::CrashState> crash;
    std::optional<SteadyTime> crash_started;  // when the round's CRASH_START arrived
    std::optional<blackjack::BlackjackState> blackjack;
    // How the ledger recorded the last game left open by a lost connection:
    // its screen shows this in place of the game's own ending while that
    // game (the same session id) is the one shown.
    std::optional<RecordedEnd> recorded_end;

    // The commitment to the current server seed, and the last reveal's check.
    std::optional<replies::Fairness> fairness;
    std::optional<SeedCheck> audit;

    bool crash_running() const;
    bool hand_open() const;
    // The multiplier on the curve now, counted from the arrival of CRASH_START.
    double live_multiplier(SteadyTime now) const;
    double seconds_running(SteadyTime now) const;
};

class ClientState {
public:
    ClientState(std::string server, std::string user);

    // The requests that fill the lobby, after the login of a (re)connection.
    Requests on_connected();
    // A line from the server: updates the state; the requests it calls for
    // (descriptions after the game list, the history after a finished play).
    Requests on_line(const std::string& line, SteadyTime now);
    // The connection is gone: what was waiting for a reply is dropped, and an
    // open game is noted so that its recorded end is shown after a reconnect.
    void on_disconnected(const std::string& reason);

    // The player's actions. Each returns the requests to send, possibly none
    // (then the view's `message` says why).
    Requests open(Screen screen);
    Requests back_to_lobby();
    void raise_bet();
    void lower_bet();
    void set_bet(std::uint64_t bet);
    Requests refresh_history();

    // FAIRNESS again, for the current commitment and nonce.
    Requests refresh_fairness();
    // Reveals the current server seed and starts a new one with `client_seed`
    // (FAIRNESS_SEED); every play of the revealed seed is then recomputed
    // (from the pages of HISTORY, see SeedCheck), the progress and then the
    // outcome put in the view's `message`, loudly when anything does not match. Nothing
    // while the check of the last reveal is under way.
    Requests reveal_seed(const std::string& client_seed);

    Requests spin_slots();

    // Chips typed in the short syntax are added to the table; "clear" clears it.
    void place_chips(const std::string& text);
    Requests spin_roulette();

    // Nothing within crash_restart_hold of the last round's end, unless the
    // player has left the screen and come back since.
    Requests start_crash(SteadyTime now);
    Requests cash_out();
    Requests forfeit_crash();

    Requests deal();
    // "hit", "stand", "double" or "forfeit", when the hand allows it.
    Requests blackjack_action(const std::string& action);

    // A reply to a game action is on its way: further actions wait for it.
    bool busy() const;

    // A line of the program's own for the player (reconnecting, quitting).
    void set_message(std::string text);
    // The paytable, from the lobby or the slots; closing it returns to the
    // lobby. The message stays.
    void show_paytable();
    void close_paytable();

    // What the views draw; changed only by the calls above.
    const ClientView& view() const { return view_; }

private:
    Requests ask(Purpose purpose, std::string line);
    bool refuse_when_busy();
    void on_reply(const replies::Reply& reply, std::optional<Purpose> purpose, SteadyTime now, Requests& out);
    void note_recorded_end();

    ClientView view_;
    std::deque<Purpose> waiting_;  // requests sent, oldest first
    FairWatch watch_;
    std::optional<SteadyTime> crash_ended_;
    bool cash_out_sent_ = false;
    // The crash round or blackjack hand that was open when the connection
    // was lost: its game type and session id.
    std::optional<std::pair<std::string, std::string>> interrupted_;
};

// The next amount up or down the ladder 1, 2, 5, 10, 20, 50, ...
std::uint64_t next_bet_up(std::uint64_t bet);
std::uint64_t next_bet_down(std::uint64_t bet);

}  // namespace quorsa::client
