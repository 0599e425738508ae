#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>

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
