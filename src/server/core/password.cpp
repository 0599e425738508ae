#include "server/core/password.hpp"

#include "random.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <memory>

namespace quorsa::server::core {
namespace {

// crypt_rn's work area is large; it lives on the heap, not on the stack of a
// connection thread.
std::expected<std::string, std::string> run_crypt(std::string_view password, const char* setting) {
    // crypt reads the password as a C string: one with a NUL inside would be
    // hashed, and match, as its part before the NUL.
    if (password.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("password contains a NUL character"));
    }
    auto data = std::make_unique<crypt_data>();
    std::string phrase(password);
    const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
    OPENSSL_cleanse(phrase.data(), phrase.size());
    if (out == nullptr || out[0] == '*') return std::unexpected(std::string("invalid bcrypt hash"));
    std::string result(out);
    OPENSSL_cleanse(data.get(), sizeof *data);
    return result;
}

}  // namespace

std::expected<std::string, std::string> hash_password(std::string_view password, std::uint32_t cost) {
    std::array<std::uint8_t, 16> salt{};
    random::fill(salt);
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(salt.data()), static_cast<int>(salt.size()),
                         setting.data(), static_cast<int>(setting.size())) == nullptr) {
        return std::unexpected("could not make a bcrypt salt: " +
                               std::error_code(errno, std::system_category()).message());
    }
    return run_crypt(password, setting.data());
}

std::expected<bool, std::string> verify_password(std::string_view password, const std::string& stored_hash) {
    auto computed = run_crypt(password, stored_hash.c_str());
    if (!computed) return std::unexpected(computed.error());
    if (computed->size() != stored_hash.size()) return false;
    return CRYPTO_memcmp(computed->data(), stored_hash.data(), stored_hash.size()) == 0;
}

}  // namespace quorsa::server::core
