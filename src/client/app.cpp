/*
 * Runs the full-screen client as a single loop: draw the view, wait for a key or server data, feed
 * received lines to ClientState, then handle the pending keys. ClientState decides what a line or
 * a game key means and returns the request lines to send; App holds the connection, the text being
 * typed and the exit status. The connection is empty from its loss until a reconnect has logged
 * in, and meanwhile the loop keeps drawing.
 */
#include "client/app.hpp"

#include <ncurses.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <optional>

#include "client/client_state.hpp"
#include "client/login.hpp"
#include "client/views.hpp"
#include "console.hpp"

namespace quorsa::client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int key_escape = 27;
constexpr int key_interrupt = 3;  // Ctrl-C, which raw mode delivers as a key
// The crash curve is drawn 20 times a second while a round runs.
constexpr std::chrono::milliseconds live_frame{50};
constexpr std::chrono::milliseconds idle_frame{500};
constexpr std::size_t max_typed = 200;

bool is_enter(int key) { return key == '\n' || key == '\r' || key == KEY_ENTER; }
bool is_backspace(int key) { return key == KEY_BACKSPACE || key == 127 || key == 8; }

// The terminal in full-screen mode for the lifetime of the object.
class CursesScreen {
public:
    // The order matters: ncurses takes the character encoding from the locale, so setlocale
    // precedes initscr, and stdscr exists only after initscr. ncurses waits the escape delay to
    // tell a lone Escape from the start of a function key sequence; 25 ms keeps Escape quick. With
    // nodelay, getch returns ERR when no key is pending, which ends the key loop in run().
    CursesScreen() {
        std::setlocale(LC_ALL, "");
        set_escdelay(25);
        initscr();
        raw();
        noecho();
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        // An invisible cursor is a nicety some terminals do not have.
        (void)curs_set(0);
    }
    ~CursesScreen() { endwin(); }
    CursesScreen(const CursesScreen&) = delete;
    CursesScreen& operator=(const CursesScreen&) = delete;
};

class App {
public:
    App(Connection connection, const FullScreenSetup& setup)
        : setup_(setup), connection_(std::move(connection)), state_(setup.endpoint.address(), setup.login.user) {}

    int run() {
        const CursesScreen screen;
        theme_ = make_theme();
        send(state_.on_connected());
        while (!done_) {
            draw_screen(state_.view(), typing(), Clock::now(), theme_);
            wait_for_input();
            // Server lines come before keys, so a key acts on the newest state: a space read after
            // a bust has arrived is no longer taken as a cash-out.
            read_server();
            // poll does not see keys ncurses has already buffered, so they are all taken now
            // rather than left for the next wake-up. A key that sets done_ drops those after it.
            for (int key = getch(); key != ERR && !done_; key = getch()) on_key(key);
        }
        return exit_status_;
    }

    // The warning to print once the screen is closed, if any.
    const std::string& farewell() const { return farewell_; }

private:
    // The order matches on_key(): a bet being typed comes before a seed, and both before the chip
    // line, so while connected the prompt shown is the one that receives the keys.
    std::optional<Typing> typing() const {
        if (bet_typed_) return Typing{"bet> ", *bet_typed_};
        if (seed_typed_) return Typing{"new client seed (reveals the current server seed)> ", *seed_typed_};
        if (state_.view().screen == Screen::Roulette && state_.view().connected) return Typing{"chips> ", chips_typed_};
        return std::nullopt;
    }

