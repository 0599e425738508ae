// The real client without a terminal (line mode) against the real server:
// lines in, replies out, through the same trust store as on a terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/client_kit.hpp"
#include "e2e/ledger_check.hpp"

using namespace e2e;

namespace {

class ClientLineMode : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.started()); }

    // The client with `input` on its standard input and its own QUORSA_HOME.
    RunResult client(const std::string& input, std::vector<std::string> args) {
        const fs::path file = scratch_.path() / "input.txt";
        std::ofstream(file, std::ios::binary) << input;
        args.insert(args.begin(), QUORSA_CLIENT_BINARY);
        return run_captured(args, scratch_.path(), {"QUORSA_HOME=" + home().string()}, file);
    }

    fs::path home() const { return scratch_.path() / "home"; }
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    // The name the server's own certificate is for.
    std::string by_name() const { return "localhost:" + std::to_string(server_.port()); }
    fs::path server_certificate() const { return quorsa::kit::shared_identity_dir() / "cert.pem"; }

    ServerProcess server_;
    TempDir scratch_;
};

}  // namespace

TEST_F(ClientLineMode, PrintsEachReplyAndEndsOnceAllHaveArrived) {
    auto ping = client("PING\n", {"--accept-new", address()});
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_EQ(ping.out, "PONG\n");
    EXPECT_NE(read_file(home() / "known_servers").find(address() + " " + certificate_fingerprint(server_certificate())),
              std::string::npos);

    // Known now: no option needed. Empty lines get no reply; a crash round
    // that busts at once pushes CRASH_BUSTED between the replies (it is not
    // taken for one); the last line has no line end.
    auto session = client(
        "REGISTER bob pw\nAUTH bob pw\n\n   \nHELLO  there\nPLAY_START slots 10\nPLAY_START crash 5\nINFO\n"
        "HISTORY 1 2 3\nHISTORY",
        {address()});
    EXPECT_EQ(session.status, 0) << session.err;
    std::vector<std::string> lines;
    std::istringstream out(session.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 8u) << session.out;
    EXPECT_EQ(lines[0], "REGISTERED bob");
    EXPECT_EQ(lines[1], "OK bob");
    EXPECT_EQ(lines[2], "HELLO  there");
    EXPECT_TRUE(lines[3].starts_with("GAME_RESULT ")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("CRASH_START ")) << lines[4];
    EXPECT_TRUE(lines[5].starts_with("INFO bob ") || lines[5].starts_with("CRASH_BUSTED ")) << lines[5];
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("INFO bob "); }), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ERROR Invalid HISTORY format. Usage: HISTORY [count] [offset] (count 1-50, offset 0 or more)"),
              1);
    EXPECT_TRUE(lines.back().starts_with("HISTORY [{") || lines.back().starts_with("CRASH_BUSTED ")) << lines.back();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("HISTORY ["); }), 1);
}

