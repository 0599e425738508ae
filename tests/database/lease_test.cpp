// The lease of a server on a shared PostgreSQL ledger: the keeper renews
// whatever its sweep meets, the sweep passes rows it cannot lock, a server
// touches only the reservations it owns, servers that start together all
// create the schema, and a connection given back mid-transaction leaks
// nothing to the next borrower. The keeper's own contract is tested first,
// on work the test controls.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/backends.hpp"
#include "kit/postgres_kit.hpp"
#include "server/database/lease_keeper.hpp"
#include "server/database/play_details.hpp"
#include "server/database/postgres.hpp"

namespace quorsa::server::database::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Waits up to `limit` for `done`; its last value.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

constexpr const char* at_risk_line = "Ledger lease not renewed for half its length";
constexpr const char* serving_line = "Ledger lease renewed: new crash rounds and blackjack hands are served again";

TEST(LeaseKeeper, RenewsWhileItsSweepIsStuck) {
    std::atomic<int> renewals{0};
    std::atomic<int> sweeps{0};
    std::promise<void> unstick;
    std::shared_future<void> unstuck = unstick.get_future().share();
    {
        LeaseKeeper keeper(1s, Clock::now(),
                           {[&]() -> DbResult<void> {
                                ++renewals;
                                return {};
                            },
                            [&]() -> DbResult<std::uint64_t> {
                                ++sweeps;
                                unstuck.wait();  // a sweep that waits on a lock held elsewhere
                                return 0;
                            }});
        // Freed before the keeper joins its threads, whatever the test finds.
        struct Unstick {
            std::promise<void>& promise;
            bool done = false;
            void operator()() {
                if (!std::exchange(done, true)) promise.set_value();
            }
            ~Unstick() { (*this)(); }
        } unsticker{unstick};
        // Six renewals, a lease and a half, while the first sweep waits.
        EXPECT_TRUE(eventually([&] { return renewals.load() >= 6; }));
        EXPECT_EQ(sweeps.load(), 1);
        EXPECT_TRUE(keeper.can_hold_games());
        unsticker();
        EXPECT_TRUE(eventually([&] { return sweeps.load() >= 2; }));
    }
}

