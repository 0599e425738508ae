// The real server as an operator runs it: behind a load balancer that speaks
// the PROXY protocol, with health checks on the metrics listener, with time
// stamps on its log lines, and on a PostgreSQL ledger that stalls, goes
// away and comes back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"
#include "kit/fault_proxy.hpp"
#include "kit/postgres_kit.hpp"

using namespace e2e;
using quorsa::kit::FaultProxy;
using quorsa::kit::tcp_exchange;

namespace {

// The status line and the body of the answer to GET `path`.
std::string get(std::uint16_t port, const std::string& path) {
    const std::string response = tcp_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto status_end = response.find("\r\n");
    const auto body = response.find("\r\n\r\n");
    if (status_end == std::string::npos || body == std::string::npos) return response;
    return response.substr(0, status_end) + " | " + response.substr(body + 4);
}

constexpr const char* ready = "HTTP/1.1 200 OK | ready\n";

std::string v2_tcp4(std::initializer_list<int> source, int port) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    for (int byte : {0x21, 0x11, 0x00, 0x0C}) header += static_cast<char>(byte);
    for (int byte : source) header += static_cast<char>(byte);
    for (int byte : {127, 0, 0, 1}) header += static_cast<char>(byte);
    header += static_cast<char>(port >> 8);
    header += static_cast<char>(port & 0xFF);
    header += static_cast<char>(0x2D);
    header += static_cast<char>(0x05);
    return header;
}

}  // namespace

// Connections from the listed balancer (127.0.0.1) name their players in a
// v1 or a v2 header: each player address has its own cap, and the log and
// the login delays know the player. A header from another address, or a
// balancer's connection without one, is closed.
TEST(Operations, ThePlayersBehindALoadBalancerAreTheirOwnAddresses) {
    ServerProcess server(ServerConfig{.env = {{"SERVER_PROXY_PROTOCOL", "127.0.0.1"},
                                              {"SERVER_MAX_CONNECTIONS_PER_ADDRESS", "1"}}});
    ASSERT_TRUE(server.started()) << server.err();
    const std::string alice_header = "PROXY TCP4 203.0.113.7 127.0.0.1 51000 11525\r\n";
    TlsClient alice, bob;
    ASSERT_TRUE(alice.connect(server.port(), 10s, "", alice_header)) << server.err();
    ASSERT_TRUE(bob.connect(server.port(), 10s, "", v2_tcp4({198, 51, 100, 9}, 40000))) << server.err();
    ASSERT_TRUE(register_and_login(alice, "alice", "pw"));
    ASSERT_TRUE(register_and_login(bob, "bob", "pw"));
    EXPECT_TRUE(server.wait_for_out("[alice @ 203.0.113.7:51000] Sent: OK alice")) << server.out();
    EXPECT_TRUE(server.wait_for_out("[bob @ 198.51.100.9:40000] Sent: OK bob")) << server.out();

    struct Refused {
        std::string name;
        std::string source;
        std::string preface;
        std::string logged;
    };
    const std::vector<Refused> cases = {
        {"a second connection of alice's address", "", "PROXY TCP4 203.0.113.7 127.0.0.1 51001 11525\r\n",
         "Refused a connection from 203.0.113.7: 1 connections from that address already open"},
        {"a header from an unlisted address", "127.0.0.2", alice_header,
         "a PROXY protocol header from an address not in SERVER_PROXY_PROTOCOL"},
        {"the balancer without a header", "", "", "Closed a connection from load balancer 127.0.0.1:"},
        {"a hostile header", "", "PROXY TCP4 203.0.113.999 127.0.0.1 1 2\r\n",
         "PROXY protocol v1 header with an invalid address"},
    };
    for (const auto& test : cases) {
        TlsClient refused;
        EXPECT_FALSE(refused.connect(server.port(), 10s, test.source, test.preface)) << test.name;
        EXPECT_TRUE(server.wait_for_err(test.logged)) << test.name << "\n" << server.err();
    }
    // A failed handshake names the player.
    const int garbage = quorsa::kit::tcp_connect(server.port());
    ASSERT_GE(garbage, 0);
    const std::string hostile = "PROXY TCP4 192.0.2.1 127.0.0.1 7 11525\r\nnot TLS at all\r\n\r\n";
    ASSERT_EQ(::send(garbage, hostile.data(), hostile.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hostile.size()));
    EXPECT_TRUE(server.wait_for_err(" from 192.0.2.1:7\n")) << server.err();
    EXPECT_TRUE(std::regex_search(server.err(), std::regex("(^|\n)TLS handshake failed: [^\n]+ from 192\\.0\\.2\\.1:7\n")))
        << server.err();
    ::close(garbage);
    // Those refused took nothing from the players already in.
    EXPECT_EQ(alice.request("PING"), "PONG");
    EXPECT_EQ(bob.request("PING"), "PONG");

    // A third player guesses alice's password. The server lets an address
    // fail 5 times at no cost, then delays its next attempt by 250 ms,
    // doubling with each failure up to 4 s: the 9th guess waits 2 s, and
    // its next one would wait 4 s. Alice's address owes nothing for that.
    // Her "pw" is stored again at bcrypt's lowest cost, so that the time of
    // her login is all waiting and no hashing, however busy the machine.
    LedgerCheck ledger(server.dir() / "server.db");
    ledger.exec("UPDATE users SET hashed_password = '$2b$04$B1ZOZcFKeZc5ASDOtKjzvefijIBUwSOJYKSvtJN1FKyCUtWtxfcA.' "
                "WHERE username = 'alice'");
    TlsClient guesser;
    ASSERT_TRUE(guesser.connect(server.port(), 10s, "", "PROXY TCP4 192.0.2.66 127.0.0.1 52000 11525\r\n"))
        << server.err();
    // The time `line` takes to be answered on `client` with `reply`.
    const auto timed = [](TlsClient& client, const std::string& line, const std::string& reply) {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(client.request(line, 60s), reply) << line;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    };
    std::chrono::milliseconds last_guess{};
    for (int guess = 1; guess <= 9; ++guess) {
        last_guess = timed(guesser, "AUTH alice guess" + std::to_string(guess), "ERROR Invalid credentials");
    }
    EXPECT_GE(last_guess, 2000ms);
    EXPECT_LT(timed(alice, "AUTH alice pw", "OK alice"), 2000ms);
}

