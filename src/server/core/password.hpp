#pragma once
// bcrypt password hashes ("$2b$"), through libxcrypt.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorsa::server::core {

// A new "$2b$" hash of `password` at `cost`, with a 16-byte salt from the
// server's secure random source.
std::expected<std::string, std::string> hash_password(std::string_view password, std::uint32_t cost);

// Recomputes the hash with the stored salt and compares in constant time. An
// error when the stored value is not a well-formed bcrypt hash.
std::expected<bool, std::string> verify_password(std::string_view password, const std::string& stored_hash);

}  // namespace quorsa::server::core
