/*
 * Plays crash rounds against a server core through its text messages, with the crash draw, the
 * clock and the database in the hands of the test. A test logs a user in, starts a round, moves
 * the clock and ends the round by a cash-out, a forfeit or a poll. The stake leaves the balance at
 * the start and waits in pending_plays; settling the round moves it to a row in plays and removes
 * the session. The multiplier grows with the time since the start, so the order of clock steps and
 * messages decides each outcome.
 */
#include <cmath>

#include "core/fixture.hpp"

#include "json_record.hpp"

using namespace quorsa::testing;
using quorsa::json_record::Fields;
using quorsa::json_record::parse_object;

namespace {

// A reply line cut at its first space: the word in front, and the JSON object behind it.
struct Reply {
    std::string tag;
    nlohmann::json record;
};

// Only the first space counts, so spaces inside the JSON are kept. With no space, npos + 1 wraps
// to 0 and the whole line goes to the parser. An unparsable rest, such as the text of an ERROR
// reply, fails the test with the line shown and leaves a null record.
Reply split(const std::string& line) {
    auto space = line.find(' ');
    auto record = parse_object(line.substr(space + 1));
    EXPECT_TRUE(record) << line;
    return {line.substr(0, space), record ? *record : nlohmann::json()};
}

}  // namespace

class CrashFlowTest : public CoreTest {
protected:
    // A round with crash point 1.98 for alice, stake `bet`; returns its session id.
    std::string start(core::ServerCore& c, core::CurrentUser& user, int bet) {
        // The crash point comes from the draw given to the core, not from this call: 0.5 gives
        // 0.99 / (1 - 0.5) = 1.98, while 0.99 gives 99.
        const auto reply = c.handle_message(user, "PLAY_START crash " + std::to_string(bet));
        auto r = split(reply);
        EXPECT_EQ(r.tag, "CRASH_START") << reply;
        return r.record.value("session_id", "");
    }
};

TEST_F(CrashFlowTest, StartReservesTheStakeAndHidesTheCrashPoint) {
    auto c = make_core().with_crash_uniform(0.5);
    auto user = login(c, "alice");
    const auto reply = c.handle_message(user, "PLAY_START crash +100");
    const auto sid = split(reply).record.value("session_id", "");
    // Comparing the whole line also pins the order of the keys. The crash point must be null while
    // the round runs, or the client could cash out just before it.
    EXPECT_EQ(reply, "CRASH_START {\"session_id\":\"" + sid +
                         "\",\"phase\":\"running\",\"bet\":100,\"balance\":900,\"multiplier\":1.0,\"potential\":100,"
                         "\"crash_point\":null,\"payout\":0,\"result\":\"playing\"}");
    EXPECT_EQ(query_int("SELECT bet_amount FROM pending_plays WHERE session_id = '" + sid + "'"), 100);
    // On its own abc is an invalid bet, so this reply shows that the running round is checked
    // before the bet is read.
    EXPECT_EQ(c.handle_message(user, "PLAY_START crash abc"), "ERROR Crash round already in progress");
    EXPECT_EQ(c.session_count(), 1u);
    expect_conserved("alice");
}

TEST_F(CrashFlowTest, StartRefusals) {
    auto c = make_core();
    auto user = login(c, "alice");
    // A leading plus is accepted, as in +100 above, but a plus without digits is not a number.
    for (const char* bet : {"0", "-5", "1.5", "abc", "+"}) {
        EXPECT_EQ(c.handle_message(user, std::string("PLAY_START crash ") + bet), "ERROR Invalid bet amount") << bet;
    }
    // One more than the 1000 a new account holds.
    EXPECT_EQ(c.handle_message(user, "PLAY_START crash 1001"), "ERROR Insufficient balance");
    // Setting the user by hand passes the login check, but no row in users stands behind the name,
    // so the balance lookup fails.
    core::CurrentUser ghost = std::string("ghost");
    EXPECT_EQ(c.handle_message(ghost, "PLAY_START crash 10"), "ERROR Could not retrieve balance");
    EXPECT_EQ(c.session_count(), 0u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
}

TEST_F(CrashFlowTest, CashOutPaysStakeTimesLiveMultiplierRoundedDown) {
    auto c = make_core().with_crash_uniform(0.5);
    auto user = login(c, "alice");
    // A start other than zero shows that the multiplier follows the elapsed time; the same 7.0
    // must come back as started_at in the stored details.
    clock_->set(7.0);
    const auto sid = start(c, user, 100);
    clock_->advance(2.0);  // multiplier e^(0.2772...) = 1.3195...
    auto r = split(c.handle_message(user, "CRASH_CASHOUT " + sid));
    EXPECT_EQ(r.tag, "CRASH_STATE");
    EXPECT_EQ(r.record["phase"], "cashed");
    // 100 * 1.3195 is 131.95, which rounds down to 131; added to the 900 left after the stake it
    // makes 1031.
    EXPECT_EQ(r.record["payout"], 131);
    EXPECT_EQ(r.record["balance"], 1031);
    EXPECT_NEAR(r.record["multiplier"].get<double>(), 1.3195, 1e-4);
    EXPECT_EQ(r.record["crash_point"], 1.98);
    // The first cash-out removed the session, so a repeated one cannot pay again.
    EXPECT_EQ(c.handle_message(user, "CRASH_CASHOUT " + sid), "ERROR Session not found");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
    EXPECT_EQ(query_int("SELECT winnings FROM plays WHERE session_id = '" + sid + "'"), 131);
    auto details = parse_object(query_text("SELECT details FROM plays WHERE session_id = '" + sid + "'"));
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)["phase"], "cashed");
    EXPECT_EQ((*details)["payout"], 131);
    EXPECT_EQ((*details)["started_at"], 7.0);
    expect_conserved("alice");
}