// SERVER_LOG_TIMESTAMPS=1 begins every line with its UTC time to the
// millisecond; without it the lines are as they were.
TEST(Operations, LogLinesCarryTheirTimeWhenAsked) {
    struct Case {
        std::string setting;
        std::string listening;  // the pattern of the listening line
    };
    const std::vector<Case> cases = {
        {"1", R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z Server listening on 127\.0\.0\.1:\d+ \(TLS enabled\))"},
        {"", R"(Server listening on 127\.0\.0\.1:\d+ \(TLS enabled\))"},
    };
    for (const auto& test : cases) {
        ServerProcess server(ServerConfig{.env = {{"SERVER_LOG_TIMESTAMPS", test.setting}}});
        ASSERT_TRUE(server.started()) << server.err();
        TlsClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(register_and_login(client, "alice", "pw"));
        ASSERT_TRUE(server.wait_for_out("Received: AUTH"));
        const std::regex listening(test.listening);
        const std::regex stamped(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z \S.*)");
        std::istringstream lines(server.out());
        int count = 0;
        bool listened = false;
        for (std::string line; std::getline(lines, line); ++count) {
            EXPECT_EQ(std::regex_match(line, stamped), !test.setting.empty()) << line;
            listened = listened || std::regex_match(line, listening);
        }
        EXPECT_TRUE(listened) << test.setting << "\n" << server.out();
        EXPECT_GE(count, 3);
    }
}

