/*
 * Sends single lines to a core and compares the replies, which shows the order of its checks: the
 * command word, then the number of words, then the login, then the content. The account tests
 * follow a user from registration through login, where the current user changes only on success,
 * and look at the stored password beside the replies. The last test checks how text from the
 * client is quoted when an error repeats it.
 */
#include "core/fixture.hpp"

using namespace quorsa::testing;

TEST_F(CoreTest, DispatchesByWordArityAndLogin) {
    auto c = make_core();
    struct Case {
        const char* line;
        const char* reply;
    };
    // Commands match whole and in upper case, so ping and PINGS come back as unknown text. Two
    // spaces after AUTH make an empty word, which gives four words instead of three. Where a
    // command checks its format, that comes before the login: CRASH_CASHOUT alone gets the usage
    // text, with an id it gets Not logged in. The login in turn comes before the bet, as the
    // blackjack line with x shows.
    const Case cases[] = {
        {"PING", "PONG"},
        {"PING a b c d e", "PONG"},
        {"ping", "ping"},
        {"HELLO world", "HELLO world"},
        {"PINGS", "PINGS"},
        {"", ""},
        {"AUTH alice", "ERROR Invalid AUTH format"},
        {"AUTH alice pw extra", "ERROR Invalid AUTH format"},
        {"AUTH  alice pw", "ERROR Invalid AUTH format"},
        {"REGISTER bob", "ERROR Invalid REGISTER format"},
        {"INFO", "ERROR Not logged in"},
        {"INFO extra words", "ERROR Not logged in"},
        {"GAME_LIST", "GAME_LIST blackjack:Blackjack,crash:Crash,roulette:Roulette,slots:Slots"},
        {"GAME_LIST more words", "GAME_LIST blackjack:Blackjack,crash:Crash,roulette:Roulette,slots:Slots"},
        {"GAME_INFO slots",
         "GAME_INFO slots Slots 5 reels x 3 rows, 5 paylines. Match 3, 4 or 5 symbols from the left."},
        {"GAME_INFO crash", "GAME_INFO crash Crash Crash: cash out before the multiplier crashes."},
        {"GAME_INFO Slots", "ERROR Unknown game type: Slots"},
        {"GAME_INFO", "ERROR Invalid GAME_INFO format. Usage: GAME_INFO <game_type>"},
        {"GAME_INFO slots crash", "ERROR Invalid GAME_INFO format. Usage: GAME_INFO <game_type>"},
        {"CRASH_CASHOUT", "ERROR Invalid CRASH_CASHOUT format. Usage: CRASH_CASHOUT <session>"},
        {"CRASH_CASHOUT a b", "ERROR Invalid CRASH_CASHOUT format. Usage: CRASH_CASHOUT <session>"},
        {"CRASH_FORFEIT", "ERROR Invalid CRASH_FORFEIT format. Usage: CRASH_FORFEIT <session>"},
        {"CRASH_CASHOUT abc", "ERROR Not logged in"},
        {"BLACKJACK_ACTION abc", "ERROR Invalid BLACKJACK_ACTION format. Usage: BLACKJACK_ACTION <session> <action>"},
        {"BLACKJACK_ACTION abc hit", "ERROR Not logged in"},
        {"PLAY_START slots", "ERROR Invalid PLAY_START format. Usage: PLAY_START <game_type> <bet_amount> [payload]"},
        {"PLAY_START roulette 10 a b",
         "ERROR Invalid PLAY_START format. Usage: PLAY_START <game_type> <bet_amount> [payload]"},
        {"PLAY_START slots 10", "ERROR Not logged in"},
        {"PLAY_START crash 10", "ERROR Not logged in"},
        {"PLAY_START blackjack x", "ERROR Not logged in"},
        {"PLAY_START slots 10 payload", "ERROR Not logged in"},
    };
    for (const auto& test : cases) {
        // A fresh user for each line keeps one case from changing the next.
        core::CurrentUser user;
        EXPECT_EQ(c.handle_message(user, test.line), test.reply) << test.line;
        EXPECT_FALSE(user.has_value());
    }
}

