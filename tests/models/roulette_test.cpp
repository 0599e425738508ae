// Roulette bet lists: colours, targets, validation, payouts and the JSON form.
#include <gtest/gtest.h>

#include <limits>

#include "roulette.hpp"

namespace {

using namespace quorsa::roulette;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Fills the chip list directly instead of through add(), so repeated targets and zero amounts stay
// as given. Several tests below depend on that.
Bets bets_of(std::vector<Chip> chips) { return Bets{std::move(chips)}; }

TEST(RouletteWheel, ColoursSplitTheWheel) {
    int red = 0;
    int black = 0;
    for (int n = 0; n <= 36; ++n) {
        const auto u = static_cast<std::uint8_t>(n);
        EXPECT_FALSE(is_red(u) && is_black(u)) << n;
        // Together with the line above, this gives every number from 1 to 36 exactly one colour
        // and zero none.
        EXPECT_EQ(is_red(u) || is_black(u), n != 0) << n;
        const std::string_view expected = n == 0 ? "green" : is_red(u) ? "red" : "black";
        EXPECT_EQ(color(u), expected) << n;
        red += is_red(u);
        black += is_black(u);
    }
    EXPECT_EQ(red, 18);
    EXPECT_EQ(black, 18);
    // Fixed samples are needed because the expected name in the loop comes from is_red and
    // is_black themselves. Swapping the two colours would pass the loop and the counts of 18, but
    // fail here.
    EXPECT_EQ(color(0), "green");
    EXPECT_EQ(color(1), "red");
    EXPECT_EQ(color(2), "black");
    EXPECT_EQ(color(36), "red");
    EXPECT_EQ(color(35), "black");
    EXPECT_FALSE(is_black(0));
}

// The multiplier is 36 divided by the count of numbers covered: 36 for one, 18 for two, 9 for
// four, 3 for twelve and 2 for eighteen. Dozens and columns are indexed from 0, so column 0 holds
// 1, 4, 7 and so on up to 34. Splits and corners need not be neighbours on the table. The last
// rows matter because 40 is even and 37 would continue column 0 by arithmetic alone.
TEST(RouletteTargets, ReturnMultiplier) {
    struct Case {
        BetTarget target;
        std::uint8_t n;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {BetTarget::straight(17), 17, 36},
        {BetTarget::straight(17), 18, 0},
        {BetTarget::straight(0), 0, 36},
        {BetTarget::split(0, 36), 36, 18},
        {BetTarget::split(0, 36), 0, 18},
        {BetTarget::split(0, 36), 35, 0},
        {BetTarget::corner({1, 10, 20, 36}), 20, 9},
        {BetTarget::corner({1, 10, 20, 36}), 21, 0},
        {BetTarget::dozen(0), 12, 3},
        {BetTarget::dozen(0), 13, 0},
        {BetTarget::dozen(1), 13, 3},
        {BetTarget::dozen(2), 36, 3},
        {BetTarget::dozen(2), 24, 0},
        {BetTarget::column(0), 34, 3},
        {BetTarget::column(1), 35, 3},
        {BetTarget::column(2), 36, 3},
        {BetTarget::column(2), 35, 0},
        {BetTarget::column(3), 3, 0},  // no such column: never wins
        {BetTarget::outside(Outside::Low), 18, 2},
        {BetTarget::outside(Outside::Low), 19, 0},
        {BetTarget::outside(Outside::High), 19, 2},
        {BetTarget::outside(Outside::Even), 2, 2},
        {BetTarget::outside(Outside::Odd), 2, 0},
        {BetTarget::outside(Outside::Odd), 35, 2},
        {BetTarget::outside(Outside::Red), 36, 2},
        {BetTarget::outside(Outside::Black), 36, 0},
        {BetTarget::outside(Outside::Black), 35, 2},
        // A number off the wheel is never a winner.
        {BetTarget::outside(Outside::Even), 40, 0},
        {BetTarget::column(0), 37, 0},
    };
    for (const auto& c : cases) {
        // The cast to int makes a failure print the number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(c.target.return_multiplier(c.n), c.expected) << c.target.label() << " on " << int(c.n);
    }
}

// Zero needs its own rule, because plain arithmetic would let it win: it is divisible by 2, like
// an even number, and by 3, like the numbers of column 2.
TEST(RouletteTargets, ZeroLosesEveryDozenColumnAndOutsideBet) {
    for (std::uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(BetTarget::dozen(i).return_multiplier(0), 0u);
        EXPECT_EQ(BetTarget::column(i).return_multiplier(0), 0u);
    }
    // Casting 0 to 5 reaches the six outside kinds only while their enumerators keep those values.
    // A new kind needs a higher bound here and in the round-trip test.
    for (std::uint8_t k = 0; k < 6; ++k) {
        const auto kind = static_cast<Outside>(k);
        EXPECT_FALSE(wins(kind, 0)) << json_name(kind);
        EXPECT_EQ(BetTarget::outside(kind).return_multiplier(0), 0u);
    }
}

// A win on a dozen or column returns 3, so counting the threes counts the winning bets. A count of
// 1 rules out both gaps and overlaps: 12 belongs to dozen 0 alone and 13 to dozen 1 alone.
TEST(RouletteTargets, EveryNumberWinsExactlyOneDozenAndOneColumn) {
    for (std::uint8_t n = 1; n <= 36; ++n) {
        int dozens = 0;
        int columns = 0;
        for (std::uint8_t i = 0; i < 3; ++i) {
            dozens += BetTarget::dozen(i).return_multiplier(n) == 3;
            columns += BetTarget::column(i).return_multiplier(n) == 3;
        }
        EXPECT_EQ(dozens, 1) << int(n);
        EXPECT_EQ(columns, 1) << int(n);
        // On two bools, unequal means that exactly one is true, so each opposing pair splits 1 to
        // 36 with no number left over.
        EXPECT_NE(wins(Outside::Low, n), wins(Outside::High, n)) << int(n);
        EXPECT_NE(wins(Outside::Even, n), wins(Outside::Odd, n)) << int(n);
        EXPECT_NE(wins(Outside::Red, n), wins(Outside::Black, n)) << int(n);
    }
}

// Labels have to work for invalid targets too, since validate() quotes them in its errors. A dozen
// index past the end reads "3rd12", while a column prints its index plus one, so 3 gives "col4".
// Only straight, split and corner list their numbers; the others return an empty list.
TEST(RouletteTargets, LabelsNumbersAndEquality) {
    struct Case {
        BetTarget target;
        std::string label;
        std::vector<std::uint8_t> numbers;
    };
    const std::vector<Case> cases = {
        {BetTarget::straight(17), "17", {17}},
        {BetTarget::split(17, 20), "17/20", {17, 20}},
        {BetTarget::corner({1, 2, 4, 5}), "1/2/4/5", {1, 2, 4, 5}},
        {BetTarget::dozen(0), "1st12", {}},
        {BetTarget::dozen(1), "2nd12", {}},
        {BetTarget::dozen(5), "3rd12", {}},
        {BetTarget::column(0), "col1", {}},
        {BetTarget::column(3), "col4", {}},
        {BetTarget::outside(Outside::Low), "1-18", {}},
        {BetTarget::outside(Outside::High), "19-36", {}},
        {BetTarget::outside(Outside::Even), "EVEN", {}},
        {BetTarget::outside(Outside::Odd), "ODD", {}},
        {BetTarget::outside(Outside::Red), "RED", {}},
        {BetTarget::outside(Outside::Black), "BLACK", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.target.label(), c.label);
        EXPECT_EQ(c.target.numbers(), c.numbers) << c.label;
    }
    EXPECT_EQ(BetTarget::split(17, 20), BetTarget::split(17, 20));
    // Equality compares the numbers in their given order, so a split and its mirror image are
    // different targets. add() and amount_on() follow the same rule.
    EXPECT_NE(BetTarget::split(17, 20), BetTarget::split(20, 17));
    // The kind counts as well as the index, or dozen 1 and column 1 would be merged into one chip.
    EXPECT_NE(BetTarget::dozen(1), BetTarget::column(1));
}

// add() raises the amount of an equal target already in the list and otherwise appends a chip: 5
// and then 7 on red leave one chip of 12. The two orders of 17/20 stay apart, which makes three
// chips and a total of 12 + 1 + 2 = 15.
TEST(RouletteBets, AddTotalAndAmountOn) {
    Bets bets;
    bets.add(BetTarget::outside(Outside::Red), 5);
    bets.add(BetTarget::outside(Outside::Red), 7);
    // An ASSERT rather than an EXPECT, because indexing chips[0] on an empty list would be
    // undefined.
    ASSERT_EQ(bets.chips.size(), 1u);
    EXPECT_EQ(bets.chips[0].amount, 12u);

    bets.add(BetTarget::split(17, 20), 1);
    bets.add(BetTarget::split(20, 17), 2);
    EXPECT_EQ(bets.chips.size(), 3u);
    bets.add(BetTarget::straight(3), 0);  // nothing to add to, nothing appended
    EXPECT_EQ(bets.chips.size(), 3u);
    EXPECT_EQ(bets.total(), 15u);
    EXPECT_EQ(bets.amount_on(BetTarget::split(20, 17)), 2u);
    EXPECT_EQ(bets.amount_on(BetTarget::straight(3)), 0u);

    // A parsed list may hold the same target twice: amount_on sums them.
    const Bets twice = bets_of({{BetTarget::straight(8), 4}, {BetTarget::straight(8), 6}});
    EXPECT_EQ(twice.amount_on(BetTarget::straight(8)), 10u);
}

// Unsigned sums and products wrap silently in C++, so each step has to stop at the maximum.
// Wrapped, MAX - 1 plus 5 would come to 3, and a huge bet would pass the limit check in validate()
// as a tiny one.
TEST(RouletteBets, AmountsSaturate) {
    Bets bets;
    bets.add(BetTarget::straight(1), MAX);
    bets.add(BetTarget::straight(1), 1);
    EXPECT_EQ(bets.chips[0].amount, MAX);

    const Bets big = bets_of({{BetTarget::straight(1), MAX - 1}, {BetTarget::straight(1), 5}});
    EXPECT_EQ(big.total(), MAX);
    EXPECT_EQ(big.amount_on(BetTarget::straight(1)), MAX);
    // Both steps overflow here: (MAX - 1) x 36 saturates first, and adding the second chip's 5 x
    // 36 = 180 must not wrap the sum.
    EXPECT_EQ(big.winnings(1), MAX);
    const Bets product = bets_of({{BetTarget::dozen(0), MAX / 2}});
    EXPECT_EQ(product.winnings(1), MAX);  // 3 x (MAX / 2) overflows
    // 13 lies outside the first dozen, so the multiplier is 0 and the large amount plays no part.
    EXPECT_EQ(product.winnings(13), 0u);
}

// The checks on the whole list come first: a total of zero, then a total above the limit. That is
// why 101 on the invalid number 37 reports the balance. The chips are then checked in list order
// and the first failure is reported, so a zero amount in chip one hides the bad target in chip
// two. The limit is inclusive, and numbers in a split or corner must be distinct and on the wheel.
TEST(RouletteBets, Validate) {
    struct Case {
        std::string name;
        Bets bets;
        std::uint64_t limit;
        std::string error;  // empty: valid
    };
    const std::vector<Case> cases = {
        {"no chips", {}, 100, "Place at least one bet"},
        {"only zero amounts", bets_of({{BetTarget::straight(1), 0}, {BetTarget::dozen(0), 0}}), 100,
         "Place at least one bet"},
        {"total above limit before invalid target", bets_of({{BetTarget::straight(37), 101}}), 100,
         "Insufficient balance"},
        {"total equal to limit", bets_of({{BetTarget::straight(36), 100}}), 100, ""},
        {"straight 37", bets_of({{BetTarget::straight(37), 10}}), 100, "Invalid bet: 37"},
        {"dozen 5", bets_of({{BetTarget::dozen(5), 10}}), 100, "Invalid bet: 3rd12"},
        {"column 3", bets_of({{BetTarget::column(3), 10}}), 100, "Invalid bet: col4"},
        {"split of one number", bets_of({{BetTarget::split(5, 5), 10}}), 100, "Invalid bet: 5/5"},
        {"split 0/37", bets_of({{BetTarget::split(0, 37), 10}}), 100, "Invalid bet: 0/37"},
        {"corner repeats", bets_of({{BetTarget::corner({1, 2, 1, 5}), 10}}), 100, "Invalid bet: 1/2/1/5"},
        {"corner 37", bets_of({{BetTarget::corner({1, 2, 4, 37}), 10}}), 100, "Invalid bet: 1/2/4/37"},
        {"split 0/36 anywhere", bets_of({{BetTarget::split(0, 36), 10}}), 100, ""},
        {"corner of far numbers", bets_of({{BetTarget::corner({1, 10, 20, 36}), 10}}), 100, ""},
        {"zero chip next to a valid one", bets_of({{BetTarget::straight(1), 0}, {BetTarget::straight(2), 10}}), 100,
         "A bet amount must be positive"},
        {"first failing chip wins", bets_of({{BetTarget::straight(1), 0}, {BetTarget::straight(40), 10}}), 100,
         "A bet amount must be positive"},
        {"every kind",
         bets_of({{BetTarget::outside(Outside::Black), 1},
                  {BetTarget::column(2), 1},
                  {BetTarget::dozen(2), 1},
                  {BetTarget::straight(0), 1}}),
         4, ""},
    };
    for (const auto& c : cases) {
        const auto result = c.bets.validate(c.limit);
        if (c.error.empty()) {
            // The conditional keeps error() from being called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
        } else {
            // Stops the test on an unexpected success, because the next line reads an error that
            // would not be there.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

// Winnings are the sum over chips of amount x return multiplier. On 36, the three chips of 10 on
// red, even and column 2 give 20 + 20 + 30 = 70. Repeated targets pay separately, 1 x 36 + 2 x 36
// = 108 on the number 7. Losing chips add 0 and nothing is subtracted for them.
TEST(RouletteBets, Winnings) {
    struct Case {
        std::string name;
        Bets bets;
        std::uint8_t n;
        std::uint64_t expected;
    };
    const Bets zero_losers = bets_of(
        {{BetTarget::outside(Outside::Red), 10}, {BetTarget::outside(Outside::Even), 10}, {BetTarget::column(2), 10}});
    const std::vector<Case> cases = {
        {"zero loses red, even, column 3", zero_losers, 0, 0},
        {"straight zero", bets_of({{BetTarget::straight(0), 10}}), 0, 360},
        {"36 is not black", bets_of({{BetTarget::outside(Outside::Black), 5}}), 36, 0},
        {"36 is red", bets_of({{BetTarget::outside(Outside::Red), 5}}), 36, 10},
        {"split 0/36", bets_of({{BetTarget::split(0, 36), 3}}), 36, 54},
        {"corner of far numbers", bets_of({{BetTarget::corner({1, 10, 20, 36}), 3}}), 10, 27},
        {"chips add up independently", zero_losers, 36, 20 + 20 + 30},
        {"same target twice pays twice", bets_of({{BetTarget::straight(7), 1}, {BetTarget::straight(7), 2}}), 7, 108},
        {"empty list", {}, 7, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bets.winnings(c.n), c.expected) << c.name;
}

// The comparison is on exact text, so key order and the absence of spaces are part of the format:
// target before amount, and the "bet" tag first inside a target. The largest amount must appear
// with all its digits, which a detour through a double would lose.
TEST(RouletteJson, WritesCompactInFieldOrder) {
    EXPECT_EQ(Bets{}.to_json(), R"({"chips":[]})");
    const Bets bets = bets_of({{BetTarget::straight(17), 10}, {BetTarget::outside(Outside::Red), 5}});
    EXPECT_EQ(bets.to_json(), R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10},)"
                              R"({"target":{"bet":"outside","kind":"red"},"amount":5}]})");
    const Bets others = bets_of({{BetTarget::split(0, 36), 1},
                                 {BetTarget::corner({1, 2, 4, 5}), 2},
                                 {BetTarget::dozen(2), 3},
                                 {BetTarget::column(0), MAX}});
    EXPECT_EQ(others.to_json(), R"({"chips":[{"target":{"bet":"split","a":0,"b":36},"amount":1},)"
                                R"({"target":{"bet":"corner","numbers":[1,2,4,5]},"amount":2},)"
                                R"({"target":{"bet":"dozen","index":2},"amount":3},)"
                                R"({"target":{"bet":"column","index":0},"amount":18446744073709551615}]})");
}

// The list holds straight 0 twice, and its first outside chip has amount 0. Both must survive, so
// reading may neither merge chips nor drop empty ones as add() does. The corner and the split are
// out of numeric order to show that numbers are not sorted.
TEST(RouletteJson, RoundTripsEveryTargetKind) {
    Bets bets;
    bets.chips = {{BetTarget::straight(0), 1}, {BetTarget::split(20, 17), 2}, {BetTarget::corner({36, 1, 2, 3}), 3},
                  {BetTarget::dozen(1), 4},    {BetTarget::column(2), 5},     {BetTarget::straight(0), 6}};
    // push_back is used because add() would discard the chip whose amount is 0.
    for (std::uint8_t k = 0; k < 6; ++k) bets.chips.push_back({BetTarget::outside(static_cast<Outside>(k)), k});
    const auto read = Bets::from_json(bets.to_json());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, bets);
}

// Each text is read and written again, and the result must be in the writer's own form, which
// shows that order, spaces and unknown keys leave no trace. The reader checks form, not the rules
// of the game: 255 fits a std::uint8_t and is accepted here, although validate() would refuse it.
TEST(RouletteJson, ReadsKeysInAnyOrderAndDropsUnknownKeys) {
    struct Case {
        std::string name;
        std::string text;
        std::string rewritten;
    };
    const std::string straight = R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10}]})";
    const std::vector<Case> cases = {
        {"bet key last", R"({"chips":[{"amount":10,"target":{"number":17,"bet":"straight"}}]})", straight},
        {"extra keys everywhere",
         R"({"note":"x","chips":[{"target":{"bet":"straight","number":17,"colour":[1,{"a":2}]},"amount":10,"z":null}]})",
         straight},
        {"whitespace around and inside",
         " \n{ \"chips\" : [ {\"target\":{\"bet\":\"straight\",\"number\":17},\"amount\":10} ] }\t\n", straight},
        {"two chips on one target stay two",
         R"({"chips":[{"target":{"bet":"outside","kind":"odd"},"amount":1},{"target":{"bet":"outside","kind":"odd"},"amount":2}]})",
         R"({"chips":[{"target":{"bet":"outside","kind":"odd"},"amount":1},{"target":{"bet":"outside","kind":"odd"},"amount":2}]})"},
        {"u8 upper bound", R"({"chips":[{"target":{"bet":"straight","number":255},"amount":0}]})",
         R"({"chips":[{"target":{"bet":"straight","number":255},"amount":0}]})"},
    };
    for (const auto& c : cases) {
        const auto read = Bets::from_json(c.text);
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        EXPECT_EQ(read->to_json(), c.rewritten) << c.name;
    }
}