// The health checks on a SQLite ledger: live and ready while serving; not
// ready, and saying why, while a stop drains the open games.
TEST(Operations, HealthChecksTellADrainFromAServingServer) {
    ServerProcess server(ServerConfig{.env = {{"SERVER_METRICS", "127.0.0.1:0"}, {"SERVER_DRAIN_SECONDS", "20"}}});
    ASSERT_TRUE(server.started()) << server.err();
    const std::uint16_t port = metrics_port(server);
    ASSERT_NE(port, 0) << server.out();
    EXPECT_EQ(get(port, "/health/live"), "HTTP/1.1 200 OK | ok\n");
    EXPECT_EQ(get(port, "/health/ready"), ready);

    TlsClient player;
    ASSERT_TRUE(player.connect(server.port()));
    ASSERT_TRUE(register_and_login(player, "alice", "pw"));
    const std::string hand = open_blackjack_hand(player);
    ASSERT_FALSE(hand.empty());
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_for_out("Shutting down:")) << server.out();
    EXPECT_EQ(get(port, "/health/ready"), "HTTP/1.1 503 Service Unavailable | draining\n");
    EXPECT_EQ(get(port, "/health/live"), "HTTP/1.1 200 OK | ok\n");
    // The hand ends; the stop completes.
    ASSERT_TRUE(player.request("BLACKJACK_ACTION " + hand + " stand").has_value());
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// On PostgreSQL through a fault proxy: not ready while the database stalls
// or cannot be reached, and a login then hears that the service is
// unavailable rather than that the account is gone; ready again once it is
// back; and a clean stop takes the server's lease row with it.
TEST(Operations, HealthChecksFollowAPostgresLedgerAndACleanStopEndsTheLease) {
    auto postgres = quorsa::kit::PostgresEnvironment::server();
    ASSERT_TRUE(postgres) << postgres.error();
    auto uri = (*postgres)->fresh_database();
    ASSERT_TRUE(uri) << uri.error();
    auto proxy = FaultProxy::start((*postgres)->port());
    ASSERT_TRUE(proxy) << proxy.error();
    const auto from = uri->find("@/") + 2;
    const std::string proxied = std::string("postgresql://") + quorsa::kit::PostgresServer::user + "@127.0.0.1:" +
                                std::to_string((*proxy)->port()) + "/" + uri->substr(from, uri->find('?') - from);

    ServerProcess server(ServerConfig{.server_db = proxied, .env = {{"SERVER_METRICS", "127.0.0.1:0"}}});
    ASSERT_TRUE(server.started()) << server.err();
    const std::uint16_t port = metrics_port(server);
    ASSERT_NE(port, 0) << server.out();
    EXPECT_EQ(get(port, "/health/ready"), ready);
    TlsClient player;
    ASSERT_TRUE(player.connect(server.port()));
    ASSERT_EQ(player.request("REGISTER alice pw"), "REGISTERED alice");

    (*proxy)->stall();
    EXPECT_EQ(get(port, "/health/ready"), "HTTP/1.1 503 Service Unavailable | ledger: no answer within 1 s\n");
    // The check still in flight is the one a second asker waits for.
    EXPECT_EQ(get(port, "/health/ready"), "HTTP/1.1 503 Service Unavailable | ledger: no answer within 1 s\n");
    EXPECT_EQ(get(port, "/health/live"), "HTTP/1.1 200 OK | ok\n");
    (*proxy)->partition();
    const std::string unreachable = get(port, "/health/ready");
    EXPECT_TRUE(unreachable.starts_with("HTTP/1.1 503 Service Unavailable | ledger: ")) << unreachable;
    EXPECT_EQ(unreachable.find("no answer"), std::string::npos) << unreachable;
    EXPECT_EQ(player.request("AUTH alice pw"), "ERROR Service temporarily unavailable");
    EXPECT_TRUE(server.wait_for_err("Failed to look up user alice: ")) << server.err();

    (*proxy)->pass();
    EXPECT_EQ(player.request("AUTH alice pw"), "OK alice");
    EXPECT_EQ(get(port, "/health/ready"), ready);
    const std::string leases = "SELECT COUNT(*) FROM server_leases";
    EXPECT_EQ(LedgerCheck(*uri).integer(leases), 1);

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    EXPECT_EQ(LedgerCheck(*uri).integer(leases), 0) << server.err();
}
