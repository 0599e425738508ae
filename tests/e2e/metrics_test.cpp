// The metrics listener of the real server: a scrape in the Prometheus text
// format whose counters move by exactly one play and its stake after a slots
// play, 404 for any other path, a bounded request, and a start-up that fails
// when the address cannot be bound.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"

using namespace e2e;

namespace {

using quorsa::kit::tcp_exchange;

std::string body_of(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// The samples of an exposition text by series ("name{labels}"), after
// checking its shape: every line a comment or `name{labels} value`, the
// HELP and TYPE lines of a metric before its samples, and every histogram's
// buckets cumulative with le="+Inf" equal to its _count.
std::map<std::string, double> parse_exposition(const std::string& text) {
    static const std::regex sample_line(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_]+="[^"]*"(,[a-zA-Z_]+="[^"]*")*\})? (\S+))");
    static const std::regex comment_line(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))");
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::map<std::string, double> previous_bucket;
    std::istringstream lines(text);
    EXPECT_TRUE(text.ends_with("\n"));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, comment_line)) {
            if (match[1] == "HELP") {
                helped.insert(match[2].str());
            } else {
                types[match[2].str()] = match[3].str();
            }
            continue;
        }
        if (!std::regex_match(line, match, sample_line)) {
            ADD_FAILURE() << "not a sample line: " << line;
            continue;
        }
        const std::string name = match[1].str();
        std::string family = name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string base = name.substr(0, name.size() - std::string(suffix).size());
            if (name.ends_with(suffix) && types.contains(base) && types[base] == "histogram") family = base;
        }
        EXPECT_TRUE(types.contains(family) && helped.contains(family)) << "no HELP and TYPE before " << line;
        const double value = std::stod(match[4].str());
        samples[name + match[2].str()] = value;
        if (name == family + "_bucket") {
            EXPECT_GE(value, previous_bucket[family]) << "buckets not cumulative: " << line;
            previous_bucket[family] = value;
        }
    }
    for (const auto& [family, type] : types) {
        if (type != "histogram") continue;
        EXPECT_EQ(samples.at(family + "_bucket{le=\"+Inf\"}"), samples.at(family + "_count")) << family;
    }
    return samples;
}

ServerConfig with_metrics(const std::string& address) {
    return ServerConfig{.args = {"-p", "0"},
                        .server_db = std::string("server.db"),
                        .with_identity = true,
                        .env = {{"SERVER_METRICS", address}},
                        .prepare = {}};
}

}  // namespace

