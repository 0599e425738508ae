#pragma once
// The short syntax a player types to place roulette chips: bets separated by
// commas, each a target and an amount ("red 5, 17 10, 17/20 5"). Targets:
//   17            a straight (0 to 36)
//   17/20         a split of two numbers
//   1/2/4/5       a corner of four numbers
//   dozen 2       a dozen, 1 to 3 (also "1st12", "2nd12", "3rd12")
//   column 3      a column, 1 to 3 (also "col 3")
//   red black odd even low high   (also "1-18", "19-36")
// An amount left out is `default_amount`.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <roulette.hpp>

namespace quorsa::client {

// The chips in the order typed, or a message for the player naming the first
// part that is no bet.
std::expected<std::vector<roulette::Chip>, std::string> parse_chips(std::string_view text,
                                                                    std::uint64_t default_amount);

// The chips of a table in the same syntax ("red 5, 17 10"), for display.
std::string describe_chips(const roulette::Bets& bets);

}  // namespace quorsa::client