TEST_F(CrashFlowTest, CashOutAtOrPastTheCrashPointBusts) {
    auto c = make_core().with_crash_uniform(0.5);
    auto user = login(c, "alice");
    const auto sid = start(c, user, 100);
    clock_->advance(5.0);  // multiplier 2.0, past 1.98
    const auto reply = c.handle_message(user, "CRASH_CASHOUT " + sid);
    // No poll ran before this message, so the cash-out itself has to notice the bust. The
    // multiplier is held at the crash point, 1.98 and not 2.0, and the potential is 100 * 1.98 =
    // 198, but nothing is paid.
    EXPECT_EQ(reply, "CRASH_STATE {\"session_id\":\"" + sid +
                         "\",\"phase\":\"crashed\",\"bet\":100,\"balance\":900,\"multiplier\":1.98,\"potential\":198,"
                         "\"crash_point\":1.98,\"payout\":0,\"result\":\"crashed\"}");
    EXPECT_EQ(query_int("SELECT winnings FROM plays WHERE session_id = '" + sid + "'"), 0);
    EXPECT_EQ(c.session_count(), 0u);
    expect_conserved("alice");
}

TEST_F(CrashFlowTest, ForfeitRecordsTheLiveMultiplierAndPaysNothing) {
    // The crash point is 99 here, so the round is still running at 2.0 after five seconds.
    auto c = make_core().with_crash_uniform(0.99);
    auto user = login(c, "alice");
    const auto sid = start(c, user, 40);
    clock_->advance(5.0);
    auto r = split(c.handle_message(user, "CRASH_FORFEIT " + sid));
    EXPECT_EQ(r.record["phase"], "forfeit");
    EXPECT_EQ(r.record["payout"], 0);
    EXPECT_NEAR(r.record["multiplier"].get<double>(), 2.0, 1e-9);
    EXPECT_EQ(r.record["balance"], 960);
    expect_conserved("alice");
}

TEST_F(CrashFlowTest, PollPushesTheBustOnceWhenDue) {
    auto c = make_core().with_crash_uniform(0.5);
    auto user = login(c, "alice");
    core::CurrentUser nobody;
    EXPECT_TRUE(c.poll(nobody).empty());
    EXPECT_TRUE(c.poll(user).empty());
    const auto sid = start(c, user, 10);
    clock_->advance(4.9);  // 1.97: still running
    EXPECT_TRUE(c.poll(user).empty());
    // Now 5.0 s have passed and the bust was due at about 4.93 s.
    clock_->advance(0.1);
    auto pushed = c.poll(user);
    ASSERT_EQ(pushed.size(), 1u);
    auto r = split(pushed[0]);
    EXPECT_EQ(r.tag, "CRASH_BUSTED");
    EXPECT_EQ(r.record["phase"], "crashed");
    EXPECT_EQ(r.record["multiplier"], 1.98);
    EXPECT_EQ(r.record["balance"], 990);
    // Pushing the bust also settled the round and removed its session, so it is reported once and
    // can no longer be cashed out.
    EXPECT_TRUE(c.poll(user).empty());
    EXPECT_EQ(c.handle_message(user, "CRASH_CASHOUT " + sid), "ERROR Session not found");
    expect_conserved("alice");
}

