// The real client against a hostile server (a fake TLS server in the test):
// what the server writes cannot steer the player's terminal, and a server
// that never answers cannot keep line mode waiting for ever.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/client_kit.hpp"
#include "kit/tls_server.hpp"

using namespace e2e;
using quorsa::kit::FakePeer;
using quorsa::kit::FakeTlsServer;

namespace {

// Retitles the terminal, clears it and reverses the rest of the line.
const std::string hostile = "A\x1b]0;PWNED\x07\x1b[2J\xe2\x80\xae!";
const std::string escaped = R"(A\u001b]0;PWNED\u0007\u001b[2J\u202e!)";

fs::path identity_file(const char* name) { return quorsa::kit::shared_identity_dir() / name; }

class ClientAgainstAHostileServer : public ::testing::Test {
protected:
    fs::path home() const { return scratch_.path() / "home"; }
    std::string address(const FakeTlsServer& server) const { return "127.0.0.1:" + std::to_string(server.port()); }

    // The client in line mode with `input`, trusting the fake server.
    RunResult line_mode(const FakeTlsServer& server, const std::string& input, std::vector<std::string> args = {}) {
        const fs::path file = scratch_.path() / "input.txt";
        std::ofstream(file, std::ios::binary) << input;
        args.insert(args.begin(), {QUORSA_CLIENT_BINARY, "--accept-new"});
        args.push_back(address(server));
        return run_captured(args, scratch_.path(), {"QUORSA_HOME=" + home().string()}, file);
    }

    TempDir scratch_;
};

}  // namespace

// Every refusal the login prints, the saved login's included (it comes
// before any key is pressed), shows the server's text escaped.
TEST_F(ClientAgainstAHostileServer, LoginRefusalsAreEscaped) {
    FakeTlsServer server(identity_file("cert.pem"), identity_file("key.pem"), [](FakePeer& peer) {
        while (auto line = peer.read_line()) peer.send("ERROR " + hostile + "\n");
    });
    ASSERT_NE(server.port(), 0) << server.error();
    fs::create_directories(home());
    ASSERT_EQ(::chmod(home().c_str(), 0700), 0);
    std::ofstream(home() / "credentials") << address(server) << " alice s3cret\n";
    ASSERT_EQ(::chmod((home() / "credentials").c_str(), 0600), 0);

    Tmux tmux;
    auto failed = tmux.start("env QUORSA_HOME='" + home().string() + "' LANG=C.UTF-8 LC_ALL=C.UTF-8 '" +
                             QUORSA_CLIENT_BINARY + "' --accept-new " + address(server));
    ASSERT_FALSE(failed) << *failed;
    const auto expect_screen = [&](const std::vector<std::string>& texts) {
        auto shown = tmux.wait_for_all(texts);
        ASSERT_TRUE(shown) << "waiting for " << ::testing::PrintToString(texts) << " on:\n" << tmux.screen();
    };
    expect_screen({"Logging in as alice (saved login)...", "The saved login was refused: " + escaped, "[l/r/q]"});
    tmux.keys({"l", "Enter"});
    expect_screen({"User name:"});
    tmux.keys({"bob", "Enter"});
    expect_screen({"Password:"});
    tmux.keys({"pw", "Enter"});
    expect_screen({"Login refused: " + escaped, "[l/r/q]"});
    tmux.keys({"r", "Enter"});
    expect_screen({"Login refused: ", "User name:"});
    tmux.keys({"bob", "Enter"});
    expect_screen({"Login refused: ", "Password:"});
    tmux.keys({"pw", "Enter"});
    expect_screen({"Login refused: ", "Repeat the password:"});
    tmux.keys({"pw", "Enter"});
    expect_screen({"The saved login was refused: " + escaped, "Login refused: " + escaped,
                   "Registration refused: " + escaped, "[l/r/q]"});
    tmux.keys({"q", "Enter"});
    expect_screen({"[exit 0]"});
    EXPECT_EQ(tmux.title().find("PWNED"), std::string::npos) << tmux.title();
    EXPECT_EQ(tmux.screen().find("PWNED\n"), std::string::npos);
}

// Line mode prints the server's lines escaped, the bidirectional controls
// included.
TEST_F(ClientAgainstAHostileServer, LineModeEscapesWhatCouldSteerTheTerminal) {
    FakeTlsServer server(identity_file("cert.pem"), identity_file("key.pem"), [](FakePeer& peer) {
        if (peer.read_line() == "PING") peer.send("PONG " + hostile + " \xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\n");
        (void)peer.read_line();  // until the client goes
    });
    ASSERT_NE(server.port(), 0) << server.error();
    auto run = line_mode(server, "PING\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "PONG " + escaped + R"( \u202a\u2066\u2069)" + "\n");
}

// A server that takes the lines and never answers: line mode gives up after
// --timeout with status 1 and says why.
TEST_F(ClientAgainstAHostileServer, LineModeGivesUpOnAServerThatNeverAnswers) {
    FakeTlsServer server(identity_file("cert.pem"), identity_file("key.pem"), [](FakePeer& peer) {
        while (peer.read_line()) {
        }
    });
    ASSERT_NE(server.port(), 0) << server.error();
    auto run = line_mode(server, "PING\n", {"--timeout", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("No reply from the server within 1 s"), std::string::npos) << run.err;
}

// A user name of seventy full-width characters (140 columns) from the
// server: the header shortens it by columns and the balance stays in sight.
TEST_F(ClientAgainstAHostileServer, AWideUserNameLeavesTheBalanceInSight) {
    std::string name;
    for (int i = 0; i < 70; ++i) name += "\uff37";  // FULLWIDTH LATIN CAPITAL LETTER W
    FakeTlsServer server(identity_file("cert.pem"), identity_file("key.pem"), [&](FakePeer& peer) {
        while (auto line = peer.read_line()) {
            const std::string reply = line->starts_with("AUTH ") ? "OK " + name
                                      : *line == "INFO"          ? "INFO " + name + " 7 4242"
                                                                 : "ERROR Not here";
            peer.send(reply + "\n");
        }
    });
    ASSERT_NE(server.port(), 0) << server.error();
    fs::create_directories(home());
    ASSERT_EQ(::chmod(home().c_str(), 0700), 0);
    std::ofstream(home() / "credentials") << address(server) << " " << name << " pw\n";
    ASSERT_EQ(::chmod((home() / "credentials").c_str(), 0600), 0);

    Tmux tmux;
    auto failed = tmux.start("env QUORSA_HOME='" + home().string() + "' LANG=C.UTF-8 LC_ALL=C.UTF-8 '" +
                             QUORSA_CLIENT_BINARY + "' --accept-new " + address(server));
    ASSERT_FALSE(failed) << *failed;
    // Nine wide characters and the ellipsis: the 20 columns the header gives a name.
    std::string shortened;
    for (int i = 0; i < 9; ++i) shortened += "\uff37";
    auto shown = tmux.wait_for(shortened + "\u2026   balance 4242 *$");
    EXPECT_TRUE(shown) << tmux.screen();
}
