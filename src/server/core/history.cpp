// HISTORY: the player's most recent plays as the ledger recorded them.
#include <nlohmann/json.hpp>

#include "console.hpp"
#include "replies.hpp"
#include "server/core/amounts.hpp"
#include "server/core/ledger_replies.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;

namespace {

constexpr std::int64_t default_history_count = 10;
constexpr std::int64_t max_history_count = 50;

// The stored details as one compact JSON object on one line, members in their
// stored order; nothing when the text is not a JSON object.
std::optional<std::string> details_object(const std::string& stored) {
    const auto value = nlohmann::ordered_json::parse(stored, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An offset as the client writes it: 0, or a count as parse_bet reads one.
std::optional<std::int64_t> parse_offset(std::string_view text) {
    const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (!digits.empty() && digits.find_first_not_of('0') == std::string_view::npos) return 0;
    return parse_bet(text);
}

std::string play_entry(const db::PlayRow& row, std::string_view details) {
    std::optional<std::uint64_t> nonce;  // counted up from 0
    if (row.nonce) nonce = static_cast<std::uint64_t>(*row.nonce);
    return replies::write_play({row.session_id, row.game_type, row.bet_amount, row.winnings, row.balance_after,
                                details, row.created_at ? std::string_view(*row.created_at) : std::string_view(),
                                nonce, row.server_seed_hash});
}

}  // namespace

std::string ServerCore::handle_history(const std::string& user, const std::optional<std::string>& count_text,
                                       const std::optional<std::string>& offset_text) {
    std::int64_t count = default_history_count;
    if (count_text) {
        const auto parsed = parse_bet(*count_text);
        if (!parsed || *parsed > max_history_count) {
            return "ERROR Invalid count. Usage: HISTORY [count] [offset] (count 1-50, offset 0 or more)";
        }
        count = *parsed;
    }
    std::int64_t offset = 0;
    if (offset_text) {
        const auto parsed = parse_offset(*offset_text);
        if (!parsed) return "ERROR Invalid offset. Usage: HISTORY [count] [offset] (count 1-50, offset 0 or more)";
        offset = *parsed;
    }
    // A play takes at least its stored details in the reply (rewritten
    // compact, they are rarely shorter), so rows past this budget could
    // not be listed anyway: the ledger does not read them.
    auto rows = ledger_->recent_plays(user, count, offset, max_history_reply_bytes);
    if (!rows) {
        console::print_error("History query failed for " + user + ": " + rows.error().text());
        return std::string(ledger_replies::history_unreadable);
    }
    try {
        replies::HistoryLine reply;
        bool first = true;
        for (const auto& row : *rows) {
            auto details = details_object(row.details);
            if (!details) {
                console::print_error("History of " + user + ": the details of play " + row.session_id +
                                     " are not a JSON object; listed as {}");
            }
            std::string entry = play_entry(row, details.value_or("{}"));
            // The separator before it and the closing bracket after it.
            const auto fits = [&](const std::string& e) {
                return reply.size() + 1 + e.size() + 1 <= max_history_reply_bytes;
            };
            if (!fits(entry)) {
                if (!first) break;  // the next page starts with it
                // A single play too large for any reply (the games' own
                // records stay far below the cap) is listed without its
                // details, so that the pages go on past it.
                console::print_error("History of " + user + ": the details of play " + row.session_id +
                                     " are too long for a reply (" + std::to_string(entry.size()) +
                                     " bytes); listed as {}");
                entry = play_entry(row, "{}");
                if (!fits(entry)) break;
            }
            reply.add(entry);
            first = false;
        }
        return std::move(reply).close();
    } catch (const std::exception& error) {
        // Only an exhausted allocator gets here.
        console::print_error("History of " + user + " failed: " + error.what());
        return std::string(ledger_replies::history_unreadable);
    }
}

}  // namespace quorsa::server::core
