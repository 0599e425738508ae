#include "client/views.hpp"

#include <langinfo.h>
#include <ncurses.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <blackjack.hpp>
#include "client/chips.hpp"
#include <crash.hpp>
#include "replies.hpp"
#include <roulette.hpp>
#include "saturating.hpp"
#include <slots.hpp>
#include "utf8.hpp"

namespace quorsa::client {

namespace {

// Screen rows of the frame: the header and its rule at the top; at the
// bottom the footer, its rule and the two rows of the message (one when a
// line is being typed: it takes the lower). The views draw their body from
// body_top to body_bottom(), which is row 19 on 24 rows.
constexpr int header_row = 0;
constexpr int body_top = 2;
int footer_row() { return LINES - 1; }
int message_row() { return LINES - 3; }
int message_top() { return LINES - 4; }
int body_bottom() { return LINES - 5; }
// The most the user name takes in the header.
constexpr int max_user_columns = 20;
// The hex digits of a seed's commitment the lobby shows.
constexpr std::size_t shown_hash_digits = 16;

enum Pair : short { RedPair = 1, GreenPair, WinPair, ChipPair, TitlePair, WarnPair };

// ---- text ----

// Columns a text takes on the screen.
int columns(std::string_view text) { return static_cast<int>(utf8::columns(text)); }

// Characters the screen shows as "?": control characters, and the
// bidirectional controls that would reorder what follows them.
bool shown_as_question_mark(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string_view ellipsis(bool utf8) { return utf8 ? "\u2026" : "..."; }

// The text with those characters (and, on a terminal that is no UTF-8 one,
// everything but ASCII) replaced by "?".
std::string sanitized(std::string_view text, bool utf8) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto decoded = utf8::decode_front(text);
        text.remove_prefix(decoded.length);
        const char32_t cp = decoded.code_point;
        utf8::append(out, shown_as_question_mark(cp) || (!utf8 && cp >= 0x80) ? U'?' : cp);
    }
    return out;
}

// The text sanitized and shortened to `width` columns with an ellipsis when
// it is longer.
std::string clean(std::string_view text, int width, bool utf8) {
    return utf8::shorten(sanitized(text, utf8), static_cast<std::size_t>(std::max(0, width)), ellipsis(utf8));
}

// The text cut at spaces into lines of at most `width` columns (a word
// longer than that alone on its line); the spaces between the words of a
// line are kept as they are, those where it is cut dropped.
std::vector<std::string> wrap(std::string_view text, int width) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = text.find_first_not_of(' ', i);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(text.find(' ', start), text.size());
        const std::string_view gap = text.substr(i, start - i);
        const std::string_view word = text.substr(start, end - start);
        if (!line.empty() && columns(line) + columns(gap) + columns(word) > width) {
            lines.push_back(std::move(line));
            line.clear();
        } else if (!line.empty()) {
            line += gap;
        }
        line += word;
        i = end;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// The text cleaned and shortened to `width` columns, then padded with spaces
// to exactly `width`.
std::string fit(std::string_view text, int width, bool utf8) {
    std::string out = clean(text, width, utf8);
    out.append(static_cast<std::size_t>(std::max(0, width - columns(out))), ' ');
    return out;
}

// The screen, or the part of it left of a column: a panel. Text written on
// it is shortened with an ellipsis (or wrapped, by paragraph) to stay inside,
// so nothing runs under a border or off the screen.
class Canvas {
public:
    explicit Canvas(const Theme& theme) : theme_(theme), right_(COLS) {}

    // The same canvas, its text kept left of column `right_edge`.
    Canvas left_of(int right_edge) const {
        Canvas panel = *this;
        panel.right_ = std::clamp(right_edge, 0, right_);
        return panel;
    }
    // The first column to the right of the canvas.
    int right() const { return right_; }

