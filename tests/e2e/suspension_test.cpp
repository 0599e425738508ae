// The suspension of an account, written into the ledger from outside while
// servers run (as the operator's tool does): within a few seconds every
// server refuses the account's new games and logins, and once the suspension
// is lifted the account plays again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"
#include "kit/postgres_kit.hpp"

using namespace e2e;

namespace {

// Sends `line` until the reply begins with `expected`, for up to 15 s; the
// last reply.
std::string poll_until(TlsClient& client, const std::string& line, const std::string& expected) {
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    std::string reply;
    do {
        reply = client.request(line).value_or("<no reply>");
        if (reply.starts_with(expected)) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < give_up);
    return reply;
}

// Alice, logged in on every server, is suspended through `ledger` and then
// let back: each server refuses and then serves her new games and logins.
void suspend_and_lift(const std::vector<ServerProcess*>& servers, LedgerCheck& ledger) {
    std::vector<std::unique_ptr<TlsClient>> players;
    for (ServerProcess* server : servers) {
        auto& player = players.emplace_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(player->connect(server->port()));
        if (players.size() == 1) ASSERT_TRUE(register_and_login(*player, "alice", "pw"));
        ASSERT_EQ(player->request("AUTH alice pw").value_or(""), "OK alice");
        ASSERT_TRUE(player->request("PLAY_START slots 1").value_or("").starts_with("GAME_RESULT"));
    }
    for (const bool suspended : {true, false}) {
        SCOPED_TRACE(suspended ? "suspended" : "lifted");
        ledger.exec(std::string("UPDATE users SET suspended_reason = ") + (suspended ? "'chargeback'" : "NULL") +
                    " WHERE username = 'alice'");
        const std::string game = suspended ? "ERROR Account suspended" : "GAME_RESULT";
        const std::string login = suspended ? "ERROR Account suspended" : "OK alice";
        for (std::size_t i = 0; i < servers.size(); ++i) {
            EXPECT_TRUE(poll_until(*players[i], "PLAY_START slots 1", game).starts_with(game));
            TlsClient newcomer;
            ASSERT_TRUE(newcomer.connect(servers[i]->port()));
            EXPECT_EQ(newcomer.request("AUTH alice pw").value_or(""), login);
        }
    }
    ledger.expect_conserved("alice");
}

TEST(Suspension, ASqliteServerTakesItUpWithinSeconds) {
    ServerProcess server;
    ASSERT_TRUE(server.started()) << server.err();
    LedgerCheck ledger(server.dir() / "server.db");
    suspend_and_lift({&server}, ledger);
}

TEST(Suspension, EveryServerOnOnePostgresLedgerTakesItUp) {
    auto uri = quorsa::kit::fresh_postgres_database();
    ASSERT_TRUE(uri) << uri.error();
    ServerProcess first(ServerConfig{.server_db = *uri});
    ServerProcess second(ServerConfig{.server_db = *uri});
    ASSERT_TRUE(first.started()) << first.err();
    ASSERT_TRUE(second.started()) << second.err();
    LedgerCheck ledger(*uri);
    suspend_and_lift({&first, &second}, ledger);
}

}  // namespace
