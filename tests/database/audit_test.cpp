/*
 * Checks the audit that recomputes account balances from the recorded plays and reservations and
 * reports where the two disagree. The fixture builds a small ledger through the real ledger
 * operations, so that it adds up; the tests then either carry on with such operations and expect
 * no findings, or damage rows with plain SQL and expect exact wording. The audit runs on the same
 * connection as the ledger and must leave no transaction open there, whether it succeeds or fails.
 * Further tests cover read-only connections, which must be enough for an audit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/fixture.hpp"
#include "server/database/audit.hpp"
#include "server/database/sqlite_engine.hpp"

namespace quorsa::server::database::testing {
namespace {

using Lines = std::vector<std::string>;

class AuditTest : public DbTest {
protected:
    // alice: a loss of 30, a win of 20 on 10, 10 reserved: 1000 - 20 - 10 = 970.
    // bob: untouched.
    void SetUp() override {
        DbTest::SetUp();
        // Kept apart from SetUp so that a test can restore the starting ledger as often as it
        // needs.
        build();
    }

    void build() {
        sql("DELETE FROM users; DELETE FROM plays; DELETE FROM pending_plays");
        sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 1, 1000), "
            "('bob', 'h', 2, 1000)");
        Ledger ledger = sqlite_ledger(conn());
        // The expected balances are 1000 - 30 = 970, then 970 - 10 + 20 = 980, then 980 - 10 = 970
        // for the reservation. An assertion on each step keeps the later tests from blaming the
        // audit for a fault in the operations.
        ASSERT_EQ(ledger.apply_play("s1", "alice", "slots", 30, 0, "{}"), 970);
        ASSERT_EQ(ledger.apply_play("s2", "alice", "roulette", 10, 20, "{}"), 980);
        ASSERT_EQ(ledger.reserve_play("s3", "alice", "crash", 10, "{}"), 970);
    }

    AuditReport audit() {
        auto report = audit_ledger(conn());
        EXPECT_TRUE(report.has_value()) << report.error().text();
        // Checked after every audit made through this helper, since an open transaction would
        // swallow the ledger operations that follow.
        EXPECT_FALSE(conn().in_transaction());
        return report.value_or(AuditReport{});
    }
};

TEST_F(AuditTest, ALedgerMovedOnlyByTheLedgerOperationsHolds) {
    // Every operation that moves money, on top of the set-up.
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('carol', 'h', 3, 1000)");
    Ledger ledger = sqlite_ledger(conn());
    // The stake leaves the balance when it is reserved: 1000 - 100 = 900, and 800 after the
    // extension. Settling with a total bet of 200 therefore just adds the winnings of 400, giving
    // 1200.
    ASSERT_EQ(ledger.reserve_play("b1", "carol", "blackjack", 100, "{}"), 900);
    ASSERT_EQ(ledger.extend_reservation("b1", 100), 800);
    ASSERT_EQ(ledger.settle_play("b1", "carol", "blackjack", 200, 400, "{}", Urgency::ordinary), 1200);
    ASSERT_EQ(ledger.reserve_play("b2", "carol", "blackjack", 50, "{}"), 1150);
    ASSERT_EQ(ledger.extend_reservation("b2", 50), 1100);
    // The refund gives back the extension of 50 and leaves the first 50 reserved, so b2 still
    // counts as a reservation.
    ASSERT_EQ(ledger.refund_reservation("b2", 50), 1150);
    // Staking everything brings the balance to 0, which is valid; the audit objects to negative
    // balances.
    ASSERT_EQ(ledger.reserve_play("c1", "carol", "crash", 1150, "{}"), 0);
    ASSERT_EQ(ledger.apply_play("s4", "bob", "slots", 1000, 0, "{}"), 0);

    AuditReport report = audit();
    EXPECT_TRUE(report.holds());
    EXPECT_EQ(report.findings, Lines{});
    // The plays are s1, s2, b1 and s4; the reservations still open are s3, b2 and c1.
    EXPECT_EQ(report.summary(),
              "3 accounts checked, 0 failed; 4 plays, 3 reservations; "
              "0 session ids both played and pending; 0 names without an account");

    // The three open reservations become plays, so the counts go from 4 and 3 to 7 and 0, and the
    // accounts must still add up.
    ASSERT_EQ(ledger.abandon_pending(), 3u);
    report = audit();
    EXPECT_TRUE(report.holds());
    EXPECT_EQ(report.plays, 7u);
    EXPECT_EQ(report.reservations, 0u);
}

// An account should hold 1000 less its net play and its reservations, where net play is bets minus
// winnings and so is negative for a player who is ahead. Each case breaks this sum, or another
// rule of the ledger, in one way.
TEST_F(AuditTest, ReportsEveryUnitCreatedOrDestroyed) {
    struct Case {
        std::string damage;  // SQL run on the set-up ledger
        // All faults of one account share a line, separated by semicolons; sessions and names
        // without an account get lines of their own.
        Lines findings;
        // 0 where the damage concerns a session or a name without an account, because the balances
        // of the real accounts still add up.
        std::uint64_t failed_accounts;
    };
    const std::string alice_expected_970 = "expected 970 (1000 - 20 net played - 10 reserved)";
    // Without s1, alice's net play is 10 - 20 = -10, so 1000 + 10 - 10 = 1000 is expected. The bet
    // 'thirty' counts as 0 and leads to the same sum, while 10.5 counts as 10, so just the bad
    // amount is reported. Two winnings of 9223372036854775807 make 18446744073709551614, and with
    // the opening 1000 the expected balance is 18446744073709552614, which no 64-bit integer can
    // hold. The last case puts a quote, a backslash and a line break into a name, and each comes
    // out escaped.
    const std::vector<Case> cases = {
        {"UPDATE users SET balance = 971 WHERE username = 'alice'",
         {"account 'alice': balance 971, " + alice_expected_970},
         1},
        {"DELETE FROM plays WHERE session_id = 's1'",
         {"account 'alice': balance 970, expected 1000 (1000 - -10 net played - 10 reserved)"},
         1},
        {"DELETE FROM pending_plays",
         {"account 'alice': balance 970, expected 980 (1000 - 20 net played - 0 reserved)"},
         1},
        {"UPDATE plays SET winnings = 21 WHERE session_id = 's2'",
         {"account 'alice': balance 970, expected 971 (1000 - 19 net played - 10 reserved)"},
         1},
        {"INSERT INTO pending_plays (session_id, username, game_type, bet_amount) VALUES ('x', 'bob', 'crash', 5)",
         {"account 'bob': balance 1000, expected 995 (1000 - 0 net played - 5 reserved)"},
         1},
        // A balance that adds up but is below zero.
        {"INSERT INTO plays VALUES ('x', 'bob', 'slots', 1005, 0, -5, '{}', NULL);"
         "UPDATE users SET balance = -5 WHERE username = 'bob'",
         {"account 'bob': negative balance -5"},
         1},
        {"UPDATE users SET balance = -6 WHERE username = 'bob'",
         {"account 'bob': balance -6, expected 1000 (1000 - 0 net played - 0 reserved); negative balance -6"},
         1},
        // Values that are not integers.
        {"UPDATE users SET balance = NULL WHERE username = 'alice'",
         {"account 'alice': balance NULL is not an integer"},
         1},
        {"UPDATE users SET balance = 970.5 WHERE username = 'alice'",
         {"account 'alice': balance 970.5 is not an integer"},
         1},
        {"UPDATE plays SET bet_amount = 'thirty' WHERE session_id = 's1'",
         {"account 'alice': balance 970, expected 1000 (1000 - -10 net played - 10 reserved); "
          "1 plays or reservations with an amount that is not an integer"},
         1},
        {"UPDATE pending_plays SET bet_amount = 10.5 WHERE session_id = 's3'",  // counts as 10
         {"account 'alice': 1 plays or reservations with an amount that is not an integer"},
         1},
        // Sums beyond 64 bits are exact rather than an error or a rounded value.
        {"INSERT INTO plays VALUES ('x', 'bob', 'slots', 0, 9223372036854775807, 0, '{}', NULL),"
         " ('y', 'bob', 'slots', 0, 9223372036854775807, 0, '{}', NULL)",
         {"account 'bob': balance 1000, expected 18446744073709552614 "
          "(1000 - -18446744073709551614 net played - 0 reserved)"},
         1},
        // Items that belong to no account, and a session both played and pending.
        {"INSERT INTO pending_plays (session_id, username, game_type, bet_amount) VALUES ('s2', 'alice', 'slots', 0)",
         {"session 's2': both played and pending"},
         0},
        {"INSERT INTO plays VALUES ('x', 'zed', 'slots', 5, 0, 0, '{}', NULL),"
         " ('y', 'zed', 'slots', 5, 0, 0, '{}', NULL);"
         "INSERT INTO pending_plays (session_id, username, game_type, bet_amount) VALUES ('z', 'zed', 'crash', 1),"
         " ('w', 'Alice', 'crash', 1)",
         {"no account 'Alice': 0 plays, 1 reservations", "no account 'zed': 2 plays, 1 reservations"},
         0},
        // Names are shown so that no byte of them can garble the report.
        {"UPDATE users SET balance = 1 WHERE username = 'bob';"
         "UPDATE users SET username = 'b''o\\b' || char(10) WHERE username = 'bob'",
         {"account 'b\\'o\\\\b\\x0a': balance 1, expected 1000 (1000 - 0 net played - 0 reserved)"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        build();
        // The rebuilt ledger must add up first, so that the findings below come from the damage
        // alone.
        ASSERT_TRUE(audit().holds());
        sql(c.damage);
        const AuditReport report = audit();
        EXPECT_EQ(report.findings, c.findings);
        // Any finding makes the audit fail, also one that leaves failed_accounts at 0.
        EXPECT_FALSE(report.holds());
        // No case adds or removes a row of users, and names known just from plays are not counted
        // as accounts.
        EXPECT_EQ(report.accounts, 2u);
        EXPECT_EQ(report.failed_accounts, c.failed_accounts);
    }
}

TEST_F(AuditTest, SummaryCountsEveryKindOfFinding) {
    // Bob has no plays, so 1000 is expected and his account fails.
    sql("UPDATE users SET balance = 0 WHERE username = 'bob'");
    // A bet of 0 leaves alice's sum as it was. The sole fault is that s1 is now both played and
    // pending.
    sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount) VALUES ('s1', 'alice', 'x', 0)");
    sql("INSERT INTO plays VALUES ('x', 'zed', 'slots', 5, 0, 0, '{}', NULL)");
    const AuditReport report = audit();
    EXPECT_EQ(report.findings.size(), 3u);
    // The counts include the damaged rows: s1, s2 and x make 3 plays, s3 and the second s1 make 2
    // reservations.
    EXPECT_EQ(report.summary(),
              "2 accounts checked, 1 failed; 3 plays, 2 reservations; "
              "1 session ids both played and pending; 1 names without an account");
}

TEST_F(DbTest, ReadOnlyConnectionsNeitherCreateNorWrite) {
    const std::string missing = (dir() / "missing.db").string();
    auto none = Connection::open_read_only(missing);
    ASSERT_FALSE(none.has_value());
    // SQLite's usual way of opening creates a missing file; here the opening itself has to fail
    // and leave nothing on disk.
    EXPECT_EQ(none.error().primary_code(), SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A URI cannot ask for more than read-only either.
    auto uri = Connection::open_read_only("file:" + path() + "?mode=rwc");
    // The URI asks for mode=rwc, and the request is refused outright instead of being reduced to
    // read-only.
    EXPECT_FALSE(uri.has_value());

    auto reader = Connection::open_read_only(path());
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    auto write =
        reader->exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('x', 'h', 9, 1000)");
    // The connection opens without trouble, and the write is what fails.
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().primary_code(), SQLITE_READONLY);
    auto report = audit_ledger(*reader);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    // The schema is there but holds no accounts, because this test uses the plain fixture. An
    // empty ledger is a valid one.
    EXPECT_EQ(report->accounts, 0u);
    EXPECT_TRUE(report->holds());
}

TEST_F(DbTest, AuditOfAFileWithoutTheLedgerIsAnError) {
    sql("DROP TABLE pending_plays");
    auto report = audit_ledger(conn());
    // A missing table must not be taken for an empty one, as the audit would then pass or blame
    // the accounts.
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().text(), "no such table: pending_plays");
    // The error path has to end the audit's transaction as well, or the connection would be stuck
    // in it.
    EXPECT_FALSE(conn().in_transaction());
}

}  // namespace
}  // namespace quorsa::server::database::testing
