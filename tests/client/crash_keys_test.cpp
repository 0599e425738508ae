// The crash screen's space key cashes out a running round and starts the
// next one. A press meant for a round that has just ended (its bust pushed a
// moment before the key, or a second tap on a cash-out) must not stake a new
// round: the next one starts only once the end has been shown for a while,
// or at once after the player has left the screen and come back.
#include <gtest/gtest.h>

#include <crash.hpp>

#include "client/client_state.hpp"

namespace {

using namespace quorsa;
using namespace std::chrono_literals;
using client::ClientState;
using client::Requests;
using client::Screen;

const Requests start_line = {"PLAY_START crash 10"};

crash::CrashState running_round() {
    crash::CrashState round;
    round.session_id = "round-1";
    round.bet = 10;
    round.balance = 990;
    round.potential = 10;
    return round;
}

// The round ended at x1.5: cashed out there (paid 15), or busted.
crash::CrashState ended_round(bool cashed_out) {
    auto round = running_round();
    round.multiplier = 1.5;
    round.crash_point = 1.5;
    round.phase = cashed_out ? crash::RoundPhase::Cashed : crash::RoundPhase::Crashed;
    round.result = cashed_out ? crash::RoundResult::Cashed : crash::RoundResult::Crashed;
    round.payout = cashed_out ? 15 : 0;
    return round;
}

// A round started at `started` on the crash screen, running.
void start_round(ClientState& state, client::SteadyTime started) {
    ASSERT_EQ(state.start_crash(started), start_line);
    state.on_line("CRASH_START " + running_round().to_json(), started);
    ASSERT_TRUE(state.view().crash_running());
}

TEST(CrashKeys, ARoundJustEndedIsNotFollowedByAnotherUntilTheHoldHasPassed) {
    struct Case {
        const char* name;
        bool cashed_out;  // else the bust is pushed
    };
    for (const auto& [name, cashed_out] : {Case{"busted", false}, Case{"cashed out", true}}) {
        SCOPED_TRACE(name);
        ClientState state("127.0.0.1:11525", "alice");
        state.open(Screen::Crash);
        const client::SteadyTime started{};
        start_round(state, started);

        const auto end_at = started + 3s;
        if (cashed_out) ASSERT_EQ(state.cash_out(), Requests{"CRASH_CASHOUT round-1"});
        state.on_line((cashed_out ? "CRASH_STATE " : "CRASH_BUSTED ") + ended_round(cashed_out).to_json(), end_at);
        ASSERT_FALSE(state.view().crash_running());

        EXPECT_EQ(state.start_crash(end_at), Requests{});
        EXPECT_EQ(state.start_crash(end_at + client::crash_restart_hold - 1ms), Requests{});
        EXPECT_EQ(state.start_crash(end_at + client::crash_restart_hold), start_line);
    }
}

TEST(CrashKeys, LeavingTheScreenAndComingBackEndsTheHold) {
    ClientState state("127.0.0.1:11525", "alice");
    state.open(Screen::Crash);
    const client::SteadyTime started{};
    start_round(state, started);
    const auto end_at = started + 1s;
    state.on_line("CRASH_BUSTED " + ended_round(false).to_json(), end_at);

    state.back_to_lobby();
    state.open(Screen::Crash);
    EXPECT_EQ(state.start_crash(end_at + 1ms), start_line);
}

}  // namespace
