/*
 * Looks up shared, read-only game objects by type key and builds the catalogue replies from them.
 * Registration goes through insert, which is const because it changes the shared map and not the
 * handle. The reply functions hold no lock of their own: they use the public lookups, each of
 * which locks briefly and returns copies or shared pointers.
 */
#include "server/games/registry.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "json_record.hpp"
#include "replies.hpp"
#include "server/games/blackjack.hpp"
#include "server/games/crash.hpp"
#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"

namespace quorsa::server::games::registry {

// std::less<> lets find and contains take a string_view without building a std::string first.
struct GameRegistry::Games {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const traits::Game>, std::less<>> games;
};

GameRegistry::GameRegistry() : games_(std::make_shared<Games>()) {}

// Each call builds a new map and new games, so a later insert into one result does not show in
// another.
GameRegistry GameRegistry::with_defaults() {
    GameRegistry registry;
    registry.insert("slots", std::make_shared<const slots::SlotsGame>());
    registry.insert("roulette", std::make_shared<const roulette::RouletteGame>());
    registry.insert("blackjack", std::make_shared<const blackjack::BlackjackGame>());
    registry.insert("crash", std::make_shared<const crash::CrashGame>());
    return registry;
}

// The pointer is copied under the lock, so the caller's game stays alive even if insert replaces
// it afterwards.
std::shared_ptr<const traits::Game> GameRegistry::get_game(std::string_view game_type) const {
    std::lock_guard lock(games_->mutex);
    auto it = games_->games.find(game_type);
    return it == games_->games.end() ? nullptr : it->second;
}

bool GameRegistry::game_exists(std::string_view game_type) const {
    std::lock_guard lock(games_->mutex);
    return games_->games.contains(game_type);
}

std::vector<std::string> GameRegistry::list_games() const {
    std::vector<std::string> keys;
    std::lock_guard lock(games_->mutex);
    keys.reserve(games_->games.size());
    for (const auto& [key, game] : games_->games) keys.push_back(key);
    return keys;
}

// Null is dropped silently, which keeps nullptr from get_game meaning only that the key is not
// registered.
void GameRegistry::insert(std::string key, std::shared_ptr<const traits::Game> game) const {
    if (!game) return;
    std::lock_guard lock(games_->mutex);
    games_->games.insert_or_assign(std::move(key), std::move(game));
}

void GameRegistry::register_game(std::shared_ptr<const traits::Game> game) const {
    if (!game) return;
    // The key is taken in its own statement because argument order is unspecified: inside the call
    // below, `game` might already be moved from when game_type() is read.
    std::string key(game->game_type());
    insert(std::move(key), std::move(game));
}

std::string game_list_reply(const GameRegistry& registry) {
    std::vector<std::string> keys = registry.list_games();
    // list_games promises no order, so the reply sorts for itself.
    std::ranges::stable_sort(keys);
    replies::GameList list;
    for (const auto& key : keys) {
        const auto game = registry.get_game(key);
        if (!game) continue;
        list.games.push_back({key, std::string(game->get_name())});
    }
    if (list.games.empty()) return "ERROR No games available";
    return replies::write(list);
}

std::string game_info_reply(const GameRegistry& registry, std::string_view game_type) {
    // One lookup serves both name and description, so they come from the same object even if the
    // key is re-registered meanwhile.
    const auto game = registry.get_game(game_type);
    if (!game) return unknown_game_reply(game_type);
    return replies::write(replies::GameInfo{std::string(game_type), std::string(game->get_name()),
                                            std::string(game->get_description())});
}

// The requested key is echoed back, and escaping stops a line break in it from splitting the
// reply.
std::string unknown_game_reply(std::string_view game_type) {
    return "ERROR Unknown game type: " + json_record::escape_controls(game_type);
}

}  // namespace quorsa::server::games::registry
