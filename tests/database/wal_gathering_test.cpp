// The write-ahead log's frames are gathered in memory until their commit is
// complete. A transaction must still be in the system's hands when COMMIT
// returns (a process that dies right after keeps it) and visible to other
// connections at once, whatever the sync setting and however large it is,
// and with power-safe overwrite off too (the engine then pads every synced
// commit to a sector, partly after the sync).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "database/sim_disk.hpp"
#include "kit/temp_dir.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database::testing {
namespace {

struct LogCase {
    const char* name;
    const char* synchronous;
    int commits;
    int rows_per_commit;
    // Each transaction also rewrites every row it inserted, with a page cache
    // this small: pages are spilled to the log and written again before the
    // commit.
    int cache_pages;
    // Power-safe overwrite off for the database's files ("psow=0").
    bool psow_off = false;
};

std::int64_t scalar(Connection& conn, const std::string& query) {
    auto stmt = conn.prepare(query);
    if (!stmt || !stmt->step() || !stmt->column_int64(0)) return -1;
    return *stmt->column_int64(0);
}

// Each row holds n and 1000 bytes; the table's sum of n after `commits`.
std::int64_t expected_sum(const LogCase& c, int commits) {
    const std::int64_t rows = std::int64_t{commits} * c.rows_per_commit;
    const std::int64_t bump = c.cache_pages > 0 ? 1 : 0;
    return rows * (rows + 1) / 2 + rows * bump;
}

// Runs the case's commits, checking after each that another connection sees
// it, then ends the process without closing anything, as a crash would.
// Exit status: 0, or the number of the step that failed.
[[noreturn]] void write_then_die(const std::string& path, const LogCase& c) {
    auto writer = Connection::open(path);
    auto reader = Connection::open(path);
    if (!writer || !reader) _exit(1);
    if (!writer->exec(std::string("PRAGMA synchronous = ") + c.synchronous)) _exit(2);
    if (c.cache_pages > 0 && !writer->exec("PRAGMA cache_size = " + std::to_string(c.cache_pages))) _exit(3);
    if (!writer->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, filler BLOB)")) _exit(4);
    std::int64_t n = 0;
    for (int commit = 1; commit <= c.commits; ++commit) {
        if (!writer->exec("BEGIN")) _exit(5);
        for (int i = 0; i < c.rows_per_commit; ++i) {
            const std::string row = std::to_string(++n);
            if (!writer->exec("INSERT INTO t (id, n, filler) VALUES (" + row + ", " + row + ", randomblob(1000))")) {
                _exit(6);
            }
        }
        if (c.cache_pages > 0) {
            const std::int64_t first = std::int64_t{commit - 1} * c.rows_per_commit;
            if (!writer->exec("UPDATE t SET n = n + 1 WHERE id > " + std::to_string(first))) _exit(7);
        }
        if (!writer->exec("COMMIT")) _exit(9);
        if (scalar(*reader, "SELECT count(*) FROM t") != std::int64_t{commit} * c.rows_per_commit) _exit(10);
        if (scalar(*reader, "SELECT sum(n) FROM t") != expected_sum(c, commit)) _exit(11);
    }
    _exit(0);
}

class WalGatheringTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(WalGatheringTest, EveryCommitIsKeptAndSeenAtOnce) {
    const LogCase& c = GetParam();
    kit::TempDir dir;
    const std::string file = (dir.path() / "log.db").string();
    const std::string path = c.psow_off ? "file:" + file + "?psow=0" : file;

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) write_then_die(path, c);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "failed step in the writing process";

    auto conn = Connection::open(path);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    auto check = conn->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step());
    EXPECT_EQ(check->column_text(0), "ok");
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM t"), std::int64_t{c.commits} * c.rows_per_commit);
    EXPECT_EQ(scalar(*conn, "SELECT sum(n) FROM t"), expected_sum(c, c.commits));
}

INSTANTIATE_TEST_SUITE_P(Cases, WalGatheringTest,
                         ::testing::Values(LogCase{"OneRowPerCommit", "OFF", 60, 1, 0},
                                           LogCase{"OneRowPerCommitSynced", "FULL", 20, 1, 0},
                                           LogCase{"CommitsLargerThanOneWrite", "OFF", 3, 400, 0},
                                           LogCase{"PagesWrittenAgainBeforeTheCommit", "OFF", 3, 400, 8},
                                           LogCase{"PaddedToSectorsWithoutPowerSafeOverwrite", "FULL", 60, 1, 0, true},
                                           LogCase{"LargePaddedCommits", "FULL", 4, 300, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a checkpoint the engine writes the log from its start again, over
// the frames of before: a transaction's frames still go out together.
TEST(WalGatheringTest, ATransactionIsOneWriteAlsoWhenTheLogIsBegunAnew) {
    constexpr int commits = 200;
    kit::TempDir dir;
    SimDisk& disk = SimDisk::get();
    const std::string name = (dir.path() / "log.db").string();
    auto conn = Connection::open(disk.uri(name));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec("PRAGMA wal_autocheckpoint = 20"));
    ASSERT_TRUE(conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, filler BLOB)"));
    const std::uint64_t before = disk.writes(name + "-wal");
    for (int commit = 0; commit < commits; ++commit) {
        ASSERT_TRUE(conn->exec("BEGIN"));
        for (int row = 0; row < 3; ++row) ASSERT_TRUE(conn->exec("INSERT INTO t (filler) VALUES (randomblob(3000))"));
        ASSERT_TRUE(conn->exec("COMMIT"));
    }
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM t"), 3 * commits);
    // Each commit's frames in one write; a log's header, now and then, in one more.
    EXPECT_LT(disk.writes(name + "-wal") - before, 2u * commits);
}

TEST(WalGatheringTest, ConnectionsWriteThroughTheGatheringLayer) {
    kit::TempDir dir;
    auto conn = Connection::open((dir.path() / "log.db").string());
    ASSERT_TRUE(conn.has_value());
    sqlite3_vfs* layer = nullptr;
    ASSERT_EQ(sqlite3_file_control(conn->handle(), "main", SQLITE_FCNTL_VFS_POINTER, &layer), SQLITE_OK);
    ASSERT_NE(layer, nullptr);
    EXPECT_STREQ(layer->zName, "quorsa-log");
}

}  // namespace
}  // namespace quorsa::server::database::testing
