/*
 * Checks the crash game's arithmetic against tables of inputs and expected results: the growth
 * curve and its inverse, the crash point made from a uniform number, the payout and the JSON form
 * of a state. The curve is e^(growth_rate x seconds) held between 1 and 1000, and the inverse, the
 * crash point and the payout meet the same upper limit. The tests share the constants and the
 * state() helper but no mutable state, so they can run in any order.
 */
#include "crash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace quorsa::crash;
using namespace std::chrono_literals;

namespace {

// NaN compares false with every number, so a plain range check can let it through. The tables give
// it a row of its own wherever a double comes in.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// The two values differ only in their last bits, and both checks are exact. Replacing the literal
// with log(2) / 5 would shift multipliers slightly and fail here.
TEST(CrashCurve, GrowthRateIsTheLiteralNotTheQuotient) {
    EXPECT_EQ(growth_rate, 0.13862943611198908);
    EXPECT_NE(growth_rate, std::log(2.0) / 5.0);
}

// The multiplier doubles every 5 seconds: 10 s gives 2 x 2 = 4 and 20 s gives 16. It reaches 1000
// at about 49.829 s, so 49.82 is still below the cap and 49.83 is on it. Negative and non-finite
// times count as the start, 1.0, while the finite 1e300 is capped, although its exponential
// overflows.
TEST(CrashCurve, MultiplierAtSeconds) {
    struct Case {
        double seconds;
        double expected;
        double tolerance;  // 0: exact
    };
    const Case cases[] = {
        {0.0, 1.0, 0},
        {-3.0, 1.0, 0},
        {nan_v, 1.0, 0},
        {inf_v, 1.0, 0},
        {-inf_v, 1.0, 0},
        {5.0, 2.0, 1e-12},
        {10.0, 4.0, 1e-12},
        {20.0, 16.0, 1e-11},
        {2.0, 1.3195079107728942, 1e-12},
        {49.82, 998.7639926043062, 1e-9},  // just under the cap
        {49.83, 1000.0, 0},
        {100.0, 1000.0, 0},
        {1e300, 1000.0, 0},
    };
    for (const auto& c : cases) {
        const double m = multiplier_at_secs(c.seconds);
        if (c.tolerance == 0) {
            EXPECT_EQ(m, c.expected) << c.seconds;
        } else {
            EXPECT_NEAR(m, c.expected, c.tolerance) << c.seconds;
            // Rows with a tolerance lie on the open curve, so a result that had hit the cap early
            // must fail even when it is close.
            EXPECT_LT(m, 1000.0) << c.seconds;
        }
    }
}

TEST(CrashCurve, MultiplierAtDuration) {
    EXPECT_EQ(multiplier_at(0ns), 1.0);
    EXPECT_EQ(multiplier_at(-1s), 1.0);
    EXPECT_NEAR(multiplier_at(5s), 2.0, 1e-12);
    EXPECT_EQ(multiplier_at(1500ms), multiplier_at_secs(1.5));
    // Exact equality holds only if the nanosecond count becomes the same double as the literal.
    // One division by 1e9 rounds correctly; going through milliseconds would lose the last
    // nanosecond.
    EXPECT_EQ(multiplier_at(std::chrono::nanoseconds{2'000'000'001}), multiplier_at_secs(2.000000001));
    EXPECT_EQ(multiplier_at(std::chrono::hours{1}), 1000.0);
}

// The inverse is ln(m) / growth_rate: 4.0 gives two doublings, so 10 s. Multipliers up to 1 give
// zero, and those above 1000 give the time of the cap. Infinity is capped here, whereas an
// infinite time reads as 1.0 in multiplier_at_secs.
TEST(CrashCurve, TimeForMultiplier) {
    struct Case {
        double multiplier;
        std::chrono::nanoseconds expected;
    };
    const Case cases[] = {
        {0.5, 0ns},
        {1.0, 0ns},
        {-7.0, 0ns},
        {nan_v, 0ns},  // no time on the curve: a zero duration
        {2.0, 5s},
        {4.0, 10s},
        {1000.0, std::chrono::nanoseconds{49'828'921'423}},
        {5000.0, std::chrono::nanoseconds{49'828'921'423}},
        {inf_v, std::chrono::nanoseconds{49'828'921'423}},
    };
    for (const auto& c : cases) {
        const auto t = time_for_multiplier(c.multiplier);
        EXPECT_LE(std::chrono::abs(t - c.expected), 2ns) << c.multiplier << " gave " << t.count();
    }
}

TEST(CrashCurve, TimeForMultiplierInvertsTheCurve) {
    // The values stay strictly between 1 and 1000, since the clamped ends have no unique time.
    // Rounding to a whole nanosecond moves the multiplier by about 1.4e-10 of itself, well inside
    // the relative tolerance.
    for (double m : {1.01, 1.5, 1.98, 37.0, 512.25, 999.0}) {
        EXPECT_NEAR(multiplier_at(time_for_multiplier(m)), m, m * 1e-9) << m;
    }
}

TEST(CrashPoint, FromUniform) {
    struct Case {
        double u;
        double expected;
        double tolerance;  // 0: exact
    };
    const Case cases[] = {
        {0.0, 1.0, 0},
        {0.005, 1.0, 0},
        {0.01, 1.0, 0},
        {-1.0, 1.0, 0},
        {nan_v, 1.0, 0},
        {inf_v, 1.0, 0},  // read as 0
        {-inf_v, 1.0, 0},
        {0.5, 1.98, 0},
        {0.9, 9.9, 1e-12},
        {0.99, 99.0, 1e-9},
        {0.999, 990.0, 1e-8},
        {0.9995, 1000.0, 0},
        {0.99999999999, 1000.0, 0},
        {1.0, 1000.0, 0},
        {2.0, 1000.0, 0},
    };
    for (const auto& c : cases) {
        const double cp = crash_point_from_uniform(c.u);
        if (c.tolerance == 0) {
            EXPECT_EQ(cp, c.expected) << c.u;
        } else {
            EXPECT_NEAR(cp, c.expected, c.tolerance) << c.u;
        }
    }
}

TEST(CrashPayout, RoundsTheProductDown) {
    struct Case {
        std::uint64_t bet;
        double multiplier;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {10, 2.5, 25},
        {3, 1.5, 4},
        {10, 1.999, 19},
        {100, 1.3195079107728942, 131},
        {100, 1.0, 100},
        {10, 0.5, 5},
        {7, 1500.0, 7000},  // multiplier capped at 1000 for the payout
        {0, 2.0, 0},
        {10, 0.0, 0},
        {10, -1.0, 0},
        {10, nan_v, 0},
        {10, inf_v, 0},
        {u64_max, 2.0, u64_max},  // saturates
        {u64_max, 1.0, u64_max},  // the stake as a double is already 2^64
        {std::uint64_t{1} << 63, 1.0, std::uint64_t{1} << 63},
        {std::uint64_t{1} << 62, 4.5, u64_max},
        {std::uint64_t{1} << 62, 3.5, 16140901064495857664u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payout(c.bet, c.multiplier), c.expected) << c.bet << " at " << c.multiplier;
    }
}

// A state from its fields in order (GCC 12 warns, wrongly, of an aggregate
// initialiser for these tables).
CrashState state(std::string session_id, RoundPhase phase, std::uint64_t bet, std::int64_t balance, double multiplier,
                 std::uint64_t potential, std::optional<double> crash_point, std::uint64_t payout, RoundResult result) {
    CrashState s;
    s.session_id = std::move(session_id);
    s.phase = phase;
    s.bet = bet;
    s.balance = balance;
    s.multiplier = multiplier;
    s.potential = potential;
    s.crash_point = crash_point;
    s.payout = payout;
    s.result = result;
    return s;
}

// Whole doubles keep their ".0", other doubles take the shortest text that reads back to the same
// value, and 64-bit integers keep all their digits. NaN and infinity become null, so a non-finite
// crash point looks the same as an absent one. The 1500.0 row shows that the multiplier is written
// without the payout's cap.
TEST(CrashStateJson, WritesEveryKeyInOrderWithExactNumbers) {
    struct Case {
        CrashState state;
        std::string json;
    };
    const std::vector<Case> cases = {
        {state("8f0c6a52-1d3e-4c55-9b1e-0a2b3c4d5e6f", RoundPhase::Running, 100, 900, 1.0, 100, std::nullopt, 0,
               RoundResult::Playing),
         R"({"session_id":"8f0c6a52-1d3e-4c55-9b1e-0a2b3c4d5e6f","phase":"running","bet":100,"balance":900,)"
         R"("multiplier":1.0,"potential":100,"crash_point":null,"payout":0,"result":"playing"})"},
        {state("s", RoundPhase::Crashed, 100, 900, 1.98, 198, 1.98, 0, RoundResult::Crashed),
         R"({"session_id":"s","phase":"crashed","bet":100,"balance":900,"multiplier":1.98,"potential":198,)"
         R"("crash_point":1.98,"payout":0,"result":"crashed"})"},
        {state("s", RoundPhase::Cashed, 7, -3, 1500.0, 7000, 1000.0, 7000, RoundResult::Cashed),
         R"({"session_id":"s","phase":"cashed","bet":7,"balance":-3,"multiplier":1500.0,"potential":7000,)"
         R"("crash_point":1000.0,"payout":7000,"result":"cashed"})"},
        {state("a\"b\\c\n", RoundPhase::Forfeit, u64_max, std::numeric_limits<std::int64_t>::min(), 1e16, 0, 2.5e-7, 0,
               RoundResult::Forfeit),
         R"({"session_id":"a\"b\\c\n","phase":"forfeit","bet":18446744073709551615,"balance":-9223372036854775808,)"
         R"("multiplier":1e+16,"potential":0,"crash_point":2.5e-7,"payout":0,"result":"forfeit"})"},
        {state("s", RoundPhase::Cashed, 1, 0, nan_v, 0, inf_v, 0, RoundResult::Cashed),
         R"({"session_id":"s","phase":"cashed","bet":1,"balance":0,"multiplier":null,"potential":0,)"
         R"("crash_point":null,"payout":0,"result":"cashed"})"},
        {state("s", RoundPhase::Cashed, 1, 0, 0.30000000000000004, 0, 123456.789, 0, RoundResult::Cashed),
         R"({"session_id":"s","phase":"cashed","bet":1,"balance":0,"multiplier":0.30000000000000004,"potential":0,)"
         R"("crash_point":123456.789,"payout":0,"result":"cashed"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state.to_json(), c.json);
}
