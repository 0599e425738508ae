/*
 * Exercises a crash round, the game that draws crash points, and the clocks, all without a server.
 * A round is built by create, ended by crash, cash_out or forfeit, and read through state, which
 * hides the crash point while the round runs, or through to_json and from_json, which keep it. The
 * game takes preset draws from a queue first and random ones after that. The clocks are tested on
 * their own: the rounds get their start time as a plain number.
 */
#include "server/games/crash.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quorsa::server::games::crash;
using quorsa::server::games::traits::GameError;
using quorsa::server::games::traits::GamePhase;
using quorsa::server::games::traits::GameState;

namespace {

// NaN serves as input and as expected value in the ending cases. It never compares equal to
// itself, so checks on it need std::isnan.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
// 18446744073709551615, which a double cannot hold exactly: reading it through floating point
// would change it.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// The stored JSON carries the crash point, while the client's state must give null as long as the
// round runs, or the player would know when to cash out. Whole strings are compared, so key order
// and number form (1.0, not 1) are fixed too.
TEST(CrashRound, NewRoundIsRunningAtOne) {
    const CrashRound round = CrashRound::create(100, 1.98, 12.5);
    EXPECT_EQ(round.to_json(),
              R"({"bet":100,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing",)"
              R"("multiplier":1.0,"payout":0})");

    // The client sees multiplier 1.0, potential equal to the stake and no crash point.
    EXPECT_EQ(round.state("id-1", 900).to_json(),
              R"({"session_id":"id-1","phase":"running","bet":100,"balance":900,"multiplier":1.0,)"
              R"("potential":100,"crash_point":null,"payout":0,"result":"playing"})");
}

