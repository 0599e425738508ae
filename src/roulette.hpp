#pragma once
// European roulette bet lists: the wheel's colours, bet targets, chips, their
// validation, their payouts and their JSON form. The wheel has 37 pockets,
// 0 to 36; 0 is green.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "random.hpp"

namespace quorsa::roulette {

inline constexpr std::uint8_t MAX_NUMBER = 36;

// A spin of the wheel: a number drawn uniformly from 0 to MAX_NUMBER.
template <random::WordSource S>
std::uint8_t draw_number(S& source) {
    return static_cast<std::uint8_t>(random::uniform_from(source, 0, MAX_NUMBER));
}

// What a winning chip returns per unit staked, stake included, by its bet.
inline constexpr std::uint64_t STRAIGHT_RETURN = 36;
inline constexpr std::uint64_t SPLIT_RETURN = 18;
inline constexpr std::uint64_t CORNER_RETURN = 9;
inline constexpr std::uint64_t DOZEN_RETURN = 3;
inline constexpr std::uint64_t COLUMN_RETURN = 3;
inline constexpr std::uint64_t OUTSIDE_RETURN = 2;  // the even-money bets

// The six even-money bets, in JSON order "low", "high", "even", "odd", "red", "black".
enum class Outside : std::uint8_t { Low = 0, High = 1, Even = 2, Odd = 3, Red = 4, Black = 5 };

inline constexpr std::array<std::uint8_t, 18> RED_NUMBERS{1,  3,  5,  7,  9,  12, 14, 16, 18,
                                                          19, 21, 23, 25, 27, 30, 32, 34, 36};

std::string_view color(std::uint8_t n);  // "green", "red" or "black"
bool is_red(std::uint8_t n);
bool is_black(std::uint8_t n);

// Whether `n` wins for the even-money bet `kind`; a number off the wheel never does.
bool wins(Outside kind, std::uint8_t n);
std::string_view json_name(Outside kind);
std::string_view label(Outside kind);  // "1-18", "19-36", "EVEN", "ODD", "RED", "BLACK"

struct BetTarget {
    struct Straight {
        std::uint8_t number;
        bool operator==(const Straight&) const = default;
    };
    struct Split {
        std::uint8_t a;
        std::uint8_t b;
        bool operator==(const Split&) const = default;
    };
    struct Corner {
        std::array<std::uint8_t, 4> numbers;
        bool operator==(const Corner&) const = default;
    };
    struct Dozen {
        std::uint8_t index;
        bool operator==(const Dozen&) const = default;
    };
    struct Column {
        std::uint8_t index;
        bool operator==(const Column&) const = default;
    };
    struct Outside {
        roulette::Outside kind;
        bool operator==(const Outside&) const = default;
    };

    // Same variant with the same fields in the same order: 17/20 differs from 20/17.
    std::variant<Straight, Split, Corner, Dozen, Column, Outside> value;

    static BetTarget straight(std::uint8_t number) { return {Straight{number}}; }
    static BetTarget split(std::uint8_t a, std::uint8_t b) { return {Split{a, b}}; }
    static BetTarget corner(std::array<std::uint8_t, 4> numbers) { return {Corner{numbers}}; }
    static BetTarget dozen(std::uint8_t index) { return {Dozen{index}}; }
    static BetTarget column(std::uint8_t index) { return {Column{index}}; }
    static BetTarget outside(roulette::Outside kind) { return {Outside{kind}}; }

    // Amount returned per unit staked when `n` comes up, stake included; 0 on a loss.
    std::uint64_t return_multiplier(std::uint8_t n) const;
    // Covered numbers of a straight, split or corner in stored order; empty otherwise.
    std::vector<std::uint8_t> numbers() const;
    std::string label() const;
    bool is_valid() const;

    bool operator==(const BetTarget&) const = default;
};

struct Chip {
    BetTarget target;
    std::uint64_t amount = 0;

    bool operator==(const Chip&) const = default;
};

// Amounts saturate at the largest unsigned 64-bit value instead of overflowing.
struct Bets {
    std::vector<Chip> chips;  // placement order

    // Adds to the first chip with an equal target, else appends a chip (not for 0).
    void add(const BetTarget& target, std::uint64_t amount);
    std::uint64_t total() const;
    bool is_empty() const;  // no chip, or every amount 0
    std::uint64_t amount_on(const BetTarget& target) const;
    // "Place at least one bet", "Insufficient balance", "Invalid bet: <label>"
    // or "A bet amount must be positive", checked in that order.
    std::expected<void, std::string> validate(std::uint64_t limit) const;
    std::uint64_t winnings(std::uint8_t n) const;

    // {"chips":[{"target":{"bet":"straight","number":17},"amount":10}, ...]}
    std::string to_json() const;
    // Keys in any order, unknown keys skipped; the error describes the first problem.
    static std::expected<Bets, std::string> from_json(std::string_view text);

    bool operator==(const Bets&) const = default;
};

}  // namespace quorsa::roulette
