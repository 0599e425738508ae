#pragma once
// SeedThrottle: how often an account may change its fairness seed.
//
// Every FAIRNESS_SEED writes rows that the ledger keeps for good (the revealed
// seed and the next one), and each write competes with the plays for the
// ledger's writer. Unlimited, a few connections changing seeds back to back
// wrote thousands of rows a second. The throttle lets each account change its
// seed once per `interval`, counted across all the account's connections in
// this process (each server of a shared PostgreSQL ledger keeps its own).
//
// Who calls it: the connection threads, through the ServerCore each one
// holds; tests make one of their own with a ManualClock.
//
// What it guarantees: take() is true for an account at most once per
// `interval` of the clock; its memory is bounded by the accounts that took
// within the last `interval`, plus `sweep_above`.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/games/crash.hpp"

namespace quorsa::server::core {

class SeedThrottle {
public:
    SeedThrottle(std::shared_ptr<const games::crash::Clock> clock, double interval_seconds)
        : clock_(std::move(clock)), interval_(interval_seconds) {}

    // The throttle of the server process: one change per second, real time.
    static std::shared_ptr<SeedThrottle> process_throttle() {
        static const auto throttle = std::make_shared<SeedThrottle>(std::make_shared<games::crash::RealClock>(), 1.0);
        return throttle;
    }

    // True, and the account's next change `interval` away from now, when its
    // last change is at least that old (or it made none); false otherwise.
    bool take(std::string_view user) {
        const double now = clock_->now();
        std::lock_guard lock(mutex_);
        if (last_.size() > sweep_above) {
            std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= interval_; });
        }
        const auto found = last_.find(user);
        if (found != last_.end()) {
            if (now - found->second < interval_) return false;
            found->second = now;
            return true;
        }
        last_.emplace(std::string(user), now);
        return true;
    }

private:
    // Past this many remembered accounts, every take sweeps out those whose
    // last change is `interval` old.
    static constexpr std::size_t sweep_above = 1024;

    const std::shared_ptr<const games::crash::Clock> clock_;
    const double interval_;
    std::mutex mutex_;
    std::map<std::string, double, std::less<>> last_;  // protected by mutex_
};

}  // namespace quorsa::server::core
