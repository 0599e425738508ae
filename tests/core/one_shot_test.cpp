/*
 * Drives the core through text commands for games that finish within a single PLAY_START, and
 * checks the reply, the ledger row and the balance against each other. Most tests fix the outcome
 * first by registering games with a set grid or number, so every figure can be worked out from the
 * fixture's opening balance of 1000. A small stub game stands in where a payout or an empty result
 * is needed that the real games would not give. Replies are compared by word position or as whole
 * strings, so a change in field order or spacing shows up here.
 */
#include "core/fixture.hpp"

#include <limits>

#include "kit/text.hpp"
#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"

using namespace quorsa::testing;
using games::traits::GameOutcome;
using games::traits::GameResult;
using games::traits::GameState;

using quorsa::kit::split_words;

namespace {

// Five different symbols, repeated three times. Read as rows of five, each column holds one
// symbol, so a line taking one cell per column never meets the same symbol twice.
constexpr const char* losing_grid = "CLOGDCLOGDCLOGD";

// Relies on insert replacing the default entry of the same name; otherwise the plays would be
// random and the exact figures below would not hold.
games::registry::GameRegistry fixed_games(std::string_view grid, std::uint8_t number) {
    auto registry = games::registry::GameRegistry::with_defaults();
    registry.insert("slots", std::make_shared<games::slots::SlotsGame>(games::slots::SlotsGame::with_grid(grid)));
    registry.insert("roulette", std::make_shared<games::roulette::RouletteGame>(number));
    return registry;
}

// A game whose result carries no data and a chosen payout.
class BareGame final : public games::traits::Game {
public:
    explicit BareGame(std::uint64_t payout) : payout_(payout) {}
    // Stays "bare" even when the game is registered as "huge" or "roulette", so a ROULETTE_RESULT
    // reply cannot have been chosen from this name.
    std::string_view game_type() const override { return "bare"; }
    std::string_view get_name() const override { return "Bare"; }
    std::string_view get_description() const override { return "Pays a fixed amount."; }
    GameState prepare_state(std::string_view user, std::uint64_t bet) const override {
        return games::traits::prepared_state("bare", user, bet, true);
    }
    // Any action ends the game at once; the state comes in const, so a copy is changed and
    // returned.
    GameOutcome<GameState> process_action(const GameState& s, std::string_view,
                                          const std::vector<std::string>&) const override {
        GameState done = s;
        done.phase = games::traits::GamePhase::Finished;
        return done;
    }
    GameOutcome<GameResult> calculate_result(const GameState& s) const override {
        // The empty third member is what drives the placeholder fields in replies; the payout is
        // passed on whatever the bet was.
        return GameResult{s.session_id, s.game_type, {}, s.bet, payout_};
    }

private:
    std::uint64_t payout_;
};

}  // namespace

TEST_F(CoreTest, LosingSlotsPlayIsBookedOnce) {
    auto c = make_core(fixed_games(losing_grid, 0));
    auto user = login(c, "alice");
    const auto reply = c.handle_message(user, "PLAY_START slots 50");
    const auto w = split_words(reply);
    ASSERT_EQ(w.size(), 9u) << reply;
    EXPECT_EQ(w[0], "GAME_RESULT");
    EXPECT_EQ(w[1].size(), 36u);
    // The session id is the one part not known beforehand, so it is taken from the reply and the
    // rest is matched exactly: 1000 - 50 leaves 950.
    EXPECT_EQ(reply, "GAME_RESULT " + w[1] + " 0 50 950 " + losing_grid + " none - -");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays WHERE session_id = '" + w[1] +
                        "' AND bet_amount = 50 "
                        "AND winnings = 0 AND balance_after = 950 AND game_type = 'slots'"),
              1);
    // Compared as text, so key order counts: the stored keys are alphabetical, unlike the type,
    // lines, cells order of the reply.
    EXPECT_EQ(query_text("SELECT details FROM plays"),
              std::string(R"({"reels":")") + losing_grid + R"(","win_cells":"-","win_lines":"-","win_type":"none"})");
    EXPECT_EQ(c.session_count(), 0u);
    expect_conserved("alice");
}

