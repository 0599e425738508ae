#pragma once
// The full-screen views over ncurses: one screen of at least 80 x 24 for the
// lobby, each game and the paytable, drawn from a ClientView only. A header
// with the user and the balance, the view, two message rows and a footer with
// every key that does something; a larger terminal gives the message and the
// footer its last rows. Every text is drawn with its control and
// bidirectional characters replaced, measured in display columns
// (utf8::columns) and kept inside its panel: wrapped at spaces where it has
// rows for that, shortened with an ellipsis ("…", "..." on a terminal that
// is no UTF-8 one) where not, never under a border or another text, so no
// reply can break the layout.
#include <optional>
#include <string>

#include "client/client_state.hpp"

namespace quorsa::client {

inline constexpr int min_columns = 80;
inline constexpr int min_rows = 24;

// How the screen shows things: colours (unless NO_COLOR is set or the
// terminal has none, then reverse video, bold and brackets) and symbols
// (box drawing, suits and "×" on a UTF-8 terminal, plain letters otherwise).
struct Theme {
    bool color = false;
    bool utf8 = false;
};

// Call after initscr: sets up the colour pairs when colours are used.
Theme make_theme();

// A line the player is typing, shown with its prompt and a cursor.
struct Typing {
    std::string prompt;
    std::string text;
};

// Draws the whole screen (on a smaller terminal, a request to enlarge it).
void draw_screen(const ClientView& state, const std::optional<Typing>& typing, SteadyTime now, const Theme& theme);

}  // namespace quorsa::client
