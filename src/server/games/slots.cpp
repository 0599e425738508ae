/*
 * Spins a slot grid and later prices it, with the grid kept as UTF-8 text in the game state
 * between the two steps. process_action_drawn takes the preset or a drawn grid and stores it
 * through grid_to_text; calculate_result restores it with grid_from_text and passes it to
 * calculate_payout. The two text functions must therefore stay exact inverses for the symbols in
 * play. The result then sums up the winning lines and cells for display.
 */
#include "server/games/slots.hpp"

#include <algorithm>
#include <limits>

#include "saturating.hpp"
#include "utf8.hpp"

namespace quorsa::server::games::slots {

namespace model = ::quorsa::slots;
using traits::GameError;
using traits::GameOutcome;
using traits::GamePhase;
using traits::GameResult;
using traits::GameState;

namespace {

// The numbers 1, 5 and 9 become "1,5,9", and an empty list becomes "-", so the field always holds
// some text.
std::string join_numbers(const std::vector<std::size_t>& numbers) {
    if (numbers.empty()) return "-";
    std::string out;
    for (auto n : numbers) {
        if (!out.empty()) out += ',';
        out += std::to_string(n);
    }
    return out;
}

}  // namespace

std::string grid_to_text(std::span<const Symbol> grid) {
    std::string out;
    for (auto symbol : grid) utf8::append(out, symbol);
    return out;
}

// Yields one symbol per code point, however many bytes it takes. The loop relies on decode_front
// reporting at least one byte for non-empty text, or it would not end.
Grid grid_from_text(std::string_view text) {
    Grid grid;
    while (!text.empty()) {
        const auto decoded = utf8::decode_front(text);
        grid.push_back(decoded.code_point);
        text.remove_prefix(decoded.length);
    }
    return grid;
}

SlotsGame SlotsGame::with_grid(std::string_view grid) {
    SlotsGame game;
    Grid symbols = grid_from_text(grid);
    // Only extra symbols are cut off. A shorter grid is kept as given, and calculate_result later
    // refuses it by its size.
    if (symbols.size() > model::GRID_CELLS) symbols.resize(model::GRID_CELLS);
    game.fixed_grid_ = std::move(symbols);
    return game;
}

Grid SlotsGame::spin_grid() {
    traits::SecureDraws draws;
    return spin_grid(draws);
}

// Does not look at the preset grid; process_action_drawn makes that choice.
Grid SlotsGame::spin_grid(traits::Draws& draws) {
    const auto drawn = model::draw_grid(draws);
    return Grid(drawn.begin(), drawn.end());
}

// Every winning line pays on the full bet, which is not divided among the lines. With a bet of 10,
// lines with multipliers 2 and 5 give 20 + 50 = 70. Sums and products saturate, so a huge bet
// cannot wrap around to a small payout.
SpinPayout SlotsGame::calculate_payout(std::span<const Symbol> grid, std::uint64_t bet) const {
    SpinPayout result;
    for (const auto& payline : model::PAYLINES) {
        const auto won = model::line_win(grid, payline);
        if (!won) continue;
        result.total = saturating_add(result.total, saturating_mul(bet, won->multiplier));
        // Both iterators below must come from the same object, so cells() is called once and its
        // result kept. A run of 3 records the first three cells of the line.
        const auto cells = payline.cells();
        result.wins.push_back({payline.number, std::vector<std::size_t>(cells.begin(), cells.begin() + won->run)});
    }
    return result;
}

// About 0.9864. It is a constant and not computed from the model, so a change to the symbols or
// multipliers there does not update it.
double SlotsGame::theoretical_rtp() { return 3835.0 / 3888.0; }

GameState SlotsGame::prepare_state(std::string_view username, std::uint64_t bet) const {
    return traits::prepared_state(game_type(), username, bet, true);
}

GameOutcome<GameState> SlotsGame::process_action(const GameState& state, std::string_view action,
                                                 const std::vector<std::string>& args) const {
    traits::SecureDraws draws;
    return process_action_drawn(state, action, args, draws);
}

GameOutcome<GameState> SlotsGame::process_action_drawn(const GameState& state, std::string_view action,
                                                       const std::vector<std::string>&, traits::Draws& draws) const {
    if (state.phase == GamePhase::Finished) return std::unexpected(GameError::of(GameError::Kind::GameOver));
    if (action != "spin") return std::unexpected(GameError::invalid_action("Unknown action: " + std::string(action)));

    // With a preset grid nothing is taken from `draws`.
    const Grid grid = fixed_grid_ ? *fixed_grid_ : spin_grid(draws);
    GameState spun = state;
    spun.data.insert_or_assign("reels", grid_to_text(grid));
    spun.data.insert_or_assign("status", "spun");
    spun.phase = GamePhase::Finished;
    return spun;
}

GameOutcome<GameResult> SlotsGame::calculate_result(const GameState& state) const {
    if (state.phase != GamePhase::Finished) return std::unexpected(GameError::invalid_state("Game not finished"));
    const auto reels = state.data.find("reels");
    if (reels == state.data.end()) return std::unexpected(GameError::invalid_state("No reels found"));
    const Grid grid = grid_from_text(reels->second);
    // The size counts symbols, not bytes, and is checked before any payline is evaluated.
    if (grid.size() != model::GRID_CELLS) {
        return std::unexpected(GameError::invalid_state("Expected " + std::to_string(model::GRID_CELLS) +
                                                        " symbols, got " + std::to_string(grid.size())));
    }

    const SpinPayout payout = calculate_payout(grid, state.bet);
    const std::uint64_t bet = state.bet;
    std::string win_type;
    if (payout.total == 0) {
        win_type = "none";
    } else if (bet == 0) {
        win_type = "win";
    } else if (payout.total >= saturating_mul(50, bet)) {
        win_type = "mega";
    } else if (payout.total >= saturating_mul(10, bet)) {
        win_type = "big";
    } else {
        win_type = "win";
    }

    std::vector<std::size_t> lines;
    std::vector<std::size_t> cells;
    for (const auto& win : payout.wins) {
        lines.push_back(win.line);
        cells.insert(cells.end(), win.cells.begin(), win.cells.end());
    }
    // Winning lines can cross, and std::unique drops only neighbouring duplicates, so the cells
    // are sorted first. Cells 3,4,5 and 1,4,7 become 1,3,4,5,7. The line numbers keep their
    // payline order.
    std::ranges::sort(cells);
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());

    GameResult result;
    result.session_id = state.session_id;
    result.game_type = state.game_type;
    result.bet = state.bet;
    result.payout = payout.total;
    result.data = {
        {"reels", reels->second},
        {"win_type", std::move(win_type)},
        {"win_lines", join_numbers(lines)},
        {"win_cells", join_numbers(cells)},
    };
    return result;
}

}  // namespace quorsa::server::games::slots
