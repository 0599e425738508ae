// The suspension of an account, written into the ledger from outside while
// servers run (by hand, or with the operator's tool): within a few seconds
// every server refuses the account's new games and logins, and once the
// suspension is lifted the account plays again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

// Writes alice's suspension (true) or lifts it (false).
using SetSuspension = std::function<void(bool suspended)>;

// By hand: the column, with SQL.
SetSuspension with_sql(LedgerCheck& ledger) {
    return [&ledger](bool suspended) {
        ledger.exec(std::string("UPDATE users SET suspended_reason = ") + (suspended ? "'chargeback'" : "NULL") +
                    " WHERE username = 'alice'");
    };
}

// With quorsa-admin on the ledger `db`: it says what it did in one line.
SetSuspension with_admin(const std::string& db) {
    return [db](bool suspended) {
        std::vector<std::string> args = {"--db", db, "--operator", "ops", suspended ? "suspend" : "unsuspend", "alice"};
        if (suspended) args.emplace_back("chargeback");
        TempDir tool;
        const RunResult run = run_program(QUORSA_ADMIN_BINARY, tool.path(), args, std::nullopt);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, suspended ? "suspend alice by ops: chargeback\n" : "unsuspend alice by ops\n");
    };
}

// Alice, logged in on every server, is suspended with `set` and then let
// back: each server refuses and then serves her new games and logins.
void suspend_and_lift(const std::vector<ServerProcess*>& servers, const SetSuspension& set, LedgerCheck& ledger) {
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
        set(suspended);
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

// Who writes the suspension, on the ledger seen through a check and named by
// its path or URI.
struct Writer {
    const char* name;
    SetSuspension (*make)(LedgerCheck& ledger, const std::string& db);
};

const Writer writers[] = {
    {"SQL", [](LedgerCheck& ledger, const std::string&) { return with_sql(ledger); }},
    {"quorsa-admin", [](LedgerCheck&, const std::string& db) { return with_admin(db); }},
};

TEST(Suspension, ASqliteServerTakesItUpWithinSeconds) {
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        ServerProcess server;
        ASSERT_TRUE(server.started()) << server.err();
        const std::string db = (server.dir() / "server.db").string();
        LedgerCheck ledger(db);
        suspend_and_lift({&server}, writer.make(ledger, db), ledger);
    }
}

TEST(Suspension, EveryServerOnOnePostgresLedgerTakesItUp) {
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        auto uri = quorsa::kit::fresh_postgres_database();
        ASSERT_TRUE(uri) << uri.error();
        ServerProcess first(ServerConfig{.server_db = *uri});
        ServerProcess second(ServerConfig{.server_db = *uri});
        ASSERT_TRUE(first.started()) << first.err();
        ASSERT_TRUE(second.started()) << second.err();
        LedgerCheck ledger(*uri);
        suspend_and_lift({&first, &second}, writer.make(ledger, *uri), ledger);
    }
}

}  // namespace
