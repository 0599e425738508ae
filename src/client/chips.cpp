/*
 * Parses typed bets into roulette chips and writes chips back as text. parse_chips() cuts the text
 * at commas and parse_chip() reads each part: the first word or two give the target and an
 * optional last word the amount. A target is tried as a dozen or column with its index, then as a
 * name, then as numbers joined by slashes. The first part that fails ends the parse with a
 * message, so a list is taken whole or not at all.
 */
#include "client/chips.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

namespace quorsa::client {

namespace {

using roulette::BetTarget;
using roulette::Outside;

constexpr std::string_view syntax_hint =
    "bets: 17 · 17/20 · 1/2/4/5 · dozen 2 · column 3 · red black odd even low high, each with an amount";

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values other than EOF, which a plain char can have for
    // bytes above 127.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The words are views into `text`, which must outlive them. Blanks at either end and runs of them
// give no empty words.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

template <class T>
std::optional<T> whole_number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: from_chars stops at the first foreign character, so "17x" reads 17
    // with `end` short of the text, and a number too large for T sets ec. A sign is refused for
    // the unsigned types used here.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint8_t> wheel_number(std::string_view text) {
    auto n = whole_number<unsigned>(text);
    // Checked before narrowing: 273 would otherwise become 17 in eight bits.
    if (!n || *n > roulette::MAX_NUMBER) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

// "17", "17/20" or "1/2/4/5": different numbers of the wheel.
std::optional<BetTarget> numbers_target(std::string_view text) {
    std::vector<std::uint8_t> numbers;
    for (;;) {
        const auto slash = text.find('/');
        // With no slash left find gives npos and substr takes the rest. "17/" leaves an empty last
        // part, which is no number.
        auto n = wheel_number(text.substr(0, slash));
        if (!n || std::find(numbers.begin(), numbers.end(), *n) != numbers.end()) return std::nullopt;
        numbers.push_back(*n);
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    switch (numbers.size()) {
        case 1:
            return BetTarget::straight(numbers[0]);
        case 2:
            return BetTarget::split(numbers[0], numbers[1]);
        case 4:
            return BetTarget::corner({numbers[0], numbers[1], numbers[2], numbers[3]});
        default:
            return std::nullopt;
    }
}

// Expects lower case. "1-18" and "19-36" have to be matched as names, since numbers_target()
// splits only at slashes.
std::optional<BetTarget> named_target(const std::string& word) {
    static const std::array<std::pair<std::string_view, Outside>, 8> outside{{
        {"red", Outside::Red},
        {"black", Outside::Black},
        {"odd", Outside::Odd},
        {"even", Outside::Even},
        {"low", Outside::Low},
        {"1-18", Outside::Low},
        {"high", Outside::High},
        {"19-36", Outside::High},
    }};
    for (const auto& [name, kind] : outside) {
        if (word == name) return BetTarget::outside(kind);
    }
    static const std::array<std::string_view, 3> dozens{"1st12", "2nd12", "3rd12"};
    for (std::uint8_t i = 0; i < dozens.size(); ++i) {
        if (word == dozens[i]) return BetTarget::dozen(i);
    }
    return numbers_target(word);
}

// "dozen 2" or "column 3" (1 to 3) from two words.
std::optional<BetTarget> indexed_target(const std::string& word, std::string_view index) {
    auto n = whole_number<unsigned>(index);
    if (!n || *n < 1 || *n > 3) return std::nullopt;
    // Players count from 1, BetTarget from 0: "dozen 2" is index 1.
    const auto i = static_cast<std::uint8_t>(*n - 1);
    if (word == "dozen" || word == "doz") return BetTarget::dozen(i);
    if (word == "column" || word == "col") return BetTarget::column(i);
    return std::nullopt;
}

std::expected<roulette::Chip, std::string> parse_chip(std::string_view text, std::uint64_t default_amount) {
    const auto words = words_of(text);
    const auto refuse = [&] {
        return std::unexpected("`" + std::string(text) + "` is no bet (" + std::string(syntax_hint) + ")");
    };
    if (words.empty() || words.size() > 3) return refuse();
    std::optional<BetTarget> target;
    std::size_t used = 1;
    const std::string first = lower(words[0]);
    // Tried first so that the 2 in "dozen 2" is not taken for an amount. "dozen 2 5" uses two
    // words and leaves 5 as the amount; "red 2" matches no dozen or column, so named_target() gets
    // red and 2 is the amount.
    if (words.size() >= 2 && (target = indexed_target(first, words[1]))) {
        used = 2;
    } else {
        target = named_target(first);
    }
    if (!target) return refuse();
    if (words.size() == used) {
        if (default_amount == 0) return refuse();
        return roulette::Chip{*target, default_amount};
    }
    if (words.size() != used + 1) return refuse();
    auto amount = whole_number<std::uint64_t>(words[used]);
    if (!amount || *amount == 0)
        return std::unexpected("`" + std::string(text) + "`: the amount must be a whole number above 0");
    return roulette::Chip{*target, *amount};
}

// Dozens and columns go back to counting from 1, as they are typed.
std::string target_text(const BetTarget& target) {
    if (const auto* dozen = std::get_if<BetTarget::Dozen>(&target.value))
        return "dozen " + std::to_string(dozen->index + 1);
    if (const auto* column = std::get_if<BetTarget::Column>(&target.value))
        return "column " + std::to_string(column->index + 1);
    if (const auto* outside = std::get_if<BetTarget::Outside>(&target.value))
        return lower(roulette::json_name(outside->kind));
    return target.label();
}

}  // namespace

std::expected<std::vector<roulette::Chip>, std::string> parse_chips(std::string_view text,
                                                                    std::uint64_t default_amount) {
    std::vector<roulette::Chip> chips;
    for (;;) {
        const auto comma = text.find(',');
        auto chip = parse_chip(text.substr(0, comma), default_amount);
        if (!chip) return std::unexpected(chip.error());
        chips.push_back(*chip);
        // A trailing comma leaves one more part, an empty one, and parse_chip() refuses it.
        if (comma == std::string_view::npos) return chips;
        text.remove_prefix(comma + 1);
    }
}

std::string describe_chips(const roulette::Bets& bets) {
    std::string out;
    for (const auto& chip : bets.chips) {
        if (!out.empty()) out += ", ";
        out += target_text(chip.target) + " " + std::to_string(chip.amount);
    }
    return out;
}

}  // namespace quorsa::client
