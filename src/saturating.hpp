#pragma once
// Game amounts are unsigned 64-bit values whose arithmetic stops at the
// largest value instead of wrapping around.
#include <cstdint>
#include <limits>

namespace quorsa {

inline constexpr std::uint64_t max_amount = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? max_amount : sum;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? max_amount : product;
}

}  // namespace quorsa