TEST_F(CoreTest, EmptyRegistryHasNoGames) {
    auto c = make_core(games::registry::GameRegistry());
    core::CurrentUser user;
    // An empty list is reported as an error, not as GAME_LIST with nothing behind it.
    EXPECT_EQ(c.handle_message(user, "GAME_LIST"), "ERROR No games available");
    EXPECT_EQ(c.handle_message(user, "GAME_INFO slots"), "ERROR Unknown game type: slots");
}

TEST_F(CoreTest, RegisterAuthAndInfo) {
    auto c = make_core();
    core::CurrentUser user;
    EXPECT_EQ(c.handle_message(user, "REGISTER alice secret"), "REGISTERED alice");
    EXPECT_FALSE(user);  // registering does not log in
    // The name alone decides; a different password does not replace the first one.
    EXPECT_EQ(c.handle_message(user, "REGISTER alice other"), "ERROR User already exists");
    EXPECT_EQ(c.handle_message(user, "AUTH alice wrong"), "ERROR Invalid credentials");
    EXPECT_FALSE(user);
    EXPECT_EQ(c.handle_message(user, "AUTH nobody secret"), "ERROR User not found");
    // Names are case-sensitive, so Alice is not alice.
    EXPECT_EQ(c.handle_message(user, "AUTH Alice secret"), "ERROR User not found");
    EXPECT_EQ(c.handle_message(user, "AUTH alice secret"), "OK alice");
    EXPECT_EQ(user, "alice");

    // The id is read back from the table because the test cannot know it beforehand.
    const auto id = query_int("SELECT account_id FROM users WHERE username = 'alice'");
    EXPECT_EQ(c.handle_message(user, "INFO"), "INFO alice " + std::to_string(id) + " 1000");
    // The prefix marks a bcrypt hash with cost 4, which means 2^4 = 16 key expansion rounds and
    // keeps the test fast.
    EXPECT_TRUE(query_text("SELECT hashed_password FROM users WHERE username = 'alice'").starts_with("$2b$04$"));

    // Switching users: a success switches, a failure keeps the current one.
    EXPECT_EQ(c.handle_message(user, "REGISTER bob pw"), "REGISTERED bob");
    EXPECT_EQ(c.handle_message(user, "AUTH bob nope"), "ERROR Invalid credentials");
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(c.handle_message(user, "AUTH bob pw"), "OK bob");
    EXPECT_EQ(user, "bob");
}

TEST_F(CoreTest, PlainTextPasswordIsUpgradedOnFirstLogin) {
    // Three kinds of stored value that are not a complete hash: plain text, text that merely
    // starts like a hash, and a hash prefix with too little behind it.
    exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('old', 'hunter2', 7, 1000)");
    exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('odd', '$2plain', 8, 1000)");
    exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('bad', '$2b$04$short', 9, 1000)");
    auto c = make_core();
    core::CurrentUser user;
    EXPECT_EQ(c.handle_message(user, "AUTH old wrong"), "ERROR Invalid credentials");
    // A failed login must leave the stored text alone. If the wrong password were hashed here, the
    // owner would be locked out.
    EXPECT_EQ(query_text("SELECT hashed_password FROM users WHERE username = 'old'"), "hunter2");
    EXPECT_EQ(c.handle_message(user, "AUTH old hunter2"), "OK old");
    EXPECT_TRUE(query_text("SELECT hashed_password FROM users WHERE username = 'old'").starts_with("$2b$"));
    core::CurrentUser again;
    // This login is checked against the new hash, no longer against the plain text.
    EXPECT_EQ(c.handle_message(again, "AUTH old hunter2"), "OK old");
    EXPECT_EQ(c.handle_message(again, "AUTH old hunter3"), "ERROR Invalid credentials");

    // Stored values that look like hashes but are not well-formed never log in.
    EXPECT_EQ(c.handle_message(user, "AUTH odd $2plain"), "ERROR Invalid credentials");
    EXPECT_EQ(c.handle_message(user, "AUTH bad $2b$04$short"), "ERROR Invalid credentials");
    EXPECT_EQ(user, "old");
}

