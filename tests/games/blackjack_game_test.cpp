/*
 * Checks blackjack hands from the deal to the payout, and the JSON they are written to and read
 * from. The table tests place a hand in a chosen position with open_hand, make one move through
 * apply and compare the fields afterwards, so each case fixes the order of the shoe as well as the
 * result. Refused moves are held to a stricter rule: the hand must equal its earlier self. The
 * later tests deal through BlackjackGame, from a preset deck where exact cards matter and from a
 * shuffled shoe where only its contents can be checked.
 */
#include "server/games/blackjack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace quorsa::server::games::blackjack;
using quorsa::blackjack::fresh_shoe;
using quorsa::server::games::traits::GameError;
using quorsa::server::games::traits::GamePhase;
using quorsa::server::games::traits::GameState;

namespace {

using Cards = std::vector<std::string>;

// The largest possible stake, for which doubling or a payout above the stake has to stop at the
// maximum instead of wrapping round.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Builds the hand field by field without dealing, so a natural placed here stays open until settle
// is called. The base bet and the current bet both start at `bet`, and winnings at 0.
BlackjackHand open_hand(Cards player, Cards dealer, Cards shoe, std::uint64_t bet = 10) {
    return BlackjackHand{std::move(shoe),
                         std::move(player),
                         std::move(dealer),
                         quorsa::blackjack::HandPhase::Player,
                         bet,
                         bet,
                         quorsa::blackjack::HandResult::Playing,
                         0};
}

// Settle is not among the moves a hand offers the player. It is listed so that the tables can
// compare two hands as they lie, with no card drawn.
enum class Action { Hit, Stand, Double, Settle };

std::expected<void, std::string> apply(BlackjackHand& hand, Action action) {
    switch (action) {
        case Action::Hit:
            return hand.hit();
        case Action::Stand:
            return hand.stand();
        case Action::Double:
            return hand.double_down();
        case Action::Settle:
            // settle reports no failure, so it is turned into a success to fit the same result
            // type as the moves.
            hand.settle();
            return {};
    }
    return {};
}

}  // namespace

