#include "random.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quorsa::random {
namespace {

// Random bytes are fetched in blocks so that a slots spin (15 draws) or a
// shoe shuffle (311 draws) costs one call into OpenSSL, not one per draw.
class Buffer {
public:
    void take(std::uint8_t* out, std::size_t n) {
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

std::uint64_t next_u64() {
    std::uint64_t v;
    buffer.take(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    return v;
}

std::uint64_t uniform(std::uint64_t low, std::uint64_t high) {
    if (high <= low) return low;
    const std::uint64_t span = high - low;  // values 0..span
    if (span == std::numeric_limits<std::uint64_t>::max()) return next_u64();
    const std::uint64_t n = span + 1;
    // Largest multiple of n that fits: draws at or above it are rejected, so
    // every value of 0..span is equally likely.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - (std::numeric_limits<std::uint64_t>::max() % n);
    if (n <= (std::uint64_t{1} << 32)) {
        const std::uint64_t n32 = n;
        const std::uint64_t limit32 = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % n32);
        for (;;) {
            std::uint64_t v = next_u32();
            if (v < limit32) return low + v % n32;
        }
    }
    for (;;) {
        std::uint64_t v = next_u64();
        if (v < limit) return low + v % n;
    }
}

double uniform_double() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

}  // namespace quorsa::random
