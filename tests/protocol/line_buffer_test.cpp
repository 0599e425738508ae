#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "protocol.hpp"

using quorsa::protocol::LineBuffer;

namespace {

// One scripted read: bytes to deliver, or an error.
using Step = std::variant<std::string, std::errc>;

// A reader that plays its script, then reports the end of the stream.
struct ScriptedReader {
    std::deque<Step> steps;
    int calls = 0;

    quorsa::protocol::Reader reader() {
        return [this](std::span<char> out) -> std::expected<std::size_t, std::error_code> {
            ++calls;
            if (steps.empty()) return 0;
            Step step = steps.front();
            steps.pop_front();
            if (auto* err = std::get_if<std::errc>(&step)) return std::unexpected(std::make_error_code(*err));
            const auto& bytes = std::get<std::string>(step);
            EXPECT_LE(bytes.size(), out.size());
            std::memcpy(out.data(), bytes.data(), bytes.size());
            return bytes.size();
        };
    }
};

// read_line's outcome as text: the line, "<end>" or "<error: ...>".
std::string outcome(LineBuffer& buffer, const quorsa::protocol::Reader& read) {
    auto result = buffer.read_line(read);
    if (!result) return "<error: " + result.error().message() + ">";
    return result->value_or("<end>");
}

std::vector<std::string> drain(LineBuffer& buffer) {
    std::vector<std::string> lines;
    while (auto line = buffer.next_line()) lines.push_back(*line);
    return lines;
}

}  // namespace

TEST(LineBuffer, FramesLinesFromPushedBytes) {
    struct Case {
        std::vector<std::string> pushes;
        std::vector<std::string> lines;
        std::size_t left;  // bytes still buffered
    };
    const std::vector<Case> cases = {
        {{"PING\r\n"}, {"PING"}, 0},
        {{"PING\n"}, {"PING"}, 0},
        {{"PI", "NG", "\n"}, {"PING"}, 0},
        {{"PING\r", "\n"}, {"PING"}, 0},
        {{"A\nB\r\nC"}, {"A", "B"}, 1},
        {{"\n\r\n"}, {"", ""}, 0},
        {{"PING\rPING\n"}, {"PING\rPING"}, 0},  // a CR alone is no line end: nine characters
        {{"X\r\r\n"}, {"X\r"}, 0},              // only one CR is dropped
        {{"PING"}, {}, 4},
        {{}, {}, 0},
    };
    for (const auto& c : cases) {
        LineBuffer buffer;
        for (const auto& p : c.pushes) buffer.push(p);
        EXPECT_EQ(drain(buffer), c.lines) << testing::PrintToString(c.pushes);
        EXPECT_EQ(buffer.size(), c.left) << testing::PrintToString(c.pushes);
    }
}

TEST(LineBuffer, TakeRestReturnsTheUnterminatedTail) {
    struct Case {
        std::string pushed;
        std::optional<std::string> rest;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},     {"PING", "PING"}, {"PING\r", "PING"},
        {"PING\r\r", "PING\r"}, {"\r", ""},       {"a\xFF", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        LineBuffer buffer;
        buffer.push(c.pushed);
        EXPECT_EQ(buffer.take_rest(), c.rest) << testing::PrintToString(c.pushed);
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(buffer.take_rest(), std::nullopt);
    }
}

TEST(LineBuffer, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"PING", "PING"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                     // valid two-byte sequence
        {"\xF0\x9F\x8E\xB0", "\xF0\x9F\x8E\xB0"},           // valid four-byte sequence
        {"P\xFFNG", "P" + fffd + "NG"},                     // invalid byte
        {"\xC3(", fffd + "("},                              // truncated two-byte sequence
        {"\xE2\x82", fffd},                                 // truncated three-byte sequence: one U+FFFD
        {"\xF0\x9F\x8E", fffd},                             // truncated four-byte sequence: one U+FFFD
        {"\xC0\xAF", fffd + fffd},                          // overlong: each byte on its own
        {"\xED\xA0\x80", fffd + fffd + fffd},               // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},    // beyond U+10FFFF
        {"\x80\x80", fffd + fffd},                          // lone continuation bytes
        {"\xE2\x82X\xE2\x82\xAC", fffd + "X\xE2\x82\xAC"},  // resumes at the offending byte
    };
    for (const auto& c : cases) {
        LineBuffer buffer;
        buffer.push(c.bytes + "\n");
        EXPECT_EQ(buffer.next_line(), c.text) << testing::PrintToString(c.bytes);
        EXPECT_EQ(quorsa::protocol::is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
    }
}

TEST(LineBuffer, ReadLineReadsOnlyWhenNoLineIsBuffered) {
    ScriptedReader script{{std::string("PING\nINFO\nGAME"), std::string("_LIST\r\n")}};
    LineBuffer buffer;
    auto read = script.reader();
    EXPECT_EQ(outcome(buffer, read), "PING");
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(outcome(buffer, read), "INFO");
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(outcome(buffer, read), "GAME_LIST");
    EXPECT_EQ(script.calls, 2);
    EXPECT_EQ(outcome(buffer, read), "<end>");  // end of stream
}

