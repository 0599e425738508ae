#include "server/database/play_details.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace quorsa::server::database {

std::string agreeing_details(std::string_view details, std::int64_t winnings, std::int64_t balance_after) {
    using nlohmann::ordered_json;
    try {
        ordered_json value = ordered_json::parse(details, nullptr, /*allow_exceptions=*/false);
        if (!value.is_object()) return std::string(details);
        bool changed = false;
        const auto set = [&](const char* key, std::int64_t amount) {
            const auto member = value.find(key);
            if (member == value.end() || *member == amount) return;
            *member = amount;
            changed = true;
        };
        set("payout", winnings);
        set("winnings", winnings);
        set("balance", balance_after);
        if (!changed) return std::string(details);
        return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (...) {
        // Only an exhausted allocator gets here.
        return std::string(details);
    }
}

namespace {

// The balance at which agreeing_details keeps the "balance" member of
// `details` as it is (the one 64-bit integer that the member, a number of
// any kind, compares equal to); none when no integer does. Absent when more
// than one does: a floating-point number from 2^53 up.
std::optional<std::optional<std::int64_t>> stated_balance(std::string_view details) {
    using nlohmann::ordered_json;
    const ordered_json value = ordered_json::parse(details, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::optional<std::int64_t>{};
    const auto member = value.find("balance");
    if (member == value.end() || !member->is_number()) return std::optional<std::int64_t>{};
    std::int64_t candidate = 0;
    if (member->is_number_unsigned()) {
        candidate = static_cast<std::int64_t>(member->get<std::uint64_t>());
    } else if (member->is_number_integer()) {
        candidate = member->get<std::int64_t>();
    } else {
        constexpr double exact_below = 9007199254740992.0;  // 2^53
        const double number = member->get<double>();
        if (std::abs(number) >= exact_below) return std::nullopt;
        if (number != std::trunc(number)) return std::optional<std::int64_t>{};
        candidate = static_cast<std::int64_t>(number);
    }
    if (*member != candidate) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(candidate);
}

}  // namespace

std::string SplitDetails::at(std::int64_t balance_after) const {
    if (kept_at == balance_after) return kept;
    if (!suffix) return prefix;
    return prefix + std::to_string(balance_after) + *suffix;
}

std::optional<SplitDetails> split_agreeing_details(std::string_view details, std::int64_t winnings) {
    const auto stated = stated_balance(details);
    if (!stated) return std::nullopt;
    // Two balances of as many digits, differing in every digit, neither of
    // them the stated one: their texts differ in the balance's digits alone.
    constexpr std::int64_t spare = 3333333333333333333;
    const std::int64_t first = *stated == 1111111111111111111 ? spare : 1111111111111111111;
    const std::int64_t second = *stated == 2222222222222222222 ? spare : 2222222222222222222;
    const std::string one = agreeing_details(details, winnings, first);
    const std::string two = agreeing_details(details, winnings, second);
    SplitDetails split;
    if (*stated) {
        split.kept_at = **stated;
        split.kept = agreeing_details(details, winnings, **stated);
    }
    if (one == two) {
        split.prefix = one;
        return split;
    }
    std::size_t head = 0;
    while (head < one.size() && head < two.size() && one[head] == two[head]) ++head;
    const std::size_t digits = std::to_string(first).size();
    if (one.size() < head + digits) return std::nullopt;
    split.prefix = one.substr(0, head);
    split.suffix = one.substr(head + digits);
    if (split.at(first) != one || split.at(second) != two) return std::nullopt;
    return split;
}

std::string decided_details(std::int64_t winnings, std::string_view details) {
    nlohmann::json decision = nlohmann::json::object();
    decision["decided_winnings"] = winnings;
    decision["details"] = std::string(details);
    return decision.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Decision> read_decision(std::string_view details) {
    using nlohmann::json;
    const json value = json::parse(details, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object() || value.size() != 2) {
        return std::nullopt;
    }
    const auto winnings = value.find("decided_winnings");
    const auto text = value.find("details");
    if (winnings == value.end() || text == value.end() || !text->is_string()) {
        return std::nullopt;
    }
    std::int64_t amount = 0;
    if (winnings->is_number_unsigned()) {
        const auto unsigned_amount = winnings->get<std::uint64_t>();
        if (unsigned_amount > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        amount = static_cast<std::int64_t>(unsigned_amount);
    } else if (winnings->is_number_integer()) {
        amount = winnings->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (amount < 0) {
        return std::nullopt;
    }
    return Decision{amount, text->get<std::string>()};
}

namespace {

// `details` with "result" and "phase" set to `outcome` and "reason" to
// `reason`; `marker` is the text with only these three members.
std::string marked_details(std::string_view details, std::string_view outcome, std::string_view reason,
                           const char* marker) {
    using nlohmann::json;
    try {
        // json's objects are std::maps: members come out sorted by name, bytewise.
        json value = json::parse(details, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            value = json::object();
        }
        if (value.is_object()) {
            value["result"] = outcome;
            value["phase"] = outcome;
            value["reason"] = reason;
        }
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        // Only an exhausted allocator gets here; record the plain marker.
        return marker;
    }
}

}  // namespace

std::string abandoned_details(std::string_view details) {
    return marked_details(details, "abandoned", "server_restart",
                          R"({"phase":"abandoned","reason":"server_restart","result":"abandoned"})");
}

std::string voided_details(std::string_view details) {
    return marked_details(details, "voided", "server_shutdown",
                          R"({"phase":"voided","reason":"server_shutdown","result":"voided"})");
}

}  // namespace quorsa::server::database
