/*
 * Two threads share one mutex and one condition variable. The renewer calls `renew` on a timer; a
 * success stores the attempt's start time and raises a counter, which lets the sweeper run
 * `sweep`. can_hold_games() works from atomics alone, so its callers do not wait behind a renewal
 * or a sweep.
 */
#include "server/database/lease_keeper.hpp"

#include <string>

#include "console.hpp"

namespace quorsa::server::database {

LeaseKeeper::LeaseKeeper(std::chrono::milliseconds lease, Clock::time_point renewed, Work work)
    : lease_(lease), work_(std::move(work)), renewed_(renewed.time_since_epoch().count()) {
    // The threads start in the body, once the other members exist, because both loops use them at
    // once.
    renewer_ = std::thread([this] { renew_loop(); });
    sweeper_ = std::thread([this] { sweep_loop(); });
}

LeaseKeeper::~LeaseKeeper() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock, so that a thread between testing its condition and falling asleep
        // cannot miss the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    renewer_.join();
    sweeper_.join();
}

bool LeaseKeeper::can_hold_games() const {
    const auto since = Clock::now().time_since_epoch() - Clock::duration(renewed_.load(std::memory_order_acquire));
    // With a lease of 60 s, renewals are due every 15 s and this turns true past 30 s: a failure
    // at 15 s is tolerated, and about 30 s of lease remain when new games stop.
    const bool at_risk = since > lease_ / 2;
    if (at_risk != reported_at_risk_.load(std::memory_order_relaxed)) report(at_risk);
    return !at_risk;
}

void LeaseKeeper::report(bool at_risk) const {
    if (reported_at_risk_.exchange(at_risk) == at_risk) return;  // another thread told it
    console::print_error(at_risk ? "Ledger lease not renewed for half its length: new crash rounds and blackjack "
                                   "hands are refused until it is"
                                 : "Ledger lease renewed: new crash rounds and blackjack hands are served again");
}

void LeaseKeeper::renew_loop() {
    const auto every = lease_ / 4;
    auto next = Clock::time_point(Clock::duration(renewed_.load())) + every;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            if (wake_.wait_until(guard, next, [&] { return stopping_; })) return;
        }
        const auto began = Clock::now();
        next = began + every;
        if (auto renewed = work_.renew(); renewed) {
            // Stores the start, not the end: the lease may have been granted at any moment in
            // between, so its age is never understated.
            renewed_.store(began.time_since_epoch().count(), std::memory_order_release);
            {
                std::lock_guard guard(lock_);
                ++renewals_;
            }
            wake_.notify_all();
        } else {
            console::print_error("Could not renew the ledger lease: " + renewed.error().text());
        }
        (void)can_hold_games();  // logs a change of the at-risk state
    }
}

void LeaseKeeper::sweep_loop() {
    std::uint64_t swept = 0;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || renewals_ != swept; });
            if (stopping_) return;
            // Catches up with the counter instead of adding one: if renewals 3, 4 and 5 succeed
            // during a slow sweep, a single sweep follows.
            swept = renewals_;
        }
        auto settled = work_.sweep();
        if (!settled) {
            console::print_error("Failed to settle the reservations of stopped servers: " + settled.error().text());
        } else if (*settled > 0) {
            console::print_line("Settled " + std::to_string(*settled) +
                                " orphaned reservation(s) of stopped servers as abandoned");
        }
    }
}

}  // namespace quorsa::server::database
