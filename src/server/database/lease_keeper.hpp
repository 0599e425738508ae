#pragma once
// The keeper of a server process's lease on a shared ledger (PostgreSQL,
// postgres.hpp): two threads of its own for as long as it lives.
//
// - Renewal: every quarter of the lease, `renew` takes the lease again from
//   the database's clock. The engine runs it on a connection of its own,
//   never one of the pool, with lock_timeout and statement_timeout set, so
//   that no attempt waits for a pool connection or a row lock longer than
//   those bounds; a connection that broke is opened again by the next
//   attempt. Nothing else ever runs on the renewal thread.
// - Sweep: after each renewal, on the sweep thread, `sweep` closes the
//   reservations of servers whose lease ran out, on a connection of its own
//   with the same bounds; it skips the rows it cannot lock at once. A slow
//   or failing sweep never delays a renewal.
// - At risk: a lease not renewed for half its length. From then on
//   can_hold_games() is false (the core starts no new crash round or
//   blackjack hand, whose stake another server could soon close), until a
//   renewal succeeds. Each change of that state is logged once, one line on
//   standard error, by whichever thread sees it first.
//
// Both functions are called only from the keeper's threads; can_hold_games()
// from any thread, at the cost of a clock reading.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "server/database/error.hpp"

namespace quorsa::server::database {

class LeaseKeeper {
public:
    using Clock = std::chrono::steady_clock;

    struct Work {
        // Takes or renews the lease for its whole length, bounded in time.
        std::function<DbResult<void>()> renew;
        // Closes the reservations of expired leases; the number closed.
        std::function<DbResult<std::uint64_t>()> sweep;
    };

    // Starts both threads; the lease was taken at `renewed` (the start of
    // the statement that took it), and the first renewal comes a quarter of
    // `lease` later.
    LeaseKeeper(std::chrono::milliseconds lease, Clock::time_point renewed, Work work);
    // Stops and joins both threads (a renewal or a sweep under way ends first).
    ~LeaseKeeper();
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

    // False while the lease is at risk: not renewed for half its length.
    bool can_hold_games() const;

private:
    void renew_loop();
    void sweep_loop();
    // Logs the change of the at-risk state, once per change.
    void report(bool at_risk) const;

    const std::chrono::milliseconds lease_;
    Work work_;
    // When the last renewal that succeeded began, in Clock ticks.
    std::atomic<Clock::rep> renewed_;
    mutable std::atomic<bool> reported_at_risk_{false};

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t renewals_ = 0;  // successful renewals, each owed a sweep
    std::thread renewer_;
    std::thread sweeper_;
};

}  // namespace quorsa::server::database
