#pragma once
// Enumerations that travel as words in JSON records and on the wire. Each has
// one table of its values and their words; both directions read that table,
// so a value and its word cannot drift apart.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quorsa::words {

template <class E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

// The word of `value`; empty for a value missing from the table.
template <class E, std::size_t N>
constexpr std::string_view word_of(const Table<E, N>& table, E value) {
    for (const auto& [v, word] : table) {
        if (v == value) return word;
    }
    return {};
}

// The value whose word is `word` exactly; absent for any other text.
template <class E, std::size_t N>
constexpr std::optional<E> value_of(const Table<E, N>& table, std::string_view word) {
    for (const auto& [v, w] : table) {
        if (w == word) return v;
    }
    return std::nullopt;
}

}  // namespace quorsa::words
