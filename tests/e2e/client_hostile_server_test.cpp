// The real client against a hostile server (a fake TLS server in the test):
// what the server writes cannot steer the player's terminal, a server that
// never answers cannot keep line mode waiting for ever, and a server that
// cheats on provably fair play cannot pass the seed check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <crash.hpp>

#include "e2e/client_kit.hpp"
#include "fairness.hpp"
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

namespace {

// A server that plays crash rounds (each a bust) under one seed and reveals
// it, cheating as told.
struct FairPlay {
    std::string server_seed = "3f2a9c0d5e71b8a4c6d0e9f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5";
    std::string client_seed = "lucky-7";  // the one FAIRNESS shows
    std::string drawn_with = client_seed;  // the one the rounds are drawn with, and the reveal names
    std::string shown_hash = quorsa::fairness::server_seed_hash(server_seed);
    std::string revealed_seed = server_seed;
    std::optional<std::uint64_t> revealed_nonce;  // else the rounds played
    std::string verify_hash = shown_hash;
    bool hide_one = false;
    bool repeat_nonce = false;
};

void serve_fair_play(quorsa::kit::FakePeer& peer, const FairPlay& fair) {
    using nlohmann::json;
    std::uint64_t played = 0;
    json plays = json::array();  // newest first
    while (auto line = peer.read_line()) {
        std::string reply = "ERROR Not here";
        if (*line == "FAIRNESS") {
            reply = "FAIRNESS " + json{{"server_seed_hash", fair.shown_hash},
                                       {"client_seed", fair.client_seed},
                                       {"nonce", played},
                                       {"version", 1},
                                       {"next_server_seed_hash", std::string(64, 'b')}}
                                      .dump();
        } else if (*line == "PLAY_START crash 10") {
            const std::string sid = "s" + std::to_string(played);
            const std::uint64_t nonce = fair.repeat_nonce && played == 1 ? 0 : played;
            const double point = quorsa::fairness::crash_point({fair.server_seed, fair.drawn_with, nonce});
            quorsa::crash::CrashState round{sid, quorsa::crash::RoundPhase::Running, 10, 990, 1.0, 10, std::nullopt, 0,
                                            quorsa::crash::RoundResult::Playing};
            reply = "CRASH_START " + round.to_json();
            round.phase = quorsa::crash::RoundPhase::Crashed;
            round.result = quorsa::crash::RoundResult::Crashed;
            round.multiplier = point;
            round.crash_point = point;
            reply += "\nCRASH_BUSTED " + round.to_json();
            json record = {{"session_id", sid},       {"game_type", "crash"},
                           {"bet_amount", 10},        {"winnings", 0},
                           {"balance_after", 990},    {"created_at", "2026-01-01 00:00:00"},
                           {"nonce", nonce},          {"server_seed_hash", fair.shown_hash},
                           {"details", {{"bet", 10}, {"crash_point", point}, {"multiplier", point}, {"payout", 0},
                                        {"phase", "crashed"}, {"result", "crashed"}, {"started_at", 0.0}}}};
            if (!(fair.hide_one && played == 1)) plays.insert(plays.begin(), record);
            ++played;
        } else if (line->starts_with("FAIRNESS_SEED ")) {
            reply = "FAIRNESS_REVEAL " +
                    json{{"server_seed", fair.revealed_seed},
                         {"server_seed_hash", quorsa::fairness::server_seed_hash(fair.revealed_seed)},
                         {"client_seed", fair.drawn_with},
                         {"nonce", fair.revealed_nonce.value_or(played)},
                         {"next_server_seed_hash", std::string(64, 'b')},
                         {"next_client_seed", line->substr(line->find(' ') + 1)}}
                        .dump();
        } else if (line->starts_with("HISTORY ")) {
            reply = "HISTORY " + plays.dump();
        } else if (line->starts_with("VERIFY ")) {
            reply = "VERIFY " + json{{"session_id", line->substr(7)}, {"game_type", "crash"},
                                     {"server_seed_hash", fair.verify_hash}, {"client_seed", fair.drawn_with},
                                     {"nonce", 0}, {"version", 1}, {"server_seed", nullptr}}
                                    .dump();
        }
        peer.send(reply + "\n");
    }
}

}  // namespace

// Line mode checks a revealed seed as the terminal does: every cheat is a
// failed check (exit status 1) naming what failed; an honest server passes.
TEST_F(ClientAgainstAHostileServer, TheSeedCheckCatchesEveryCheat) {
    struct Case {
        const char* name;
        std::function<void(FairPlay&)> cheat;
        std::string said;  // on standard error
    };
    const Case cases[] = {
        {"honest", [](FairPlay&) {}, "all 3 play(s) recomputed and matched"},
        {"rounds drawn with another client seed", [](FairPlay& f) { f.drawn_with = "other"; },
         "!! FAIRNESS CHECK FAILED: 4 problem(s); first: the reveal names client seed other, not this client's "
         "lucky-7"},
        {"a VERIFY under another hash and a reveal of 0 plays",
         [](FairPlay& f) {
             f.verify_hash = std::string(64, 'e');
             f.revealed_nonce = 0;
         },
         "first: crash s2 (nonce 2): not below the 0 play(s) the reveal names"},
        {"a revealed seed that is not the one committed to",
         [](FairPlay& f) { f.revealed_seed = std::string(64, '7'); },
         "first: the revealed seed is not the one this client was shown"},
        {"a round hidden from the history", [](FairPlay& f) { f.hide_one = true; },
         "first: play s1 of this session is not among the seed's plays listed"},
        {"a nonce used twice", [](FairPlay& f) { f.repeat_nonce = true; }, "(nonce 0): a nonce listed twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FairPlay fair;
        c.cheat(fair);
        FakeTlsServer server(identity_file("cert.pem"), identity_file("key.pem"),
                             [&](FakePeer& peer) { serve_fair_play(peer, fair); });
        ASSERT_NE(server.port(), 0) << server.error();
        auto run = line_mode(server, "FAIRNESS\nPLAY_START crash 10\nPLAY_START crash 10\nPLAY_START crash 10\n"
                                     "VERIFY s0\nFAIRNESS_SEED next\n");
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.status, c.name == std::string("honest") ? 0 : 1) << run.err;
        // The check's own requests are answered out of sight.
        EXPECT_EQ(run.out.find("HISTORY"), std::string::npos) << run.out;
    }
}
