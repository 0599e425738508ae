// Games played over TLS against the real server, with the ledger checked
// afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"
#include "kit/engines.hpp"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

// Checks the tag, then parses what follows the first space. Text that is not JSON gives a
// discarded value, not an exception.
nlohmann::json record(const std::string& line, std::string_view tag) {
    EXPECT_TRUE(line.starts_with(std::string(tag) + " ")) << line;
    return nlohmann::json::parse(line.substr(line.find(' ') + 1), nullptr, false);
}

// The balance INFO tells. A crash round of the connection may bust at any
// moment: its pushed lines, read first, are passed over.
std::int64_t info_balance(TlsClient& client) {
    auto info = client.request("INFO");
    while (info && info->starts_with("CRASH_")) info = client.read_line();
    EXPECT_TRUE(info && info->starts_with("INFO ")) << info.value_or("no reply");
    const auto words = info ? split_words(*info) : std::vector<std::string>{};
    // The balance is the fourth word. A reply of any other shape gives -1, so that a comparison
    // with the expected balance fails instead of reading past the end of the words.
    return words.size() == 4 && words[0] == "INFO" ? std::stoll(words[3]) : -1;
}

// Every game on a server whose ledger is in SQLite, and on one whose ledger
// is in PostgreSQL.
class GamesOverTls : public ::testing::TestWithParam<quorsa::kit::Engine> {
protected:
    // Each test gets a new server, an empty-handed client and a fresh login as alice. A failed
    // ASSERT here makes gtest skip the test body, so the bodies can rely on a running server and a
    // logged-in client.
    void SetUp() override {
        auto location = quorsa::kit::ledger_location(GetParam(), "server.db");
        ASSERT_TRUE(location) << location.error();
        location_ = *location;
        // The server is built in place here because its configuration needs the location, which is
        // not known when the fixture is constructed.
        server_.emplace(ServerConfig{.server_db = location_});
        ASSERT_TRUE(server_->started()) << server_->err();
        ASSERT_TRUE(client_.connect(server_->port()));
        ASSERT_TRUE(register_and_login(client_, "alice", "pw"));
    }
    // For SQLite the location is a file name relative to the server's own directory; for
    // PostgreSQL it is passed on as it stands. Each call returns a new checker.
    LedgerCheck ledger() {
        if (GetParam() == quorsa::kit::Engine::sqlite) return LedgerCheck(server_->dir() / location_);
        return LedgerCheck(location_);
    }

    std::string location_;
    std::optional<ServerProcess> server_;
    // Declared after the server, so it is destroyed first and the connection goes before the
    // process it talks to.
    TlsClient client_;
};

}  // namespace

