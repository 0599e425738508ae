// A core under a graceful stop: new games refused while the open ones go on,
// the games it holds counted for the program that waits for them, and the
// games still open at the end voided with their stakes paid back.
#include "core/fixture.hpp"

#include "server/database/ledger.hpp"

using namespace quorsa::testing;

// Cores built here report to one Drain, which the test holds as well, so it can begin the stop and
// read the counts from outside the cores.
class DrainTest : public CoreTest {
protected:
    // The drain is attached but has not begun, so games can still start. The draw gives a crash
    // point of 99, and the default deck deals 16 to the player and 15 to the dealer, which leaves
    // both games open until a test ends them.
    core::ServerCore drained_core(std::vector<std::string> deck = {"9H", "KS", "7C", "5D", "KD"}) {
        auto c = make_core().with_crash_uniform(0.99).with_blackjack_deck(std::move(deck));
        c.set_drain(drain_);
        return c;
    }
    // Shared ownership lets several cores and the test use the same counts; set_drain has to be
    // called on a core before its games can show up here.
    std::shared_ptr<core::Drain> drain_ = std::make_shared<core::Drain>();
};

TEST_F(DrainTest, OnceTheDrainBeginsEveryPlayStartIsRefusedAndEverythingElseWorks) {
    auto c = drained_core();
    auto user = login(c, "alice");
    const std::string round = c.handle_message(user, "PLAY_START crash 100");
    const std::string hand = c.handle_message(user, "PLAY_START blackjack 50");
    ASSERT_TRUE(round.starts_with("CRASH_START")) << round;
    ASSERT_TRUE(hand.starts_with("BLACKJACK_STATE")) << hand;
    EXPECT_EQ(drain_->open_games(), 2);

    drain_->begin();
    core::CurrentUser guest;
    // The refusal comes before the other checks: PLAY_START slots lacks its bet and the guest is
    // not logged in, yet both get the shutdown reply.
    const std::vector<std::pair<core::CurrentUser*, std::string>> refused = {
        {&user, "PLAY_START slots 10"},
        {&user,
         "PLAY_START roulette 10 {\"chips\":[{\"target\":{\"bet\":\"outside\",\"kind\":\"red\"},\"amount\":10}]}"},
        {&user, "PLAY_START crash 10"},
        {&user, "PLAY_START blackjack 10"},
        {&user, "PLAY_START slots"},
        {&guest, "PLAY_START slots 10"},
    };
    for (const auto& [who, line] : refused) {
        EXPECT_EQ(c.handle_message(*who, line), "ERROR Server is shutting down") << line;
    }
    // Still 1000 - 100 - 50, so no refused start took a stake.
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 850);

    EXPECT_EQ(c.handle_message(user, "PING"), "PONG");
    EXPECT_TRUE(c.handle_message(user, "INFO").starts_with("INFO alice "));
    EXPECT_TRUE(c.handle_message(user, "HISTORY 1").starts_with("HISTORY ["));
    // 9+7 stands on the dealer's 15, who draws a K and busts: 100 back.
    const std::string stood = c.handle_message(user, "BLACKJACK_ACTION " + session_of(hand) + " stand");
    EXPECT_NE(stood.find("\"result\":\"win\""), std::string::npos) << stood;
    // The multiplier is about 1.15 by now, far from the crash point of 99.
    clock_->advance(1.0);
    const std::string cashed = c.handle_message(user, "CRASH_CASHOUT " + session_of(round));
    EXPECT_NE(cashed.find("\"phase\":\"cashed\""), std::string::npos) << cashed;

    EXPECT_EQ(drain_->open_games(), 0);
    // Both games ended by play after the drain began, so they count as finished; voided is kept
    // for games the server had to close.
    EXPECT_EQ(drain_->finished(), 2);
    EXPECT_EQ(drain_->voided(), 0);
    expect_conserved("alice");
}

TEST_F(DrainTest, TheOpenGamesOfEveryCoreAreCountedAsTheyStartAndEnd) {
    auto first = drained_core();
    auto second = drained_core();
    auto alice = login(first, "alice");
    auto bob = login(second, "bob");
    ASSERT_TRUE(first.handle_message(alice, "PLAY_START crash 10").starts_with("CRASH_START"));
    ASSERT_TRUE(second.handle_message(bob, "PLAY_START crash 10").starts_with("CRASH_START"));
    ASSERT_TRUE(second.handle_message(bob, "PLAY_START blackjack 10").starts_with("BLACKJACK_STATE"));
    // Slots is settled within its one message, so it never counts as open: two games of bob and
    // one of alice make three.
    ASSERT_TRUE(first.handle_message(alice, "PLAY_START slots 10").starts_with("GAME_RESULT"));
    EXPECT_EQ(drain_->open_games(), 3);
    EXPECT_EQ(drain_->finished(), 0);  // nothing counts as finished before the drain

    drain_->begin();
    // A crash point of 0.99/(1 - 0.99) = 99 is due after ln(99)/0.1386 = 33.1 s.
    clock_->advance(34.0);
    const auto pushed = first.poll(alice);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_TRUE(pushed[0].starts_with("CRASH_BUSTED")) << pushed[0];
    // Only the first core was polled. Bob's crash round has passed its crash point too, but it
    // stays open until his core deals with it.
    EXPECT_EQ(drain_->open_games(), 2);
    second.disconnect(bob);  // bob goes away: both of his games are forfeited
    EXPECT_EQ(drain_->open_games(), 0);
    // One bust and two forfeits; ending by disconnect counts as finished as well.
    EXPECT_EQ(drain_->finished(), 3);
    expect_conserved("alice");
    expect_conserved("bob");
}