// Each case makes one move on an open hand and lists everything it may change. A rule that draws a
// card too many or pays the wrong amount therefore fails on the exact field.
TEST(BlackjackHand, PlayAndSettle) {
    struct Case {
        const char* name;
        // Cards leave the shoe from the front: with {"5C", "9H"} the dealer's 16 takes 5C and 9H
        // stays.
        Cards player, dealer, shoe;
        // An odd stake shows the rounding of the 3 to 2 payout: 5 returns 12, not 12.5. The
        // largest stake shows that both the payout and a doubled bet stay at the maximum.
        std::uint64_t bet;
        // A double takes one card and then ends the hand. A hit ends it only at 21 or above: 5, 6
        // and a king settle at once, while 2, 3 and 4 stay open. After a bust by hit the dealer
        // keeps two cards, but after a busted double the dealer's 16 still draws.
        Action action;
        // Expected afterwards:
        const char* phase;
        // Equal totals push, except that a two-card 21 beats a 21 of more cards: 7, 7, 7 loses to
        // ace and king.
        const char* result;
        // The whole amount returned, stake included. For a stake of 10 a win is 20, a push 10, a
        // natural 25 and a loss 0. A won double returns 40, twice the doubled stake.
        std::uint64_t winnings;
        // The stake after the move. A double raises it from 10 to 20, while base_bet keeps the
        // original 10.
        std::uint64_t total_bet;
        Cards player_after, dealer_after, shoe_after;
    };
    // The dealer draws below 17 and stands on every 17, an ace counted as 11 included. An ace
    // drops to 1 when 11 would bust: 2, 3 and ace are 16, a 6 turns that into 12, and a king then
    // busts at 22.
    const Case cases[] = {
        {"soft 17 stands",
         {"10H", "7C"},
         {"AS", "6D"},
         {"5C"},
         10,
         Action::Stand,
         "done",
         "push",
         10,
         10,
         {"10H", "7C"},
         {"AS", "6D"},
         {"5C"}},
        {"hard 16 draws",
         {"10H", "8C"},
         {"10S", "6D"},
         {"5C", "9H"},
         10,
         Action::Stand,
         "done",
         "lose",
         0,
         10,
         {"10H", "8C"},
         {"10S", "6D", "5C"},
         {"9H"}},
        {"soft 16 draws, then stands on 20",
         {"10H", "9C"},
         {"2S", "3D"},
         {"AH", "4D", "KH"},
         10,
         Action::Stand,
         "done",
         "lose",
         0,
         10,
         {"10H", "9C"},
         {"2S", "3D", "AH", "4D"},
         {"KH"}},
        {"dealer draws past a soft total",
         {"10H", "9C"},
         {"2S", "3D"},
         {"AH", "6D", "KH", "2C"},
         10,
         Action::Stand,
         "done",
         "win",
         20,
         10,
         {"10H", "9C"},
         {"2S", "3D", "AH", "6D", "KH"},
         {"2C"}},
        {"dealer busts",
         {"10H", "2C"},
         {"10S", "6D"},
         {"KC"},
         10,
         Action::Stand,
         "done",
         "win",
         20,
         10,
         {"10H", "2C"},
         {"10S", "6D", "KC"},
         {}},
        {"20 against 20 pushes",
         {"10H", "QD"},
         {"KS", "QC"},
         {},
         10,
         Action::Stand,
         "done",
         "push",
         10,
         10,
         {"10H", "QD"},
         {"KS", "QC"},
         {}},
        {"higher total wins",
         {"10H", "9D"},
         {"KS", "8C"},
         {},
         10,
         Action::Stand,
         "done",
         "win",
         20,
         10,
         {"10H", "9D"},
         {"KS", "8C"},
         {}},
        {"both naturals push",
         {"AS", "KD"},
         {"AH", "QC"},
         {},
         10,
         Action::Settle,
         "done",
         "push",
         10,
         10,
         {"AS", "KD"},
         {"AH", "QC"},
         {}},
        {"natural pays 3 to 2",
         {"AS", "KD"},
         {"9S", "8C"},
         {},
         10,
         Action::Settle,
         "done",
         "blackjack",
         25,
         10,
         {"AS", "KD"},
         {"9S", "8C"},
         {}},
        {"natural rounds down",
         {"AS", "KD"},
         {"9S", "8C"},
         {},
         5,
         Action::Settle,
         "done",
         "blackjack",
         12,
         5,
         {"AS", "KD"},
         {"9S", "8C"},
         {}},
        {"natural saturates",
         {"AS", "KD"},
         {"9S", "8C"},
         {},
         u64_max,
         Action::Settle,
         "done",
         "blackjack",
         u64_max,
         u64_max,
         {"AS", "KD"},
         {"9S", "8C"},
         {}},
        {"dealer natural beats 21 of three cards",
         {"7H", "7C", "7D"},
         {"AS", "KC"},
         {},
         10,
         Action::Settle,
         "done",
         "lose",
         0,
         10,
         {"7H", "7C", "7D"},
         {"AS", "KC"},
         {}},
        {"won double returns four stakes",
         {"5H", "6C"},
         {"10S", "7C"},
         {"KD", "2C"},
         10,
         Action::Double,
         "done",
         "win",
         40,
         20,
         {"5H", "6C", "KD"},
         {"10S", "7C"},
         {"2C"}},
        {"pushed double returns two stakes",
         {"5H", "5C"},
         {"10S", "QC"},
         {"KD"},
         10,
         Action::Double,
         "done",
         "push",
         20,
         20,
         {"5H", "5C", "KD"},
         {"10S", "QC"},
         {}},
        {"busted double still lets the dealer draw",
         {"10H", "6C"},
         {"10S", "6D"},
         {"KD", "5S", "3C"},
         10,
         Action::Double,
         "done",
         "bust",
         0,
         20,
         {"10H", "6C", "KD"},
         {"10S", "6D", "5S"},
         {"3C"}},
        {"double saturates the stake",
         {"5H", "6C"},
         {"10S", "7C"},
         {"KD"},
         u64_max,
         Action::Double,
         "done",
         "win",
         u64_max,
         u64_max,
         {"5H", "6C", "KD"},
         {"10S", "7C"},
         {}},
        {"hit below 21 stays open",
         {"2H", "3C"},
         {"10S", "6D"},
         {"4D", "KC"},
         10,
         Action::Hit,
         "player",
         "playing",
         0,
         10,
         {"2H", "3C", "4D"},
         {"10S", "6D"},
         {"KC"}},
        {"hit to exactly 21 settles",
         {"5H", "6C"},
         {"10S", "6D"},
         {"KD", "7S"},
         10,
         Action::Hit,
         "done",
         "win",
         20,
         10,
         {"5H", "6C", "KD"},
         {"10S", "6D", "7S"},
         {}},
        {"hit to 21 against 21 pushes",
         {"5H", "6C"},
         {"10S", "6D"},
         {"KD", "5S"},
         10,
         Action::Hit,
         "done",
         "push",
         10,
         10,
         {"5H", "6C", "KD"},
         {"10S", "6D", "5S"},
         {}},
        {"hit bust leaves the dealer alone",
         {"10H", "6C"},
         {"10S", "6D"},
         {"KD", "5S"},
         10,
         Action::Hit,
         "done",
         "bust",
         0,
         10,
         {"10H", "6C", "KD"},
         {"10S", "6D"},
         {"5S"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlackjackHand hand = open_hand(c.player, c.dealer, c.shoe, c.bet);
        auto outcome = apply(hand, c.action);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(to_text(hand.phase), c.phase);
        EXPECT_EQ(to_text(hand.result), c.result);
        EXPECT_EQ(hand.winnings, c.winnings);
        EXPECT_EQ(hand.bet, c.total_bet);
        // The original stake must survive a double, so it is compared with the bet of the case and
        // not with total_bet.
        EXPECT_EQ(hand.base_bet, c.bet);
        EXPECT_EQ(hand.player, c.player_after);
        EXPECT_EQ(hand.dealer, c.dealer_after);
        EXPECT_EQ(hand.shoe, c.shoe_after);
    }
}

// A move that fails must leave no trace, even when it runs out of cards halfway. A finished hand
// refuses hit and double, but accepts stand and settle as moves without effect.
TEST(BlackjackHand, RefusedActionsLeaveTheHandAlone) {
    // The player's 19 beats 18 without a draw, so two cards remain in the shoe. A hit or double
    // wrongly let through would have a card to take and would show up as a change.
    BlackjackHand done = open_hand({"10H", "9D"}, {"KS", "8C"}, {"2C", "3C"});
    ASSERT_TRUE(done.stand().has_value());
    ASSERT_EQ(to_text(done.result), "win");

    struct Case {
        const char* name;
        BlackjackHand hand;
        Action action;
        std::string error;  // empty: succeeds without a change
    };
    // Some of these fail late. The dealer's 5 draws 4C and 2D, stands at 11 and finds the shoe
    // empty, so both cards have to go back. In the short double the player already has 9D for 20
    // and the bet is doubled before the dealer's 12 lacks a card. A hit to 21 is refused as well
    // if the dealer cannot finish.
    const Case cases[] = {
        {"hit on a finished hand", done, Action::Hit, "Hand is over"},
        {"double on a finished hand", done, Action::Double, "Hand is over"},
        {"stand on a finished hand", done, Action::Stand, ""},
        {"settle on a finished hand", done, Action::Settle, ""},
        {"double on three cards", open_hand({"2H", "3C", "4D"}, {"10S", "6D"}, {"KD"}), Action::Double,
         "Double is only allowed on the first two cards"},
        {"double on one card", open_hand({"2H"}, {"10S", "6D"}, {"KD"}), Action::Double,
         "Double is only allowed on the first two cards"},
        // An exhausted preset deck: the card cannot be drawn and nothing moves.
        {"hit on an empty shoe", open_hand({"2H", "3C"}, {"10S", "6D"}, {}), Action::Hit, "Shoe is empty"},
        {"stand with the dealer short of cards", open_hand({"10H", "9D"}, {"2S", "3D"}, {"4C", "2D"}), Action::Stand,
         "Shoe is empty"},
        {"double on an empty shoe", open_hand({"5H", "6C"}, {"10S", "7C"}, {}), Action::Double, "Shoe is empty"},
        {"double with the dealer short of cards", open_hand({"5H", "6C"}, {"10S", "2C"}, {"9D"}), Action::Double,
         "Shoe is empty"},
        {"hit to 21 with the dealer short of cards", open_hand({"5H", "6C"}, {"10S", "6D"}, {"KD"}), Action::Hit,
         "Shoe is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlackjackHand hand = c.hand;
        auto outcome = apply(hand, c.action);
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.has_value());
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), c.error);
        }
        // Compares the whole hand with its state before the move, so a card, bet or phase left
        // half changed is noticed.
        EXPECT_EQ(hand, c.hand);
    }
}