TEST_F(CoreTest, InfoFailsWhenTheAccountCannotBeRead) {
    auto c = make_core();
    core::CurrentUser ghost = std::string("ghost");
    EXPECT_EQ(c.handle_message(ghost, "INFO"), "ERROR Error retrieving user info");
    // The row exists but its balance is NULL; this is an error and must not be shown as a balance
    // of 0.
    exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('nullbal', 'x', 5, NULL)");
    core::CurrentUser nullbal = std::string("nullbal");
    EXPECT_EQ(c.handle_message(nullbal, "INFO"), "ERROR Error retrieving user info");
}

TEST_F(CoreTest, APasswordWithANulCharacterIsNeverCutShort) {
    auto c = make_core();
    core::CurrentUser user;
    using namespace std::string_literals;
    ::testing::internal::CaptureStderr();
    // The s suffix makes a std::string that keeps the zero byte; a plain literal would end there
    // and register the password a. Functions that take C strings would stop at the same place, so
    // the password is refused and not hashed in part.
    EXPECT_EQ(c.handle_message(user, "REGISTER nul a\0b"s), "ERROR Could not hash password");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("bcrypt failed for nul: "), std::string::npos);
    // Succeeds only because the refused registration left no user behind.
    EXPECT_EQ(c.handle_message(user, "REGISTER nul a"), "REGISTERED nul");
    // If the login cut the password at the zero byte, it would compare a with a and let the user
    // in.
    EXPECT_EQ(c.handle_message(user, "AUTH nul a\0b"s), "ERROR Invalid credentials");
    EXPECT_FALSE(user);
    EXPECT_EQ(c.handle_message(user, "AUTH nul a"), "OK nul");
}

TEST_F(CoreTest, RepliesQuoteClientTextOnOneLine) {
    auto c = make_core();
    auto user = login(c, "alice");
    const std::string bad_bets = "ERROR Invalid bets: ";
    struct Case {
        std::string line;
        std::string reply;
    };
    // Characters that could break the line or steer a terminal come back as visible escapes: line
    // feed, carriage return, escape, bell, delete, and the Unicode line breaks U+0085 and U+2028.
    // Without that, the first case would put OK bob on a line of its own, where a client could
    // take it for a reply. Ordinary letters beyond ASCII, like the one in the caf case, pass
    // unchanged.
    const std::vector<Case> cases = {
        {R"(PLAY_START roulette 10 {"chips":[{"target":{"bet":"x\nOK\u0020bob"},"amount":10}]})",
         bad_bets + "unknown variant `x\\nOK bob` for `bet`, expected one of `straight`, `split`, `corner`, "
                    "`dozen`, `column`, `outside`"},
        {R"(PLAY_START roulette 10 {"chips":[{"target":{"bet":"outside","kind":"\u001b]0;x\u0007\u2028"},"amount":10}]})",
         bad_bets + "unknown variant `\\u001b]0;x\\u0007\\u2028` for `kind`, expected one of `low`, `high`, `even`, "
                    "`odd`, `red`, `black`"},
        {R"(PLAY_START roulette 10 {"chips":[],"\r\n":1,"\r\n":2})", bad_bets + "duplicate field `\\r\\n`"},
        {"PLAY_START sl\x1b[2Jots 10", "ERROR Unknown game type: sl\\u001b[2Jots"},
        {"PLAY_START sl\xC2\x85ots 10 {}", "ERROR Unknown game type: sl\\u0085ots"},
        {"GAME_INFO a\xE2\x80\xA8z\x7f", "ERROR Unknown game type: a\\u2028z\\u007f"},
        {"GAME_INFO caf\xC3\xA9", "ERROR Unknown game type: caf\xC3\xA9"},
        // An unknown command still comes back exactly as it was sent.
        {"HELLO \x1b[2J\r!", "HELLO \x1b[2J\r!"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(c.handle_message(user, test.line), test.reply) << test.line;
    }
    // None of the refused plays took a stake.
    EXPECT_EQ(c.balance("alice"), 1000);
}
