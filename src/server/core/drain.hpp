#pragma once
// Drain: the state of a graceful stop, shared by every core of the process and
// the program that stops it.
//
// Who calls it: the program calls begin() once, when it is asked to stop, and
// reads the counts while it waits; each core reports the games it opens and
// ends, from its own connection's thread. Any of these may run on any threads
// at once.
//
// What it guarantees: from the moment begin() returns, every core refuses a
// new game (PLAY_START) and nothing else; open_games() is the number of crash
// rounds and blackjack hands held by the cores, so the program can wait for
// it to reach 0.
#include <atomic>
#include <cstdint>

namespace quorsa::server::core {

class Drain {
public:
    void begin() { draining_.store(true); }
    bool draining() const { return draining_.load(); }

    // Reported by the cores.
    void games_opened(std::int64_t count) { open_.fetch_add(count); }
    // Games that ended as games end: played out, forfeited, left by a player
    // who went away, or lost with a failed settlement.
    void games_ended(std::int64_t count) {
        open_.fetch_sub(count);
        if (draining()) finished_.fetch_add(count);
    }
    // Games ended by the stop: `voided` of the `ended` were voided, the rest
    // could not be settled and wait for start-up recovery.
    void games_voided(std::int64_t ended, std::int64_t voided) {
        open_.fetch_sub(ended);
        voided_.fetch_add(voided);
    }

    std::int64_t open_games() const { return open_.load(); }
    // Games that ended as games end since begin().
    std::int64_t finished() const { return finished_.load(); }
    std::int64_t voided() const { return voided_.load(); }

private:
    std::atomic<bool> draining_{false};
    std::atomic<std::int64_t> open_{0};
    std::atomic<std::int64_t> finished_{0};
    std::atomic<std::int64_t> voided_{0};
};

}  // namespace quorsa::server::core
