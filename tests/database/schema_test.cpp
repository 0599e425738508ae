// The versions of the ledger's schema on every engine: a ledger from before
// the versions (made here with the statements of that time) is upgraded to
// the newest version keeping every row, a new ledger ends up identical to an
// upgraded one, a ledger newer than the program is refused, and PostgreSQL
// servers that start together upgrade a ledger once.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "database/backends.hpp"
#include "server/database/accounts.hpp"
#include "server/database/audit.hpp"
#include "server/database/postgres.hpp"
#include "server/database/schema.hpp"

namespace quorsa::server::database::testing {
namespace {

using Lines = std::vector<std::string>;

// The schema of each engine before the versions, as the servers of that
// time created it.
const Lines sqlite_version_1 = {
    "CREATE TABLE users (username TEXT PRIMARY KEY, hashed_password TEXT NOT NULL, account_id INTEGER UNIQUE, "
    "balance INTEGER DEFAULT 1000)",
    "CREATE TABLE plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, game_type TEXT NOT NULL, "
    "bet_amount INTEGER NOT NULL, winnings INTEGER NOT NULL, balance_after INTEGER NOT NULL, "
    "details TEXT NOT NULL DEFAULT '{}', created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE pending_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, game_type TEXT NOT NULL, "
    "bet_amount INTEGER NOT NULL, details TEXT NOT NULL DEFAULT '{}', created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
    "CREATE INDEX plays_username ON plays (username)",
    "CREATE TABLE fairness_seeds (server_seed_hash TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "server_seed TEXT NOT NULL, client_seed TEXT NOT NULL, nonce INTEGER NOT NULL DEFAULT 0, "
    "revealed INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
    "CREATE UNIQUE INDEX fairness_current ON fairness_seeds (username) WHERE revealed = 0",
    "CREATE TABLE fairness_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, game_type TEXT NOT NULL, "
    "server_seed_hash TEXT NOT NULL, client_seed TEXT NOT NULL, nonce INTEGER NOT NULL, "
    "version INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE fairness_play_rows (play_row INTEGER PRIMARY KEY, session_id TEXT NOT NULL, "
    "server_seed_hash TEXT NOT NULL, nonce INTEGER NOT NULL, version INTEGER NOT NULL)",
};
// The first four statements create the same things in the same order as those of sqlite_version_1,
// and the test of a still older ledger runs just these four. The owner column comes in by ALTER
// TABLE, so it stands last in pending_plays, after created_at, and a ledger made from the first
// four statements lacks it.
const Lines postgres_version_1 = {
    "CREATE TABLE users (username TEXT PRIMARY KEY, hashed_password TEXT NOT NULL, account_id BIGINT UNIQUE, "
    "balance BIGINT DEFAULT 1000)",
    "CREATE TABLE plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, game_type TEXT NOT NULL, "
    "bet_amount BIGINT NOT NULL, winnings BIGINT NOT NULL, balance_after BIGINT NOT NULL, "
    "details TEXT NOT NULL DEFAULT '{}', created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
    "CREATE TABLE pending_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, game_type TEXT NOT NULL, "
    "bet_amount BIGINT NOT NULL, details TEXT NOT NULL DEFAULT '{}', "
    "created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
    "CREATE INDEX plays_username ON plays (username)",
    "CREATE TABLE server_leases (instance_id TEXT PRIMARY KEY, lease_until TIMESTAMPTZ NOT NULL)",
    "ALTER TABLE pending_plays ADD COLUMN owner TEXT",
    "CREATE TABLE fairness_seeds (server_seed_hash TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "server_seed TEXT NOT NULL, client_seed TEXT NOT NULL, nonce BIGINT NOT NULL DEFAULT 0, "
    "revealed INTEGER NOT NULL DEFAULT 0, created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
    "CREATE UNIQUE INDEX fairness_current ON fairness_seeds (username) WHERE revealed = 0",
    "CREATE TABLE fairness_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, game_type TEXT NOT NULL, "
    "server_seed_hash TEXT NOT NULL, client_seed TEXT NOT NULL, nonce BIGINT NOT NULL, version BIGINT NOT NULL)",
};

class SchemaTest : public BackendTest {
protected:
    // Set in the constructor because GoogleTest runs SetUp() after it. Each test has to put its
    // own tables into the database before the program's schema code first sees it.
    SchemaTest() { open_at_set_up_ = false; }

