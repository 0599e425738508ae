#include "server/database/accounts.hpp"

#include <sqlite3.h>

#include "random.hpp"

namespace quorsa::server::database {

namespace {

// The column default is the starting balance, written from the one constant.
const std::string create_users =
    "CREATE TABLE IF NOT EXISTS users (username TEXT PRIMARY KEY, hashed_password TEXT NOT NULL, "
    "account_id INTEGER UNIQUE, balance INTEGER DEFAULT " +
    std::to_string(starting_balance) + ")";
constexpr const char* create_plays =
    "CREATE TABLE IF NOT EXISTS plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "game_type TEXT NOT NULL, bet_amount INTEGER NOT NULL, winnings INTEGER NOT NULL, "
    "balance_after INTEGER NOT NULL, details TEXT NOT NULL DEFAULT '{}', "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";
constexpr const char* create_pending_plays =
    "CREATE TABLE IF NOT EXISTS pending_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "game_type TEXT NOT NULL, bet_amount INTEGER NOT NULL, details TEXT NOT NULL DEFAULT '{}', "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

// Each account's fairness seeds, the current one (revealed = 0, at most one
// per account) and those revealed; the fairness inputs of every play booked
// at once, by its row in plays (appended, so that a batch of plays shares a
// page); and those of every reserved play (and of every play booked before
// the inputs were kept by row), by session id alone (no rowid: one b-tree to
// insert into per play).
constexpr const char* create_fairness_seeds =
    "CREATE TABLE IF NOT EXISTS fairness_seeds (server_seed_hash TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "server_seed TEXT NOT NULL, client_seed TEXT NOT NULL, nonce INTEGER NOT NULL DEFAULT 0, "
    "revealed INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";
constexpr const char* create_fairness_current =
    "CREATE UNIQUE INDEX IF NOT EXISTS fairness_current ON fairness_seeds (username) WHERE revealed = 0";
constexpr const char* create_fairness_plays =
    "CREATE TABLE IF NOT EXISTS fairness_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "game_type TEXT NOT NULL, server_seed_hash TEXT NOT NULL, client_seed TEXT NOT NULL, nonce INTEGER NOT NULL, "
    "version INTEGER NOT NULL) WITHOUT ROWID";
constexpr const char* create_fairness_play_rows =
    "CREATE TABLE IF NOT EXISTS fairness_play_rows (play_row INTEGER PRIMARY KEY, session_id TEXT NOT NULL, "
    "server_seed_hash TEXT NOT NULL, nonce INTEGER NOT NULL, version INTEGER NOT NULL)";

// HISTORY reads a player's plays by name, newest first.
constexpr const char* create_plays_index = "CREATE INDEX IF NOT EXISTS plays_username ON plays (username)";

// At most one committed next seed per account, and FAIRNESS_SEEDS's reading
// of an account's seeds in the order they were made (the index holds the
// rowid, which breaks ties of created_at).
constexpr const char* create_fairness_next =
    "CREATE UNIQUE INDEX IF NOT EXISTS fairness_next ON fairness_seeds (username) WHERE revealed = 2";
constexpr const char* create_fairness_seeds_index =
    "CREATE INDEX IF NOT EXISTS fairness_seeds_username ON fairness_seeds (username, created_at)";

// The steps of the schema (schema.hpp), oldest first. Version 1 is the schema
// from before the versions, all of it CREATE ... IF NOT EXISTS: run on a
// database of that time, it adds only what that database lacked.
const std::vector<SchemaStep> schema_steps = {
    {1,
     {create_users, create_plays, create_pending_plays, create_plays_index, create_fairness_seeds,
      create_fairness_current, create_fairness_plays, create_fairness_play_rows}},
    // The operator's adjustments of balances, each with an id made like a
    // play's session id, and the suspension of accounts (NULL: active),
    // whose names every server reads by the partial index every few seconds.
    {2,
     {"CREATE TABLE adjustments (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, amount INTEGER NOT NULL, "
      "reason TEXT NOT NULL, operator TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
      "CREATE INDEX adjustments_username ON adjustments (username)",
      "ALTER TABLE users ADD COLUMN suspended_reason TEXT",
      "CREATE INDEX users_suspended ON users (username) WHERE suspended_reason IS NOT NULL"}},
    // The committed next seed of each account (revealed = 2) and the list of
    // an account's seeds.
    {3, {create_fairness_next, create_fairness_seeds_index}},
};

constexpr const char* select_user_version = "PRAGMA user_version";
constexpr const char* select_users_table = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'users'";
constexpr const char* select_suspended = "SELECT username FROM users WHERE suspended_reason IS NOT NULL";

constexpr const char* insert_user =
    "INSERT INTO users (username, hashed_password, account_id, balance) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* select_hashed_password = "SELECT hashed_password FROM users WHERE username = ?1";
constexpr const char* update_hashed_password = "UPDATE users SET hashed_password = ?1 WHERE username = ?2";
constexpr const char* select_account_id = "SELECT account_id FROM users WHERE username = ?1";
constexpr const char* select_play_count = "SELECT COUNT(*) FROM plays WHERE username = ?1";
// rowid grows with every insert: the order in which the plays were recorded.
// The page's rows are picked from the index on username alone (it holds the
// rowid, so the newest come first without a sort, and the rows skipped by
// the offset are never read from the table); only the page's plays are read,
// with their fairness inputs: by the play's row (checked against its session
// id), else by session id.
constexpr const char* select_recent_plays =
    "SELECT p.session_id, p.game_type, p.bet_amount, p.winnings, p.balance_after, p.details, p.created_at, "
    "COALESCE(r.nonce, f.nonce), COALESCE(r.server_seed_hash, f.server_seed_hash) "
    "FROM (SELECT rowid AS id FROM plays WHERE username = ?1 ORDER BY rowid DESC LIMIT ?2 OFFSET ?3) AS page "
    "JOIN plays AS p ON p.rowid = page.id "
    "LEFT JOIN fairness_play_rows AS r ON r.play_row = p.rowid AND r.session_id = p.session_id "
    "LEFT JOIN fairness_plays AS f ON r.play_row IS NULL AND f.session_id = p.session_id "
    "ORDER BY page.id DESC";
// The current seed first, then the revealed ones in the order they were
// made (the committed next seed, revealed = 2, is never listed).
constexpr const char* select_recent_seeds =
    "SELECT server_seed_hash, CASE WHEN revealed = 1 THEN server_seed END, client_seed, nonce, created_at "
    "FROM fairness_seeds WHERE username = ?1 AND revealed IN (0, 1) "
    "ORDER BY revealed, created_at DESC, rowid DESC LIMIT ?2";

// Runs a fixed one-parameter lookup: the statement standing on its first
// row, nothing when there is no row, or the error. Failing to prepare or bind
// the statement marks the connection broken.
DbResult<std::optional<Statement>> first_row(Connection& conn, const char* sql, std::string_view username) {
    auto stmt = conn.prepare(sql);
    if (!stmt) {
        conn.mark_broken();
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = stmt->bind(1, username); !bound) {
        conn.mark_broken();
        return std::unexpected(std::move(bound.error()));
    }
    auto stepped = stmt->step();
    if (!stepped) {
        return std::unexpected(std::move(stepped.error()));
    }
    if (*stepped != Step::Row) {
        return std::optional<Statement>{};
    }
    return std::optional<Statement>(std::move(*stmt));
}

// first_row, with the row read by `read`; absent on any failure.
template <class Read>
auto lookup(Connection& conn, const char* sql, std::string_view username, Read read)
    -> decltype(read(std::declval<const Statement&>())) {
    auto row = first_row(conn, sql, username);
    if (!row || !*row) {
        return std::nullopt;
    }
    return read(**row);
}

}  // namespace

namespace {

// One integer, the first column of the first row of `sql`.
DbResult<std::int64_t> read_integer(Connection& conn, const char* sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    auto value = *stepped == Step::Row ? stmt->column_int64(0) : std::nullopt;
    if (!value) return std::unexpected(DbError::mismatch(std::string(sql) + " gave no integer"));
    return *value;
}

// The schema's version (schema_version) and whether user_version records it.
struct FoundVersion {
    int version = 0;
    bool recorded = false;
};
DbResult<FoundVersion> found_version(Connection& conn) {
    auto version = read_integer(conn, select_user_version);
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version != 0) return FoundVersion{static_cast<int>(*version), true};
    auto tables = read_integer(conn, select_users_table);
    if (!tables) return std::unexpected(std::move(tables.error()));
    return FoundVersion{*tables > 0 ? 1 : 0, false};
}

// Runs the steps the schema of `conn` lacks and sets user_version, inside the
// transaction open on `conn`.
DbResult<SchemaUpgrade> run_steps(Connection& conn) {
    auto found = found_version(conn);
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaUpgrade upgrade{found->version, newest_version(schema_steps)};
    if (upgrade.from > upgrade.to) return std::unexpected(newer_schema(upgrade.from, upgrade.to));
    if (upgrade.from == upgrade.to) return upgrade;
    const int done = steps_done(upgrade.from, found->recorded);
    for (const SchemaStep& step : schema_steps) {
        if (step.version <= done) continue;
        for (const std::string& sql : step.statements) {
            if (auto done = conn.exec(sql); !done) return std::unexpected(std::move(done.error()));
        }
    }
    // A pragma takes no bound parameter; the number is the program's own.
    if (auto set = conn.exec("PRAGMA user_version = " + std::to_string(upgrade.to)); !set) {
        return std::unexpected(std::move(set.error()));
    }
    return upgrade;
}

}  // namespace