TEST_P(GamesOverTls, SlotsAndRoulettePlaysMoveTheBalanceByStakeAndWin) {
    // A new account starts with 1000. From here the test keeps its own running balance and holds
    // each reply against it.
    std::int64_t balance = 1000;
    for (int i = 0; i < 15; ++i) {
        auto reply = client_.request("PLAY_START slots 5");
        ASSERT_TRUE(reply);
        auto w = split_words(*reply);
        // The words used below are the win at 2, the stake at 3, the balance after the play at 4
        // and the name of the win at 6, which must be "none" exactly when the win is 0.
        ASSERT_EQ(w.size(), 9u) << *reply;
        ASSERT_EQ(w[0], "GAME_RESULT");
        EXPECT_EQ(w[3], "5");
        EXPECT_EQ(w[5].size(), 15u);
        // The win is the gross payment, with the stake taken off separately: from 1000, a play of
        // 5 that wins nothing leaves 995, and one that wins 10 leaves 1005.
        balance = balance - 5 + std::stoll(w[2]);
        EXPECT_EQ(std::stoll(w[4]), balance) << *reply;
        EXPECT_EQ(w[6] == "none", w[2] == "0") << *reply;
    }
    const std::string bets =
        R"({"chips":[{"target":{"bet":"outside","kind":"red"},"amount":4},{"target":{"bet":"straight","number":0},"amount":6}]})";
    for (int i = 0; i < 10; ++i) {
        auto reply = client_.request("PLAY_START roulette 10 " + bets);
        ASSERT_TRUE(reply);
        auto w = split_words(*reply);
        ASSERT_EQ(w.size(), 8u) << *reply;
        ASSERT_EQ(w[0], "ROULETTE_RESULT");
        const int number = std::stoi(w[5]);
        ASSERT_GE(number, 0);
        ASSERT_LE(number, 36);
        // Zero pays the straight chip 36 times its amount, 6 * 36 = 216, and a red number pays the
        // other chip double, 4 * 2 = 8. Zero is not red, so the two never win together. A red
        // result takes 1000 to 1000 - 10 + 8 = 998.
        const std::int64_t expected = number == 0 ? 216 : (w[6] == "red" ? 8 : 0);
        EXPECT_EQ(std::stoll(w[2]), expected) << *reply;
        balance = balance - 10 + expected;
        EXPECT_EQ(std::stoll(w[4]), balance);
    }
    EXPECT_EQ(info_balance(client_), balance);

    // Refusals leave everything as it was.
    EXPECT_EQ(client_.request("PLAY_START slots 0"), "ERROR Invalid bet amount");
    EXPECT_EQ(client_.request("PLAY_START poker 10"), "ERROR Unknown game type: poker");
    EXPECT_EQ(client_.request("PLAY_START slots 99999"), "ERROR Insufficient balance");
    EXPECT_EQ(client_.request("PLAY_START roulette 10"), "ERROR Missing roulette bets");
    // The chips add up to 9 while the stake says 10, and the two must agree.
    EXPECT_EQ(
        client_.request(R"(PLAY_START roulette 10 {"chips":[{"target":{"bet":"straight","number":1},"amount":9}]})"),
        "ERROR Invalid bet amount");
    EXPECT_EQ(client_.request("PLAY_START roulette 10 {nope"),
              client_.request("PLAY_START roulette 10 {nope"));  // answered, and the same way twice
    EXPECT_EQ(info_balance(client_), balance);

    auto db = ledger();
    // 15 slots plays and 10 roulette plays: the refused commands must not have left rows behind.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM plays WHERE username = 'alice'"), 25);
    db.expect_conserved("alice");
}

// Starts a round and sends nothing more, so that the bust has to arrive by itself, then works out
// from the crash point when it was due and compares that with the time it came.
TEST_P(GamesOverTls, CrashRoundLeftAloneIsPushedAfterItsCrashPoint) {
    // The crash point is secret and random: a round that has not busted after
    // 10 s (multiplier 4) is cashed out and another one is started.
    for (int attempt = 0; attempt < 6; ++attempt) {
        // Taken before the request is sent, so the measured time includes the trip to the server
        // and can make the push look later than it was, not earlier.
        const auto started = Clock::now();
        auto start = client_.request("PLAY_START crash 10");
        ASSERT_TRUE(start);
        const auto session = record(*start, "CRASH_START")["session_id"].get<std::string>();
        auto pushed = client_.read_line(10s);
        if (!pushed) {
            auto cashed = client_.request("CRASH_CASHOUT " + session);
            ASSERT_TRUE(cashed);
            if (cashed->starts_with("CRASH_BUSTED")) {  // it busted just then
                // The bust was read in place of the answer to the cash-out. That answer is still
                // on its way and must be read before the next round starts.
                EXPECT_EQ(client_.read_line(), "ERROR Session not found");
                continue;
            }
            auto state = record(*cashed, "CRASH_STATE");
            if (state["phase"] == "cashed") {
                // The payout is rounded down to a whole unit: a stake of 10 at multiplier 4.05
                // gives 40.5 and pays 40.
                EXPECT_EQ(state["payout"],
                          static_cast<std::uint64_t>(std::floor(10 * state["multiplier"].get<double>())));
                EXPECT_LT(state["multiplier"].get<double>(), state["crash_point"].get<double>());
            }
            continue;
        }
        const auto arrived = Clock::now();
        auto busted = record(*pushed, "CRASH_BUSTED");
        EXPECT_EQ(busted["session_id"], session);
        EXPECT_EQ(busted["phase"], "crashed");
        EXPECT_EQ(busted["payout"], 0);
        EXPECT_EQ(busted["multiplier"], busted["crash_point"]);
        EXPECT_EQ(busted["balance"], info_balance(client_));
        // Inverts the curve exp(0.1386... * t) to get the second at which the crash point is
        // reached: a crash point of 2 is due after 5 s, one of 4 after 10 s.
        const double due = std::log(busted["crash_point"].get<double>()) / 0.13862943611198908;
        const double lateness = std::chrono::duration<double>(arrived - started).count() - due;
        std::printf("CRASH_BUSTED at crash point %.4f arrived %.1f ms after it was due\n",
                    busted["crash_point"].get<double>(), lateness * 1000);
        EXPECT_GT(lateness, -0.05);  // never before the curve reaches the crash point
        ledger().expect_conserved("alice");
        return;
    }
    FAIL() << "no round busted in six attempts";
}

