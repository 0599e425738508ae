// The game registry and the catalogue replies.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/games/registry.hpp"

namespace {

using namespace quorsa::server::games;
using registry::GameRegistry;

// A game that only has a catalogue face.
class NamedGame final : public traits::Game {
public:
    NamedGame(std::string type, std::string name, std::string description)
        : type_(std::move(type)), name_(std::move(name)), description_(std::move(description)) {}

    // The view points into this object's string, so it is valid only while the game lives.
    std::string_view game_type() const override { return type_; }
    std::string_view get_name() const override { return name_; }
    std::string_view get_description() const override { return description_; }
    traits::GameState prepare_state(std::string_view username, std::uint64_t bet) const override {
        return traits::prepared_state(type_, username, bet, true);
    }
    traits::GameOutcome<traits::GameState> process_action(const traits::GameState&, std::string_view,
                                                          const std::vector<std::string>&) const override {
        // The registry tests use a game for its names alone, so playing or settling it simply
        // returns an error.
        return std::unexpected(traits::GameError::invalid_action("no play"));
    }
    traits::GameOutcome<traits::GameResult> calculate_result(const traits::GameState&) const override {
        return std::unexpected(traits::GameError::invalid_state("no result"));
    }

private:
    std::string type_, name_, description_;
};

// Using type again after std::move(type) works here: the move is only a cast, and make_shared
// takes its arguments by reference, so "about " + type is built before the constructor empties the
// string. Passing the arguments by value would break this.
std::shared_ptr<const traits::Game> named(std::string type, std::string name) {
    return std::make_shared<const NamedGame>(std::move(type), std::move(name), "about " + type);
}

// Looks each game up by key and compares the key with the type the game reports, so a game filed
// under the wrong key is caught. Keys are case-sensitive: "Slots" is unknown, and its error reply
// repeats the text as asked.
TEST(GameRegistry, DefaultsHoldEachGameUnderItsOwnType) {
    const auto games = GameRegistry::with_defaults();
    for (std::string_view key : {"slots", "roulette", "blackjack", "crash"}) {
        ASSERT_TRUE(games.game_exists(key)) << key;
        const auto game = games.get_game(key);
        ASSERT_NE(game, nullptr);
        EXPECT_EQ(game->game_type(), key);
    }
    // Also covers default games that the fixed list above does not name.
    for (const auto& key : games.list_games()) EXPECT_EQ(games.get_game(key)->game_type(), key);
    EXPECT_FALSE(games.game_exists("Slots"));
    EXPECT_EQ(games.get_game("poker"), nullptr);

    EXPECT_EQ(registry::game_info_reply(games, "slots"),
              "GAME_INFO slots Slots 5 reels x 3 rows, 5 paylines. Match 3, 4 or 5 symbols from the left.");
    EXPECT_EQ(registry::game_info_reply(games, "roulette"),
              "GAME_INFO roulette Roulette European roulette. Straights, splits, corners, dozens, columns and "
              "outside bets.");
    EXPECT_EQ(registry::game_info_reply(games, "Slots"), "ERROR Unknown game type: Slots");

    EXPECT_EQ(registry::game_info_reply(games, "crash"),
              "GAME_INFO crash Crash Crash: cash out before the multiplier crashes.");
    EXPECT_EQ(registry::game_list_reply(games),
              "GAME_LIST blackjack:Blackjack,crash:Crash,roulette:Roulette,slots:Slots");
}

// An empty registry lists as an error line instead of a bare GAME_LIST, so a client never has to
// parse an empty catalogue.
TEST(GameRegistry, EmptyRegistry) {
    const GameRegistry games;
    EXPECT_TRUE(games.list_games().empty());
    EXPECT_EQ(registry::game_list_reply(games), "ERROR No games available");
    EXPECT_EQ(registry::game_info_reply(games, "slots"), "ERROR Unknown game type: slots");
}

// Sorting goes by character code, where capitals precede small letters, so Zeta comes before
// alpha. The "N" prefix makes names differ from keys, which shows that each pair is written as
// key:name.
TEST(GameRegistry, ListIsSortedWhateverTheInsertionOrder) {
    const std::vector<std::vector<std::string>> orders = {
        {"slots", "Zeta", "alpha", "crash"},
        {"crash", "alpha", "Zeta", "slots"},
        {"alpha", "slots", "crash", "Zeta"},
    };
    for (const auto& order : orders) {
        const GameRegistry games;
        for (const auto& key : order) games.insert(key, named(key, "N" + key));
        EXPECT_EQ(registry::game_list_reply(games), "GAME_LIST Zeta:NZeta,alpha:Nalpha,crash:Ncrash,slots:Nslots");
    }
}

// Copying a registry copies a handle: what goes in through one is seen through the other.
// Inserting works on const registries because the map is shared behind them, so const does not
// mean read-only here.
TEST(GameRegistry, InsertReplacesAndHandlesShareOneMap) {
    const GameRegistry games;
    const GameRegistry same = games;
    // No key is passed; the game is filed under its own type, dice, which the insert below then
    // replaces.
    games.register_game(named("dice", "Dice"));
    same.insert("dice", named("dice", "Loaded Dice"));
    EXPECT_EQ(games.list_games(), std::vector<std::string>{"dice"});
    EXPECT_EQ(registry::game_list_reply(games), "GAME_LIST dice:Loaded Dice");
    EXPECT_EQ(registry::game_info_reply(games, "dice"), "GAME_INFO dice Loaded Dice about dice");

    // A looked-up game outlives its registry entry.
    const auto held = games.get_game("dice");
    // The replacement drops the registry's hold on Loaded Dice, but the handle taken before still
    // owns that game.
    games.insert("dice", named("dice", "Other"));
    EXPECT_EQ(held->get_name(), "Loaded Dice");
}

}  // namespace
