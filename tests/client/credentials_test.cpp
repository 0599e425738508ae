// Saved logins: written private, refused when others can get at them; and
// the checks the trusted servers' file shares.
#include "client/credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "client/files.hpp"
#include "client/temp_dir.hpp"
#include "client/trust_store.hpp"

using namespace quorsa::client;
using quorsa::kit::read_file;
using quorsa::kit::write_file;
using quorsa::testing::TempDirTest;

class CredentialsTest : public TempDirTest {
protected:
    // info starts zeroed, so a failed stat yields mode 0 rather than garbage. EXPECT is used
    // because ASSERT returns without a value and cannot stand in a function that has a result. The
    // mask drops the file-type bits and keeps the permission, set-id and sticky bits.
    mode_t mode_of(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
};

TEST_F(CredentialsTest, SavedWithModeSixHundredAndReadBackPerServer) {
    // new-home is not made here, so saving has to create it, private as well.
    const auto file = dir_ / "new-home" / "credentials";
    const mode_t old_mask = ::umask(0);  // a careless umask must not widen the file
    ASSERT_TRUE(save_credentials(file, "127.0.0.1:11525", {"alice", "s3cret"}));
    ASSERT_TRUE(save_credentials(file, "example.org:11525", {"bob", "pw"}));
    ASSERT_TRUE(save_credentials(file, "127.0.0.1:11525", {"carol", "x"}));  // replaces alice
    ::umask(old_mask);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    // Replacing a login drops the server's old line and adds the new one at the end, so carol
    // comes after bob although her server was saved first.
    EXPECT_EQ(read_file(file), "example.org:11525 bob pw\n127.0.0.1:11525 carol x\n");

    auto carol = load_credentials(file, "127.0.0.1:11525");
    ASSERT_TRUE(carol) << carol.error();
    EXPECT_EQ(*carol, (Credentials{"carol", "x"}));
    // Three outcomes are kept apart: a login, no login, and an error. Another port counts as
    // another server, and neither that nor a missing file is an error.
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
    // The owner's bits make no difference here, while a single bit for group or others is enough
    // for a refusal: 0604 lets others read, 0620 lets the group write, 0610 lets the group
    // execute.
    const Case cases[] = {
        {0600, true},  {0400, true},  {0700, true},  {0640, false}, {0604, false},
        {0644, false}, {0620, false}, {0602, false}, {0660, false}, {0610, false},
    };
    for (const auto& c : cases) {
        write_file(file, "127.0.0.1:11525 alice s3cret\n");
        // chmod sets the exact mode whatever the umask, which creating the file with a mode would
        // not.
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
    // Loading refuses a 0644 file, yet saving over one has to succeed and narrow it.
    ASSERT_TRUE(save_credentials(file, "127.0.0.1:11525", {"alice", "s3cret"}));
    EXPECT_EQ(mode_of(file), 0600u);
    // What others could read was not trusted, so it is not kept.
    EXPECT_EQ(read_file(file), "127.0.0.1:11525 alice s3cret\n");
}

TEST(ClientDir, QuorsaHomeThenXdgConfigHomeThenHome) {
    struct Case {
        // The transparent std::less<> lets find take the string_view below; with the default
        // comparator that call would not compile.
        std::map<std::string, std::string, std::less<>> env;
        std::optional<std::filesystem::path> expected;
    };
    // QUORSA_HOME is used as it is, XDG_CONFIG_HOME gets quorsa appended and HOME gets
    // .config/quorsa. An empty variable counts as unset, and with none set there is no directory.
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

// Saved logins and trusted servers alike: a file, or a directory, another
// user could have written is not believed. Changing owners needs root, as the
// tests run.
TEST_F(CredentialsTest, FilesAnotherUserCouldHaveWrittenAreRefused) {
    ASSERT_EQ(::geteuid(), 0u) << "these cases give files to another user, which only root can";
    constexpr uid_t nobody = 65534;
    struct Case {
        const char* what;
        // Runs after both files were saved sound, and changes one file or their directory. Where
        // says is null, the files must still load.
        std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> spoil;
        const char* says;
    };
    // The sticky bit in 01777 does not excuse a directory that others can write. The expected
    // fragment has to turn up in the errors of both loaders.
    const Case cases[] = {
        {"sound", [](auto&, auto&) {}, nullptr},
        {"file of another user", [&](auto&, auto& file) { ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0); },
         "belongs to another user (uid 65534)"},
        {"directory of another user", [&](auto& dir, auto&) { ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0); },
         "can be changed by another user"},
        {"directory the group can write", [](auto& dir, auto&) { ASSERT_EQ(::chmod(dir.c_str(), 0770), 0); },
         "can be changed by another user"},
        {"directory anyone can write", [](auto& dir, auto&) { ASSERT_EQ(::chmod(dir.c_str(), 01777), 0); },
         "can be changed by another user"},
        {"no regular file",
         [](auto&, auto& file) {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        // A directory per case keeps one row's owner and mode from reaching the next, and leaves
        // the sound one for the checks at the end.
        const auto dir = dir_ / c.what;
        std::filesystem::create_directories(dir);
        // Fixes the starting mode whatever the umask, so that only the spoiling can cause a
        // refusal.
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        const auto credentials = dir / credentials_file;
        const auto known = dir / known_servers_file;
        ASSERT_TRUE(save_credentials(credentials, "127.0.0.1:11525", {"alice", "s3cret"}));
        std::string line = "127.0.0.1:11525 ";
        // Builds 32 pairs joined by colons, 95 characters in all, with no colon before the first;
        // the sound case shows that KnownServers takes this as a fingerprint.
        for (int i = 0; i < 32; ++i) line += i == 0 ? "AB" : ":AB";
        write_file(known, line + "\n");
        // Called once per file: rows that change the file need both turns, and rows that change
        // the directory just repeat themselves.
        c.spoil(dir, credentials);
        c.spoil(dir, known);
        auto login = load_credentials(credentials, "127.0.0.1:11525");
        auto store = KnownServers::load(known);
        if (c.says == nullptr) {
            ASSERT_TRUE(login) << login.error();
            EXPECT_EQ(*login, (Credentials{"alice", "s3cret"}));
            ASSERT_TRUE(store) << store.error();
            EXPECT_TRUE(store->fingerprint_of("127.0.0.1:11525"));
            continue;
        }
        ASSERT_FALSE(login) << c.what;
        EXPECT_NE(login.error().find(c.says), std::string::npos) << c.what << ": " << login.error();
        ASSERT_FALSE(store) << c.what;
        EXPECT_NE(store.error().find(c.says), std::string::npos) << c.what << ": " << store.error();
    }

    // known_servers may be read by anyone, but not written.
    const auto known = dir_ / "sound" / known_servers_file;
    // 0644 passes here but is refused for credentials above; the group's write bit in 0664 is what
    // turns the file away. The directory is still 0700, so the file's mode alone decides.
    ASSERT_EQ(::chmod(known.c_str(), 0644), 0);
    EXPECT_TRUE(KnownServers::load(known));
    ASSERT_EQ(::chmod(known.c_str(), 0664), 0);
    auto written = KnownServers::load(known);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("group or others can write it (mode 0664)"), std::string::npos) << written.error();
}