DbResult<int> schema_version(Connection& conn) {
    auto found = found_version(conn);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->version;
}

int newest_schema_version() { return newest_version(schema_steps); }

DbResult<SchemaUpgrade> upgrade_schema(Connection& conn) {
    if (conn.in_transaction()) return run_steps(conn);
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
    auto upgrade = run_steps(conn);
    if (upgrade) {
        if (auto committed = conn.exec("COMMIT"); !committed) upgrade = std::unexpected(std::move(committed.error()));
    }
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return upgrade;
}

DbResult<void> init_db(Connection& conn) {
    auto upgrade = upgrade_schema(conn);
    if (!upgrade) return std::unexpected(std::move(upgrade.error()));
    report_upgrade(*upgrade);
    return {};
}

DbResult<std::vector<std::string>> suspended_accounts(Connection& conn) {
    auto stmt = conn.prepare(select_suspended);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return read_rows(
        *stmt, [](const Statement& row) { return row.column_text(0); }, "unreadable suspended account");
}

std::expected<void, AddUserError> add_user(Connection& conn, std::string_view username,
                                           std::string_view hashed_password) {
    return add_user(conn, username, hashed_password, [] { return quorsa::random::next_u32(); });
}

std::expected<void, AddUserError> add_user(Connection& conn, std::string_view username,
                                           std::string_view hashed_password,
                                           const std::function<std::uint32_t()>& draw_id) {
    return add_account([&] { return get_hashed_password(conn, username); },
                       [&](std::int64_t account_id) -> DbResult<Insert> {
                           auto stmt = conn.prepare(insert_user);
                           if (!stmt) {
                               return std::unexpected(std::move(stmt.error()));
                           }
                           auto inserted = stmt->bind_all(username, hashed_password, account_id, starting_balance);
                           if (inserted) {
                               inserted = stmt->run();
                           }
                           if (inserted) {
                               return Insert::Done;
                           }
                           switch (inserted.error().code) {
                               case SQLITE_CONSTRAINT_UNIQUE:
                                   return Insert::IdTaken;
                               case SQLITE_CONSTRAINT_PRIMARYKEY:
                                   return Insert::NameTaken;
                               default:
                                   return std::unexpected(std::move(inserted.error()));
                           }
                       },
                       draw_id);
}

