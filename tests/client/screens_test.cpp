// Every screen of the full-screen client drawn into a virtual terminal (an
// ncurses screen writing to /dev/null) at 80 x 24 and wider, from states
// full of long texts, then read back cell by cell: the rules of the frame
// and the lobby's divider stay whole with a clear column beside them, and
// every text shows whole (wrapped at spaces) or shortened with an ellipsis,
// never cut without a sign and never under another. Also the ledger's
// record of a game left open by a lost connection, and the commitment to
// the next server seed read from FAIRNESS.
#include <gtest/gtest.h>
#include <ncurses.h>

#include <clocale>
#include <cstdio>

#include "client/client_state.hpp"
#include "client/views.hpp"
#include "utf8.hpp"

namespace {

using namespace quorsa;
using client::ClientState;
using client::ClientView;
using client::Screen;

const client::SteadyTime now{};

// An ncurses screen on /dev/null for the whole test program (ncurses keeps
// one current screen), resized for each drawing.
class VirtualTerminal {
public:
    VirtualTerminal() {
        std::setlocale(LC_ALL, "C.UTF-8");
        out_ = std::fopen("/dev/null", "w");
        in_ = std::fopen("/dev/null", "r");
        if (out_ == nullptr || in_ == nullptr) return;
        screen_ = newterm("xterm", out_, in_);
    }
    ~VirtualTerminal() {
        if (screen_ != nullptr) {
            endwin();
            delscreen(screen_);
        }
        if (out_ != nullptr) std::fclose(out_);
        if (in_ != nullptr) std::fclose(in_);
    }
    VirtualTerminal(const VirtualTerminal&) = delete;
    VirtualTerminal& operator=(const VirtualTerminal&) = delete;

    bool ready() const { return screen_ != nullptr; }

private:
    std::FILE* out_ = nullptr;
    std::FILE* in_ = nullptr;
    SCREEN* screen_ = nullptr;
};

VirtualTerminal& terminal() {
    static VirtualTerminal instance;
    return instance;
}

// The screen as drawn: the text of each row (line drawing as box characters)
// and where the lines are.
struct Drawn {
    std::vector<std::string> rows;
    std::vector<std::vector<char>> lines;  // per cell: 'q' horizontal, 'x' vertical, other ACS, or 0

    // The text of rows [first, last], columns [left, right), each row
    // trimmed, joined with one space: a paragraph wrapped at spaces reads
    // back as written.
    std::string text(int first, int last, int left = 0, int right = 100000) const {
        std::string joined;
        for (int row = first; row <= last; ++row) {
            std::string part = columns_of(rows[static_cast<std::size_t>(row)], left, right);
            const auto begin = part.find_first_not_of(' ');
            if (begin == std::string::npos) continue;
            part = part.substr(begin, part.find_last_not_of(' ') - begin + 1);
            if (!joined.empty()) joined += ' ';
            joined += part;
        }
        return joined;
    }

    std::string all() const {
        std::string out;
        for (const auto& row : rows) out += row + "\n";
        return out;
    }

