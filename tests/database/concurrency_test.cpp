/*
 * Eight threads, each with its own SQLite connection to the fixture's database file, reserve,
 * settle and apply random plays on one account. The workers share atomic counters and a
 * mutex-guarded list of failures, which the main thread turns into test failures once all have
 * joined. The fixture's own connection seeds the account beforehand and afterwards compares its
 * balance with the rows in the play tables.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/fixture.hpp"
#include "server/database/sqlite_engine.hpp"

namespace quorsa::server::database::testing {
namespace {

// Several connections spend from one account at once. Whatever succeeds or
// fails (the guard, lock contention), the books must balance at the end:
// every unit that left the account is a recorded stake or a parked one.
TEST_F(DbTest, ConcurrentSpendingKeepsTheBooksBalanced) {
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('whale', 'h', 1, 1000)");
    constexpr int thread_count = 8;
    constexpr int rounds = 30;

    std::atomic<int> successes{0};
    std::atomic<int> negative_balances{0};
    std::mutex failures_lock;
    std::vector<std::string> unexpected_failures;

    // Runs in every worker. A guard refusal or a busy or locked database is a normal outcome here;
    // any other error is kept for the end. The return value tells the caller whether the booking
    // took effect.
    auto note = [&](const DbResult<std::int64_t>& result) {
        if (result) {
            ++successes;
            if (*result < 0) {
                ++negative_balances;
            }
            return true;
        }
        const DbError& error = result.error();
        bool expected = error.is_guard() || error.primary_code() == SQLITE_BUSY ||
                        error.primary_code() == SQLITE_LOCKED;
        if (!expected) {
            std::lock_guard lock(failures_lock);
            unexpected_failures.push_back(error.text());
        }
        return false;
    };

    std::vector<std::thread> workers;
    for (int t = 0; t < thread_count; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // captured by reference and stays valid until the joins below.
        workers.emplace_back([&, t] {
            auto opened = Connection::open(path());
            if (!opened) {
                std::lock_guard lock(failures_lock);
                unexpected_failures.push_back("open: " + opened.error().text());
                return;
            }
            Connection& conn = *opened;
            Ledger ledger = sqlite_ledger(conn);
            // Durability is not under test here, only locking: skip the syncs.
            if (!conn.exec("PRAGMA synchronous = OFF")) {
                std::lock_guard lock(failures_lock);
                unexpected_failures.push_back("pragma failed");
                return;
            }
            // A fixed seed per thread repeats the same draws in each run; only the interleaving
            // varies.
            std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
            for (int i = 0; i < rounds; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                const auto bet = static_cast<std::int64_t>(1 + rng() % 100);
                // Winnings run from 0 to twice the bet: a bet of 100 draws from 0 to 200.
                const auto winnings = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * bet + 1));
                switch (rng() % 20) {
                    case 0:  // a game left running
                        note(ledger.reserve_play(id, "whale", "crash", bet, "{}"));
                        break;
                    case 1:
                    case 2:
                    case 3:
                    case 4:
                    case 5:
                    case 6:
                    case 7:
                        // Settles only what was reserved. If the settling fails, the stake stays
                        // in pending_plays and the final sum still counts it.
                        if (note(ledger.reserve_play(id, "whale", "blackjack", bet, "{}"))) {
                            note(ledger.settle_play(id, "whale", "blackjack", bet, winnings, "{}", Urgency::ordinary));
                        }
                        break;
                    default:
                        note(ledger.apply_play(id, "whale", "slots", bet, winnings, "{}"));
                        break;
                }
                if (conn.in_transaction()) {
                    std::lock_guard lock(failures_lock);
                    unexpected_failures.push_back("transaction left open");
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    for (const std::string& failure : unexpected_failures) {
        ADD_FAILURE() << failure;
    }
    // With no success at all the books would balance trivially, 1000 against 1000.
    EXPECT_GT(successes.load(), 0);
    EXPECT_EQ(negative_balances.load(), 0);

    auto final_balance = get_balance(conn(), "whale");
    ASSERT_TRUE(final_balance.has_value());
    EXPECT_GE(*final_balance, 0);
    // A play of 40 that won 60 and an open reservation of 10 give 1000 + 20 - 10 = 1010. COALESCE
    // keeps an empty table from turning the whole result into NULL.
    auto books = rows(
        "SELECT 1000 - (SELECT COALESCE(SUM(bet_amount - winnings), 0) FROM plays) "
        "- (SELECT COALESCE(SUM(bet_amount), 0) FROM pending_plays)");
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books.front(), std::to_string(*final_balance));
    EXPECT_TRUE(rows("SELECT 1 FROM plays WHERE balance_after < 0").empty());
}

}  // namespace
}  // namespace quorsa::server::database::testing