DbResult<std::optional<std::string>> get_hashed_password(Connection& conn, std::string_view username) {
    auto row = first_row(conn, select_hashed_password, username);
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
        return std::optional<std::string>{};
    }
    auto hash = (*row)->column_text(0);
    if (!hash) {
        return std::unexpected(DbError::mismatch("the stored password of the account is not text"));
    }
    return hash;
}

std::optional<std::int64_t> get_account_id(Connection& conn, std::string_view username) {
    return lookup(conn, select_account_id, username, [](const Statement& row) { return row.column_int64(0); });
}

std::optional<std::int64_t> get_balance(Connection& conn, std::string_view username) {
    return lookup(conn, select_balance, username, [](const Statement& row) { return row.column_int64(0); });
}

DbResult<void> set_hashed_password(Connection& conn, std::string_view username, std::string_view hash) {
    auto stmt = conn.prepare(update_hashed_password);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = stmt->bind_all(hash, username); !bound) {
        return bound;
    }
    return stmt->run();
}

std::int64_t count_plays(Connection& conn, std::string_view username) {
    auto stmt = conn.prepare(select_play_count);
    if (!stmt || !stmt->bind(1, username)) {
        return 0;
    }
    auto stepped = stmt->step();
    if (!stepped || *stepped != Step::Row) {
        return 0;
    }
    return stmt->column_int64(0).value_or(0);
}

