// A graceful stop of the real server: SIGTERM stops new connections and new
// games while the open ones may finish; the games still open when the grace
// period ends are voided with their stakes paid back; every connection is
// closed with a close_notify and the process exits 0 with the ledger whole. A
// second signal stops at once, like a kill.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <vector>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"

using namespace e2e;

namespace {

nlohmann::json record(const std::string& line) {
    return nlohmann::json::parse(line.substr(line.find(' ') + 1), nullptr, false);
}

ServerConfig drain_config(const fs::path& db, int drain_seconds) {
    return ServerConfig{.args = {"-p", "0"},
                        .server_db = db.string(),
                        .with_identity = true,
                        .env = {{"SERVER_DRAIN_SECONDS", std::to_string(drain_seconds)}},
                        .prepare = {}};
}

}  // namespace

TEST(Drain, OpenGamesFinishOrAreVoidedAndEveryConnectionClosesCleanly) {
    TempDir data;
    const fs::path db = data.path() / "ledger.db";
    // Long enough for the commands below on a loaded machine, where one
    // commit may take a second or two.
    constexpr int grace_seconds = 8;
    ServerProcess server(drain_config(db, grace_seconds));
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient alice, bob, carol;
    for (auto [client, name] : {std::pair{&alice, "alice"}, {&bob, "bob"}, {&carol, "carol"}}) {
        ASSERT_TRUE(client->connect(server.port()));
        ASSERT_TRUE(register_and_login(*client, name, "pw"));
    }
    const std::string alice_hand = open_blackjack_hand(alice, 100);
    const std::string bob_hand = open_blackjack_hand(bob, 50);
    ASSERT_FALSE(alice_hand.empty());
    ASSERT_FALSE(bob_hand.empty());
    // Bob's balance with his stake parked (a natural before may have paid him).
    const auto bob_info = bob.request("INFO");
    ASSERT_TRUE(bob_info && bob_info->starts_with("INFO bob ")) << bob_info.value_or("(nothing)");
    const std::int64_t bob_parked_balance = std::stoll(bob_info->substr(bob_info->rfind(' ') + 1));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_for_out("Shutting down: 3 connections, 2 open games; waiting up to " +
                                    std::to_string(grace_seconds) + " s\n"))
        << server.out();

    // No new connection, no new game; everything else works.
    TlsClient late;
    EXPECT_FALSE(late.connect(server.port(), 2s));
    EXPECT_EQ(carol.request("PLAY_START slots 10"), "ERROR Server is shutting down");
    EXPECT_EQ(alice.request("PLAY_START crash 10"), "ERROR Server is shutting down");
    EXPECT_EQ(carol.request("PING"), "PONG");
    EXPECT_EQ(carol.request("INFO").value_or("").substr(0, 11), "INFO carol ");
    // alice finishes her hand; bob leaves his open.
    const auto stood = alice.request("BLACKJACK_ACTION " + alice_hand + " stand");
    ASSERT_TRUE(stood && stood->starts_with("BLACKJACK_STATE ")) << stood.value_or("(nothing)");
    EXPECT_EQ(record(*stood).value("phase", ""), "done");

    // The grace period runs out for bob's hand, and every connection is closed.
    EXPECT_EQ(server.wait_exit(std::chrono::seconds(grace_seconds) + 10s), 0) << server.err();
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(grace_seconds));
    for (TlsClient* client : {&alice, &bob, &carol}) {
        EXPECT_EQ(client->read_line(5s), std::nullopt);
        EXPECT_TRUE(client->saw_close_notify());
    }
    EXPECT_NE(server.out().find("Stopped: 1 games finished, 1 voided\n"), std::string::npos) << server.out();

    LedgerCheck ledger(db);
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 0);
    EXPECT_EQ(ledger.text("SELECT username || ' ' || bet_amount || ' ' || winnings || ' ' || "
                          "json_extract(details, '$.result') || ' ' || json_extract(details, '$.reason') "
                          "FROM plays WHERE session_id = '" +
                          bob_hand + "'"),
              "bob 50 50 voided server_shutdown");
    EXPECT_EQ(ledger.integer("SELECT balance FROM users WHERE username = 'bob'"), bob_parked_balance + 50);
    EXPECT_NE(
        ledger.text("SELECT json_extract(details, '$.result') FROM plays WHERE session_id = '" + alice_hand + "'"),
        "voided");
    for (const char* name : {"alice", "bob", "carol"}) ledger.expect_conserved(name);
    const RunResult audit = run_program(QUORSA_AUDIT_BINARY, data.path(), {db.string()}, std::nullopt);
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
}

