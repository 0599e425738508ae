#pragma once
// The one source of randomness of the server: a per-thread, buffered
// cryptographically secure generator over OpenSSL's RAND_bytes. Every game draw,
// shuffle, account id, session id and password salt comes from here.
//
// The draw algorithms (uniform integers, doubles, shuffles) are written once
// over any source of random words (`WordSource`). The functions without a
// source argument run them on the thread's secure source, `SecureSource`; so
// does every caller outside the tests. The one other source defined here,
// `TEST_SeededSource`, is a deterministic generator with which tests examine
// the algorithms themselves.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorsa::random {

// Fills `out` with secure random bytes. Aborts the process if the system's
// generator fails: no game may continue on a broken source of randomness.
void fill(std::span<std::uint8_t> out);

std::uint32_t next_u32();
std::uint64_t next_u64();

// A version 4 UUID in its 36-character lowercase form: 122 random bits, the
// version nibble 4 and the variant bits 10. The id of every game session and
// of every adjustment of the ledger.
std::string new_uuid();

// Uniform integer in [low, high] (inclusive), by rejection: no modulo bias.
// `low` when high <= low.
std::uint64_t uniform(std::uint64_t low, std::uint64_t high);

// Uniform double in [0, 1) with 53 bits of resolution: next_u64() >> 11 times 2^-53.
double uniform_double();

// Uniform Fisher-Yates shuffle.
template <typename T>
void shuffle(std::vector<T>& items);

// ---- The algorithms over a source of random words ----

// A source of random words: 32-bit and 64-bit unsigned values on demand.
template <typename S>
concept WordSource = requires(S& source) {
    { source.next_u32() } -> std::same_as<std::uint32_t>;
    { source.next_u64() } -> std::same_as<std::uint64_t>;
};

// The thread's secure buffered source (next_u32 and next_u64 above).
struct SecureSource {
    std::uint32_t next_u32() { return random::next_u32(); }
    std::uint64_t next_u64() { return random::next_u64(); }
};

// Integer in [low, high] (inclusive) from `source`; `low` when high <= low.
// Ranges of up to 2^32 values take 32-bit words, larger ones 64-bit words, and
// the whole 64-bit range takes one 64-bit word as it is. Otherwise each word is
// compared with a bound that is a multiple of the count of values: a word below
// it, reduced modulo the count, is the value; a word at or above it is
// discarded and another one drawn. The result is uniform whenever the words
// below the bound are, whatever the words at or above it are.
template <WordSource S>
std::uint64_t uniform_from(S& source, std::uint64_t low, std::uint64_t high) {
    if (high <= low) return low;
    const std::uint64_t span = high - low;  // values 0..span
    if (span == std::numeric_limits<std::uint64_t>::max()) return source.next_u64();
    const std::uint64_t n = span + 1;
    // Largest multiple of n that fits: draws at or above it are rejected, so
    // every value of 0..span is equally likely.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - (std::numeric_limits<std::uint64_t>::max() % n);
    if (n <= (std::uint64_t{1} << 32)) {
        const std::uint64_t n32 = n;
        const std::uint64_t limit32 = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % n32);
        for (;;) {
            std::uint64_t v = source.next_u32();
            if (v < limit32) return low + v % n32;
        }
    }
    for (;;) {
        std::uint64_t v = source.next_u64();
        if (v < limit) return low + v % n;
    }
}

// Double in [0, 1) with 53 bits of resolution from one 64-bit word of
// `source`: the word >> 11 times 2^-53.
template <WordSource S>
double uniform_double_from(S& source) {
    return static_cast<double>(source.next_u64() >> 11) * 0x1.0p-53;
}

// Fisher-Yates shuffle with uniform_from: from the last position down to the
// second, swaps the item there with one at a position drawn from the start up
// to and including it. Every order is equally likely when the draws are uniform.
template <WordSource S, typename T>
void shuffle_from(S& source, std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) {
        std::size_t j = static_cast<std::size_t>(uniform_from(source, 0, i - 1));
        std::swap(items[i - 1], items[j]);
    }
}

template <typename T>
void shuffle(std::vector<T>& items) {
    SecureSource source;
    shuffle_from(source, items);
}

// Test seam: a deterministic source (SplitMix64) whose words follow from the
// seed alone, for tests that examine the algorithms above over many
// reproducible draws (alone, or mixed with words a test chooses). Nothing
// outside the tests constructs one; it is no source for a game draw.
class TEST_SeededSource {
public:
    explicit TEST_SeededSource(std::uint64_t seed) : state_(seed) {}

    std::uint32_t next_u32();  // the upper half of next_u64()
    std::uint64_t next_u64();

private:
    std::uint64_t state_;
};

}  // namespace quorsa::random
