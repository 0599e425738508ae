#pragma once
// Metrics: the process's counters, gauges and histograms for an operator's
// scraper, and their text in the Prometheus exposition format (version 0.0.4).
//
// Who calls it: every connection's core counts logins, recorded plays and
// reservations; the program counts connections; the metrics listener renders
// the text. Every operation may run on any thread at once: the values are
// atomics, and nothing blocks.
//
// What it guarantees: a play is counted only once the ledger has committed it,
// so that over any period the wagered units minus the paid units of a game
// equal what the house took from that game's plays in the database. A
// rendering reads each value once; a histogram's `+Inf` bucket always equals
// its `_count`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorsa::server::metrics {

// Observations counted in buckets with fixed upper bounds (seconds, or a
// count where the metric counts things).
class Histogram {
public:
    // `bounds` ascending, each above 0.
    explicit Histogram(std::vector<double> bounds);

    // Negative and NaN values are counted as 0.
    void observe(double seconds);

    struct Snapshot {
        std::vector<std::uint64_t> cumulative;  // per bound, then the +Inf bucket
        double sum = 0.0;
        std::uint64_t count() const { return cumulative.empty() ? 0 : cumulative.back(); }
    };
    Snapshot snapshot() const;
    const std::vector<double>& bounds() const { return bounds_; }

private:
    std::vector<double> bounds_;
    // One count per bound and one for the values above the last: counts of
    // the bucket alone, made cumulative by snapshot().
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
    std::atomic<double> sum_{0.0};
};

// The games every server offers, in the order of their labels.
std::vector<std::string> default_games();

class Metrics {
public:
    // Counters per game for the games named (a play of another game counts in
    // no game's counters, nor in the commit time).
    explicit Metrics(std::vector<std::string> games = default_games());
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A connection was admitted / its thread is over.
    void connection_opened();
    void connection_closed();

    // An AUTH that was checked against an account: logged in or refused.
    void login(bool ok);

    // The ledger committed a play of `game` with these amounts; `commit` is
    // how long its transaction took.
    void play_recorded(std::string_view game, std::int64_t bet, std::int64_t winnings,
                       std::chrono::steady_clock::duration commit);

    // A stake was parked / its reservation was settled.
    void reservation_opened();
    void reservation_settled();
    // A settlement failed: its reservation stays parked until the next start.
    void settlement_failed();

    // How late a crash bust was ready to push after its crash point was due.
    void crash_push_late(double seconds);
    // The ledger committed `operations` writes with one COMMIT (SQLite: a
    // batch of its writer; PostgreSQL: bookings of plays made together).
    void ledger_batch(std::size_t operations);

    // Every metric, HELP and TYPE lines before its samples, "\n" after each line.
    std::string exposition() const;

private:
    struct GameCounters {
        std::string name;
        std::atomic<std::uint64_t> plays{0};
        std::atomic<std::uint64_t> wagered{0};
        std::atomic<std::uint64_t> paid{0};
    };
    GameCounters* find_game(std::string_view game);

    std::unique_ptr<GameCounters[]> games_;
    std::size_t game_count_ = 0;
    std::atomic<std::int64_t> connections_open_{0};
    std::atomic<std::uint64_t> logins_ok_{0};
    std::atomic<std::uint64_t> logins_failed_{0};
    std::atomic<std::int64_t> reservations_open_{0};
    std::atomic<std::uint64_t> settlement_failures_{0};
    Histogram play_commit_;
    Histogram crash_push_lateness_;
    Histogram ledger_batches_;
};

}  // namespace quorsa::server::metrics
