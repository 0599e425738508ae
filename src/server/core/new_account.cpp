/*
 * Checks the name first and then the password, and returns the text of the first rule broken, or
 * nullopt when both pass.
 */
#include "server/core/new_account.hpp"

#include <algorithm>

namespace quorsa::server::core {

namespace {

// Spelled-out ASCII ranges keep the test free of the locale and refuse the bytes of multi-byte
// characters.
bool is_username_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// "guest" names the logged-out connection in the log, in any letter case.
bool is_reserved(std::string_view name) {
    constexpr std::string_view reserved = "guest";
    // The ranges must also match in length, so "GuEsT" is reserved while "guest1" is not.
    return std::ranges::equal(name, reserved, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

}  // namespace

std::optional<std::string> refuse_new_account(std::string_view user, std::string_view password) {
    if (user.empty() || user.size() > max_username_bytes || !std::ranges::all_of(user, is_username_char)) {
        return "Invalid username: 1-32 characters of A-Z a-z 0-9 _ . -";
    }
    if (is_reserved(user)) return "Username is reserved";
    if (password.empty()) return "Password is empty";
    if (password.size() > max_password_bytes) return "Password too long: at most 72 bytes";
    return std::nullopt;
}

}  // namespace quorsa::server::core