    // The bytes of `row` between two columns.
    static std::string columns_of(const std::string& row, int left, int right) {
        std::string out;
        int col = 0;
        for (std::string_view rest = row; !rest.empty();) {
            const auto decoded = utf8::decode_front(rest);
            if (col >= left && col < right) out.append(rest.substr(0, decoded.length));
            col += std::max(1, utf8::width(decoded.code_point));
            rest.remove_prefix(decoded.length);
        }
        return out;
    }
};

Drawn draw(const ClientView& view, int rows, int cols, bool utf8,
           const std::optional<client::Typing>& typing = std::nullopt) {
    resize_term(rows, cols);
    client::draw_screen(view, typing, now, client::Theme{false, utf8});
    Drawn drawn;
    for (int y = 0; y < LINES; ++y) {
        std::string text;
        std::vector<char> lines(static_cast<std::size_t>(COLS), 0);
        for (int x = 0; x < COLS; ++x) {
            cchar_t cell{};
            mvin_wch(y, x, &cell);
            wchar_t chars[CCHARW_MAX + 1] = {};
            attr_t attrs = 0;
            short pair = 0;
            getcchar(&cell, chars, &attrs, &pair, nullptr);
            const auto cp = static_cast<char32_t>(chars[0]);
            if (attrs & A_ALTCHARSET) {
                lines[static_cast<std::size_t>(x)] = static_cast<char>(cp);
                text += cp == 'q' ? "\u2500" : cp == 'x' ? "\u2502" : "+";
                continue;
            }
            utf8::append(text, cp == 0 ? U' ' : cp);
            // The cell after a wide character belongs to it.
            if (utf8::width(cp) == 2) ++x;
        }
        drawn.rows.push_back(std::move(text));
        drawn.lines.push_back(std::move(lines));
    }
    return drawn;
}

// True when `shown` holds `text` whole, or a front of it (a word at least)
// followed by the ellipsis.
bool shows(const std::string& shown, const std::string& text, std::string_view ellipsis) {
    if (shown.find(text) != std::string::npos) return true;
    for (std::size_t kept = text.size(); kept >= std::min<std::size_t>(6, text.size()) && kept > 0; --kept) {
        if (shown.find(text.substr(0, kept) + std::string(ellipsis)) != std::string::npos) return true;
    }
    return false;
}

// The frame at any size: both rules whole; the header keeps the screen's
// name and ends with the balance.
void expect_frame(const Drawn& d, const std::string& title, const std::string& balance) {
    const int cols = static_cast<int>(d.lines[0].size());
    const int rows = static_cast<int>(d.lines.size());
    for (int row : {1, rows - 2}) {
        for (int col = 0; col < cols; ++col) {
            ASSERT_EQ(d.lines[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)], 'q')
                << "the rule of row " << row << " is broken at column " << col << ":\n"
                << d.all();
        }
    }
    const std::string header = d.text(0, 0);
    EXPECT_NE(header.find(title), std::string::npos) << d.all();
    EXPECT_TRUE(header.ends_with("balance " + balance)) << d.all();
}

// The rows of the message (two; the upper one alone while a line is typed).
std::string message_text(const Drawn& d) {
    const int rows = static_cast<int>(d.rows.size());
    return d.text(rows - 4, rows - 3);
}

const std::string long_user = "abcdefghijklmnopqrstuvwxyz_.-012";  // 32 bytes, the most a name takes
const std::string hash_now = "3fa20c1b9e8d7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a";
const std::string hash_next = "9c11ab12cd34ef5678901234567890abcdef1234567890abcdef1234567890ab";
const std::string long_client_seed = "a-client-seed-that-is-as-long-as-a-client-seed-may-be-0123456789";  // 64

// One play as HISTORY lists it.
std::string play_json(const std::string& session, int i, const std::string& game, int bet, int won,
                      const std::string& details = "{}") {
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"session_id":"%s","game_type":"%s","bet_amount":%d,"winnings":%d,"balance_after":%d,)"
                  R"("details":%s,"created_at":"2026-12-16 14:%02d:00"})",
                  session.c_str(), game.c_str(), bet, won, 123456789 + i, details.c_str(), i);
    return text;
}

// A lobby after a login, every line the server sends as long as it gets:
// the name, the game descriptions, ten plays and the commitments.
ClientState filled_state() {
    ClientState state("quorsa-casino-with-a-rather-long-host-name.example.org:11525", long_user);
    const auto setup = state.on_connected();
    EXPECT_EQ(setup.size(), 4u);
    state.on_line("INFO " + long_user + " 7 1234567890", now);
    state.on_line("GAME_LIST slots:Slots,roulette:Roulette,crash:Crash,blackjack:Blackjack", now);
    std::string history = "HISTORY [";
    const char* games[] = {"slots", "roulette", "crash", "blackjack"};
    for (int i = 0; i < client::history_rows; ++i) {
        if (i > 0) history += ",";
        history += play_json("s-" + std::to_string(i), i, games[i % 4], 100000 + i, i % 3 == 0 ? 0 : 2500 * i);
    }
    state.on_line(history + "]", now);
    state.on_line(R"(FAIRNESS {"server_seed_hash":")" + hash_now + R"(","client_seed":")" + long_client_seed +
                      R"(","nonce":123456,"version":1,"next_server_seed_hash":")" + hash_next + R"("})",
                  now);
    for (const char* game : games) {
        state.on_line(std::string("GAME_INFO ") + game + " Name A description of this game that goes on and on, " +
                          "longer than any panel of the lobby could ever hold on two short lines of text",
                      now);
    }
    return state;
}

struct Size {
    int rows;
    int cols;
    bool utf8;
};
constexpr Size sizes[] = {{24, 80, true}, {24, 80, false}, {30, 120, true}};

std::string size_name(const Size& size) {
    return std::to_string(size.cols) + " x " + std::to_string(size.rows) + (size.utf8 ? " UTF-8" : " ASCII");
}

