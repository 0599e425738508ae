// Several servers on one PostgreSQL ledger: none abandons a live game of
// another, the games of one killed with SIGKILL are settled by a survivor
// within the lease, and a restart of PostgreSQL under load costs ERROR
// replies but neither money nor a restart of the servers.
//
// The kill test runs a few kills; with QUORSA_SOAK_SECONDS set it runs for
// that long instead (make soak SOAK_ENGINE=postgres), with stalls, partitions
// and a failover of the database besides the kills, and prints its figures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"
#include "e2e/slots_load.hpp"
#include "kit/fault_proxy.hpp"
#include "kit/postgres_kit.hpp"

using namespace e2e;
using quorsa::kit::FaultProxy;
using Clock = std::chrono::steady_clock;

namespace {

// A short lease, so that a dead server's games are settled within seconds.
constexpr int lease_seconds = 2;
// The bound for that lease: the lease, a quarter of it until the next sweep,
// and room for a busy machine.
constexpr auto settle_bound = std::chrono::milliseconds(lease_seconds * 1000 + lease_seconds * 250 + 2000);

ServerConfig on(const std::string& uri) {
    return ServerConfig{.server_db = uri, .env = {{"SERVER_DB_LEASE_SECONDS", std::to_string(lease_seconds)}}};
}

std::string fresh_database() {
    auto uri = quorsa::kit::fresh_postgres_database();
    EXPECT_TRUE(uri) << uri.error();
    return uri.value_or("");
}

// The ledger audit of `uri` holds (ledger-audit's status 0).
void expect_audit_holds(const std::string& uri) {
    TempDir dir;
    const RunResult audit = run_program(QUORSA_AUDIT_BINARY, dir.path(), {uri}, std::nullopt);
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
}

TEST(SeveralServers, NoServerAbandonsTheLiveGamesOfAnother) {
    const std::string uri = fresh_database();
    ServerProcess first(on(uri));
    ASSERT_TRUE(first.started()) << first.err();
    TlsClient alice;
    ASSERT_TRUE(alice.connect(first.port()));
    ASSERT_TRUE(register_and_login(alice, "alice", "pw"));
    const std::string hand = open_blackjack_hand(alice);
    ASSERT_FALSE(hand.empty());

    // A second server starts (and recovers) on the same ledger, and both
    // sweep for expired leases several times over.
    ServerProcess second(on(uri));
    ASSERT_TRUE(second.started()) << second.err();
    TlsClient bob;
    ASSERT_TRUE(bob.connect(second.port()));
    ASSERT_TRUE(register_and_login(bob, "bob", "pw"));
    const std::string other_hand = open_blackjack_hand(bob);
    ASSERT_FALSE(other_hand.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(lease_seconds * 1500));

    LedgerCheck ledger(uri);
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 2);
    // Naturals dealt on the way are recorded plays; nothing was abandoned.
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays WHERE details LIKE '%abandoned%'"), 0);
    EXPECT_EQ(ledger.integer("SELECT COUNT(DISTINCT owner) FROM pending_plays"), 2);
    EXPECT_EQ(first.out().find("Settled"), std::string::npos) << first.out();
    EXPECT_EQ(second.out().find("Settled"), std::string::npos) << second.out();

    // Both hands play on and end as ever.
    for (const auto& [client, session] :
         std::vector<std::pair<TlsClient*, std::string>>{{&alice, hand}, {&bob, other_hand}}) {
        const auto stood = client->request("BLACKJACK_ACTION " + session + " stand");
        ASSERT_TRUE(stood && stood->starts_with("BLACKJACK_STATE")) << stood.value_or("");
    }
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 0);
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays WHERE details LIKE '%abandoned%'"), 0);
    ledger.expect_conserved("alice");
    ledger.expect_conserved("bob");
    expect_audit_holds(uri);
}