    // Writes text at (row, col), shortened to the canvas; nothing outside it.
    void put(int row, int col, std::string_view text, attr_t attr = A_NORMAL) const {
        if (row < 0 || row >= LINES || col < 0 || col >= right_) return;
        // The last cell of the screen is left alone: writing it would scroll.
        const int width = std::min(right_, COLS - (row == LINES - 1 ? 1 : 0)) - col;
        if (width <= 0) return;
        const std::string shown = clean(text, width, theme_.utf8);
        attron(attr);
        mvaddstr(row, col, shown.c_str());
        attroff(attr);
    }
    void put_right(int row, int right_edge, std::string_view text, attr_t attr = A_NORMAL) const {
        put(row, std::max(0, right_edge - columns(text)), text, attr);
    }
    // Writes text wrapped at spaces on the rows from `row` to `last_row`,
    // from `col` to the right of the canvas; what does not fit is cut with
    // an ellipsis on the last row. The row after the text.
    int paragraph(int row, int col, int last_row, std::string_view text, attr_t attr = A_NORMAL) const {
        auto lines = wrap(sanitized(text, theme_.utf8), right_ - col);
        const auto rows = static_cast<std::size_t>(std::max(0, last_row - row + 1));
        if (lines.size() > rows && rows > 0) {
            // The rest joined on the last row, which put then shortens.
            for (std::size_t i = rows; i < lines.size(); ++i) lines[rows - 1] += " " + lines[i];
            lines.resize(rows);
        }
        for (const auto& line : lines) put(row++, col, line, attr);
        return row;
    }
    void horizontal(int row, int col, int width) const {
        if (row >= 0 && row < LINES) mvhline(row, col, ACS_HLINE, std::min(width, COLS - col));
    }
    void vertical(int row, int col, int height) const {
        if (col >= 0 && col < COLS) mvvline(row, col, ACS_VLINE, std::min(height, LINES - row));
    }
    void corner(int row, int col, chtype ch) const {
        if (row >= 0 && row < LINES && col >= 0 && col < COLS - (row == LINES - 1 ? 1 : 0)) mvaddch(row, col, ch);
    }
    // A box of `height` x `width` cells with its top left corner at (row, col).
    void outline(int row, int col, int height, int width) const {
        horizontal(row, col + 1, width - 2);
        horizontal(row + height - 1, col + 1, width - 2);
        vertical(row + 1, col, height - 2);
        vertical(row + 1, col + width - 1, height - 2);
        corner(row, col, ACS_ULCORNER);
        corner(row, col + width - 1, ACS_URCORNER);
        corner(row + height - 1, col, ACS_LLCORNER);
        corner(row + height - 1, col + width - 1, ACS_LRCORNER);
    }

    const Theme& theme() const { return theme_; }
    std::string_view ellipsis() const { return client::ellipsis(theme_.utf8); }
    std::string_view times() const { return theme_.utf8 ? "\u00d7" : "x"; }
    std::string_view dot() const { return theme_.utf8 ? " \u00b7 " : " - "; }

    attr_t red() const { return theme_.color ? COLOR_PAIR(RedPair) | A_BOLD : A_BOLD; }
    attr_t green() const { return theme_.color ? COLOR_PAIR(GreenPair) | A_BOLD : A_UNDERLINE; }
    attr_t win() const { return theme_.color ? COLOR_PAIR(WinPair) | A_BOLD : A_REVERSE | A_BOLD; }
    attr_t chip() const { return theme_.color ? COLOR_PAIR(ChipPair) : A_REVERSE; }
    attr_t title() const { return theme_.color ? COLOR_PAIR(TitlePair) | A_BOLD : A_BOLD; }
    attr_t warn() const { return theme_.color ? COLOR_PAIR(WarnPair) | A_BOLD : A_REVERSE | A_BOLD; }

private:
    const Theme& theme_;
    int right_;
};

std::string money(std::uint64_t amount) { return std::to_string(amount); }

std::string multiplier_text(const Canvas& c, double m) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::isfinite(m) ? m : 0.0);
    return std::string(c.times()) + text;
}

