// What only the PostgreSQL ledger has: its schema, its pool and what happens
// when a connection breaks, contention between connections, the audit from
// one snapshot, and the settings it reads.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/backends.hpp"
#include "server/database/audit.hpp"
#include "server/database/pg_connection.hpp"
#include "server/database/pg_pool.hpp"
#include "server/database/pg_transaction.hpp"
#include "server/database/postgres.hpp"

namespace quorsa::server::database::testing {
namespace {

using Lines = std::vector<std::string>;

class PostgresLedgerTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (HasFatalFailure()) return;
        sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 1, 1000), "
            "('bob', 'h', 2, 1000)");
    }

    // A trigger that ends the session that inserts a play: the connection
    // breaks in the middle of a money operation, after the debit.
    void break_on_play() {
        sql("CREATE FUNCTION cut() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$");
        sql("CREATE TRIGGER cut BEFORE INSERT ON plays FOR EACH ROW EXECUTE FUNCTION cut()");
    }
};

TEST_P(PostgresLedgerTest, TablesHaveTheLedgerColumnsInPostgresTypes) {
    EXPECT_EQ(rows("SELECT table_name || '.' || column_name || ':' || data_type FROM information_schema.columns "
                   "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position"),
              (Lines{"adjustments.session_id:text",
                     "adjustments.username:text",
                     "adjustments.amount:bigint",
                     "adjustments.reason:text",
                     "adjustments.operator:text",
                     "adjustments.created_at:timestamp with time zone",
                     "fairness_plays.session_id:text",
                     "fairness_plays.username:text",
                     "fairness_plays.game_type:text",
                     "fairness_plays.server_seed_hash:text",
                     "fairness_plays.client_seed:text",
                     "fairness_plays.nonce:bigint",
                     "fairness_plays.version:bigint",
                     "fairness_seeds.server_seed_hash:text",
                     "fairness_seeds.username:text",
                     "fairness_seeds.server_seed:text",
                     "fairness_seeds.client_seed:text",
                     "fairness_seeds.nonce:bigint",
                     "fairness_seeds.revealed:integer",
                     "fairness_seeds.created_at:timestamp with time zone",
                     "pending_plays.session_id:text",
                     "pending_plays.username:text",
                     "pending_plays.game_type:text",
                     "pending_plays.bet_amount:bigint",
                     "pending_plays.details:text",
                     "pending_plays.created_at:timestamp with time zone",
                     "pending_plays.owner:text",
                     "plays.session_id:text",
                     "plays.username:text",
                     "plays.game_type:text",
                     "plays.bet_amount:bigint",
                     "plays.winnings:bigint",
                     "plays.balance_after:bigint",
                     "plays.details:text",
                     "plays.created_at:timestamp with time zone",
                     "schema_version.version:integer",
                     "server_leases.instance_id:text",
                     "server_leases.lease_until:timestamp with time zone",
                     "users.username:text",
                     "users.hashed_password:text",
                     "users.account_id:bigint",
                     "users.balance:bigint",
                     "users.suspended_reason:text"}));
    // A taken account id is told from a taken name by this constraint.
    EXPECT_EQ(rows("SELECT conname FROM pg_constraint WHERE conname = 'users_account_id_key'"),
              Lines{"users_account_id_key"});
    // Opening again finds the tables and keeps their rows.
    ASSERT_TRUE(ledger().apply_play("s1", "alice", "slots", 10, 0, "{}"));
    auto again = other_ledger();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_balance("alice"), 990);
    // The time of a play is its insert's, shown to the second in UTC.
    auto history = ledger().recent_plays("alice", 5, 0, 1024);
    ASSERT_TRUE(history) << history.error().text();
    ASSERT_EQ(history->size(), 1u);
    ASSERT_TRUE((*history)[0].created_at);
    EXPECT_EQ(rows("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM plays"),
              Lines{*(*history)[0].created_at});
}

TEST_P(PostgresLedgerTest, AccountsAreCreatedOnceAndReadBack) {
    ASSERT_TRUE(ledger().add_user("carol", "hash-c"));
    auto taken = ledger().add_user("carol", "other");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, AddUserError::Kind::NameTaken);
    EXPECT_EQ(ledger().get_hashed_password("carol").value_or(std::nullopt), "hash-c");
    EXPECT_EQ(ledger().get_hashed_password("nobody").value_or("error"), std::nullopt);
    EXPECT_EQ(ledger().get_balance("carol"), starting_balance);
    EXPECT_TRUE(ledger().get_account_id("carol"));
    ASSERT_TRUE(ledger().set_hashed_password("carol", "hash-2"));
    EXPECT_EQ(ledger().get_hashed_password("carol").value_or(std::nullopt), "hash-2");
    EXPECT_EQ(ledger().count_plays("carol"), 0);
    // Texts go as their bytes: quotes and backslashes are no syntax.
    const std::string odd = R"({"a":"it's \\ \"x\""})";
    ASSERT_EQ(ledger().apply_play("s'1", "carol", "slots", 1, 0, odd).value_or(-1), 999);
    EXPECT_EQ(play("s''1"), "carol|slots|1|0|999|" + odd);
}

