#pragma once
// The schema and the account store: creating the tables, creating an account,
// and the lookups and the password update on `users` and `plays`, on one
// SQLite connection. The money operations are the ledger's (ledger.hpp).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/database/account_id_retry.hpp"
#include "server/database/schema.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

inline constexpr std::int64_t starting_balance = 1000;

// The balance of one account (?1 the user name), read by the lookups here and
// inside the money operations of ledger.hpp.
inline constexpr const char* select_balance = "SELECT balance FROM users WHERE username = ?1";

// The version of the schema of the database on `conn` (schema.hpp): its
// user_version, else 1 when it has the table `users`, else 0 (empty).
DbResult<int> schema_version(Connection& conn);
// The newest version the steps of this program make.
int newest_schema_version();

// Brings the schema to the newest version: runs every step the database
// lacks, in order, and sets user_version, all in one transaction (BEGIN
// IMMEDIATE ... COMMIT; inside the transaction already open on `conn`, if
// any, such as the writer's). An empty database gets every step. A database
// newer than this program is refused (DbError::Kind::NewerSchema) and left
// as it is. The versions found and left.
DbResult<SchemaUpgrade> upgrade_schema(Connection& conn);
// upgrade_schema, and one line on standard output when it upgraded a
// database that had a version (report_upgrade).
DbResult<void> init_db(Connection& conn);

// The names of the suspended accounts (suspended_reason not NULL), in no
// particular order.
DbResult<std::vector<std::string>> suspended_accounts(Connection& conn);

// Creates the account with a random account id and the starting balance. Only
// a collision of the drawn account id is retried, with a fresh id.
std::expected<void, AddUserError> add_user(Connection& conn, std::string_view username,
                                           std::string_view hashed_password);
// The same, drawing the account ids from `draw_id` instead of the secure generator.
std::expected<void, AddUserError> add_user(Connection& conn, std::string_view username,
                                           std::string_view hashed_password,
                                           const std::function<std::uint32_t()>& draw_id);

// The stored password of `username`: absent when there is no such account, an
// error when the engine fails or the stored value is not text. A statement
// that cannot even be prepared or bound also marks the connection broken.
DbResult<std::optional<std::string>> get_hashed_password(Connection& conn, std::string_view username);
// Lookups: absent when there is no such account or the value cannot be read.
// A statement that cannot even be prepared or bound marks the connection broken.
std::optional<std::int64_t> get_account_id(Connection& conn, std::string_view username);
std::optional<std::int64_t> get_balance(Connection& conn, std::string_view username);

// Succeeds, changing nothing, when the name has no account.
DbResult<void> set_hashed_password(Connection& conn, std::string_view username, std::string_view hash);

// The number of recorded plays of `username`; 0 on any failure.
std::int64_t count_plays(Connection& conn, std::string_view username);

// One row of `plays` as the player's history shows it, with the play's
// fairness inputs (absent for a play recorded without any, as those from
// before inputs were kept). created_at is absent when the stored value is not
// text.
struct PlayRow {
    std::string session_id;
    std::string game_type;
    std::int64_t bet_amount = 0;
    std::int64_t winnings = 0;
    std::int64_t balance_after = 0;
    std::string details;
    std::optional<std::string> created_at;
    std::optional<std::int64_t> nonce;
    std::optional<std::string> server_seed_hash;
};

// A page of the plays recorded for `username`, the most recent first (in the
// order the ledger recorded them): up to `limit` plays after the `offset` most
// recent, and no further once the details of the plays read add up to more
// than `detail_bytes` (the play that passes that sum is the last one read).
// A row whose columns cannot be read as their types is a mismatch error; an
// engine failure is its error.
DbResult<std::vector<PlayRow>> recent_plays(Connection& conn, std::string_view username, std::int64_t limit,
                                            std::int64_t offset, std::size_t detail_bytes);

// One fairness seed of an account as FAIRNESS_SEEDS lists it: the server seed
// only once revealed; `plays`, the number of plays made with it (its nonce).
// created_at is absent when the stored value is not text.
struct SeedRow {
    std::string server_seed_hash;
    std::optional<std::string> server_seed;
    std::string client_seed;
    std::int64_t plays = 0;
    std::optional<std::string> created_at;

    bool operator==(const SeedRow&) const = default;
};

// Up to `limit` of the seeds `username` has played with, the current one
// first, then those revealed, newest first; never the committed next seed. A
// row whose columns cannot be read as their types is a mismatch error.
DbResult<std::vector<SeedRow>> recent_seeds(Connection& conn, std::string_view username, std::int64_t limit);

}  // namespace quorsa::server::database
