#pragma once
// European roulette as a one-shot game: the single action "spin" takes the
// bet list as its payload, checks it against the declared bet, spins the wheel
// and records number, colour and the normalised bet list; the result pays the
// bet list's winnings for that number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/games/traits.hpp"

namespace quorsa::server::games::roulette {

class RouletteGame final : public traits::Game {
public:
    RouletteGame() = default;  // a fair wheel
    // Every spin yields `fixed_number` (deterministic play); meant for 0 to 36.
    explicit RouletteGame(std::uint8_t fixed_number) : fixed_number_(fixed_number) {}

    // The preset number, or a uniform draw from 0 to 36 (model::draw_number)
    // from the secure generator or from `draws`.
    std::uint8_t spin() const;
    std::uint8_t spin(traits::Draws& draws) const;

    std::string_view game_type() const override { return "roulette"; }
    std::string_view get_name() const override { return "Roulette"; }
    std::string_view get_description() const override {
        return "European roulette. Straights, splits, corners, dozens, columns and outside bets.";
    }
    traits::GameState prepare_state(std::string_view username, std::uint64_t bet) const override;
    // args[0]: the bet list as JSON; further elements are ignored.
    traits::GameOutcome<traits::GameState> process_action(const traits::GameState& state, std::string_view action,
                                                          const std::vector<std::string>& args) const override;
    // The number drawn from `draws`, unless a fixed number is set.
    traits::GameOutcome<traits::GameState> process_action_drawn(const traits::GameState& state, std::string_view action,
                                                                const std::vector<std::string>& args,
                                                                traits::Draws& draws) const override;
    traits::GameOutcome<traits::GameResult> calculate_result(const traits::GameState& state) const override;

private:
    std::optional<std::uint8_t> fixed_number_;
};

}  // namespace quorsa::server::games::roulette