class Screens : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(terminal().ready()) << "ncurses could not open a screen on /dev/null"; }
};

}  // namespace

TEST_F(Screens, TheLobbyShowsEveryPanelWholeOrMarkedAndNothingCrossesTheDivider) {
    const ClientState state = filled_state();
    for (const auto& size : sizes) {
        SCOPED_TRACE(size_name(size));
        const std::string_view dots = size.utf8 ? "\u2026" : "...";
        const Drawn d = draw(state.view(), size.rows, size.cols, size.utf8);
        expect_frame(d, "Lobby", "1234567890");
        // The user name, shortened, stays in the header with the balance.
        EXPECT_TRUE(shows(d.text(0, 0), long_user, dots)) << d.all();

        // The divider runs whole, a clear column on either side of it.
        constexpr int divider = 42;
        for (int row = 2; row <= size.rows - 5; ++row) {
            const auto r = static_cast<std::size_t>(row);
            EXPECT_EQ(d.lines[r][divider], 'x') << "row " << row << "\n" << d.all();
            EXPECT_EQ(Drawn::columns_of(d.rows[r], divider - 1, divider), " ") << "row " << row << "\n" << d.all();
            EXPECT_EQ(Drawn::columns_of(d.rows[r], divider + 1, divider + 2), " ") << "row " << row << "\n" << d.all();
        }
        // Each game's description on its two rows, marked where it is cut.
        for (int game = 0; game < 4; ++game) {
            const int row = 4 + 3 * game;
            const std::string description = d.text(row + 1, row + 2, 0, divider);
            EXPECT_TRUE(description.starts_with("A description of this game")) << d.all();
            EXPECT_TRUE(description.ends_with(dots)) << d.all();
        }
        EXPECT_NE(d.text(17, 17, 0, divider).find("Bet 10"), std::string::npos) << d.all();

        // All ten plays, newest first, each with its amounts whole.
        const std::string plays = d.text(2, size.rows - 5, divider + 1);
        for (int i = 0; i < client::history_rows; ++i) {
            const std::string row = d.text(3 + i, 3 + i, divider + 1);
            EXPECT_NE(row.find("bet " + std::to_string(100000 + i)), std::string::npos) << "play " << i << "\n"
                                                                                          << d.all();
            EXPECT_TRUE(row.ends_with("won " + std::to_string(i % 3 == 0 ? 0 : 2500 * i))) << d.all();
        }
        // The commitments: this seed's and the next one's, shortened.
        for (const std::string& text :
             {"seed " + hash_now.substr(0, 16) + std::string(dots), "next seed " + hash_next.substr(0, 16) +
                                                                          std::string(dots),
              std::string("next nonce 123456")}) {
            EXPECT_NE(plays.find(text), std::string::npos) << text << "\n" << d.all();
        }
        EXPECT_TRUE(shows(plays, "client " + long_client_seed, dots)) << d.all();
    }
}

TEST_F(Screens, EveryMessageWrapsOrEndsInAnEllipsis) {
    ClientView view = filled_state().view();
    const std::string reconnect =
        "Reconnect failed: cannot connect to 127.0.0.1:11525 (it may be down or unreachable): Connection refused "
        "(r tries again)";
    const std::string very_long = "!! FAIRNESS CHECK FAILED: 3 problem(s); first: slots s-1 (nonce 17): " +
                                  std::string(150, 'x') + " and the rest of the explanation !!";
    for (const auto& size : sizes) {
        const std::string_view dots = size.utf8 ? "\u2026" : "...";
        for (const auto& [screen, title] :
             {std::pair{Screen::Lobby, "Lobby"}, {Screen::Slots, "Slots"}, {Screen::Roulette, "Roulette"},
              {Screen::Crash, "Crash"}, {Screen::Blackjack, "Blackjack"}, {Screen::Paytable, "Paytable"}}) {
            SCOPED_TRACE(size_name(size) + ", " + title);
            view.screen = screen;
            view.message = reconnect;
            Drawn d = draw(view, size.rows, size.cols, size.utf8);
            expect_frame(d, title, "1234567890");
            EXPECT_EQ(message_text(d), reconnect) << d.all();
            view.message = very_long;
            d = draw(view, size.rows, size.cols, size.utf8);
            const std::string shown = message_text(d);
            EXPECT_TRUE(shown.ends_with(dots) && shows(shown, very_long, dots)) << d.all();
            // While a line is typed the message keeps one row, and the end of
            // what is typed stays in sight beside the cursor.
            const std::string typed = long_client_seed + "-and-more-and-more-and-more-until-the-end";
            d = draw(view, size.rows, size.cols, size.utf8,
                     client::Typing{"new client seed (reveals the current server seed)> ", typed});
            EXPECT_TRUE(d.text(size.rows - 4, size.rows - 4).ends_with(dots)) << d.all();
            const std::string line = d.text(size.rows - 3, size.rows - 3);
            EXPECT_TRUE(line.starts_with("new client seed")) << d.all();
            EXPECT_TRUE(line.ends_with("until-the-end")) << d.all();
        }
    }
}