// The exact moment the server cashes out is unknown, so it is bracketed by two readings of the
// local clock, and the multiplier must lie between the curve's values at those times.
TEST_P(GamesOverTls, CrashCashOutPaysStakeTimesLiveMultiplierRoundedDown) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto started = Clock::now();
        auto start = client_.request("PLAY_START crash 100");
        ASSERT_TRUE(start);
        const auto session = record(*start, "CRASH_START")["session_id"].get<std::string>();
        std::this_thread::sleep_for(300ms);
        // Read just before the cash-out is sent. The server's round began a little after the local
        // clock was started, so its own elapsed time may be shorter than this, and the lower bound
        // below allows 0.05 s for that.
        const double low = std::chrono::duration<double>(Clock::now() - started).count();
        auto reply = client_.request("CRASH_CASHOUT " + session);
        ASSERT_TRUE(reply);
        // Read once the answer is in. The round started after the first reading and was cashed out
        // before this one, so the upper bound needs no allowance.
        const double high = std::chrono::duration<double>(Clock::now() - started).count();
        if (reply->starts_with("CRASH_BUSTED")) {  // crash point below the cash-out
            EXPECT_EQ(client_.read_line(), "ERROR Session not found");
            continue;
        }
        auto state = record(*reply, "CRASH_STATE");
        if (state["phase"] != "cashed") continue;
        const double m = state["multiplier"].get<double>();
        EXPECT_GE(m, std::exp(0.13862943611198908 * (low - 0.05)));
        EXPECT_LE(m, std::exp(0.13862943611198908 * high));
        // The payout is derived from the multiplier the server reports: 1.045 on a stake of 100
        // gives 104.5 and pays 104.
        EXPECT_EQ(state["payout"], static_cast<std::uint64_t>(std::floor(100 * m)));
        EXPECT_EQ(state["balance"], info_balance(client_));
        // A round that has been cashed out is gone, so asking again must not pay a second time.
        EXPECT_EQ(client_.request("CRASH_CASHOUT " + session), "ERROR Session not found");
        ledger().expect_conserved("alice");
        return;
    }
    FAIL() << "every round crashed before 0.3 s";
}

