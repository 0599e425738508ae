#pragma once
// Small unsigned decimals as the games read them from their own records: an
// optional leading "+", then digits only, at most 255.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorsa {

constexpr std::optional<std::uint8_t> parse_u8(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace quorsa
