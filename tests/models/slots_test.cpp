// The slots tables: paytable, paylines and the paytable text.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "slots.hpp"

namespace {

using namespace quorsa::slots;

// A payout is the symbol's value times 1, 3 or 14 for runs of three, four or five: S is worth 10,
// so it pays 10, 30 and 140. Shorter runs pay 0.
TEST(SlotsTables, PaytableIsSymbolValueTimesShape) {
    struct Case {
        char symbol;
        Payout payout;
    };
    const std::vector<Case> cases = {
        {'C', {1, 3, 14}},  {'L', {2, 6, 28}},  {'O', {3, 9, 42}},
        {'G', {4, 12, 56}}, {'D', {6, 18, 84}}, {'S', {10, 30, 140}},
    };
    ASSERT_EQ(SYMBOL_VALUES.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].symbol);
        EXPECT_EQ(SYMBOL_VALUES[i].symbol, cases[i].symbol);  // draw order C L O G D S
        const Payout payout = payout_of(SYMBOL_VALUES[i].value);
        EXPECT_EQ(payout, cases[i].payout);
        EXPECT_EQ(payout.for_run(3), cases[i].payout.three);
        EXPECT_EQ(payout.for_run(4), cases[i].payout.four);
        EXPECT_EQ(payout.for_run(5), cases[i].payout.five);
        EXPECT_EQ(payout.for_run(2), 0u);
    }
}

TEST(SlotsTables, PaylinesCoverTheirCellsReelByReel) {
    const std::vector<std::array<std::size_t, 5>> expected = {
        {0, 3, 6, 9, 12}, {1, 4, 7, 10, 13}, {2, 5, 8, 11, 14}, {0, 4, 8, 10, 12}, {2, 4, 6, 10, 14},
    };
    ASSERT_EQ(PAYLINES.size(), expected.size());
    std::set<std::size_t> used;
    for (std::size_t i = 0; i < PAYLINES.size(); ++i) {
        EXPECT_EQ(PAYLINES[i].number, i + 1);
        EXPECT_EQ(PAYLINES[i].cells(), expected[i]) << "line " << i + 1;
        used.insert(expected[i].begin(), expected[i].end());
    }
    EXPECT_EQ(used.size(), GRID_CELLS);  // every cell lies on some line
}

// The run starts at the line's first cell and stops at the first different symbol or at the grid's
// end. In the second case the middle row reads S S S C S, so the last S is not counted. A win
// needs at least three equal symbols that are in the table.
TEST(SlotsTables, ALineWinsByTheRunFromTheLeftmostReel) {
    // Cells reel by reel, three to a reel: "SSS" is reel 1 from top to bottom.
    struct Case {
        const char* name;
        std::string grid;
        unsigned line;
        std::optional<std::pair<char, std::size_t>> won;  // symbol, run
    };
    const Case cases[] = {
        {"five Sevens on the middle", "CSLOSGLSCCSODSO", 2, std::pair{'S', 5}},
        {"three Sevens, then a Cherry", "CSLOSGLSCCCCDSO", 2, std::pair{'S', 3}},
        {"four Cherries on the top", "CSLCSGCSCCCCDSO", 1, std::pair{'C', 4}},
        {"the V: top, middle, bottom, middle, top", "DSLODGLSDCDCDSO", 4, std::pair{'D', 5}},
        {"a run of two", "CSLCSGLSCCCCDSO", 1, std::nullopt},
        {"a run broken on reel 2 does not count later ones", "CSLOSGCSCCCCCSO", 1, std::nullopt},
        {"a symbol off the table", "XSLXSGXSCCCCDSO", 1, std::nullopt},
        {"a grid cut short ends the run where it ends", "CSLCSGC", 1, std::pair{'C', 3}},
        {"the line's first cell off the grid", "", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must stay a reference into PAYLINES: the result points to the line it was given, and the
        // address is compared below.
        const Payline& line = PAYLINES[c.line - 1];
        // The same rule over chars (the client's grid) and code points (the server's).
        const std::u32string wide(c.grid.begin(), c.grid.end());
        const auto won = line_win(std::span<const char>(c.grid), line);
        const auto won_wide = line_win(std::span<const char32_t>(wide), line);
        ASSERT_EQ(won.has_value(), c.won.has_value());
        ASSERT_EQ(won_wide.has_value(), c.won.has_value());
        // The two ASSERTs above tie both results to the expected one, so past this line they can
        // be dereferenced.
        if (!c.won) continue;
        for (const auto& w : {*won, *won_wide}) {
            EXPECT_EQ(w.line, &line);
            EXPECT_EQ(w.symbol.symbol, c.won->first);
            EXPECT_EQ(w.run, c.won->second);
            EXPECT_EQ(w.multiplier, payout_of(w.symbol.value).for_run(c.won->second));
        }
    }
}

// These strings repeat the symbol values and the 1, 3, 14 shape factors, so a change to the
// paytable has to be made here as well.
TEST(SlotsTables, PaytableLines) {
    const auto lines = paytable_lines();
    EXPECT_EQ(lines[0], "Pays bet x symbol x shape");
    EXPECT_EQ(lines[1], "Symbol C1 L2 O3 G4 D6 S10   Shape 3:1 4:3 5:14");
}

}  // namespace