    // The ledger as a server from before the versions left it: the tables
    // of that time, an account with a play, a reservation and a seed.
    void make_version_1() {
        // No version is recorded here: user_version stays at SQLite's default of 0, and PostgreSQL
        // gets no schema_version table. The upgrade must still report version 1 for such a ledger
        // and 0 for an empty database, so the tables themselves have to tell the two apart.
        for (const std::string& statement : postgres() ? postgres_version_1 : sqlite_version_1) sql(statement);
        // The balance agrees with the rows below: 1000 at the start, less the lost bet of 30, is
        // the play's balance_after of 970, and less the reserved 10 it is 960.
        sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 7, 960)");
        sql("INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
            "VALUES ('s1', 'alice', 'slots', 30, 0, 970, '{\"reels\":\"x\"}')");
        sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) "
            "VALUES ('s2', 'alice', 'crash', 10, '{}')");
        // The insert leaves revealed at its default of 0, so the row falls under the partial
        // unique index fairness_current, which allows one such seed per username.
        sql("INSERT INTO fairness_seeds (server_seed_hash, username, server_seed, client_seed, nonce) "
            "VALUES ('hash', 'alice', 'seed', 'client', 3)");
    }

    // Every table, column and index of the database on `rows`, and its version.
    static Lines structure(const RowsOf& rows, bool postgres) {
        // The lines are compared as a list, so each query below has an ORDER BY wherever it can
        // give several rows; without one, equal schemas could come out in different orders.
        Lines all;
        const auto add = [&](const std::string& query) {
            auto part = rows(query);
            all.insert(all.end(), part.begin(), part.end());
        };
        if (postgres) {
            // The position of a column orders the lines but is not printed. The same columns in
            // another order therefore make a difference, while their numbers do not.
            add("SELECT table_name, column_name, data_type, is_nullable, COALESCE(column_default, '') "
                "FROM information_schema.columns WHERE table_schema = current_schema() "
                "ORDER BY table_name, ordinal_position");
            // An indexdef is the whole CREATE INDEX statement, so the WHERE of a partial index is
            // compared too. The indexes behind PRIMARY KEY and UNIQUE are listed as well, which
            // covers those constraints.
            add("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema() ORDER BY indexname");
            add("SELECT 'version', version FROM schema_version");
        } else {
            // This reads the columns and not the stored CREATE TABLE text, because a column added
            // by ALTER TABLE can leave a different text for the same columns. The quotes around
            // notnull are needed: the bare word is an SQLite keyword.
            add("SELECT m.name, p.name, p.type, p.\"notnull\", COALESCE(p.dflt_value, ''), p.pk "
                "FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS p WHERE m.type = 'table' "
                "ORDER BY m.name, p.cid");
            // SQLite stores no SQL for the indexes it makes itself for PRIMARY KEY and UNIQUE, so
            // COALESCE turns their NULL into an empty string.
            add("SELECT name, tbl_name, COALESCE(sql, '') FROM sqlite_master WHERE type = 'index' ORDER BY name");
            add("SELECT 'version', user_version FROM pragma_user_version");
        }
        return all;
    }

    // The rows of queries on the database at `where`, as rows() gives them.
    RowsOf rows_at(const std::string& where) {
        // The path and the engine are captured by value, so the function may outlive this call. It
        // opens and closes a connection for every query and thus holds no lock between them.
        // Statements that return no rows run as well and give an empty list; so does a failed
        // connection or query, which callers notice only by the missing lines.
        return [where, postgres = postgres()](const std::string& query) {
            Lines out;
            if (postgres) {
                PGconn* probe = PQconnectdb(where.c_str());
                PGresult* result = PQexec(probe, query.c_str());
                for (int row = 0; row < PQntuples(result); ++row) {
                    std::string line;
                    for (int i = 0; i < PQnfields(result); ++i) {
                        // Columns are joined by a bar with none before the first, so alice, 7 and
                        // 960 become "alice|7|960". PQgetvalue gives an empty string for NULL,
                        // whereas the SQLite branch below writes the word NULL.
                        line += (i > 0 ? "|" : "") + std::string(PQgetvalue(result, row, i));
                    }
                    out.push_back(std::move(line));
                }
                PQclear(result);
                // PQfinish is due even when the connection failed, since PQconnectdb hands out an
                // object to release in that case too.
                PQfinish(probe);
                return out;
            }
            sqlite3* probe = nullptr;
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_open(where.c_str(), &probe) == SQLITE_OK &&
                sqlite3_prepare_v2(probe, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    std::string line;
                    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                        // The pointer is null for an SQL NULL and otherwise lasts only until the
                        // next step, so the text is copied into the line at once.
                        const auto* text = sqlite3_column_text(stmt, i);
                        line += (i > 0 ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
                    }
                    out.push_back(std::move(line));
                }
            }
            // The statement has to go first: sqlite3_close refuses with SQLITE_BUSY while one is
            // left and would keep the file open. Both calls accept null, so the failed paths end
            // here too.
            sqlite3_finalize(stmt);
            sqlite3_close(probe);
            return out;
        };
    }

    std::string stored_version() {
        auto found = rows(postgres() ? "SELECT version FROM schema_version" : "PRAGMA user_version");
        // Anything but exactly one row becomes a text no version number can equal, such as "rows:
        // 2", so the comparison fails and shows the count.
        return found.size() == 1 ? found.front() : "rows: " + std::to_string(found.size());
    }

    // Brings the schema of `where` to the newest version as a start does.
    DbResult<SchemaUpgrade> upgrade(const std::string& where) {
        // PostgreSQL's upgrade takes the location and connects by itself, while SQLite's works on
        // a connection opened here. A failure to open comes back as the same kind of result, so
        // the tests check one value for both engines.
        if (postgres()) return upgrade_postgres_schema(where);
        auto conn = Connection::open(where);
        if (!conn) return std::unexpected(conn.error());
        return upgrade_schema(*conn);
    }

    // Asking the program for the number keeps the expectations right when a version is added.
    static int newest() { return newest_schema_version(); }
};