TEST_F(CoreTest, WinningPlaysCreditTheWinInTheSameBooking) {
    auto c = make_core(fixed_games("CCCCCCCCCCCCCCC", 17));
    auto user = login(c, "alice");
    auto slots = split_words(c.handle_message(user, "PLAY_START slots 10"));
    ASSERT_EQ(slots.size(), 9u);
    EXPECT_EQ(slots[2], "700");
    // 1000 - 10 + 700 = 1690.
    EXPECT_EQ(slots[4], "1690");
    EXPECT_EQ(slots[6], "mega");
    EXPECT_EQ(slots[7], "1,2,3,4,5");
    EXPECT_EQ(slots[8], "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14");

    // The members are deliberately out of order and "x" is unknown; the reply must echo the bets
    // in normal order without it.
    const std::string bets = R"({"chips":[{"amount":10,"target":{"number":17,"bet":"straight","x":1}}]})";
    const auto reply = c.handle_message(user, "PLAY_START roulette 10 " + bets);
    const auto r = split_words(reply);
    ASSERT_EQ(r.size(), 8u) << reply;
    // The straight bet on 17 returns 36 times the stake: 1690 - 10 + 360 = 2040.
    EXPECT_EQ(reply, "ROULETTE_RESULT " + r[1] + " 360 10 2040 17 black " +
                         R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10}]})");
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 2040);
    EXPECT_EQ(c.play_count("alice"), 2);
    expect_conserved("alice");
}

