// Suspended accounts: AUTH with the right password is refused (a wrong one
// is answered as ever), and a connection logged in before the suspension
// finishes the games it has open but starts none, until the suspension ends.
#include <chrono>

#include "core/fixture.hpp"
#include "server/core/suspensions.hpp"

using namespace quorsa::testing;

class SuspensionTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Read by the test alone: the thread's next read is an hour away.
        suspensions_ = std::make_shared<core::Suspensions>(db::suspended_reader(db_path_), std::chrono::hours(1));
    }

    void TearDown() override {
        suspensions_.reset();
        CoreTest::TearDown();
    }

    core::ServerCore suspending_core() {
        auto c = make_core().with_crash_uniform(0.5).with_blackjack_deck({"9H", "KS", "7C", "5D", "KD"});
        c.set_suspensions(suspensions_);
        return c;
    }

    // Suspends `name` (or lifts its suspension) as the operator's tool does,
    // and reads the suspensions again.
    void suspend(const std::string& name, bool suspended) {
        exec("UPDATE users SET suspended_reason = " + std::string(suspended ? "'chargeback'" : "NULL") +
             " WHERE username = '" + name + "'");
        ASSERT_TRUE(suspensions_->refresh());
    }

    std::shared_ptr<core::Suspensions> suspensions_;
};

TEST_F(SuspensionTest, OnlyTheRightPasswordIsToldOfTheSuspension) {
    auto c = suspending_core();
    for (const char* name : {"alice", "bob"}) login(c, name);
    suspend("alice", true);
    struct Case {
        std::string line;
        std::string reply;
        bool logged_in;
    };
    for (const Case& k :
         {Case{"AUTH alice pw-alice", "ERROR Account suspended", false},
          Case{"AUTH alice wrong", "ERROR Invalid credentials", false},
          Case{"AUTH nobody pw", "ERROR User not found", false}, Case{"AUTH bob pw-bob", "OK bob", true}}) {
        SCOPED_TRACE(k.line);
        core::CurrentUser user;
        EXPECT_EQ(c.handle_message(user, k.line), k.reply);
        EXPECT_EQ(user.has_value(), k.logged_in);
    }
    suspend("alice", false);
    core::CurrentUser user;
    EXPECT_EQ(c.handle_message(user, "AUTH alice pw-alice"), "OK alice");
}

TEST_F(SuspensionTest, OpenGamesFinishButNoneStarts) {
    auto c = suspending_core();
    auto user = login(c, "alice");
    const auto round = c.handle_message(user, "PLAY_START crash 20");
    const auto hand = c.handle_message(user, "PLAY_START blackjack 10");
    ASSERT_TRUE(round.starts_with("CRASH_START")) << round;
    ASSERT_TRUE(hand.starts_with("BLACKJACK_STATE")) << hand;
    suspend("alice", true);

    for (const char* start : {"PLAY_START slots 10", "PLAY_START roulette 10 {\"red\":10}", "PLAY_START crash 10",
                              "PLAY_START blackjack 10"}) {
        EXPECT_EQ(c.handle_message(user, start), "ERROR Account suspended") << start;
    }
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 2);

    const auto cashed = c.handle_message(user, "CRASH_CASHOUT " + session_of(round));
    EXPECT_TRUE(cashed.starts_with("CRASH_")) << cashed;
    EXPECT_FALSE(cashed.starts_with("ERROR")) << cashed;
    const auto stood = c.handle_message(user, "BLACKJACK_ACTION " + session_of(hand) + " stand");
    EXPECT_TRUE(stood.starts_with("BLACKJACK_STATE")) << stood;
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays"), 2);
    expect_conserved("alice");

    suspend("alice", false);
    EXPECT_TRUE(c.handle_message(user, "PLAY_START slots 10").starts_with("GAME_RESULT"));
}