// Leaves a hand and a round open, drops the connection, and expects both to be settled as forfeits
// that pay nothing.
TEST_P(GamesOverTls, DroppedConnectionForfeitsTheRoundAndTheHand) {
    auto hand = client_.request("PLAY_START blackjack 50");
    ASSERT_TRUE(hand && hand->starts_with("BLACKJACK_STATE")) << hand.value_or("");
    // The hand may have ended on the deal. Then there is nothing to forfeit, and the check for its
    // row further down is skipped.
    const bool hand_open = record(*hand, "BLACKJACK_STATE")["phase"] == "player";
    // One round in a hundred crashes at 1.0, at once: such a round is pushed
    // as busted and another one is started.
    bool running = false;
    for (int attempt = 0; attempt < 5 && !running; ++attempt) {
        auto round = client_.request("PLAY_START crash 100");
        ASSERT_TRUE(round && round->starts_with("CRASH_START")) << round.value_or("");
        // A tenth of a second without a pushed line counts as a round that is still running.
        auto pushed = client_.read_line(100ms);
        running = !pushed;
        if (pushed) {
            EXPECT_TRUE(pushed->starts_with("CRASH_BUSTED")) << *pushed;
        }
    }
    ASSERT_TRUE(running);
    // The address has to be read while the socket is open; it picks this client's line out of the
    // server's output.
    const auto peer = client_.local_address();
    client_.close();
    // The ledger is read after the server has reported the disconnect. Read sooner, it could still
    // show the two games as pending.
    ASSERT_TRUE(server_->wait_for_out("[TLS Client disconnected] " + peer));

    auto db = ledger();
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pending_plays"), 0);
    // Several rounds may have been started, but those that busted before the drop do not count as
    // forfeits, so exactly one row must match.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM plays WHERE game_type = 'crash' AND bet_amount = 100 "
                         "AND winnings = 0 AND details LIKE '%\"phase\":\"forfeit\"%'"),
              1);
    if (hand_open) {
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM plays WHERE game_type = 'blackjack' AND bet_amount = 50 "
                             "AND winnings = 0 AND details LIKE '%\"result\":\"forfeit\"%'"),
                  1);
    }
    db.expect_conserved("alice");
}

namespace {

// The table's rules, written out again here to check the server's arithmetic.
int total(const nlohmann::json& cards) {
    // Every ace is counted as 1 at first, and one of them is raised to 11 at the end if the sum
    // stays within 21. Ace and king make 11, then 21; ace, 9 and 5 make 15 and stay there, as 25
    // would be over. Two aces at 11 would already be 22, so raising one is enough.
    int sum = 0, aces = 0;
    for (const auto& card : cards) {
        const auto text = card.get<std::string>();
        // Only the last character is cut off, so the two-digit rank 10 stays whole.
        const auto rank = text.substr(0, text.size() - 1);
        if (rank == "A") {
            sum += 1;
            ++aces;
        } else if (rank == "J" || rank == "Q" || rank == "K") {
            sum += 10;
        } else {
            sum += std::stoi(rank);
        }
    }
    if (aces > 0 && sum + 10 <= 21) sum += 10;
    return sum;
}

// 21 in three or more cards is not a natural, which matters both for the payout and for ties.
bool natural(const nlohmann::json& cards) { return cards.size() == 2 && total(cards) == 21; }

}  // namespace

