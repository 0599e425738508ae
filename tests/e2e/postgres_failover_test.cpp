// A failover of PostgreSQL under load, as the production layout has it: a
// primary with a synchronous standby, servers on the multi-host URI with
// target_session_attrs=read-write. The primary stops dead, the standby is
// promoted, and the servers serve again without a restart; the new primary
// holds every play a client was told of, and only those.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"
#include "e2e/slots_load.hpp"
#include "kit/postgres_server.hpp"

using namespace e2e;
using quorsa::kit::PostgresServer;
using Clock = std::chrono::steady_clock;

TEST(PostgresFailover, ThePromotedStandbyHoldsEveryConfirmedPlayAndTheServersGoOn) {
    auto pair = PostgresServer::start_replicated();
    ASSERT_TRUE(pair) << pair.error();
    PostgresServer& primary = *pair->primary;
    PostgresServer& standby = *pair->standby;
    ASSERT_TRUE(primary.run("postgres", "CREATE DATABASE failover"));
    const std::string user = PostgresServer::user;
    const std::string uri = "postgresql://" + user + "@127.0.0.1:" + std::to_string(primary.port()) + ",127.0.0.1:" +
                            std::to_string(standby.port()) + "/failover?target_session_attrs=read-write";

    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(std::make_unique<ServerProcess>(ServerConfig{.server_db = uri}));
        ASSERT_TRUE(servers.back()->started()) << servers.back()->err();
    }

    SlotsLoad load({servers[0]->port(), servers[1]->port()}, 4, std::chrono::seconds(40));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto crashed = primary.crash();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto promotion = standby.promote();
    load.mark();
    const auto resumed_by = Clock::now() + std::chrono::seconds(15);
    while (crashed && promotion && load.confirmed_since_mark() < 20 && Clock::now() < resumed_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    load.stop();
    ASSERT_TRUE(crashed) << crashed.error();
    ASSERT_TRUE(promotion) << promotion.error();

    EXPECT_GE(load.confirmed_since_mark(), 20u) << "service did not resume on the promoted standby";
    for (const auto& server : servers) EXPECT_FALSE(server->wait_exit(std::chrono::milliseconds(0)));

    const std::string new_primary = standby.uri("failover");
    LedgerCheck ledger(new_primary);
    // A play whose COMMIT met the crash was looked up on the new primary
    // before its reply: none is booked that its player was told failed.
    load.expect_ledger_agrees(ledger);
    TempDir dir;
    const RunResult audit = run_program(QUORSA_AUDIT_BINARY, dir.path(), {new_primary}, std::nullopt);
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
}