// Runs each ending on a fresh round and checks the fields it changes, those it must leave alone,
// and the state built from it. Potential follows stake and multiplier whatever the ending, so a
// crash at 2.5 with stake 100 shows potential 250 beside payout 0.
TEST(CrashRound, EndingOperations) {
    // forfeit takes no argument and keeps the multiplier it finds, so the last operation writes
    // that field first.
    enum class Op { Crash, CashOut, Forfeit, ForfeitAfterLiveMultiplier };
    struct Case {
        const char* name;
        std::uint64_t bet;
        double crash_point;
        Op op;
        double at;  // cash-out or live multiplier
        // One word covers both phase and result: an ended round gives the same text for the two,
        // unlike a running one (running, playing).
        const char* phase;
        double multiplier;  // NaN: expect NaN
        std::uint64_t payout;
        std::uint64_t potential;
    };
    // Fractions are dropped: 100 × 1.3195... = 131.95 pays 131, and 7 × 2.5 = 17.5 shows 17. Above
    // the cap the round keeps its multiplier of 1500 but pays 7 × 1000 = 7000. Negative and NaN
    // multipliers must give 0; converting such a product straight to an unsigned integer is
    // undefined in C++.
    const Case cases[] = {
        {"cash out below the cap", 10, 3.0, Op::CashOut, 2.5, "cashed", 2.5, 25, 25},
        {"cash out rounds down", 100, 3.0, Op::CashOut, 1.3195079107728942, "cashed", 1.3195079107728942, 131, 131},
        {"cash out above the cap", 7, 1000.0, Op::CashOut, 1500.0, "cashed", 1500.0, 7000, 7000},
        {"cash out of no stake", 0, 3.0, Op::CashOut, 2.0, "cashed", 2.0, 0, 0},
        {"cash out at a negative multiplier", 10, 3.0, Op::CashOut, -1.0, "cashed", -1.0, 0, 0},
        {"cash out at NaN", 10, 3.0, Op::CashOut, nan_v, "cashed", nan_v, 0, 0},
        {"crash", 100, 2.5, Op::Crash, 0, "crashed", 2.5, 0, 250},
        {"crash at the floor", 50, 1.0, Op::Crash, 0, "crashed", 1.0, 0, 50},
        {"crash rounds the potential down", 7, 2.5, Op::Crash, 0, "crashed", 2.5, 0, 17},
        {"forfeit keeps 1.0", 100, 2.5, Op::Forfeit, 0, "forfeit", 1.0, 0, 100},
        {"forfeit keeps the live multiplier", 100, 2.5, Op::ForfeitAfterLiveMultiplier, 1.37, "forfeit", 1.37, 0, 137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrashRound round = CrashRound::create(c.bet, c.crash_point, 4.0);
        switch (c.op) {
            case Op::Crash:
                round.crash();
                break;
            case Op::CashOut:
                // The returned amount must agree with the payout field, which is checked after the
                // switch.
                EXPECT_EQ(round.cash_out(c.at), c.payout);
                break;
            case Op::Forfeit:
                round.forfeit();
                break;
            case Op::ForfeitAfterLiveMultiplier:
                round.multiplier = c.at;
                round.forfeit();
                break;
        }
        EXPECT_EQ(to_text(round.phase), c.phase);
        EXPECT_EQ(to_text(round.result), c.phase);
        if (std::isnan(c.multiplier)) {
            EXPECT_TRUE(std::isnan(round.multiplier));
        } else {
            EXPECT_EQ(round.multiplier, c.multiplier);
        }
        EXPECT_EQ(round.payout, c.payout);
        // No ending may alter the stake, the crash point or the start time.
        EXPECT_EQ(round.bet, c.bet);
        EXPECT_EQ(round.crash_point, c.crash_point);
        EXPECT_EQ(round.started_at, 4.0);

        // Once ended, the state shows the crash point.
        const auto state = round.state("sid", 77);
        EXPECT_EQ(state.session_id, "sid");
        EXPECT_EQ(state.balance, 77);
        EXPECT_EQ(to_text(state.phase), c.phase);
        EXPECT_EQ(to_text(state.result), c.phase);
        EXPECT_EQ(state.bet, c.bet);
        EXPECT_EQ(state.payout, c.payout);
        EXPECT_EQ(state.potential, c.potential);
        EXPECT_EQ(state.crash_point, std::optional<double>(c.crash_point));
    }
}

// A crash sets the multiplier to the crash point, so potential is 100 × 1.98 = 198 although
// nothing is paid.
TEST(CrashRound, CrashedRoundWritesItsCrashPoint) {
    CrashRound round = CrashRound::create(100, 1.98, 0.0);
    round.crash();
    EXPECT_EQ(round.to_json(), R"({"bet":100,"crash_point":1.98,"started_at":0.0,"phase":"crashed","result":"crashed",)"
                               R"("multiplier":1.98,"payout":0})");
    EXPECT_EQ(round.state("id", 900).to_json(),
              R"({"session_id":"id","phase":"crashed","bet":100,"balance":900,"multiplier":1.98,)"
              R"("potential":198,"crash_point":1.98,"payout":0,"result":"crashed"})");
}

// Uses values where a text form can lose bits: 1.0000000000000002 is the next double above 1, and
// 5e-324 is the smallest positive one. Writing, reading and writing again must give an equal round
// and the same text.
TEST(CrashRound, JsonRoundTrip) {
    std::vector<CrashRound> rounds;
    rounds.push_back(CrashRound::create(100, 1.98, 12.5));
    rounds.push_back(CrashRound::create(1, 1.0000000000000002, 1e-7));
    rounds.push_back(CrashRound::create(u64_max, 999.9999999999999, 123456789.123456789));
    rounds.push_back(CrashRound::create(3, 0.30000000000000004, -3.25));
    rounds.push_back(CrashRound::create(5, 2.0, 1e300));
    {
        CrashRound r = CrashRound::create(7, 1000.0, 5e-324);
        r.cash_out(1e20);
        rounds.push_back(r);
    }
    {
        CrashRound r = CrashRound::create(100, 1.3195079107728942, 0.1);
        r.crash();
        rounds.push_back(r);
    }
    {
        CrashRound r = CrashRound::create(9, 4.0, 2.0);
        r.multiplier = 1.7320508075688772;
        r.forfeit();
        // Set by hand, since a forfeit leaves payout 0. The round must still be read back, so
        // from_json does not check the payout against the phase.
        r.payout = u64_max;
        rounds.push_back(r);
    }
    for (const auto& r : rounds) {
        const std::string text = r.to_json();
        auto back = CrashRound::from_json(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
        EXPECT_EQ(*back, r) << text;
        EXPECT_EQ(back->to_json(), text);
    }
}

// Whole numbers are accepted for the double fields (started_at 3, multiplier 1). Equality with a
// fresh round shows that unknown keys, even nested ones, leave no trace.
TEST(CrashRound, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
    const auto round = CrashRound::from_json(
        R"( {"payout":0,"extra":{"nested":[1,2,{"a":null}]},"multiplier":1,"result":"playing","phase":"running",)"
        R"("started_at":3,"crash_point":2.5e0,"bet":40,"note":"x"} )");
    ASSERT_TRUE(round.has_value()) << round.error();
    EXPECT_EQ(*round, CrashRound::create(40, 2.5, 3.0));
}

// The integer fields are strict: 100.0 is refused although it is whole, and 18446744073709551616,
// one past the 64-bit maximum, must not wrap to 0. A repeated key is refused even if both values
// agree or the key is unknown.
TEST(CrashRound, RefusesUnreadableTexts) {
    const std::string good =
        R"({"bet":100,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":1.0,"payout":0})";
    // If the base text were itself refused, the refusals below would prove nothing.
    ASSERT_TRUE(CrashRound::from_json(good).has_value());

    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"missing started_at",
         R"({"bet":100,"crash_point":1.98,"phase":"running","result":"playing","multiplier":1.0,"payout":0})"},
        {"missing payout",
         R"({"bet":100,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":1.0})"},
        {"negative bet",
         R"({"bet":-100,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":1.0,"payout":0})"},
        {"fractional bet",
         R"({"bet":100.5,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":1.0,"payout":0})"},
        {"bet written as a double",
         R"({"bet":100.0,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":1.0,"payout":0})"},
        {"bet beyond 64 bits",
         R"({"bet":18446744073709551616,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":1.0,"payout":0})"},
        {"negative payout",
         R"({"bet":100,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":1.0,"payout":-1})"},
        {"repeated key",
         R"({"bet":100,"bet":100,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":1.0,"payout":0})"},
        {"repeated unknown key",
         R"({"x":1,"x":2,"bet":100,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":1.0,"payout":0})"},
        {"phase not a string",
         R"({"bet":100,"crash_point":1.98,"started_at":12.5,"phase":1,"result":"playing","multiplier":1.0,"payout":0})"},
        {"crash point as a string",
         R"({"bet":100,"crash_point":"1.98","started_at":12.5,"phase":"running","result":"playing","multiplier":1.0,"payout":0})"},
        {"multiplier null",
         R"({"bet":100,"crash_point":1.98,"started_at":12.5,"phase":"running","result":"playing","multiplier":null,"payout":0})"},
        {"trailing garbage", good + "x"},
        {"two objects", good + good},
        {"truncated", good.substr(0, good.size() - 1)},
        {"an array", "[" + good + "]"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        auto round = CrashRound::from_json(c.text);
        ASSERT_FALSE(round.has_value()) << c.name;
        EXPECT_FALSE(round.error().empty()) << c.name;
    }
}