// Reading is strict about types. 1.0 is refused as an amount although it is a whole number, 256 is
// refused because it exceeds a std::uint8_t, and a corner needs exactly four numbers. Tags and
// kinds must match in case, and nothing but whitespace may follow the object.
TEST(RouletteJson, RefusesMalformedLists) {
    struct Case {
        std::string name;
        std::string text;
        // Searching for an empty string always succeeds, so rows that leave this empty only
        // require some description. The backquotes in "`b`" keep it from matching a letter b
        // elsewhere in the message.
        std::string error_part;  // a piece of the reader's description
    };
    const std::vector<Case> cases = {
        {"repeated key in a target", R"({"chips":[{"target":{"bet":"straight","number":1,"number":2},"amount":1}]})",
         "number"},
        {"repeated chips key", R"({"chips":[],"chips":[]})", "chips"},
        {"missing chips", R"({})", "chips"},
        {"missing amount", R"({"chips":[{"target":{"bet":"straight","number":1}}]})", "amount"},
        {"missing target", R"({"chips":[{"amount":1}]})", "target"},
        {"missing bet tag", R"({"chips":[{"target":{"number":1},"amount":1}]})", "bet"},
        {"missing number", R"({"chips":[{"target":{"bet":"straight"},"amount":1}]})", "number"},
        {"missing split b", R"({"chips":[{"target":{"bet":"split","a":1},"amount":1}]})", "`b`"},
        {"number as text", R"({"chips":[{"target":{"bet":"straight","number":"1"},"amount":1}]})", "number"},
        {"amount as text", R"({"chips":[{"target":{"bet":"straight","number":1},"amount":"1"}]})", "amount"},
        {"chips not an array", R"({"chips":{}})", "chips"},
        {"target not an object", R"({"chips":[{"target":"red","amount":1}]})", "target"},
        {"fractional amount", R"({"chips":[{"target":{"bet":"straight","number":1},"amount":1.5}]})", "amount"},
        {"integral float amount", R"({"chips":[{"target":{"bet":"straight","number":1},"amount":1.0}]})", "amount"},
        {"negative amount", R"({"chips":[{"target":{"bet":"straight","number":1},"amount":-1}]})", "amount"},
        {"number above 255", R"({"chips":[{"target":{"bet":"straight","number":256},"amount":1}]})", "number"},
        {"negative index", R"({"chips":[{"target":{"bet":"dozen","index":-1},"amount":1}]})", "index"},
        {"three corner numbers", R"({"chips":[{"target":{"bet":"corner","numbers":[1,2,4]},"amount":1}]})", "numbers"},
        {"five corner numbers", R"({"chips":[{"target":{"bet":"corner","numbers":[1,2,4,5,6]},"amount":1}]})",
         "numbers"},
        {"corner number not an integer", R"({"chips":[{"target":{"bet":"corner","numbers":[1,2,4,"5"]},"amount":1}]})",
         "numbers"},
        {"unknown tag", R"({"chips":[{"target":{"bet":"street","number":1},"amount":1}]})", "street"},
        {"tags are case-sensitive", R"({"chips":[{"target":{"bet":"Straight","number":1},"amount":1}]})", "Straight"},
        {"unknown kind", R"({"chips":[{"target":{"bet":"outside","kind":"RED"},"amount":1}]})", "RED"},
        {"trailing garbage", R"({"chips":[]}x)", ""},
        {"second value", R"({"chips":[]} {})", ""},
        {"not an object", R"([])", ""},
        {"not json", "chips", ""},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) {
        const auto read = Bets::from_json(c.text);
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_FALSE(read.error().empty()) << c.name;
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.name << ": " << read.error();
    }
}

// The reader decodes JSON escapes before it builds the message, so a tag may hold a real line
// break. The message must escape it again as a backslash and n, or one error would spread over two
// lines. Escape characters, carriage returns and U+2028, a Unicode line separator, get the same
// treatment. The last row also shows that an unknown key, ignored when it appears once, is refused
// when repeated.
TEST(RouletteJson, ErrorsQuoteDecodedTextOnOneLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"chips":[{"target":{"bet":"x\nCRASH_BUSTED {}"},"amount":1}]})",
         "unknown variant `x\\nCRASH_BUSTED {}` for `bet`, expected one of `straight`, `split`, `corner`, `dozen`, "
         "`column`, `outside`"},
        {R"({"chips":[{"target":{"bet":"outside","kind":"\u001b[2J\r\u2028"},"amount":1}]})",
         "unknown variant `\\u001b[2J\\r\\u2028` for `kind`, expected one of `low`, `high`, `even`, `odd`, `red`, "
         "`black`"},
        {R"({"chips":[{"target":{"bet":"straight","number":1,"\n":1,"\n":2},"amount":1}]})", "duplicate field `\\n`"},
    };
    for (const auto& c : cases) {
        const auto read = Bets::from_json(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.error);
    }
}

}  // namespace
