#pragma once
// Plain-text views of the ledger's tables, over a function that runs a query
// and gives its rows as text (columns joined by '|'), for the fixtures of
// every engine.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorsa::server::database::testing {

using RowsOf = std::function<std::vector<std::string>(const std::string&)>;

// All three tables, in a fixed order (created_at left out).
inline std::vector<std::string> table_snapshot(const RowsOf& rows) {
    std::vector<std::string> all;
    for (const char* query : {
             "SELECT 'users', username, hashed_password, account_id, balance FROM users ORDER BY username",
             "SELECT 'plays', session_id, username, game_type, bet_amount, winnings, balance_after, details "
             "FROM plays ORDER BY session_id",
             "SELECT 'pending', session_id, username, game_type, bet_amount, details FROM pending_plays "
             "ORDER BY session_id",
         }) {
        auto part = rows(query);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The first row of `query`; nothing when it has none.
inline std::optional<std::string> first_row_of(const RowsOf& rows, const std::string& query) {
    auto found = rows(query);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// The play of a session: username|game_type|bet_amount|winnings|balance_after|details.
inline std::optional<std::string> play_row(const RowsOf& rows, const std::string& session_id) {
    return first_row_of(rows,
                        "SELECT username, game_type, bet_amount, winnings, balance_after, details FROM plays "
                        "WHERE session_id = '" +
                            session_id + "'");
}

// The reservation of a session: username|game_type|bet_amount|details.
inline std::optional<std::string> pending_row(const RowsOf& rows, const std::string& session_id) {
    return first_row_of(rows,
                        "SELECT username, game_type, bet_amount, details FROM pending_plays "
                        "WHERE session_id = '" +
                            session_id + "'");
}

}  // namespace quorsa::server::database::testing
