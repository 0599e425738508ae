// The operator's access to the ledger (admin.hpp) on every engine, beside a
// server's ledger on the same database: adjustments booked with their row or
// refused with nothing booked, the audit that counts them, and (SQLite) the
// online backup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/backends.hpp"
#include "kit/temp_dir.hpp"
#include "server/database/admin.hpp"
#include "server/database/postgres.hpp"

namespace quorsa::server::database::testing {
namespace {

using Lines = std::vector<std::string>;
// The highest balance a signed 64-bit column can hold, which the adjustment cases reach exactly.
constexpr std::int64_t max_i64 = std::numeric_limits<std::int64_t>::max();

// Holds two ways into one database: the server's ledger from the base class and the operator's
// ledger opened here on the same location. The tests book through either and check the rows with
// plain SQL.
class AdminTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        // A fatal failure in the base set-up ends that function but not this one. Without the
        // check, the code would go on to open a database that may not be there.
        if (HasFatalFailure()) return;
        auto opened = open_admin_ledger(location(), /*read_only=*/false);
        ASSERT_TRUE(opened) << opened.error().text();
        admin_ = std::move(*opened);
        // The account starts with 1000, the sum from which the audit reckons an account's expected
        // balance.
        sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 1, 1000)");
    }
    void TearDown() override {
        // The operator's ledger is closed first, because the database it is connected to belongs
        // to the base class.
        admin_.reset();
        BackendTest::TearDown();
    }

    AdminLedger& admin() { return *admin_; }
    Lines balances() { return rows("SELECT username, balance FROM users ORDER BY username"); }
    // Sorted by session id, with the columns joined by "|". Whether created_at is set is shown
    // instead of the time itself, which differs from run to run.
    Lines adjustments() {
        return rows(
            "SELECT session_id, username, amount, reason, operator, created_at IS NOT NULL FROM adjustments "
            "ORDER BY session_id");
    }

    // A failed audit is recorded as a test failure and an empty report is returned, so the caller
    // can go on without touching a missing value. An empty report has no findings, which is why
    // the failure must be recorded here.
    AuditReport audit() {
        auto report = admin().audit();
        EXPECT_TRUE(report) << report.error().text();
        return report.value_or(AuditReport{});
    }

private:
    std::unique_ptr<AdminLedger> admin_;
};

TEST_P(AdminTest, AnAdjustmentIsBookedWithItsRowOrRefusedWithNothingBooked) {
    struct Case {
        std::string user;
        std::int64_t amount;
        // Either the balance after the adjustment or the reason for its refusal.
        Adjusted want;
    };
    // The cases build on one another, so their order matters. Alice goes 1000, 1500, 300, 0; the
    // debit of 1 is then refused. From 0 the largest credit just fits, and one more unit would
    // overflow.
    const std::vector<Case> cases = {
        {"alice", 500, 1500},                                                     // credit
        {"alice", -1200, 300},                                                    // debit within the balance
        {"alice", -300, 0},                                                       // the whole balance
        {"alice", -1, std::unexpected(AdjustmentRefusal::insufficient_balance)},  // above the balance
        {"zed", 5, std::unexpected(AdjustmentRefusal::unknown_user)},
        {"zed", -5, std::unexpected(AdjustmentRefusal::unknown_user)},
        {"alice", max_i64, max_i64},                                      // up to the largest balance
        {"alice", 1, std::unexpected(AdjustmentRefusal::balance_limit)},  // and never past it
    };
    Lines booked;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.user + " " + std::to_string(c.amount));
        const std::string session = "adj-" + std::to_string(i);
        const Lines before = balances();
        // The comma and the quotation marks in the reason must be stored exactly as given.
        auto adjusted = admin().adjust(session, c.user, c.amount, "reason, \"" + std::to_string(i) + "\"", "ops");
        // A refusal is a normal answer inside a successful result; the outer error is left for
        // failures of the database.
        ASSERT_TRUE(adjusted) << adjusted.error().text();
        EXPECT_EQ(*adjusted, c.want);
        if (c.want) {
            // The last column is a truth value, which PostgreSQL shows as "t" and SQLite as "1".
            booked.push_back(session + "|" + c.user + "|" + std::to_string(c.amount) + "|reason, \"" +
                             std::to_string(i) + "\"|ops|" + (postgres() ? "t" : "1"));
            // One line is enough: alice is the only account, and a booking for the unknown "zed"
            // must not create another.
            EXPECT_EQ(balances(), Lines{"alice|" + std::to_string(*c.want)});
        } else {
            EXPECT_EQ(balances(), before);
        }
        // The rows are compared in order of session id, which is text. That matches the order of
        // booking as long as the index has one digit, since "adj-10" would sort before "adj-2".
        EXPECT_EQ(adjustments(), booked);
    }
    // Refusals have to end their transaction too, or they would leave locks in the way of the
    // server.
    EXPECT_TRUE(no_open_transaction());
}

