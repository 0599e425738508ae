/*
 * Gives the secure draws their words from the random module, hands drawn actions to a game's own
 * process_action by default, and fills in a fresh state.
 */
#include "server/games/traits.hpp"

#include "random.hpp"

namespace quorsa::server::games::traits {

std::uint32_t SecureDraws::next_u32() { return random::next_u32(); }
std::uint64_t SecureDraws::next_u64() { return random::next_u64(); }

GameOutcome<GameState> Game::process_action_drawn(const GameState& state, std::string_view action,
                                                  const std::vector<std::string>& args, Draws&) const {
    // The supplied draws go unused here, so a game that draws in process_action must override
    // this.
    return process_action(state, action, args);
}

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
