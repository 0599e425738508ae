// Saved logins: written private, refused when others can get at them.
#include "client/credentials.hpp"

#include <sys/stat.h>

#include <map>

#include "client/files.hpp"
#include "client/temp_dir.hpp"

using namespace quorsa::client;
using quorsa::kit::read_file;
using quorsa::kit::write_file;
using quorsa::testing::TempDirTest;

class CredentialsTest : public TempDirTest {
protected:
    mode_t mode_of(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
};

TEST_F(CredentialsTest, SavedWithModeSixHundredAndReadBackPerServer) {
    const auto file = dir_ / "new-home" / "credentials";
    const mode_t old_mask = ::umask(0);  // a careless umask must not widen the file
    ASSERT_TRUE(save_credentials(file, "127.0.0.1:11525", {"alice", "s3cret"}));
    ASSERT_TRUE(save_credentials(file, "example.org:11525", {"bob", "pw"}));
    ASSERT_TRUE(save_credentials(file, "127.0.0.1:11525", {"carol", "x"}));  // replaces alice
    ::umask(old_mask);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(read_file(file), "example.org:11525 bob pw\n127.0.0.1:11525 carol x\n");

    auto carol = load_credentials(file, "127.0.0.1:11525");
    ASSERT_TRUE(carol) << carol.error();
    EXPECT_EQ(*carol, (Credentials{"carol", "x"}));
    auto none = load_credentials(file, "127.0.0.1:11526");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    auto missing = load_credentials(dir_ / "nothing-here", "127.0.0.1:11525");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);
}

TEST_F(CredentialsTest, AFileGroupOrOthersCanGetAtIsRefusedWithTheReason) {
    const auto file = dir_ / "credentials";
    struct Case {
        mode_t mode;
        bool used;
    };
    const Case cases[] = {
        {0600, true},  {0400, true},  {0700, true},  {0640, false}, {0604, false},
        {0644, false}, {0620, false}, {0602, false}, {0660, false}, {0610, false},
    };
    for (const auto& c : cases) {
        write_file(file, "127.0.0.1:11525 alice s3cret\n");
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        auto loaded = load_credentials(file, "127.0.0.1:11525");
        if (c.used) {
            ASSERT_TRUE(loaded) << std::oct << c.mode << ": " << loaded.error();
            EXPECT_EQ(*loaded, (Credentials{"alice", "s3cret"}));
        } else {
            ASSERT_FALSE(loaded) << std::oct << c.mode;
            char mode_text[8];
            std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_NE(loaded.error().find("group or others"), std::string::npos) << loaded.error();
            EXPECT_NE(loaded.error().find(mode_text), std::string::npos) << loaded.error();
            EXPECT_NE(loaded.error().find("chmod 600 " + file.string()), std::string::npos) << loaded.error();
        }
    }
}

TEST_F(CredentialsTest, SavingOverAnOpenFileMakesItPrivate) {
    const auto file = dir_ / "credentials";
    write_file(file, "other:1 bob pw\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(save_credentials(file, "127.0.0.1:11525", {"alice", "s3cret"}));
    EXPECT_EQ(mode_of(file), 0600u);
    // What others could read was not trusted, so it is not kept.
    EXPECT_EQ(read_file(file), "127.0.0.1:11525 alice s3cret\n");
}

TEST(ClientDir, QuorsaHomeThenXdgConfigHomeThenHome) {
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {{{"QUORSA_HOME", "/q"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/q"},
        {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/quorsa"},
        {{{"QUORSA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/quorsa"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto env = [&](std::string_view name) -> std::optional<std::string> {
            auto found = c.env.find(name);
            return found == c.env.end() ? std::nullopt : std::optional(found->second);
        };
        EXPECT_EQ(client_dir(env), c.expected);
    }
}