TEST_P(AdminTest, TheAuditCountsAdjustmentsAndCatchesAHandEdit) {
    // The balance runs 1000 - 30 = 970, then + 500 = 1470, then - 70 = 1400.
    ASSERT_EQ(ledger().apply_play("s1", "alice", "slots", 30, 0, "{}"), 970);
    ASSERT_EQ(admin().adjust("a1", "alice", 500, "deposit", "ops"), 1470);
    ASSERT_EQ(admin().adjust("a2", "alice", -70, "withdrawal", "ops"), 1400);
    AuditReport report = audit();
    EXPECT_EQ(report.findings, Lines{});
    EXPECT_TRUE(report.holds());

    // A credit by hand, without its row of adjustments.
    sql("UPDATE users SET balance = balance + 100 WHERE username = 'alice'");
    report = audit();
    // The adjustments add up to 500 - 70 = 430, so 1000 + 430 - 30 = 1400 is expected, while the
    // hand edit left 1500.
    EXPECT_EQ(report.findings,
              Lines{"account 'alice': balance 1500, expected 1400 (1000 + 430 adjusted - 30 net played - 0 reserved)"});
    // A row of adjustments by hand, without its credit.
    sql("UPDATE users SET balance = 1400 WHERE username = 'alice'");
    // This is the opposite fault: the rows now add up to 435 and call for 1405, but the balance
    // stayed at 1400.
    sql("INSERT INTO adjustments (session_id, username, amount, reason, operator) VALUES ('a3', 'alice', 5, 'x', 'y')");
    report = audit();
    EXPECT_EQ(report.findings,
              Lines{"account 'alice': balance 1400, expected 1405 (1000 + 435 adjusted - 30 net played - 0 reserved)"});
}