TEST(LineBuffer, ReadLineDeliversTheFinalUnterminatedLineOnce) {
    ScriptedReader script{{std::string("PI"), std::string("NG\r")}};
    LineBuffer buffer;
    auto read = script.reader();
    EXPECT_EQ(outcome(buffer, read), "PING");
    EXPECT_EQ(outcome(buffer, read), "<end>");
}

TEST(LineBuffer, ReadLineRetriesInterruptedReadsAndKeepsBytesAcrossErrors) {
    ScriptedReader script{{std::string("PI"), std::errc::interrupted, std::string("N"), std::errc::timed_out,
                           std::string("G\n"), std::errc::connection_reset}};
    LineBuffer buffer;
    auto read = script.reader();

    auto first = buffer.read_line(read);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), std::errc::timed_out);
    EXPECT_EQ(buffer.size(), 3u);  // "PIN" waits for its line end

    EXPECT_EQ(outcome(buffer, read), "PING");

    auto last = buffer.read_line(read);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), std::errc::connection_reset);
}

TEST(LineBuffer, ReadLineRefusesALineLongerThanTheLimit) {
    const std::string chunk(4096, 'x');
    ScriptedReader script;
    for (int i = 0; i < 4; ++i) script.steps.push_back(chunk);
    script.steps.push_back(std::string("\n"));

    LineBuffer bounded(3 * 4096);
    auto read = script.reader();
    auto result = bounded.read_line(read);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::message_size);

    // A line of exactly the limit is still served.
    ScriptedReader exact;
    for (int i = 0; i < 3; ++i) exact.steps.push_back(chunk);
    exact.steps.push_back(std::string("\n"));
    LineBuffer at_limit(3 * 4096);
    auto read_exact = exact.reader();
    auto line = at_limit.read_line(read_exact);
    ASSERT_TRUE(line);
    ASSERT_TRUE(*line);
    EXPECT_EQ((*line)->size(), 3u * 4096);
}

// Many short lines in each read, as a client streaming empty lines sends
// them: every line comes out once and in order, and what waits between the
// reads is only the unterminated tail.
TEST(LineBuffer, SplitsManyShortLinesPerReadInOrder) {
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += (i % 3 == 0) ? "\r\n" : (i % 3 == 1 ? "\n" : std::to_string(i) + "\n");
    chunk += "TA";
    ScriptedReader script;
    for (int read = 0; read < 3; ++read) script.steps.push_back(chunk);
    LineBuffer buffer(16);
    auto read = script.reader();
    for (int read_no = 0; read_no < 3; ++read_no) {
        for (int i = 0; i < 1000; ++i) {
            std::string expected = (i % 3 == 2) ? std::to_string(i) : "";
            if (i == 0 && read_no > 0) expected = "TA";  // the tail of the read before, ended by this one's CR LF
            ASSERT_EQ(outcome(buffer, read), expected) << read_no << " " << i;
        }
        EXPECT_EQ(script.calls, read_no + 1);
        EXPECT_EQ(buffer.size(), 2u);  // "TA" waits for its line end
    }
    EXPECT_EQ(outcome(buffer, read), "TA");
    EXPECT_EQ(outcome(buffer, read), "<end>");
}

TEST(Trim, RemovesEveryUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const std::vector<Case> cases = {
        {"  PING \t", "PING"},
        {"\t\n\v\f\r PING", "PING"},
        {"\xC2\x85\xC2\xA0PING\xE1\x9A\x80", "PING"},                      // U+0085, U+00A0, U+1680
        {"\xE2\x80\x80\xE2\x80\x8APING\xE2\x80\xA8\xE2\x80\xA9", "PING"},  // U+2000, U+200A, U+2028, U+2029
        {"\xE2\x80\xAF\xE2\x81\x9FPING\xE3\x80\x80", "PING"},              // U+202F, U+205F, U+3000
        {"A B\tC", "A B\tC"},                                              // inner blanks stay
        {"\xE2\x80\x8BPING", "\xE2\x80\x8BPING"},                          // U+200B is not White_Space
        {"\xC2\xA9", "\xC2\xA9"},                                          // nor is U+00A9
        {" \t\xE3\x80\x80 ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorsa::protocol::trim(c.text), c.trimmed) << testing::PrintToString(c.text);
    }
}

TEST(FindSpace, FindsTheFirstUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        std::size_t at;
    };
    const std::vector<Case> cases = {
        {"AUTH bob", 4},
        {"AUTH\tbob secret", 4},
        {"REGISTER\xC2\xA0"
         "bob",
         8},                                           // U+00A0
        {"x\xE3\x80\x80y", 1},                         // U+3000
        {"caf\xC3\xA9\xE2\x80\xA9", 5},                // U+2029 after a two-byte letter
        {"\xE2\x80\x8B\xC2\xA9x", std::string::npos},  // U+200B and U+00A9 are not White_Space
        {"PING", std::string::npos},
        {"", std::string::npos},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorsa::protocol::find_space(c.text), c.at) << testing::PrintToString(c.text);
    }
}
