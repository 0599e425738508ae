// The process's metrics and their exposition text.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "metrics/sample.hpp"
#include "server/metrics.hpp"

using quorsa::server::metrics::Histogram;
using quorsa::server::metrics::Metrics;
using quorsa::testing::sample;
using namespace std::chrono_literals;

// Feeds values below, on, between and beyond the bounds, in no sorted order, and checks the
// running totals, the count and the sum of one snapshot.
TEST(HistogramTest, CountsEachValueInTheFirstBucketItFitsAndReportsThemCumulatively) {
    // Three bounds make four buckets: the last one takes what is above 1.0.
    Histogram histogram({0.01, 0.1, 1.0});
    // On a bound belongs to that bucket; negative and NaN count as 0.
    for (double value : {0.005, 0.01, 0.05, 0.5, 1.0, 3.0, -1.0, std::nan("")}) histogram.observe(value);
    const auto snapshot = histogram.snapshot();
    // Up to 0.01 fit 0.005, 0.01 and the two values taken as 0, so 4. Then 0.05 makes 5, 0.5 and
    // 1.0 make 7, and 3.0 goes to the open bucket for 8. Each entry includes the ones before it,
    // so the last must equal the count.
    EXPECT_EQ(snapshot.cumulative, (std::vector<std::uint64_t>{4, 5, 7, 8}));
    EXPECT_EQ(snapshot.count(), 8u);
    // The negative and the NaN add nothing here although both are counted. A NaN added as it is
    // would turn the whole sum into NaN for good.
    EXPECT_DOUBLE_EQ(snapshot.sum, 0.005 + 0.01 + 0.05 + 0.5 + 1.0 + 3.0);
}

// Compares the complete text, so the order of metrics, the spacing, the label quoting and the
// bucket bounds are all fixed by this test. A metric that is added, renamed or moved must be
// changed here too.
TEST(MetricsTest, TheExpositionTextHasEveryMetricWithItsHelpAndType) {
    // These names decide which game series exist. The text lists roulette before slots although
    // slots is played first below.
    Metrics metrics({"roulette", "slots"});
    // Two opened less one closed leaves the gauge at 1; a counter of openings would show 2.
    metrics.connection_opened();
    metrics.connection_opened();
    metrics.connection_closed();
    metrics.login(true);
    metrics.login(false);
    metrics.login(false);
    // Durations of 2^-8 s and 2^-6 s: their sum is exact in binary.
    metrics.play_recorded("slots", 10, 25, 3'906'250ns);
    // With this play slots has 2 plays, 10 + 5 = 15 wagered and 25 + 0 = 25 paid. The durations
    // are 0.00390625 s, first counted under le="0.005", and 0.015625 s, first counted under
    // le="0.025".
    metrics.play_recorded("slots", 5, 0, 15'625'000ns);
    // Two seconds pass the bound 1 and fit 2.5. The sum becomes 0.00390625 + 0.015625 + 2 =
    // 2.01953125, which can be compared as text because no rounding enters it.
    metrics.play_recorded("roulette", 7, 14, 2s);
    // If its duration were recorded, the bucket le="0.001" would show 1 and the count 4 instead of
    // 3.
    metrics.play_recorded("keno", 1000, 0, 1ms);  // not one of its games: counted nowhere
    // Two opened and one settled leave 1 open. The failed settlement below raises its own counter
    // and does not lower this gauge, since the stake stays parked.
    metrics.reservation_opened();
    metrics.reservation_opened();
    metrics.reservation_settled();
    metrics.settlement_failed();
    // Just above the bound 0.01, so the first bucket to show it is 0.025, and every wider one
    // repeats it.
    metrics.crash_push_late(0.012);
    // A batch of 1 lies on the first bound and belongs to it, 3 goes under 4, and 300 exceeds the
    // last bound 256, so it appears only under +Inf. The sum is 1 + 3 + 300 = 304.
    metrics.ledger_batch(1);
    metrics.ledger_batch(3);
    metrics.ledger_batch(300);

    // In each histogram the +Inf bucket equals the count line. Bounds and sums are written in
    // short form, such as "1" and not "1.0".
    EXPECT_EQ(metrics.exposition(),
              "# HELP quorsa_connections_open Connections admitted and not yet closed, handshakes included.\n"
              "# TYPE quorsa_connections_open gauge\n"
              "quorsa_connections_open 1\n"
              "# HELP quorsa_logins_total AUTH commands checked against an account, by result.\n"
              "# TYPE quorsa_logins_total counter\n"
              "quorsa_logins_total{result=\"ok\"} 1\n"
              "quorsa_logins_total{result=\"failed\"} 2\n"
              "# HELP quorsa_plays_total Plays recorded in the ledger, by game.\n"
              "# TYPE quorsa_plays_total counter\n"
              "quorsa_plays_total{game=\"roulette\"} 1\n"
              "quorsa_plays_total{game=\"slots\"} 2\n"
              "# HELP quorsa_wagered_units_total Stakes of the plays recorded, by game.\n"
              "# TYPE quorsa_wagered_units_total counter\n"
              "quorsa_wagered_units_total{game=\"roulette\"} 7\n"
              "quorsa_wagered_units_total{game=\"slots\"} 15\n"
              "# HELP quorsa_paid_units_total Winnings of the plays recorded, stakes paid back included, by game.\n"
              "# TYPE quorsa_paid_units_total counter\n"
              "quorsa_paid_units_total{game=\"roulette\"} 14\n"
              "quorsa_paid_units_total{game=\"slots\"} 25\n"
              "# HELP quorsa_reservations_open Stakes parked by this process for crash rounds and blackjack hands "
              "and not yet settled.\n"
              "# TYPE quorsa_reservations_open gauge\n"
              "quorsa_reservations_open 1\n"
              "# HELP quorsa_settlement_failures_total Settlements the ledger refused; each leaves its stake parked "
              "until the next start.\n"
              "# TYPE quorsa_settlement_failures_total counter\n"
              "quorsa_settlement_failures_total 1\n"
              "# HELP quorsa_play_commit_seconds Time of the ledger transaction that recorded a play.\n"
              "# TYPE quorsa_play_commit_seconds histogram\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.0005\"} 0\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.001\"} 0\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.0025\"} 0\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.005\"} 1\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.01\"} 1\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.025\"} 2\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.05\"} 2\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.1\"} 2\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.25\"} 2\n"
              "quorsa_play_commit_seconds_bucket{le=\"0.5\"} 2\n"
              "quorsa_play_commit_seconds_bucket{le=\"1\"} 2\n"
              "quorsa_play_commit_seconds_bucket{le=\"2.5\"} 3\n"
              "quorsa_play_commit_seconds_bucket{le=\"5\"} 3\n"
              "quorsa_play_commit_seconds_bucket{le=\"+Inf\"} 3\n"
              "quorsa_play_commit_seconds_sum 2.01953125\n"
              "quorsa_play_commit_seconds_count 3\n"
              "# HELP quorsa_crash_push_lateness_seconds Time from a crash round's crash point to its bust being "
              "ready to push.\n"
              "# TYPE quorsa_crash_push_lateness_seconds histogram\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"0.001\"} 0\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"0.005\"} 0\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"0.01\"} 0\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"0.025\"} 1\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"0.05\"} 1\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"0.1\"} 1\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"0.25\"} 1\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"0.5\"} 1\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"1\"} 1\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"2.5\"} 1\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"5\"} 1\n"
              "quorsa_crash_push_lateness_seconds_bucket{le=\"+Inf\"} 1\n"
              "quorsa_crash_push_lateness_seconds_sum 0.012\n"
              "quorsa_crash_push_lateness_seconds_count 1\n"
              "# HELP quorsa_ledger_batch_operations Writes committed together by one COMMIT of the ledger (one sync "
              "each); on PostgreSQL, bookings of plays.\n"
              "# TYPE quorsa_ledger_batch_operations histogram\n"
              "quorsa_ledger_batch_operations_bucket{le=\"1\"} 1\n"
              "quorsa_ledger_batch_operations_bucket{le=\"2\"} 1\n"
              "quorsa_ledger_batch_operations_bucket{le=\"4\"} 2\n"
              "quorsa_ledger_batch_operations_bucket{le=\"8\"} 2\n"
              "quorsa_ledger_batch_operations_bucket{le=\"16\"} 2\n"
              "quorsa_ledger_batch_operations_bucket{le=\"32\"} 2\n"
              "quorsa_ledger_batch_operations_bucket{le=\"64\"} 2\n"
              "quorsa_ledger_batch_operations_bucket{le=\"128\"} 2\n"
              "quorsa_ledger_batch_operations_bucket{le=\"256\"} 2\n"
              "quorsa_ledger_batch_operations_bucket{le=\"+Inf\"} 3\n"
              "quorsa_ledger_batch_operations_sum 304\n"
              "quorsa_ledger_batch_operations_count 3\n");
}