TEST(LeaseKeeper, AtRiskWhileNotRenewedForHalfTheLeaseAndSaysSoOnce) {
    std::atomic<bool> reachable{false};
    std::atomic<int> sweeps{0};
    ::testing::internal::CaptureStderr();
    {
        LeaseKeeper keeper(1s, Clock::now(),
                           {[&]() -> DbResult<void> {
                                if (!reachable) return std::unexpected(DbError::engine(0, "no route to host"));
                                return {};
                            },
                            [&]() -> DbResult<std::uint64_t> {
                                ++sweeps;
                                return 0;
                            }});
        EXPECT_TRUE(keeper.can_hold_games());
        EXPECT_TRUE(eventually([&] { return !keeper.can_hold_games(); }));
        // Failed renewals are followed by no sweep.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(keeper.can_hold_games());
        EXPECT_EQ(sweeps.load(), 0);
        reachable = true;
        EXPECT_TRUE(eventually([&] { return keeper.can_hold_games(); }));
        EXPECT_TRUE(eventually([&] { return sweeps.load() > 0; }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, at_risk_line), 1u) << err;
    EXPECT_EQ(count_of(err, serving_line), 1u) << err;
    EXPECT_LT(err.find(at_risk_line), err.find(serving_line)) << err;
    EXPECT_NE(err.find("Could not renew the ledger lease: no route to host\n"), std::string::npos) << err;
}

TEST(LeaseKeeper, RenewsEveryQuarterOfTheLeaseCountedFromWhenItWasTaken) {
    const auto taken = Clock::now();
    std::mutex lock;
    std::vector<Clock::time_point> renewed;
    {
        LeaseKeeper keeper(400ms, taken,
                           {[&]() -> DbResult<void> {
                                std::lock_guard guard(lock);
                                renewed.push_back(Clock::now());
                                return {};
                            },
                            []() -> DbResult<std::uint64_t> { return 0; }});
        EXPECT_TRUE(eventually([&] {
            std::lock_guard guard(lock);
            return renewed.size() >= 4;
        }));
    }
    // The k-th renewal begins no sooner than k quarters after the lease was
    // taken: never early, however late the one before it came.
    for (std::size_t k = 0; k < renewed.size(); ++k) {
        EXPECT_GE(renewed[k] - taken, static_cast<int>(k + 1) * 100ms) << "renewal " << k + 1;
    }
}

// Whether games may be held, from when the lease was last taken, while every
// renewal fails: a failure renews nothing. With a lease of an hour the first
// renewal is due a quarter hour after it was taken (at once for the older
// ones), and the half-way mark is a minute away on either side.
TEST(LeaseKeeper, AtRiskFromTheLastSuccessfulRenewalOnly) {
    struct Case {
        std::chrono::minutes taken_ago;
        bool renewal_due;
        bool can_hold_games;
    };
    const Case cases[] = {{0min, false, true}, {29min, true, true}, {31min, true, false}};
    for (const auto& [taken_ago, renewal_due, can_hold_games] : cases) {
        SCOPED_TRACE(taken_ago.count());
        std::atomic<int> attempts{0};
        LeaseKeeper keeper(60min, Clock::now() - taken_ago,
                           {[&]() -> DbResult<void> {
                                ++attempts;
                                return std::unexpected(DbError::engine(0, "no route to host"));
                            },
                            []() -> DbResult<std::uint64_t> { return 0; }});
        if (renewal_due) {
            EXPECT_TRUE(eventually([&] { return attempts.load() > 0; }));
        }
        EXPECT_EQ(keeper.can_hold_games(), can_hold_games);
        if (!renewal_due) {
            EXPECT_EQ(attempts.load(), 0);
        }
    }
}

TEST(LeaseKeeper, ARenewalThatSucceedsEndsTheRisk) {
    std::atomic<int> renewals{0};
    LeaseKeeper keeper(60min, Clock::now() - 31min,
                       {[&]() -> DbResult<void> {
                            ++renewals;
                            return {};
                        },
                        []() -> DbResult<std::uint64_t> { return 0; }});
    EXPECT_TRUE(eventually([&] { return renewals.load() > 0; }));
    EXPECT_TRUE(keeper.can_hold_games());
    // The next renewal is a quarter hour away: this one was the only one.
    EXPECT_EQ(renewals.load(), 1);
}

// Stopping waits for a renewal under way, and nothing is called after it.
TEST(LeaseKeeper, StopsAfterTheRenewalUnderWayAndCallsNothingMore) {
    std::atomic<int> calls{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> renewing{false};
    auto keeper = std::make_unique<LeaseKeeper>(
        400ms, Clock::now(),
        LeaseKeeper::Work{[&]() -> DbResult<void> {
                              ++calls;
                              renewing = true;
                              released.wait();
                              return {};
                          },
                          [&]() -> DbResult<std::uint64_t> {
                              ++calls;
                              return 0;
                          }});
    ASSERT_TRUE(eventually([&] { return renewing.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        keeper.reset();
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped.load()) << "stopped while a renewal was under way";
    release.set_value();
    stopper.join();
    const int at_stop = calls.load();
    std::this_thread::sleep_for(300ms);  // most of a lease: a renewal would have come
    EXPECT_EQ(calls.load(), at_stop);
}

// A ledger of this test process on PostgreSQL with a lease of 2 s (the
// shortest there is), so that a stuck keeper loses it within the test.
class PostgresLeaseTest : public BackendTest {
protected:
    static constexpr int lease_seconds = 2;

    void SetUp() override {
        ::setenv("SERVER_DB_LEASE_SECONDS", std::to_string(lease_seconds).c_str(), 1);
        BackendTest::SetUp();
        ::unsetenv("SERVER_DB_LEASE_SECONDS");
        if (HasFatalFailure()) return;
        sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 1, 1000), "
            "('bob', 'h', 2, 1000)");
    }

    // A connection of the test's own, beside the ledger's and the probe's.
    struct Outside {
        explicit Outside(const std::string& uri) : conn(PQconnectdb(uri.c_str())) {}
        ~Outside() { PQfinish(conn); }
        std::string run(const char* sql) {
            PGresult* result = PQexec(conn, sql);
            const auto status = PQresultStatus(result);
            std::string error = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(result);
            PQclear(result);
            return error;
        }
        PGconn* conn;
    };
};

TEST_P(PostgresLeaseTest, AReservationLockedForeverStopsNeitherTheRenewalsNorTheSweep) {
    // A stopped server's two reservations; one stays locked by a transaction
    // that does not end (as a server hung mid-settlement would hold it).
    sql("INSERT INTO server_leases VALUES ('stopped', now() - INTERVAL '1 second')");
    sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details, owner) VALUES "
        "('locked', 'bob', 'crash', 20, '{}', 'stopped'), ('free', 'bob', 'crash', 30, '{}', 'stopped')");
    ASSERT_EQ(ledger().reserve_play("mine", "alice", "blackjack", 5, "{}").value_or(-1), 995);
    Outside hung(location());
    ASSERT_EQ(hung.run("BEGIN; SELECT 1 FROM pending_plays WHERE session_id = 'locked' FOR UPDATE"), "");

    // Over a lease and a half, past the end of any lease taken before the
    // lock: this server's lease stays valid, and its game stays open.
    const std::string my_lease =
        "SELECT lease_until > now() FROM server_leases WHERE instance_id = "
        "(SELECT owner FROM pending_plays WHERE session_id = 'mine')";
    const auto until = Clock::now() + std::chrono::milliseconds(lease_seconds * 1500);
    while (Clock::now() < until) {
        ASSERT_EQ(rows(my_lease), Lines{"t"}) << "the lease ran out";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ledger().can_hold_games());
    // The sweep passed the locked row and closed the other.
    EXPECT_EQ(rows("SELECT session_id FROM pending_plays ORDER BY session_id"), (Lines{"locked", "mine"}));
    EXPECT_EQ(rows("SELECT session_id, winnings FROM plays"), Lines{"free|0"});

    // Once the lock goes, the stopped server's last reservation is closed.
    ASSERT_EQ(hung.run("COMMIT"), "");
    EXPECT_TRUE(eventually([&] { return rows("SELECT session_id FROM pending_plays") == Lines{"mine"}; }));
    EXPECT_EQ(rows("SELECT session_id, winnings FROM plays ORDER BY session_id"), (Lines{"free|0", "locked|0"}));
    EXPECT_EQ(ledger().settle_play("mine", "alice", "blackjack", 5, 10, "{}", Urgency::ordinary).value_or(-1), 1005);
}

