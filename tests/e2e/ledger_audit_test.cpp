// The ledger-audit program: its arguments, output and exit statuses, and that
// it never changes the database it reads.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "e2e/harness.hpp"
#include "server/database/accounts.hpp"
#include "server/database/sqlite_engine.hpp"
#include "server/database/sqlite.hpp"

using namespace e2e;
namespace db = quorsa::server::database;

namespace {

// alice lost 30 and won 10 on 10; bob never played. With `damaged`, alice's
// balance is one unit too high and a play belongs to no account.
void write_ledger(const fs::path& path, bool damaged) {
    // The fatal assertions return from this helper only, so the calling test goes on after one
    // fails.
    auto conn = db::Connection::open(path.string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::init_db(*conn));
    ASSERT_TRUE(
        conn->exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 1, 1000), "
                   "('bob', 'h', 2, 1000)"));
    auto ledger = db::sqlite_ledger(*conn);
    // Each return value is the balance after the play: 1000 - 30 + 0 = 970, then 970 - 10 + 20 =
    // 980.
    ASSERT_EQ(ledger.apply_play("s1", "alice", "slots", 30, 0, "{}"), 970);
    ASSERT_EQ(ledger.apply_play("s2", "alice", "slots", 10, 20, "{}"), 980);
    if (damaged) {
        // The plays still net 20, so the expected balance stays 980 and the stored 981 is one too
        // many.
        ASSERT_TRUE(conn->exec("UPDATE users SET balance = 981 WHERE username = 'alice'"));
        // zed has no row in users, so this play raises the play count to 3 while the accounts
        // checked stay at 2.
        ASSERT_TRUE(conn->exec("INSERT INTO plays VALUES ('s3', 'zed', 'slots', 5, 0, 0, '{}', NULL)"));
    }
}

const std::string holds =
    "2 accounts checked, 0 failed; 2 plays, 0 reservations; "
    "0 session ids both played and pending; 0 names without an account\n";
// The 20 net played is (30 - 0) + (10 - 20); the one failed account is alice, and zed is counted
// apart as a name without an account.
const std::string fails =
    "account 'alice': balance 981, expected 980 (1000 - 20 net played - 0 reserved)\n"
    "no account 'zed': 1 plays, 0 reservations\n"
    "2 accounts checked, 1 failed; 3 plays, 0 reservations; "
    "0 session ids both played and pending; 1 names without an account\n";

}  // namespace

TEST(LedgerAudit, ChecksTheNamedOrConfiguredDatabaseAndTellsTheOutcomeByItsStatus) {
    TempDir dir;
    write_ledger(dir.path() / "good.db", false);
    write_ledger(dir.path() / "bad.db", true);
    write_ledger(dir.path() / "server.db", false);
    // The file exists but is no SQLite database, so the failure is reported as "Could not audit",
    // unlike the missing file's "Could not open".
    std::ofstream(dir.path() / "junk.db") << std::string(200, 'x');
    // Taken before the first run, so the comparison at the end covers every case that reads
    // good.db.
    const std::string good_before = read_file(dir.path() / "good.db");

    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> server_db;
        int status;
        std::string out;
        std::string err;  // the start of standard error
    };
    // An argument wins over SERVER_DB: bad.db is named while the variable points to good.db, and
    // status 1 shows which was read. Without an argument the variable decides, and without either
    // server.db does.
    const std::vector<Case> cases = {
        {{"good.db"}, std::nullopt, 0, holds, ""},
        {{"bad.db"}, "good.db", 1, fails, ""},
        {{}, "bad.db", 1, fails, ""},
        {{}, std::nullopt, 0, holds, ""},  // server.db in the working directory
        {{(dir.path() / "bad.db").string()}, std::nullopt, 1, fails, ""},
        {{"missing.db"}, std::nullopt, 2, "", "Could not open missing.db: unable to open database file\n"},
        {{"junk.db"}, std::nullopt, 2, "", "Could not audit junk.db: file is not a database\n"},
        {{"good.db", "bad.db"}, std::nullopt, 2, "", "ledger-audit: unexpected argument 'bad.db'\n\nUsage: "},
        {{"-x"}, std::nullopt, 2, "", "ledger-audit: unexpected argument '-x'\n\nUsage: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " SERVER_DB=" + c.server_db.value_or("(unset)"));
        const RunResult run = run_program(QUORSA_AUDIT_BINARY, dir.path(), c.args, c.server_db);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        // Only the start is compared, as the usage text follows. Every string starts with an empty
        // one, so the next check is what catches unexpected output where none is due.
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        EXPECT_EQ(run.err.empty(), c.err.empty()) << run.err;
    }
    // Read-only: nothing was created or changed.
    EXPECT_FALSE(fs::exists(dir.path() / "missing.db"));
    EXPECT_EQ(read_file(dir.path() / "good.db"), good_before);
    EXPECT_FALSE(fs::exists(dir.path() / "good.db-journal"));
}

TEST(LedgerAudit, HelpDescribesTheChecksAndTheStatuses) {
    TempDir dir;
    const RunResult run = run_program(QUORSA_AUDIT_BINARY, dir.path(), {"--help"}, std::nullopt);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("Usage: ledger-audit [PATH]\n")) << run.out;
    EXPECT_NE(run.out.find("$SERVER_DB"), std::string::npos);
    EXPECT_NE(run.out.find("2 when the database cannot be opened or read"), std::string::npos);
    EXPECT_EQ(run.err, "");
    // The directory began empty, so asking for help must not create the default database.
    EXPECT_FALSE(fs::exists(dir.path() / "server.db"));
}