TEST_F(Screens, EveryGameAndThePaytableFitTheirRows) {
    ClientState state = filled_state();
    // The state's view with `screen` shown and no message.
    const auto on_screen = [&](Screen screen) {
        ClientView view = state.view();
        view.screen = screen;
        view.message.clear();
        return view;
    };
    for (const auto& size : sizes) {
        SCOPED_TRACE(size_name(size));
        const std::string_view dots = size.utf8 ? "\u2026" : "...";
        const int bottom = size.rows - 5;  // the last row of the body

        Drawn d = draw(on_screen(Screen::Paytable), size.rows, size.cols, size.utf8);
        expect_frame(d, "Paytable", "1234567890");
        const std::string paytable = d.text(2, bottom);
        for (const char* text :
             {"straight 36, split 18, corner 9, dozen 3, column 3, red black odd even low high 2",
              "cash out before the secret crash point", "no split, insurance or surrender", "5 inverted V"}) {
            EXPECT_NE(paytable.find(text), std::string::npos) << text << "\n" << d.all();
        }

        // Roulette with chips on every outside bet and many numbers.
        state.place_chips("clear");
        state.place_chips("red 100000, black 100000, odd 100000, even 100000, low 100000, high 100000, dozen 1 5, "
                          "dozen 2 5, column 3 7, 1/2/4/5 9, 17 10, 17/20 11, 0/32 12, 35 13, 36 14");
        d = draw(on_screen(Screen::Roulette), size.rows, size.cols, size.utf8);
        expect_frame(d, "Roulette", "1234567890");
        EXPECT_TRUE(d.text(3, 3).ends_with("total " + std::to_string(state.view().table.total()))) << d.all();
        EXPECT_TRUE(d.text(3, 4).starts_with("on the table: red 100000")) << d.all();
        EXPECT_TRUE(shows(d.text(3, 4), "on the table: red 100000, black 100000", dots)) << d.all();
        EXPECT_NE(d.text(16, 17).find("No amount: your bet, 10."), std::string::npos) << d.all();

        // Slots after the largest win, every line and cell of it marked.
        state.on_line("GAME_RESULT slots-session-with-a-long-id-0123456789 999999999 100000 1234567890 "
                      "CLOGDCLOGDCLOGD win 1,2,3,4,5 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14",
                      now);
        d = draw(on_screen(Screen::Slots), size.rows, size.cols, size.utf8);
        expect_frame(d, "Slots", "1234567890");
        EXPECT_NE(d.all().find("999999999"), std::string::npos) << d.all();

        // A crash round under way, at a multiplier of many digits.
        crash::CrashState round;
        round.session_id = "crash-session-with-a-long-id-0123456789";
        round.bet = 100000;
        round.balance = 1234567890;
        round.multiplier = 987.65;
        round.potential = 98765000;
        state.on_line("CRASH_START " + round.to_json(), now);
        d = draw(on_screen(Screen::Crash), size.rows, size.cols, size.utf8);
        expect_frame(d, "Crash", "1234567890");
        EXPECT_NE(d.all().find("100000"), std::string::npos) << d.all();

        // A blackjack hand of more cards than a row holds: the rest counted.
        blackjack::BlackjackState hand;
        hand.session_id = "bj-1";
        hand.player = {"AS", "AH", "AD", "AC", "AS", "AH", "AD", "AC", "AS", "AH", "AD", "2C", "2S"};
        hand.dealer = {"KC", "?"};
        hand.player_total = 15;
        hand.dealer_total = 10;
        hand.bet = hand.base_bet = 10;
        hand.balance = 1234567890;
        hand.actions = {"hit", "stand"};
        state.on_line("BLACKJACK_STATE " + hand.to_json(), now);
        d = draw(on_screen(Screen::Blackjack), size.rows, size.cols, size.utf8);
        expect_frame(d, "Blackjack", "1234567890");
        const std::string you = d.text(9, 9);
        EXPECT_TRUE(you.ends_with("15")) << d.all();
        // Aces and twos: every card shown, or the ones left out counted.
        const auto cards_shown = static_cast<std::size_t>(std::count(you.begin(), you.end(), 'A') +
                                                          std::count(you.begin(), you.end(), '2'));
        if (cards_shown < hand.player.size()) {
            const std::string more = "+" + std::to_string(hand.player.size() - cards_shown) + " ";
            EXPECT_NE(you.find(more), std::string::npos) << "expected " << more << "\n" << d.all();
        } else {
            EXPECT_EQ(you.find('+'), std::string::npos) << d.all();
        }
    }
}

