/*
 * Plays blackjack through the text commands of the server core and checks both the replies and the
 * rows they leave in the database. Each test presets the order of the cards, logs in as alice with
 * a balance of 1000, starts a hand and acts on it by the session id from the first reply. The
 * stake leaves the balance at the start and sits in pending_plays until the hand is settled, when
 * the result is found in plays. The cards are dealt in turn, player first, so the totals in each
 * test follow from the deck it sets.
 */
#include "core/fixture.hpp"

#include "json_record.hpp"

using namespace quorsa::testing;
using quorsa::json_record::parse_object;

namespace {

// Turns a state reply into its JSON object. ASSERT macros cannot be used in a function that
// returns a value, so a bad reply is reported and a null json is returned.
nlohmann::json record(const std::string& reply) {
    EXPECT_TRUE(reply.starts_with("BLACKJACK_STATE ")) << reply;
    auto parsed = parse_object(record_of(reply));
    EXPECT_TRUE(parsed) << reply;
    return parsed ? *parsed : nlohmann::json();
}

// Gives the player 9H and 7C, 16 in all, and the dealer KS and 5D, 15 in all. Neither side has a
// natural, so the hand stays open, and cards added after these four are drawn in order.
const std::vector<std::string> open_deal = {"9H", "KS", "7C", "5D"};

std::vector<std::string> deck(std::vector<std::string> cards) { return cards; }

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

class BlackjackFlowTest : public CoreTest {
protected:
    // Returns the session id that the later actions need; by then the bet has already been taken
    // from the balance.
    std::string start(core::ServerCore& c, core::CurrentUser& user, int bet) {
        return record(c.handle_message(user, "PLAY_START blackjack " + std::to_string(bet))).value("session_id", "");
    }
    std::string act(core::ServerCore& c, core::CurrentUser& user, const std::string& sid, const std::string& action) {
        return c.handle_message(user, "BLACKJACK_ACTION " + sid + " " + action);
    }
    // The recorded play must hold the final state, never the shoe.
    void expect_recorded(const std::string& sid, int bet, int winnings) {
        EXPECT_EQ(query_int("SELECT bet_amount FROM plays WHERE session_id = '" + sid + "'"), bet);
        EXPECT_EQ(query_int("SELECT winnings FROM plays WHERE session_id = '" + sid + "'"), winnings);
        auto details = parse_object(query_text("SELECT details FROM plays WHERE session_id = '" + sid + "'"));
        ASSERT_TRUE(details);
        EXPECT_FALSE(details->contains("shoe"));
        EXPECT_EQ((*details)["phase"], "done");
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
    }
};

TEST_F(BlackjackFlowTest, StartShowsTheOpenHand) {
    auto c = make_core().with_blackjack_deck(concat(open_deal, {"2C"}));
    auto user = login(c, "alice");
    const auto reply = c.handle_message(user, "PLAY_START blackjack 20");
    const auto sid = record(reply).value("session_id", "");
    // The whole text is compared, so the order of the fields counts too. The dealer's second card
    // is hidden as "?" and left out of dealer_total, which is 10 for the king alone and not 15.
    EXPECT_EQ(reply, "BLACKJACK_STATE {\"session_id\":\"" + sid +
                         "\",\"phase\":\"player\",\"player\":[\"9H\",\"7C\"],\"dealer\":[\"KS\",\"?\"],"
                         "\"player_total\":16,\"dealer_total\":10,\"bet\":20,\"base_bet\":20,\"balance\":980,"
                         "\"actions\":[\"hit\",\"stand\",\"double\"],\"result\":\"playing\",\"winnings\":0}");
    EXPECT_EQ(query_int("SELECT bet_amount FROM pending_plays"), 20);
    EXPECT_EQ(c.handle_message(user, "PLAY_START blackjack 5"), "ERROR Blackjack hand already in progress");
    expect_conserved("alice");
}

TEST_F(BlackjackFlowTest, NaturalIsSettledWithinTheStartReply) {
    // The player holds AS and KH, a natural, against the dealer's 16. The bet of 10 returns 25,
    // the stake and one and a half times it, so the balance is 1000 - 10 + 25 = 1015.
    auto c = make_core().with_blackjack_deck({"AS", "9D", "KH", "7C"});
    auto user = login(c, "alice");
    auto r = record(c.handle_message(user, "PLAY_START blackjack 10"));
    EXPECT_EQ(r["phase"], "done");
    EXPECT_EQ(r["result"], "blackjack");
    EXPECT_EQ(r["winnings"], 25);
    EXPECT_EQ(r["balance"], 1015);
    EXPECT_EQ(c.session_count(), 0u);
    expect_recorded(r["session_id"], 10, 25);
    expect_conserved("alice");
}

TEST_F(BlackjackFlowTest, DoubleIsPaidBeforeTheCardAndWinsFourTimesTheBase) {
    // Player 9+7 doubles onto a 5 (21); the dealer's 15 draws a K and busts.
    auto c = make_core().with_blackjack_deck(concat(open_deal, {"5C", "KD"}));
    auto user = login(c, "alice");
    const auto sid = start(c, user, 10);
    auto r = record(act(c, user, sid, "double"));
    EXPECT_EQ(r["result"], "win");
    EXPECT_EQ(r["bet"], 20);
    EXPECT_EQ(r["winnings"], 40);
    // Both stakes of 10 were taken before the payout: 1000 - 20 + 40 = 1020.
    EXPECT_EQ(r["balance"], 1020);
    EXPECT_EQ(r["dealer"], nlohmann::json({"KS", "5D", "KD"}));
    expect_recorded(sid, 20, 40);
    EXPECT_EQ(act(c, user, sid, "hit"), "ERROR Session not found");
    expect_conserved("alice");
}

TEST_F(BlackjackFlowTest, DoubleRefusals) {
    auto c = make_core().with_blackjack_deck(concat(open_deal, {"2C", "3C", "4C"}));
    auto user = login(c, "alice");
    // After the bet of 10 only 5 is left, too little for the second 10 that a double costs. The
    // refusal must leave the stake and the hand as they were.
    exec("UPDATE users SET balance = 15 WHERE username = 'alice'");
    const auto sid = start(c, user, 10);
    EXPECT_EQ(act(c, user, sid, "double"), "ERROR Insufficient balance");
    EXPECT_EQ(query_int("SELECT bet_amount FROM pending_plays"), 10);
    auto r = record(act(c, user, sid, "hit"));  // still playable
    EXPECT_EQ(r["player"], nlohmann::json({"9H", "7C", "2C"}));
    EXPECT_EQ(r["actions"], nlohmann::json({"hit", "stand"}));
    // With 5 left the balance is still too small as well, so this reply shows that the number of
    // cards is checked first.
    EXPECT_EQ(act(c, user, sid, "double"), "ERROR Double is only allowed on the first two cards");
    EXPECT_EQ(act(c, user, sid, "HIT"), "ERROR Unknown action");
    EXPECT_EQ(act(c, user, sid, "split"), "ERROR Unknown action");
    EXPECT_EQ(query_int("SELECT bet_amount FROM pending_plays"), 10);
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 5);
}