TEST_P(PostgresLedgerTest, ABrokenConnectionFailsItsOperationWholeAndIsReplaced) {
    ASSERT_TRUE(ledger().apply_play("s0", "alice", "slots", 10, 0, "{}"));
    break_on_play();
    const auto before = snapshot();
    auto broken = ledger().apply_play("s1", "alice", "slots", 100, 0, "{}");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().connection_lost) << broken.error().text();
    EXPECT_EQ(snapshot(), before);
    auto settled = ledger().reserve_play("r1", "bob", "crash", 5, "{}");
    ASSERT_TRUE(settled) << settled.error().text();
    auto lost_settlement = ledger().settle_play("r1", "bob", "crash", 5, 10, "{}", Urgency::ordinary);
    ASSERT_FALSE(lost_settlement);
    EXPECT_EQ(pending("r1"), "bob|crash|5|{}");
    EXPECT_EQ(ledger().get_balance("bob"), 995);
    sql("DROP TRIGGER cut ON plays");
    // The next operations run on new connections.
    EXPECT_EQ(ledger().apply_play("s1", "alice", "slots", 100, 0, "{}").value_or(-1), 890);
    EXPECT_EQ(ledger().settle_play("r1", "bob", "crash", 5, 10, "{}", Urgency::ordinary).value_or(-1), 1005);
    EXPECT_FALSE(ledger().broken());
}

TEST_P(PostgresLedgerTest, ConnectionsEndedByTheServerAreReplacedUnnoticed) {
    // Every connection of the pool open and idle.
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&] { (void)ledger().get_balance("alice"); });
    }
    for (auto& user : users) user.join();
    ASSERT_TRUE(ledger().apply_play("s1", "alice", "slots", 10, 0, "{}"));
    sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid()");
    // A read, and a transaction whose BEGIN meets the dead connection, are
    // run again on a new one: nothing of them had been done.
    EXPECT_EQ(ledger().get_balance("alice"), 990);
    EXPECT_EQ(ledger().apply_play("s2", "alice", "slots", 10, 30, "{}").value_or(-1), 1010);
    EXPECT_EQ(ledger().count_plays("alice"), 2);

    // So is the one statement of a fair play or reservation, prepared on
    // its connection by the booking before, that finds the connection ended
    // (and gone, its end waiting to be read) before it is sent.
    ASSERT_TRUE(ledger().fairness_seed("alice", FreshSeeds{{"s", "h", "c", 0}, {"s-next", "h-next", "c", 0}}));
    std::int64_t nonce = 0;
    int serial = 2;
    const auto book = [&](bool reserve) {
        const FairnessUse use{"h", "c", nonce++, 1, nullptr};
        const std::string session = "s" + std::to_string(++serial);
        return reserve ? ledger().reserve_fair_play(use, session, "alice", "crash", 10, "{}")
                       : ledger().apply_fair_play(use, session, "alice", "slots", 10, 0, "{}");
    };
    for (const bool reserve : {false, true}) {
        SCOPED_TRACE(reserve ? "reservation" : "play");
        ASSERT_TRUE(book(reserve));
        sql("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid()");
        const auto booked = book(reserve);
        ASSERT_TRUE(booked) << booked.error().text();
    }
    EXPECT_EQ(ledger().count_plays("alice"), 4);
    EXPECT_EQ(ledger().get_balance("alice"), 970);
}

TEST_P(PostgresLedgerTest, ContendedAccountsAreRetriedAndBalance) {
    // Several client connections spend from one account through the one
    // pool: their transactions collide on the account row and are run again.
    constexpr int threads = 8;
    constexpr int rounds = 25;
    std::atomic<int> successes{0};
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto mine = other_ledger();
            std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
            for (int i = 0; i < rounds && mine; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                const auto bet = static_cast<std::int64_t>(1 + rng() % 20);
                const auto winnings = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * bet + 1));
                DbResult<std::int64_t> result;
                if (rng() % 3 == 0) {
                    result = mine->reserve_play(id, "alice", "crash", bet, "{}");
                    if (result) result = mine->settle_play(id, "alice", "crash", bet, winnings, "{}", Urgency::ordinary);
                } else {
                    result = mine->apply_play(id, "alice", "slots", bet, winnings, "{}");
                }
                if (result) {
                    ++successes;
                } else if (result.error().kind != DbError::Kind::InsufficientFunds) {
                    std::lock_guard guard(lock);
                    failures.push_back(result.error().text());
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& failure : failures) ADD_FAILURE() << failure;
    EXPECT_GT(successes.load(), threads * rounds / 2);
    auto report = audit_postgres(location());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->findings, Lines{});
    EXPECT_TRUE(no_open_transaction());
}