TEST_P(PostgresLeaseTest, NothingIsBookedOnAReservationOfAnotherLiveServer) {
    sql("INSERT INTO server_leases VALUES ('other', now() + INTERVAL '1 hour')");
    sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details, owner) VALUES "
        "('theirs', 'alice', 'blackjack', 100, '{}', 'other')");
    sql("UPDATE users SET balance = 900 WHERE username = 'alice'");
    struct Case {
        const char* name;
        std::function<DbResult<std::int64_t>()> operation;
    };
    const auto as_balance = [](DbResult<void> done) -> DbResult<std::int64_t> {
        if (!done) return std::unexpected(done.error());
        return 0;
    };
    const std::vector<Case> cases = {
        {"settle", [&] { return ledger().settle_play("theirs", "alice", "blackjack", 100, 250, "{}", Urgency::ordinary); }},
        {"void", [&] { return ledger().settle_play("theirs", "alice", "blackjack", 100, 100, voided_details("{}"), Urgency::urgent); }},
        {"extend", [&] { return ledger().extend_reservation("theirs", 100); }},
        {"refund", [&] { return ledger().refund_reservation("theirs", 50); }},
        {"decide", [&] { return as_balance(ledger().decide_reservation("theirs", 200, "{}")); }},
    };
    const auto before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.operation();
        ASSERT_FALSE(result) << "booked: " << *result;
        EXPECT_TRUE(result.error().is_guard()) << result.error().text();
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_TRUE(no_open_transaction());
}

TEST_P(PostgresLeaseTest, AConnectionGivenBackMidTransactionLeaksNothingToTheNextBorrower) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"inside a transaction",
         "BEGIN; INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after) "
         "VALUES ('leaked', 'bob', 'slots', 1, 0, 999)"},
        {"in a failed transaction", "BEGIN; SELECT 1 / 0"},
    };
    std::int64_t balance = 1000;
    for (const auto& [name, left] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(TEST_borrow_and_leave(location(), left));
        // The pool lends the connection given back last first.
        const std::string session = std::string("s-") + name;
        balance -= 10;
        EXPECT_EQ(ledger().apply_play(session, "alice", "slots", 10, 0, "{}").value_or(-1), balance);
        EXPECT_EQ(play("leaked"), std::nullopt);
        EXPECT_TRUE(no_open_transaction());
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, PostgresLeaseTest, ::testing::Values(Backend::postgres), quorsa::kit::engine_name);

TEST(PostgresSchema, ServersStartingTogetherOnAnEmptyDatabaseAllOpenIt) {
    // Each URI is a pool of its own, as each server process has. Two empty
    // databases, since a race may go one way by luck.
    constexpr int servers = 24;
    for (int round = 0; round < 2; ++round) {
        auto uri = quorsa::kit::fresh_postgres_database();
        ASSERT_TRUE(uri) << uri.error();
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        std::vector<std::future<DbResult<std::unique_ptr<Ledger>>>> opened;
        for (int server = 0; server < servers; ++server) {
            opened.push_back(std::async(std::launch::async, [&, server] {
                started.wait();
                return open_ledger(*uri + "&application_name=server" + std::to_string(server));
            }));
        }
        go.set_value();
        for (auto& ledger : opened) {
            auto result = ledger.get();
            EXPECT_TRUE(result) << result.error().text();
        }
    }
}

}  // namespace
}  // namespace quorsa::server::database::testing