TEST_F(ClientLineMode, PassesTheFairnessCommandsThrough) {
    auto session = client(
        "REGISTER carol pw\nAUTH carol pw\nFAIRNESS\nPLAY_START slots 10\nFAIRNESS_SEED mine\n"
        "FAIRNESS_SEED\nVERIFY nothing-here\n",
        {"--accept-new", address()});
    EXPECT_EQ(session.status, 0) << session.err;
    std::vector<std::string> lines;
    std::istringstream out(session.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u) << session.out;
    EXPECT_TRUE(lines[2].starts_with(R"(FAIRNESS {"server_seed_hash":")")) << lines[2];
    EXPECT_NE(lines[2].find(R"(","nonce":0,"version":1,"next_server_seed_hash":")"), std::string::npos) << lines[2];
    ASSERT_TRUE(lines[4].starts_with(R"(FAIRNESS_REVEAL {"server_seed":")")) << lines[4];
    const auto reveal = nlohmann::json::parse(lines[4].substr(16), nullptr, false);
    EXPECT_EQ(reveal.value("nonce", -1), 1) << lines[4];
    EXPECT_EQ(reveal.value("next_client_seed", ""), "mine") << lines[4];
    EXPECT_EQ(lines[5],
              "ERROR Invalid FAIRNESS_SEED format. Usage: FAIRNESS_SEED <client_seed> "
              "(client_seed 1-64 characters of A-Z a-z 0-9 _ . -)");
    EXPECT_EQ(lines[6], "ERROR Session not found");
    // The reveal was checked, out of standard output.
    EXPECT_NE(session.err.find(": all 1 play(s) recomputed and matched"), std::string::npos) << session.err;
}

// A seed change the server refuses, sent while the reveal of an accepted one
// is on its way, leaves the accepted one's client seed the next seed's: the
// check of that seed, a second later, matches.
TEST_F(ClientLineMode, ARefusedSeedChangeLeavesTheAcceptedOnesSeedForTheNextCheck) {
    ASSERT_EQ(client("REGISTER erin pw\n", {"--accept-new", address()}).out, "REGISTERED erin\n");
    // The input comes in two parts, seconds apart, as the server takes one
    // seed change of an account per second.
    const std::string script =
        "{ printf 'AUTH erin pw\\nFAIRNESS\\nPLAY_START slots 10\\n"
        "FAIRNESS_SEED good\\nFAIRNESS_SEED two words\\n'; sleep 3; "
        "printf 'PLAY_START slots 10\\nFAIRNESS_SEED later\\n'; } | \"$0\" \"$1\"";
    auto session = run_captured({"/bin/sh", "-c", script, QUORSA_CLIENT_BINARY, address()}, scratch_.path(),
                                {"QUORSA_HOME=" + home().string()});
    EXPECT_EQ(session.status, 0) << session.err;
    EXPECT_NE(session.out.find("ERROR Invalid FAIRNESS_SEED format"), std::string::npos) << session.out;
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    };
    EXPECT_EQ(count(session.out, "FAIRNESS_REVEAL "), 2u) << session.out;
    EXPECT_NE(session.out.find(R"("next_client_seed":"later")"), std::string::npos) << session.out;
    EXPECT_EQ(count(session.err, ": all 1 play(s) recomputed and matched"), 2u) << session.err;
    EXPECT_EQ(session.err.find("FAIRNESS CHECK FAILED"), std::string::npos) << session.err;
}

// A few hundred plays of the real server, over several pages of history:
// the check after the reveal reads them all, shows its progress, and all match.
TEST_F(ClientLineMode, TheSeedCheckReadsEveryPageOfARealServersHistory) {
    std::string input = "REGISTER dave pw\nAUTH dave pw\nFAIRNESS\n";
    const std::string chips = R"({"chips":[{"target":{"bet":"outside","kind":"red"},"amount":1},)"
                              R"({"target":{"bet":"straight","number":17},"amount":1}]})";
    for (int i = 0; i < 160; ++i) input += "PLAY_START slots 1\nPLAY_START roulette 2 " + chips + "\n";
    input += "FAIRNESS_SEED next\n";
    auto session = client(input, {"--accept-new", address()});
    EXPECT_EQ(session.status, 0) << session.err;
    EXPECT_NE(session.err.find("revealed: checking 100 of 320 play(s)..."), std::string::npos) << session.err;
    EXPECT_NE(session.err.find(": all 320 play(s) recomputed and matched"), std::string::npos) << session.err;
    EXPECT_EQ(session.out.find("HISTORY"), std::string::npos);
}

TEST_F(ClientLineMode, AnUntrustedServerGetsNoByteAndTheClientExitsOne) {
    OtherIdentity other;
    ASSERT_TRUE(other.made());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"unknown, nobody to ask", {address()}, "--accept-new"},
        {"another certificate file", {"--ca", other.certificate().string(), address()}, "does not verify"},
    };
    for (const auto& c : cases) {
        auto run = client("AUTH alice secret\n", c.args);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.what << ": " << run.err;
    }
    EXPECT_FALSE(fs::exists(home() / "known_servers"));

    // A changed certificate: the store trusts another one for this address.
    fs::create_directories(home());
    const std::string known = certificate_fingerprint(other.certificate());
    std::ofstream(home() / "known_servers") << address() << " " << known << "\n";
    auto changed = client("AUTH alice secret\n", {"--accept-new", address()});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.out, "");
    EXPECT_NE(changed.err.find("!! THE CERTIFICATE OF " + address() + " HAS CHANGED !!"), std::string::npos)
        << changed.err;
    EXPECT_NE(changed.err.find(known.substr(0, 47)), std::string::npos) << changed.err;
    EXPECT_EQ(read_file(home() / "known_servers"), address() + " " + known + "\n");

    // None of the three sent a line: the only line the server received is
    // the PING of a trusted client that came after them.
    auto trusted = client("PING\n", {"--ca", server_certificate().string(), by_name()});
    EXPECT_EQ(trusted.out, "PONG\n") << trusted.err;
    ASSERT_TRUE(server_.wait_for_out("Received: PING"));
    const std::string log = server_.out();
    EXPECT_EQ(log.find("Received"), log.find("Received: PING")) << log;
    EXPECT_EQ(log.find("Received", log.find("Received: PING") + 1), std::string::npos) << log;
}

TEST_F(ClientLineMode, TheServersOwnCertificateFileVerifies) {
    auto run = client("PING\n", {"--ca", server_certificate().string(), by_name()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "PONG\n");
    EXPECT_FALSE(fs::exists(home() / "known_servers"));  // the store is not used
}

TEST_F(ClientLineMode, ExitStatusesForNoServerAndAWrongCommandLine) {
    // A port nobody listens on: the server's, once it is gone.
    const auto port = server_.port();
    server_.kill();
    auto unreachable = client("PING\n", {"--accept-new", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_NE(unreachable.err.find("Could not connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << unreachable.err;
    auto wrong = client("", {"--bogus"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("Usage: client"), std::string::npos);
}