// The stake was taken at the start, so cancelling moves no more money: 1000 - 30 = 970. The
// dealer's hidden card is shown, but no card is drawn.
TEST_F(BlackjackFlowTest, CancelForfeitsWithTheEarlierBalance) {
    auto c = make_core().with_blackjack_deck(concat(open_deal, {"2C"}));
    auto user = login(c, "alice");
    const auto sid = start(c, user, 30);
    auto r = record(act(c, user, sid, "cancel"));
    EXPECT_EQ(r["result"], "forfeit");
    EXPECT_EQ(r["winnings"], 0);
    EXPECT_EQ(r["balance"], 970);
    EXPECT_EQ(r["dealer"], nlohmann::json({"KS", "5D"}));
    expect_recorded(sid, 30, 0);
    EXPECT_EQ(c.session_count(), 0u);
    expect_conserved("alice");
}

TEST_F(BlackjackFlowTest, HitToTwentyOneSettlesWithoutStand) {
    // 9+7 hits a 5: 21; the dealer's 15 draws a 6: 21, a push.
    auto c = make_core().with_blackjack_deck(concat(open_deal, {"5C", "6D"}));
    auto user = login(c, "alice");
    const auto sid = start(c, user, 10);
    auto r = record(act(c, user, sid, "hit"));
    EXPECT_EQ(r["phase"], "done");
    EXPECT_EQ(r["result"], "push");
    EXPECT_EQ(r["winnings"], 10);
    EXPECT_EQ(r["balance"], 1000);
    expect_recorded(sid, 10, 10);
}

TEST_F(BlackjackFlowTest, AnEmptyPresetShoeRefusesTheCommandAndChangesNothing) {
    // The deal uses up all four cards. Hit and double fail on the player's next card, stand on the
    // one the dealer must draw at 15.
    auto c = make_core().with_blackjack_deck(open_deal);
    auto user = login(c, "alice");
    const auto sid = start(c, user, 10);
    const auto before = query_text("SELECT details FROM pending_plays");
    for (const char* action : {"hit", "stand", "double"}) {
        EXPECT_EQ(act(c, user, sid, action), "ERROR Shoe is empty") << action;
        // A double raises the stake before it draws, so when the draw fails both the pending bet
        // and the balance must be back at their earlier values.
        EXPECT_EQ(query_int("SELECT bet_amount FROM pending_plays"), 10) << action;
        EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 990) << action;
    }
    EXPECT_EQ(query_text("SELECT details FROM pending_plays"), before);
    // Giving up needs no card, so the player can still end a hand whose shoe has run out.
    auto r = record(act(c, user, sid, "forfeit"));
    EXPECT_EQ(r["player"], nlohmann::json({"9H", "7C"}));
    expect_conserved("alice");

    // Three cards cannot complete the deal of four, so the start itself is refused and must leave
    // neither a session nor a pending stake.
    auto short_deck = make_core().with_blackjack_deck(deck({"9H", "KS", "7C"}));
    EXPECT_EQ(short_deck.handle_message(user, "PLAY_START blackjack 10"), "ERROR Shoe is empty");
    EXPECT_EQ(short_deck.session_count(), 0u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
}

TEST_F(BlackjackFlowTest, StartRefusals) {
    auto c = make_core();
    auto user = login(c, "alice");
    EXPECT_EQ(c.handle_message(user, "PLAY_START blackjack 0"), "ERROR Invalid bet amount");
    EXPECT_EQ(c.handle_message(user, "PLAY_START blackjack x"), "ERROR Invalid bet amount");
    // One more than the opening balance of 1000, the smallest bet that it cannot cover.
    EXPECT_EQ(c.handle_message(user, "PLAY_START blackjack 1001"), "ERROR Insufficient balance");
    EXPECT_EQ(c.handle_message(user, "BLACKJACK_ACTION nosuch hit"), "ERROR Session not found");
    EXPECT_EQ(c.session_count(), 0u);
}
