#pragma once
// The core's conversions between the wire, the games and the ledger. Games
// compute amounts as unsigned 64-bit values; the ledger keeps signed ones.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quorsa::server::core {

// A bet as the client writes it: an optional "+" or "-", then digits only,
// within the signed 64-bit range, and at least 1.
inline std::optional<std::int64_t> parse_bet(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    bool negative = text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value < 1) return std::nullopt;
    return value;
}

// An unsigned game amount for the ledger. Amounts above the signed maximum
// cannot be stored; they are clamped to it, never wrapped to a negative value.
inline std::int64_t to_ledger_amount(std::uint64_t amount) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(amount > max ? max : amount);
}

inline bool fits_ledger(std::uint64_t amount) {
    return amount <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace quorsa::server::core
