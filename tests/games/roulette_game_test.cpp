// The roulette game: checks of the bet list against the declared bet, the spin
// and the payout of the recorded bets.
#include <gtest/gtest.h>

#include "roulette.hpp"
#include "server/games/roulette.hpp"

namespace {

using namespace quorsa::server::games;
using quorsa::roulette::Bets;
using roulette::RouletteGame;
using traits::GameError;
using traits::GamePhase;
using Kind = GameError::Kind;

// Written exactly as the game stores a bet list, key order and spacing included, because a later
// test compares the stored text with it.
const std::string STRAIGHT_17_FOR_10 = R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10}]})";
// 4 + 6 makes 10, the declared bet; a list with another total would be refused before the spin.
const std::string RED_4_BLACK_6 =
    R"({"chips":[{"target":{"bet":"outside","kind":"red"},"amount":4},{"target":{"bet":"outside","kind":"black"},"amount":6}]})";

// Plays a whole round: prepare, spin, settle. A refused spin returns its own error unchanged, so
// settlement never sees a state without a result.
traits::GameOutcome<traits::GameResult> play(const RouletteGame& game, std::uint64_t bet, const std::string& bets) {
    const auto spun = game.process_action(game.prepare_state("alice", bet), "spin", {bets});
    if (!spun) return std::unexpected(spun.error());
    return game.calculate_result(*spun);
}

// Pins which error wins when a request could fail in several ways: first a missing or unreadable
// list, then the total against the declared bet, then the single chips.
TEST(RouletteGame, RefusesBadRequestsInOrder) {
    struct Case {
        std::string name;
        std::uint64_t bet;
        std::vector<std::string> args;
        GameError error;
    };
    const std::string not_json = R"({"chips":[)";
    // A total below the bet, 9 of 10, is an invalid bet, while 11 of 10 reads as insufficient
    // balance. The chip on 37 with amount 11 is wrong twice and must report the total. The zero
    // chip beside one of 10 passes the total, 0 + 10, and is refused only when the chips are
    // checked one by one.
    const std::vector<Case> cases = {
        {"no bet list", 10, {}, GameError::invalid_action("Missing roulette bets")},
        {"not json", 10, {not_json}, GameError::invalid_action("Invalid bets: " + Bets::from_json(not_json).error())},
        {"empty list", 10, {R"({"chips":[]})"}, GameError::of(Kind::InvalidBet)},
        {"only zero amounts",
         10,
         {R"({"chips":[{"target":{"bet":"straight","number":1},"amount":0}]})"},
         GameError::of(Kind::InvalidBet)},
        {"chips total 9 of 10",
         10,
         {R"({"chips":[{"target":{"bet":"straight","number":1},"amount":9}]})"},
         GameError::of(Kind::InvalidBet)},
        {"chips total 11 of 10",
         10,
         {R"({"chips":[{"target":{"bet":"straight","number":1},"amount":11}]})"},
         GameError::invalid_action("Insufficient balance")},
        {"total checked before targets",
         10,
         {R"({"chips":[{"target":{"bet":"straight","number":37},"amount":11}]})"},
         GameError::invalid_action("Insufficient balance")},
        {"straight 37",
         10,
         {R"({"chips":[{"target":{"bet":"straight","number":37},"amount":10}]})"},
         GameError::invalid_action("Invalid bet: 37")},
        {"zero chip next to a valid one",
         10,
         {R"({"chips":[{"target":{"bet":"dozen","index":0},"amount":0},{"target":{"bet":"dozen","index":1},"amount":10}]})"},
         GameError::invalid_action("A bet amount must be positive")},
    };
    const RouletteGame game(17);
    for (const auto& c : cases) {
        const auto prepared = game.prepare_state("alice", c.bet);
        const auto result = game.process_action(prepared, "spin", c.args);
        // Stops here if the request was accepted, because error() may not be called on a result
        // that holds a value.
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().message;
    }
}

// Payouts include the stake: a straight returns 36 times the chip, 10 × 36 = 360, and a colour
// twice the chip, 4 × 2 = 8 or 6 × 2 = 12. Zero is green, so red and black both lose. Two chips on
// 7 give 3 × 36 + 7 × 36 = 108 + 252 = 360.
TEST(RouletteGame, PaysTheBetListForTheNumber) {
    struct Case {
        std::string name;
        std::uint8_t number;
        std::string bets;
        std::uint64_t payout;
        std::string color;
    };
    const std::vector<Case> cases = {
        {"straight hit", 17, STRAIGHT_17_FOR_10, 360, "black"},
        {"straight miss", 5, STRAIGHT_17_FOR_10, 0, "red"},
        {"red number", 1, RED_4_BLACK_6, 8, "red"},
        {"black number", 2, RED_4_BLACK_6, 12, "black"},
        {"zero", 0, RED_4_BLACK_6, 0, "green"},
        {"two chips on one target paid separately", 7,
         R"({"chips":[{"target":{"bet":"straight","number":7},"amount":3},{"target":{"bet":"straight","number":7},"amount":7}]})",
         360, "red"},
    };
    for (const auto& c : cases) {
        const RouletteGame game(c.number);
        // The spin reads the first argument as the bet list; further ones must have no effect.
        const auto spun = game.process_action(game.prepare_state("alice", 10), "spin", {c.bets, "ignored"});
        ASSERT_TRUE(spun.has_value()) << c.name << ": " << spun.error().message;
        EXPECT_EQ(spun->phase, GamePhase::Finished);
        EXPECT_EQ(spun->data, (traits::GameData{{"username", "alice"},
                                                {"status", "spun"},
                                                {"bets", c.bets},
                                                {"number", std::to_string(c.number)},
                                                {"color", c.color}}))
            << c.name;
        const auto result = game.calculate_result(*spun);
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(result->payout, c.payout) << c.name;
        EXPECT_EQ(result->bet, 10u);
        EXPECT_EQ(result->game_type, "roulette");
        // The result carries over the number, colour and bets but not the username or the status.
        EXPECT_EQ(result->data,
                  (traits::GameData{{"number", std::to_string(c.number)}, {"color", c.color}, {"bets", c.bets}}))
            << c.name;
        // A spun state is finished, so a second spin on it is refused; otherwise one stake could
        // be spun again.
        EXPECT_EQ(game.process_action(*spun, "spin", {c.bets}).error(), GameError::of(Kind::GameOver));
    }
}

