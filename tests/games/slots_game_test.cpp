// The slots game: payline evaluation, payouts, classification and play.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>

#include "server/games/slots.hpp"
#include "slots.hpp"

namespace {

using namespace quorsa::server::games;
using slots::SlotsGame;
using traits::GameError;
using traits::GamePhase;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// The grid text from its three rows as seen on screen (reel 1 leftmost).
std::string from_rows(std::string_view top, std::string_view middle, std::string_view bottom) {
    // Cells are numbered down each reel, then on to the next: cell = 3 x reel + row, with both
    // counted from 0. The rows SLSCS, OSGSD and SCSLS therefore start as SOSLSC. Each row must
    // hold at least five characters, because the indexing is unchecked.
    std::string text;
    for (std::size_t reel = 0; reel < 5; ++reel) {
        text += top[reel];
        text += middle[reel];
        text += bottom[reel];
    }
    return text;
}

// Plays a whole round through the public steps, so the payout is worked out from the grid recorded
// in the state. No balance is involved and validate_bet is not called, which lets tests use bets
// near the top of the range.
traits::GameResult play(const SlotsGame& game, std::uint64_t bet) {
    const auto spun = game.process_action(game.prepare_state("alice", bet), "spin", {});
    EXPECT_TRUE(spun.has_value());
    const auto result = game.calculate_result(*spun);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return *result;
}

// Pins down the pay of a line as a multiple of the bet, and which cells count towards it. Five C
// pay 14, so five full lines at bet 10 give 5 x 14 x 10 = 700.
TEST(SlotsGame, PaylinesPayFromReelOneOnly) {
    struct Case {
        std::string name;
        std::string grid;
        std::uint64_t bet;
        std::uint64_t total;
        // A win lists the cells of its run only. In the S S S D S case the line ends in another S
        // at cell 12, but the win stops at cell 8 and pays 10 x 7 = 70.
        std::vector<slots::LineWin> wins;
    };
    const std::vector<Case> cases = {
        {"every cell C",
         std::string(15, 'C'),
         10,
         700,
         {{1, {0, 3, 6, 9, 12}},
          {2, {1, 4, 7, 10, 13}},
          {3, {2, 5, 8, 11, 14}},
          {4, {0, 4, 8, 10, 12}},
          {5, {2, 4, 6, 10, 14}}}},
        {"reel 3 breaks the middle line", from_rows("CLOGD", "CCLLL", "GDSCL"), 10, 0, {}},
        {"run starting on reel 2 never pays", from_rows("LCCCC", "GDSLO", "DSLOG"), 10, 0, {}},
        {"V with S S S D S pays three", from_rows("SLOCS", "GSCDL", "LDSOC"), 7, 70, {{4, {0, 4, 8}}}},
        {"run stops at the first other symbol", from_rows("CCCLC", "LGDSO", "OSLGD"), 5, 5, {{1, {0, 3, 6}}}},
        {"four of a kind", from_rows("LOGCS", "DDDDL", "SLCOG"), 2, 36, {{2, {1, 4, 7, 10}}}},
        {"V and inverted V share cells 4 and 10",
         from_rows("SLSCS", "OSGSD", "SCSLS"),
         1,
         280,
         {{4, {0, 4, 8, 10, 12}}, {5, {2, 4, 6, 10, 14}}}},
        {"lowercase c is no symbol", std::string(15, 'c'), 10, 0, {}},
        {"short grid: missing cells never match",
         std::string(14, 'C'),
         1,
         14 + 14 + 3 + 14 + 3,
         {{1, {0, 3, 6, 9, 12}},
          {2, {1, 4, 7, 10, 13}},
          {3, {2, 5, 8, 11}},
          {4, {0, 4, 8, 10, 12}},
          {5, {2, 4, 6, 10}}}},
        {"no cells at all", "", 10, 0, {}},
        {"bet zero",
         std::string(15, 'S'),
         0,
         0,
         {{1, {0, 3, 6, 9, 12}},
          {2, {1, 4, 7, 10, 13}},
          {3, {2, 5, 8, 11, 14}},
          {4, {0, 4, 8, 10, 12}},
          {5, {2, 4, 6, 10, 14}}}},
    };
    const SlotsGame game;
    for (const auto& c : cases) {
        // The grid is passed in directly, so a game without a fixed grid serves for every case.
        const auto payout = game.calculate_payout(slots::grid_from_text(c.grid), c.bet);
        EXPECT_EQ(payout.total, c.total) << c.name;
        EXPECT_EQ(payout.wins, c.wins) << c.name;
    }
}

// Totals that do not fit in 64 bits must stop at the maximum. Wrapping round would turn the
// largest wins into small ones.
TEST(SlotsGame, PayoutSaturates) {
    const SlotsGame game;
    const auto all_s = slots::grid_from_text(std::string(15, 'S'));
    EXPECT_EQ(game.calculate_payout(all_s, MAX).total, MAX);
    // Five S pay 140 x bet, so at a hundredth of the maximum a single line already exceeds the
    // range, before any lines are added together.
    EXPECT_EQ(game.calculate_payout(all_s, MAX / 100).total, MAX);
    // 140 x bet overflows on the one winning line.
    const auto one_line = slots::grid_from_text(from_rows("SSSSS", "CLOGD", "LOGDC"));
    EXPECT_EQ(game.calculate_payout(one_line, MAX / 100).total, MAX);
    // The division drops the remainder, so this product is the largest multiple of 140 that fits.
    // It has to come out exactly, which shows that the limit does not apply too early.
    EXPECT_EQ(game.calculate_payout(one_line, MAX / 140).total, MAX / 140 * 140);
    // Each line fits (140 x MAX/200 < MAX), their sum does not.
    EXPECT_EQ(game.calculate_payout(all_s, MAX / 200).total, MAX);
}

// Checks both sides of the two boundaries: below 10 x bet is a plain win, from 10 x it is big and
// from 50 x it is mega. The 49 x case adds four S (30), four D (18) and three C (1); replacing the
// C run with three L (2) gives exactly 50.
TEST(SlotsGame, WinTypeThresholds) {
    struct Case {
        std::string name;
        std::string grid;
        std::uint64_t bet;
        std::uint64_t payout;
        std::string win_type;
    };
    const std::vector<Case> cases = {
        {"loss", from_rows("CLOGD", "LGDSC", "OSCLG"), 7, 0, "none"},
        {"9 x bet", from_rows("OOOLC", "DDDCL", "GLCDS"), 7, 63, "win"},
        {"10 x bet", from_rows("SSSLC", "GLCDO", "LCDGS"), 7, 70, "big"},
        {"49 x bet", from_rows("SSSSC", "DDDDO", "CCCGL"), 7, 343, "big"},
        {"50 x bet", from_rows("SSSSC", "DDDDO", "LLLGC"), 7, 350, "mega"},
        // 50 x bet saturates instead of wrapping below 10 x bet.
        {"50 x bet beyond range", from_rows("SSSLC", "GLCDO", "LCDGS"), MAX / 40, MAX / 40 * 10, "big"},
    };
    for (const auto& c : cases) {
        const auto result = play(SlotsGame::with_grid(c.grid), c.bet);
        EXPECT_EQ(result.payout, c.payout) << c.name;
        EXPECT_EQ(result.data.at("win_type"), c.win_type) << c.name;
    }
}

TEST(SlotsGame, ResultFields) {
    struct Case {
        std::string grid;
        std::string win_lines;
        std::string win_cells;
    };
    const std::vector<Case> cases = {
        {std::string(15, 'C'), "1,2,3,4,5", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14"},
        {from_rows("SLSCS", "OSGSD", "SCSLS"), "4,5", "0,2,4,6,8,10,12,14"},
        {from_rows("CLOGD", "LGDSC", "OSCLG"), "-", "-"},
    };
    for (const auto& c : cases) {
        // The extra arguments must have no effect on a spin.
        auto spun = SlotsGame::with_grid(c.grid).process_action(traits::prepared_state("slots", "alice", 10, true),
                                                                "spin", {"ignored", "args"});
        ASSERT_TRUE(spun.has_value());
        // A prepared state has an empty session id, so one is set by hand to see that it reaches
        // the result.
        spun->session_id = "carried";
        // Another game object, without the fixed grid, does the evaluation. It can only know the
        // outcome from the reels stored in the state.
        const auto result = SlotsGame().calculate_result(*spun);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->session_id, "carried");
        EXPECT_EQ(result->game_type, "slots");
        EXPECT_EQ(result->bet, 10u);
        // Comparing the whole map also rejects extra keys, so the state's username and status must
        // not leak into the result. The win type is copied from the result itself here; its values
        // are checked separately.
        EXPECT_EQ(result->data, (traits::GameData{{"reels", c.grid},
                                                  {"win_type", result->data.at("win_type")},
                                                  {"win_lines", c.win_lines},
                                                  {"win_cells", c.win_cells}}));
    }
    // 700 on a bet of 10 is 70 x bet, above the 50 x boundary.
    EXPECT_EQ(play(SlotsGame::with_grid(std::string(15, 'C')), 10).data.at("win_type"), "mega");
}

TEST(SlotsGame, SpinRecordsTheGrid) {
    const auto game = SlotsGame::with_grid("SSSSSSSSSSSSSSSSSSSS");  // only the first 15 count
    const auto prepared = game.prepare_state("alice", 4);
    const auto spun = game.process_action(prepared, "spin", {});
    ASSERT_TRUE(spun.has_value());
    // One spin ends the round, so a second spin on the returned state must fail with GameOver.
    EXPECT_EQ(spun->phase, GamePhase::Finished);
    EXPECT_EQ(spun->bet, 4u);
    EXPECT_EQ(spun->data,
              (traits::GameData{{"username", "alice"}, {"status", "spun"}, {"reels", std::string(15, 'S')}}));
    EXPECT_EQ(game.process_action(*spun, "spin", {}).error(), GameError::of(GameError::Kind::GameOver));
    // The action returns a new state and leaves the one it was given as it was.
    EXPECT_EQ(prepared.data.at("status"), "ready");
}

TEST(SlotsGame, ResultNeedsFifteenSymbols) {
    struct Case {
        std::string name;
        // nullopt leaves the key out of the state altogether, which is a different error from an
        // empty text that is present and counts as 0 symbols.
        std::optional<std::string> reels;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no reels", std::nullopt, "No reels found"},
        {"14 symbols", std::string(14, 'C'), "Expected 15 symbols, got 14"},
        {"16 symbols", std::string(16, 'C'), "Expected 15 symbols, got 16"},
        {"empty", "", "Expected 15 symbols, got 0"},
    };
    const SlotsGame game;
    for (const auto& c : cases) {
        auto state = game.prepare_state("alice", 10);
        // The phase is set by hand because an unfinished state is rejected before its reels are
        // looked at.
        state.phase = GamePhase::Finished;
        if (c.reels) state.data["reels"] = *c.reels;
        EXPECT_EQ(game.calculate_result(state).error(), GameError::invalid_state(c.error)) << c.name;
    }
}

TEST(SlotsGame, SymbolsAreWholeCodePoints) {
    std::string text;
    for (int i = 0; i < 16; ++i) text += "\xC3\xA9";  // 16 x U+00E9
    const auto game = SlotsGame::with_grid(text);
    const auto result = play(game, 10);
    // Each symbol takes two bytes in UTF-8, so the first 15 of the 16 symbols are 30 bytes.
    // Counting bytes instead would cut the eighth symbol in half.
    EXPECT_EQ(result.data.at("reels"), text.substr(0, 30));
    // All cells are equal, but the symbol has no entry in the pay table, so matching alone wins
    // nothing.
    EXPECT_EQ(result.payout, 0u);

    const auto spun = SlotsGame::with_grid(std::string(14, 'C'))
                          .process_action(traits::prepared_state("slots", "alice", 10, true), "spin", {});
    ASSERT_TRUE(spun.has_value());  // a short fixed grid spins, but yields no result
    EXPECT_EQ(SlotsGame().calculate_result(*spun).error(), GameError::invalid_state("Expected 15 symbols, got 14"));
}

TEST(SlotsGame, RandomSpinsUseOnlyTheSixSymbols) {
    const std::set<char32_t> symbols = {'C', 'L', 'O', 'G', 'D', 'S'};
    const SlotsGame game;
    for (int i = 0; i < 500; ++i) {
        const auto grid = SlotsGame::spin_grid();
        ASSERT_EQ(grid.size(), 15u);
        for (auto symbol : grid) ASSERT_TRUE(symbols.contains(symbol));
    }
    // Also plays a round with a random grid, to see that the recorded text reads back as 15 cells.
    const auto result = play(game, 3);
    EXPECT_EQ(slots::grid_from_text(result.data.at("reels")).size(), 15u);
}

// The expected return per unit bet, computed from the tables alone: by
// linearity it is the sum over paylines of each line's expected pay, and a
// line depends only on its own distinct cells, so enumerating every symbol
// assignment of those cells (each symbol 1/6) gives the exact value.
TEST(SlotsGame, TheoreticalReturnMatchesTheTables) {
    namespace model = quorsa::slots;
    const std::size_t symbols = model::SYMBOL_VALUES.size();
    // The sum is kept as an exact fraction, starting at 0 / 1, so no rounding builds up over the
    // lines.
    std::uint64_t numerator = 0;  // over a common denominator
    std::uint64_t denominator = 1;
    std::size_t foreign_wins = 0;
    const SlotsGame game;

    for (const auto& line : model::PAYLINES) {
        const auto cells = line.cells();
        std::vector<std::size_t> distinct(cells.begin(), cells.end());
        // unique removes only neighbouring duplicates, so the cells must be sorted first. A
        // repeated cell would otherwise be counted as two independent draws.
        std::ranges::sort(distinct);
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

        std::uint64_t outcomes = 1;
        // Five distinct cells with six symbols give 6^5 = 7776 equally likely outcomes.
        for (std::size_t i = 0; i < distinct.size(); ++i) outcomes *= symbols;
        std::uint64_t line_sum = 0;
        std::uint64_t game_sum = 0;
        for (std::uint64_t code = 0; code < outcomes; ++code) {
            // The filler is not one of the six symbols, so cells outside the line under test
            // cannot complete a paying run.
            slots::Grid grid(15, U'x');
            std::uint64_t rest = code;
            // Reads the code as a number in base 6, one digit per cell, lowest first. Code 8 is 2
            // + 1 x 6, so the first cell gets symbol 2, the second symbol 1 and the rest symbol 0.
            // Counting through all codes visits each assignment once.
            for (auto cell : distinct) {
                grid[cell] = static_cast<char32_t>(model::SYMBOL_VALUES[rest % symbols].symbol);
                rest /= symbols;
            }
            // The first cell always matches itself, so the run starts at 1 and grows until a cell
            // differs, which is the rule the game is expected to follow.
            std::size_t run = 1;
            while (run < cells.size() && grid[cells[run]] == grid[cells[0]]) ++run;
            for (const auto& entry : model::SYMBOL_VALUES) {
                if (static_cast<char32_t>(entry.symbol) != grid[cells[0]]) continue;
                for (const auto& shape : model::SHAPE_MULTIPLIERS) {
                    // Only a shape of exactly this length pays, so a run of five is not also paid
                    // as three or four. Runs without a shape add nothing.
                    if (shape.count == run) line_sum += entry.value * shape.multiplier;
                }
            }
            // The filler symbol keeps every other line from winning.
            const auto payout = game.calculate_payout(grid, 1);
            game_sum += payout.total;
            // Adds one for each win reported on a line other than the one being enumerated; such
            // wins would be counted twice in the sum over lines.
            for (const auto& win : payout.wins) foreign_wins += win.line != line.number;
        }
        // The sum from the tables and the sum from the game's own evaluation must agree line by
        // line, not just in the final figure.
        EXPECT_EQ(game_sum, line_sum) << "line " << line.number;
        // numerator / denominator += line_sum / outcomes
        numerator = numerator * outcomes + line_sum * denominator;
        // Must follow the numerator's update, which still needs the old denominator.
        denominator *= outcomes;
        // Reducing after each line keeps the products small and leaves the result in lowest terms.
        // Each line contributes 1534 / 7776, and five of them reduce to 3835 / 3888.
        const auto g = std::gcd(numerator, denominator);
        numerator /= g;
        denominator /= g;
    }
    EXPECT_EQ(foreign_wins, 0u);
    EXPECT_EQ(numerator, 3835u);
    EXPECT_EQ(denominator, 3888u);
    // Exact comparison of doubles is intended: the expected side is a single division of two small
    // integers, so it is rounded only once.
    EXPECT_EQ(SlotsGame::theoretical_rtp(), static_cast<double>(numerator) / static_cast<double>(denominator));
    EXPECT_EQ(SlotsGame::theoretical_rtp(), 0.9863683127572016);
}

}  // namespace
