/*
 * Hands out random bytes from a 512-byte buffer that each thread owns, refilled by RAND_bytes once
 * used up. Words, UUIDs and range draws all pass through Buffer::take, so no locking is needed
 * between threads. The seeded generator at the end has its own state and never touches that
 * buffer.
 */
#include "random.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorsa::random {
namespace {

// Random bytes are fetched in blocks so that a slots spin (15 draws) or a
// shoe shuffle (311 draws) costs one call into OpenSSL, not one per draw.
class Buffer {
public:
    void take(std::uint8_t* out, std::size_t n) {
        // A request may straddle a refill: with 10 bytes left, a request for 16 copies 10,
        // refills, then copies the other 6.
        while (n > 0) {
            if (pos_ == bytes_.size()) refill();
            std::size_t chunk = std::min(n, bytes_.size() - pos_);
            std::memcpy(out, bytes_.data() + pos_, chunk);
            // Bytes handed out are not kept around in the buffer.
            std::memset(bytes_.data() + pos_, 0, chunk);
            pos_ += chunk;
            out += chunk;
            n -= chunk;
        }
    }

private:
    void refill() {
        if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) {
            std::fputs("The secure random generator failed; stopping.\n", stderr);
            std::abort();
        }
        pos_ = 0;
    }

    std::array<std::uint8_t, 512> bytes_{};
    // Starting at the end marks the buffer as used up, so the first take refills before the
    // initial zeros could be handed out.
    std::size_t pos_ = bytes_.size();
};

thread_local Buffer buffer;

}  // namespace

void fill(std::span<std::uint8_t> out) { buffer.take(out.data(), out.size()); }

std::uint32_t next_u32() {
    std::uint32_t v;
    buffer.take(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    return v;
}

std::string new_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    fill(bytes);
    // Keeps the low four bits and forces the high nibble to 4: 0xab becomes 0x4b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    // Forces the top two bits to 10: 0xff becomes 0xbf, so this digit prints as 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0f];
    }
    return text;
}

std::uint64_t next_u64() {
    std::uint64_t v;
    buffer.take(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    return v;
}

std::uint64_t uniform(std::uint64_t low, std::uint64_t high) {
    SecureSource source;
    return uniform_from(source, low, high);
}

double uniform_double() {
    SecureSource source;
    return uniform_double_from(source);
}

std::uint32_t TEST_SeededSource::next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

std::uint64_t TEST_SeededSource::next_u64() {
    // Only the counter is stored; the mixing below works on a copy. Unsigned overflow wraps, which
    // the generator relies on.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
}

}  // namespace quorsa::random