TEST(Drain, TheServerStopsAsSoonAsTheLastOpenGameHasEnded) {
    TempDir data;
    const fs::path db = data.path() / "ledger.db";
    ServerProcess server(drain_config(db, 120));
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient alice, idle;
    ASSERT_TRUE(alice.connect(server.port()));
    ASSERT_TRUE(idle.connect(server.port()));  // a guest: it holds no game, so it holds up nothing
    ASSERT_TRUE(register_and_login(alice, "alice", "pw"));
    const std::string hand = open_blackjack_hand(alice, 100);
    ASSERT_FALSE(hand.empty());

    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    ASSERT_TRUE(server.wait_for_out("Shutting down: 2 connections, 1 open games; waiting up to 120 s\n"))
        << server.out();
    const auto forfeited = alice.request("BLACKJACK_ACTION " + hand + " forfeit");
    ASSERT_TRUE(forfeited && forfeited->starts_with("BLACKJACK_STATE ")) << forfeited.value_or("(nothing)");
    EXPECT_EQ(server.wait_exit(10s), 0) << server.err();
    EXPECT_NE(server.out().find("Stopped: 1 games finished, 0 voided\n"), std::string::npos) << server.out();
    EXPECT_EQ(idle.read_line(5s), std::nullopt);
    EXPECT_TRUE(idle.saw_close_notify());
    LedgerCheck(db).expect_conserved("alice");
}

TEST(Drain, ASecondSignalStopsAtOnceAndLeavesTheGamesToTheNextStart) {
    TempDir data;
    const fs::path db = data.path() / "ledger.db";
    {
        ServerProcess server(drain_config(db, 120));
        ASSERT_TRUE(server.started()) << server.err();
        TlsClient alice;
        ASSERT_TRUE(alice.connect(server.port()));
        ASSERT_TRUE(register_and_login(alice, "alice", "pw"));
        ASSERT_FALSE(open_blackjack_hand(alice, 100).empty());

        ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
        ASSERT_TRUE(server.wait_for_out("Shutting down: 1 connections, 1 open games")) << server.out();
        ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
        // Killed by the signal, as a kill would end it: no orderly exit status.
        EXPECT_EQ(server.wait_exit(5s), -1);
        EXPECT_TRUE(server.wait_for_err("Stopped at once by a second signal: 1 open games left to start-up recovery"))
            << server.err();
        EXPECT_EQ(server.out().find("Stopped: "), std::string::npos);
    }
    LedgerCheck ledger(db);
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 1);
    ledger.expect_conserved("alice");

    ServerProcess restarted(drain_config(db, 120));
    ASSERT_TRUE(restarted.started()) << restarted.err();
    EXPECT_NE(restarted.out().find("Settled 1 orphaned reservation(s) as abandoned after a restart"), std::string::npos)
        << restarted.out();
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 0);
    ledger.expect_conserved("alice");
}

// A stop while many REGISTERs wait for bcrypt (at its real cost): the ones
// still waiting are answered "ERROR Server is shutting down" instead of being
// hashed one after another, the process exits 0, and every account is either
// whole (it was answered REGISTERED) or not there at all.
TEST(Drain, RegistrationsWaitingForBcryptAreRefusedByTheStop) {
    TempDir data;
    const fs::path db = data.path() / "ledger.db";
    constexpr int connections = 64;
    ServerConfig config = drain_config(db, 1);
    config.env.emplace_back("SERVER_MAX_CONNECTIONS_PER_ADDRESS", std::to_string(connections));
    ServerProcess server(config);
    ASSERT_TRUE(server.started()) << server.err();
    std::vector<TlsClient> clients(connections);
    for (int i = 0; i < connections; ++i) ASSERT_TRUE(clients[i].connect(server.port())) << i;
    for (int i = 0; i < connections; ++i) {
        ASSERT_TRUE(clients[i].send_line("REGISTER user" + std::to_string(i) + " pw")) << i;
    }
    // Once one is answered, the others have long been read (each connection
    // waits for its line) and wait for a bcrypt slot (one per core).
    ASSERT_TRUE(server.wait_for_out("Sent: REGISTERED user", 60s)) << server.out();
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait_exit(60s), 0) << server.err();

    std::set<std::string> registered;
    int refused = 0;
    for (int i = 0; i < connections; ++i) {
        const std::string user = "user" + std::to_string(i);
        const auto reply = clients[i].read_line(5s);
        // A line the server had not read yet when it closed gets no answer.
        if (reply == "REGISTERED " + user) {
            registered.insert(user);
        } else if (reply) {
            EXPECT_EQ(*reply, "ERROR Server is shutting down") << user;
            ++refused;
        }
        if (reply) {
            EXPECT_EQ(clients[i].read_line(5s), std::nullopt) << user;
        }
        EXPECT_TRUE(clients[i].saw_close_notify()) << user;
    }
    EXPECT_GT(refused, 0);
    EXPECT_FALSE(registered.empty());
    LedgerCheck ledger(db);
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM users"), static_cast<std::int64_t>(registered.size()));
    for (const auto& user : registered) {
        EXPECT_EQ(ledger.integer("SELECT balance FROM users WHERE username = '" + user + "'"), 1000) << user;
        ledger.expect_conserved(user);
    }
    const RunResult audit = run_program(QUORSA_AUDIT_BINARY, data.path(), {db.string()}, std::nullopt);
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
}
