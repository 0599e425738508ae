/*
 * Checks the blackjack rules with tables of hands and expected answers: card values, totals,
 * naturals, the end of a hand, the six-deck shoe, the display labels and the JSON of a state. A
 * card is a string whose last character is the suit and whose remainder is the rank. The loops use
 * EXPECT and print the failing cards, so one wrong case does not hide the others. The tables build
 * on each other: an ace is worth 11 alone, and the totals show when it drops to 1.
 */
#include "blackjack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace quorsa::blackjack;

using Cards = std::vector<std::string>;

TEST(BlackjackCards, CardValue) {
    struct Case {
        std::string card;
        int value;
    };
    // A rank that is no letter is read as a whole number from 0 to 255. Leading zeros and a plus
    // sign are accepted, so "007D" is 7; a minus sign or a space makes the card worth 0, as does
    // 256.
    const Case cases[] = {
        {"AS", 11},    {"KD", 10}, {"QH", 10},  {"JC", 10},  {"10H", 10},    {"7C", 7},
        {"2D", 2},     {"9S", 9},  {"A", 0},  // too short
        {"", 0},                              // too short
        {"ZC", 0},                            // no rank
        {"aS", 0},                            // ranks are case-sensitive
        {"1C", 1},                            // unusual ranks of a preset deck read as numbers
        {"0C", 0},     {"+5H", 5}, {"007D", 7}, {"12X", 12}, {"255X", 255},  {"256X", 0},  // not below 256
        {"+X", 0},     {"-3C", 0}, {" 5C", 0},  {"5 C", 0},  {"5\u2665", 5},  // the last character, not the last byte,
                                                                              // is the suit
        {"\u2665", 0},                                                        // one character
    };
    for (const auto& c : cases) EXPECT_EQ(card_value(c.card), c.value) << '"' << c.card << '"';
}

// Aces start at 11 and drop to 1 one at a time, only while the total is above 21. A card of no
// value adds 0 without spoiling the rest of the hand.
TEST(BlackjackCards, HandTotal) {
    struct Case {
        Cards cards;
        int total;
    };
    // Examples: A, A, 9 start at 31, and one ace dropped gives 21. Four aces start at 44, and
    // three dropped give 14. 200 + 50 + 6 is 256 and is held at 255.
    const Case cases[] = {
        {{"AS", "AD"}, 12},
        {{"AS", "KD"}, 21},
        {{"AS", "5D", "AC"}, 17},
        {{"AS", "9D", "5C"}, 15},
        {{"KS", "QD", "5C"}, 25},
        {{}, 0},
        {{"AS", "6D"}, 17},  // soft 17 counts as 17
        {{"AS", "AD", "9C"}, 21},
        {{"AS", "AD", "AH", "AC"}, 14},
        {{"10H", "5C", "6D"}, 21},
        {{"ZC", "7H"}, 7},
        {{"200X", "50X", "6X"}, 255},  // capped
        {{"255X", "255X", "AS"}, 255},
    };
    for (const auto& c : cases) EXPECT_EQ(hand_total(c.cards), c.total) << ::testing::PrintToString(c.cards);
}

TEST(BlackjackCards, IsBlackjack) {
    struct Case {
        Cards cards;
        bool natural;
    };
    // Both conditions count: exactly two cards and a total of 21. Three cards making 21, two tens,
    // a single ace and an empty hand all fail.
    const Case cases[] = {
        {{"AS", "KD"}, true},  {{"10H", "AC"}, true}, {{"QC", "AH"}, true}, {{"AS", "5D", "5C"}, false},  // three cards
        {{"KS", "QD"}, false}, {{"AS"}, false},       {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_blackjack(c.cards), c.natural) << ::testing::PrintToString(c.cards);
}

// One natural is enough, whichever side holds it. The order of the arguments is player, then
// dealer, and the cases cover both places.
TEST(BlackjackCards, ANaturalOnEitherSideSettlesAtTheDeal) {
    struct Case {
        Cards player;
        Cards dealer;
        bool settles;
    };
    const Case cases[] = {
        {{"AS", "KD"}, {"9C", "7H"}, true},         // the player's natural
        {{"9C", "7H"}, {"AS", "KD"}, true},         // the dealer's
        {{"AS", "KD"}, {"AH", "QC"}, true},         // both: a push, settled at once
        {{"9C", "7H"}, {"AS", "6D"}, false},        // a soft 17 is no natural
        {{"5C", "6H", "KD"}, {"9S", "7D"}, false},  // nor is 21 of three cards
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settles_at_deal(c.player, c.dealer), c.settles)
            << ::testing::PrintToString(c.player) << " against " << ::testing::PrintToString(c.dealer);
    }
}

// Sets three rules side by side on the same hand: it ends at 21 or more, it is bust above 21, and
// it may double while it has two cards.
TEST(BlackjackCards, AHitTo21StandsAndOnePastItBusts) {
    struct Case {
        Cards player;
        bool ends;     // hit_ends_hand
        bool bust;     // is_bust
        bool doubles;  // may_double
    };
    // Each function answers for its own rule only: the natural A, K ends the hand and still may
    // double by its card count, so a caller has to ask about the end as well.
    const Case cases[] = {
        {{"9H", "7C"}, false, false, true},               // the first two cards: hit, stand or double
        {{"9H", "7C", "4D"}, false, false, false},        // 20: plays on, no double after a hit
        {{"9H", "7C", "5D"}, true, false, false},         // 21 by a hit: stands
        {{"AS", "5D", "5C"}, true, false, false},         // a soft 21 stands as well
        {{"9H", "7C", "6D"}, true, true, false},          // 22: bust
        {{"KS", "QD", "5C"}, true, true, false},          // 25
        {{"AS", "KD"}, true, false, true},                // a natural is 21 too
        {{"AS", "AD", "AH", "AC"}, false, false, false},  // 14: the aces count 1 but one
    };
    for (const auto& c : cases) {
        // Adds the hand to the message of whichever of the three checks fails.
        SCOPED_TRACE(::testing::PrintToString(c.player));
        EXPECT_EQ(hit_ends_hand(c.player), c.ends);
        EXPECT_EQ(is_bust(c.player), c.bust);
        EXPECT_EQ(may_double(c.player), c.doubles);
    }
}