TEST(BlackjackHand, ForfeitEndsAnyHandWithoutWinnings) {
    // Three cards and a bet of 50, so the hand is given up in mid-play.
    const BlackjackHand open = open_hand({"2H", "3C", "4D"}, {"10S", "6D"}, {"KD"}, 50);
    // This hand is already won with 20 to collect, and a forfeit must take that away too.
    BlackjackHand won = open_hand({"10H", "9D"}, {"KS", "8C"}, {});
    ASSERT_TRUE(won.stand().has_value());
    ASSERT_EQ(won.winnings, 20u);

    for (const BlackjackHand& before : {open, won}) {
        BlackjackHand hand = before;
        hand.forfeit();
        EXPECT_EQ(to_text(hand.phase), "done");
        EXPECT_EQ(to_text(hand.result), "forfeit");
        // The stake is not returned either: winnings include the stake, so 0 means that nothing
        // comes back. The bet itself stays on record, as checked below.
        EXPECT_EQ(hand.winnings, 0u);
        EXPECT_EQ(hand.player, before.player);
        EXPECT_EQ(hand.dealer, before.dealer);
        EXPECT_EQ(hand.shoe, before.shoe);
        EXPECT_EQ(hand.bet, before.bet);
        // A forfeited hand counts as finished, so the next hit is refused just as after a
        // settlement.
        EXPECT_EQ(hand.hit().error(), "Hand is over");
    }
}