// "HH:MM" in local time for the ledger's UTC "YYYY-MM-DD HH:MM:SS".
std::string local_time(const std::string& created_at) {
    std::tm utc{};
    if (std::sscanf(created_at.c_str(), "%d-%d-%d %d:%d:%d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                    &utc.tm_min, &utc.tm_sec) != 6) {
        return "--:--";
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const std::time_t when = timegm(&utc);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return "--:--";
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

// ---- rules ----

// A count in words ("six"), in figures past twelve.
std::string count_word(std::uint64_t n) {
    constexpr std::string_view words[] = {"zero",  "one",   "two",  "three", "four",   "five",  "six",
                                          "seven", "eight", "nine", "ten",   "eleven", "twelve"};
    return n < std::size(words) ? std::string(words[n]) : std::to_string(n);
}

std::string capitalized(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// The seconds the crash multiplier takes to double on its curve.
std::string doubling_seconds() {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(crash::time_for_multiplier(2.0)).count());
    return text;
}

// The blackjack table: "six decks, dealer stands on all 17s, blackjack pays 3:2".
std::string blackjack_table() {
    return count_word(blackjack::decks_per_shoe) + " decks, dealer stands on all " +
           std::to_string(blackjack::dealer_stands_on) + "s, blackjack pays " +
           std::to_string(blackjack::natural_pays.to_win) + ":" + std::to_string(blackjack::natural_pays.staked);
}

// "double on the first two cards"
std::string blackjack_double() { return "double on the first " + count_word(blackjack::double_cards) + " cards"; }

const char* screen_title(Screen screen) {
    switch (screen) {
        case Screen::Lobby:
            return "Lobby";
        case Screen::Slots:
            return "Slots";
        case Screen::Roulette:
            return "Roulette";
        case Screen::Crash:
            return "Crash";
        case Screen::Blackjack:
            return "Blackjack";
        case Screen::Paytable:
            return "Paytable";
    }
    return "";
}

// ---- frame ----

// The header: the server and the screen on the left, the user and the
// balance on the right, which stay in sight however long the rest is.
void draw_header(const Canvas& c, const ClientView& state) {
    const bool utf8 = c.theme().utf8;
    const std::string balance = state.balance ? std::to_string(*state.balance) : "?";
    const std::string account = clean(state.user, max_user_columns, utf8) + "   balance " + balance;
    c.put_right(header_row, COLS - 1, account, A_BOLD);
    const Canvas left = c.left_of(COLS - 1 - columns(account) - 2);
    const std::string screen = std::string(c.dot()) + screen_title(state.screen);
    // The server's address gives way first.
    const int room = left.right() - 1 - columns("quorsa") - columns(c.dot()) - columns(screen);
    const std::string server = room >= 8 ? std::string(c.dot()) + clean(state.server, room, utf8) : "";
    left.put(header_row, 1, "quorsa" + server + screen, c.title());
}

// The message on its two rows (the upper one when a line is being typed,
// which takes the lower), wrapped, then the line being typed: its end when
// it is longer than the row.
void draw_message(const Canvas& c, const ClientView& state, const std::optional<Typing>& typing) {
    const Canvas inside = c.left_of(COLS - 1);
    // A failed fairness check is the loudest message there is.
    const bool alarm = !state.connected || state.message.starts_with("!!");
    inside.paragraph(message_top(), 1, typing ? message_top() : message_row(), state.message,
                     alarm ? c.warn() : A_BOLD);
    if (!typing) return;
    const bool utf8 = c.theme().utf8;
    const std::string prompt = sanitized(typing->prompt, utf8);
    // Room for the prompt, the text and the cursor after it.
    const int room = inside.right() - 1 - columns(prompt) - 1;
    const std::string text =
        utf8::shorten_left(sanitized(typing->text, utf8), static_cast<std::size_t>(std::max(0, room)), c.ellipsis());
    inside.put(message_row(), 1, prompt + text);
    inside.put(message_row(), 1 + columns(prompt) + columns(text), " ", A_REVERSE);
}

void draw_footer(const Canvas& c, const ClientView& state) {
    const bool utf8 = c.theme().utf8;
    const std::string link = state.connected ? std::string(utf8 ? "\u25cf" : "*") + " connected"
                                             : std::string(utf8 ? "\u25cb" : "o") + " disconnected";
    c.put_right(footer_row(), COLS - 2, link, state.connected ? A_NORMAL : c.warn());
    const Canvas keys_panel = c.left_of(COLS - 2 - columns(link) - 2);

    std::string keys;
    if (!state.connected) {
        keys = "r reconnect   q quit";
    } else {
        switch (state.screen) {
            case Screen::Lobby:
                keys = "1-4 play  h history  p paytable  +/- bet  s seed  f fair  q quit";
                break;
            case Screen::Slots:
                keys = "space spin   +/- bet   b type bet   p paytable   esc lobby";
                break;
            case Screen::Roulette:
                keys = "enter place chips (empty line: spin)   clear   esc lobby";
                break;
            case Screen::Crash:
                keys = state.crash_running() ? "space CASH OUT   f forfeit"
                                             : "space start a round   +/- bet   b type bet   esc lobby";
                break;
            case Screen::Blackjack:
                keys = state.hand_open() ? "" : "space deal   +/- bet   b type bet   esc lobby";
                break;
            case Screen::Paytable:
                keys = "any key: back";
                break;
        }
    }
    keys_panel.put(footer_row(), 1, keys);
    if (state.screen == Screen::Blackjack && state.hand_open() && state.connected) {
        // Every action key, the ones the hand allows lit.
        int col = 1;
        for (const auto& [key, action] : {std::pair{"h", "hit"}, {"s", "stand"}, {"d", "double"}, {"f", "forfeit"}}) {
            const auto& allowed = state.blackjack->actions;
            const bool lit = std::string_view(action) == "forfeit" ||
                             std::find(allowed.begin(), allowed.end(), action) != allowed.end();
            const std::string label = std::string(key) + " " + action;
            keys_panel.put(footer_row(), col, label, lit ? A_BOLD : A_DIM);
            col += columns(label) + 3;
        }
    }
}

void draw_frame(const Canvas& c, const ClientView& state, const std::optional<Typing>& typing) {
    draw_header(c, state);
    c.horizontal(header_row + 1, 0, COLS);
    c.horizontal(footer_row() - 1, 0, COLS);
    draw_message(c, state, typing);
    draw_footer(c, state);
}

// ---- lobby ----

struct GameKey {
    char key;
    Screen screen;
    const char* type;
    const char* name;
};
constexpr GameKey game_keys[] = {
    {'1', Screen::Slots, "slots", "Slots"},
    {'2', Screen::Roulette, "roulette", "Roulette"},
    {'3', Screen::Crash, "crash", "Crash"},
    {'4', Screen::Blackjack, "blackjack", "Blackjack"},
};

// The last plays, newest first, from `row` down to `last_row`.
void draw_history(const Canvas& c, const ClientView& state, int row, int col, int last_row) {
    c.put(row, col, "Last plays", c.title());
    if (state.history.empty()) c.put(row + 2, col, "No plays yet", A_DIM);
    std::vector<std::string> lines;
    for (const auto& play : state.history) {
        char amounts[64];
        std::snprintf(amounts, sizeof amounts, "bet %-5lld won %lld", static_cast<long long>(play.bet_amount),
                      static_cast<long long>(play.winnings));
        lines.push_back(fit(play.game_type, 9, c.theme().utf8) + " " + amounts);
    }
    // The amounts matter more than the times, which give way to them.
    const int times = columns("00:00  ");
    const bool timed = std::all_of(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return times + columns(line) <= c.right() - col; });
    for (std::size_t i = 0; i < lines.size() && row < last_row; ++i) {
        const auto& play = state.history[i];
        c.put(++row, col, (timed ? local_time(play.created_at) + "  " : "") + lines[i],
              play.winnings > play.bet_amount ? A_BOLD : A_NORMAL);
    }
}

// A seed's commitment, its first hex digits.
std::string short_hash(const Canvas& c, const std::string& hash) {
    return hash.size() > shown_hash_digits ? hash.substr(0, shown_hash_digits) + std::string(c.ellipsis()) : hash;
}

// The commitment to the server seed the next plays are drawn from, and to
// the one a reveal starts next, from `row` down.
void draw_fairness(const Canvas& c, const replies::Fairness& f, int row, int col) {
    c.put(row, col, "Fair play", c.title());
    c.put(row + 1, col, "seed " + short_hash(c, f.server_seed_hash), A_DIM);
    c.put(row + 2, col, "client " + f.client_seed, A_DIM);
    c.put(row + 3, col, "next nonce " + std::to_string(f.nonce), A_DIM);
    if (f.next_server_seed_hash) c.put(row + 4, col, "next seed " + short_hash(c, *f.next_server_seed_hash), A_DIM);
    c.put(row + 5, col, "s: new seed, checks the old", A_DIM);
}

void draw_lobby(const Canvas& c, const ClientView& state) {
    constexpr int divider = 42;
    // The games left of the divider, a column clear before it.
    const Canvas games = c.left_of(divider - 1);
    games.put(body_top, 2, "Games", c.title());
    int row = body_top + 2;
    for (const auto& game : game_keys) {
        const auto listed = std::find_if(state.games.begin(), state.games.end(),
                                         [&](const replies::GameEntry& e) { return e.game_type == game.type; });
        const bool offered = listed != state.games.end();
        games.put(row, 2, std::string(1, game.key) + "  " + (offered ? listed->name : game.name),
                  offered ? A_BOLD : A_DIM);
        const auto description = state.descriptions.find(game.type);
        const std::string text = !offered                                  ? "not offered here"
                                 : description != state.descriptions.end() ? description->second
                                                                           : "";
        // Two lines at most.
        games.paragraph(row + 1, 5, row + 2, text, offered ? A_NORMAL : A_DIM);
        row += 3;
    }
    const std::string bet = "Bet " + money(state.bet);
    const std::string with_keys = bet + "   (+ / - to change, b to type)";
    games.put(row + 1, 2, columns(with_keys) <= games.right() - 2 ? with_keys : bet, A_BOLD);
    c.vertical(body_top, divider, body_bottom() - body_top + 1);

    // The last plays right of it, then the commitment below them.
    const Canvas plays = c.left_of(COLS - 1);
    draw_history(plays, state, body_top, divider + 3, body_top + history_rows);
    if (state.fairness) draw_fairness(plays, *state.fairness, body_top + history_rows + 2, divider + 3);
}

// ---- slots ----

void draw_slots(const Canvas& c, const ClientView& state) {
    constexpr int top = body_top + 1;
    constexpr int left = 8;
    constexpr int cell = 8;
    const auto grid = state.slots ? replies::slots_grid(state.slots->reels) : std::nullopt;
    const auto& cells = state.slots ? state.slots->win_cells : std::vector<unsigned>{};

    // The grid: reels side by side, rows top to bottom.
    const int width = static_cast<int>(slots::REELS) * (cell + 1) + 1;
    c.outline(top, left, static_cast<int>(slots::ROWS) + 2, width);
    for (std::size_t reel = 1; reel < slots::REELS; ++reel) {
        const int col = left + static_cast<int>(reel) * (cell + 1);
        c.corner(top, col, ACS_TTEE);
        c.vertical(top + 1, col, static_cast<int>(slots::ROWS));
        c.corner(top + static_cast<int>(slots::ROWS) + 1, col, ACS_BTEE);
    }
    for (std::size_t reel = 0; reel < slots::REELS; ++reel) {
        for (std::size_t row = 0; row < slots::ROWS; ++row) {
            const std::size_t index = slots::cell_index(reel, row);
            std::string name = grid ? std::string((*grid)[index].meaning) : "";
            const bool winning = std::find(cells.begin(), cells.end(), index) != cells.end();
            // Winning cells: highlighted, and bracketed too (where the name
            // leaves room) on a screen without colours.
            if (winning && !c.theme().color && static_cast<int>(name.size()) + 2 <= cell) name = "[" + name + "]";
            char text[16];
            const int pad = std::max(0, cell - static_cast<int>(name.size())) / 2;
            std::snprintf(text, sizeof text, "%*s%-*s", pad, "", cell - pad, name.c_str());
            c.put(top + 1 + static_cast<int>(row), left + 1 + static_cast<int>(reel) * (cell + 1), text,
                  winning ? c.win() : A_NORMAL);
        }
    }

    int row = top + static_cast<int>(slots::ROWS) + 3;
    if (state.slots && !grid) c.put(row++, 4, "The reels came back unreadable: " + state.slots->reels, c.warn());
    if (state.slots && grid) {
        for (unsigned line : state.slots->win_lines) {
            const auto won = replies::line_win(*grid, line, state.slots->bet);
            if (!won) continue;
            c.put(row++, 8,
                  "line " + std::to_string(line) + " (" + std::string(won->line->name) +
                      "): " + std::to_string(won->run) + " " + std::string(c.times()) + " " +
                      std::string(won->symbol.meaning) + "  pays " + money(won->paid),
                  A_BOLD);
        }
    }
    row = std::max(row, top + static_cast<int>(slots::ROWS) + 9);
    std::string line = "Bet " + money(state.bet);
    if (state.slots) {
        line += "   Last spin: bet " + money(state.slots->bet) + ", won " + money(state.slots->winnings);
        if (state.slots->win_type == "big") line += "   BIG WIN";
        if (state.slots->win_type == "mega") line += "   MEGA WIN";
    }
    c.put(row, 4, line, A_BOLD);
}

// ---- roulette ----

void draw_roulette(const Canvas& c, const ClientView& state) {
    using roulette::BetTarget;
    const auto& table = state.table;
    const int landed = state.roulette ? state.roulette->number : -1;  // -1: no spin yet
    const auto covered = [&](std::uint8_t n) {
        for (const auto& chip : table.chips) {
            const auto numbers = chip.target.numbers();
            if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) return true;
        }
        return false;
    };
    const auto number_attr = [&](std::uint8_t n) -> attr_t {
        if (landed == n) return c.win();
        attr_t colour = n == 0 ? c.green() : roulette::is_red(n) ? c.red() : A_NORMAL;
        return covered(n) ? c.chip() | (colour & A_BOLD) : colour;
    };

    const std::string on_table = table.chips.empty() ? "nothing" : describe_chips(table);
    const std::string total = "total " + money(table.total());
    c.put_right(body_top + 1, COLS - 3, total, A_BOLD);
    c.left_of(COLS - 3 - columns(total) - 2).paragraph(body_top + 1, 3, body_top + 2, "on the table: " + on_table);

    // 0 on the left, then the twelve columns of three numbers, then the column bets.
    constexpr int top = body_top + 3;
    constexpr int left = 3;
    constexpr int numbers_left = left + 5;
    constexpr int numbers_width = 12 * 3 + 1;
    c.outline(top, left, 5, 5 + numbers_width + 8);
    c.corner(top, left + 4, ACS_TTEE);
    c.vertical(top + 1, left + 4, 3);
    c.corner(top + 4, left + 4, ACS_BTEE);
    c.corner(top, numbers_left + numbers_width, ACS_TTEE);
    c.vertical(top + 1, numbers_left + numbers_width, 3);
    c.corner(top + 4, numbers_left + numbers_width, ACS_BTEE);
    c.put(top + 2, left + 1, " 0 ", number_attr(0));
    for (int row = 0; row < 3; ++row) {
        const int column_index = 2 - row;  // the top row holds 3, 6, ..., 36: column 3
        for (int col = 0; col < 12; ++col) {
            const auto n = static_cast<std::uint8_t>(col * 3 + column_index + 1);
            char text[4];
            std::snprintf(text, sizeof text, "%2d", n);
            c.put(top + 1 + row, numbers_left + 1 + col * 3, text, number_attr(n));
        }
        const bool chip = table.amount_on(BetTarget::column(static_cast<std::uint8_t>(column_index))) > 0;
        c.put(top + 1 + row, numbers_left + numbers_width + 1, " col " + std::to_string(column_index + 1),
              chip ? c.chip() : A_NORMAL);
    }
    for (std::uint8_t dozen = 0; dozen < 3; ++dozen) {
        const bool chip = table.amount_on(BetTarget::dozen(dozen)) > 0;
        c.put(top + 5, numbers_left + 1 + dozen * 12, " dozen " + std::to_string(dozen + 1) + " ",
              chip ? c.chip() : A_NORMAL);
    }
    int col = numbers_left + 1;
    for (auto kind : {roulette::Outside::Low, roulette::Outside::Even, roulette::Outside::Red, roulette::Outside::Black,
                      roulette::Outside::Odd, roulette::Outside::High}) {
        const bool chip = table.amount_on(BetTarget::outside(kind)) > 0;
        const std::string name = " " + std::string(roulette::json_name(kind)) + " ";
        attr_t attr = chip ? c.chip() : A_NORMAL;
        if (kind == roulette::Outside::Red) attr |= c.red();
        c.put(top + 6, col, name, attr);
        col += columns(name) + 1;
    }

    if (state.roulette) {
        const auto& result = *state.roulette;
        const attr_t colour = result.number == 0 ? c.green() : roulette::is_red(result.number) ? c.red() : A_BOLD;
        std::string upper = result.color;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const std::string amounts = "bet " + money(result.bet) + "   won " + money(result.winnings);
        c.put_right(top + 8, COLS - 3, amounts, A_BOLD);
        const Canvas landed_on = c.left_of(COLS - 3 - columns(amounts) - 2);
        landed_on.put(top + 8, 3, "The ball lands on");
        landed_on.put(top + 8, 21, " " + std::to_string(result.number) + " " + clean(upper, 8, c.theme().utf8) + " ",
                      colour | A_REVERSE);
        std::string outcome;
        for (const auto& chip : result.bets.chips) {
            if (!outcome.empty()) outcome += std::string(c.dot());
            const std::uint64_t paid = saturating_mul(chip.amount, chip.target.return_multiplier(result.number));
            outcome += chip.target.label() + (paid > 0 ? " pays " + money(paid) : " loses");
        }
        c.left_of(COLS - 2).paragraph(top + 9, 3, top + 10, outcome);
    }
    const Canvas help = c.left_of(COLS - 2);
    help.paragraph(top + 11, 3, top + 12,
                   "Type chips and Enter; Enter on an empty line spins. No amount: your bet, " + money(state.bet) + ".");
    help.put(top + 13, 3,
             "17 straight" + std::string(c.dot()) + "17/20 split" + std::string(c.dot()) + "1/2/4/5 corner" +
                 std::string(c.dot()) + "dozen 2" + std::string(c.dot()) + "column 3",
             A_DIM);
    help.put(top + 14, 3, "red black odd even low high" + std::string(c.dot()) + "e.g.  red 5, 17 10, 0/32 2",
             A_DIM);
}

// ---- crash ----

// The ledger's record of the game `session_id`, when it was left open by a
// lost connection.
const RecordedEnd* recorded(const ClientView& state, const std::string& session_id) {
    return state.recorded_end && state.recorded_end->session_id == session_id ? &*state.recorded_end : nullptr;
}

void draw_crash(const Canvas& c, const ClientView& state, SteadyTime now) {
    constexpr int plot_top = body_top + 1;
    constexpr int plot_height = 12;
    constexpr int plot_left = 4;
    const int plot_width = std::min(COLS - 18, 62);
    const bool running = state.crash_running() && state.connected;  // no live curve without a server

    double m = 1.0;
    double seconds = 0.0;
    if (running) {
        m = state.live_multiplier(now);
        seconds = state.seconds_running(now);
    } else if (state.crash) {
        m = state.crash->multiplier;
        seconds = std::chrono::duration<double>(crash::time_for_multiplier(m)).count();
    }

    // The curve from the start to now: the time axis spans at least 10 s, the
    // multiplier axis at least x2.
    const double span = std::max(10.0, seconds * 1.1);
    const double ceiling = std::max(2.0, m * 1.25);
    const bool utf8 = c.theme().utf8;
    const attr_t curve = state.crash && state.crash->phase == crash::RoundPhase::Crashed ? c.red() : c.green();
    for (int x = 0; x < plot_width; ++x) {
        const double t = span * x / (plot_width - 1);
        if (t > seconds || !state.crash) break;
        const double at = crash::multiplier_at_secs(t);
        const int y = static_cast<int>(std::lround((at - 1.0) / (ceiling - 1.0) * (plot_height - 1)));
        c.put(plot_top + plot_height - 1 - std::clamp(y, 0, plot_height - 1), plot_left + x, utf8 ? "\u2022" : "*",
              curve);
    }
    c.horizontal(plot_top + plot_height, plot_left, plot_width);
    char axis[32];
    std::snprintf(axis, sizeof axis, " %.1f s", seconds);
    c.put(plot_top + plot_height, plot_left + plot_width, axis);
    c.put_right(plot_top, COLS - 3, multiplier_text(c, m), running ? c.green() | A_REVERSE : A_BOLD);

    const Canvas text = c.left_of(COLS - 2);
    const int row = plot_top + plot_height + 2;
    if (running) {
        text.paragraph(row, plot_left, body_bottom(),
                       "Stake " + money(state.crash->bet) +
                           "   cash out now: " + money(crash::payout(state.crash->bet, m)),
                       A_BOLD);
    } else if (state.crash) {
        const auto& end = *state.crash;
        std::string line = "Stake " + money(end.bet) + "   paid " + money(end.payout);
        if (end.crash_point) line += "   the crash point was " + multiplier_text(c, *end.crash_point);
        if (const auto* record = recorded(state, end.session_id)) line = "Recorded as " + recorded_end_text(*record);
        text.paragraph(row, plot_left, body_bottom(), line, end.phase == crash::RoundPhase::Cashed ? A_BOLD : c.red());
    } else {
        text.paragraph(row, plot_left, body_bottom(),
                       "Bet " + money(state.bet) + ": space starts a round. The multiplier doubles every " +
                           doubling_seconds() + " s; cash out before it busts.",
                       A_BOLD);
    }
}

// ---- blackjack ----

void draw_hand(const Canvas& c, int row, const char* who, const std::vector<std::string>& cards, int total,
               bool hidden_total) {
    constexpr int card_width = 6;
    constexpr int first_card = 12;
    c.put(row + 1, 3, who, A_BOLD);
    const std::string total_text = (hidden_total ? "showing " : "") + std::to_string(total);
    c.put_right(row + 1, COLS - 4, total_text, A_BOLD);
    // The cards that fit before the total; when some do not, the last place
    // says how many more there are.
    const int places = std::max(1, (COLS - 4 - columns(total_text) - 2 - first_card) / card_width);
    const std::size_t shown =
        cards.size() <= static_cast<std::size_t>(places) ? cards.size() : static_cast<std::size_t>(places - 1);
    if (shown < cards.size()) {
        c.put(row + 1, first_card + static_cast<int>(shown) * card_width + 1,
              "+" + std::to_string(cards.size() - shown), A_BOLD);
    }
    int col = first_card;
    for (std::size_t i = 0; i < shown; ++i) {
        const std::string& card = cards[i];
        c.outline(row, col, 3, card_width);
        const bool back = card == "?";
        std::string label = back ? "??" : c.theme().utf8 ? blackjack::card_label(card) : card;
        // Four columns inside the card, the rank right-aligned on two.
        std::string text = (columns(label) < 3 ? " " : "") + label;
        text.append(static_cast<std::size_t>(std::max(0, 4 - columns(text))), ' ');
        c.put(row + 1, col + 1, text, back ? A_DIM : blackjack::is_red_suit(card) ? c.red() : A_BOLD);
        col += card_width;
    }
}

void draw_blackjack(const Canvas& c, const ClientView& state) {
    if (!state.blackjack) {
        c.put(body_top + 2, 4, "Bet " + money(state.bet) + ": space deals a hand.", A_BOLD);
        c.put(body_top + 4, 4, capitalized(blackjack_table()) + ",");
        c.put(body_top + 5, 4, blackjack_double() + ".");
        return;
    }
    const auto& hand = *state.blackjack;
    const bool open = hand.phase != blackjack::HandPhase::Done;
    draw_hand(c, body_top + 1, "Dealer", hand.dealer, hand.dealer_total, open);
    draw_hand(c, body_top + 6, "You", hand.player, hand.player_total, false);
    std::string stake = "Bet " + money(hand.bet);
    if (hand.bet > hand.base_bet) stake += " (doubled)";
    c.put(body_top + 11, 3, stake, A_BOLD);
    if (!open) {
        // A hand left open by a lost connection ends as the ledger recorded it.
        const auto* record = recorded(state, hand.session_id);
        c.put(body_top + 13, 3,
              record ? "Recorded as " + recorded_end_text(*record)
                     : "Result: " + std::string(to_text(hand.result)) + "   paid " + money(hand.winnings),
              hand.winnings > 0 ? c.green() : c.red());
        c.put(body_top + 15, 3, "Next bet " + money(state.bet) + ": space deals again");
    }
}

// ---- paytable ----

// A section of the paytable: its title in front of its text, wrapped on
// up to two rows. The row after it.
int paytable_section(const Canvas& c, int row, std::string_view title, std::string_view text) {
    const std::string whole = std::string(title) + " " + std::string(text);
    const int next = c.paragraph(row, 3, row + 1, whole);
    c.put(row, 3, title, c.title());
    return next;
}

void draw_paytable(const Canvas& page) {
    const Canvas c = page.left_of(COLS - 2);
    int row = paytable_section(c, body_top, "Slots:", "a line pays bet x symbol x shape, counted from the leftmost reel");
    std::string shapes = "symbol   ";
    for (const auto& shape : slots::SHAPE_MULTIPLIERS) shapes += "   " + std::to_string(shape.count) + " in a row";
    c.put(row++, 5, shapes);
    for (const auto& symbol : slots::SYMBOL_VALUES) {
        const auto pays = slots::payout_of(symbol.value);
        char text[32];
        std::snprintf(text, sizeof text, "%-10s", std::string(symbol.meaning).c_str());
        std::string payouts = text;
        for (const auto& shape : slots::SHAPE_MULTIPLIERS) {
            // The first figure under its heading, the others twelve columns apart.
            std::snprintf(text, sizeof text, " %*llu", &shape == &slots::SHAPE_MULTIPLIERS[0] ? 8 : 12,
                          static_cast<unsigned long long>(pays.for_run(shape.count)));
            payouts += text;
        }
        c.put(row++, 5, payouts);
    }
    std::string lines = "lines:";
    for (const auto& line : slots::PAYLINES)
        lines += " " + std::to_string(line.number) + " " + std::string(line.name) + ",";
    lines.pop_back();
    c.put(row++, 5, lines, A_DIM);
    ++row;
    using std::to_string;
    row = paytable_section(c, row, "Roulette",
                           "(European, one zero), returned per unit, stake included: straight " +
                               to_string(roulette::STRAIGHT_RETURN) + ", split " + to_string(roulette::SPLIT_RETURN) +
                               ", corner " + to_string(roulette::CORNER_RETURN) + ", dozen " +
                               to_string(roulette::DOZEN_RETURN) + ", column " + to_string(roulette::COLUMN_RETURN) +
                               ", red black odd even low high " + to_string(roulette::OUTSIDE_RETURN));
    row = paytable_section(
        c, row,
        "Crash:", "the multiplier doubles every " + doubling_seconds() + " s; cash out before the secret crash point");
    paytable_section(
        c, row, "Blackjack:",
        blackjack_table() + " (rounded down), " + blackjack_double() + " only; no split, insurance or surrender");
}

}  // namespace