    void wait_for_input() {
        // poll skips a negative descriptor, so while disconnected only the keyboard, a signal or
        // the timeout ends the wait.
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {connection_ ? connection_->fd() : -1, POLLIN, 0}};
        const auto frame = state_.view().crash_running() ? live_frame : idle_frame;
        // A signal (SIGWINCH on a resize) ends the wait early; getch then reports it.
        (void)::poll(waits, 2, static_cast<int>(frame.count()));
    }

    void read_server() {
        if (!connection_) return;
        std::vector<std::string> lines;
        auto open = connection_->receive(lines, std::chrono::milliseconds(0));
        for (const auto& line : lines) send(state_.on_line(line, Clock::now()));
        if (!open) {
            lose(open.error());
        } else if (!*open) {
            lose("the server closed the connection");
        }
    }

    // Stops at the first failure. The unsent lines are dropped, and lose() has the state clear its
    // queue of awaited replies, so nothing goes on waiting for them.
    void send(const Requests& lines) {
        for (const auto& line : lines) {
            if (!connection_) return;
            if (auto sent = connection_->send_line(line); !sent) {
                lose(sent.error());
                return;
            }
        }
    }

    // The guard keeps the first reason on screen when a failed send is followed by a failed read.
    // `reason` must not refer into the connection, which is destroyed before the state reads it.
    void lose(const std::string& reason) {
        if (!connection_) return;
        connection_.reset();
        state_.on_disconnected(reason);
    }

    // Holds up the loop until it ends, so it draws its own message first. The new connection
    // becomes connection_ only after the login has succeeded; on an ordinary failure the client
    // stays disconnected and r tries again.
    void reconnect() {
        state_.set_message("Reconnecting to " + setup_.endpoint.address() + "...");
        draw_screen(state_.view(), std::nullopt, Clock::now(), theme_);
        auto connection = connect_trusted(
            setup_.endpoint, setup_.trust, AskYesNo(), [](const std::string&) {}, setup_.fingerprint);
        if (!connection) {
            if (connection.error().certificate_changed) {
                farewell_ = connection.error().text;
                exit_status_ = 1;
                done_ = true;
                return;
            }
            const std::string& text = connection.error().text;
            state_.set_message("Reconnect failed: " + text.substr(0, text.find('\n')) + " (r tries again)");
            return;
        }
        if (auto login = authenticate(*connection, setup_.login); !login) {
            state_.set_message("Reconnected, but the login failed: " + login.error().reason);
            return;
        }
        // Must be set before send(), which does nothing on an empty connection_.
        connection_ = std::move(*connection);
        send(state_.on_connected());
        // If one of those sends failed, the message from lose() stays.
        if (connection_) state_.set_message("Reconnected");
    }

    // With a hand open the first q only warns and the second quits. on_key() disarms on a
    // different key, so the two must follow each other; a resize in between does not count. Ctrl-C
    // does not come through here.
    void quit() {
        if (state_.view().hand_open() && !quit_armed_) {
            state_.set_message("Quitting forfeits the open blackjack hand: press q again to quit");
            quit_armed_ = true;
            return;
        }
        done_ = true;
    }

    bool bet_keys(int key) {
        switch (key) {
            case '+':
            case '=':
                state_.raise_bet();
                return true;
            case '-':
            case '_':
                state_.lower_bet();
                return true;
            case 'b':
                bet_typed_ = "";
                return true;
            default:
                return false;
        }
    }

    // Enter on an empty line keeps the old bet. The limit of 18 digits keeps the sum below 10^18,
    // well inside 64 bits: "250" runs 2, 25, 250.
    void type_bet(int key) {
        if (is_enter(key)) {
            std::uint64_t amount = 0;
            for (char digit : *bet_typed_) amount = amount * 10 + static_cast<std::uint64_t>(digit - '0');
            if (!bet_typed_->empty()) state_.set_bet(amount);
            bet_typed_.reset();
        } else if (key == key_escape) {
            bet_typed_.reset();
        } else if (is_backspace(key)) {
            if (!bet_typed_->empty()) bet_typed_->pop_back();
        } else if (key >= '0' && key <= '9' && bet_typed_->size() < 18) {
            bet_typed_->push_back(static_cast<char>(key));
        }
    }

    void type_seed(int key) {
        if (is_enter(key)) {
            send(state_.reveal_seed(*seed_typed_));
            seed_typed_.reset();
        } else if (key == key_escape) {
            seed_typed_.reset();
        } else if (is_backspace(key)) {
            if (!seed_typed_->empty()) seed_typed_->pop_back();
        } else if (key > ' ' && key < 127 && seed_typed_->size() < 64) {
            seed_typed_->push_back(static_cast<char>(key));
        }
    }

    // Enter places what is typed, or spins when the line is empty; Escape clears the line, or
    // leaves when it is empty. Letters belong to the bets, so q is plain text here.
    void type_chips(int key) {
        if (is_enter(key)) {
            if (chips_typed_.empty()) {
                send(state_.spin_roulette());
            } else {
                state_.place_chips(chips_typed_);
                chips_typed_.clear();
            }
        } else if (key == key_escape) {
            if (chips_typed_.empty()) {
                state_.back_to_lobby();
            } else {
                chips_typed_.clear();
            }
        } else if (is_backspace(key)) {
            if (!chips_typed_.empty()) chips_typed_.pop_back();
        } else if (key >= ' ' && key < 127 && chips_typed_.size() < max_typed) {
            chips_typed_.push_back(static_cast<char>(key));
        }
    }

    // Ctrl-C ends the program from any state, a lost connection leaves only r and q, an open
    // prompt takes the key whole, and only then does the screen decide. So q typed into a seed is
    // a letter.
    void on_key(int key) {
        if (key == KEY_RESIZE) return;  // the next frame is drawn at the new size
        if (key == key_interrupt) {
            done_ = true;
            return;
        }
        const bool quit_key = key == 'q' || key == 'Q';
        if (!quit_key) quit_armed_ = false;
        if (!state_.view().connected) {
            if (key == 'r' || key == 'R') reconnect();
            if (quit_key) quit();
            return;
        }
        if (bet_typed_) {
            type_bet(key);
            return;
        }
        if (seed_typed_) {
            type_seed(key);
            return;
        }
        const bool leave = key == key_escape || quit_key;
        switch (state_.view().screen) {
            case Screen::Lobby:
                if (key >= '1' && key <= '4') {
                    constexpr Screen games[] = {Screen::Slots, Screen::Roulette, Screen::Crash, Screen::Blackjack};
                    state_.open(games[key - '1']);
                } else if (key == 'h') {
                    send(state_.refresh_history());
                } else if (key == 'p') {
                    state_.show_paytable();
                } else if (key == 's') {
                    seed_typed_ = "";
                } else if (key == 'f') {
                    send(state_.refresh_fairness());
                } else if (quit_key) {
                    quit();
                } else {
                    bet_keys(key);
                }
                break;
            case Screen::Paytable:
                state_.close_paytable();
                break;
            case Screen::Slots:
                if (key == ' ') {
                    send(state_.spin_slots());
                } else if (key == 'p') {
                    state_.show_paytable();
                } else if (leave) {
                    state_.back_to_lobby();
                } else {
                    bet_keys(key);
                }
                break;
            case Screen::Roulette:
                type_chips(key);
                break;
            case Screen::Crash:
                if (key == ' ') {
                    // Space cashes out a running round and starts one otherwise; the state itself
                    // holds back a start just after a round has ended.
                    send(state_.view().crash_running() ? state_.cash_out() : state_.start_crash(Clock::now()));
                } else if (key == 'f') {
                    send(state_.forfeit_crash());
                } else if (leave) {
                    state_.back_to_lobby();
                } else if (!state_.view().crash_running()) {
                    bet_keys(key);
                }
                break;
            case Screen::Blackjack:
                if (state_.view().hand_open()) {
                    constexpr std::pair<int, const char*> actions[] = {
                        {'h', "hit"}, {'s', "stand"}, {'d', "double"}, {'f', "forfeit"}};
                    for (const auto& [action_key, action] : actions) {
                        if (key == action_key) send(state_.blackjack_action(action));
                    }
                    // Leaving sends nothing: the hand stays open in the state and is there again
                    // when the screen is reopened.
                    if (leave) state_.back_to_lobby();
                } else if (key == ' ' || key == 'n') {
                    send(state_.deal());
                } else if (leave) {
                    state_.back_to_lobby();
                } else {
                    bet_keys(key);
                }
                break;
        }
    }

    // Held by reference: the setup must outlive the App.
    const FullScreenSetup& setup_;
    std::optional<Connection> connection_;
    ClientState state_;
    Theme theme_;
    std::string chips_typed_;
    std::optional<std::string> bet_typed_;
    std::optional<std::string> seed_typed_;
    bool quit_armed_ = false;
    bool done_ = false;
    int exit_status_ = 0;
    std::string farewell_;
};

}  // namespace

int run_full_screen(Connection connection, const FullScreenSetup& setup) {
    App app(std::move(connection), setup);
    const int status = app.run();
    // run() has closed the screen by now; text written earlier would land on the ncurses display.
    if (!app.farewell().empty()) console::write_err(app.farewell());
    return status;
}

}  // namespace quorsa::client
