// Start-up safety of the real server: one server per database file, the
// database and its side files private to their owner, an empty SERVER_DB
// taken as unset, and connection settings that are checked before anything
// starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"

using namespace e2e;

namespace {

// A blackjack hand left open (its stake parked in pending_plays) by `user`,
// registered and logged in on `client`; false when none could be opened.
bool open_a_hand(TlsClient& client, const std::string& user) {
    return register_and_login(client, user, "pw-" + user) && !open_blackjack_hand(client).empty();
}

TEST(StartUpSafety, ASecondServerOnTheSameDatabaseIsRefusedBeforeItTouchesTheGames) {
    TempDir shared;
    const fs::path db = shared.path() / "ledger.db";
    ServerProcess first(ServerConfig{.server_db = db.string()});
    ASSERT_TRUE(first.started()) << first.err();
    TlsClient player;
    ASSERT_TRUE(player.connect(first.port()));
    ASSERT_TRUE(open_a_hand(player, "alice"));
    // Naturals dealt before the open hand are recorded plays already.
    LedgerCheck ledger(db);
    const std::int64_t played = ledger.integer("SELECT COUNT(*) FROM plays");

    // The same file, named as a path and as a URI.
    for (const std::string& name : {db.string(), "file:" + db.string() + "?mode=rwc"}) {
        SCOPED_TRACE(name);
        ServerProcess second(ServerConfig{.server_db = name});
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_EQ(second.err(), "Failed to lock database " + name + ": another server process is using it\n");
        EXPECT_EQ(second.out(), "");
    }
    // The read-only audit still works beside the server.
    const RunResult audit = run_program(QUORSA_AUDIT_BINARY, shared.path(), {db.string()}, std::nullopt);
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;

    // The first server's hand is still open and plays on.
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 1);
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays"), played);
    const std::string session = ledger.text("SELECT session_id FROM pending_plays");
    const auto stood = player.request("BLACKJACK_ACTION " + session + " stand");
    ASSERT_TRUE(stood && stood->starts_with("BLACKJACK_STATE")) << stood.value_or("");
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 0);
    ledger.expect_conserved("alice");

    // Once the first server is gone, however it died, the next one starts.
    ASSERT_TRUE(open_a_hand(player, "bob"));
    first.kill();
    ServerProcess next(ServerConfig{.server_db = db.string()});
    ASSERT_TRUE(next.started()) << next.err();
    EXPECT_NE(next.out().find("Settled 1 orphaned reservation(s) as abandoned after a restart\n"), std::string::npos);
}

TEST(StartUpSafety, NewDatabaseFilesAreReadableByTheirOwnerOnly) {
    struct Case {
        const char* name;
        std::optional<fs::perms> existing;  // the database made before the start, with this mode
        fs::perms expected;                 // of the database and its -wal and -shm files
    };
    using fs::perms;
    const perms owner = perms::owner_read | perms::owner_write;
    const std::vector<Case> cases = {
        {"a new database", std::nullopt, owner},
        {"an existing database keeps its mode", owner | perms::group_read | perms::others_read,
         owner | perms::group_read | perms::others_read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config;
        if (c.existing) {
            config.prepare = [&](const fs::path& dir) {
                {
                    auto conn = quorsa::server::database::Connection::open((dir / "server.db").string());
                    ASSERT_TRUE(conn);
                }
                fs::permissions(dir / "server.db", *c.existing);
                fs::remove(dir / "server.db-wal");
                fs::remove(dir / "server.db-shm");
            };
        }
        ServerProcess server(config);
        ASSERT_TRUE(server.started()) << server.err();
        TlsClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(register_and_login(client, "alice", "secret"));  // a write, with the log and its index open
        for (const char* file : {"server.db", "server.db-wal", "server.db-shm"}) {
            const auto status = fs::status(server.dir() / file);
            ASSERT_TRUE(fs::exists(status)) << file;
            EXPECT_EQ(status.permissions(), c.expected) << file;
        }
        EXPECT_EQ(fs::status(server.dir() / "server.db.lock").permissions(), owner);
    }
}

TEST(StartUpSafety, AnEmptyServerDbIsTheDefaultDatabaseSharedByEveryConnection) {
    ServerProcess server(ServerConfig{.server_db = std::string()});
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient first;
    ASSERT_TRUE(first.connect(server.port()));
    EXPECT_EQ(first.request("REGISTER alice secret"), "REGISTERED alice");
    TlsClient second;
    ASSERT_TRUE(second.connect(server.port()));
    EXPECT_EQ(second.request("AUTH alice secret"), "OK alice");
    LedgerCheck ledger(server.dir() / "server.db");
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM users WHERE username = 'alice'"), 1);
}

TEST(StartUpSafety, AnInvalidConnectionSettingStopsTheStartWithOneLine) {
    struct Case {
        std::string name;
        std::string value;
        std::string max;
    };
    const std::vector<Case> cases = {
        {"SERVER_MAX_CONNECTIONS", "lots", "1000000"},
        {"SERVER_MAX_CONNECTIONS_PER_ADDRESS", "0", "1000000"},
        {"SERVER_HANDSHAKE_SECONDS", "-1", "86400"},
        {"SERVER_LOGIN_SECONDS", "90000", "86400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const RunResult run =
            run_program(QUORSA_SERVER_BINARY, dir.path(), {"-p", "0"}, "server.db", {{c.name, c.value}});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err,
                  "Invalid " + c.name + ": " + c.value + " (a whole number from 1 to " + c.max + " is expected)\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(dir.path() / "server.db"));
    }
}

}  // namespace