TEST(Metrics, AScrapeMovesByExactlyOneSlotsPlayAndItsStake) {
    ServerProcess server(with_metrics("127.0.0.1:0"));
    ASSERT_TRUE(server.started()) << server.err();
    const std::uint16_t port = metrics_port(server);
    ASSERT_NE(port, 0) << server.out();
    TlsClient alice;
    ASSERT_TRUE(alice.connect(server.port()));
    ASSERT_TRUE(register_and_login(alice, "alice", "pw"));

    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string first = tcp_exchange(port, request);
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_NE(first.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << first;
    const auto before = parse_exposition(body_of(first));

    const auto reply = alice.request("PLAY_START slots 10");
    ASSERT_TRUE(reply && reply->starts_with("GAME_RESULT ")) << reply.value_or("(nothing)");
    // GAME_RESULT <session> <winnings> ...
    const auto winnings_at = reply->find(' ', std::string("GAME_RESULT ").size()) + 1;
    const double winnings = std::stod(reply->substr(winnings_at, reply->find(' ', winnings_at) - winnings_at));

    const auto after = parse_exposition(body_of(tcp_exchange(port, request)));
    ASSERT_EQ(after.size(), before.size());
    std::map<std::string, double> moved;
    for (const auto& [series, value] : after) {
        if (value != before.at(series)) moved[series] = value - before.at(series);
    }
    EXPECT_EQ(moved.at("quorsa_plays_total{game=\"slots\"}"), 1);
    EXPECT_EQ(moved.at("quorsa_wagered_units_total{game=\"slots\"}"), 10);
    const std::string paid = "quorsa_paid_units_total{game=\"slots\"}";
    EXPECT_EQ(moved.contains(paid) ? moved.at(paid) : 0, winnings);
    EXPECT_EQ(moved.at("quorsa_play_commit_seconds_count"), 1);
    EXPECT_EQ(moved.at("quorsa_ledger_batch_operations_sum"), 1);  // the play's one write
    for (const char* game : {"blackjack", "crash", "roulette"}) {
        EXPECT_FALSE(moved.contains("quorsa_plays_total{game=\"" + std::string(game) + "\"}")) << game;
    }
    EXPECT_EQ(after.at("quorsa_connections_open"), 1);
    EXPECT_EQ(after.at("quorsa_logins_total{result=\"ok\"}"), 1);
    EXPECT_EQ(after.at("quorsa_reservations_open"), 0);
}

// Many players at once: every play is answered as if it were alone and
// recorded once, and the writes of several connections share commits.
TEST(Metrics, PlaysOfManyConnectionsAtOnceShareCommits) {
    ServerProcess server(with_metrics("127.0.0.1:0"));
    ASSERT_TRUE(server.started()) << server.err();
    const std::uint16_t port = metrics_port(server);
    ASSERT_NE(port, 0) << server.out();
    constexpr int players = 16;
    constexpr int plays = 25;
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < players; ++i) {
        clients.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(clients.back()->connect(server.port()));
        ASSERT_TRUE(register_and_login(*clients.back(), "p" + std::to_string(i), "pw"));
    }
    const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
    const auto before = parse_exposition(body_of(tcp_exchange(port, request)));

    std::vector<std::string> problems(players);
    std::vector<std::thread> threads;
    for (int i = 0; i < players; ++i) {
        threads.emplace_back([&, i] {
            // GAME_RESULT <session> <winnings> <bet> <balance> ...: each balance
            // follows from the one before, whatever the others do meanwhile.
            std::int64_t balance = 1000;
            for (int n = 0; n < plays && problems[i].empty(); ++n) {
                const auto reply = clients[i]->request("PLAY_START slots 3");
                std::istringstream words(reply.value_or(""));
                std::string head, session;
                std::int64_t winnings = 0, bet = 0, after = 0;
                if (!(words >> head >> session >> winnings >> bet >> after) || head != "GAME_RESULT" || bet != 3 ||
                    after != balance - bet + winnings) {
                    problems[i] = reply.value_or("(no reply)");
                }
                balance = after;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < players; ++i) EXPECT_EQ(problems[i], "") << "p" << i;

    const auto after = parse_exposition(body_of(tcp_exchange(port, request)));
    const double writes =
        after.at("quorsa_ledger_batch_operations_sum") - before.at("quorsa_ledger_batch_operations_sum");
    const double commits =
        after.at("quorsa_ledger_batch_operations_count") - before.at("quorsa_ledger_batch_operations_count");
    EXPECT_EQ(writes, players * plays);
    EXPECT_LT(commits, writes);
    LedgerCheck ledger(server.dir() / "server.db");
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays"), players * plays);
    for (int i = 0; i < players; ++i) ledger.expect_conserved("p" + std::to_string(i));
}

TEST(Metrics, OnlyGetMetricsIsServedAndARequestIsBounded) {
    ServerProcess server(with_metrics("127.0.0.1:0"));
    ASSERT_TRUE(server.started()) << server.err();
    const std::uint16_t port = metrics_port(server);
    ASSERT_NE(port, 0) << server.out();
    EXPECT_TRUE(tcp_exchange(port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(tcp_exchange(port, "GET /metrics.json HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
    // A head that never ends is cut off at 4 KiB.
    const std::string endless = "GET /metrics HTTP/1.1\r\nX-Padding: " + std::string(8192, 'a');
    EXPECT_TRUE(tcp_exchange(port, endless).starts_with("HTTP/1.1 431 ")) << "cut off";
    // A client that sends nothing is dropped after the time-out, and the
    // next scrape is served.
    const int silent = quorsa::kit::tcp_connect(port);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(tcp_exchange(port, "GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    char byte = 0;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);  // closed without an answer
    ::close(silent);
}

// Idle connections hold up no scrape: it is answered while they are all
// still open, waiting out their own time-outs; and a version of HTTP other
// than 1.0 and 1.1 is refused.
TEST(Metrics, IdleConnectionsDoNotDelayAScrape) {
    ServerProcess server(with_metrics("127.0.0.1:0"));
    ASSERT_TRUE(server.started()) << server.err();
    const std::uint16_t port = metrics_port(server);
    ASSERT_NE(port, 0) << server.out();
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(quorsa::kit::tcp_connect(port));
        ASSERT_GE(idle.back(), 0);
    }
    // One of them has sent half a request head.
    ASSERT_EQ(::send(idle[0], "GET /metr", 9, MSG_NOSIGNAL), 9);
    EXPECT_TRUE(tcp_exchange(port, "GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(tcp_exchange(port, "GET /metrics HTTP/2.0\r\n\r\n").starts_with("HTTP/1.1 505 "));
    EXPECT_TRUE(tcp_exchange(port, "GET /metrics HTTP/1.1 junk\r\n\r\n").starts_with("HTTP/1.1 400 "));
    for (const int fd : idle) {
        // Still open: nothing to read yet, and no end of stream.
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    }
    for (const int fd : idle) {
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // then closed, without an answer
        ::close(fd);
    }
}

TEST(Metrics, AnAddressThatCannotBeBoundFailsTheStart) {
    // A first server holds the address.
    ServerProcess first(with_metrics("127.0.0.1:0"));
    ASSERT_TRUE(first.started()) << first.err();
    const std::string in_use = "127.0.0.1:" + std::to_string(metrics_port(first));

    ServerProcess second(with_metrics(in_use));
    EXPECT_EQ(second.wait_exit(10s), 1);
    EXPECT_EQ(second.err(), "Failed to bind metrics to " + in_use + ": Address already in use\n");
    EXPECT_EQ(second.out(), "");
}
