// What the core counts in the process's metrics: each play once the ledger
// has committed it, with its stake and winnings, logins by result, parked
// stakes, failed settlements and the lateness of crash busts.
#include "core/fixture.hpp"

#include <cmath>
#include <functional>

#include "metrics/sample.hpp"

using namespace quorsa::testing;

namespace {

// The winnings in a GAME_RESULT or ROULETTE_RESULT reply (its third word).
std::int64_t winnings_of(const std::string& reply) {
    const auto first = reply.find(' ');
    const auto second = reply.find(' ', first + 1);
    return std::stoll(reply.substr(second + 1, reply.find(' ', second + 1) - second - 1));
}

}  // namespace

class MetricsTest : public CoreTest {
protected:
    core::ServerCore counted_core() {
        auto c = make_core().with_crash_uniform(0.5).with_blackjack_deck({"9H", "KS", "7C", "5D", "KD"});
        c.set_metrics(metrics_);
        return c;
    }
    double value(std::string_view series) { return sample(metrics_->exposition(), series).value_or(-1); }

    std::shared_ptr<quorsa::server::metrics::Metrics> metrics_ = std::make_shared<quorsa::server::metrics::Metrics>();
};

TEST_F(MetricsTest, EveryGameCountsOnePlayWithItsStakeAndWinningsOnceRecorded) {
    struct Case {
        std::string game;
        std::int64_t bet;
        // Plays the game on `c`; returns the winnings the reply reports.
        std::function<std::int64_t(core::ServerCore&, core::CurrentUser&)> play;
    };
    const std::vector<Case> cases = {
        {"slots", 10, [](auto& c, auto& user) { return winnings_of(c.handle_message(user, "PLAY_START slots 10")); }},
        {"roulette", 20,
         [](auto& c, auto& user) {
             return winnings_of(c.handle_message(
                 user, R"(PLAY_START roulette 20 {"chips":[{"target":{"bet":"outside","kind":"red"},"amount":20}]})"));
         }},
        // Cashed out after 1 s: floor(30 x e^0.1386...) = 34.
        {"crash", 30,
         [this](auto& c, auto& user) {
             const auto sid = session_of(c.handle_message(user, "PLAY_START crash 30"));
             clock_->advance(1.0);
             const auto reply = c.handle_message(user, "CRASH_CASHOUT " + sid);
             EXPECT_NE(reply.find("\"phase\":\"cashed\""), std::string::npos) << reply;
             return std::int64_t{34};
         }},
        // 9+7 stands on the dealer's 15, who draws a K and busts: 2 x 40.
        {"blackjack", 40,
         [](auto& c, auto& user) {
             const auto sid = session_of(c.handle_message(user, "PLAY_START blackjack 40"));
             const auto reply = c.handle_message(user, "BLACKJACK_ACTION " + sid + " stand");
             EXPECT_NE(reply.find("\"result\":\"win\""), std::string::npos) << reply;
             return std::int64_t{80};
         }},
    };
    auto c = counted_core();
    auto user = login(c, "alice");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.game);
        const std::string label = "{game=\"" + test.game + "\"}";
        const double commits = value("quorsa_play_commit_seconds_count");
        const std::int64_t winnings = test.play(c, user);
        EXPECT_EQ(value("quorsa_plays_total" + label), 1);
        EXPECT_EQ(value("quorsa_wagered_units_total" + label), test.bet);
        EXPECT_EQ(value("quorsa_paid_units_total" + label), winnings);
        EXPECT_EQ(value("quorsa_play_commit_seconds_count"), commits + 1);
        // The counters agree with the ledger: wagered - paid is the house's take.
        EXPECT_EQ(value("quorsa_wagered_units_total" + label) - value("quorsa_paid_units_total" + label),
                  query_int("SELECT COALESCE(SUM(bet_amount - winnings), 0) FROM plays WHERE game_type = '" +
                            test.game + "'"));
    }
    EXPECT_EQ(value("quorsa_reservations_open"), 0);
}

TEST_F(MetricsTest, APlayTheLedgerRefusedCountsNothingButItsFailedSettlement) {
    auto c = counted_core();
    auto user = login(c, "alice");
    const auto sid = session_of(c.handle_message(user, "PLAY_START crash 30"));
    EXPECT_EQ(value("quorsa_reservations_open"), 1);
    exec("CREATE TRIGGER refuse BEFORE INSERT ON plays BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.handle_message(user, "PLAY_START slots 10"), "ERROR Failed to update balance");
    EXPECT_EQ(c.handle_message(user, "CRASH_FORFEIT " + sid), "ERROR Failed to update balance");
    (void)::testing::internal::GetCapturedStderr();  // the failures' own lines
    EXPECT_EQ(value("quorsa_plays_total{game=\"slots\"}"), 0);
    EXPECT_EQ(value("quorsa_plays_total{game=\"crash\"}"), 0);
    EXPECT_EQ(value("quorsa_wagered_units_total{game=\"crash\"}"), 0);
    EXPECT_EQ(value("quorsa_settlement_failures_total"), 1);
    // The stake stays parked until the next start.
    EXPECT_EQ(value("quorsa_reservations_open"), 1);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 1);
}

TEST_F(MetricsTest, LoginsAreCountedByResult) {
    auto c = counted_core();
    core::CurrentUser user;
    ASSERT_EQ(c.handle_message(user, "REGISTER alice pw"), "REGISTERED alice");
    const std::vector<std::pair<std::string, std::string>> attempts = {
        {"AUTH alice pw", "OK alice"},
        {"AUTH alice wrong", "ERROR Invalid credentials"},
        {"AUTH nobody pw", "ERROR User not found"},
        {"AUTH alice", "ERROR Invalid AUTH format"},  // not an attempt
        {"AUTH alice pw", "OK alice"},
    };
    for (const auto& [line, reply] : attempts) EXPECT_EQ(c.handle_message(user, line), reply) << line;
    EXPECT_EQ(value("quorsa_logins_total{result=\"ok\"}"), 2);
    EXPECT_EQ(value("quorsa_logins_total{result=\"failed\"}"), 2);
}

TEST_F(MetricsTest, ABustPushedLateIsObservedWithItsLateness) {
    auto c = counted_core();
    auto user = login(c, "alice");
    ASSERT_TRUE(c.handle_message(user, "PLAY_START crash 30").starts_with("CRASH_START"));
    // The crash point 0.99/(1 - 0.5) = 1.98 is due after ln(1.98)/0.1386 = 4.93 s;
    // the poll comes 0.37 s later.
    clock_->advance(5.3);
    ASSERT_EQ(c.poll(user).size(), 1u);
    EXPECT_EQ(value("quorsa_crash_push_lateness_seconds_count"), 1);
    EXPECT_NEAR(value("quorsa_crash_push_lateness_seconds_sum"), 5.3 - std::log(1.98) / 0.13862943611198908, 1e-6);
    EXPECT_EQ(value("quorsa_crash_push_lateness_seconds_bucket{le=\"0.25\"}"), 0);
    EXPECT_EQ(value("quorsa_crash_push_lateness_seconds_bucket{le=\"0.5\"}"), 1);
    EXPECT_EQ(value("quorsa_reservations_open"), 0);
}
