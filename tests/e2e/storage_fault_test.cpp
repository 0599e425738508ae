// A disk that fails under the real server: while the syncs of the ledger's
// write-ahead log fail (a preloaded library makes fdatasync and fsync of the
// "-wal" file fail with EIO), the server stops with one Fatal line and status
// 1; started again on the same database it recovers, every play it confirmed
// before is there and the audit holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "server/database/audit.hpp"
#include "server/database/sqlite.hpp"

using namespace e2e;
namespace db = quorsa::server::database;

namespace {

// The shim is no sanitized library: AddressSanitizer must not insist on
// coming first among the libraries.
std::string asan_options() {
    const char* set = std::getenv("ASAN_OPTIONS");
    return (set != nullptr && *set != '\0' ? std::string(set) + ":" : "") + "verify_asan_link_order=0";
}

// The lines of `text` that match `pattern`.
std::vector<std::string> lines_matching(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, pattern)) found.push_back(line);
    }
    return found;
}

}  // namespace

TEST(LedgerSyncFailure, StopsTheServerAndARestartKeepsEveryConfirmedPlay) {
    TempDir flags;
    const fs::path flag = flags.path() / "fail-wal-sync";
    ServerProcess server(ServerConfig{.env = {{"LD_PRELOAD", QUORSA_FAIL_WAL_SYNC_SHIM},
                                              {"QUORSA_FAIL_WAL_SYNC", flag.string()},
                                              {"ASAN_OPTIONS", asan_options()}}});
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(register_and_login(client, "alice", "pw"));
    std::vector<std::string> confirmed;
    for (int i = 0; i < 5; ++i) {
        const auto reply = client.request("PLAY_START slots 5");
        ASSERT_TRUE(reply);
        const auto words = split_words(*reply);
        ASSERT_EQ(words.at(0), "GAME_RESULT") << *reply;
        confirmed.push_back(words.at(1));
    }

    write_file(flag, "");
    // The play fails, or the server is gone before it can answer.
    const auto failed = client.request("PLAY_START slots 5");
    if (failed) {
        EXPECT_EQ(*failed, "ERROR Failed to update balance");
    }
    EXPECT_EQ(server.wait_exit(10s), 1) << server.err();
    const std::regex fatal(
        R"(Fatal: the ledger could not be synced \(.+\): stopping; a restart recovers from what the disk holds)");
    EXPECT_EQ(lines_matching(server.err(), fatal).size(), 1u) << server.err();
    EXPECT_EQ(server.out().find("Shutting down"), std::string::npos) << "no drain: " << server.out();

    // The disk answers again; the server starts on the same database.
    fs::remove(flag);
    const std::string database = (server.dir() / "server.db").string();
    ServerProcess again(ServerConfig{.server_db = database});
    ASSERT_TRUE(again.started()) << again.err();
    TlsClient player;
    ASSERT_TRUE(player.connect(again.port()));
    ASSERT_EQ(player.request("AUTH alice pw"), "OK alice");
    const auto served = player.request("PLAY_START slots 5");
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->starts_with("GAME_RESULT ")) << *served;

    auto conn = db::Connection::open(database);
    ASSERT_TRUE(conn.has_value());
    for (const auto& session : confirmed) {
        auto found = conn->prepare("SELECT count(*) FROM plays WHERE session_id = ?1");
        ASSERT_TRUE(found && found->bind(1, session) && found->step());
        EXPECT_EQ(found->column_int64(0), 1) << "confirmed play lost: " << session;
    }
    auto report = db::audit_ledger(*conn);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    EXPECT_TRUE(report->holds()) << report->summary();
}