TEST_F(DrainTest, VoidingPaysEveryStakeBackAndRecordsThePlaysAsVoided) {
    auto c = drained_core();
    auto user = login(c, "alice");
    ASSERT_TRUE(c.handle_message(user, "PLAY_START crash 100").starts_with("CRASH_START"));
    // A hand doubled from 50 to 100 that is still open: its whole stake goes back.
    const std::string doubled =
        R"({"shoe":["2C"],"player":["9H","7C"],"dealer":["KS","5D"],"phase":"player","base_bet":50,"bet":100,"result":"playing","winnings":0})";
    const auto hand =
        c.sessions().create_session("alice", "blackjack", session_state("blackjack", "hand", doubled, 100));
    // Session and reservation are made directly, as no message starts a hand already doubled. The
    // reservation is 50 and then 50 more, to agree with the bet of 100 in the state.
    ASSERT_TRUE(c.ledger().reserve_play(hand, "alice", "blackjack", 50, doubled));
    ASSERT_TRUE(c.ledger().extend_reservation(hand, 50));
    // 1000 less 100 for the crash round and 100 for the doubled hand.
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 800);
    drain_->begin();
    EXPECT_EQ(c.handle_message(user, "PING"), "PONG");  // the core reports the hand made behind its back
    EXPECT_EQ(drain_->open_games(), 2);

    EXPECT_EQ(c.void_open_games(), 2u);
    EXPECT_EQ(c.session_count(), 0u);
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 1000);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
    struct Case {
        std::string game;
        std::int64_t stake;
    };
    // The blackjack stake is 100, not the base bet of 50: paying back the base bet alone would
    // keep the doubled half.
    for (const Case& expected : {Case{"crash", 100}, Case{"blackjack", 100}}) {
        SCOPED_TRACE(expected.game);
        const std::string where = " FROM plays WHERE game_type = '" + expected.game + "'";
        EXPECT_EQ(query_int("SELECT bet_amount" + where), expected.stake);
        // A stake paid back is booked as winnings equal to the bet, which brings the balance to
        // 1000 again.
        EXPECT_EQ(query_int("SELECT winnings" + where), expected.stake);
        EXPECT_EQ(query_text("SELECT json_extract(details, '$.phase') || ' ' || json_extract(details, '$.result') || "
                             "' ' || json_extract(details, '$.reason')" +
                             where),
                  "voided voided server_shutdown");
    }
    // The records state the money of their rows: the stake paid back, the balance after.
    EXPECT_EQ(query_int("SELECT json_extract(details, '$.payout') FROM plays WHERE game_type = 'crash'"), 100);
    // In SQLite || binds tighter than =, so each comparison needs its parentheses. Each yields 1
    // when the JSON and the column agree.
    EXPECT_EQ(query_text("SELECT (json_extract(details, '$.winnings') = winnings) || ' ' || "
                         "(json_extract(details, '$.balance') = balance_after) FROM plays WHERE game_type = 'blackjack'"),
              "1 1");
    // The game's own record is kept beside the marks.
    EXPECT_EQ(query_int("SELECT json_extract(details, '$.crash_point') > 98 FROM plays WHERE game_type = 'crash'"), 1);
    EXPECT_EQ(query_text("SELECT json_extract(details, '$.player') FROM plays WHERE game_type = 'blackjack'"),
              R"(["9H","7C"])");
    EXPECT_EQ(drain_->open_games(), 0);
    EXPECT_EQ(drain_->voided(), 2);
    // A voided game is counted once, under voided, and not among the finished ones.
    EXPECT_EQ(drain_->finished(), 0);
    expect_conserved("alice");

    EXPECT_EQ(c.void_open_games(), 0u);  // nothing left
}

TEST_F(DrainTest, AGameWhoseVoidFailsStaysParkedAndTheNextStartPaysItsStakeBack) {
    auto c = drained_core();
    auto user = login(c, "alice");
    const std::string round = c.handle_message(user, "PLAY_START crash 100");
    ASSERT_TRUE(round.starts_with("CRASH_START")) << round;
    // The void has to insert into plays, so this trigger makes it fail after the round has started
    // normally.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON plays BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    drain_->begin();

    ::testing::internal::CaptureStderr();
    // Only games that were really voided are counted in the result.
    EXPECT_EQ(c.void_open_games(), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Crash shutdown void failed for alice: disk on fire"), std::string::npos) << err;
    EXPECT_EQ(c.session_count(), 0u);
    // The failed game no longer counts as open; otherwise a program waiting for zero would wait
    // for a game that no session holds.
    EXPECT_EQ(drain_->open_games(), 0);
    EXPECT_EQ(drain_->voided(), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 1);
    // The 100 is not lost: it is still in the one row of pending_plays.
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 900);
    expect_conserved("alice");

    // Recovery inserts into plays as well, so it would fail on the same trigger.
    exec("DROP TRIGGER refuse");
    auto closed = core::recover_orphaned_reservations(db_path_);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, 1u);
    // A leftover whose void was tried gets its stake back, winnings 100 and balance 900 + 100. The
    // leftovers in RecoveryClosesEveryParkedReservationOnce, where no void was tried, are closed
    // with winnings 0.
    EXPECT_EQ(query_int("SELECT winnings FROM plays WHERE session_id = '" + session_of(round) + "'"), 100);
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 1000);
    expect_conserved("alice");
}