TEST_P(PostgresLedgerTest, ATransactionChosenToBreakADeadlockIsRunAgain) {
    ASSERT_EQ(ledger().reserve_play("r1", "alice", "crash", 100, "{}").value_or(-1), 900);
    // Another session holds the reservation's row; the settlement locks
    // alice's row, then waits for the reservation's; the other session then
    // waits for alice's. PostgreSQL breaks the cycle by failing the one that
    // waited first, the settlement (40P01), whose second run then succeeds.
    PGconn* other = PQconnectdb(location().c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    const auto run = [&](const char* sql) {
        PGresult* result = PQexec(other, sql);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        return ok ? std::string() : message;
    };
    ASSERT_EQ(run("BEGIN; SELECT 1 FROM pending_plays WHERE session_id = 'r1' FOR UPDATE"), "");
    // The other session waits for alice's row only once the settlement waits
    // for the reservation's, so that the settlement is the one that waited
    // first however slowly it got there.
    const auto settlement_waits = [&] {
        PGconn* watcher = PQconnectdb(location().c_str());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool waits = false;
        while (!waits && std::chrono::steady_clock::now() < until) {
            PGresult* result = PQexec(watcher,
                                      "SELECT COUNT(*) FROM pg_stat_activity "
                                      "WHERE datname = current_database() AND wait_event_type = 'Lock'");
            waits = PQresultStatus(result) == PGRES_TUPLES_OK && std::string(PQgetvalue(result, 0, 0)) != "0";
            PQclear(result);
            if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        PQfinish(watcher);
        return waits;
    };
    std::string other_update;
    bool waited = false;
    std::thread closing([&] {
        waited = settlement_waits();
        other_update = run("UPDATE users SET hashed_password = 'x' WHERE username = 'alice'");
        (void)run("COMMIT");
    });
    auto settled = ledger().settle_play("r1", "alice", "crash", 100, 250, "{}", Urgency::ordinary);
    closing.join();
    PQfinish(other);
    EXPECT_TRUE(waited) << "the settlement never waited for the reservation's row";
    EXPECT_EQ(other_update, "");  // the other session was not the one failed
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(*settled, 1150);
    EXPECT_EQ(play("r1"), "alice|crash|100|250|1150|{}");
    EXPECT_EQ(pending("r1"), std::nullopt);
}

TEST_P(PostgresLedgerTest, RecoveryClosesOnlyTheReservationsOfExpiredLeases) {
    sql("INSERT INTO server_leases VALUES ('live', now() + INTERVAL '1 hour'), ('dead', now() - INTERVAL '1 second')");
    sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details, owner) VALUES "
        "('of-live', 'alice', 'crash', 10, '{}', 'live'), ('of-dead', 'alice', 'crash', 20, '{}', 'dead'), "
        "('of-unknown', 'bob', 'crash', 30, '{}', 'never-seen'), ('of-nobody', 'bob', 'crash', 40, '{}', NULL)");
    // This process's own, under the lease it took when its pool opened.
    ASSERT_EQ(ledger().reserve_play("mine", "alice", "blackjack", 5, "{}").value_or(-1), 995);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM server_leases WHERE lease_until > now() AND instance_id NOT IN ('live')"),
              Lines{"1"});
    EXPECT_EQ(rows("SELECT owner = (SELECT instance_id FROM server_leases WHERE instance_id NOT IN ('live', 'dead')) "
                   "FROM pending_plays WHERE session_id = 'mine'"),
              Lines{"t"});

    auto closed = ledger().abandon_pending();
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(*closed, 3u);
    EXPECT_EQ(rows("SELECT session_id FROM pending_plays ORDER BY session_id"), (Lines{"mine", "of-live"}));
    const std::string abandoned = R"({"phase":"abandoned","reason":"server_restart","result":"abandoned"})";
    EXPECT_EQ(rows("SELECT session_id, bet_amount, winnings, details FROM plays ORDER BY session_id"),
              (Lines{"of-dead|20|0|" + abandoned, "of-nobody|40|0|" + abandoned, "of-unknown|30|0|" + abandoned}));
    // The live server's game goes on and ends as ever.
    EXPECT_EQ(ledger().settle_play("mine", "alice", "blackjack", 5, 10, "{}", Urgency::ordinary).value_or(-1), 1005);
}

