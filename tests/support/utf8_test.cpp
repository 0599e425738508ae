#include "utf8.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace {

using quorsa::utf8::decode_front;

TEST(Utf8, DecodesTheCodePointAndItsLength) {
    struct Case {
        std::string bytes;
        char32_t code_point;
        std::size_t length;
        bool valid;
    };
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\xC2\x85 rest", 0x85, 2, true},
        {"\xE2\x80\xA8", 0x2028, 3, true},
        {"\xF0\x9F\x8E\xB0", 0x1F3B0, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\x80", 0xFFFD, 1, false},              // a lone continuation byte
        {"\xC0\xAF", 0xFFFD, 1, false},          // overlong: C0 never starts a sequence
        {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong three-byte form
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // a surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
        {"\xE2\x80", 0xFFFD, 2, false},          // cut short: the maximal prefix
        {"\xF0\x9F\x8E"
         "A",
         0xFFFD, 3, false},
    };
    for (const Case& c : cases) {
        const auto decoded = decode_front(c.bytes);
        EXPECT_EQ(decoded.code_point, c.code_point) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.valid, c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, EncodesWhatItDecodesAtEveryLengthBoundary) {
    for (const char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string bytes;
        quorsa::utf8::append(bytes, cp);
        const auto decoded = decode_front(bytes);
        EXPECT_TRUE(decoded.valid) << static_cast<unsigned>(cp);
        EXPECT_EQ(decoded.code_point, cp);
        EXPECT_EQ(decoded.length, bytes.size());
    }
}

}  // namespace

TEST(Utf8, CountsColumnsNotCodePoints) {
    struct Case {
        std::string text;
        std::size_t columns;
    };
    const Case cases[] = {
        {"", 0},
        {"alice", 5},
        {"\u00d7 caf\u00e9", 6},      // one column each
        {"\uff21\uff22\uff23", 6},    // full-width Latin
        {"\u4e2d\u6587", 4},          // CJK
        {"\ud55c\uad6d", 4},          // Hangul
        {"\U0001F3B0 x", 4},          // an emoji is wide
        {"e\u0301", 1},               // a combining accent takes none
        {"a\u200b\u202eb\u2066", 2},  // zero-width and bidirectional controls take none
        {"\x1b[2J", 3},               // the escape takes none, "[2J" three
        {"\xff\xfe", 2},              // each invalid byte is one U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(quorsa::utf8::columns(c.text), c.columns) << testing::PrintToString(c.text);
}

namespace {

// `text` shortened to `max` columns with `ellipsis`.
struct Shortening {
    std::string text;
    std::size_t max;
    std::string ellipsis;
    std::string shortened;
};

// Each case through `shorten` (utf8::shorten or utf8::shorten_left): what it
// becomes, never more than `max` columns.
void expect_shortenings(std::span<const Shortening> cases,
                        std::string (*shorten)(std::string_view, std::size_t, std::string_view)) {
    for (const Shortening& c : cases) {
        const std::string shortened = shorten(c.text, c.max, c.ellipsis);
        EXPECT_EQ(shortened, c.shortened) << testing::PrintToString(c.text) << " in " << c.max;
        EXPECT_LE(quorsa::utf8::columns(shortened), c.max) << testing::PrintToString(c.text);
    }
}

}  // namespace

TEST(Utf8, ShortensByColumnsWithAnEllipsisAndNeverCutsACharacter) {
    const Shortening cases[] = {
        {"alice", 5, "\u2026", "alice"},                            // fits: whole
        {"alice", 4, "\u2026", "ali\u2026"},                        // cut, with the ellipsis
        {"alice", 4, "...", "a..."},                                // a longer marker takes more room
        {"alice", 2, "...", "al"},                                  // no room for the marker: none
        {"\uff21\uff22\uff23", 6, "\u2026", "\uff21\uff22\uff23"},  // six columns fit in six
        {"\uff21\uff22\uff23", 5, "\u2026", "\uff21\uff22\u2026"},  // 2 + 2 + 1
        {"\uff21\uff22\uff23", 4, "\u2026", "\uff21\u2026"},        // half a wide character is no character
        {"\u4e2d\u6587\u4e2d", 1, "\u2026", "\u2026"},              // only the ellipsis
        {"abc", 0, "\u2026", ""},                                   // no room at all
        {"e\u0301e\u0301e\u0301", 2, "\u2026", "e\u0301\u2026"},    // the accent stays with its letter
        {"\xff\xfe\xfd", 2, "\u2026", "\xff\u2026"},                // an invalid byte is one column, kept as it is
    };
    expect_shortenings(cases, quorsa::utf8::shorten);

    // Seventy full-width characters, as a user name: forty columns at most.
    std::string name;
    for (int i = 0; i < 70; ++i) name += "\uff37";
    EXPECT_EQ(quorsa::utf8::columns(name), 140u);
    EXPECT_EQ(quorsa::utf8::columns(quorsa::utf8::shorten(name, 40)), 39u);  // 19 wide ones and the ellipsis
}

TEST(Utf8, ShortensFromTheLeftKeepingTheEnd) {
    const Shortening cases[] = {
        {"", 0, "\u2026", ""},                                      // nothing to cut
        {"alice", 5, "\u2026", "alice"},                            // fits: whole
        {"alice", 4, "\u2026", "\u2026ice"},                        // the end kept, the ellipsis in front
        {"alice", 4, "...", "...e"},                                // a longer marker takes more room
        {"alice", 2, "...", "ce"},                                  // no room for the marker: none
        {"abc", 0, "\u2026", ""},                                   // no room at all
        {"caf\u00e9 cr\u00e8me", 6, "\u2026", "\u2026cr\u00e8me"},  // two-byte characters, one column each
        {"\uff21\uff22\uff23", 6, "\u2026", "\uff21\uff22\uff23"},  // six columns fit in six
        {"\uff21\uff22\uff23", 5, "\u2026", "\u2026\uff22\uff23"},  // 1 + 2 + 2
        {"\uff21\uff22\uff23", 4, "\u2026", "\u2026\uff23"},        // half a wide character is no character
        {"a\u4e2d\u6587", 3, "\u2026", "\u2026\u6587"},             // a column left over stays empty
        {"e\u0301e\u0301e\u0301", 2, "\u2026", "\u2026e\u0301"},    // the accent stays with its letter
        {"ab\xff\xfe", 3, "\u2026", "\u2026\xff\xfe"},              // an invalid byte is one column
        {"ab\xe2\x80", 2, "\u2026", "\u2026\xe2\x80"},              // a sequence cut short is one U+FFFD
    };
    expect_shortenings(cases, quorsa::utf8::shorten_left);
}