Theme make_theme() {
    Theme theme;
    const char* no_color = std::getenv("NO_COLOR");
    theme.color = has_colors() && (no_color == nullptr || no_color[0] == '\0');
    const char* codeset = nl_langinfo(CODESET);
    theme.utf8 = codeset != nullptr && std::string_view(codeset) == "UTF-8";
    if (theme.color) {
        start_color();
        // Without default colours the pairs still work on the terminal's white on black.
        const bool defaults = use_default_colors() == OK;
        const short background = defaults ? -1 : COLOR_BLACK;
        init_pair(RedPair, COLOR_RED, background);
        init_pair(GreenPair, COLOR_GREEN, background);
        init_pair(WinPair, COLOR_BLACK, COLOR_YELLOW);
        init_pair(ChipPair, COLOR_BLACK, COLOR_CYAN);
        init_pair(TitlePair, COLOR_CYAN, background);
        init_pair(WarnPair, COLOR_WHITE, COLOR_RED);
    }
    return theme;
}

void draw_screen(const ClientView& state, const std::optional<Typing>& typing, SteadyTime now, const Theme& theme) {
    erase();
    const Canvas c(theme);
    if (COLS < min_columns || LINES < min_rows) {
        c.put(0, 0, "quorsa needs at least 80 x 24;");
        c.put(1, 0, "this terminal is " + std::to_string(COLS) + " x " + std::to_string(LINES) + ".");
        c.put(2, 0, "Enlarge it, or press q to quit.");
        refresh();
        return;
    }
    draw_frame(c, state, typing);
    switch (state.screen) {
        case Screen::Lobby:
            draw_lobby(c, state);
            break;
        case Screen::Slots:
            draw_slots(c, state);
            break;
        case Screen::Roulette:
            draw_roulette(c, state);
            break;
        case Screen::Crash:
            draw_crash(c, state, now);
            break;
        case Screen::Blackjack:
            draw_blackjack(c, state);
            break;
        case Screen::Paytable:
            draw_paytable(c);
            break;
    }
    refresh();
}

}  // namespace quorsa::client
