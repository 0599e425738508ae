// The server and ledger-audit on a PostgreSQL ledger: start-up against a
// database that cannot be reached or already made (no notices logged), a
// connection that breaks in the middle of a command, the plays of many
// players committed together, and the audit of the URI.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"
#include "e2e/slots_load.hpp"
#include "kit/postgres_kit.hpp"

using namespace e2e;

namespace {

std::string fresh_database() {
    auto uri = quorsa::kit::fresh_postgres_database();
    EXPECT_TRUE(uri) << uri.error();
    return uri.value_or("");
}

TEST(PostgresServer, AnUnreachableDatabaseStopsTheStartWithOneLine) {
    struct Case {
        std::string uri;
        std::string shown;  // the URI as the line shows it
    };
    const std::vector<Case> cases = {
        {"postgresql://quorsa@/ledger?host=/nonexistent-dir&port=1",
         "postgresql://quorsa@/ledger?host=/nonexistent-dir&port=1"},
        {"postgres://quorsa:secret@127.0.0.1:1/ledger?connect_timeout=2",
         "postgres://quorsa:***@127.0.0.1:1/ledger?connect_timeout=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        ServerProcess server(ServerConfig{.server_db = c.uri});
        EXPECT_EQ(server.wait_exit(), 1);
        const std::string err = server.err();
        EXPECT_TRUE(err.starts_with("Failed to open database " + c.shown + ": ")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find("secret"), std::string::npos);
        EXPECT_EQ(server.out(), "");
    }
}

TEST(PostgresServer, AServerStartedAgainOnItsLedgerPrintsNoNotices) {
    const std::string uri = fresh_database();
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        ServerProcess server(ServerConfig{.server_db = uri});
        ASSERT_TRUE(server.started()) << server.err();
        // The second start finds every table: PostgreSQL says so in notices,
        // which are no failures.
        EXPECT_EQ(server.err(), "");
    }
}

TEST(PostgresServer, AnInvalidPoolSizeStopsTheStart) {
    const std::string uri = fresh_database();
    ServerProcess server(ServerConfig{.server_db = uri, .env = {{"SERVER_DB_POOL", "0"}}});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), "Failed to open database " + uri +
                                ": Invalid SERVER_DB_POOL '0': expected a whole number from 1 to 512\n");
}

TEST(PostgresServer, ACommandWhoseConnectionBreaksIsAnErrorAndWritesNothing) {
    const std::string uri = fresh_database();
    ServerProcess server(ServerConfig{.server_db = uri, .env = {{"SERVER_DB_POOL", "2"}}});
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(register_and_login(client, "alice", "pw"));
    LedgerCheck ledger(uri);

    // The session that records a play is ended by the database itself, after
    // the stake was taken in the same transaction.
    ledger.exec(
        "CREATE FUNCTION cut() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$");
    ledger.exec("CREATE TRIGGER cut BEFORE INSERT ON plays FOR EACH ROW EXECUTE FUNCTION cut()");
    EXPECT_EQ(client.request("PLAY_START slots 5"), "ERROR Failed to update balance");
    EXPECT_TRUE(server.wait_for_err("Balance transaction failed for alice: "));
    EXPECT_EQ(ledger.integer("SELECT balance FROM users WHERE username = 'alice'"), 1000);
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays"), 0);

    // Service goes on, on a new connection, without a restart.
    ledger.exec("DROP TRIGGER cut ON plays");
    for (int i = 0; i < 5; ++i) {
        auto reply = client.request("PLAY_START slots 5");
        ASSERT_TRUE(reply && reply->starts_with("GAME_RESULT ")) << reply.value_or("no reply");
    }
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays"), 5);
    ledger.expect_conserved("alice");
}

TEST(PostgresServer, ThePlaysOfPlayersAtOnceShareCommitsAndEachIsBookedOnce) {
    const std::string uri = fresh_database();
    ServerProcess server(ServerConfig{.server_db = uri, .env = {{"SERVER_METRICS", "127.0.0.1:0"}}});
    ASSERT_TRUE(server.started()) << server.err();
    const std::uint16_t metrics = metrics_port(server);
    ASSERT_NE(metrics, 0) << server.out();
    SlotsLoad load({server.port()}, 16);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    load.stop();
    const auto plays = static_cast<double>(load.confirmed_since_mark());
    EXPECT_EQ(load.errors(), 0) << load.first_errors();
    LedgerCheck ledger(uri);
    load.expect_ledger_agrees(ledger);

    const std::string scrape = quorsa::kit::tcp_exchange(metrics, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto sample = [&](const std::string& name) {
        const auto at = scrape.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::atof(scrape.c_str() + at + name.size() + 2);
    };
    // Every play one booking, counted once; fewer commits than bookings.
    const double booked = sample("quorsa_ledger_batch_operations_sum");
    const double commits = sample("quorsa_ledger_batch_operations_count");
    EXPECT_GT(plays, 0);
    EXPECT_EQ(booked, plays) << scrape;
    EXPECT_GT(commits, 0) << scrape;
    EXPECT_LT(commits, booked) << "no commit booked two plays";
}

TEST(PostgresServer, LedgerAuditReadsTheUri) {
    const std::string uri = fresh_database();
    {
        ServerProcess server(ServerConfig{.server_db = uri});
        ASSERT_TRUE(server.started()) << server.err();
        TlsClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(register_and_login(client, "alice", "pw"));
        for (int i = 0; i < 3; ++i) {
            auto reply = client.request("PLAY_START slots 10");
            ASSERT_TRUE(reply && reply->starts_with("GAME_RESULT ")) << reply.value_or("");
        }
        auto hand = client.request("PLAY_START blackjack 10");
        ASSERT_TRUE(hand && hand->starts_with("BLACKJACK_STATE")) << hand.value_or("");
    }
    TempDir dir;
    const RunResult holds = run_program(QUORSA_AUDIT_BINARY, dir.path(), {uri}, std::nullopt);
    EXPECT_EQ(holds.status, 0) << holds.out << holds.err;
    EXPECT_TRUE(holds.out.starts_with("1 accounts checked, 0 failed; ")) << holds.out;

    LedgerCheck(uri).exec("UPDATE users SET balance = balance + 1 WHERE username = 'alice'");
    // From SERVER_DB as well, as for a file.
    const RunResult fails = run_program(QUORSA_AUDIT_BINARY, dir.path(), {}, uri);
    EXPECT_EQ(fails.status, 1) << fails.out << fails.err;
    EXPECT_TRUE(fails.out.starts_with("account 'alice': balance ")) << fails.out;

    const RunResult unreachable = run_program(QUORSA_AUDIT_BINARY, dir.path(),
                                              {"postgresql://quorsa@/x?host=/nonexistent-dir&port=1"}, std::nullopt);
    EXPECT_EQ(unreachable.status, 2);
    EXPECT_TRUE(unreachable.err.starts_with("Could not audit postgresql://quorsa@/x?host=/nonexistent-dir&port=1: "))
        << unreachable.err;
}

}  // namespace
