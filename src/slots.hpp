#pragma once
// The slots tables shared by the server game and its displays: symbols and
// their values, the shape multipliers, the paytable built from the two, the
// five paylines over the 5 x 3 grid, and the rule a payline wins by.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "random.hpp"

namespace quorsa::slots {

inline constexpr std::size_t REELS = 5;
inline constexpr std::size_t ROWS = 3;
inline constexpr std::size_t GRID_CELLS = REELS * ROWS;

struct SymbolValue {
    char symbol;
    std::uint64_t value;
    std::string_view meaning;  // display name only
};

// In draw order: a spin picks uniformly among these six.
inline constexpr std::array<SymbolValue, 6> SYMBOL_VALUES{{
    {'C', 1, "Cherry"},
    {'L', 2, "Lemon"},
    {'O', 3, "Orange"},
    {'G', 4, "Grapes"},
    {'D', 6, "Diamond"},
    {'S', 10, "Seven"},
}};

struct ShapeMultiplier {
    std::size_t count;  // length of the winning run
    std::uint64_t multiplier;
};

inline constexpr std::array<ShapeMultiplier, 3> SHAPE_MULTIPLIERS{{{3, 1}, {4, 3}, {5, 14}}};

// The multipliers of one symbol for runs of three, four and five.
struct Payout {
    std::uint64_t three = 0;
    std::uint64_t four = 0;
    std::uint64_t five = 0;

    constexpr std::uint64_t for_run(std::size_t run) const {
        return run == 3 ? three : run == 4 ? four : run == 5 ? five : 0;
    }
    bool operator==(const Payout&) const = default;
};

constexpr Payout payout_of(std::uint64_t symbol_value) {
    return {symbol_value * SHAPE_MULTIPLIERS[0].multiplier, symbol_value * SHAPE_MULTIPLIERS[1].multiplier,
            symbol_value * SHAPE_MULTIPLIERS[2].multiplier};
}

// Cell index of row r (0 = top) on reel k (0 = leftmost): 3 * k + r.
constexpr std::size_t cell_index(std::size_t reel, std::size_t row) { return ROWS * reel + row; }

struct Payline {
    unsigned number;  // 1-based
    std::string_view name;
    std::array<std::uint8_t, REELS> rows;  // the row used on reels 1 to 5

    constexpr std::array<std::size_t, REELS> cells() const {
        std::array<std::size_t, REELS> out{};
        for (std::size_t reel = 0; reel < REELS; ++reel) out[reel] = cell_index(reel, rows[reel]);
        return out;
    }
};

inline constexpr std::array<Payline, 5> PAYLINES{{
    {1, "top", {0, 0, 0, 0, 0}},
    {2, "middle", {1, 1, 1, 1, 1}},
    {3, "bottom", {2, 2, 2, 2, 2}},
    {4, "V", {0, 1, 2, 1, 0}},
    {5, "inverted V", {2, 1, 0, 1, 2}},
}};

// A payline that wins on a grid: the symbol on its cell of reel 1, the length
// of the run of that symbol from reel 1 (3 to 5) and what the run pays per
// unit bet.
struct LineWin {
    const Payline* line = nullptr;
    SymbolValue symbol{};
    std::size_t run = 0;
    std::uint64_t multiplier = 0;
};

// What `line` wins on `grid`, the symbols of the cells in index order (as
// chars or code points); a grid cut short ends the run where its cells end.
// Absent when the line's cell on reel 1 is off the grid, its symbol is none
// of SYMBOL_VALUES or the run is shorter than three.
template <class Symbol>
constexpr std::optional<LineWin> line_win(std::span<const Symbol> grid, const Payline& line) {
    const auto cells = line.cells();
    if (cells[0] >= grid.size()) return std::nullopt;
    const Symbol first = grid[cells[0]];
    std::size_t run = 1;
    while (run < cells.size() && cells[run] < grid.size() && grid[cells[run]] == first) ++run;
    for (const auto& entry : SYMBOL_VALUES) {
        if (static_cast<Symbol>(entry.symbol) != first) continue;
        const std::uint64_t multiplier = payout_of(entry.value).for_run(run);
        if (multiplier == 0) return std::nullopt;
        return LineWin{&line, entry, run, multiplier};
    }
    return std::nullopt;
}

// A random grid: the 15 cells in index order, each symbol drawn uniformly
// from SYMBOL_VALUES (random::uniform_from over 0 to 5) in that order.
template <random::WordSource S>
std::array<char, GRID_CELLS> draw_grid(S& source) {
    std::array<char, GRID_CELLS> grid{};
    for (char& cell : grid) cell = SYMBOL_VALUES[random::uniform_from(source, 0, SYMBOL_VALUES.size() - 1)].symbol;
    return grid;
}

// "Pays bet x symbol x shape" and the line listing both tables.
std::array<std::string, 2> paytable_lines();

}  // namespace quorsa::slots