TEST(BlackjackCards, FreshShoeOrderAndCounts) {
    const Cards shoe = fresh_shoe();
    // 6 decks of 52 cards. It has to be an ASSERT, since the fixed positions read below would lie
    // outside a shorter shoe.
    ASSERT_EQ(shoe.size(), 312u);
    const Cards first_suit = {"2C", "3C", "4C", "5C", "6C", "7C", "8C", "9C", "10C", "JC", "QC", "KC", "AC"};
    // Each suit runs from 2 up to the ace in 13 cards, in the order C, D, H, S; the suits
    // therefore begin at 0, 13, 26 and 39, and card 51 ends the first deck.
    EXPECT_EQ(Cards(shoe.begin(), shoe.begin() + 13), first_suit);
    EXPECT_EQ(shoe[13], "2D");
    EXPECT_EQ(shoe[26], "2H");
    EXPECT_EQ(shoe[39], "2S");
    EXPECT_EQ(shoe[51], "AS");
    // Compares decks two to six with the first; for deck 1 that is cards 52 to 103.
    for (std::size_t deck = 1; deck < 6; ++deck) {
        EXPECT_EQ(Cards(shoe.begin() + 52 * deck, shoe.begin() + 52 * (deck + 1)),
                  Cards(shoe.begin(), shoe.begin() + 52));
    }
    EXPECT_EQ(shoe.back(), "AS");

    std::map<std::string, int> counts;
    for (const auto& card : shoe) ++counts[card];
    // 52 different cards, six of each, which also rules out a duplicate standing in for a missing
    // card.
    EXPECT_EQ(counts.size(), 52u);
    for (const auto& [card, n] : counts) EXPECT_EQ(n, 6) << card;
}

TEST(BlackjackCards, LabelsAndColours) {
    struct Case {
        std::string card;
        std::string label;
        bool red;
    };
    // Only a final letter C, D, H or S is replaced by its symbol. A lone "S" becomes the bare
    // symbol, while "5X" and a card already ending in a heart symbol stay as they are and do not
    // count as red.
    const Case cases[] = {
        {"AS", "A\u2660", false}, {"10D", "10\u2666", true}, {"7H", "7\u2665", true}, {"KC", "K\u2663", false},
        {"", "", false},          {"5X", "5X", false},       {"S", "\u2660", false},  {"5\u2665", "5\u2665", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card_label(c.card), c.label) << c.card;
        EXPECT_EQ(is_red_suit(c.card), c.red) << c.card;
    }
}

TEST(BlackjackStateJson, WritesEveryKeyInOrder) {
    struct Case {
        BlackjackState state;
        std::string json;
    };
    // The values are given by position, in the order in which the keys appear in the JSON. The
    // dealer's 10 is the king alone, as the hidden card "?" adds nothing. The other cases cover a
    // quote that must be escaped, a negative balance, empty lists, and the largest 64-bit bet,
    // whose digits must all survive. A total of 255 beside an empty hand shows that totals are
    // written as stored, not worked out again.
    const Case cases[] = {
        // The hand right after a deal of 9H, 7C against KS and the hidden 5D.
        {{"s1",
          HandPhase::Player,
          {"9H", "7C"},
          {"KS", "?"},
          16,
          10,
          20,
          20,
          980,
          {"hit", "stand", "double"},
          HandResult::Playing,
          0},
         R"({"session_id":"s1","phase":"player","player":["9H","7C"],"dealer":["KS","?"],"player_total":16,)"
         R"("dealer_total":10,"bet":20,"base_bet":20,"balance":980,"actions":["hit","stand","double"],)"
         R"("result":"playing","winnings":0})"},
        {{"s\"2", HandPhase::Done, {"5H", "6C", "KD"}, {"10S", "7C"}, 21, 17, 20, 10, -5, {}, HandResult::Win, 40},
         R"({"session_id":"s\"2","phase":"done","player":["5H","6C","KD"],"dealer":["10S","7C"],"player_total":21,)"
         R"("dealer_total":17,"bet":20,"base_bet":10,"balance":-5,"actions":[],"result":"win","winnings":40})"},
        {{"",
          HandPhase::Done,
          {},
          {},
          255,
          0,
          std::numeric_limits<std::uint64_t>::max(),
          0,
          0,
          {},
          HandResult::Forfeit,
          0},
         R"({"session_id":"","phase":"done","player":[],"dealer":[],"player_total":255,"dealer_total":0,)"
         R"("bet":18446744073709551615,"base_bet":0,"balance":0,"actions":[],"result":"forfeit","winnings":0})"},
    };
    // Compared as text, so the order of the keys and the absence of spaces count too.
    for (const auto& c : cases) EXPECT_EQ(c.state.to_json(), c.json);
}
