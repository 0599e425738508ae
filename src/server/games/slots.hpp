#pragma once
// The slots game: 5 reels by 3 rows of random symbols, evaluated on the five
// paylines from the leftmost reel, each winning line paying the whole bet
// times the symbol's multiplier for its run.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/games/traits.hpp"
// The shared slots tables (src/slots.hpp); angle brackets, because a quoted
// "slots.hpp" would find this very file first.
#include <slots.hpp>

namespace quorsa::server::games::slots {

// One symbol is one code point; the grid lists the 15 cells reel by reel.
using Symbol = char32_t;
using Grid = std::vector<Symbol>;

// The grid's text: its symbols concatenated in cell order (UTF-8).
std::string grid_to_text(std::span<const Symbol> grid);
// Splits UTF-8 text into code points; an invalid sequence becomes one U+FFFD.
Grid grid_from_text(std::string_view text);

struct LineWin {
    unsigned line = 0;               // payline number, 1-based
    std::vector<std::size_t> cells;  // matched cells, reel 1 first (3 to 5)

    bool operator==(const LineWin&) const = default;
};

struct SpinPayout {
    std::uint64_t total = 0;
    std::vector<LineWin> wins;  // payline order
};

class SlotsGame final : public traits::Game {
public:
    SlotsGame() = default;  // random grids
    // Every spin yields the first 15 code points of `grid` (fewer if shorter).
    static SlotsGame with_grid(std::string_view grid);

    static Grid spin_grid();
    // model::draw_grid from `draws`, as code points.
    static Grid spin_grid(traits::Draws& draws);
    // Saturates at the largest unsigned 64-bit value instead of overflowing.
    SpinPayout calculate_payout(std::span<const Symbol> grid, std::uint64_t bet) const;
    // Expected return per unit bet under the random grid: 3835/3888.
    static double theoretical_rtp();

    std::string_view game_type() const override { return "slots"; }
    std::string_view get_name() const override { return "Slots"; }
    std::string_view get_description() const override {
        return "5 reels x 3 rows, 5 paylines. Match 3, 4 or 5 symbols from the left.";
    }
    traits::GameState prepare_state(std::string_view username, std::uint64_t bet) const override;
    traits::GameOutcome<traits::GameState> process_action(const traits::GameState& state, std::string_view action,
                                                          const std::vector<std::string>& args) const override;
    // The grid drawn from `draws`, unless a preset grid is set.
    traits::GameOutcome<traits::GameState> process_action_drawn(const traits::GameState& state, std::string_view action,
                                                                const std::vector<std::string>& args,
                                                                traits::Draws& draws) const override;
    traits::GameOutcome<traits::GameResult> calculate_result(const traits::GameState& state) const override;

private:
    std::optional<Grid> fixed_grid_;
};

}  // namespace quorsa::server::games::slots
