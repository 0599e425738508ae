// The shared frame of every game: bet check, prepared state, and the one-shot
// games' common handling of finished states and unknown actions.
#include <gtest/gtest.h>

#include <memory>

#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"
#include "server/games/traits.hpp"

namespace {

using namespace quorsa::server::games;
using traits::GameError;
using traits::GamePhase;
using Kind = GameError::Kind;

// The games are held through the common interface, so the tests below run the same checks on each
// of them.
std::vector<std::shared_ptr<const traits::Game>> one_shot_games() {
    return {std::make_shared<const slots::SlotsGame>(), std::make_shared<const roulette::RouletteGame>()};
}

TEST(GameTraits, ValidateBet) {
    struct Case {
        std::uint64_t bet;
        std::uint64_t balance;
        // nullopt means that the bet is accepted.
        std::optional<Kind> error;
    };
    // A bet may use up the whole balance, as 5 of 5 does, but may not exceed it, as 6 of 5 does.
    // The largest value is accepted when the balance matches it.
    const std::vector<Case> cases = {
        {0, 0, Kind::InvalidBet},  // zero is checked before the balance
        {0, 100, Kind::InvalidBet},
        {5, 5, std::nullopt},
        {6, 5, Kind::InsufficientBalance},
        {1, 0, Kind::InsufficientBalance},
        {UINT64_MAX, UINT64_MAX, std::nullopt},
    };
    for (const auto& game : one_shot_games()) {
        for (const auto& c : cases) {
            const auto result = game->validate_bet(c.bet, c.balance);
            if (c.error) {
                // ASSERT leaves the test on failure, so error() is not read from a result that
                // holds a value.
                ASSERT_FALSE(result.has_value()) << game->game_type() << " " << c.bet << "/" << c.balance;
                EXPECT_EQ(result.error(), GameError::of(*c.error));
            } else {
                EXPECT_TRUE(result.has_value()) << game->game_type() << " " << c.bet << "/" << c.balance;
            }
        }
    }
}

TEST(GameTraits, PreparedState) {
    const auto with_user = traits::prepared_state("slots", "alice", 25, true);
    EXPECT_EQ(with_user.session_id, "");
    EXPECT_EQ(with_user.game_type, "slots");
    EXPECT_EQ(with_user.bet, 25u);
    EXPECT_EQ(with_user.phase, GamePhase::Ready);
    // The last argument decides whether the username is recorded in the data; the status is there
    // either way.
    EXPECT_EQ(with_user.data, (traits::GameData{{"username", "alice"}, {"status", "ready"}}));

    const auto without_user = traits::prepared_state("crash", "alice", 7, false);
    EXPECT_EQ(without_user.game_type, "crash");
    EXPECT_EQ(without_user.data, (traits::GameData{{"status", "ready"}}));

    for (const auto& game : one_shot_games()) {
        // The one-shot games add nothing of their own to the shared state and do record the
        // username.
        EXPECT_EQ(game->prepare_state("bob", 3), traits::prepared_state(game->game_type(), "bob", 3, true));
    }
}

// Fixes the order of the checks: a finished phase is reported before the action name is examined,
// so even an unknown action gives GameOver there.
TEST(GameTraits, OneShotFrame) {
    struct Case {
        std::string name;
        GamePhase phase;
        std::string action;
        GameError error;
    };
    const std::vector<Case> cases = {
        {"finished before the action is read", GamePhase::Finished, "dance", GameError::of(Kind::GameOver)},
        {"finished even for spin", GamePhase::Finished, "spin", GameError::of(Kind::GameOver)},
        {"case-sensitive", GamePhase::Ready, "Spin", GameError::invalid_action("Unknown action: Spin")},
        {"not trimmed", GamePhase::Ready, " spin", GameError::invalid_action("Unknown action:  spin")},
        {"empty action", GamePhase::Ready, "", GameError::invalid_action("Unknown action: ")},
    };
    // A roulette bet whose amount equals the stake of 10 prepared below. With arguments supplied,
    // the expected error can be put down to the phase or the action name.
    const std::vector<std::string> args = {R"({"chips":[{"target":{"bet":"straight","number":1},"amount":10}]})"};
    for (const auto& game : one_shot_games()) {
        for (const auto& c : cases) {
            auto state = game->prepare_state("alice", 10);
            // Setting the phase directly reaches the finished cases without playing a round first.
            state.phase = c.phase;
            const auto result = game->process_action(state, c.action, args);
            ASSERT_FALSE(result.has_value()) << game->game_type() << ": " << c.name;
            // The message repeats the action exactly as given, so " spin" leaves two spaces after
            // the colon.
            EXPECT_EQ(result.error(), c.error) << game->game_type() << ": " << c.name;
        }
        // Asking for a result before any action has been processed must fail, whatever the game.
        const auto fresh = game->calculate_result(game->prepare_state("alice", 10));
        ASSERT_FALSE(fresh.has_value());
        EXPECT_EQ(fresh.error(), GameError::invalid_state("Game not finished"));
    }
}

}  // namespace