// A draw of 0.5 gives 1.98, which fits 0.99 / (1 - u). With the queue empty, next_crash_point goes
// on with random draws instead of failing.
TEST(CrashGame, PresetDrawComesFirstThenRandomOnes) {
    CrashGame game = CrashGame::with_uniform(0.5);
    EXPECT_EQ(game.next_crash_point(), 1.98);
    EXPECT_EQ(game.queued_uniforms(), 0u);

    std::set<double> seen;
    for (int i = 0; i < 200; ++i) {
        const double cp = game.next_crash_point();
        EXPECT_GE(cp, 1.0);
        EXPECT_LE(cp, 1000.0);
        seen.insert(cp);
    }
    // Random draws, not a repeated preset: 200 draws hit many distinct points.
    EXPECT_GT(seen.size(), 100u);
}

TEST(CrashGame, PresetDrawsAreConsumedInOrder) {
    CrashGame game = CrashGame::with_uniform(0.0);
    game.queue_uniform(0.9);
    game.queue_uniform(0.9995);
    EXPECT_EQ(game.next_crash_point(), 1.0);
    // 1 - 0.9 is not exactly 0.1 in binary, so this value needs a tolerance; the two clamped ones
    // do not.
    EXPECT_NEAR(game.next_crash_point(), 9.9, 1e-12);
    EXPECT_EQ(game.next_crash_point(), 1000.0);
    EXPECT_EQ(game.queued_uniforms(), 0u);
    EXPECT_EQ(CrashGame{}.queued_uniforms(), 0u);
}

