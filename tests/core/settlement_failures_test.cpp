// What a player keeps when the ledger fails at the end of a game: a decided
// win is paid at the next start, a bust is told all the same, a raise that
// could not be given back is never lost with its hand, and the real cause
// of a refused stake reaches the log.
#include "core/fixture.hpp"

#include "json_record.hpp"

using namespace quorsa::testing;
using quorsa::json_record::parse_object;

namespace {

constexpr const char* refuse_plays =
    "CREATE TRIGGER refuse BEFORE INSERT ON plays BEGIN SELECT RAISE(ABORT, 'disk on fire'); END";

nlohmann::json record(const std::string& reply) {
    auto parsed = parse_object(record_of(reply));
    EXPECT_TRUE(parsed) << reply;
    return parsed ? *parsed : nlohmann::json();
}

}  // namespace

class SettlementFailureTest : public CoreTest {
protected:
    // Runs start-up recovery on the test database; the number closed.
    std::uint64_t recover() {
        auto closed = core::recover_orphaned_reservations(db_path_);
        EXPECT_TRUE(closed) << closed.error().text();
        return closed.value_or(0);
    }
};

TEST_F(SettlementFailureTest, ADecidedWinIsPaidByRecoveryWhenItsSettlementFailed) {
    struct Case {
        std::string name;
        std::vector<std::string> deck;  // empty: a crash round
        std::string command;            // after the start; {sid} is the session id
        std::int64_t winnings;
    };
    const std::vector<Case> cases = {
        {"crash cash-out", {}, "CRASH_CASHOUT {sid}", 131},
        // 9+7 stands on the dealer's 15, who draws a K and busts.
        {"blackjack win", {"9H", "KS", "7C", "5D", "KD"}, "BLACKJACK_ACTION {sid} stand", 200},
        // 9+7 hits a 5 (21); the dealer's 15 draws a 6 (21).
        {"blackjack push", {"9H", "KS", "7C", "5D", "5C", "6D"}, "BLACKJACK_ACTION {sid} hit", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DROP TRIGGER IF EXISTS refuse");
        exec("DELETE FROM plays");
        exec("UPDATE users SET balance = 1000");
        auto core = c.deck.empty() ? make_core().with_crash_uniform(0.5) : make_core().with_blackjack_deck(c.deck);
        core::CurrentUser user;
        if (query_int("SELECT COUNT(*) FROM users") == 0) {
            user = login(core, "alice");
        } else {
            ASSERT_EQ(core.handle_message(user, "AUTH alice pw-alice"), "OK alice");
        }
        const auto start =
            core.handle_message(user, c.deck.empty() ? "PLAY_START crash 100" : "PLAY_START blackjack 100");
        const std::string sid = record(start).value("session_id", "");
        clock_->advance(2.0);  // the crash round stands at 1.31x

        exec(refuse_plays);
        std::string command = c.command;
        command.replace(command.find("{sid}"), 5, sid);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(core.handle_message(user, command), "ERROR Failed to update balance");
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("disk on fire"), std::string::npos);
        EXPECT_EQ(core.session_count(), 0u);
        EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 900);
        expect_conserved("alice");

        // The next start pays what was decided, with the game's own details.
        exec("DROP TRIGGER refuse");
        EXPECT_EQ(recover(), 1u);
        EXPECT_EQ(query_int("SELECT winnings FROM plays WHERE session_id = '" + sid + "'"), c.winnings);
        EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 900 + c.winnings);
        EXPECT_EQ(query_text("SELECT details FROM plays WHERE session_id = '" + sid + "'").find("abandoned"),
                  std::string::npos);
        clock_->advance(-2.0);
        expect_conserved("alice");
    }
}