TEST(SeveralServers, TheGamesOfAKilledServerAreSettledWithinTheLease) {
    const std::string uri = fresh_database();
    ServerProcess survivor(on(uri));
    ASSERT_TRUE(survivor.started()) << survivor.err();
    auto doomed = std::make_unique<ServerProcess>(on(uri));
    ASSERT_TRUE(doomed->started()) << doomed->err();
    TlsClient alice;
    ASSERT_TRUE(alice.connect(doomed->port()));
    ASSERT_TRUE(register_and_login(alice, "alice", "pw"));
    const std::string hand = open_blackjack_hand(alice);
    ASSERT_FALSE(hand.empty());
    // A second open hand rather than a crash round, which a low crash point
    // could end before the kill.
    TlsClient bob;
    ASSERT_TRUE(bob.connect(doomed->port()));
    ASSERT_TRUE(register_and_login(bob, "bob", "pw"));
    const std::string other_hand = open_blackjack_hand(bob, 25);
    ASSERT_FALSE(other_hand.empty());

    LedgerCheck ledger(uri);
    ASSERT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 2);
    doomed->kill();
    const auto killed = Clock::now();
    while (ledger.integer("SELECT COUNT(*) FROM pending_plays") != 0 && Clock::now() - killed < settle_bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 0) << "not settled within the bound";
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays WHERE details LIKE '%\"reason\":\"server_restart\"%'"), 2);
    EXPECT_EQ(ledger.text("SELECT game_type || ' ' || bet_amount || ' ' || winnings FROM plays WHERE session_id = '" +
                          hand + "'"),
              "blackjack 10 0");
    EXPECT_EQ(ledger.text("SELECT game_type || ' ' || bet_amount || ' ' || winnings FROM plays WHERE session_id = '" +
                          other_hand + "'"),
              "blackjack 25 0");
    EXPECT_TRUE(survivor.wait_for_out("Settled 2 orphaned reservation(s) of stopped servers as abandoned"))
        << survivor.out();
    ledger.expect_conserved("alice");
    ledger.expect_conserved("bob");
    expect_audit_holds(uri);

    // A server started again on the ledger serves the same player.
    doomed = std::make_unique<ServerProcess>(on(uri));
    ASSERT_TRUE(doomed->started()) << doomed->err();
    TlsClient again;
    ASSERT_TRUE(again.connect(doomed->port()));
    EXPECT_EQ(again.request("AUTH alice pw"), "OK alice");
    const auto played = again.request("PLAY_START slots 5");
    EXPECT_TRUE(played && played->starts_with("GAME_RESULT ")) << played.value_or("");
}

TEST(SeveralServers, AServerThatCannotRenewItsLeaseStartsNoNewGameUntilItDoes) {
    const std::string uri = fresh_database();
    ServerProcess server(on(uri));
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient alice;
    ASSERT_TRUE(alice.connect(server.port()));
    ASSERT_TRUE(register_and_login(alice, "alice", "pw"));
    const std::string unavailable = "ERROR Service temporarily unavailable";
    // Generous: a busy machine may hold a renewal back for seconds.
    const auto reply_becomes = [&](const std::string& command, auto&& wanted) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::string reply = alice.request(command).value_or("");
            if (wanted(reply) || Clock::now() > until) return reply;
            // A hand started: stood on (or already ended at the deal), so that
            // the next start may open one. Hands push nothing, so every line
            // read is the reply to the request before it.
            if (reply.starts_with("BLACKJACK_STATE")) {
                const auto state = nlohmann::json::parse(reply.substr(reply.find(' ') + 1), nullptr, false);
                (void)alice.request("BLACKJACK_ACTION " + state.value("session_id", std::string()) + " stand");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };

    // Renewals time out on the lease row, held from outside.
    LedgerCheck holder(uri);
    holder.exec("BEGIN; SELECT * FROM server_leases FOR UPDATE");
    EXPECT_EQ(reply_becomes("PLAY_START blackjack 10", [&](const std::string& r) { return r == unavailable; }),
              unavailable);
    EXPECT_EQ(alice.request("PLAY_START crash 10"), unavailable);
    const auto played = alice.request("PLAY_START slots 5");
    EXPECT_TRUE(played && played->starts_with("GAME_RESULT ")) << played.value_or("");

    holder.exec("COMMIT");
    const std::string started = reply_becomes("PLAY_START crash 10", [](const std::string& r) {
        return r.starts_with("CRASH_START");
    });
    EXPECT_TRUE(started.starts_with("CRASH_START")) << started;
    const std::string err = server.err();
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
        return n;
    };
    // Each change of the state is told once: one line when it began, one
    // when it ended (a busy machine may have held a renewal back before).
    const std::size_t at_risk = count("Ledger lease not renewed for half its length: new crash rounds and "
                                      "blackjack hands are refused until it is\n");
    EXPECT_GE(at_risk, 1u) << err;
    EXPECT_EQ(count("Ledger lease renewed: new crash rounds and blackjack hands are served again\n"), at_risk) << err;
}

