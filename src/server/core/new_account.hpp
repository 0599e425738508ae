#pragma once
// The rules that the name and the password of an account keep: checked by
// REGISTER for a new account, and by the operator's password reset.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorsa::server::core {

// bcrypt reads no further: a longer password would match every password
// that shares its first 72 bytes.
inline constexpr std::size_t max_password_bytes = 72;
inline constexpr std::size_t max_username_bytes = 32;

// Why `user` with `password` may not have an account, as REGISTER's reply
// says it after "ERROR " ("Invalid username: 1-32 characters of A-Z a-z 0-9
// _ . -", "Username is reserved", "Password is empty", "Password too long:
// at most 72 bytes"); nothing when they may.
std::optional<std::string> refuse_new_account(std::string_view user, std::string_view password);

}  // namespace quorsa::server::core
