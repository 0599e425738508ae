// The client's command line and the short syntax of roulette chips.
#include "bin/client/args.hpp"

#include <gtest/gtest.h>

#include "client/chips.hpp"

namespace args = quorsa::bin::client_args;
using quorsa::client::Endpoint;

TEST(ClientArgs, ServerAndOptions) {
    struct Case {
        std::vector<std::string> argv;
        const char* host;
        std::uint16_t port;
        std::optional<std::string> user;
        bool accept_new;
        std::optional<std::string> ca;
        // Rows that end before this member expect 60 seconds, the parser's answer when --timeout
        // is absent.
        int timeout = 60;
    };
    const Case cases[] = {
        {{}, "127.0.0.1", 11525, std::nullopt, false, std::nullopt},
        {{"example.org"}, "example.org", 11525, std::nullopt, false, std::nullopt},
        {{"10.0.0.2:8443", "--accept-new"}, "10.0.0.2", 8443, std::nullopt, true, std::nullopt},
        {{"--user", "alice", "[::1]:9"}, "::1", 9, "alice", false, std::nullopt},
        {{"--user=bob", "--ca", "cert.pem"}, "127.0.0.1", 11525, "bob", false, "cert.pem"},
        {{"--ca=/etc/q.pem", "[::1]"}, "::1", 11525, std::nullopt, false, "/etc/q.pem"},
        {{"--timeout", "5", "example.org"}, "example.org", 11525, std::nullopt, false, std::nullopt, 5},
        {{"--timeout=86400"}, "127.0.0.1", 11525, std::nullopt, false, std::nullopt, 86400},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"client"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        auto parsed = args::parse_args(argv);
        // The streamed text is evaluated only when the assertion fails, so std::get of Exit is not
        // reached while parsed holds ClientOptions, where it would throw.
        ASSERT_TRUE(std::holds_alternative<args::ClientOptions>(parsed)) << std::get<args::Exit>(parsed).err;
        const auto& options = std::get<args::ClientOptions>(parsed);
        EXPECT_EQ(options.endpoint, (Endpoint{c.host, c.port}));
        EXPECT_EQ(options.user, c.user);
        EXPECT_EQ(options.accept_new, c.accept_new);
        EXPECT_EQ(options.ca_file, c.ca);
        EXPECT_EQ(options.timeout, std::chrono::seconds(c.timeout));
    }
    // address() puts back the brackets that parsing removed, so the port's colon stays distinct
    // from those in the host.
    EXPECT_EQ((Endpoint{"::1", 9}).address(), "[::1]:9");
    EXPECT_EQ((Endpoint{"example.org", 11525}).address(), "example.org:11525");
}

TEST(ClientArgs, HelpExitsZeroAndAWrongCommandLineTwo) {
    // Several rows sit just outside a limit: ports 0 and 65536, timeouts 0 and 86401. An empty
    // value (--ca=) is refused like a missing one, and ::1 needs the brackets it has in the test
    // above. No row may be empty, since the messages below read words[0].
    const std::vector<std::vector<std::string>> wrong = {
        {"--user"},
        {"--user", "two words"},
        {"--ca"},
        {"--ca="},
        {"--verbose"},
        {"-x"},
        {"a", "b"},
        {"host:0"},
        {"host:65536"},
        {"host:"},
        {"host:x"},
        {"::1"},
        {"[::1"},
        {"[::1]x"},
        {":11525"},
        {"--timeout"},
        {"--timeout", "0"},
        {"--timeout=-1"},
        {"--timeout", "1.5"},
        {"--timeout=86401"},
        {"--timeout", "x"},
    };
    for (const auto& words : wrong) {
        std::vector<std::string> argv = {"client"};
        argv.insert(argv.end(), words.begin(), words.end());
        auto parsed = args::parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<args::Exit>(parsed)) << words[0];
        const auto& exit = std::get<args::Exit>(parsed);
        EXPECT_EQ(exit.status, 2) << words[0];
        EXPECT_NE(exit.err.find("Usage: client"), std::string::npos);
        EXPECT_TRUE(exit.out.empty());
    }
    // Help comes after a server name here, so it has to win over an otherwise complete command
    // line.
    for (const char* help : {"-h", "--help"}) {
        auto parsed = args::parse_args(std::vector<std::string>{"client", "example.org", help});
        ASSERT_TRUE(std::holds_alternative<args::Exit>(parsed));
        EXPECT_EQ(std::get<args::Exit>(parsed).status, 0);
        EXPECT_TRUE(std::get<args::Exit>(parsed).out.starts_with("Usage: client"));
        EXPECT_NE(std::get<args::Exit>(parsed).out.find("--timeout SECONDS"), std::string::npos);
    }
}

