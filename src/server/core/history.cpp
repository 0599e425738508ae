// HISTORY: the player's most recent plays as the ledger recorded them.
#include <nlohmann/json.hpp>

#include "console.hpp"
#include "json_record.hpp"
#include "server/core/amounts.hpp"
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

}  // namespace

std::string ServerCore::handle_history(const std::string& user, const std::optional<std::string>& count_text) {
    std::int64_t count = default_history_count;
    if (count_text) {
        const auto parsed = parse_bet(*count_text);
        if (!parsed || *parsed > max_history_count) return "ERROR Invalid count. Usage: HISTORY [count]";
        count = *parsed;
    }
    auto rows = ledger_->recent_plays(user, count);
    if (!rows) {
        console::print_error("History query failed for " + user + ": " + rows.error().text());
        return "ERROR Could not retrieve history";
    }
    try {
        json_record::Writer w;
        w.begin_array();
        for (const auto& row : *rows) {
            auto details = details_object(row.details);
            if (!details) {
                console::print_error("History of " + user + ": the details of play " + row.session_id +
                                     " are not a JSON object; listed as {}");
            }
            w.begin_object()
                .key("session_id")
                .string(row.session_id)
                .key("game_type")
                .string(row.game_type)
                .key("bet_amount")
                .signed_int(row.bet_amount)
                .key("winnings")
                .signed_int(row.winnings)
                .key("balance_after")
                .signed_int(row.balance_after)
                .key("details")
                .raw(details.value_or("{}"))
                .key("created_at")
                .string(row.created_at.value_or(""))
                .end_object();
        }
        w.end_array();
        return "HISTORY " + w.take();
    } catch (const std::exception& error) {
        // Only an exhausted allocator gets here.
        console::print_error("History of " + user + " failed: " + error.what());
        return "ERROR Could not retrieve history";
    }
}

}  // namespace quorsa::server::core
