/*
 * Exercises the wrapper around SQLite's C interface against real database files: how errors are
 * classified, how connections open, how statements are prepared, bound, stepped and cached, and
 * how a transaction is framed. Failures come back as values holding a DbError, so the tests check
 * the result first and then its kind, code or text. The DbTest fixture supplies a directory, a
 * database and a connection shared by the helpers that run SQL and read rows. Tests that need a
 * second view of a file open further connections themselves.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/fixture.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database::testing {
namespace {

TEST(DbErrorTest, GuardIsDistinctFromEngineErrors) {
    // Both guards give the same text, so callers can tell them apart only by their kind.
    for (const DbError& guard : {DbError::insufficient_funds(), DbError::not_found()}) {
        EXPECT_TRUE(guard.is_guard());
        EXPECT_EQ(guard.text(), "Query returned no rows");
    }
    EXPECT_EQ(DbError::insufficient_funds().kind, DbError::Kind::InsufficientFunds);
    EXPECT_EQ(DbError::not_found().kind, DbError::Kind::NotFound);

    // Without a connection there is no message to ask for, so the text must come from the code
    // alone.
    DbError busy = DbError::from(nullptr, SQLITE_BUSY);
    EXPECT_FALSE(busy.is_guard());
    EXPECT_EQ(busy.code, SQLITE_BUSY);
    EXPECT_EQ(busy.text(), "database is locked");
}

// The ledger's kind of each engine error: another connection first is a
// conflict, a file that cannot be opened leaves the ledger unavailable, and
// the rest (a full disk and the I/O errors with it) are the engine's.
TEST_F(DbTest, EngineErrorsTakeTheirKind) {
    auto holder = Connection::open(path());
    auto waiter = Connection::open(path());
    ASSERT_TRUE(holder && waiter);
    // BEGIN IMMEDIATE takes the write lock at once, without a write, and the holder keeps it while
    // the waiter tries the same.
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    // With no timeout the waiter's BEGIN fails immediately instead of retrying while the lock is
    // held.
    sqlite3_busy_timeout(waiter->handle(), 0);
    auto locked = waiter->exec("BEGIN IMMEDIATE");
    ASSERT_FALSE(locked);
    // SQLite creates a missing file but not a missing directory.
    auto unopened = Connection::open((dir() / "no" / "such" / "dir.db").string());
    ASSERT_FALSE(unopened);

    struct Case {
        std::string name;
        DbError error;
        DbError::Kind kind;
    };
    // Two of the errors come from real connections and the rest are built from codes. Extended
    // codes must take the kind of their primary code, which is the low byte: SQLITE_BUSY_SNAPSHOT
    // is 517, and 517 modulo 256 is 5, SQLITE_BUSY.
    const std::vector<Case> cases = {
        {"written by another connection", locked.error(), DbError::Kind::Conflict},
        {"busy", DbError::from(nullptr, SQLITE_BUSY), DbError::Kind::Conflict},
        {"busy with a stale snapshot", DbError::from(nullptr, SQLITE_BUSY_SNAPSHOT), DbError::Kind::Conflict},
        {"locked", DbError::from(nullptr, SQLITE_LOCKED), DbError::Kind::Conflict},
        {"a directory that is not there", unopened.error(), DbError::Kind::Unavailable},
        {"cannot open", DbError::from(nullptr, SQLITE_CANTOPEN), DbError::Kind::Unavailable},
        {"full disk", DbError::from(nullptr, SQLITE_FULL), DbError::Kind::Engine},
        {"failed write", DbError::from(nullptr, SQLITE_IOERR_WRITE), DbError::Kind::Engine},
        {"failed sync", DbError::from(nullptr, SQLITE_IOERR_FSYNC), DbError::Kind::Engine},
        {"constraint", DbError::from(nullptr, SQLITE_CONSTRAINT_UNIQUE), DbError::Kind::Engine},
        {"corrupt", DbError::from(nullptr, SQLITE_CORRUPT), DbError::Kind::Engine},
        {"not an integer", DbError::mismatch("balance"), DbError::Kind::Engine},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind, c.kind) << c.name << ": " << c.error.text();
    }
    EXPECT_EQ(locked.error().primary_code(), SQLITE_BUSY);
    EXPECT_EQ(unopened.error().primary_code(), SQLITE_CANTOPEN);
}

TEST_F(DbTest, OpenFailsForAPathThatCannotBeADatabaseFile) {
    auto missing_dir = Connection::open((dir() / "no" / "such" / "dir.db").string());
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().kind, DbError::Kind::Unavailable);
    EXPECT_EQ(missing_dir.error().primary_code(), SQLITE_CANTOPEN);
    EXPECT_FALSE(missing_dir.error().text().empty());
}

TEST_F(DbTest, OpenSetsExtendedCodesAndAcceptsUris) {
    // The write below must fail as read-only, which shows that the name was taken as a URI and its
    // mode applied, not used as a plain file name.
    auto by_uri = Connection::open("file:" + path() + "?mode=ro");
    ASSERT_TRUE(by_uri.has_value()) << by_uri.error().text();
    auto written = by_uri->exec("INSERT INTO users (username, hashed_password) VALUES ('x', 'y')");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().primary_code(), SQLITE_READONLY);

    sql("CREATE TABLE t (a TEXT PRIMARY KEY)");
    sql("INSERT INTO t VALUES ('k')");
    auto clash = conn().exec("INSERT INTO t VALUES ('k')");  // extended code, not bare SQLITE_CONSTRAINT
    ASSERT_FALSE(clash.has_value());
    // The extended code is 1555, whose low byte is 19, SQLITE_CONSTRAINT. With extended codes off,
    // only 19 would arrive and the kind of constraint would be lost.
    EXPECT_EQ(clash.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(clash.error().primary_code(), SQLITE_CONSTRAINT);
}

TEST_F(DbTest, ColumnReadsTellTypesApart) {
    // Result columns count from 0 and parameters from 1, so ?1, ?2 and ?3 are columns 5, 6 and 7.
    auto stmt = conn().prepare("SELECT 42, NULL, 1.5, 'text', '7', ?1, ?2, ?3");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_all(std::int64_t{-9}, std::string_view("bound")).has_value());
    ASSERT_TRUE(stmt->bind_null(3).has_value());
    auto stepped = stmt->step();
    ASSERT_TRUE(stepped.has_value());
    ASSERT_EQ(*stepped, Step::Row);

    EXPECT_EQ(stmt->column_int64(0), 42);
    // SQLite's own accessor would convert and give 0 for NULL, 1 for 1.5 and 7 for '7'. The
    // wrapper answers nullopt unless the stored type is an integer, so a wrong type cannot pass
    // for a number.
    EXPECT_EQ(stmt->column_int64(1), std::nullopt);
    EXPECT_EQ(stmt->column_int64(2), std::nullopt);
    EXPECT_EQ(stmt->column_int64(4), std::nullopt);  // text that looks like a number
    EXPECT_EQ(stmt->column_int64(5), -9);
    // The row has eight columns; an index beyond them gives nullopt as well.
    EXPECT_EQ(stmt->column_int64(99), std::nullopt);
    EXPECT_EQ(stmt->column_text(3), "text");
    EXPECT_EQ(stmt->column_text(6), "bound");
    // The rule holds the other way too: the integer 42 is not handed out as the text "42".
    EXPECT_EQ(stmt->column_text(0), std::nullopt);
    EXPECT_EQ(stmt->column_text(7), std::nullopt);

    auto done = stmt->step();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, Step::Done);
}

TEST_F(DbTest, CachedStatementsAreResetAndCanBeLentTwice) {
    sql("CREATE TABLE t (a INTEGER)");
    sql("INSERT INTO t VALUES (1), (2)");
    const char* query = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
    {
        auto outer = conn().prepare(query);
        ASSERT_TRUE(outer.has_value());
        ASSERT_TRUE(outer->bind(1, std::int64_t{1}).has_value());
        ASSERT_EQ(outer->step().value(), Step::Row);
        // The cached statement is lent out: the same text still works on its own.
        auto inner = conn().prepare(query);
        ASSERT_TRUE(inner.has_value());
        // The inner statement is bound to 2 while the outer one, bound to 1, stands on its first
        // row. Were they one statement, this bind or the step after it would disturb the outer
        // one, which must still go on to the row 2.
        ASSERT_TRUE(inner->bind(1, std::int64_t{2}).has_value());
        ASSERT_EQ(inner->step().value(), Step::Row);
        EXPECT_EQ(inner->column_int64(0), 2);
        ASSERT_EQ(outer->step().value(), Step::Row);
        EXPECT_EQ(outer->column_int64(0), 2);
    }
    // Back from the cache with its bindings cleared: NULL matches nothing.
    auto again = conn().prepare(query);
    ASSERT_TRUE(again.has_value());
    // Resetting a statement in SQLite keeps its bindings, so they must be cleared separately. A
    // leftover 1 or 2 would give a row here.
    EXPECT_EQ(again->step().value(), Step::Done);

    auto bad = conn().prepare("SELECT nope FROM nowhere");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().primary_code(), SQLITE_ERROR);
    // The text must be the connection's own message, which names the table; the general text for
    // SQLITE_ERROR does not.
    EXPECT_NE(bad.error().text().find("nowhere"), std::string::npos);
}

TEST_F(DbTest, TransactionFrame) {
    sql("PRAGMA foreign_keys = ON");
    sql("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    sql("CREATE TABLE child (id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    sql("CREATE TABLE t (a INTEGER)");
    // Gives the rows of t and of child as "1/0". It reads on the same connection and would see
    // uncommitted rows too, so the counts after a failure also show that the rollback took place.
    auto count = [&] {
        return rows("SELECT COUNT(*) FROM t").front() + "/" + rows("SELECT COUNT(*) FROM child").front();
    };

    // Success commits the body and returns its value.
    auto ok = transaction(conn(), [&]() -> DbResult<int> {
        if (auto done = conn().exec("INSERT INTO t VALUES (1)"); !done) {
            return std::unexpected(done.error());
        }
        return 7;
    });
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(count(), "1/0");

    // A failing body is rolled back with its first error.
    auto failed = transaction(conn(), [&]() -> DbResult<void> {
        if (auto done = conn().exec("INSERT INTO t VALUES (2)"); !done) {
            return done;
        }
        // The insert before this succeeded, so the frame has to undo work already done because of
        // an error that SQLite never raised.
        return std::unexpected(DbError::not_found());
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, DbError::Kind::NotFound);
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(count(), "1/0");

    // A COMMIT that fails (a deferred foreign key) leaves the transaction open:
    // the frame rolls it back and returns the commit's error.
    auto commit_failed = transaction(conn(), [&]() -> DbResult<void> {
        if (auto done = conn().exec("INSERT INTO t VALUES (3)"); !done) {
            return done;
        }
        // No parent 99 exists, yet the insert succeeds, because the deferred key is checked only
        // at COMMIT.
        return conn().exec("INSERT INTO child VALUES (99)");
    });
    ASSERT_FALSE(commit_failed.has_value());
    EXPECT_EQ(commit_failed.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(count(), "1/0");

    // BEGIN inside an open transaction fails; the outer one is left alone.
    sql("BEGIN");
    sql("INSERT INTO t VALUES (4)");
    bool body_ran = false;
    auto nested = transaction(conn(), [&]() -> DbResult<void> {
        body_ran = true;
        return {};
    });
    ASSERT_FALSE(nested.has_value());
    EXPECT_FALSE(body_ran);
    // Had the frame rolled back after its own failed BEGIN, the caller's transaction and its row 4
    // would be gone. Only the rows 1 and 4 are left at the end, hence "2/0".
    EXPECT_TRUE(conn().in_transaction());
    sql("COMMIT");
    EXPECT_EQ(count(), "2/0");
}

// A commit appends to a write-ahead log and syncs it before COMMIT returns.
TEST_F(DbTest, OpenKeepsAWriteAheadLogSyncedAtEveryCommit) {
    auto fresh = Connection::open((dir() / "fresh.db").string());
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
    auto pragma = [&](Connection& c, const char* sql) {
        auto stmt = c.prepare(sql);
        EXPECT_TRUE(stmt && stmt->step());
        auto text = stmt->column_text(0);
        return text ? *text : std::to_string(stmt->column_int64(0).value_or(-1));
    };
    EXPECT_EQ(pragma(*fresh, "PRAGMA journal_mode"), "wal");
    // Unlike the journal mode, this setting belongs to the connection and is not stored in the
    // file, so it has to be read on the connection that open() made.
    EXPECT_EQ(pragma(*fresh, "PRAGMA synchronous"), "2");  // FULL

    // A read-only connection cannot switch the journal and opens all the same.
    auto read_only = Connection::open("file:" + (dir() / "fresh.db").string() + "?mode=ro");
    ASSERT_TRUE(read_only.has_value()) << read_only.error().text();
    // The write-ahead mode is recorded in the database file, so a connection that cannot set it
    // still reports it.
    EXPECT_EQ(pragma(*read_only, "PRAGMA journal_mode"), "wal");
}

}  // namespace
}  // namespace quorsa::server::database::testing
