/*
 * Plays a roulette round in two steps that share nothing but the game state. process_action_drawn
 * checks the bets, draws the number and writes both into the state's text data; calculate_result
 * later reads them back and works out the payout without touching the wheel. The methods are const
 * and return a new state or an error, so one game object can serve many rounds.
 */
#include "server/games/roulette.hpp"

// The shared bet-list model (src/roulette.hpp); angle brackets, because a
// quoted "roulette.hpp" would find this module's own header first.
#include <roulette.hpp>

#include "decimal.hpp"

namespace quorsa::server::games::roulette {

namespace model = ::quorsa::roulette;
using traits::GameError;
using traits::GameOutcome;
using traits::GamePhase;
using traits::GameResult;
using traits::GameState;

std::uint8_t RouletteGame::spin() const {
    traits::SecureDraws draws;
    return spin(draws);
}

// With a fixed number set, `draws` is left untouched, so the source keeps its position.
std::uint8_t RouletteGame::spin(traits::Draws& draws) const {
    if (fixed_number_) return *fixed_number_;
    return model::draw_number(draws);
}

GameState RouletteGame::prepare_state(std::string_view username, std::uint64_t bet) const {
    return traits::prepared_state(game_type(), username, bet, true);
}

GameOutcome<GameState> RouletteGame::process_action(const GameState& state, std::string_view action,
                                                    const std::vector<std::string>& args) const {
    traits::SecureDraws draws;
    return process_action_drawn(state, action, args, draws);
}

// The refusals run in a set order, so a finished round answers GameOver even when the action or
// the bets are wrong as well. The caller's state is never modified, and after a refusal it can be
// used for another attempt.
GameOutcome<GameState> RouletteGame::process_action_drawn(const GameState& state, std::string_view action,
                                                          const std::vector<std::string>& args,
                                                          traits::Draws& draws) const {
    if (state.phase == GamePhase::Finished) return std::unexpected(GameError::of(GameError::Kind::GameOver));
    if (action != "spin") return std::unexpected(GameError::invalid_action("Unknown action: " + std::string(action)));
    if (args.empty()) return std::unexpected(GameError::invalid_action("Missing roulette bets"));

    auto bets = model::Bets::from_json(args.front());
    if (!bets) return std::unexpected(GameError::invalid_action("Invalid bets: " + bets.error()));
    // An empty list is refused whatever the declared bet, even one of 0.
    if (bets->is_empty()) return std::unexpected(GameError::of(GameError::Kind::InvalidBet));
    if (auto valid = bets->validate(state.bet); !valid) {
        return std::unexpected(GameError::invalid_action(valid.error()));
    }
    // With the check above: the chips add up to exactly the declared bet.
    if (bets->total() != state.bet) return std::unexpected(GameError::of(GameError::Kind::InvalidBet));

    // The draw comes after the last check, so a refused bet uses up no random number.
    const std::uint8_t number = spin(draws);
    // Working on a copy carries over the session id, the bet and any other data entries.
    GameState spun = state;
    spun.data.insert_or_assign("status", "spun");
    // The parsed list is written out again instead of the raw argument, so calculate_result reads
    // text in the model's own form.
    spun.data.insert_or_assign("bets", bets->to_json());
    spun.data.insert_or_assign("number", std::to_string(number));
    spun.data.insert_or_assign("color", std::string(model::color(number)));
    spun.phase = GamePhase::Finished;
    return spun;
}

// Depends only on the recorded state, so repeating the call for the same state gives the same
// payout. Each missing or unreadable entry has its own error.
GameOutcome<GameResult> RouletteGame::calculate_result(const GameState& state) const {
    if (state.phase != GamePhase::Finished) return std::unexpected(GameError::invalid_state("Game not finished"));
    const auto number_text = state.data.find("number");
    if (number_text == state.data.end()) return std::unexpected(GameError::invalid_state("No winning number"));
    const auto number = parse_u8(number_text->second);
    if (!number) return std::unexpected(GameError::invalid_state("Invalid winning number"));
    const auto bets_text = state.data.find("bets");
    if (bets_text == state.data.end()) return std::unexpected(GameError::invalid_state("No bets"));
    // The total is not compared with state.bet again, since the spin did that before recording the
    // list.
    auto bets = model::Bets::from_json(bets_text->second);
    if (!bets) return std::unexpected(GameError::invalid_state("Invalid bets: " + bets.error()));

    GameResult result;
    result.session_id = state.session_id;
    result.game_type = state.game_type;
    result.bet = state.bet;
    result.payout = bets->winnings(*number);
    // The number is written from its parsed value, while the bets are passed on exactly as stored.
    result.data = {
        {"number", std::to_string(*number)},
        {"color", std::string(model::color(*number))},
        {"bets", bets_text->second},
    };
    return result;
}

}  // namespace quorsa::server::games::roulette