// The state is the player's view of the hand. While the phase is "player" the second dealer card
// must not leak, neither as a card nor through the total.
TEST(BlackjackHand, StateHidesTheHoleCardWhileOpen) {
    struct Case {
        const char* name;
        BlackjackHand hand;
        std::string phase;
        // An open hand shows the first card and "?" in place of the second. If the dealer has no
        // cards the first entry is an empty string and the "?" remains.
        Cards dealer;
        // The dealer's total counts just the visible card while the hand is open: KS and 5D show
        // 10, not 15, and a visible ace counts 11. Once the hand is over both cards count.
        int player_total, dealer_total;
        // Double is offered on two cards only, and a finished hand offers nothing.
        Cards actions;
    };
    BlackjackHand settled = open_hand({"10H", "9D"}, {"KS", "8C"}, {});
    settled.settle();
    // A forfeit draws no cards, so the dealer is shown with ace and 5 for 16, below the 17 at
    // which a played hand would stop.
    BlackjackHand forfeited = open_hand({"2H", "3C"}, {"AS", "5D"}, {});
    forfeited.forfeit();
    const Case cases[] = {
        {"two cards",
         open_hand({"9H", "7C"}, {"KS", "5D"}, {}),
         "player",
         {"KS", "?"},
         16,
         10,
         {"hit", "stand", "double"}},
        {"an ace shows 11",
         open_hand({"2H", "3C"}, {"AS", "5D"}, {}),
         "player",
         {"AS", "?"},
         5,
         11,
         {"hit", "stand", "double"}},
        {"three cards cannot double",
         open_hand({"2H", "3C", "4D"}, {"10S", "6D"}, {}),
         "player",
         {"10S", "?"},
         9,
         10,
         {"hit", "stand"}},
        {"no dealer cards", open_hand({"2H", "3C"}, {}, {}), "player", {"", "?"}, 5, 0, {"hit", "stand", "double"}},
        {"settled", settled, "done", {"KS", "8C"}, 19, 18, {}},
        {"forfeited", forfeited, "done", {"AS", "5D"}, 5, 16, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session id and the balance are not part of the hand. They are passed in and must
        // come back unchanged.
        const auto state = c.hand.state("sid", 42);
        EXPECT_EQ(state.session_id, "sid");
        EXPECT_EQ(state.balance, 42);
        EXPECT_EQ(to_text(state.phase), c.phase);
        EXPECT_EQ(state.player, c.hand.player);
        EXPECT_EQ(state.dealer, c.dealer);
        EXPECT_EQ(state.player_total, c.player_total);
        EXPECT_EQ(state.dealer_total, c.dealer_total);
        EXPECT_EQ(state.actions, c.actions);
        EXPECT_EQ(state.bet, c.hand.bet);
        EXPECT_EQ(state.base_bet, c.hand.base_bet);
        EXPECT_EQ(state.result, c.hand.result);
        EXPECT_EQ(state.winnings, c.hand.winnings);
    }
}

TEST(BlackjackHand, StateJsonOfAFreshDeal) {
    // Cards go to player and dealer in turn: 9H and 7C to the player, KS and 5D to the dealer, and
    // 2C stays in the shoe.
    const auto hand = BlackjackGame::with_deck({"9H", "KS", "7C", "5D", "2C"}).deal(20);
    ASSERT_TRUE(hand.has_value());
    // The whole text is compared, so key order and spacing are fixed as well. The balance of 980
    // is the argument, not something worked out from the bet.
    EXPECT_EQ(hand->state("s1", 980).to_json(),
              R"({"session_id":"s1","phase":"player","player":["9H","7C"],"dealer":["KS","?"],"player_total":16,)"
              R"("dealer_total":10,"bet":20,"base_bet":20,"balance":980,"actions":["hit","stand","double"],)"
              R"("result":"playing","winnings":0})");
    // The hand's own JSON holds the shoe and the hole card, because from_json needs both to
    // restore it. It must not take the place of the state text that hides them.
    EXPECT_EQ(hand->to_json(),
              R"({"shoe":["2C"],"player":["9H","7C"],"dealer":["KS","5D"],"phase":"player","base_bet":20,"bet":20,)"
              R"("result":"playing","winnings":0})");
}

// Writing a hand and reading it back must give an equal hand, and writing that one again must give
// the same text.
TEST(BlackjackHand, JsonRoundTrip) {
    std::vector<BlackjackHand> hands;
    // A random deal, which may hold a natural and so be settled already. The round trip has to
    // work in either case.
    auto shuffled = BlackjackGame{}.deal(25);
    ASSERT_TRUE(shuffled.has_value());
    hands.push_back(*shuffled);
    BlackjackHand doubled = open_hand({"5H", "6C"}, {"10S", "7C"}, {"KD", "2C"}, 10);
    ASSERT_TRUE(doubled.double_down().has_value());
    hands.push_back(doubled);
    // Quotes, a newline, a backslash and a character outside ASCII must survive the escaping, and
    // reading does not insist on real card names. The bet of 2^64 - 1 would lose digits if it
    // passed through a double.
    hands.push_back(open_hand({"a\"b", "5\u2665", "\n"}, {}, {"\\"}, u64_max));
    // The empty end of the range: no cards anywhere, a bet of 0 and the result "forfeit".
    BlackjackHand forfeited = open_hand({}, {}, {}, 0);
    forfeited.forfeit();
    hands.push_back(forfeited);

    for (const auto& hand : hands) {
        const std::string text = hand.to_json();
        auto back = BlackjackHand::from_json(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
        EXPECT_EQ(*back, hand);
        EXPECT_EQ(back->to_json(), text);
    }
}

TEST(BlackjackHand, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
    // The unknown key holds a list with an object inside, so the reader has to skip a nested value
    // as a whole and carry on with the next key.
    auto hand = BlackjackHand::from_json(
        R"({"winnings":0,"result":"playing","extra":[1,{"k":true}],"bet":20,"base_bet":20,"phase":"player",)"
        R"("dealer":["KS","5D"],"player":["9H","7C"],"shoe":[]})");
    ASSERT_TRUE(hand.has_value()) << hand.error();
    EXPECT_EQ(*hand, open_hand({"9H", "7C"}, {"KS", "5D"}, {}, 20));
}

TEST(BlackjackHand, RefusesUnreadableTexts) {
    const std::string good =
        R"({"shoe":["2C"],"player":["9H","7C"],"dealer":["KS","5D"],"phase":"player","base_bet":20,"bet":20,"result":"playing","winnings":0})";
    // The unchanged text must be readable. Otherwise the edited cases below could be refused for a
    // reason they share instead of for their own edit.
    ASSERT_TRUE(BlackjackHand::from_json(good).has_value());
    // Replaces the first match only, and `from` must occur in the text, since replace throws when
    // find gives npos. The opening quote in "bet" keeps that pattern from matching inside
    // "base_bet".
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // A repeated key is refused even when both values agree. Numbers must be whole and not
    // negative, and anything after the closing brace spoils an otherwise good text.
    const Case cases[] = {
        {"missing shoe", with(R"("shoe":["2C"],)", "")},
        {"missing winnings", with(R"(,"winnings":0)", "")},
        {"repeated key", with(R"("bet":20,)", R"("bet":20,"bet":20,)")},
        {"negative bet", with(R"("bet":20,)", R"("bet":-20,)")},
        {"fractional winnings", with(R"("winnings":0)", R"("winnings":0.5)")},
        {"base bet as text", with(R"("base_bet":20)", R"("base_bet":"20")")},
        {"shoe not a list", with(R"("shoe":["2C"])", R"("shoe":"2C")")},
        {"a card not a string", with(R"("shoe":["2C"])", R"("shoe":[2])")},
        {"phase null", with(R"("phase":"player")", R"("phase":null)")},
        {"trailing garbage", good + " ]"},
        {"not an object", R"(["shoe"])"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        auto hand = BlackjackHand::from_json(c.text);
        // Only the refusal is checked, not the wording of the error.
        EXPECT_FALSE(hand.has_value()) << c.name << ": " << c.text;
    }
}

TEST(BlackjackGame, DealsFromAPresetDeck) {
    struct Case {
        const char* name;
        // The first four cards go to player, dealer, player, dealer. The deck needs at least four,
        // because the shoe check below starts at the fifth.
        Cards deck;
        std::uint64_t bet;
        Cards player, dealer;
        const char* phase;
        const char* result;
        std::uint64_t winnings;
    };
    // A natural on either side settles the hand during the deal, so it comes back "done" with its
    // winnings set: 25 for the player's natural at a bet of 10, 0 against the dealer's, 10 when
    // both have one.
    const Case cases[] = {
        {"open hand", {"9H", "KS", "7C", "5D", "2C", "3C"}, 20, {"9H", "7C"}, {"KS", "5D"}, "player", "playing", 0},
        {"player natural", {"AS", "9D", "KH", "7C", "2C"}, 10, {"AS", "KH"}, {"9D", "7C"}, "done", "blackjack", 25},
        {"dealer natural", {"9S", "AD", "9C", "KH"}, 10, {"9S", "9C"}, {"AD", "KH"}, "done", "lose", 0},
        {"both naturals", {"AS", "AD", "KH", "KC"}, 10, {"AS", "KH"}, {"AD", "KC"}, "done", "push", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BlackjackGame game = BlackjackGame::with_deck(c.deck);
        auto hand = game.deal(c.bet);
        ASSERT_TRUE(hand.has_value()) << hand.error();
        EXPECT_EQ(hand->player, c.player);
        EXPECT_EQ(hand->dealer, c.dealer);
        EXPECT_EQ(hand->shoe, Cards(c.deck.begin() + 4, c.deck.end()));
        EXPECT_EQ(to_text(hand->phase), c.phase);
        EXPECT_EQ(to_text(hand->result), c.result);
        EXPECT_EQ(hand->winnings, c.winnings);
        EXPECT_EQ(hand->bet, c.bet);
        EXPECT_EQ(hand->base_bet, c.bet);
        // Every hand starts from a fresh copy of the deck.
        EXPECT_EQ(game.preset_deck(), std::optional<Cards>(c.deck));
        // A second deal from the same game must give an equal hand, which it could not if the
        // first had taken cards out of the deck.
        EXPECT_EQ(game.deal(c.bet), hand);
    }
}

TEST(BlackjackGame, ShortPresetDeckCannotDeal) {
    // A deal needs four cards, so both an empty deck and one of three give an error and no partly
    // dealt hand.
    for (const Cards& deck : {Cards{}, Cards{"9H", "KS", "7C"}}) {
        auto hand = BlackjackGame::with_deck(deck).deal(10);
        ASSERT_FALSE(hand.has_value());
        EXPECT_EQ(hand.error(), "Shoe is empty");
    }
    BlackjackGame game;
    // Exactly four cards are enough. The totals of 16 and 15 hold no natural, so the hand stays
    // open and the lack of cards shows only at the next hit.
    game.set_deck({"9H", "KS", "7C", "5D"});
    auto hand = game.deal(10);
    ASSERT_TRUE(hand.has_value());
    EXPECT_TRUE(hand->shoe.empty());
    EXPECT_EQ(hand->hit().error(), "Shoe is empty");
}

TEST(BlackjackGame, ShuffledShoeKeepsEveryCard) {
    const BlackjackGame game;
    auto hand = game.deal(10);
    ASSERT_TRUE(hand.has_value());
    // Six decks of 52 are 312 cards, less the four dealt.
    EXPECT_EQ(hand->shoe.size(), 308u);
    EXPECT_EQ(hand->player.size(), 2u);
    EXPECT_EQ(hand->dealer.size(), 2u);

    // Cards in dealing order: player, dealer, player, dealer, then the shoe.
    Cards dealt = {hand->player[0], hand->dealer[0], hand->player[1], hand->dealer[1]};
    // With the four dealt cards back in front, the list has the order of the shoe before the deal
    // and can be compared with fresh_shoe position by position.
    dealt.insert(dealt.end(), hand->shoe.begin(), hand->shoe.end());
    std::map<std::string, int> counts;
    for (const auto& card : dealt) ++counts[card];
    EXPECT_EQ(counts.size(), 52u);
    // 52 different cards, six of each, so the shuffle has neither lost nor doubled one.
    for (const auto& [card, n] : counts) EXPECT_EQ(n, 6) << card;
    EXPECT_NE(dealt, fresh_shoe());  // shuffled

    // The cards are random here, so the expected phase has to be worked out from them. A two-card
    // 21 on either side ends the hand at the deal.
    const bool natural = quorsa::blackjack::is_blackjack(hand->player) || quorsa::blackjack::is_blackjack(hand->dealer);
    EXPECT_EQ(to_text(hand->phase), natural ? "done" : "player");
}

TEST(BlackjackGame, GameFace) {
    const BlackjackGame game;
    // A new game has no preset deck, so its deals come from a shuffled shoe until set_deck or
    // with_deck gives it one.
    EXPECT_FALSE(game.preset_deck().has_value());
    EXPECT_EQ(game.game_type(), "blackjack");
    EXPECT_EQ(game.get_name(), "Blackjack");
    EXPECT_EQ(game.get_description(), "Blackjack: hit, stand or double. Dealer stands on all 17s.");

    const GameState prepared = game.prepare_state("alice", 10);
    // The player's name appears nowhere in the prepared state, and the first field stays empty.
    EXPECT_EQ(prepared, (GameState{"", "blackjack", {{"status", "ready"}}, 10, GamePhase::Ready}));

    // Moves do not go through the general game interface. Any caller that tries gets an error
    // naming BLACKJACK_ACTION, and the exact text is part of the check.
    auto action = game.process_action(prepared, "spin", {"x"});
    ASSERT_FALSE(action.has_value());
    EXPECT_EQ(action.error(), GameError::invalid_action("Blackjack uses BLACKJACK_ACTION"));

    // The prepared state holds no cards, so no result can be computed from it. The error is of the
    // invalid-state kind, unlike the invalid action above.
    auto result = game.calculate_result(prepared);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GameError::invalid_state("Blackjack settles through BLACKJACK_ACTION"));
}
