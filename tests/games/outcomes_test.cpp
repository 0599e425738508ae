// Every outcome of the games' own random draws can occur: each of the 37
// roulette pockets, each slots symbol in each of the 15 cells of the grid, and
// each of the 52 cards on top of a dealt shoe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <set>
#include <string>
#include <utility>

#include "server/games/blackjack.hpp"
#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"
#include "slots.hpp"

namespace {

using namespace quorsa::server::games;

// Each test below misses an outcome of a fair draw with probability at most
// this, so the three together fail a run less than once in a million runs
// (3 × 1e-7 = 3e-7).
constexpr double MISS = 1e-7;

// How many draws show each of `outcomes` outcomes, each of probability at
// least `p` per draw, except with probability below MISS. By the union bound
// some outcome is still missing after n draws with probability at most
// outcomes × (1 - p)^n, which is below MISS from
// n = ln(outcomes / MISS) / -ln(1 - p) on.
std::size_t draws_to_see_every_outcome(double outcomes, double p) {
    return static_cast<std::size_t>(std::ceil(std::log(outcomes / MISS) / -std::log1p(-p)));
}

// 37 pockets of probability 1/37: 37 × (36/37)^721 = 9.7e-8, so 721 spins.
TEST(GameOutcomes, EveryRoulettePocketComesUp) {
    const roulette::RouletteGame game;
    const std::string straight_17 = R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10}]})";
    const std::size_t spins = draws_to_see_every_outcome(37, 1.0 / 37);
    EXPECT_EQ(spins, 721u);

    std::set<std::string> seen;
    for (std::size_t i = 0; i < spins; ++i) {
        const auto spun = game.process_action(game.prepare_state("alice", 10), "spin", {straight_17});
        ASSERT_TRUE(spun.has_value()) << spun.error().message;
        seen.insert(spun->data.at("number"));
    }
    for (int number = 0; number <= 36; ++number) EXPECT_TRUE(seen.contains(std::to_string(number))) << number;
    EXPECT_EQ(seen.size(), 37u);  // and nothing off the wheel
}

// 15 cells × 6 symbols = 90 outcomes, each of probability 1/6 per spin:
// 90 × (5/6)^114 = 8.5e-8, so 114 spins.
TEST(GameOutcomes, EverySlotsSymbolLandsInEveryCell) {
    namespace model = quorsa::slots;
    const slots::SlotsGame game;
    const std::size_t spins = draws_to_see_every_outcome(model::GRID_CELLS * model::SYMBOL_VALUES.size(), 1.0 / 6);
    EXPECT_EQ(spins, 114u);

    std::set<std::pair<std::size_t, char32_t>> seen;  // (cell, symbol)
    for (std::size_t i = 0; i < spins; ++i) {
        const auto spun = game.process_action(game.prepare_state("alice", 10), "spin", {});
        ASSERT_TRUE(spun.has_value()) << spun.error().message;
        const auto grid = slots::grid_from_text(spun->data.at("reels"));
        ASSERT_EQ(grid.size(), model::GRID_CELLS);
        for (std::size_t cell = 0; cell < grid.size(); ++cell) seen.insert({cell, grid[cell]});
    }
    for (std::size_t cell = 0; cell < model::GRID_CELLS; ++cell) {
        for (const auto& symbol : model::SYMBOL_VALUES) {
            EXPECT_TRUE(seen.contains({cell, static_cast<char32_t>(symbol.symbol)}))
                << symbol.symbol << " never in cell " << cell;
        }
    }
    EXPECT_EQ(seen.size(), 90u);  // and no other symbol
}

// The player's first card is the top of the shuffled shoe. Each of the 52
// cards is 6 of its 312 cards, probability 1/52: 52 × (51/52)^1034 = 9.9e-8,
// so 1034 deals.
TEST(GameOutcomes, EveryCardReachesTheTopOfTheShoe) {
    const blackjack::BlackjackGame game;
    const std::size_t deals = draws_to_see_every_outcome(52, 1.0 / 52);
    EXPECT_EQ(deals, 1034u);

    std::set<std::string> seen;
    for (std::size_t i = 0; i < deals; ++i) {
        const auto hand = game.deal(10);
        ASSERT_TRUE(hand.has_value()) << hand.error();
        seen.insert(hand->player.front());
    }
    for (const char* rank : {"2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K", "A"}) {
        for (char suit : {'C', 'D', 'H', 'S'}) {
            const std::string card = rank + std::string(1, suit);
            EXPECT_TRUE(seen.contains(card)) << card << " never on top";
        }
    }
    EXPECT_EQ(seen.size(), 52u);  // and no other card
}

}  // namespace
