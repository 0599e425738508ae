#include "server/games/traits.hpp"

namespace quorsa::server::games::traits {

GameState prepared_state(std::string_view game_type, std::string_view username, std::uint64_t bet,
                         bool record_username) {
    GameState state;
    state.game_type = std::string(game_type);
    if (record_username) state.data.emplace("username", std::string(username));
    state.data.emplace("status", "ready");
    state.bet = bet;
    state.phase = GamePhase::Ready;
    return state;
}

}  // namespace quorsa::server::games::traits
