// REGISTER and AUTH: what new accounts may be called, the passwords bcrypt can
// check, and failures of the store that the replies cannot tell apart.
#include "core/fixture.hpp"

#include <string>
#include <vector>

using namespace quorsa::testing;

TEST_F(CoreTest, NewNamesArePlainShortAndNotGuest) {
    auto c = make_core();
    const std::string invalid = "ERROR Invalid username: 1-32 characters of A-Z a-z 0-9 _ . -";
    const std::string reserved = "ERROR Username is reserved";
    struct Case {
        std::string name;
        std::string reply;  // empty: registered
    };
    const std::vector<Case> cases = {
        {"a", ""},
        {"Az09_.-", ""},
        {std::string(32, 'n'), ""},
        {std::string(33, 'n'), invalid},
        {std::string(60000, 'n'), invalid},
        {"", invalid},
        {"al!ce", invalid},
        {"al\x1b[2Jice", invalid},
        {"al\tice", invalid},
        {"bob\xE2\x80\x8B", invalid},  // a zero-width space
        {"\xD0\xB0lice", invalid},     // a Cyrillic a
        {"caf\xC3\xA9", invalid},
        {"guest", reserved},
        {"GUEST", reserved},
        {"gUeSt", reserved},
        {"guest2", ""},
        {"guests", ""},
    };
    std::int64_t accounts = 0;
    for (const auto& test : cases) {
        core::CurrentUser user;
        const std::string expected = test.reply.empty() ? "REGISTERED " + test.name : test.reply;
        EXPECT_EQ(c.handle_message(user, "REGISTER " + test.name + " pw"), expected)
            << ::testing::PrintToString(test.name.substr(0, 40));
        if (test.reply.empty()) ++accounts;
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM users"), accounts);
    }
}

TEST_F(CoreTest, AccountsWithOlderNamesStillLogIn) {
    struct Case {
        std::string sql_name;  // as an SQL expression
        std::string name;
        std::string shown;  // in the replies
    };
    const std::vector<Case> cases = {
        {"'guest'", "guest", "guest"},
        {"'caf\xC3\xA9'", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"'" + std::string(40, 'n') + "'", std::string(40, 'n'), std::string(40, 'n')},
        {"'ev' || char(27) || '[31mil' || char(127)", "ev\x1b[31mil\x7f", "ev\\u001b[31mil\\u007f"},
    };
    auto c = make_core();
    std::int64_t id = 0;
    for (const auto& test : cases) {
        exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES (" + test.sql_name +
             ", 'pw', " + std::to_string(++id) + ", 1000)");
        core::CurrentUser user;
        EXPECT_EQ(c.handle_message(user, "AUTH " + test.name + " pw"), "OK " + test.shown);
        EXPECT_EQ(user, test.name);
        EXPECT_EQ(c.handle_message(user, "INFO"), "INFO " + test.shown + " " + std::to_string(id) + " 1000");
    }
}

TEST_F(CoreTest, PasswordsAreCheckedInFullOrNotAtAll) {
    auto c = make_core();
    core::CurrentUser user;
    const std::string longest(72, 'p');
    EXPECT_EQ(c.handle_message(user, "REGISTER alice " + longest), "REGISTERED alice");
    EXPECT_EQ(c.handle_message(user, "REGISTER bob " + longest + "q"), "ERROR Password too long: at most 72 bytes");
    EXPECT_EQ(c.handle_message(user, "REGISTER carol "), "ERROR Password is empty");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM users"), 1);

    // bcrypt would read only the first 72 bytes of these and let them in.
    EXPECT_EQ(c.handle_message(user, "AUTH alice " + longest + "q"), "ERROR Invalid credentials");
    EXPECT_EQ(c.handle_message(user, "AUTH alice " + longest + longest), "ERROR Invalid credentials");
    EXPECT_FALSE(user);
    EXPECT_EQ(c.handle_message(user, "AUTH alice " + longest), "OK alice");

    // A plain-text password of an older store longer than bcrypt can hash is
    // never accepted, not even when it matches.
    const std::string old_password(80, 'o');
    exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('old', '" + old_password +
         "', 7, 1000)");
    core::CurrentUser other;
    EXPECT_EQ(c.handle_message(other, "AUTH old " + old_password), "ERROR Invalid credentials");
    EXPECT_FALSE(other);
    EXPECT_EQ(query_text("SELECT hashed_password FROM users WHERE username = 'old'"), old_password);
}

// A read of the ledger that fails is told apart from one that found nothing:
// the player hears that the service is unavailable, not that the account or
// the play is gone; what the reads really did not find keeps its reply.
TEST_F(CoreTest, FailuresOfTheStoreAreNotMistakenForMissingAccountsOrPlays) {
    auto c = make_core();
    core::CurrentUser user;
    core::CurrentUser alice;
    ASSERT_EQ(c.handle_message(alice, "REGISTER alice pw"), "REGISTERED alice");
    ASSERT_EQ(c.handle_message(alice, "AUTH alice pw"), "OK alice");
    exec("CREATE TRIGGER closed BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'registration closed'); END");
    struct Case {
        std::string line;
        std::string reply;
        std::string error;  // on standard error
        std::string setup = "";
        core::CurrentUser* as = nullptr;  // the guest `user` when null
    };
    const std::vector<Case> cases = {
        // Found nothing: the replies as ever.
        {"REGISTER alice pw", "ERROR User already exists", ""},
        {"AUTH nobody pw", "ERROR User not found", ""},
        {"VERIFY nosuchsession", "ERROR Session not found", "", "", &alice},
        // The ledger failed.
        {"REGISTER bob pw", "ERROR Service temporarily unavailable", "Failed to add user bob: registration closed\n"},
        {"AUTH alice pw", "ERROR Service temporarily unavailable",
         "Failed to look up user alice: no such table: users\n", "ALTER TABLE users RENAME TO old_users"},
        {"AUTH nobody pw", "ERROR Service temporarily unavailable",
         "Failed to look up user nobody: no such table: users\n"},
        {"REGISTER carol pw", "ERROR Service temporarily unavailable",
         "Failed to look up user carol: no such table: users\n"},
        {"INFO", "ERROR Error retrieving user info", "", "", &alice},
        {"PLAY_START slots 10", "ERROR Could not retrieve balance", "", "", &alice},
        {"HISTORY", "ERROR Could not retrieve history", "History query failed for alice: no such table: plays\n",
         "ALTER TABLE plays RENAME TO old_plays", &alice},
        {"FAIRNESS", "ERROR Could not read the fairness state",
         "Fairness seed unreadable for alice: no such table: fairness_seeds\n",
         "ALTER TABLE fairness_seeds RENAME TO old_fairness_seeds", &alice},
        {"VERIFY nosuchsession", "ERROR Service temporarily unavailable",
         "Fairness record unreadable for alice: no such table: fairness_plays\n",
         "ALTER TABLE fairness_plays RENAME TO old_fairness_plays", &alice},
    };
    for (const auto& test : cases) {
        if (!test.setup.empty()) exec(test.setup);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.handle_message(test.as ? *test.as : user, test.line), test.reply) << test.line;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), test.error) << test.line;
    }
    EXPECT_FALSE(user);
}
