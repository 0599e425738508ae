// REGISTER and AUTH: failures of the store that the replies cannot tell apart.
#include "core/fixture.hpp"

#include <string>
#include <vector>

using namespace quorsa::testing;

TEST_F(CoreTest, FailuresOfTheStoreKeepTheirRepliesAndShowTheirCause) {
    auto c = make_core();
    core::CurrentUser user;
    ASSERT_EQ(c.handle_message(user, "REGISTER alice pw"), "REGISTERED alice");
    exec("CREATE TRIGGER closed BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'registration closed'); END");
    struct Case {
        std::string line;
        std::string reply;
        std::string error;  // on standard error
        std::string setup = "";
    };
    const std::vector<Case> cases = {
        {"REGISTER alice pw", "ERROR User already exists", ""},
        {"REGISTER bob pw", "ERROR User already exists", "Failed to add user bob: registration closed\n"},
        {"AUTH alice pw", "ERROR User not found", "Failed to look up user alice: no such table: users\n",
         "ALTER TABLE users RENAME TO old_users"},
        {"AUTH nobody pw", "ERROR User not found", "Failed to look up user nobody: no such table: users\n"},
        {"REGISTER carol pw", "ERROR User already exists", "Failed to look up user carol: no such table: users\n"},
    };
    for (const auto& test : cases) {
        if (!test.setup.empty()) exec(test.setup);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.handle_message(user, test.line), test.reply) << test.line;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), test.error) << test.line;
    }
    EXPECT_FALSE(user);
}