TEST_P(GamesOverTls, BlackjackHandsAreScoredAndPaidByTheRules) {
    std::int64_t balance = 1000;
    for (int hand_no = 0; hand_no < 12; ++hand_no) {
        auto reply = client_.request("PLAY_START blackjack 10");
        ASSERT_TRUE(reply);
        auto state = record(*reply, "BLACKJACK_STATE");
        const auto session = state["session_id"].get<std::string>();
        // The stake leaves the balance on the deal, before the outcome is known; the winnings
        // added at the end include its return.
        balance -= 10;
        bool first = true;
        while (state["phase"] == "player") {
            // While the player can still act, the dealer's second card must stay hidden.
            EXPECT_EQ(state["dealer"][1], "?");
            EXPECT_EQ(state["player_total"], total(state["player"]));
            const int mine = total(state["player"]);
            // Stands on 17 or more. On every third hand it doubles as its first action if the
            // total is at least 9; otherwise it hits. Hand 3 with 11 doubles, hand 4 with 11 hits.
            // This takes the test through several kinds of ending.
            const char* action = mine >= 17 ? "stand" : (first && hand_no % 3 == 0 && mine >= 9) ? "double" : "hit";
            // Doubling takes a second stake of 10, which the running balance must lose before the
            // result is added.
            if (std::string(action) == "double") balance -= 10;
            first = false;
            reply = client_.request("BLACKJACK_ACTION " + session + " " + action);
            ASSERT_TRUE(reply);
            state = record(*reply, "BLACKJACK_STATE");
        }
        const auto& player = state["player"];
        const auto& dealer = state["dealer"];
        const int p = total(player), d = total(dealer);
        EXPECT_EQ(state["player_total"], p);
        EXPECT_EQ(state["dealer_total"], d);
        EXPECT_TRUE(state["actions"].empty());
        // Read from the final state, so it includes a doubling: a doubled hand that wins has a bet
        // of 20 and pays 40, which takes 1000 to 980 and then to 1020.
        const auto bet = state["bet"].get<std::int64_t>();
        std::string result;
        std::int64_t winnings = 0;
        // The order of the cases matters. A bust loses whatever the dealer holds, and naturals are
        // settled before totals are compared, since a natural beats a 21 of three cards although
        // both total 21. Two naturals match neither of those cases and end as a push.
        if (p > 21) {
            result = "bust";
        } else if (natural(player) && !natural(dealer)) {
            // A natural returns the stake and half as much again on top of it: 10 + 3 * 10 / 2 =
            // 25.
            result = "blackjack", winnings = bet + 3 * bet / 2;
        } else if (natural(dealer) && !natural(player)) {
            result = "lose";
        } else if (d > 21) {
            result = "win", winnings = 2 * bet;
        } else if (p == d) {
            result = "push", winnings = bet;
        } else if (p > d) {
            result = "win", winnings = 2 * bet;
        } else {
            result = "lose";
        }
        // The dealer stands on 17 or more and draws below it, unless the hand
        // ended before the dealer played (a player bust or a natural).
        if (result != "bust" && !natural(player) && !natural(dealer)) {
            EXPECT_GE(d, 17);
            // The dealer's hand without its last card. If a card was drawn, the total before it
            // must have been below 17; with two cards there was no draw to check.
            nlohmann::json before_last(dealer.begin(), dealer.end() - 1);
            if (dealer.size() > 2) {
                EXPECT_LT(total(before_last), 17);
            }
        }
        EXPECT_EQ(state["result"], result) << state.dump();
        EXPECT_EQ(state["winnings"], winnings) << state.dump();
        balance += winnings;
        EXPECT_EQ(state["balance"], balance) << state.dump();
        EXPECT_EQ(client_.request("BLACKJACK_ACTION " + session + " hit"), "ERROR Session not found");
    }
    auto db = ledger();
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM plays WHERE username = 'alice'"), 12);
    // The undealt cards must not be stored with the play's details.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM plays WHERE details LIKE '%shoe%'"), 0);
    db.expect_conserved("alice");
}

// The engines are bound to the suite by name, and gtest expands them at start-up, so the TEST_P
// below this line runs on each engine as well.
QUORSA_ON_EVERY_ENGINE(GamesOverTls);

TEST_P(GamesOverTls, ABetIsCheckedAgainstWhatAnotherConnectionOfThePlayerLeft) {
    auto first = client_.request("PLAY_START slots 10");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->starts_with("GAME_RESULT ")) << *first;

    // The player's other connection stakes all that is left on a crash round,
    // which is never cashed out: nothing comes back to the balance.
    TlsClient other;
    ASSERT_TRUE(other.connect(server_->port()));
    auto logged_in = other.request("AUTH alice pw");
    ASSERT_EQ(logged_in, "OK alice");
    // The stake is whatever INFO shows at this moment, because the slots play may have won or
    // lost: the aim is to leave exactly 0.
    auto round = other.request("PLAY_START crash " + std::to_string(info_balance(other)));
    ASSERT_TRUE(round);
    record(*round, "CRASH_START");
    ASSERT_EQ(info_balance(other), 0);

    // The last balance this connection was told dates from before the other one's bet. The refusal
    // shows that the stake is checked against the account as it is now.
    EXPECT_EQ(client_.request("PLAY_START slots 10"), "ERROR Insufficient balance");
    auto fairness = client_.request("FAIRNESS");
    ASSERT_TRUE(fairness);
    // Both connections draw on the same count: the slots play took nonce 0 and the crash round
    // nonce 1, so 2 is next.
    EXPECT_EQ(record(*fairness, "FAIRNESS")["nonce"], 2);  // the refused play used none
    ledger().expect_conserved("alice");
}
