#pragma once
// The one source of randomness of the server: a per-thread, buffered
// cryptographically secure generator over OpenSSL's RAND_bytes. Every game draw,
// shuffle and account id comes from here.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorsa::random {

// Fills `out` with secure random bytes. Aborts the process if the system's
// generator fails: no game may continue on a broken source of randomness.
void fill(std::span<std::uint8_t> out);

std::uint32_t next_u32();
std::uint64_t next_u64();

// Uniform integer in [low, high] (inclusive), by rejection: no modulo bias.
std::uint64_t uniform(std::uint64_t low, std::uint64_t high);

// Uniform double in [0, 1) with 53 bits of resolution: next_u64() >> 11 times 2^-53.
double uniform_double();

// Uniform Fisher-Yates shuffle.
template <typename T>
void shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) {
        std::size_t j = static_cast<std::size_t>(uniform(0, i - 1));
        std::swap(items[i - 1], items[j]);
    }
}

}  // namespace quorsa::random
