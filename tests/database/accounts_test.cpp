/*
 * Checks the account operations against an SQLite file: creating accounts, looking up balance, id
 * and password hash, changing the hash, and creating the schema. Each test acts through the
 * fixture's connection and then judges the outcome by the returned value, by reading the row back,
 * or by comparing snapshots taken before and after a call that must change nothing. The random id
 * source of add_user is replaced by a script where collisions matter, which makes them repeatable
 * and shows how far the call got before it stopped. Further connections to the same file bring out
 * failures that depend on read-only access or on statements not yet prepared.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "database/fixture.hpp"
#include "server/database/accounts.hpp"

namespace quorsa::server::database::testing {
namespace {

// Hands out the given ids in order and counts the draws.
struct IdScript {
    // The ids are read with at(), which throws past the end, so a draw too many fails the test
    // instead of yielding a made-up id.
    std::vector<std::uint32_t> ids;
    std::size_t draws = 0;
    // The function returned holds a pointer to this object, so the script must stay alive and in
    // place until add_user is done. In return the test can read `draws` afterwards.
    std::function<std::uint32_t()> source() {
        return [this] { return ids.at(draws++); };
    }
};

TEST_F(DbTest, NewAccountStartsWith1000AndARandomId) {
    ASSERT_TRUE(add_user(conn(), "alice", "$2b$hash").has_value());
    ASSERT_TRUE(add_user(conn(), "bob", "$2b$other").has_value());

    EXPECT_EQ(get_balance(conn(), "alice"), 1000);
    EXPECT_EQ(get_hashed_password(conn(), "alice"), "$2b$hash");
    auto alice_id = get_account_id(conn(), "alice");
    auto bob_id = get_account_id(conn(), "bob");
    ASSERT_TRUE(alice_id.has_value());
    ASSERT_TRUE(bob_id.has_value());
    // The id is an unsigned 32-bit number kept in 64 bits, so its upper half must not come back
    // negative. The upper bound is 2^32 - 1.
    EXPECT_GE(*alice_id, 0);
    EXPECT_LE(*alice_id, 4294967295LL);
    // The ids are random here, but the UNIQUE constraint on account_id makes the difference
    // certain, not just likely.
    EXPECT_NE(*alice_id, *bob_id);
    EXPECT_EQ(count_plays(conn(), "alice"), 0);
    EXPECT_FALSE(conn().broken());
}

// A caller must be able to tell a missing account from one with a balance of 0, so the look-ups
// answer nullopt. count_plays is different: it gives 0 for an unknown name as well.
TEST_F(DbTest, UnknownAccountsGiveAbsentResultsNotZero) {
    ASSERT_TRUE(add_user(conn(), "alice", "h").has_value());
    EXPECT_EQ(get_balance(conn(), "bob"), std::nullopt);
    EXPECT_EQ(get_account_id(conn(), "bob"), std::nullopt);
    // The optional sits inside a result that can also hold an error. The comparison with nullopt
    // holds only when the look-up itself succeeded and found no account.
    EXPECT_EQ(get_hashed_password(conn(), "bob"), std::nullopt);
    EXPECT_EQ(count_plays(conn(), "bob"), 0);
    // Names are case-sensitive: "Alice" is not "alice".
    EXPECT_EQ(get_balance(conn(), "Alice"), std::nullopt);
    ASSERT_TRUE(add_user(conn(), "Alice", "H").has_value());
    EXPECT_EQ(get_hashed_password(conn(), "Alice"), "H");
    EXPECT_EQ(get_hashed_password(conn(), "alice"), "h");
    EXPECT_FALSE(conn().broken());
}

// SQLite's column types convert where they can but do not refuse: 'abc' stays text and 1.5 stays
// real in an INTEGER column. Such rows can therefore be stored, and the look-ups must not turn
// them into a number.
TEST_F(DbTest, ValuesOfTheWrongTypeReadAsAbsent) {
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('nulls', 'h', NULL, NULL)");
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('texts', 'h', 'abc', 'lots')");
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('real', 'h', 1.5, 2.5)");
    // A blob keeps its type in a TEXT column. It satisfies NOT NULL and yet cannot be read as a
    // text password.
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('nohash', X'6869', 1, 1)");
    for (const char* name : {"nulls", "texts", "real"}) {
        EXPECT_EQ(get_balance(conn(), name), std::nullopt) << name;
        EXPECT_EQ(get_account_id(conn(), name), std::nullopt) << name;
    }
    // An account whose stored password cannot be read exists all the same:
    // that is an error, not an absent account.
    auto unreadable = get_hashed_password(conn(), "nohash");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().code, SQLITE_MISMATCH);
    // A bad value is a fault of the row, so the connection is not marked broken by it.
    EXPECT_FALSE(conn().broken());
}

TEST_F(DbTest, RegisteringATakenNameChangesNothing) {
    ASSERT_TRUE(add_user(conn(), "alice", "first").has_value());
    // The balance is moved off the default of 1000, so that a registration which replaced the row
    // would show in the snapshot.
    sql("UPDATE users SET balance = 5 WHERE username = 'alice'");
    auto before = snapshot();
    IdScript script{{1, 2, 3}};
    auto again = add_user(conn(), "alice", "second", script.source());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, AddUserError::Kind::NameTaken);
    EXPECT_EQ(again.error().text(), "user already exists");
    // No draw means that the taken name was noticed before an id was asked for.
    EXPECT_EQ(script.draws, 0u);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DbTest, AccountIdDraws) {
    struct Case {
        std::string name;
        std::vector<std::uint32_t> draws;  // for the new user "bob"; "alice" holds id 7
        // nullopt stands for a registration that must fail with expected_error.
        std::optional<std::int64_t> expected_id;
        std::string expected_error;
        std::size_t expected_draws;
    };
    // With alice on id 7, the draws {7, 7, 9} collide twice and bob gets 9 after three draws. Ten
    // draws of 7 use up the attempts, and the script holds exactly ten, so an eleventh would
    // throw. The id 4294967295 would read as -1 if it passed through a signed 32-bit type, and 0
    // must not be taken for "no id".
    const std::vector<Case> cases = {
        {"first draw free", {8}, 8, "", 1},
        {"collisions retried", {7, 7, 9}, 9, "", 3},
        {"largest id stays unsigned", {4294967295u}, 4294967295LL, "", 1},
        {"zero is an id", {0}, 0, "", 1},
        {"ten collisions give up", std::vector<std::uint32_t>(10, 7), std::nullopt,
         "could not allocate a unique account id", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the table frees both names and the id 7 for the next case.
        sql("DELETE FROM users");
        IdScript seed{{7}};
        ASSERT_TRUE(add_user(conn(), "alice", "h", seed.source()).has_value());
        auto before = snapshot();

        IdScript script{c.draws};
        auto added = add_user(conn(), "bob", "hb", script.source());
        EXPECT_EQ(script.draws, c.expected_draws);
        if (c.expected_id) {
            ASSERT_TRUE(added.has_value()) << added.error().text();
            EXPECT_EQ(get_account_id(conn(), "bob"), c.expected_id);
            EXPECT_EQ(get_balance(conn(), "bob"), 1000);
        } else {
            ASSERT_FALSE(added.has_value());
            EXPECT_EQ(added.error().kind, AddUserError::Kind::Failed);
            EXPECT_EQ(added.error().text(), c.expected_error);
            // Giving up must leave no half-made account behind.
            EXPECT_EQ(snapshot(), before);
        }
        // A collision must never take the id away from the account that has it.
        EXPECT_EQ(get_account_id(conn(), "alice"), 7);
    }
}

// Only an id collision is worth another draw. On a read-only connection the look-up of the name
// still works, one id is drawn, and the insert then fails for a reason that a new id cannot cure.
TEST_F(DbTest, OtherInsertErrorsAreReturnedWithoutRetry) {
    auto read_only = Connection::open("file:" + path() + "?mode=ro");
    ASSERT_TRUE(read_only.has_value());
    IdScript script{{1, 2, 3}};
    auto added = add_user(*read_only, "alice", "h", script.source());
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind, AddUserError::Kind::Failed);
    EXPECT_EQ(added.error().text(), "attempt to write a readonly database");
    EXPECT_EQ(script.draws, 1u);
    // The check goes through the writable connection, which sees what is really in the file.
    EXPECT_EQ(get_balance(conn(), "alice"), std::nullopt);
}

TEST_F(DbTest, SetHashedPassword) {
    ASSERT_TRUE(add_user(conn(), "alice", "old").has_value());
    ASSERT_TRUE(set_hashed_password(conn(), "alice", "new").has_value());
    EXPECT_EQ(get_hashed_password(conn(), "alice"), "new");

    auto before = snapshot();
    // An update that matches no row is a success in SQL, so an unknown name gives no error here. A
    // caller that needs to know whether the account exists has to look it up.
    ASSERT_TRUE(set_hashed_password(conn(), "nobody", "x").has_value());
    EXPECT_EQ(snapshot(), before);

    auto read_only = Connection::open("file:" + path() + "?mode=ro");
    ASSERT_TRUE(read_only.has_value());
    auto refused = set_hashed_password(*read_only, "alice", "other");
    ASSERT_FALSE(refused.has_value());
    // SQLite has several extended codes for a read-only failure; the primary code covers them all.
    EXPECT_EQ(refused.error().primary_code(), SQLITE_READONLY);
    EXPECT_EQ(get_hashed_password(conn(), "alice"), "new");
}

TEST_F(DbTest, InitDbTwiceKeepsRows) {
    ASSERT_TRUE(add_user(conn(), "alice", "h").has_value());
    // The play is written directly and does not move the balance. It is there so that a second
    // init_db has a row to lose in this table too.
    sql("INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after) "
        "VALUES ('s', 'alice', 'slots', 1, 0, 999)");
    auto before = snapshot();
    ASSERT_TRUE(init_db(conn()).has_value());
    // Repeated set-up must be harmless both on the connection that made the schema and on a new
    // one that finds it already there.
    auto other = open_connection();
    ASSERT_TRUE(init_db(other).has_value());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(count_plays(conn(), "alice"), 1);
}

TEST_F(DbTest, InitDbFailsOnAFileThatIsNoDatabase) {
    std::string junk = (dir() / "junk.db").string();
    {
        std::FILE* file = std::fopen(junk.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("this is not an SQLite database file, just some text that is long enough", file);
        std::fclose(file);
    }
    auto opened = Connection::open(junk);
    // SQLite does not look at a file's content until a statement needs it, so opening the junk
    // file succeeds and the error appears in init_db.
    ASSERT_TRUE(opened.has_value());
    auto created = init_db(*opened);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().primary_code(), SQLITE_NOTADB);
}

TEST_F(DbTest, ALookupThatCannotBePreparedMarksTheConnectionBroken) {
    sql("DROP TABLE users");
    auto fresh = open_connection();
    // count_plays needs just the table of plays, which is still there, so the missing users table
    // does not touch it.
    EXPECT_EQ(count_plays(fresh, "alice"), 0);
    EXPECT_FALSE(fresh.broken());
    // The nullopt is the same answer as for an unknown name. A caller has to look at broken() to
    // tell a failed look-up from an absent account.
    EXPECT_EQ(get_balance(fresh, "alice"), std::nullopt);
    EXPECT_TRUE(fresh.broken());

    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not stand in one braced list.
    for (auto lookup : {+[](Connection& c) { return get_account_id(c, "a").has_value(); },
                        +[](Connection& c) {
                            // Two levels are checked: whether the look-up worked, and whether it
                            // found a password.
                            auto stored = get_hashed_password(c, "a");
                            return stored.has_value() && stored->has_value();
                        }}) {
        // Each look-up gets a connection of its own, so the mark can come from that look-up alone.
        auto other = open_connection();
        EXPECT_FALSE(lookup(other));
        EXPECT_TRUE(other.broken());
    }
}

TEST_F(DbTest, APasswordLookupThatFailsIsAnErrorNotAnAbsentAccount) {
    ASSERT_TRUE(add_user(conn(), "alice", "h").has_value());
    auto found = get_hashed_password(conn(), "alice");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, std::optional<std::string>("h"));
    auto absent = get_hashed_password(conn(), "bob");
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(*absent, std::nullopt);

    // The table goes away under a connection that has the statement ready,
    // and under one that still has to prepare it.
    auto other = open_connection();
    sql("ALTER TABLE users RENAME TO old_users");
    // SQLite compiles a prepared statement again once the schema has changed, so both connections
    // end with the same error and neither reports alice as absent.
    for (Connection* c : {&conn(), &other}) {
        auto failed = get_hashed_password(*c, "alice");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().text(), "no such table: users");
    }
}

TEST_F(DbTest, AddUserSaysWhetherTheNameWasTakenOrTheStoreFailed) {
    struct Case {
        std::string name;
        std::string setup;  // SQL run on a fresh `users` before add_user("bob", ...)
        AddUserError::Kind kind;
        std::string error;
        // 0 means that the call failed before it asked for an id, 1 that it failed at the insert
        // and did not try again.
        std::size_t draws;
        std::string table = "users";  // where the accounts are afterwards
    };
    // In the first case the trigger registers bob just before add_user's own insert, which then
    // meets a name that was free at the look-up. Its WHEN clause matches the hash 'hb' and so
    // leaves the trigger's own row, with the hash 'other', alone. The other cases fail for reasons
    // that have nothing to do with the name and must keep the database's own message.
    const std::vector<Case> cases = {
        {"name registered between the look-up and the insert",
         "CREATE TRIGGER first BEFORE INSERT ON users WHEN NEW.hashed_password = 'hb' "
         "BEGIN INSERT INTO users (username, hashed_password, account_id) VALUES ('bob', 'other', 99); END",
         AddUserError::Kind::NameTaken, "user already exists", 1},
        {"a trigger refuses the insert",
         "CREATE TRIGGER closed BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'registration closed'); END",
         AddUserError::Kind::Failed, "registration closed", 1},
        {"a check refuses the insert",
         "DROP TABLE users; CREATE TABLE users (username TEXT PRIMARY KEY, hashed_password TEXT NOT NULL, "
         "account_id INTEGER UNIQUE, balance INTEGER DEFAULT 1000, CHECK (length(username) > 3))",
         AddUserError::Kind::Failed, "CHECK constraint failed: length(username) > 3", 1},
        {"the look-up fails", "ALTER TABLE users RENAME TO old_users", AddUserError::Kind::Failed,
         "no such table: users", 0, "old_users"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The schema made again from the start, users and all.
        sql("DROP TABLE IF EXISTS users; DROP TABLE IF EXISTS old_users; DROP TABLE adjustments; "
            "PRAGMA user_version = 0");
        ASSERT_TRUE(init_db(conn()).has_value());
        sql("INSERT INTO users (username, hashed_password, account_id) VALUES ('alice', 'ha', 7)");
        sql(c.setup);
        // The last case renames the table, so the accounts have to be read under the name they
        // have after the set-up.
        const std::string accounts = "SELECT username, hashed_password, account_id, balance FROM " + c.table;
        auto before = rows(accounts);

        // A new connection has no statement prepared under the previous case's schema.
        auto fresh = open_connection();
        // More ids are on offer than a case should use, so a needless retry shows up as a wrong
        // count of draws.
        IdScript script{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
        auto added = add_user(fresh, "bob", "hb", script.source());
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().kind, c.kind);
        EXPECT_EQ(added.error().text(), c.error);
        EXPECT_EQ(script.draws, c.draws);
        // This holds for the trigger that registers bob as well: when the outer insert fails,
        // SQLite undoes the whole statement, including the row its trigger added.
        EXPECT_EQ(rows(accounts), before);
    }
}

}  // namespace
}  // namespace quorsa::server::database::testing

namespace quorsa::server::database::testing {

// The stored schema is what other tools read: its text must not drift.
TEST_F(DbTest, TheSchemaIsStoredWordForWord) {
    // SQLite keeps the text of the CREATE TABLE statement in sqlite_master, so even a change of
    // spacing or column order fails this comparison.
    EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name = 'users'"),
              std::vector<std::string>{"CREATE TABLE users (username TEXT PRIMARY KEY, hashed_password TEXT NOT NULL, "
                                       "account_id INTEGER UNIQUE, balance INTEGER DEFAULT 1000, "
                                       "suspended_reason TEXT)"});
}

}  // namespace quorsa::server::database::testing