TEST_P(SchemaTest, AVersionOneLedgerIsUpgradedKeepingEveryRow) {
    make_version_1();
    const Lines before = snapshot();
    const Lines seeds = rows("SELECT server_seed_hash, username, server_seed, client_seed, nonce FROM fairness_seeds");
    // Four rows were inserted and the snapshot has three lines, so the seed is compared by its own
    // query. The count also keeps the later comparison from passing on two empty lists.
    ASSERT_EQ(before.size(), 3u);

    auto upgraded = upgrade(location());
    ASSERT_TRUE(upgraded) << upgraded.error().text();
    EXPECT_EQ(upgraded->from, 1);
    EXPECT_EQ(upgraded->to, newest());
    EXPECT_EQ(stored_version(), std::to_string(newest()));

    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(rows("SELECT server_seed_hash, username, server_seed, client_seed, nonce FROM fairness_seeds"), seeds);
    // Accounts from before the upgrade must have NULL in the new column, which COALESCE shows as
    // "active"; a default reason would turn up here instead.
    EXPECT_EQ(rows("SELECT username, COALESCE(suspended_reason, 'active') FROM users"), Lines{"alice|active"});
    // The insert names only these five columns, so it also shows that whatever else the new table
    // holds can be left out. It writes the row directly and leaves alice's balance at 960.
    sql("INSERT INTO adjustments (session_id, username, amount, reason, operator) "
        "VALUES ('a1', 'alice', -25, 'chargeback', 'ops')");
    EXPECT_EQ(rows("SELECT session_id, username, amount, reason, operator FROM adjustments"),
              Lines{"a1|alice|-25|chargeback|ops"});

    // The ledger serves the upgraded database, and opening it again changes nothing.
    open();
    ASSERT_TRUE(ledger().apply_play("s3", "alice", "slots", 10, 0, "{}"));
    // The play costs 10 and wins 0, so 960 becomes 950. The reservation of 10 was already taken
    // off and must not be counted again.
    EXPECT_EQ(ledger().get_balance("alice"), 950);
    auto again = upgrade(location());
    ASSERT_TRUE(again) << again.error().text();
    // An equal from and to is how an upgrade reports that it found nothing to do.
    EXPECT_EQ(again->from, newest());
    EXPECT_EQ(again->to, newest());
}