TEST_P(PostgresLedgerTest, AuditReportsWhatWasCreatedOrDestroyed) {
    struct Case {
        std::string damage;
        Lines findings;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"UPDATE users SET balance = 971 WHERE username = 'alice'",
         {"account 'alice': balance 971, expected 970 (1000 - 20 net played - 10 reserved)"}},
        {"DELETE FROM pending_plays",
         {"account 'alice': balance 970, expected 980 (1000 - 20 net played - 0 reserved)"}},
        {"UPDATE users SET balance = NULL WHERE username = 'alice'",
         {"account 'alice': balance NULL is not an integer"}},
        {"UPDATE users SET balance = -6 WHERE username = 'bob'",
         {"account 'bob': balance -6, expected 1000 (1000 - 0 net played - 0 reserved); negative balance -6"}},
        {"INSERT INTO plays VALUES ('x', 'bob', 'slots', 0, 9223372036854775807, 0, '{}', NULL),"
         " ('y', 'bob', 'slots', 0, 9223372036854775807, 0, '{}', NULL)",
         {"account 'bob': balance 1000, expected 18446744073709552614 "
          "(1000 - -18446744073709551614 net played - 0 reserved)"}},
        {"INSERT INTO pending_plays (session_id, username, game_type, bet_amount) VALUES ('s2', 'alice', 'slots', 0)",
         {"session 's2': both played and pending"}},
        {"INSERT INTO plays VALUES ('x', 'zed', 'slots', 5, 0, 0, '{}', NULL);"
         "INSERT INTO pending_plays (session_id, username, game_type, bet_amount) VALUES ('z', 'zed', 'crash', 1),"
         " ('w', 'Alice', 'crash', 1)",
         {"no account 'Alice': 0 plays, 1 reservations", "no account 'zed': 1 plays, 1 reservations"}},
        {"UPDATE users SET balance = 1 WHERE username = 'bob';"
         "UPDATE users SET username = 'b''o\\b' || chr(10) WHERE username = 'bob'",
         {"account 'b\\'o\\\\b\\x0a': balance 1, expected 1000 (1000 - 0 net played - 0 reserved)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        // alice: a loss of 30, a win of 20 on 10, 10 reserved: 970; bob untouched.
        sql("DELETE FROM users; DELETE FROM plays; DELETE FROM pending_plays;"
            "INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 1, 1000), "
            "('bob', 'h', 2, 1000)");
        ASSERT_EQ(ledger().apply_play("s1", "alice", "slots", 30, 0, "{}").value_or(-1), 970);
        ASSERT_EQ(ledger().apply_play("s2", "alice", "roulette", 10, 20, "{}").value_or(-1), 980);
        ASSERT_EQ(ledger().reserve_play("s3", "alice", "crash", 10, "{}").value_or(-1), 970);
        if (!c.damage.empty()) sql(c.damage);
        auto report = audit_postgres(location());
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->findings, c.findings);
        EXPECT_EQ(report->holds(), c.findings.empty());
        EXPECT_EQ(report->accounts, 2u);
    }
}

TEST_P(PostgresLedgerTest, AnUnreachableDatabaseIsAnErrorAtOnce) {
    const std::string nowhere = "postgresql://quorsa@/ledger?host=/nonexistent-dir&port=1";
    auto ledger = open_ledger(nowhere);
    ASSERT_FALSE(ledger);
    EXPECT_TRUE(ledger.error().connection_lost);
    EXPECT_EQ(ledger.error().text().find('\n'), std::string::npos);
    auto report = audit_postgres(nowhere);
    EXPECT_FALSE(report);
}

