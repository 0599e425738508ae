/*
 * Runs one table of client-supplied text through the stdout printer and the stderr printer and
 * compares the captured output byte for byte, so both must escape control characters alike, keep
 * printable UTF-8 and end with a single line break.
 */
#include "console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorsa;

namespace {

struct Case {
    // May hold a NUL byte: that row passes its length, 25, since building from the bare literal
    // would stop at the NUL.
    std::string line;
    std::string logged;  // without the line break
};

// Log lines quote user names, commands and errors as clients sent them.
const std::vector<Case> cases = {
    {"[alice @ 127.0.0.1:5000] Received: PING", "[alice @ 127.0.0.1:5000] Received: PING"},
    {"Sent: {\"a\":\"q\\\"\"} caf\xC3\xA9 \xC2\xA0", "Sent: {\"a\":\"q\\\"\"} caf\xC3\xA9 \xC2\xA0"},
    {"[ev\x1b[2Jil @ p] Received: HELLO\x07\r", "[ev\\u001b[2Jil @ p] Received: HELLO\\u0007\\r"},
    {"Received: a\nSent: forged", "Received: a\\nSent: forged"},
    {std::string("bcrypt failed for nu\0l: x", 25), "bcrypt failed for nu\\u0000l: x"},
    {"Pushed: \xC2\x9B"
     "31m\xE2\x80\xA8\x7f",
     "Pushed: \\u009b31m\\u2028\\u007f"},
};

}  // namespace

TEST(Console, PrintLineWritesOneEscapedLine) {
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        console::print_line(c.line);
        // Reading the capture also ends it, so the next case starts with an empty one.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.logged + "\n") << testing::PrintToString(c.line);
    }
}

TEST(Console, PrintErrorWritesOneEscapedLine) {
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        console::print_error(c.line);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged + "\n") << testing::PrintToString(c.line);
    }
}
