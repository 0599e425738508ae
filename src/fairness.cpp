/*
 * Derives the outcomes of slots, roulette, crash and blackjack from a server seed, a client seed
 * and a nonce, so the same inputs reproduce the same result. Each outcome function starts a fresh
 * Stream and hands it to the game's own drawing code, which pulls random words from it. The words
 * are cut from 32-byte HMAC-SHA256 blocks, computed as they are needed. A change to the message
 * format, the byte order or the order and width of the draws would change the outcomes of existing
 * seeds.
 */
#include "fairness.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <crash.hpp>
#include <roulette.hpp>

#include "random.hpp"

namespace quorsa::fairness {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

std::string to_hex(const std::uint8_t* bytes, std::size_t count) {
    std::string out(count * 2, '0');
    // The high half of a byte comes first: 0x3f becomes "3f".
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = hex_digits[bytes[i] & 0xf];
    }
    return out;
}

// OpenSSL failing on a fixed algorithm with valid arguments means the
// library itself is broken: no outcome may be derived from it.
[[noreturn]] void crypto_failed(const char* what) {
    std::fprintf(stderr, "The fairness derivation failed (%s); stopping.\n", what);
    std::abort();
}

// The HMAC algorithm, fetched once for the process.
EVP_MAC* hmac_algorithm() {
    // A function-local static is initialised once even if several threads arrive together. The
    // algorithm is never freed, as later contexts need it until the process ends.
    static EVP_MAC* const mac = [] {
        EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (fetched == nullptr) crypto_failed("no HMAC");
        return fetched;
    }();
    return mac;
}

}  // namespace

// An HMAC-SHA256 context keyed once; every block restarts it with the same key.
struct Stream::Mac {
    explicit Mac(std::string_view key) : ctx(EVP_MAC_CTX_new(hmac_algorithm())) {
        if (ctx == nullptr) crypto_failed("no HMAC context");
        // A writable array because the OpenSSL call takes a non-const pointer; the length 0 makes
        // it measure the string itself.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
            crypto_failed("HMAC key");
        }
        keyed = true;
    }
    ~Mac() { EVP_MAC_CTX_free(ctx); }
    // The context is freed in the destructor, so a copy would free it twice.
    Mac(const Mac&) = delete;
    Mac& operator=(const Mac&) = delete;

    void digest(std::string_view message, std::array<std::uint8_t, 32>& out) {
        // The first block uses the context as keyed; later ones restart it.
        if (!keyed && EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) crypto_failed("HMAC restart");
        // Finishing a digest uses up the keyed state. The next call therefore goes through
        // EVP_MAC_init, where a null key means the one already set.
        keyed = false;
        std::size_t written = 0;
        if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
            EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1 || written != out.size()) {
            crypto_failed("HMAC");
        }
    }

    EVP_MAC_CTX* ctx;
    bool keyed = false;
};

// The server seed's text is the key as it stands, not decoded from hex. With client seed "abc" and
// nonce 7 the prefix is "abc:7:", and the block for round 2 authenticates "abc:7:2".
Stream::Stream(const Inputs& inputs)
    : mac_(std::make_unique<Mac>(inputs.server_seed)),
      prefix_(std::string(inputs.client_seed) + ":" + std::to_string(inputs.nonce) + ":") {}

// Defined here because unique_ptr needs the complete Mac to delete it.
Stream::~Stream() = default;

void Stream::next_block() {
    // The round number advances with every block, so no two blocks of a stream share a message.
    std::string message = prefix_ + std::to_string(round_++);
    mac_->digest(message, block_);
    used_ = 0;
}

void Stream::take(std::uint8_t* out, std::size_t count) {
    // A request may span two blocks: with 28 bytes used, an 8-byte word takes the last 4 and then
    // the first 4 of the next block.
    while (count > 0) {
        if (used_ == block_.size()) next_block();
        const std::size_t chunk = std::min(count, block_.size() - used_);
        std::copy_n(block_.data() + used_, chunk, out);
        used_ += chunk;
        out += chunk;
        count -= chunk;
    }
}

template <class Word>
Word Stream::next_word() {
    std::array<std::uint8_t, sizeof(Word)> bytes{};
    take(bytes.data(), bytes.size());
    Word value = 0;
    // Bytes 01 02 03 04 give 0x01020304 whatever the machine's own byte order.
    for (auto byte : bytes) value = static_cast<Word>((value << 8) | byte);  // big-endian
    return value;
}

// Both widths advance the same position, so replacing one by the other shifts every later draw.
std::uint32_t Stream::next_u32() { return next_word<std::uint32_t>(); }
std::uint64_t Stream::next_u64() { return next_word<std::uint64_t>(); }

std::string sha256_hex(std::string_view text) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        crypto_failed("SHA-256");
    }
    // OpenSSL sets the length, 32 for SHA-256, so the result has 64 digits although the buffer is
    // larger.
    return to_hex(digest.data(), length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    // Uses the same Mac as the stream, so a stream block can be recomputed from its key and
    // message.
    Stream::Mac mac(key);
    std::array<std::uint8_t, 32> out{};
    mac.digest(message, out);
    return to_hex(out.data(), out.size());
}

std::string new_server_seed() {
    std::array<std::uint8_t, server_seed_bytes> bytes{};
    random::fill(bytes);
    return to_hex(bytes.data(), bytes.size());
}

// Hashes the seed's text, not the bytes its hex digits stand for; anyone checking the hash must do
// the same.
std::string server_seed_hash(std::string_view server_seed) { return sha256_hex(server_seed); }

std::string new_client_seed() {
    std::array<std::uint8_t, 8> bytes{};
    random::fill(bytes);
    return to_hex(bytes.data(), bytes.size());
}

bool valid_client_seed(std::string_view seed) {
    if (seed.empty() || seed.size() > client_seed_max_length) return false;
    for (char c : seed) {
        // Plain ranges do not depend on the locale and refuse every non-ASCII byte. The colon is
        // left out too, so an accepted seed cannot blur the fields of the stream's message.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '.' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::array<char, slots::GRID_CELLS> slots_grid(const Inputs& inputs) {
    Stream stream(inputs);
    return slots::draw_grid(stream);
}

std::uint8_t roulette_number(const Inputs& inputs) {
    Stream stream(inputs);
    return roulette::draw_number(stream);
}

double crash_point(const Inputs& inputs) {
    Stream stream(inputs);
    return crash::draw_crash_point(stream);
}

std::vector<std::string> blackjack_shoe(const Inputs& inputs) {
    Stream stream(inputs);
    return blackjack::shuffled_shoe(stream);
}

// An unknown game type gives an empty text.
std::string outcome_text(std::string_view game_type, const Inputs& inputs) {
    if (game_type == "slots") {
        const auto grid = slots_grid(inputs);
        return std::string(grid.begin(), grid.end());
    }
    if (game_type == "roulette") return std::to_string(roulette_number(inputs));
    if (game_type == "crash") return crash_point_text(crash_point(inputs));
    if (game_type == "blackjack") {
        const auto shoe = blackjack_shoe(inputs);
        // Only the first four cards in shoe order are shown, so the shoe must hold at least four.
        return shoe[0] + " " + shoe[1] + " " + shoe[2] + " " + shoe[3];
    }
    return {};
}

std::string crash_point_text(double point) {
    std::array<char, 32> text{};
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double. It adds no terminator, so the returned pointer marks the end.
    const auto written = std::to_chars(text.data(), text.data() + text.size(), point);
    return std::string(text.data(), written.ptr);
}

}  // namespace quorsa::fairness