TEST_P(SchemaTest, ANewLedgerEqualsAnUpgradedOne) {
    make_version_1();
    ASSERT_TRUE(upgrade(location()));
    const Lines upgraded = structure(rows_of(), postgres());

    // The SQLite path converts to the result type of the PostgreSQL arm and always holds a value,
    // so the check below can fail only for PostgreSQL. The SQLite file itself comes into being
    // when upgrade() opens it.
    auto fresh = postgres() ? quorsa::kit::fresh_postgres_database() : location() + "-new.db";
    ASSERT_TRUE(fresh) << fresh.error();
    auto created = upgrade(*fresh);
    ASSERT_TRUE(created) << created.error().text();
    // An empty database counts as version 0, unlike the unversioned ledger above, which counts as
    // 1.
    EXPECT_EQ(created->from, 0);
    EXPECT_EQ(created->to, newest());
    const Lines made = structure(rows_at(*fresh), postgres());
    EXPECT_EQ(made, upgraded);
    // Both have what the newest version adds.
    const auto has = [&](const std::string& prefix) {
        // Equality alone would also hold if both ledgers lacked the new parts, hence the search by
        // prefix. The closing bar in each prefix ends the name, so "adjustments|amount|" does not
        // match a longer column name.
        return std::ranges::any_of(made, [&](const std::string& line) { return line.starts_with(prefix); });
    };
    EXPECT_TRUE(has("adjustments|amount|"));
    EXPECT_TRUE(has("users|suspended_reason|"));
    EXPECT_TRUE(has("adjustments_username|"));
}

// A ledger from before the versions whose servers were older still (the
// accounts and plays alone: no fairness tables and, on PostgreSQL, no leases)
// counts as version 1 and gets all it lacks: it ends up as a new ledger is.
TEST_P(SchemaTest, ALedgerOlderThanVersionOneGetsAllItLacks) {
    const Lines& version_1 = postgres() ? postgres_version_1 : sqlite_version_1;
    // users, plays, pending_plays and plays_username: the first four of both.
    for (std::size_t i = 0; i < 4; ++i) sql(version_1[i]);
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 7, 960)");

    auto upgraded = upgrade(location());
    ASSERT_TRUE(upgraded) << upgraded.error().text();
    // The version is 1 although the later tables are missing, so the upgrade cannot rely on
    // version 1 being complete.
    EXPECT_EQ(upgraded->from, 1);
    EXPECT_EQ(upgraded->to, newest());
    EXPECT_EQ(rows("SELECT username, account_id, balance FROM users"), Lines{"alice|7|960"});

    auto fresh = postgres() ? quorsa::kit::fresh_postgres_database() : location() + "-new.db";
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_TRUE(upgrade(*fresh));
    // On PostgreSQL this includes the owner column, which must be added in the same place among
    // the columns as in a new ledger.
    EXPECT_EQ(structure(rows_of(), postgres()), structure(rows_at(*fresh), postgres()));
}