TEST_F(CrashFlowTest, ACrashPointOfOneBustsAtTheFirstPoll) {
    // 0.99 / (1 - 0) would be 0.99, below the starting multiplier; the round crashes at 1.0
    // instead, with no time passed.
    auto c = make_core().with_crash_uniform(0.0);
    auto user = login(c, "alice");
    start(c, user, 10);
    auto pushed = c.poll(user);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(split(pushed[0]).record["multiplier"], 1.0);
    // The next round draws at random again.
    start(c, user, 10);
    EXPECT_EQ(c.session_count(), 1u);
}

TEST_F(CrashFlowTest, SessionsOfOthersOrOfOtherGamesAreRefused) {
    // The cards go out in turn: 9H and 7C to the player, KS and 5D to the dealer. Neither side has
    // 21, so bob's hand stays open.
    auto c = make_core().with_blackjack_deck({"9H", "KS", "7C", "5D", "2C", "3C"});
    auto alice = login(c, "alice");
    auto bob = login(c, "bob");
    const auto alice_round = start(c, alice, 10);
    const auto hand = split(c.handle_message(bob, "PLAY_START blackjack 10")).record.value("session_id", "");
    EXPECT_EQ(c.handle_message(bob, "CRASH_CASHOUT " + alice_round), "ERROR Invalid session");
    // The hand is bob's own, but it is a blackjack session, which the crash commands must not
    // touch.
    EXPECT_EQ(c.handle_message(bob, "CRASH_FORFEIT " + hand), "ERROR Invalid session");
    // An id one character away from a real one (never equal to it).
    const std::string unknown = alice_round.substr(0, 35) + (alice_round.back() == '0' ? "1" : "0");
    EXPECT_EQ(c.handle_message(bob, "CRASH_CASHOUT " + unknown), "ERROR Session not found");
    EXPECT_EQ(c.handle_message(bob, "BLACKJACK_ACTION " + alice_round + " hit"), "ERROR Invalid session");
    EXPECT_EQ(c.session_count(), 2u);
}

TEST_F(CrashFlowTest, FailedSettlementParksTheStakeForRecovery) {
    auto c = make_core().with_crash_uniform(0.5);
    auto user = login(c, "alice");
    const auto sid = start(c, user, 100);
    // From here each insert into plays aborts, so the round can start but not be settled.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON plays BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.handle_message(user, "CRASH_FORFEIT " + sid), "ERROR Failed to update balance");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Crash settlement failed for alice: disk on fire"),
              std::string::npos);
    // The session goes even though settling failed; the stake stays in pending_plays, where
    // recovery can find it.
    EXPECT_EQ(c.session_count(), 0u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 1);
    expect_conserved("alice");
}

// The connection loop waits for its client only as long as this says, so a
// bust must be there for poll once the time it names has passed.
TEST_F(CrashFlowTest, TheNextPushIsDueWhenTheRunningRoundReachesItsCrashPoint) {
    auto c = make_core().with_crash_uniform(0.5);  // crash point 1.98
    core::CurrentUser guest;
    EXPECT_EQ(c.seconds_until_next_push(guest), std::nullopt);
    auto user = login(c, "alice");
    EXPECT_EQ(c.seconds_until_next_push(user), std::nullopt);

    clock_->set(10.0);
    start(c, user, 10);
    // The multiplier is e^(rate * t), so it reaches 1.98 at t = ln(1.98) / rate.
    const double due = std::log(1.98) / quorsa::crash::growth_rate;  // about 4.93 s
    ASSERT_TRUE(c.seconds_until_next_push(user).has_value());
    EXPECT_NEAR(*c.seconds_until_next_push(user), due, 1e-5);
    clock_->advance(3.0);
    EXPECT_NEAR(*c.seconds_until_next_push(user), due - 3.0, 1e-5);

    clock_->advance(*c.seconds_until_next_push(user) - 0.001);
    EXPECT_TRUE(c.poll(user).empty());
    // Waiting exactly the time named must be enough. If it fell short by rounding, the poll would
    // find nothing and the loop would have to wait again.
    clock_->advance(*c.seconds_until_next_push(user));
    const auto pushed = c.poll(user);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(split(pushed[0]).tag, "CRASH_BUSTED");
    EXPECT_EQ(c.seconds_until_next_push(user), std::nullopt);

    // A round already at its crash point is due now.
    auto d = make_core().with_crash_uniform(0.0);  // crash point 1.0
    auto bob = login(d, "bob");
    start(d, bob, 10);
    // Due now is 0.0, which differs from the nullopt that means no round is running.
    EXPECT_EQ(d.seconds_until_next_push(bob), 0.0);
}
