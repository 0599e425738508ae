// The real client on a real 80 x 24 terminal (a private tmux server) against
// the real server: the trust prompt, registering and logging in, one play of
// each game with the balance on screen checked against the ledger, a crash
// cash-out, and a changed certificate refused before any login is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/client_kit.hpp"
#include "e2e/ledger_check.hpp"

using namespace e2e;

namespace {

std::string shell_quote(const std::string& text) { return "'" + text + "'"; }

class ClientOnATerminal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started());
        home_ = scratch_.path() / "home";
    }

    // The client in tmux, its files in home_, on a UTF-8 terminal.
    void start_client(Tmux& tmux, std::uint16_t port) {
        const std::string command = "env QUORSA_HOME=" + shell_quote(home_.string()) + " LANG=C.UTF-8 LC_ALL=C.UTF-8 " +
                                    shell_quote(QUORSA_CLIENT_BINARY) + " 127.0.0.1:" + std::to_string(port);
        auto failed = tmux.start(command);
        ASSERT_FALSE(failed) << *failed;
    }

    // Waits for a line of the screen to match `pattern`; the screen then.
    std::string expect_screen(const Tmux& tmux, const std::string& pattern) {
        auto shown = tmux.wait_for(pattern);
        EXPECT_TRUE(shown) << "waiting for /" << pattern << "/ on:\n" << tmux.screen();
        return shown.value_or("");
    }
    std::string expect_screen_all(const Tmux& tmux, const std::vector<std::string>& texts) {
        auto shown = tmux.wait_for_all(texts);
        EXPECT_TRUE(shown) << "waiting for " << ::testing::PrintToString(texts) << " on:\n" << tmux.screen();
        return shown.value_or("");
    }

    std::int64_t plays() { return ledger().integer("SELECT COUNT(*) FROM plays WHERE username = 'alice'"); }

    // After the play that makes `count` plays: the header shows the balance
    // the ledger holds, and the ledger adds up.
    void expect_balance_after_play(const Tmux& tmux, std::int64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (plays() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(plays(), count);
        const auto balance = ledger().integer("SELECT balance FROM users WHERE username = 'alice'");
        expect_screen(tmux, "alice   balance " + std::to_string(balance) + "$");
        ledger().expect_conserved("alice");
    }

    LedgerCheck ledger() { return LedgerCheck(server_.dir() / "server.db"); }

    ServerProcess server_;
    TempDir scratch_;
    fs::path home_;
};

}  // namespace