// Four threads update the same counters, gauge and histogram without any lock of their own, so an
// update that is not atomic would be likely to leave a total short.
TEST(MetricsTest, CountsFromManyThreadsAtOnceAreNeverLost) {
    // The default set of games has to include "crash": plays of a game that is not in the set are
    // counted nowhere, and the totals below would fail.
    Metrics metrics;
    constexpr int threads = 4;
    constexpr int plays = 5000;
    std::vector<std::thread> players;
    for (int t = 0; t < threads; ++t) {
        players.emplace_back([&] {
            for (int i = 0; i < plays; ++i) {
                // Each turn opens one reservation and settles it, so the gauge must return to
                // exactly 0 however the threads interleave.
                metrics.reservation_opened();
                // Stake and winnings differ, 3 against 1, so swapping the two would show in the
                // totals.
                metrics.play_recorded("crash", 3, 1, 1ms);
                metrics.reservation_settled();
            }
        });
    }
    // All threads must have ended before the text is taken; otherwise it would show totals of a
    // run still going on.
    for (auto& player : players) player.join();
    const std::string text = metrics.exposition();
    // 4 threads of 5000 plays make 20,000 plays, 60,000 units wagered and 20,000 paid. A series
    // missing from the text gives an empty optional, which equals no number, so the final check
    // for 0 also proves that its line is there.
    EXPECT_EQ(sample(text, "quorsa_plays_total{game=\"crash\"}"), threads * plays);
    EXPECT_EQ(sample(text, "quorsa_wagered_units_total{game=\"crash\"}"), 3 * threads * plays);
    EXPECT_EQ(sample(text, "quorsa_paid_units_total{game=\"crash\"}"), threads * plays);
    EXPECT_EQ(sample(text, "quorsa_play_commit_seconds_count"), threads * plays);
    EXPECT_EQ(sample(text, "quorsa_reservations_open"), 0);
}