// The result tells whether the account exists. An unknown name gives false, not an error, and
// creates nothing.
TEST_P(AdminTest, PasswordAndSuspensionChangeOnlyAnExistingAccount) {
    EXPECT_EQ(admin().set_password("alice", "$2b$new"), true);
    EXPECT_EQ(admin().set_password("zed", "$2b$new"), false);
    EXPECT_EQ(admin().set_suspension("alice", "fraud, probably"), true);
    EXPECT_EQ(admin().set_suspension("zed", "x"), false);
    // There is no WHERE clause, so a row made for "zed" would show up here as a second line.
    EXPECT_EQ(rows("SELECT hashed_password, suspended_reason FROM users"), Lines{"$2b$new|fraud, probably"});
    // An absent reason lifts the suspension by storing NULL, which is different from storing an
    // empty text.
    EXPECT_EQ(admin().set_suspension("alice", std::nullopt), true);
    EXPECT_EQ(rows("SELECT suspended_reason FROM users"), Lines{"NULL"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM users"), Lines{"1"});
}

TEST_P(AdminTest, TheExportStreamsPlaysAndAdjustmentsOldestFirst) {
    ASSERT_EQ(ledger().apply_play("s1", "alice", "slots", 30, 0, "{\"a\":1}"), 970);
    ASSERT_EQ(admin().adjust("a1", "alice", 500, "deposit", "ops"), 1470);
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('bob', 'h', 2, 990)");
    ASSERT_EQ(ledger().apply_play("s2", "bob", "roulette", 10, 0, "{}"), 980);
    // Times one second apart, so that the order is theirs.
    sql("UPDATE plays SET created_at = '2030-01-01 10:00:00' WHERE session_id = 's1'");
    // No WHERE clause is needed, as there is a single adjustment.
    sql("UPDATE adjustments SET created_at = '2030-01-01 10:00:01'");
    sql("UPDATE plays SET created_at = '2030-01-02 00:00:00' WHERE session_id = 's2'");

    // Collects the streamed rows as one line of text each. The kind decides which fields are read,
    // since plays and adjustments fill different ones.
    const auto exported = [&](const ExportFilter& filter) {
        Lines out;
        auto done = admin().each_export_row(filter, [&](const ExportRow& row) {
            out.push_back(row.kind == ExportRow::Kind::play
                              ? "play " + row.session_id + " " + row.username + " " + row.game_type + " " +
                                    std::to_string(row.bet_amount) + " " + std::to_string(row.winnings) + " " +
                                    std::to_string(row.balance_after) + " " + row.details + " " +
                                    row.created_at.value_or("-")
                              : "adjustment " + row.session_id + " " + row.username + " " + std::to_string(row.amount) +
                                    " " + row.reason + " " + row.operator_name + " " + row.created_at.value_or("-"));
        });
        EXPECT_TRUE(done) << done.error().text();
        return out;
    };
    const std::string s1 = "play s1 alice slots 30 0 970 {\"a\":1} 2030-01-01 10:00:00";
    const std::string a1 = "adjustment a1 alice 500 deposit ops 2030-01-01 10:00:01";
    const std::string s2 = "play s2 bob roulette 10 0 980 {} 2030-01-02 00:00:00";
    // Adjustments are left out unless the filter's third field asks for them.
    EXPECT_EQ(exported({}), (Lines{s1, s2}));
    EXPECT_EQ(exported({std::nullopt, std::nullopt, true}), (Lines{s1, a1, s2}));
    EXPECT_EQ(exported({"alice", std::nullopt, true}), (Lines{s1, a1}));
    // The starting time is inclusive: a1 was booked at exactly that second and is exported, while
    // s1, one second earlier, is not.
    EXPECT_EQ(exported({std::nullopt, "2030-01-01 10:00:01", true}), (Lines{a1, s2}));
    // One second after bob's last play nothing is left, and an empty export is still a success.
    EXPECT_EQ(exported({"bob", "2030-01-02 00:00:01", true}), Lines{});
}

// Tests written with TEST_P do not run until they are instantiated with their parameters, here the
// engines.
QUORSA_ON_EVERY_ENGINE(AdminTest);

TEST(AdminBackup, CopiesTheLedgerIntoANewPrivateFileWhoseAuditHolds) {
    kit::TempDir dir("quorsa-backup");
    const std::string source = (dir.path() / "ledger.db").string();
    auto ledger = open_ledger(source);
    ASSERT_TRUE(ledger) << ledger.error().text();
    ASSERT_TRUE((*ledger)->add_user("alice", "h"));
    ASSERT_EQ((*ledger)->apply_play("s1", "alice", "slots", 30, 0, "{}"), 970);
    auto admin = open_admin_ledger(source, false);
    ASSERT_TRUE(admin);
    ASSERT_EQ((*admin)->adjust("a1", "alice", 500, "deposit", "ops"), 1470);

    // Even a process that would make files readable by all gets a private copy.
    const mode_t umask_before = ::umask(0);
    const std::string dest = (dir.path() / "copy.db").string();
    // Both ledgers are still open on the source, so the copy is made from a database in use. The
    // umask belongs to the whole process and is put back before any assertion can leave the test.
    auto pages = backup_sqlite(source, dest);
    ::umask(umask_before);
    ASSERT_TRUE(pages) << pages.error().text();
    EXPECT_GT(*pages, 0);
    struct stat made {};
    ASSERT_EQ(::stat(dest.c_str(), &made), 0);
    // The mask drops the bits for the file type. What remains must be read and write for the owner
    // alone, in spite of the umask of 0.
    EXPECT_EQ(made.st_mode & 0777, 0600u);

    auto copy = open_admin_ledger(dest, /*read_only=*/true);
    ASSERT_TRUE(copy) << copy.error().text();
    auto report = (*copy)->audit();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->holds());
    // The summary does not count adjustments, but holds() covers them: 1000 + 500 - 30 = 1470 adds
    // up only if the adjustment was copied too.
    EXPECT_EQ(report->summary(),
              "1 accounts checked, 0 failed; 1 plays, 0 reservations; 0 session ids both played and pending; "
              "0 names without an account");

    // An existing file is never replaced.
    std::filesystem::resize_file(dest, 7);
    // The copy was cut to 7 bytes beforehand, so a backup that overwrote, emptied or extended it
    // would change the size checked below.
    auto again = backup_sqlite(source, dest);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().text().find("File exists"), std::string::npos) << again.error().text();
    EXPECT_EQ(std::filesystem::file_size(dest), 7u);
}

}  // namespace
}  // namespace quorsa::server::database::testing