TEST(SeveralServers, PostgresRestartedUnderLoadHealsWithoutARestartOfTheServers) {
    auto database = quorsa::kit::PostgresEnvironment::server();
    ASSERT_TRUE(database) << database.error();
    const std::string uri = fresh_database();
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(std::make_unique<ServerProcess>(on(uri)));
        ASSERT_TRUE(servers.back()->started()) << servers.back()->err();
    }

    // Players on both servers play slots all along.
    SlotsLoad load({servers[0]->port(), servers[1]->port()}, 4);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE((*database)->stop());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto restart = (*database)->restart();
    load.mark();
    const auto resumed_by = Clock::now() + std::chrono::seconds(20);
    while (restart && load.confirmed_since_mark() < 20 && Clock::now() < resumed_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    load.stop();
    ASSERT_TRUE(restart) << restart.error();

    EXPECT_GT(load.errors(), 0) << "no command met the database down";
    EXPECT_GE(load.confirmed_since_mark(), 20u) << "service did not resume";
    for (const auto& server : servers) EXPECT_FALSE(server->wait_exit(std::chrono::milliseconds(0)));
    // A play whose COMMIT met the stop was looked up once the database was
    // back, before its reply: none is booked that its player was told failed.
    LedgerCheck ledger(uri);
    load.expect_ledger_agrees(ledger);
    expect_audit_holds(uri);
}

