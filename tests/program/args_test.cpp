/*
 * Checks how the server turns its command line and environment into settings, and how it prepares
 * a client's line for the log. Each test walks a table of inputs and expected results and names
 * the failing row in its message. The readers of connection limits and operations take a lookup
 * function that returns a C string or null, so the tests answer from a map and leave the process
 * environment alone. Refused settings come back as complete error texts, which are compared word
 * for word.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bin/server/args.hpp"
#include "bin/server/handler.hpp"

using quorsa::bin::args::Exit;
using quorsa::bin::args::ServerOptions;

namespace {

// The help is compared byte for byte, so a change to an option or a default in it must be made
// here as well. It is expected on out both when help is asked for, with status 0, and after an
// unknown argument, with status 1.
const std::string usage_text =
    "Usage: server [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -i <ip>      Bind address (127.0.0.1 or 0.0.0.0)\n"
    "  -p <port>    Bind port (default 11525)\n"
    "  --init       Generate identity.p12, key.pem and cert.pem, then exit\n"
    "  --unsafe     Run in unsafe mode (warning only)\n"
    "  -h, --help   Show this help\n"
    "\n"
    "First run:\n"
    "  make run ARGS=--init\n"
    "  make run\n";

// The defaults cover the rows that set neither flag. The two flags are neighbours of the same
// type, so swapping them would still compile: unsafe comes first, then init.
ServerOptions options(std::string ip, std::uint16_t port, bool unsafe = false, bool init = false) {
    return ServerOptions{std::move(ip), port, unsafe, init};
}

// A bad value ends the program with status 1, nothing on out and one line on err. Unlike an
// unknown argument, it doesn't bring up the help.
Exit error(std::string message) { return Exit{1, "", message + "\n"}; }

}  // namespace

// Arguments are handled from left to right and the first one that ends the run decides the result.
// So -h before --bogus shows the help, while a bad port before -h is reported as an error. An
// option that takes a value takes the next word whatever it looks like: in "-i -p 80" the address
// is "-p".
TEST(ParseArgs, CoversTheCommandLine) {
    struct Case {
        std::vector<std::string> args;  // after the program name
        std::variant<ServerOptions, Exit> expected;
    };
    // A port may carry one plus sign and leading zeros, so "+80" and "0080" are both 80, but a
    // plus sign alone or two of them are refused. The range is 0 to 65535: 65536 is refused, and
    // so is a number too long for any integer type.
    const std::vector<Case> cases = {
        {{}, options("127.0.0.1", 11525)},
        {{"-i", "0.0.0.0", "-p", "8443"}, options("0.0.0.0", 8443)},
        {{"-p", "+80"}, options("127.0.0.1", 80)},
        {{"-p", "0080"}, options("127.0.0.1", 80)},
        {{"-p", "0"}, options("127.0.0.1", 0)},
        {{"-p", "65535"}, options("127.0.0.1", 65535)},
        {{"-p", "1", "-p", "2", "-i", "0.0.0.0", "-i", "127.0.0.1"}, options("127.0.0.1", 2)},  // the last wins
        {{"--unsafe", "--init"}, options("127.0.0.1", 11525, true, true)},
        {{"-i", "localhost"}, error("Invalid IP address: localhost. Must be 127.0.0.1 or 0.0.0.0")},
        {{"-i", "-p", "80"}, error("Invalid IP address: -p. Must be 127.0.0.1 or 0.0.0.0")},
        {{"-i"}, error("-i requires an IP address")},
        {{"-p"}, error("-p requires a port number")},
        {{"-p", "65536"}, error("Invalid port number: 65536")},
        {{"-p", "-1"}, error("Invalid port number: -1")},
        {{"-p", ""}, error("Invalid port number: ")},
        {{"-p", "+"}, error("Invalid port number: +")},
        {{"-p", "80x"}, error("Invalid port number: 80x")},
        {{"-p", "++80"}, error("Invalid port number: ++80")},
        {{"-p", "99999999999999999999"}, error("Invalid port number: 99999999999999999999")},
        {{"--init", "-p", "x"}, error("Invalid port number: x")},  // validated as met
        {{"-p", "x", "-h"}, error("Invalid port number: x")},
        {{"-h", "--bogus"}, Exit{0, usage_text, ""}},
        {{"--help"}, Exit{0, usage_text, ""}},
        {{"--bogus"}, Exit{1, usage_text, "Unknown argument: --bogus\n"}},
        {{"-H"}, Exit{1, usage_text, "Unknown argument: -H\n"}},  // case-sensitive
        {{"--init=yes"}, Exit{1, usage_text, "Unknown argument: --init=yes\n"}},
    };
    for (const auto& c : cases) {
        // The parser expects the program name in front, as main receives it, so the table's
        // arguments are added after it.
        std::vector<std::string> argv = {"server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = quorsa::bin::args::parse_args(argv);
        const std::string name = testing::PrintToString(c.args);
        // The kind of result is compared first, because std::get below throws when the variant
        // holds the other type.
        ASSERT_EQ(result.index(), c.expected.index()) << name;
        if (const auto* want = std::get_if<ServerOptions>(&c.expected)) {
            const auto& got = std::get<ServerOptions>(result);
            EXPECT_EQ(got.bind_ip, want->bind_ip) << name;
            EXPECT_EQ(got.port, want->port) << name;
            EXPECT_EQ(got.unsafe_mode, want->unsafe_mode) << name;
            EXPECT_EQ(got.init, want->init) << name;
        } else {
            // The two output texts are checked apart, so help or an error written to the wrong one
            // fails the test.
            const auto& want_exit = std::get<Exit>(c.expected);
            const auto& got = std::get<Exit>(result);
            EXPECT_EQ(got.status, want_exit.status) << name;
            EXPECT_EQ(got.out, want_exit.out) << name;
            EXPECT_EQ(got.err, want_exit.err) << name;
        }
    }
}

// A null or empty value and one that isn't valid UTF-8 all lead to server.db. Other values are
// passed on unchanged, including a file: URI and a name with an accented letter.
TEST(DatabasePath, FollowsServerDb) {
    struct Case {
        const char* value;
        std::string path;
    };
    const std::vector<Case> cases = {
        {nullptr, "server.db"},
        {"", "server.db"},  // not a temporary database for every connection
        {"ledger.db", "ledger.db"},
        {"file:ledger?mode=memory", "file:ledger?mode=memory"},
        {"caf\xC3\xA9.db", "caf\xC3\xA9.db"},
        {"bad\xFF.db", "server.db"},
        {"\xED\xA0\x80.db", "server.db"},  // an encoded surrogate is not valid UTF-8
    };
    for (const auto& c : cases) {
        // The null row has no text to print, so the message names it itself.
        EXPECT_EQ(quorsa::bin::args::database_path_from(c.value), c.path) << (c.value ? c.value : "(unset)");
    }
}

TEST(ConnectionLimits, ComeFromTheEnvironment) {
    using quorsa::bin::args::ConnectionLimits;
    using Env = std::map<std::string, std::string>;
    // The order is total, per address, handshake, login. The last two are given as plain numbers
    // and turned into seconds here. With nothing set, the limits are 1024, 32, 5 and 60.
    const auto limits = [](int total, int per_address, int handshake, int login) {
        return ConnectionLimits{total, per_address, std::chrono::seconds(handshake), std::chrono::seconds(login)};
    };
    // The message repeats the value as it was given and names the upper bound, which is 1000000
    // for the two counts and 86400 for the two times.
    const auto invalid = [](const std::string& name, const std::string& value, int max) {
        return "Invalid " + name + ": " + value + " (a whole number from 1 to " + std::to_string(max) + " is expected)";
    };
    struct Case {
        Env env;
        std::expected<ConnectionLimits, std::string> expected;
    };
    // The bounds are tried on both sides: 1000000 connections are accepted and 1000001 are not,
    // 86400 seconds are and 86401 are not. The lowest value is 1, so 0 is refused. Leading zeros
    // are accepted, but a plus sign is not, unlike for the port on the command line.
    const std::vector<Case> cases = {
        {{}, limits(1024, 32, 5, 60)},
        {{{"SERVER_MAX_CONNECTIONS", ""}, {"SERVER_LOGIN_SECONDS", ""}}, limits(1024, 32, 5, 60)},  // empty: unset
        {{{"SERVER_MAX_CONNECTIONS", "4096"},
          {"SERVER_MAX_CONNECTIONS_PER_ADDRESS", "2000"},
          {"SERVER_HANDSHAKE_SECONDS", "1"},
          {"SERVER_LOGIN_SECONDS", "86400"}},
         limits(4096, 2000, 1, 86400)},
        {{{"SERVER_MAX_CONNECTIONS_PER_ADDRESS", "007"}}, limits(1024, 7, 5, 60)},
        {{{"SERVER_MAX_CONNECTIONS", "1000000"}}, limits(1000000, 32, 5, 60)},
        {{{"SERVER_MAX_CONNECTIONS", "1000001"}},
         std::unexpected(invalid("SERVER_MAX_CONNECTIONS", "1000001", 1000000))},
        {{{"SERVER_MAX_CONNECTIONS_PER_ADDRESS", "0"}},
         std::unexpected(invalid("SERVER_MAX_CONNECTIONS_PER_ADDRESS", "0", 1000000))},
        {{{"SERVER_HANDSHAKE_SECONDS", "-5"}}, std::unexpected(invalid("SERVER_HANDSHAKE_SECONDS", "-5", 86400))},
        {{{"SERVER_HANDSHAKE_SECONDS", "+5"}}, std::unexpected(invalid("SERVER_HANDSHAKE_SECONDS", "+5", 86400))},
        {{{"SERVER_LOGIN_SECONDS", "86401"}}, std::unexpected(invalid("SERVER_LOGIN_SECONDS", "86401", 86400))},
        {{{"SERVER_LOGIN_SECONDS", "1.5"}}, std::unexpected(invalid("SERVER_LOGIN_SECONDS", "1.5", 86400))},
        {{{"SERVER_LOGIN_SECONDS", " 60"}}, std::unexpected(invalid("SERVER_LOGIN_SECONDS", " 60", 86400))},
        {{{"SERVER_LOGIN_SECONDS", "99999999999999999999"}},
         std::unexpected(invalid("SERVER_LOGIN_SECONDS", "99999999999999999999", 86400))},
        // The first invalid one is reported.
        {{{"SERVER_MAX_CONNECTIONS", "x"}, {"SERVER_LOGIN_SECONDS", "y"}},
         std::unexpected(invalid("SERVER_MAX_CONNECTIONS", "x", 1000000))},
    };
    for (const auto& c : cases) {
        // An unset variable must give null, as getenv does. The pointer returned for a set one
        // belongs to the string in the table, which outlives the call.
        const auto got = quorsa::bin::args::connection_limits_from([&](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        // Comparing two std::expected objects covers both outcomes: values are compared with
        // values, errors with errors, and a value never equals an error.
        EXPECT_EQ(got, c.expected) << testing::PrintToString(c.env);
    }
}

// When the first word is AUTH or REGISTER in any mix of cases, everything after it becomes eight
// asterisks. The number is fixed, so the log tells neither the name nor the length of the
// password. The first word stays as it was typed, and a bare AUTH has nothing to hide.
TEST(MaskPassword, HidesThePasswordOfAuthAndRegister) {
    struct Case {
        std::string line;
        std::string logged;
    };
    // Tabs, vertical tabs and Unicode spaces end the first word just as a blank does, while an
    // escape character is part of it. Some literals are split after a hex escape because the b of
    // "bob" is itself a hex digit and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"AUTH bob secret", "AUTH ********"},
        {"REGISTER bob x", "REGISTER ********"},
        {"REGISTER bob secret and more", "REGISTER ********"},
        {"AUTH  bob secret", "AUTH ********"},
        {"AUTH bob", "AUTH ********"},  // a password typed without the name
        {"AUTH", "AUTH"},
        // Not commands, so they come back as sent; the mask covers them too.
        {"auth bob secret", "auth ********"},
        {"Register bob secret", "Register ********"},
        {"AUTH\tbob\tsecret", "AUTH ********"},
        {"register\vbob secret", "register ********"},
        {"Auth\xC2\xA0"
         "bob secret",
         "Auth ********"},  // no-break space
        {"AUTH\xE2\x80\x83"
         "bob secret",
         "AUTH ********"},  // em space
        {"AUTH\xE2\x80\xA8"
         "bob secret",
         "AUTH ********"},  // line separator
        {"AUTHORIZE bob secret", "AUTHORIZE bob secret"},
        {"AUTH\x1b bob secret", "AUTH\x1b bob secret"},  // first word is not AUTH
        {"PLAY_START slots 10", "PLAY_START slots 10"},
        {"HELLO AUTH bob secret", "HELLO AUTH bob secret"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorsa::bin::handler::mask_password(c.line), c.logged) << c.line;
    }
}

// A line of 4096 bytes is still logged whole. The longer ones here are cut to at most 200 bytes,
// followed by the full length and the number of bytes shown. The cut never splits a UTF-8
// character. A long AUTH line comes out masked and without a length, so the mask must apply before
// the line is shortened.
TEST(LogForm, ALongLineIsLoggedAsItsStartAndItsLength) {
    using quorsa::bin::handler::log_form;
    // The opening is 9 bytes and the closing bracket 1, which makes the 5010 bytes named in the
    // expected text.
    const std::string page = "HISTORY [" + std::string(5000, 'x') + "]";
    const std::string euro = "\xE2\x82\xAC";
    // 199 bytes, then a character of three that the cut would split.
    const std::string split = std::string(199, 'a') + euro + std::string(5000, 'b');
    struct Case {
        std::string line;
        std::string logged;
    };
    // In the split row, byte 200 is the first of the euro sign's three, so the cut moves back to
    // 199. The total is 199 + 3 + 5000 = 5202 bytes.
    const std::vector<Case> cases = {
        {"PING", "PING"},
        {std::string(4096, 'y'), std::string(4096, 'y')},
        {page, page.substr(0, 200) + " [...] (5010 bytes; first 200 shown)"},
        {split, std::string(199, 'a') + " [...] (5202 bytes; first 199 shown)"},
        {"AUTH bob " + std::string(5000, 'p'), "AUTH ********"},
    };
    for (const auto& c : cases) {
        // Twenty bytes are enough to recognise the row and keep a failure message from filling the
        // screen.
        EXPECT_EQ(log_form(c.line), c.logged) << c.line.substr(0, 20);
    }
}

namespace {

// The settings that operations_from reads from `env`.
std::expected<quorsa::bin::args::Operations, std::string> operations_of(const std::map<std::string, std::string>& env) {
    // The lookup gives null for a name that isn't in the map. Its pointers lead into env, which
    // the caller keeps alive during the call.
    return quorsa::bin::args::operations_from([&](const char* name) -> const char* {
        const auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
    });
}

}  // namespace

// The drain time may be 0, unlike the connection limits, which start at 1. It is 30 seconds when
// unset. Without SERVER_METRICS there is no listen address at all, rather than a default one.
TEST(Operations, ReadTheDrainAndTheMetricsAddressFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    using quorsa::bin::args::ListenAddress;
    using quorsa::bin::args::Operations;
    const auto operations = [](int drain, std::optional<ListenAddress> metrics) {
        return Operations{std::chrono::seconds(drain), std::move(metrics)};
    };
    const auto bad_drain = [](const std::string& value) {
        return "Invalid SERVER_DRAIN_SECONDS: " + value + " (a whole number from 0 to 86400 is expected)";
    };
    const auto bad_metrics = [](const std::string& value) {
        return "Invalid SERVER_METRICS: " + value +
               " (an IPv4 address and a port, such as 127.0.0.1:9464, is expected)";
    };
    struct Case {
        Env env;
        std::expected<Operations, std::string> expected;
    };
    // The metrics address needs both parts, a numeric IPv4 address and a port from 0 to 65535. A
    // port alone, a host name, an empty port and an IPv6 address in brackets are refused.
    const std::vector<Case> cases = {
        {{}, operations(30, std::nullopt)},
        {{{"SERVER_DRAIN_SECONDS", ""}, {"SERVER_METRICS", ""}}, operations(30, std::nullopt)},  // empty: unset
        {{{"SERVER_DRAIN_SECONDS", "0"}}, operations(0, std::nullopt)},                          // void at once
        {{{"SERVER_DRAIN_SECONDS", "86400"}, {"SERVER_METRICS", "127.0.0.1:9464"}},
         operations(86400, ListenAddress{"127.0.0.1", 9464})},
        {{{"SERVER_METRICS", "0.0.0.0:0"}}, operations(30, ListenAddress{"0.0.0.0", 0})},
        {{{"SERVER_DRAIN_SECONDS", "86401"}}, std::unexpected(bad_drain("86401"))},
        {{{"SERVER_DRAIN_SECONDS", "-1"}}, std::unexpected(bad_drain("-1"))},
        {{{"SERVER_DRAIN_SECONDS", "30s"}}, std::unexpected(bad_drain("30s"))},
        {{{"SERVER_METRICS", "9464"}}, std::unexpected(bad_metrics("9464"))},
        {{{"SERVER_METRICS", ":9464"}}, std::unexpected(bad_metrics(":9464"))},
        {{{"SERVER_METRICS", "localhost:9464"}}, std::unexpected(bad_metrics("localhost:9464"))},
        {{{"SERVER_METRICS", "127.0.0.1:65536"}}, std::unexpected(bad_metrics("127.0.0.1:65536"))},
        {{{"SERVER_METRICS", "127.0.0.1:"}}, std::unexpected(bad_metrics("127.0.0.1:"))},
        {{{"SERVER_METRICS", "[::1]:9464"}}, std::unexpected(bad_metrics("[::1]:9464"))},
    };
    for (const auto& c : cases) EXPECT_EQ(operations_of(c.env), c.expected) << testing::PrintToString(c.env);
}

TEST(Operations, ReadTheLogTimestampsAndTheLoadBalancersFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    using quorsa::bin::args::Operations;
    // The settings that this test doesn't vary keep the defaults of the type, so the first row
    // also checks that an empty environment gives those same defaults.
    const auto operations = [](bool timestamps, std::vector<std::string> balancers) {
        Operations expected;
        expected.log_timestamps = timestamps;
        expected.proxy_sources = std::move(balancers);
        return expected;
    };
    const auto bad_timestamps = [](const std::string& value) {
        return "Invalid SERVER_LOG_TIMESTAMPS: " + value + " (1 or 0 is expected)";
    };
    const auto bad_balancers = [](const std::string& value) {
        return "Invalid SERVER_PROXY_PROTOCOL: " + value +
               " (IP addresses separated by commas, such as 10.0.0.5,10.0.0.6, are expected)";
    };
    struct Case {
        Env env;
        std::expected<Operations, std::string> expected;
    };
    const std::vector<Case> cases = {
        {{}, operations(false, {})},
        {{{"SERVER_LOG_TIMESTAMPS", ""}, {"SERVER_PROXY_PROTOCOL", ""}}, operations(false, {})},
        {{{"SERVER_LOG_TIMESTAMPS", "0"}}, operations(false, {})},
        {{{"SERVER_LOG_TIMESTAMPS", "1"}}, operations(true, {})},
        {{{"SERVER_PROXY_PROTOCOL", "10.0.0.5"}}, operations(false, {"10.0.0.5"})},
        {{{"SERVER_PROXY_PROTOCOL", "10.0.0.5, 10.0.0.6 ,2001:0db8::1"}},
         operations(false, {"10.0.0.5", "10.0.0.6", "2001:db8::1"})},
        {{{"SERVER_LOG_TIMESTAMPS", "yes"}}, std::unexpected(bad_timestamps("yes"))},
        {{{"SERVER_LOG_TIMESTAMPS", "2"}}, std::unexpected(bad_timestamps("2"))},
        {{{"SERVER_PROXY_PROTOCOL", "10.0.0.5,"}}, std::unexpected(bad_balancers("10.0.0.5,"))},
        {{{"SERVER_PROXY_PROTOCOL", "lb.example"}}, std::unexpected(bad_balancers("lb.example"))},
        {{{"SERVER_PROXY_PROTOCOL", "10.0.0.0/8"}}, std::unexpected(bad_balancers("10.0.0.0/8"))},
        {{{"SERVER_PROXY_PROTOCOL", "10.0.0.5;10.0.0.6"}}, std::unexpected(bad_balancers("10.0.0.5;10.0.0.6"))},
    };
    // An error is compared as strictly as a value, so a row also fails if the right variable is
    // refused with a different text.
    for (const auto& c : cases) EXPECT_EQ(operations_of(c.env), c.expected) << testing::PrintToString(c.env);
}