// Crash offers the common game interface for its names, bet check and prepared state, but refuses
// the generic play and settle calls with messages that name its own commands.
TEST(CrashGame, GameFace) {
    const CrashGame game;
    EXPECT_EQ(game.game_type(), "crash");
    EXPECT_EQ(game.get_name(), "Crash");
    EXPECT_EQ(game.get_description(), "Crash: cash out before the multiplier crashes.");

    const GameState prepared = game.prepare_state("alice", 10);
    EXPECT_EQ(prepared, (GameState{"", "crash", {{"status", "ready"}}, 10, GamePhase::Ready}));

    auto action = game.process_action(prepared, "spin", {});
    ASSERT_FALSE(action.has_value());
    EXPECT_EQ(action.error(), GameError::invalid_action("Crash uses CRASH_CASHOUT and CRASH_FORFEIT"));

    auto result = game.calculate_result(prepared);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GameError::invalid_state("Crash settles through CRASH_CASHOUT"));

    // The two arguments are equal in both calls, so the first is refused for being zero and not
    // for one exceeding the other.
    EXPECT_EQ(game.validate_bet(0, 0).error(), GameError::of(GameError::Kind::InvalidBet));
    EXPECT_TRUE(game.validate_bet(5, 5).has_value());
}

// Negative steps are allowed and may take the reading below zero: 10 + 2.5 = 12.5, then 12.5 - 20
// = -7.5.
TEST(ManualClock, SetAdvanceAndRead) {
    ManualClock clock;
    EXPECT_EQ(clock.seconds(), 0.0);
    EXPECT_EQ(clock.now(), 0.0);
    clock.set(10.0);
    clock.advance(2.5);
    EXPECT_EQ(clock.seconds(), 12.5);
    clock.advance(-20.0);
    EXPECT_EQ(clock.seconds(), -7.5);
    EXPECT_EQ(clock.now(), -7.5);
}

TEST(ManualClock, CopiesShareOneReading) {
    ManualClock holder;
    // Copy-constructs a second clock instead of wrapping holder itself, so the readings can agree
    // only because copies share their storage.
    const std::shared_ptr<Clock> seen_by_core = std::make_shared<ManualClock>(holder);
    holder.set(3.0);
    EXPECT_EQ(seen_by_core->now(), 3.0);
    ManualClock other = holder;
    other.advance(1.5);
    EXPECT_EQ(holder.seconds(), 4.5);
    EXPECT_EQ(seen_by_core->now(), 4.5);
    EXPECT_EQ(ManualClock{}.now(), 0.0);  // a new clock has its own reading
}

// 4 threads × 10000 steps × 0.5 = 20000. Halves add up exactly in a double, so the order of the
// additions cannot change the sum and a shortfall means a lost update.
TEST(ManualClock, AdvancesFromSeveralThreadsAreNotLost) {
    ManualClock clock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns a copy of the clock; mutable keeps that captured copy non-const, so it
        // can be advanced.
        threads.emplace_back([copy = clock]() mutable {
            for (int i = 0; i < 10000; ++i) copy.advance(0.5);
        });
    }
    // Joining makes every step visible to the reading below; destroying a thread that is still
    // joinable would terminate the process.
    for (auto& th : threads) th.join();
    EXPECT_EQ(clock.now(), 20000.0);
}

// Equal readings pass, since two calls can fall within one tick of the clock.
TEST(RealClock, NeverRunsBackwards) {
    const RealClock clock;
    double previous = clock.now();
    EXPECT_GE(previous, 0.0);
    for (int i = 0; i < 10000; ++i) {
        const double reading = clock.now();
        ASSERT_GE(reading, previous);
        previous = reading;
    }
}
