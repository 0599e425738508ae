#pragma once
// The games a connection can play, by type key, and the replies of the two
// catalogue commands GAME_LIST and GAME_INFO.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/games/traits.hpp"

namespace quorsa::server::games::registry {

// A handle on one lock-guarded map from type key to a shared game; copies of
// the handle share the same map. Keys are compared byte for byte.
class GameRegistry {
public:
    GameRegistry();  // empty
    static GameRegistry with_defaults();

    // The game registered under `game_type`, or nullptr.
    std::shared_ptr<const traits::Game> get_game(std::string_view game_type) const;
    bool game_exists(std::string_view game_type) const;
    // Registered keys in no defined order.
    std::vector<std::string> list_games() const;
    // Registers `game` under `key`, replacing what was there.
    void insert(std::string key, std::shared_ptr<const traits::Game> game) const;
    // Registers `game` under its own game_type.
    void register_game(std::shared_ptr<const traits::Game> game) const;

private:
    struct Games;
    std::shared_ptr<Games> games_;
};

// "GAME_LIST key:Name,..." ascending by key, or "ERROR No games available".
std::string game_list_reply(const GameRegistry& registry);
// "GAME_INFO <key> <name> <description>", or unknown_game_reply.
std::string game_info_reply(const GameRegistry& registry, std::string_view game_type);
// "ERROR Unknown game type: <key>", the key's control characters escaped
// (json_record::append_escaped).
std::string unknown_game_reply(std::string_view game_type);

}  // namespace quorsa::server::games::registry
