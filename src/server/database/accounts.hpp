#pragma once
// The schema and the account store: creating the tables, creating an account,
// and the lookups and the password update on `users` and `plays`. The
// statements that move money are in ledger.hpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

inline constexpr std::int64_t starting_balance = 1000;
inline constexpr int account_id_attempts = 10;

// Creates `users`, `plays` and `pending_plays` when missing, in that order.
DbResult<void> init_db(Connection& conn);

// Fails with "user already exists" when the name is taken, with
// "could not allocate a unique account id" after 10 constraint violations in a
// row, or with the engine's message for any other error.
std::expected<void, std::string> add_user(Connection& conn, std::string_view username,
                                          std::string_view hashed_password);
// The same, drawing the account ids from `draw_id` instead of the secure generator.
std::expected<void, std::string> add_user(Connection& conn, std::string_view username,
                                          std::string_view hashed_password,
                                          const std::function<std::uint32_t()>& draw_id);

// Lookups: absent when there is no such account or the value cannot be read.
// A statement that cannot even be prepared or bound marks the connection broken.
std::optional<std::string> get_hashed_password(Connection& conn, std::string_view username);
std::optional<std::int64_t> get_account_id(Connection& conn, std::string_view username);
std::optional<std::int64_t> get_balance(Connection& conn, std::string_view username);

// Succeeds, changing nothing, when the name has no account.
DbResult<void> set_hashed_password(Connection& conn, std::string_view username, std::string_view hash);

// The number of recorded plays of `username`; 0 on any failure.
std::int64_t count_plays(Connection& conn, std::string_view username);

}  // namespace quorsa::server::database
