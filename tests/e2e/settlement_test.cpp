// Settlements that fail or are cut short, against the real server: a decided
// cash-out is paid by the next start of the server, and a connection that
// drops closes the open games of every user it logged in as.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"

using namespace e2e;

namespace {

nlohmann::json record(const std::string& line) {
    return nlohmann::json::parse(line.substr(line.find(' ') + 1), nullptr, false);
}

}  // namespace

// PLAY_START crash, then CRASH_CASHOUT at once, while every insert into
// `plays` fails: the cash-out is answered "ERROR Failed to update balance".
// After a kill and a restart, the payout decided at the cash-out is paid.
TEST(SettlementOverTls, ACashOutWhoseSettlementFailedIsPaidAtTheNextStart) {
    TempDir data;
    const fs::path db_path = data.path() / "ledger.db";
    const ServerConfig config{.args = {"-p", "0"}, .server_db = db_path.string(), .with_identity = true, .prepare = {}};
    std::string cashed_out;
    {
        ServerProcess server(config);
        ASSERT_TRUE(server.started()) << server.err();
        TlsClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(register_and_login(client, "alice", "pw"));
        LedgerCheck(db_path).exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON plays BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
        // A round whose crash point is 1.0 busts before any cash-out: try again.
        for (int attempt = 0; attempt < 20 && cashed_out.empty(); ++attempt) {
            auto start = client.request("PLAY_START crash 100");
            ASSERT_TRUE(start && start->starts_with("CRASH_START ")) << start.value_or("(nothing)");
            const std::string sid = record(*start).value("session_id", "");
            auto reply = client.request("CRASH_CASHOUT " + sid);
            ASSERT_TRUE(reply);
            if (reply->starts_with("CRASH_BUSTED ")) {
                // The bust is told although its settlement failed; the
                // cash-out then finds no round.
                EXPECT_EQ(client.read_line(), "ERROR Session not found");
                continue;
            }
            EXPECT_EQ(*reply, "ERROR Failed to update balance");
            cashed_out = sid;
        }
        ASSERT_FALSE(cashed_out.empty());
        EXPECT_TRUE(server.wait_for_err("Crash settlement failed for alice: disk on fire"));
        server.kill();
    }
    LedgerCheck ledger(db_path);
    ledger.exec("DROP TRIGGER refuse");
    const auto parked = ledger.integer("SELECT COUNT(*) FROM pending_plays");

    ServerProcess restarted(config);
    ASSERT_TRUE(restarted.started()) << restarted.err();
    EXPECT_NE(restarted.out().find("Settled " + std::to_string(parked) + " orphaned reservation(s)"), std::string::npos)
        << restarted.out();
    // A cash-out right after the start pays floor(100 x 1.00...) = 100.
    EXPECT_EQ(ledger.integer("SELECT winnings FROM plays WHERE session_id = '" + cashed_out + "'"), 100);
    EXPECT_EQ(ledger.text("SELECT json_extract(details, '$.phase') FROM plays WHERE session_id = '" + cashed_out + "'"),
              "cashed");
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 0);
    ledger.expect_conserved("alice");

    TlsClient client;
    ASSERT_TRUE(client.connect(restarted.port()));
    EXPECT_EQ(client.request("AUTH alice pw"), "OK alice");
    const auto info = client.request("INFO");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->substr(info->rfind(' ') + 1),
              std::to_string(ledger.integer("SELECT balance FROM users WHERE username = 'alice'")));
}

TEST(SettlementOverTls, ADroppedConnectionClosesTheGamesOfEveryUserItLoggedInAs) {
    ServerProcess server;
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(register_and_login(client, "alice", "pw"));
    // A hand of alice's that is still open (a natural is settled at once).
    std::string alice_hand;
    for (int attempt = 0; attempt < 20 && alice_hand.empty(); ++attempt) {
        auto start = client.request("PLAY_START blackjack 100");
        ASSERT_TRUE(start && start->starts_with("BLACKJACK_STATE ")) << start.value_or("(nothing)");
        if (record(*start).value("phase", "") == "player") alice_hand = record(*start).value("session_id", "");
    }
    ASSERT_FALSE(alice_hand.empty());
    ASSERT_TRUE(register_and_login(client, "bob", "pw"));
    const std::string peer = client.local_address();
    client.drop();
    ASSERT_TRUE(server.wait_for_out("[TLS Client disconnected] " + peer));

    LedgerCheck ledger(server.dir() / "server.db");
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 0);
    EXPECT_EQ(ledger.text("SELECT username || ' ' || bet_amount || ' ' || winnings || ' ' || "
                          "json_extract(details, '$.result') FROM plays WHERE session_id = '" +
                          alice_hand + "'"),
              "alice 100 0 forfeit");
    ledger.expect_conserved("alice");
    ledger.expect_conserved("bob");
}