TEST(Chips, TypedBetsBecomeChips) {
    using quorsa::roulette::BetTarget;
    using quorsa::roulette::Chip;
    using quorsa::roulette::Outside;
    struct Case {
        const char* text;
        std::vector<Chip> chips;
    };
    // Typed dozens and columns count from 1 and BetTarget's from 0, so dozen 2 becomes dozen(1).
    // Words match in either case and may have other spellings, such as 3rd12. Chips keep the typed
    // order and are not merged: low and 1-18 give two Low chips, of 7 and 1.
    const Case cases[] = {
        {"red 5, 17 10", {{BetTarget::outside(Outside::Red), 5}, {BetTarget::straight(17), 10}}},
        {"17/20 5,1/2/4/5 2", {{BetTarget::split(17, 20), 5}, {BetTarget::corner({1, 2, 4, 5}), 2}}},
        {"  dozen 2 3 , column 3 4", {{BetTarget::dozen(1), 3}, {BetTarget::column(2), 4}}},
        {"COL 1 1, doz 3 1, 3rd12 2", {{BetTarget::column(0), 1}, {BetTarget::dozen(2), 1}, {BetTarget::dozen(2), 2}}},
        {"black, odd 2, EVEN, low, high 1, 1-18 1, 19-36 1",
         {{BetTarget::outside(Outside::Black), 7},
          {BetTarget::outside(Outside::Odd), 2},
          {BetTarget::outside(Outside::Even), 7},
          {BetTarget::outside(Outside::Low), 7},
          {BetTarget::outside(Outside::High), 1},
          {BetTarget::outside(Outside::Low), 1},
          {BetTarget::outside(Outside::High), 1}}},
        {"0", {{BetTarget::straight(0), 7}}},
        {"0/36 1", {{BetTarget::split(0, 36), 1}}},
    };
    for (const auto& c : cases) {
        // 7 is the amount for a bet typed without one. No row types 7 as an amount, so a default
        // cannot pass for a typed one.
        auto chips = quorsa::client::parse_chips(c.text, 7);
        ASSERT_TRUE(chips) << c.text << ": " << chips.error();
        EXPECT_EQ(*chips, c.chips) << c.text;
    }
}

TEST(Chips, AnythingElseIsRefusedWithAMessage) {
    // Near misses of the accepted forms: 37 is one past the highest number, 17/17 repeats a
    // number, 1/2/3 is neither a split nor a corner, dozens 0 and 4 lie either side of 1 to 3, and
    // the row of nines does not fit in 64 bits.
    const char* refused[] = {
        "",          ",",      "red 5,",       "37",    "17/17 5", "1/2/3 5",  "1/2/4/5/6 1", "dozen 4 5",
        "dozen 0 5", "column", "column 3 4 5", "red 0", "red -5",  "red five", "green 5",     "17 99999999999999999999",
        "17 5 6",    "\x01",   "17/ 5",        "/17 5",
    };
    for (const char* text : refused) {
        auto chips = quorsa::client::parse_chips(text, 7);
        EXPECT_FALSE(chips) << text;
        // EXPECT lets the loop go on after an accepted text, so error() is asked only of a result
        // that has one.
        if (!chips) {
            EXPECT_FALSE(chips.error().empty());
        }
    }
    // Without a current bet an amount is needed.
    EXPECT_FALSE(quorsa::client::parse_chips("red", 0));
}

TEST(Chips, TheTableIsDescribedInTheSameSyntax) {
    quorsa::roulette::Bets bets;
    const auto chips = quorsa::client::parse_chips("red 5, 17 10, 17/20 5, 1/2/4/5 2, dozen 2 3, column 3 4", 1);
    ASSERT_TRUE(chips);
    for (const auto& chip : *chips) {
        bets.add(chip.target, chip.amount);
    }
    EXPECT_EQ(quorsa::client::describe_chips(bets), "red 5, 17 10, 17/20 5, 1/2/4/5 2, dozen 2 3, column 3 4");
    // Reading the description back must give the same chips. The 1 plays no part, as each bet in
    // the text names its amount.
    EXPECT_EQ(*quorsa::client::parse_chips(quorsa::client::describe_chips(bets), 1), bets.chips);
}
