#pragma once
// Provably fair outcomes, version 1: the derivation of every game's outcome
// from a server seed (committed to by its hash before any play), a client
// seed and the play's nonce, shared by the server, which plays with it, and
// the client, which recomputes the plays once a server seed is revealed.
//
// The stream of a play with nonce n is block_0 || block_1 || ..., where
// block_r = HMAC-SHA256(key = the server seed's 64 ASCII hex characters,
// message = ASCII "{client_seed}:{n}:{r}"). Its words are read big-endian:
// next_u32 takes the next 4 bytes, next_u64 the next 8. The games draw from it
// with the algorithms of random.hpp (uniform integers by rejection, doubles of
// 53 bits, the Fisher-Yates shuffle) through the models' draw functions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <blackjack.hpp>
#include <slots.hpp>

namespace quorsa::fairness {

inline constexpr int version = 1;
inline constexpr std::size_t server_seed_bytes = 32;
inline constexpr std::size_t client_seed_max_length = 64;

// What one play's outcome is derived from.
struct Inputs {
    std::string_view server_seed;  // 64 lowercase hex characters
    std::string_view client_seed;
    std::uint64_t nonce = 0;
};

// The byte stream of one play (a random::WordSource).
class Stream {
public:
    explicit Stream(const Inputs& inputs);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::uint32_t next_u32();
    std::uint64_t next_u64();
    // The next `count` bytes of the stream.
    void take(std::uint8_t* out, std::size_t count);

    struct Mac;  // a keyed HMAC-SHA256 context (fairness.cpp)

private:
    void next_block();
    // The next sizeof(Word) bytes as one big-endian word.
    template <class Word>
    Word next_word();

    std::unique_ptr<Mac> mac_;
    std::string prefix_;  // "{client_seed}:{n}:"
    std::uint64_t round_ = 0;
    std::array<std::uint8_t, 32> block_{};
    std::size_t used_ = block_.size();
};

// Lowercase hex SHA-256 of `text`.
std::string sha256_hex(std::string_view text);
// HMAC-SHA256 of `message` under `key`, as lowercase hex.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// A new secret server seed: 32 bytes of the secure random source in hex.
std::string new_server_seed();
// The commitment to a server seed: sha256_hex of its 64 characters.
std::string server_seed_hash(std::string_view server_seed);
// A default client seed: 16 random lowercase hex characters.
std::string new_client_seed();
// 1 to 64 characters of A-Z a-z 0-9 _ . -
bool valid_client_seed(std::string_view seed);

// The outcomes of version 1.
// Slots: the grid's 15 cells in index order.
std::array<char, slots::GRID_CELLS> slots_grid(const Inputs& inputs);
// Roulette: the number, 0 to 36.
std::uint8_t roulette_number(const Inputs& inputs);
// Crash: the crash point.
double crash_point(const Inputs& inputs);
// Blackjack: the whole shoe, the first card dealt first.
std::vector<std::string> blackjack_shoe(const Inputs& inputs);

// A play's outcome in one text, as a check compares it with what the play
// showed: the slots grid (its 15 symbols), the roulette number, the crash
// point (crash_point_text), or blackjack's first four cards as dealt
// ("player dealer player dealer"); empty for a game it does not know.
std::string outcome_text(std::string_view game_type, const Inputs& inputs);
// A crash point as the shortest decimal that reads back as it.
std::string crash_point_text(double point);

}  // namespace quorsa::fairness