// The ledger's kind of each engine error: a serialization failure is a
// conflict (still one once the transaction's own retries ran out), a
// database that cannot be reached or a connection that broke leaves the
// ledger unavailable, the rest are the engine's.
TEST_P(PostgresLedgerTest, EngineErrorsTakeTheirKind) {
    const auto failure = [](DbResult<pg::Result> result) {
        EXPECT_FALSE(result);
        return result ? DbError::engine(0, "succeeded") : result.error();
    };
    auto first = pg::PgConnection::open(location());
    auto second = pg::PgConnection::open(location());
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->command("BEGIN ISOLATION LEVEL REPEATABLE READ"));
    ASSERT_TRUE((*first)->command("SELECT balance FROM users WHERE username = 'alice'"));
    ASSERT_TRUE((*second)->command("UPDATE users SET balance = balance + 1 WHERE username = 'alice'"));
    const DbError serialization =
        failure((*first)->command("UPDATE users SET balance = balance + 1 WHERE username = 'alice'"));
    const DbError ended = failure((*second)->command("SELECT pg_terminate_backend(pg_backend_pid())"));
    ASSERT_TRUE((*first)->command("ROLLBACK"));
    const DbError syntax = failure((*first)->command("SELEC 1"));
    auto unreachable = pg::PgConnection::open("postgresql://quorsa@127.0.0.1:1/ledger?connect_timeout=5");
    ASSERT_FALSE(unreachable);

    pg::PgPool pool(location(), 1, "kinds");
    int attempts = 0;
    const auto exhausted = pg::pg_transaction(pool, [&](pg::PgConnection& conn) {
        ++attempts;
        return conn.command("DO $$ BEGIN RAISE EXCEPTION 'collided' USING ERRCODE = '40001'; END $$");
    });
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(attempts, max_transaction_attempts);

    struct Case {
        std::string name;
        DbError error;
        DbError::Kind kind;
        bool connection_lost;
    };
    const std::vector<Case> cases = {
        {"serialization failure", serialization, DbError::Kind::Conflict, false},
        {"retries ran out", exhausted.error(), DbError::Kind::Conflict, false},
        {"connection ended by the server", ended, DbError::Kind::Unavailable, true},
        {"closed port", unreachable.error(), DbError::Kind::Unavailable, true},
        {"syntax error", syntax, DbError::Kind::Engine, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind, c.kind) << c.name << ": " << c.error.text();
        EXPECT_EQ(c.error.connection_lost, c.connection_lost) << c.name;
    }
    EXPECT_EQ(serialization.sqlstate, "40001");
    EXPECT_EQ(exhausted.error().text(), "collided");
}

INSTANTIATE_TEST_SUITE_P(Engine, PostgresLedgerTest, ::testing::Values(Backend::postgres), quorsa::kit::engine_name);

TEST(PostgresSettings, PoolSizeFromTheEnvironment) {
    EXPECT_EQ(pool_size_from(nullptr), default_pool_size);
    EXPECT_EQ(pool_size_from("1"), 1u);
    EXPECT_EQ(pool_size_from("64"), 64u);
    EXPECT_EQ(pool_size_from("512"), 512u);
    for (const char* bad : {"", "0", "-1", "513", "4x", " 4", "many"}) {
        auto size = pool_size_from(bad);
        ASSERT_FALSE(size) << bad;
        EXPECT_EQ(size.error(),
                  "Invalid SERVER_DB_POOL '" + std::string(bad) + "': expected a whole number from 1 to 512");
    }
}

TEST(PostgresSettings, LeaseFromTheEnvironment) {
    EXPECT_EQ(lease_seconds_from(nullptr), default_lease_seconds);
    EXPECT_EQ(lease_seconds_from("2"), 2);
    EXPECT_EQ(lease_seconds_from("3600"), 3600);
    for (const char* bad : {"", "1", "3601", "-5", "20s"}) {
        auto lease = lease_seconds_from(bad);
        ASSERT_FALSE(lease) << bad;
        EXPECT_EQ(lease.error(),
                  "Invalid SERVER_DB_LEASE_SECONDS '" + std::string(bad) + "': expected a whole number from 2 to 3600");
    }
}

TEST(PostgresSettings, LocationsAreShownWithoutPasswords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"server.db", "server.db"},
        {"file:x.db?mode=rw", "file:x.db?mode=rw"},
        {"postgresql://host/db", "postgresql://host/db"},
        {"postgresql://ann@host/db", "postgresql://ann@host/db"},
        {"postgresql://ann:secret@host:5432/db", "postgresql://ann:***@host:5432/db"},
        {"postgres://ann:s%40cret@host/db?sslmode=require", "postgres://ann:***@host/db?sslmode=require"},
        {"postgresql:///db?host=/tmp&password=secret&user=ann", "postgresql:///db?host=/tmp&password=***&user=ann"},
        {"postgresql://h/db?password=secret", "postgresql://h/db?password=***"},
    };
    for (const auto& [location, shown] : cases) EXPECT_EQ(display_location(location), shown) << location;
    EXPECT_TRUE(is_postgres_uri("postgresql://h/db"));
    EXPECT_TRUE(is_postgres_uri("postgres://h/db"));
    EXPECT_FALSE(is_postgres_uri("postgresql.db"));
    EXPECT_FALSE(is_postgres_uri("file:postgres://x"));
}

}  // namespace
}  // namespace quorsa::server::database::testing