TEST_F(Screens, AGameLeftOpenShowsTheLedgersRecordOnItsScreen) {
    blackjack::BlackjackState hand;
    hand.session_id = "left-open";
    hand.player = {"7S", "JS"};
    hand.dealer = {"KC", "?"};
    hand.player_total = 17;
    hand.dealer_total = 10;
    hand.bet = hand.base_bet = 10;
    hand.balance = 990;
    hand.actions = {"hit", "stand", "double"};
    crash::CrashState round;
    round.session_id = "left-open";
    round.bet = 10;
    round.balance = 990;
    round.potential = 10;
    struct Case {
        Screen screen;
        std::string game;
        std::string open_line;
        std::string details;  // of the record
        int winnings;
        std::string shown;  // the record, on the game's screen and in the message
    };
    const std::string voided = R"({"phase":"voided","reason":"server_shutdown","result":"voided"})";
    const Case cases[] = {
        {Screen::Blackjack, "blackjack", "BLACKJACK_STATE " + hand.to_json(), voided, 10,
         "voided: stake 10 given back"},
        {Screen::Crash, "crash", "CRASH_START " + round.to_json(), voided, 10, "voided: stake 10 given back"},
        {Screen::Blackjack, "blackjack", "BLACKJACK_STATE " + hand.to_json(), R"({"result":"forfeit"})", 0,
         "forfeit: paid 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.game + " " + c.details);
        ClientState state = filled_state();
        state.open(c.screen);
        state.on_line(c.open_line, now);
        ASSERT_TRUE(state.view().hand_open() || state.view().crash_running());

        // The connection is lost; after the reconnect the history lists the
        // game as the ledger recorded it (a stop of the server voids it and
        // gives the stake back).
        state.on_disconnected("the server closed the connection");
        state.on_connected();
        state.on_line("INFO alice 7 1000", now);
        state.on_line("GAME_LIST slots:Slots", now);
        state.on_line("HISTORY [" + play_json("left-open", 9, c.game, 10, c.winnings, c.details) + "]", now);
        const ClientView& view = state.view();
        EXPECT_FALSE(view.hand_open() || view.crash_running());
        EXPECT_EQ(view.message, "The " + c.game + " game left open was recorded as " + c.shown);
        const auto paid = static_cast<std::uint64_t>(c.winnings);
        EXPECT_EQ(c.screen == Screen::Crash ? view.crash->payout : view.blackjack->winnings, paid);

        const Drawn d = draw(view, 24, 80, true);
        const std::string body = d.text(2, 19);
        EXPECT_NE(body.find("Recorded as " + c.shown), std::string::npos) << d.all();
        if (c.shown.starts_with("voided")) {
            EXPECT_EQ(body.find("forfeit"), std::string::npos) << d.all();
        }
    }
}

TEST(FairnessReply, TheNextCommitmentIsReadWhenTheServerSendsIt) {
    const std::string before = R"(FAIRNESS {"server_seed_hash":"h1","client_seed":"c","nonce":3,"version":1)";
    struct Case {
        std::string line;
        std::optional<std::string> next;
    };
    for (const auto& [line, next] : {Case{before + R"(,"next_server_seed_hash":"h2"})", "h2"},
                                     Case{before + "}", std::nullopt}}) {
        auto reply = replies::parse_reply(line);
        ASSERT_TRUE(reply) << line << ": " << reply.error();
        EXPECT_EQ(std::get<replies::Fairness>(*reply), (replies::Fairness{"h1", "c", 3, 1, next})) << line;
    }
    EXPECT_FALSE(replies::parse_reply(before + R"(,"next_server_seed_hash":7})"));
}
