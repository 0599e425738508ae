#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/temp_dir.hpp"
#include "server/setup/identity.hpp"

namespace fs = std::filesystem;
using quorsa::kit::read_file;
using quorsa::kit::write_file;
using quorsa::server::setup::init_identity;

namespace {

const std::string localhost_help =
    "Install openssl, or run these commands manually:\n"
    "  openssl req -x509 -newkey rsa:2048 -keyout key.pem -out cert.pem \\\n"
    "    -days 3650 -nodes -subj \"/CN=localhost\"\n"
    "  openssl pkcs12 -export -out identity.p12 -inkey key.pem -in cert.pem \\\n"
    "    -passout pass:";

// A scratch directory with a target directory and a bin directory placed
// first on PATH, for a fake `openssl`.
class IdentityTest : public testing::Test {
protected:
    void SetUp() override {
        target_ = root_ / "target";
        bin_ = root_ / "bin";
        fs::create_directories(target_);
        fs::create_directories(bin_);
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // Installs `body` as the `openssl` found first; it logs its arguments and
    // working directory to calls.log before running the body.
    void fake_openssl(const std::string& body) {
        const fs::path script = bin_ / "openssl";
        write_file(script, "#!/bin/sh\n{ pwd -P; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo ---; } >> '" +
                               (root_ / "calls.log").string() + "'\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
    }

    std::string calls() const { return read_file(root_ / "calls.log"); }

    quorsa::kit::TempDir temp_{"identity-test"};
    fs::path root_ = temp_.path();
    fs::path target_, bin_;
    std::string saved_path_;
};

const std::string writes_files =
    "case \"$1\" in req) echo key > key.pem; echo cert > cert.pem;; pkcs12) echo p12 > identity.p12;; esac";

}  // namespace

TEST_F(IdentityTest, RunsOpensslWithTheExactArgumentsInTheTargetDirectory) {
    fake_openssl(writes_files);
    auto report = init_identity(target_, " \t ");  // a blank host becomes localhost
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->bundle, target_ / "identity.p12");
    EXPECT_EQ(report->key, target_ / "key.pem");
    EXPECT_EQ(report->certificate, target_ / "cert.pem");
    EXPECT_EQ(read_file(report->bundle), "p12\n");

    const std::string dir = fs::canonical(target_).string();
    EXPECT_EQ(calls(), dir +
                           "\nreq\n-x509\n-newkey\nrsa:2048\n-keyout\nkey.pem\n-out\ncert.pem\n-days\n3650\n-nodes\n"
                           "-subj\n/CN=localhost\n---\n" +
                           dir +
                           "\npkcs12\n-export\n-out\nidentity.p12\n-inkey\nkey.pem\n-in\ncert.pem\n-passout\npass:\n"
                           "-keypbe\nPBE-SHA1-3DES\n-certpbe\nPBE-SHA1-3DES\n-macalg\nsha1\n---\n");
}

TEST_F(IdentityTest, HostIsTrimmedIntoTheSubjectAndTheHelp) {
    fake_openssl("echo nope >&2; exit 3");
    auto report = init_identity(target_, "  example.test\n");
    ASSERT_FALSE(report);
    EXPECT_NE(calls().find("\n/CN=example.test\n"), std::string::npos);
    EXPECT_NE(report.error().find("-subj \"/CN=example.test\"\n"), std::string::npos) << report.error();
}

TEST_F(IdentityTest, RefusesToOverwriteExistingFiles) {
    struct Case {
        std::vector<std::string> present;
        std::vector<std::string> listed;  // in the message, in order
    };
    const std::vector<Case> cases = {
        {{"cert.pem"}, {"cert.pem"}},
        {{"cert.pem", "key.pem", "identity.p12"}, {"identity.p12", "key.pem", "cert.pem"}},
    };
    fake_openssl(writes_files);
    for (const auto& c : cases) {
        fs::remove_all(target_);
        fs::create_directories(target_);
        for (const auto& name : c.present) write_file(target_ / name, "old");
        auto report = init_identity(target_, "localhost");
        ASSERT_FALSE(report);
        std::string paths;
        for (const auto& name : c.listed) paths += (paths.empty() ? "" : ", ") + (target_ / name).string();
        EXPECT_EQ(report.error(), "Refusing to overwrite existing TLS files: " + paths +
                                      "\nRemove them first if you really want a new identity.");
        for (const auto& name : c.present) EXPECT_EQ(read_file(target_ / name), "old");
    }
    EXPECT_FALSE(fs::exists(root_ / "calls.log"));  // openssl never ran
}

TEST_F(IdentityTest, ReportsAFailingOpensslStepWithItsTrimmedStandardError) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"printf '\\n  unable to write key.pem\\377 \\n' >&2; echo ignored; exit 1",
         "openssl failed to generate the certificate:\nunable to write key.pem\xEF\xBF\xBD\n\n" + localhost_help},
        {writes_files + "; [ \"$1\" = pkcs12 ] && { echo 'bad pbe' >&2; exit 2; }; exit 0",
         "openssl failed to build identity.p12:\nbad pbe\n\n" + localhost_help},
    };
    for (const auto& c : cases) {
        fs::remove_all(target_);
        fake_openssl(c.body);
        auto report = init_identity(target_, "localhost");
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), c.expected);
    }
}

TEST_F(IdentityTest, ReportsOpensslMissingFromThePath) {
    ::setenv("PATH", bin_.string().c_str(), 1);  // an empty directory
    auto report = init_identity(target_, "localhost");
    ASSERT_FALSE(report);
    const std::string prefix = "Could not run openssl to generate the certificate: ";
    EXPECT_EQ(report.error().substr(0, prefix.size()), prefix) << report.error();
    EXPECT_GT(report.error().size(), prefix.size() + localhost_help.size() + 2);
    EXPECT_TRUE(report.error().ends_with("\n\n" + localhost_help)) << report.error();
}

TEST_F(IdentityTest, CreatesTheTargetDirectoryOrSaysWhyNot) {
    fake_openssl(writes_files);
    auto created = init_identity(target_ / "a" / "b", "localhost");
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(fs::exists(target_ / "a" / "b" / "identity.p12"));

    write_file(root_ / "file", "");
    auto blocked = init_identity(root_ / "file" / "sub", "localhost");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Could not create " + (root_ / "file" / "sub").string() + ": "))
        << blocked.error();
}

TEST_F(IdentityTest, TheRealToolWritesTheThreeFiles) {
    auto report = init_identity(target_, "localhost");
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(read_file(report->key).starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_TRUE(read_file(report->certificate).starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_GT(fs::file_size(report->bundle), 1000u);
    // A second run refuses to replace them.
    EXPECT_FALSE(init_identity(target_, "localhost"));
}
