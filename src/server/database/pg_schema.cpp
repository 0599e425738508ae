#include "server/database/pg_schema.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/database/accounts.hpp"
#include "server/database/pg_transaction.hpp"

namespace quorsa::server::database::pg {

namespace {

// The schema of the SQLite ledger's tables in PostgreSQL's types: amounts and
// account ids BIGINT, texts TEXT, created_at the time of the insert.
const std::array<std::string, 9> schema = {
    "CREATE TABLE IF NOT EXISTS users (username TEXT PRIMARY KEY, hashed_password TEXT NOT NULL, "
    "account_id BIGINT UNIQUE, balance BIGINT DEFAULT " +
        std::to_string(starting_balance) + ")",
    "CREATE TABLE IF NOT EXISTS plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "game_type TEXT NOT NULL, bet_amount BIGINT NOT NULL, winnings BIGINT NOT NULL, "
    "balance_after BIGINT NOT NULL, details TEXT NOT NULL DEFAULT '{}', "
    "created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
    "CREATE TABLE IF NOT EXISTS pending_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "game_type TEXT NOT NULL, bet_amount BIGINT NOT NULL, details TEXT NOT NULL DEFAULT '{}', "
    "created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
    "CREATE INDEX IF NOT EXISTS plays_username ON plays (username)",
    // The servers that share the ledger, each with the time until which it
    // holds its reservations; and the owner of each reservation.
    "CREATE TABLE IF NOT EXISTS server_leases (instance_id TEXT PRIMARY KEY, lease_until TIMESTAMPTZ NOT NULL)",
    "ALTER TABLE pending_plays ADD COLUMN IF NOT EXISTS owner TEXT",
    // Each account's fairness seeds, the current one (revealed = 0, at most
    // one per account) and those revealed; and the fairness inputs of every play.
    "CREATE TABLE IF NOT EXISTS fairness_seeds (server_seed_hash TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "server_seed TEXT NOT NULL, client_seed TEXT NOT NULL, nonce BIGINT NOT NULL DEFAULT 0, "
    "revealed INTEGER NOT NULL DEFAULT 0, created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
    "CREATE UNIQUE INDEX IF NOT EXISTS fairness_current ON fairness_seeds (username) WHERE revealed = 0",
    "CREATE TABLE IF NOT EXISTS fairness_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "game_type TEXT NOT NULL, server_seed_hash TEXT NOT NULL, client_seed TEXT NOT NULL, nonce BIGINT NOT NULL, "
    "version BIGINT NOT NULL)",
};

// The version of the schema: one row, made with the first version.
constexpr const char* create_schema_version = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
constexpr const char* count_tables =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = $1";
constexpr const char* select_schema_version = "SELECT version FROM schema_version";
constexpr const char* lock_schema_version = "SELECT version FROM schema_version FOR UPDATE";
constexpr const char* insert_schema_version = "INSERT INTO schema_version (version) VALUES ($1)";
constexpr const char* update_schema_version = "UPDATE schema_version SET version = $1";

// Errors of statements that create what a concurrent creator created
// first: the catalog's unique keys (23505), a table (42P07), a type or other
// object (42710), a column (42701) that exists after all.
bool created_meanwhile(const DbError& error) {
    return error.sqlstate == "23505" || error.sqlstate == "42P07" || error.sqlstate == "42710" ||
           error.sqlstate == "42701" || retryable(error);
}

}  // namespace

// The steps of the schema (schema.hpp), oldest first. Version 1 is the
// schema from before the versions, all of it ... IF NOT EXISTS: run on a
// database of that time, it adds only what that database lacked.
const std::vector<SchemaStep> schema_steps = {
    {1, {schema.begin(), schema.end()}},
    // The operator's adjustments of balances, each with an id made like a
    // play's session id, and the suspension of accounts (NULL: active),
    // whose names every server reads by the partial index every few seconds.
    {2,
     {"CREATE TABLE IF NOT EXISTS adjustments (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
      "amount BIGINT NOT NULL, reason TEXT NOT NULL, operator TEXT NOT NULL, "
      "created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
      "CREATE INDEX IF NOT EXISTS adjustments_username ON adjustments (username)",
      "ALTER TABLE users ADD COLUMN IF NOT EXISTS suspended_reason TEXT",
      "CREATE INDEX IF NOT EXISTS users_suspended ON users (username) WHERE suspended_reason IS NOT NULL"}},
    // At most one committed next seed per account (revealed = 2);
    // FAIRNESS_SEEDS's reading of an account's seeds in the order they were
    // made; and HISTORY's page of plays read from the index alone, however
    // far back it starts.
    {3,
     {"CREATE UNIQUE INDEX IF NOT EXISTS fairness_next ON fairness_seeds (username) WHERE revealed = 2",
      "CREATE INDEX IF NOT EXISTS fairness_seeds_username ON fairness_seeds (username, created_at)",
      "CREATE INDEX IF NOT EXISTS plays_recent ON plays (username, created_at, session_id)"}},
};

DbResult<StoredVersion> stored_version(PgConnection& conn, bool lock) {
    const auto has_table = [&](std::string_view name) -> DbResult<bool> {
        auto counted = conn.run(count_tables, {Param(name)});
        if (!counted) return std::unexpected(std::move(counted.error()));
        return parse_integer(PQgetvalue(counted->get(), 0, 0)).value_or(0) > 0;
    };
    auto versioned = has_table("schema_version");
    if (!versioned) return std::unexpected(std::move(versioned.error()));
    if (*versioned) {
        auto row = conn.run(lock ? lock_schema_version : select_schema_version, std::span<const Param>());
        if (!row) return std::unexpected(std::move(row.error()));
        if (PQntuples(row->get()) > 0) {
            const auto version = parse_integer(PQgetvalue(row->get(), 0, 0));
            if (!version) return std::unexpected(DbError::mismatch("schema_version.version is not an integer"));
            return StoredVersion{static_cast<int>(*version), true};
        }
    }
    auto tables = has_table("users");
    if (!tables) return std::unexpected(std::move(tables.error()));
    return StoredVersion{*tables ? 1 : 0, false};
}

DbResult<SchemaUpgrade> create_schema(PgPool& pool) {
    const int newest = newest_version(schema_steps);
    DbResult<SchemaUpgrade> created;
    for (int attempt = 1; attempt <= static_cast<int>(2 * schema.size()); ++attempt) {
        created = pg_transaction(pool, [&](PgConnection& conn) -> DbResult<SchemaUpgrade> {
            if (auto made = conn.command(create_schema_version); !made) return std::unexpected(std::move(made.error()));
            auto found = stored_version(conn, /*lock=*/true);
            if (!found) return std::unexpected(std::move(found.error()));
            const SchemaUpgrade upgrade{found->version, newest};
            if (upgrade.from > upgrade.to) return std::unexpected(newer_schema(upgrade.from, upgrade.to));
            if (upgrade.from == upgrade.to) return upgrade;
            const int done = steps_done(upgrade.from, found->stored);
            for (const SchemaStep& step : schema_steps) {
                if (step.version <= done) continue;
                for (const std::string& sql : step.statements) {
                    if (auto done = conn.command(sql.c_str()); !done) return std::unexpected(std::move(done.error()));
                }
            }
            auto stored = conn.run(found->stored ? update_schema_version : insert_schema_version,
                                   {Param(std::int64_t{upgrade.to})});
            if (!stored) return std::unexpected(std::move(stored.error()));
            return upgrade;
        });
        if (created || !created_meanwhile(created.error())) break;
        back_off(attempt);
    }
    if (created) report_upgrade(*created);
    return created;
}

}  // namespace quorsa::server::database::pg