TEST_F(SettlementFailureTest, ABustIsPushedEvenWhenItsSettlementFails) {
    auto c = make_core().with_crash_uniform(0.5);  // crash point 1.98
    auto user = login(c, "alice");
    const auto sid = record(c.handle_message(user, "PLAY_START crash 100")).value("session_id", "");
    exec(refuse_plays);
    clock_->advance(10.0);
    ::testing::internal::CaptureStderr();
    const auto pushed = c.poll(user);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Crash push settlement failed for alice: disk on fire"),
              std::string::npos);
    ASSERT_EQ(pushed.size(), 1u);
    ASSERT_TRUE(pushed[0].starts_with("CRASH_BUSTED ")) << pushed[0];
    const auto r = record(pushed[0]);
    EXPECT_EQ(r["session_id"], sid);
    EXPECT_EQ(r["balance"], 900);
    EXPECT_EQ(r["phase"], "crashed");
    EXPECT_TRUE(c.poll(user).empty());  // told once
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 1);
    expect_conserved("alice");
}

TEST_F(SettlementFailureTest, ARaiseThatCouldNotBeGivenBackIsNeverLostWithItsHand) {
    // The preset shoe runs out at the double's card, so the double fails after
    // its stake was taken, and the refund of that stake fails too.
    for (const bool refund_heals : {true, false}) {
        SCOPED_TRACE(refund_heals ? "refund succeeds later" : "refund keeps failing");
        exec("DROP TRIGGER IF EXISTS refuse_refund");
        exec("DELETE FROM plays");
        exec("DELETE FROM pending_plays");
        exec("UPDATE users SET balance = 1000");
        auto c = make_core().with_blackjack_deck({"9H", "KS", "7C", "5D"});
        core::CurrentUser user;
        if (query_int("SELECT COUNT(*) FROM users") == 0) {
            user = login(c, "alice");
        } else {
            ASSERT_EQ(c.handle_message(user, "AUTH alice pw-alice"), "OK alice");
        }
        const auto sid = record(c.handle_message(user, "PLAY_START blackjack 50")).value("session_id", "");
        exec(
            "CREATE TRIGGER refuse_refund BEFORE UPDATE OF bet_amount ON pending_plays "
            "WHEN NEW.bet_amount < OLD.bet_amount BEGIN SELECT RAISE(ABORT, 'refund blocked'); END");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.handle_message(user, "BLACKJACK_ACTION " + sid + " double"), "ERROR Shoe is empty");
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Refund failed for alice: refund blocked"),
                  std::string::npos);
        EXPECT_EQ(query_int("SELECT bet_amount FROM pending_plays"), 100);
        expect_conserved("alice");

        if (refund_heals) exec("DROP TRIGGER refuse_refund");
        ::testing::internal::CaptureStderr();
        const auto reply = c.handle_message(user, "BLACKJACK_ACTION " + sid + " forfeit");
        (void)::testing::internal::GetCapturedStderr();  // the failures are asserted through the ledger
        if (refund_heals) {
            EXPECT_EQ(record(reply)["balance"], 950) << reply;
            EXPECT_EQ(query_int("SELECT bet_amount FROM plays WHERE session_id = '" + sid + "'"), 50);
        } else {
            // The hand is not settled over the raise: the whole parked stake
            // waits for start-up recovery, which records it.
            EXPECT_EQ(reply, "ERROR Failed to update balance");
            EXPECT_EQ(query_int("SELECT bet_amount FROM pending_plays"), 100);
            expect_conserved("alice");
            EXPECT_EQ(recover(), 1u);
            EXPECT_EQ(query_int("SELECT bet_amount FROM plays WHERE session_id = '" + sid + "'"), 100);
        }
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
        expect_conserved("alice");
    }
}

TEST_F(SettlementFailureTest, ARefusedStakeKeepsItsReplyAndLogsAnEngineFailure) {
    auto c = make_core().with_blackjack_deck({"9H", "KS", "7C", "5D"});
    auto user = login(c, "alice");
    // A low balance is the expected cause: nothing is logged.
    exec("UPDATE users SET balance = 5");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.handle_message(user, "PLAY_START crash 10"), "ERROR Insufficient balance");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    exec("UPDATE users SET balance = 1000");
    exec("CREATE TRIGGER refuse_park BEFORE INSERT ON pending_plays BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    for (const char* game : {"crash", "blackjack"}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.handle_message(user, std::string("PLAY_START ") + game + " 10"), "ERROR Insufficient balance");
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Stake could not be taken for alice: disk on fire"),
                  std::string::npos)
            << game;
    }
    EXPECT_EQ(c.session_count(), 0u);
    expect_conserved("alice");
}