// Two servers on one ledger, players on both (two of them on one shared
// account, one on each server), and one server or the other killed with
// SIGKILL at random moments and started again. After every kill the dead
// server's reservations are settled by the other within the bound, no game
// of the living one is abandoned, and the audit holds; at the end every play
// a server confirmed is in the ledger as confirmed.
//
// The soak adds faults of the database to the kills: the ledger is a primary
// with a synchronous standby, each server reaches both through fault proxies
// of its own, and besides kills it meets stalls and partitions of its path
// (a server cut off for longer than its lease may have its games settled by
// the other, which is allowed) and, once, a failover: the primary stopped
// dead and the standby promoted.
TEST(SeveralServers, MoneySurvivesKillsOfOneServerWhileTheOtherServes) {
    const char* soak = std::getenv("QUORSA_SOAK_SECONDS");
    const auto soak_for = std::chrono::seconds(soak != nullptr ? std::atoi(soak) : 0);
    const int short_form_kills = 4;

    std::optional<quorsa::kit::PostgresServer::Replicated> pair;
    std::array<std::vector<std::unique_ptr<FaultProxy>>, 2> paths;
    std::string uri;
    std::array<std::string, 2> server_uris;
    if (soak == nullptr) {
        uri = fresh_database();
        server_uris = {uri, uri};
    } else {
        auto replicated = quorsa::kit::PostgresServer::start_replicated();
        ASSERT_TRUE(replicated) << replicated.error();
        pair = std::move(*replicated);
        ASSERT_TRUE(pair->primary->run("postgres", "CREATE DATABASE soak"));
        const auto hosts = [](int first, int second) {
            return std::string("postgresql://") + quorsa::kit::PostgresServer::user + "@127.0.0.1:" +
                   std::to_string(first) + ",127.0.0.1:" + std::to_string(second) +
                   "/soak?target_session_attrs=read-write";
        };
        uri = hosts(pair->primary->port(), pair->standby->port());
        for (int server = 0; server < 2; ++server) {
            for (const int port : {pair->primary->port(), pair->standby->port()}) {
                auto proxy = FaultProxy::start(port);
                ASSERT_TRUE(proxy) << proxy.error();
                paths[server].push_back(std::move(*proxy));
            }
            server_uris[server] = hosts(paths[server][0]->port(), paths[server][1]->port());
        }
    }

    // Where the players find each server, and what it was when: generation g
    // of server i is the g-th process started as server i.
    struct Slot {
        std::unique_ptr<ServerProcess> process;
        int generation = 0;
    };
    std::mutex lock;
    std::array<Slot, 2> slots;
    for (int server = 0; server < 2; ++server) {
        slots[server].process = std::make_unique<ServerProcess>(on(server_uris[server]));
        ASSERT_TRUE(slots[server].process->started()) << slots[server].process->err();
    }
    const auto port_of = [&](int server, int& generation) -> std::uint16_t {
        std::lock_guard guard(lock);
        generation = slots[server].generation;
        return slots[server].process ? slots[server].process->port() : 0;
    };

    const std::vector<std::string> accounts = {"own0", "own1", "own2", "own3", "shared"};
    {
        TlsClient registrar;
        ASSERT_TRUE(registrar.connect(slots[0].process->port()));
        for (const auto& name : accounts)
            ASSERT_EQ(registrar.request("REGISTER " + name + " pw"), "REGISTERED " + name);
    }

    struct Confirmed {
        std::string user;
        std::string line;  // the game and amounts as the ledger should hold them
    };
    std::map<std::string, std::pair<int, int>> started;  // session -> (server, generation)
    std::map<std::string, Confirmed> confirmed;
    std::vector<std::string> problems;
    std::atomic<bool> stop{false};
    // Hands whose start got no reply: the kill came first. Their sessions
    // are unknown; the ledger may hold them as abandoned.
    std::atomic<int> starts_cut{0};
    std::vector<std::thread> players;
    for (int p = 0; p < 6; ++p) {
        players.emplace_back([&, p] {
            const int server = p % 2;
            const std::string user = p < 4 ? accounts[p] : "shared";
            std::mt19937 random(static_cast<unsigned>(p) * 7919u + 1u);
            TlsClient client;
            bool connected = false;
            int generation = 0;
            while (!stop) {
                if (!connected) {
                    const auto port = port_of(server, generation);
                    client.close();
                    if (port == 0 || !client.connect(port, std::chrono::seconds(2)) ||
                        client.request("AUTH " + user + " pw") != "OK " + user) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        continue;
                    }
                    connected = true;
                }
                const bool slots_game = random() % 2 == 0;
                const auto reply = client.request(slots_game ? "PLAY_START slots 2" : "PLAY_START blackjack 3");
                if (!reply) {
                    if (!slots_game) ++starts_cut;
                    connected = false;
                    continue;
                }
                std::istringstream words(*reply);
                std::string tag, session;
                words >> tag;
                if (tag == "GAME_RESULT") {
                    std::int64_t winnings = 0, bet = 0;
                    words >> session >> winnings >> bet;
                    std::lock_guard guard(lock);
                    confirmed[session] = {user, "slots " + std::to_string(bet) + " " + std::to_string(winnings)};
                    continue;
                }
                if (tag != "BLACKJACK_STATE") {
                    if (!reply->starts_with("ERROR ")) {
                        std::lock_guard guard(lock);
                        problems.push_back(user + ": " + *reply);
                    }
                    continue;
                }
                const auto key = reply->find("\"session_id\":\"");
                session = reply->substr(key + 14, reply->find('"', key + 14) - key - 14);
                {
                    std::lock_guard guard(lock);
                    started[session] = {server, generation};
                }
                std::optional<std::string> last = reply;
                if (reply->find("\"phase\":\"player\"") != std::string::npos) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
                    last = client.request("BLACKJACK_ACTION " + session + " stand");
                }
                if (!last) {
                    connected = false;
                } else if (last->starts_with("BLACKJACK_STATE") &&
                           last->find("\"phase\":\"done\"") != std::string::npos) {
                    std::lock_guard guard(lock);
                    confirmed[session] = {user, "blackjack 3"};
                }
            }
        });
    }

    auto ledger = std::make_unique<LedgerCheck>(uri);
    std::set<std::pair<int, int>> killed;
    // Servers cut off from the database (or all, at the failover) for longer
    // than their lease, perhaps: their games may have been abandoned.
    std::set<std::pair<int, int>> disturbed;
    // Sessions of abandoned plays that no killed server had started (beyond
    // as many unknown ones as hands whose start a kill cut).
    const auto wrongly_abandoned = [&] {
        std::vector<std::string> wrong;
        const std::string list = ledger->text(
            "SELECT COALESCE(string_agg(session_id, ' '), '') FROM plays WHERE details LIKE '%server_restart%'");
        std::istringstream sessions(list);
        int unknown = 0;
        std::lock_guard guard(lock);
        for (std::string session; sessions >> session;) {
            const auto found = started.find(session);
            if (found == started.end()) {
                if (++unknown > starts_cut) wrong.push_back(session);
            } else if (!killed.contains(found->second) && !disturbed.contains(found->second)) {
                wrong.push_back(session);
            }
        }
        return wrong;
    };
    std::mt19937 random(std::random_device{}());
    const auto began = Clock::now();
    int kills = 0;
    int stalls = 0;
    int partitions = 0;
    int failovers = 0;
    const auto audit_holds = [&](const std::string& after) {
        TempDir dir;
        const RunResult audit = run_program(QUORSA_AUDIT_BINARY, dir.path(), {uri}, std::nullopt);
        EXPECT_EQ(audit.status, 0) << "after " << after << ": " << audit.out << audit.err;
    };
    while (soak != nullptr ? Clock::now() - began < soak_for : kills < short_form_kills) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + random() % 1300));
        const int victim = static_cast<int>(random() % 2);
        const int fault = soak == nullptr ? 0 : static_cast<int>(random() % 4);
        if (fault == 1 || fault == 2) {
            // A stall or a partition of the victim's path, for up to the lease.
            {
                std::lock_guard guard(lock);
                disturbed.insert({victim, slots[victim].generation});
            }
            for (auto& proxy : paths[victim]) {
                if (proxy) fault == 1 ? proxy->stall() : proxy->partition();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % (lease_seconds * 1000)));
            for (auto& proxy : paths[victim]) {
                if (proxy) proxy->pass();
            }
            const std::string what = fault == 1 ? "stall " + std::to_string(++stalls)
                                                : "partition " + std::to_string(++partitions);
            EXPECT_EQ(wrongly_abandoned(), std::vector<std::string>{}) << "after " << what;
            audit_holds(what);
            std::cout << "[several servers] " << what << " of server " << victim << std::endl;
            if (HasFailure()) break;
            continue;
        }
        if (fault == 3 && failovers == 0 && Clock::now() - began > soak_for / 3) {
            {
                std::lock_guard guard(lock);
                for (int server = 0; server < 2; ++server) disturbed.insert({server, slots[server].generation});
            }
            const auto crashed = pair->primary->crash();
            EXPECT_TRUE(crashed) << crashed.error();
            // The dead primary's address refuses connections, as a machine
            // that is down does, so that libpq goes on to the next host.
            for (auto& path : paths) path[0].reset();
            const auto promoted = pair->standby->promote();
            EXPECT_TRUE(promoted) << promoted.error();
            ++failovers;
            ledger = std::make_unique<LedgerCheck>(uri);
            audit_holds("the failover");
            std::cout << "[several servers] failover to the standby" << std::endl;
            if (HasFailure()) break;
            continue;
        }
        std::unique_ptr<ServerProcess> dead;
        {
            std::lock_guard guard(lock);
            killed.insert({victim, slots[victim].generation});
            slots[victim].process->kill();
            dead = std::move(slots[victim].process);
        }
        ++kills;
        // Every reservation of the dead server settled within the bound.
        const auto died = Clock::now();
        const auto left_of_dead = [&] {
            const std::string list = ledger->text("SELECT COALESCE(string_agg(session_id, ' '), '') FROM pending_plays");
            std::istringstream sessions(list);
            int left = 0;
            std::lock_guard guard(lock);
            for (std::string session; sessions >> session;) {
                const auto found = started.find(session);
                left += found != started.end() && killed.contains(found->second);
            }
            return left;
        };
        while (left_of_dead() > 0 && Clock::now() - died < settle_bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(left_of_dead(), 0) << "after kill " << kills;
        EXPECT_EQ(wrongly_abandoned(), std::vector<std::string>{}) << "after kill " << kills;
        audit_holds("kill " + std::to_string(kills));
        {
            auto next = std::make_unique<ServerProcess>(on(server_uris[victim]));
            const bool up = next->started();
            EXPECT_TRUE(up) << next->err();
            std::lock_guard guard(lock);
            ++slots[victim].generation;
            if (up) slots[victim].process = std::move(next);
        }
        if (soak != nullptr) {
            std::lock_guard guard(lock);
            std::cout << "[several servers] kill " << kills << " of server " << victim << ": " << confirmed.size()
                      << " plays confirmed so far" << std::endl;
        }
        if (HasFailure()) break;
    }
    stop = true;
    for (auto& player : players) player.join();
    // Hands cut by the last kill are settled by now or by the next sweep.
    std::this_thread::sleep_for(std::chrono::milliseconds(lease_seconds * 250 + 500));

    for (const auto& problem : problems) ADD_FAILURE() << problem;
    EXPECT_GE(confirmed.size(), 10u);
    for (const auto& [session, play] : confirmed) {
        EXPECT_EQ(ledger->text("SELECT username || ' ' || game_type || ' ' || bet_amount" +
                              std::string(play.line.starts_with("slots") ? " || ' ' || winnings" : "") +
                              " || CASE WHEN details LIKE '%server_restart%' THEN ' abandoned' ELSE '' END "
                              "FROM plays WHERE session_id = '" +
                              session + "'"),
                  play.user + " " + play.line)
            << session;
    }
    EXPECT_EQ(wrongly_abandoned(), std::vector<std::string>{});
    expect_audit_holds(uri);
    if (soak != nullptr) {
        std::cout << "[several servers] survived " << kills << " kills, " << stalls << " stalls, " << partitions
                  << " partitions, " << failovers << " failovers; " << confirmed.size() << " plays checked"
                  << std::endl;
    }
}

}  // namespace