TEST_F(ClientOnATerminal, TrustRegisterPlayEveryGameAndRefuseAChangedCertificate) {
    const std::string fingerprint = certificate_fingerprint(quorsa::kit::shared_identity_dir() / "cert.pem");
    ASSERT_EQ(fingerprint.size(), 95u);
    {
        Tmux tmux;
        start_client(tmux, server_.port());

        // First contact: the fingerprint of the server's cert.pem, on two lines.
        const auto prompt = expect_screen(tmux, R"(Trust this server from now on\? \[y/N\])");
        EXPECT_NE(prompt.find("  " + fingerprint.substr(0, 47) + "\n  " + fingerprint.substr(48) + "\n"),
                  std::string::npos)
            << prompt;
        tmux.keys({"y", "Enter"});
        expect_screen(tmux, R"(\[l/r/q\])");
        EXPECT_NE(
            read_file(home_ / "known_servers").find("127.0.0.1:" + std::to_string(server_.port()) + " " + fingerprint),
            std::string::npos);

        // Register, which logs in as well; the password never shows.
        tmux.keys({"r", "Enter"});
        expect_screen(tmux, "^User name: ?$");
        tmux.type("alice");
        tmux.keys({"Enter"});
        expect_screen(tmux, "^Password: ?$");
        tmux.type("Sesame-42");
        tmux.keys({"Enter"});
        expect_screen(tmux, "^Repeat the password: ?$");
        tmux.type("Sesame-42");
        tmux.keys({"Enter"});
        const auto save = expect_screen(tmux, R"(Save the user name and password)");
        EXPECT_EQ(save.find("Sesame"), std::string::npos) << save;
        tmux.keys({"y", "Enter"});
        const auto lobby = expect_screen_all(tmux, {"Lobby", "alice   balance 1000\n", "4  Blackjack"});
        EXPECT_EQ(lobby.find("Sesame"), std::string::npos) << lobby;
        struct stat saved {};
        ASSERT_EQ(::stat((home_ / "credentials").c_str(), &saved), 0);
        EXPECT_EQ(saved.st_mode & 07777, 0600u);
        EXPECT_EQ(ledger().integer("SELECT COUNT(*) FROM users WHERE username = 'alice'"), 1);

        // Slots: one spin.
        tmux.keys({"1"});
        expect_screen(tmux, "space spin");
        tmux.keys({"Space"});
        expect_screen(tmux, "Last spin: bet 10");
        expect_balance_after_play(tmux, 1);

        // Roulette: two chips typed, then an empty line spins.
        tmux.keys({"Escape"});
        expect_screen(tmux, "1-4 play");
        tmux.keys({"2"});
        expect_screen(tmux, "^ chips>");
        tmux.type("red 5, 17 5");
        tmux.keys({"Enter"});
        expect_screen(tmux, "on the table: red 5, 17 5 +total 10");
        tmux.keys({"Enter"});
        expect_screen(tmux, "The ball lands on");
        expect_balance_after_play(tmux, 2);

        // Crash: rounds until one is cashed out (a round may bust first).
        tmux.keys({"Escape"});
        expect_screen(tmux, "1-4 play");
        tmux.keys({"3"});
        expect_screen(tmux, "space start a round");
        bool cashed = false;
        for (int round = 0; round < 20 && !cashed; ++round) {
            const auto before = plays();
            tmux.keys({"Space"});
            const auto shown = expect_screen(tmux, "cash out now: |BUSTED at");
            if (shown.find("cash out now: ") != std::string::npos) tmux.keys({"Space"});
            const auto ended = expect_screen(tmux, "Cashed out at x[0-9.]+: paid [0-9]+|BUSTED at");
            cashed = ended.find("Cashed out at") != std::string::npos;
            expect_balance_after_play(tmux, before + 1);
            if (!cashed) {
                // Back through the lobby, which clears the message of the bust.
                tmux.keys({"Escape"});
                expect_screen(tmux, "1-4 play");
                tmux.keys({"3"});
                expect_screen(tmux, "space start a round");
            }
        }
        ASSERT_TRUE(cashed) << "no crash round was cashed out in 20 rounds";
        const auto paid = ledger().integer(
            "SELECT winnings FROM plays WHERE game_type = 'crash' AND json_extract(details, '$.phase') = 'cashed'");
        EXPECT_GT(paid, 0);
        expect_screen(tmux, "Cashed out at x[0-9.]+: paid " + std::to_string(paid) + "$");

        // Blackjack: a hand, stood on unless it ended at the deal.
        tmux.keys({"Escape"});
        expect_screen(tmux, "1-4 play");
        tmux.keys({"4"});
        expect_screen(tmux, "space deal");
        const auto before = plays();
        tmux.keys({"Space"});
        const auto hand = expect_screen(tmux, "h hit|Result: ");
        EXPECT_NE(hand.find("Dealer"), std::string::npos);
        if (hand.find("h hit") != std::string::npos) {
            EXPECT_NE(hand.find("??"), std::string::npos) << hand;  // the hidden card
            tmux.keys({"s"});
        }
        expect_screen(tmux, "Result: ");
        expect_balance_after_play(tmux, before + 1);

        // The panel of last plays lists them newest first.
        tmux.keys({"Escape"});
        std::vector<std::string> newest_first = {"Last plays", "  blackjack bet 10", "  crash     bet 10"};
        if (plays() <= 10) newest_first.insert(newest_first.end(), {"  roulette  bet 10", "  slots     bet 10"});
        expect_screen_all(tmux, newest_first);

        // Fair play: the commitment in the lobby; a new client seed reveals
        // the server seed, and every play made with it is recomputed.
        expect_screen(tmux, "next nonce " + std::to_string(plays()));
        tmux.keys({"s"});
        expect_screen(tmux, "new client seed");
        tmux.type("tmux-seed");
        tmux.keys({"Enter"});
        expect_screen(tmux, "all " + std::to_string(plays()) + R"( play\(s\) recomputed and matched)");
        expect_screen(tmux, "client tmux-seed");
        tmux.keys({"q"});
        expect_screen(tmux, R"(\[exit 0\])");
    }

    // The same address now answers with another certificate: refused, exit 1,
    // and the saved login is never sent.
    const auto port = server_.port();
    server_.kill();
    OtherIdentity other;
    ASSERT_TRUE(other.made());
    ServerConfig config;
    config.args = {"-p", std::to_string(port)};
    config.with_identity = false;
    config.prepare = [&](const fs::path& dir) { fs::copy_file(other.bundle(), dir / "identity.p12"); };
    ServerProcess impostor(config);
    std::ofstream(scratch_.path() / "ping.txt") << "PING\n";
    ASSERT_TRUE(impostor.started());
    Tmux tmux;
    start_client(tmux, port);
    const auto warning = expect_screen(tmux, R"(\[exit 1\])");
    EXPECT_NE(warning.find("!! THE CERTIFICATE OF 127.0.0.1:" + std::to_string(port) + " HAS CHANGED !!"),
              std::string::npos)
        << warning;
    const std::string offered = certificate_fingerprint(other.certificate());
    EXPECT_NE(warning.find(fingerprint.substr(0, 47)), std::string::npos) << warning;
    EXPECT_NE(warning.find(offered.substr(0, 47)), std::string::npos) << warning;
    EXPECT_NE(warning.find((home_ / "known_servers").string()), std::string::npos) << warning;
    // The only line the impostor received is the PING of a client that came
    // after and trusts it (by the one name its certificate is for).
    auto probe =
        run_captured({QUORSA_CLIENT_BINARY, "--ca", other.certificate().string(), "localhost:" + std::to_string(port)},
                     scratch_.path(), {}, std::optional(scratch_.path() / "ping.txt"));
    EXPECT_EQ(probe.out, "PONG\n") << probe.err;
    ASSERT_TRUE(impostor.wait_for_out("Received: PING"));
    const std::string log = impostor.out();
    EXPECT_EQ(log.find("Received"), log.find("Received: PING")) << log;
}
