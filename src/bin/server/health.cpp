/*
 * Runs numbered ledger checks one at a time on detached threads; ask() hands out the number that
 * answer() takes, and the mutex guarding both is not held during the probe.
 */
#include "bin/server/health.hpp"

#include <exception>
#include <thread>

namespace quorsa::bin::health {

Readiness::Readiness(Probe probe, std::shared_ptr<const server::core::Drain> drain)
    : probe_(std::move(probe)), drain_(std::move(drain)) {}

std::optional<std::uint64_t> Readiness::ask() {
    std::lock_guard guard(state_->lock);
    // With started 3 and ended 2, check 3 still runs, so its number is shared.
    if (state_->started > state_->ended) return state_->started;
    const std::uint64_t check = state_->started + 1;
    try {
        // Detached: a check that hangs must hold up neither the listener
        // nor the end of the process.
        std::thread([state = state_, probe = probe_, check] {
            std::string reason;
            try {
                if (auto answered = probe(); !answered) reason = "ledger: " + answered.error();
            } catch (const std::exception& error) {
                reason = std::string("ledger: ") + error.what();
            }
            std::lock_guard done(state->lock);
            state->ended = check;
            state->reason = std::move(reason);
        }).detach();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Counted only once the thread exists, so a failed start leaves no check in flight for ever;
    // the lock, still held, keeps the thread from recording its end first.
    state_->started = check;
    return check;
}

std::optional<std::string> Readiness::answer(std::uint64_t check) const {
    std::lock_guard guard(state_->lock);
    // With ended 4, an asker holding 3 gets check 4's reason.
    if (state_->ended < check) return std::nullopt;
    return state_->reason;
}

}  // namespace quorsa::bin::health