TEST_F(CoreTest, OneShotRefusalsChangeNothing) {
    auto registry = fixed_games(losing_grid, 0);
    // The largest unsigned 64-bit payout does not fit a signed balance, so this refusal comes only
    // after the game has produced its result.
    registry.insert("huge", std::make_shared<BareGame>(std::numeric_limits<std::uint64_t>::max()));
    auto c = make_core(registry);
    auto user = login(c, "alice");
    struct Case {
        std::string line;
        std::string reply;
    };
    // The limits sit one step outside the valid range: 9223372036854775808 is one above the signed
    // 64-bit maximum, and 1001 is one above the balance. Game names are case-sensitive.
    const std::vector<Case> cases = {
        {"PLAY_START slots 0", "ERROR Invalid bet amount"},
        {"PLAY_START slots -5", "ERROR Invalid bet amount"},
        {"PLAY_START slots abc", "ERROR Invalid bet amount"},
        {"PLAY_START slots +", "ERROR Invalid bet amount"},
        {"PLAY_START slots 1.5", "ERROR Invalid bet amount"},
        {"PLAY_START slots 9223372036854775808", "ERROR Invalid bet amount"},
        {"PLAY_START poker 10", "ERROR Unknown game type: poker"},
        {"PLAY_START Slots 10", "ERROR Unknown game type: Slots"},
        {"PLAY_START slots 1001", "ERROR Insufficient balance"},
        {"PLAY_START crash 10 x", "ERROR Crash uses CRASH_CASHOUT and CRASH_FORFEIT"},
        {"PLAY_START blackjack 10 x", "ERROR Blackjack uses BLACKJACK_ACTION"},
        {"PLAY_START roulette 10", "ERROR Missing roulette bets"},
        {R"(PLAY_START roulette 10 {"chips":[]})", "ERROR Invalid bet amount"},
        {R"(PLAY_START roulette 10 {"chips":[{"target":{"bet":"straight","number":37},"amount":10}]})",
         "ERROR Invalid bet: 37"},
        {"PLAY_START huge 10", "ERROR Winnings out of range"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(c.handle_message(user, test.line), test.reply) << test.line;
        EXPECT_EQ(c.session_count(), 0u) << test.line;
    }
    EXPECT_EQ(c.balance("alice"), 1000);
    EXPECT_EQ(c.play_count("alice"), 0);
}

TEST_F(CoreTest, BetTextsWithSignOrLeadingZerosAndTheWholeBalancePlay) {
    auto c = make_core(fixed_games(losing_grid, 0));
    auto user = login(c, "alice");
    EXPECT_EQ(split_words(c.handle_message(user, "PLAY_START slots +10"))[3], "10");
    // A leading zero does not mean octal: 010 is a bet of 10, not 8.
    EXPECT_EQ(split_words(c.handle_message(user, "PLAY_START slots 010"))[3], "10");
    // Two bets of 10 leave 980, so this stakes exactly everything and must still be accepted.
    EXPECT_EQ(split_words(c.handle_message(user, "PLAY_START slots 980"))[4], "0");
    EXPECT_EQ(c.handle_message(user, "PLAY_START slots 1"), "ERROR Insufficient balance");
    expect_conserved("alice");
}

TEST_F(CoreTest, MissingResultMembersGiveTheirPlaceholders) {
    auto registry = games::registry::GameRegistry::with_defaults();
    registry.insert("bare", std::make_shared<BareGame>(0));
    // The stub accepts a start without bets, which the real roulette game refuses.
    registry.insert("roulette", std::make_shared<BareGame>(0));
    auto c = make_core(registry);
    auto user = login(c, "alice");
    const auto bare = c.handle_message(user, "PLAY_START bare 10");
    // The three spaces after 990 enclose two empty fields, the grid and the win type; lines and
    // cells fall back to "-".
    EXPECT_TRUE(bare.ends_with(" 0 10 990   - -")) << bare;
    const auto roulette = c.handle_message(user, "PLAY_START roulette 10");
    EXPECT_TRUE(roulette.starts_with("ROULETTE_RESULT ")) << roulette;
    // Number and colour are empty here, and the missing bets become {}.
    EXPECT_TRUE(roulette.ends_with(" 0 10 980   {}")) << roulette;
}

TEST_F(CoreTest, FailedBookingRollsBackAndIsLogged) {
    auto c = make_core(fixed_games("CCCCCCCCCCCCCCC", 0));
    auto user = login(c, "alice");
    // Aborts the insert of the play row, so the booking fails inside the database after the game
    // has been decided.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON plays BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.handle_message(user, "PLAY_START slots 10"), "ERROR Failed to update balance");
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Balance transaction failed for alice: disk on fire"), std::string::npos) << log;
    // The grid would have won, yet neither the stake nor the winnings may remain.
    EXPECT_EQ(c.balance("alice"), 1000);
    EXPECT_EQ(c.session_count(), 0u);
}

TEST_F(CoreTest, APlayIsCheckedAgainstTheBalanceAsItIsNotAsLastBooked) {
    // Two connections of one player: what one books, the other's next play sees.
    auto a = make_core(fixed_games(losing_grid, 0));
    // Both cores work on the same database, but each has its own logged-in user.
    auto b = make_core(fixed_games(losing_grid, 0));
    auto on_a = login(a, "alice");
    core::CurrentUser on_b;
    ASSERT_EQ(b.handle_message(on_b, "AUTH alice pw-alice"), "OK alice");
    // Reads the counter of alice's current, unrevealed seed, which goes up by one for each play
    // taken.
    const auto nonce = [&] {
        return query_int("SELECT nonce FROM fairness_seeds WHERE username = 'alice' AND revealed = 0");
    };

    ASSERT_EQ(split_words(a.handle_message(on_a, "PLAY_START slots 10"))[4], "990");
    ASSERT_EQ(split_words(b.handle_message(on_b, "PLAY_START slots 900"))[4], "90");
    // a last booked 990; the 90 left refuse its bet of 100, and nothing is taken.
    EXPECT_EQ(a.handle_message(on_a, "PLAY_START slots 100"), "ERROR Insufficient balance");
    EXPECT_EQ(a.balance("alice"), 90);
    EXPECT_EQ(a.play_count("alice"), 2);
    // Two plays were booked, one per core; the refused one must not use up a nonce.
    EXPECT_EQ(nonce(), 2);
    EXPECT_EQ(split_words(a.handle_message(on_a, "PLAY_START slots 90"))[4], "0");
    expect_conserved("alice");

    // Raised elsewhere: a bet above what a last booked is taken.
    exec("UPDATE users SET balance = 5000 WHERE username = 'alice'");
    // 5000 - 2000 = 3000, although the last balance booked through this core was 0.
    EXPECT_EQ(split_words(a.handle_message(on_a, "PLAY_START slots 2000"))[4], "3000");
    EXPECT_EQ(nonce(), 4);
}