// The spin stores the parsed list written out anew, not the text it was sent: outer spaces and
// unknown keys go, and the keys take a fixed order. Settlement then works from that stored text.
TEST(RouletteGame, StoresTheNormalisedBetList) {
    const std::string loose =
        R"( {"chips":[{"amount":10,"extra":1,"target":{"number":17,"colour":"x","bet":"straight"}}]} )";
    const RouletteGame game(17);
    const auto spun = game.process_action(game.prepare_state("alice", 10), "spin", {loose});
    ASSERT_TRUE(spun.has_value()) << spun.error().message;
    EXPECT_EQ(spun->data.at("bets"), STRAIGHT_17_FOR_10);
    EXPECT_EQ(game.calculate_result(*spun)->payout, 360u);
}

// A preset number stays for the life of the game, unlike the crash game's queued draws, which are
// used up. Both a direct spin and a full round must keep giving 0.
TEST(RouletteGame, PresetZeroAlwaysGreen) {
    const RouletteGame game(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(game.spin(), 0);
        const auto result = play(game, 10, RED_4_BLACK_6);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->data.at("number"), "0");
        EXPECT_EQ(result->data.at("color"), "green");
    }
}

TEST(RouletteGame, RandomSpinsStayOnTheWheel) {
    const RouletteGame game;
    for (int i = 0; i < 2000; ++i) ASSERT_LE(game.spin(), 36);
    const auto result = play(game, 10, STRAIGHT_17_FOR_10);
    ASSERT_TRUE(result.has_value());
    // The number is random here, so only the two possible payouts can be checked: a miss, or 10 ×
    // 36.
    EXPECT_TRUE(result->payout == 0 || result->payout == 360);
}

// Settles states filled in by hand, without a spin, to show that calculate_result depends on the
// recorded text alone.
TEST(RouletteGame, ResultReadsTheRecordedState) {
    struct Case {
        std::string name;
        // nullopt leaves the key out of the state, which gives a different error from an empty
        // string.
        std::optional<std::string> number;
        std::optional<std::string> bets;
        traits::GameOutcome<std::uint64_t> outcome;
    };
    // On 7 the straight chip pays 2 × 36 = 72 and the even chip nothing, as 7 is odd.
    const std::string spaced = R"({ "chips" : [ {"target":{"bet":"straight","number":7},"amount":2}, )"
                               R"({"target":{"bet":"outside","kind":"even"},"amount":1} ] })";
    // The number must fit in 8 bits, so 256 is an error, while 200 is read but matches no pocket.
    // It pays 0 even on the even chip, although 200 is an even number.
    const std::vector<Case> cases = {
        {"no number", std::nullopt, spaced, std::unexpected(GameError::invalid_state("No winning number"))},
        {"empty number", "", spaced, std::unexpected(GameError::invalid_state("Invalid winning number"))},
        {"word", "seven", spaced, std::unexpected(GameError::invalid_state("Invalid winning number"))},
        {"above 255", "256", spaced, std::unexpected(GameError::invalid_state("Invalid winning number"))},
        {"minus", "-7", spaced, std::unexpected(GameError::invalid_state("Invalid winning number"))},
        {"lone plus", "+", spaced, std::unexpected(GameError::invalid_state("Invalid winning number"))},
        {"plus sign", "+7", spaced, 72u},
        {"leading zero", "007", spaced, 72u},
        {"off the wheel pays nothing", "200", spaced, 0u},
        {"no bets", "7", std::nullopt, std::unexpected(GameError::invalid_state("No bets"))},
        {"broken bets", "7", "{}",
         std::unexpected(GameError::invalid_state("Invalid bets: " + Bets::from_json("{}").error()))},
    };
    const RouletteGame game;
    for (const auto& c : cases) {
        // The bet of 3 equals the chips in the spaced list, 2 + 1.
        auto state = game.prepare_state("alice", 3);
        state.phase = GamePhase::Finished;
        if (c.number) state.data["number"] = *c.number;
        if (c.bets) state.data["bets"] = *c.bets;
        const auto result = game.calculate_result(state);
        if (!c.outcome) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.outcome.error()) << c.name;
            // The checks below need a payout and a number, which the error cases do not have.
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        EXPECT_EQ(result->payout, *c.outcome) << c.name;
        // Settlement keeps the text's own spacing, whereas a spin would have rewritten it.
        EXPECT_EQ(result->data.at("bets"), spaced) << c.name;  // quoted unchanged
        // Works out the plain form of the number: the comparison yields 1 or 0 as the start of the
        // substring, which skips a leading plus, and stoi drops leading zeros. So "+7" and "007"
        // are both expected as "7".
        const auto written = std::to_string(std::stoi(c.number->substr(c.number->front() == '+')));
        EXPECT_EQ(result->data.at("number"), written) << c.name;
    }
}

}  // namespace