DbResult<std::vector<PlayRow>> recent_plays(Connection& conn, std::string_view username, std::int64_t limit,
                                            std::int64_t offset, std::size_t detail_bytes) {
    auto stmt = conn.prepare(select_recent_plays);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = stmt->bind_all(username, limit, offset); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    // Stepped by hand rather than with read_rows: the rows past the budget
    // are never read.
    std::vector<PlayRow> plays;
    std::size_t details_read = 0;
    while (details_read <= detail_bytes) {
        auto stepped = stmt->step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (*stepped == Step::Done) break;
        auto session_id = stmt->column_text(0);
        auto game_type = stmt->column_text(1);
        auto bet_amount = stmt->column_int64(2);
        auto winnings = stmt->column_int64(3);
        auto balance_after = stmt->column_int64(4);
        auto details = stmt->column_text(5);
        if (!session_id || !game_type || !bet_amount || !winnings || !balance_after || !details) {
            return std::unexpected(DbError::mismatch("unreadable play row of " + std::string(username)));
        }
        // Both, or neither (no inputs kept, or inputs not of their types).
        auto nonce = stmt->column_int64(7);
        auto seed_hash = stmt->column_text(8);
        const bool has_inputs = nonce && seed_hash;
        details_read += details->size();
        plays.push_back(PlayRow{std::move(*session_id), std::move(*game_type), *bet_amount, *winnings, *balance_after,
                                std::move(*details), stmt->column_text(6),
                                has_inputs ? nonce : std::nullopt, has_inputs ? std::move(seed_hash) : std::nullopt});
    }
    return plays;
}

DbResult<std::vector<SeedRow>> recent_seeds(Connection& conn, std::string_view username, std::int64_t limit) {
    auto stmt = conn.prepare(select_recent_seeds);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = stmt->bind_all(username, limit); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::vector<SeedRow> seeds;
    for (;;) {
        auto stepped = stmt->step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (*stepped == Step::Done) break;
        auto hash = stmt->column_text(0);
        auto client_seed = stmt->column_text(2);
        auto plays = stmt->column_int64(3);
        if (!hash || !client_seed || !plays) {
            return std::unexpected(DbError::mismatch("unreadable fairness seed of " + std::string(username)));
        }
        seeds.push_back(SeedRow{std::move(*hash), stmt->column_text(1), std::move(*client_seed), *plays,
                                stmt->column_text(4)});
    }
    return seeds;
}

}  // namespace quorsa::server::database