TEST_P(SchemaTest, ALedgerNewerThanTheProgramIsRefusedAndLeftAsItIs) {
    open();
    ASSERT_TRUE(ledger().add_user("alice", "h"));
    const int newer = newest() + 1;
    // Only the number changes and the tables stay as this program made them, so nothing but the
    // version can cause the refusal.
    sql(postgres() ? "UPDATE schema_version SET version = " + std::to_string(newer)
                   : "PRAGMA user_version = " + std::to_string(newer));
    const Lines before = snapshot();
    const std::string refusal = "The ledger's schema is version " + std::to_string(newer) +
                                "; this program knows up to " + std::to_string(newest()) + ": stopping";

    auto refused = upgrade(location());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DbError::Kind::NewerSchema);
    EXPECT_EQ(refused.error().text(), refusal);
    // The prefix given here must not appear: for this kind of error the line is the refusal alone.
    EXPECT_EQ(failure_line("Failed to open database", refused.error()), refusal);

    // Neither a server nor the audit reads it. (This process's PostgreSQL
    // ledger is open already: a server opens it as upgrade() does.)
    if (!postgres()) {
        auto reopened = open_ledger(location());
        ASSERT_FALSE(reopened);
        EXPECT_EQ(reopened.error().text(), refusal);
    }
    // Both branches replace this first value. Its text, "Query returned no rows", could not pass
    // for the refusal.
    DbResult<AuditReport> audit = std::unexpected(DbError::not_found());
    if (postgres()) {
        audit = audit_postgres(location());
    } else {
        // Opening succeeds even for the newer ledger; the refusal has to come from audit_ledger,
        // which checks the version itself.
        auto conn = Connection::open_read_only(location());
        ASSERT_TRUE(conn);
        audit = audit_ledger(*conn);
    }
    ASSERT_FALSE(audit);
    EXPECT_EQ(audit.error().text(), refusal);

    EXPECT_EQ(stored_version(), std::to_string(newer));
    EXPECT_EQ(snapshot(), before);
}

// TEST_P only defines the tests, and this makes them run for each engine. The suite derived below
// is a separate one that needs its own instantiation.
QUORSA_ON_EVERY_ENGINE(SchemaTest);

// Servers that start together on one database, each with its own
// connection: every start succeeds, exactly one makes or upgrades the schema,
// and the others find it done.
class PostgresSchemaRaceTest : public SchemaTest {};

TEST_P(PostgresSchemaRaceTest, ServersStartingTogetherUpgradeOnce) {
    constexpr int servers = 4;
    for (const bool version_1 : {false, true}) {
        SCOPED_TRACE(version_1 ? "a version-1 ledger" : "an empty database");
        auto where = quorsa::kit::fresh_postgres_database();
        ASSERT_TRUE(where) << where.error();
        const RowsOf at = rows_at(*where);
        // The old tables go in through `at`, because this database is not the one the fixture's
        // sql() works on.
        if (version_1) {
            for (const std::string& statement : postgres_version_1) at(statement);
            at("INSERT INTO users (username, hashed_password, account_id) VALUES ('alice', 'h', 1)");
        }
        // Every thread writes its own element of a vector that never grows, so no lock is needed.
        // An element left unwritten would still hold an error and fail the check below.
        std::vector<DbResult<SchemaUpgrade>> results(servers, std::unexpected(DbError::not_found()));
        // The barrier lets no thread go before all four have arrived, so that the upgrades really
        // overlap instead of following one another as the threads are created.
        std::barrier start(servers);
        std::vector<std::thread> threads;
        for (int i = 0; i < servers; ++i) {
            // The index is copied because the loop changes it; the rest is captured by reference
            // and outlives the threads, which are joined in this same round.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = upgrade_postgres_schema(*where);
            });
        }
        // Joining comes before any ASSERT, which returns from the test when it fails: destroying a
        // thread not yet joined would end the whole process.
        for (auto& thread : threads) thread.join();
        int made = 0;
        for (const auto& result : results) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(result->to, newest());
            // Only the server that did the work sees an older version than it leaves. Those that
            // came after it report the newest version on both sides and are not counted.
            if (result->from < result->to) {
                ++made;
                EXPECT_EQ(result->from, version_1 ? 1 : 0);
            }
        }
        EXPECT_EQ(made, 1);
        // One line is expected, so a second version row written by a competing start would fail
        // here as well.
        EXPECT_EQ(at("SELECT version FROM schema_version"), Lines{std::to_string(newest())});
        EXPECT_EQ(at("SELECT username FROM users"), version_1 ? Lines{"alice"} : Lines{});
    }
}

// The test calls upgrade_postgres_schema directly, so PostgreSQL is the only engine it can run on.
INSTANTIATE_TEST_SUITE_P(Engine, PostgresSchemaRaceTest, ::testing::Values(Backend::postgres),
                         quorsa::kit::engine_name);

}  // namespace
}  // namespace quorsa::server::database::testing
