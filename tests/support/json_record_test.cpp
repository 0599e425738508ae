/*
 * Pins the exact text and the refusals of the JSON record code: number formatting, the chained
 * writer, the parser, control-character escaping and typed field access. Several tests walk a
 * table of inputs and expected text, and some parse what was written to show that nothing was
 * lost. For field access an object is first parsed and checked, and only then handed to Fields.
 * Written strings and parse errors are held to the same escaping.
 */
#include "json_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace quorsa::json_record;

TEST(FormatDouble, WritesShortestRoundTripForms) {
    struct Case {
        double value;
        const char* text;
    };
    // Nonzero magnitudes from 1e-5 up to just below 1e16 are expected in plain notation, others
    // with an exponent: 9999999999999998.0 stays plain, 1e16 becomes 1e+16 and 9.9e-6 keeps its
    // exponent. Whole numbers in plain notation keep their .0, and values JSON cannot express
    // become null.
    const Case cases[] = {
        {1.0, "1.0"},
        {1000.0, "1000.0"},
        {2.5, "2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.98, "1.98"},
        {0.1, "0.1"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {9.9e-6, "9.9e-6"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.25e20, "1.25e+20"},
        {-3.5, "-3.5"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    // Comparing text tells -0.0 from 0.0, which are equal as doubles.
    for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.value;
}

TEST(FormatDouble, ReadsBackToTheSameDouble) {
    // The smallest subnormal and the largest finite double are among them, and 999.9999999999999
    // would turn into 1000 if a digit were dropped.
    const double values[] = {
        1.3195079107728942, 0.13862943611198908, 999.9999999999999, 5e-324, 1.7976931348623157e308, 12.5};
    for (double v : values) {
        auto parsed = parse(format_double(v));
        ASSERT_TRUE(parsed) << format_double(v);
        EXPECT_EQ(parsed->get<double>(), v);
    }
}

TEST(Writer, WritesCompactRecordsInFieldOrder) {
    Writer w;
    w.begin_object()
        .key("b")
        .unsigned_int(7)
        .key("a")
        .string("q\"\\\n\x01")
        .key("list")
        .string_list({"x", "y"})
        .key("n")
        .optional_number(std::nullopt)
        .key("s")
        .signed_int(-4)
        .key("empty")
        .begin_array()
        .end_array()
        .key("d")
        .number(2.0)
        .end_object();
    EXPECT_EQ(w.text(), R"({"b":7,"a":"q\"\\\n\u0001","list":["x","y"],"n":null,"s":-4,"empty":[],"d":2.0})");
}

TEST(Parse, RefusesRepeatedKeysAtAnyDepthAndTrailingText) {
    EXPECT_FALSE(parse_object(R"({"a":1,"a":2})"));
    EXPECT_EQ(parse_object(R"({"a":1,"a":2})").error(), "duplicate field `a`");
    EXPECT_FALSE(parse_object(R"({"a":{"b":1,"b":1}})"));
    // The repeat sits in an object inside an array, so the check must descend through arrays as
    // well.
    EXPECT_FALSE(parse_object(R"({"a":[{"b":1},{"c":1,"c":2}]})"));
    // Keys need to be unique only within one object: b appears in two sibling objects and again in
    // the outer one.
    EXPECT_TRUE(parse_object(R"({"a":[{"b":1},{"b":2}],"b":3})"));
    EXPECT_FALSE(parse_object(R"({"a":1} x)"));
    EXPECT_TRUE(parse_object(" {\"a\":1} \n"));
    EXPECT_FALSE(parse_object("[1]"));
    EXPECT_FALSE(parse_object("{"));
}

TEST(EscapeControls, WritesLineBreaksAndTerminalControlsAsJsonEscapes) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // Quotes and backslashes stay as they are here, unlike in Writer::string. Some literals are
    // split because a hex escape takes in every hex digit that follows, so \xA8 directly before b
    // would read as one longer escape.
    const std::vector<Case> cases = {
        {"plain `text` with \\ and \" and caf\xC3\xA9 \xE2\x82\xAC",
         "plain `text` with \\ and \" and caf\xC3\xA9 \xE2\x82\xAC"},
        {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff"},
        {std::string("nul\0!", 5), "nul\\u0000!"},
        {"\x1b[2J\x07\x1f", "\\u001b[2J\\u0007\\u001f"},
        {"del\x7f", "del\\u007f"},
        {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", "\\u0080\\u0085\\u009b\\u009f"},  // C1, U+0085 among them
        {"\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},                              // U+00A0, U+00A9 stay
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\u2028b\\u2029"},
        {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9",
         "\\u202a\\u202e\\u2066\\u2069"},  // bidirectional embeddings, overrides and isolates
        {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},  // U+2027, U+202F, U+2065, U+206A stay
        {"cut \xC2", "cut \xC2"},                              // a broken sequence is copied
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.text), c.escaped) << testing::PrintToString(c.text);
        std::string appended = "x";
        append_escaped(appended, c.text);
        EXPECT_EQ(appended, "x" + c.escaped);
    }
}

TEST(Writer, StringsEscapeTheSameControlsAndReadBack) {
    const std::string text = "q\"\\\x1b\x7f\xC2\x85\xE2\x80\xA8";
    Writer w;
    w.string(text);
    EXPECT_EQ(w.text(), R"("q\"\\\u001b\u007f\u0085\u2028")");
    auto parsed = parse(w.text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get<std::string>(), text);
}

TEST(Parse, ErrorsQuoteClientTextOnOneLine) {
    struct Case {
        std::string text;
        std::string error;  // the whole error, or a piece of the reader's own message
    };
    // The parser decodes the \n in the first key to a real line break, and the error must escape
    // it again.
    const std::vector<Case> cases = {
        {R"({"a\nb":1,"a\nb":2})", "duplicate field `a\\nb`"},
        {R"({"x":{"\u001b[2J\r\n":1,"\u001b[2J\r\n":2}})", "duplicate field `\\u001b[2J\\r\\n`"},
        {R"({"\u2028":1,"\u2028":2})", "duplicate field `\\u2028`"},
        {"{\"a\":\"x\xE2\x80\xA8\xC2\x85", "\\u2028\\u0085"},  // the reader quotes what it read
        {"{\"a\":\x7f}", "\\u007f"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_object(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
        // Escaping leaves backslashes alone, so a second pass changes nothing unless a raw control
        // is still in the message.
        EXPECT_EQ(parsed.error(), escape_controls(parsed.error())) << parsed.error();
    }
}

TEST(Fields, ChecksPresenceAndTypes) {
    auto obj = parse_object(R"({"u":5,"neg":-1,"frac":1.5,"big":300,"s":"t","l":["a"],"bad":["a",1],"n":null,"f":2})");
    ASSERT_TRUE(obj);
    Fields f(*obj);
    EXPECT_EQ(f.u64("u").value(), 5u);
    EXPECT_FALSE(f.u64("neg"));
    EXPECT_FALSE(f.u64("frac"));
    EXPECT_FALSE(f.u64("s"));
    EXPECT_EQ(f.u64("missing").error(), "missing field `missing`");
    EXPECT_EQ(f.u8("u").value(), 5);
    EXPECT_FALSE(f.u8("big"));
    EXPECT_EQ(f.i64("neg").value(), -1);
    EXPECT_EQ(f.f64("f").value(), 2.0);
    EXPECT_EQ(f.f64("frac").value(), 1.5);
    // A null is refused by f64 but read as no value by optional_f64.
    EXPECT_FALSE(f.f64("n"));
    EXPECT_EQ(f.optional_f64("n").value(), std::nullopt);
    EXPECT_EQ(f.optional_f64("frac").value(), 1.5);
    EXPECT_EQ(f.str("s").value(), "t");
    EXPECT_FALSE(f.str("u"));
    EXPECT_EQ(f.str_list("l").value(), std::vector<std::string>{"a"});
    EXPECT_FALSE(f.str_list("bad"));
}

TEST(Fields, RefusesAnUnsignedAboveSixtyFourBits) {
    // The first number is 2^64, one above the largest 64-bit value. The object still parses, so
    // the refusal has to come from u64.
    auto obj = parse_object(R"({"u":18446744073709551616,"max":18446744073709551615})");
    ASSERT_TRUE(obj);
    Fields f(*obj);
    EXPECT_FALSE(f.u64("u"));
    EXPECT_EQ(f.u64("max").value(), std::numeric_limits<std::uint64_t>::max());
}
