// The reply writers and parsers: every reply written reads back to the
// values that were written, each tag's line has its exact bytes, and the
// server's own replies read back as their values.
#include "replies.hpp"

#include <limits>
#include <typeinfo>

#include "core/fixture.hpp"
#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"

using namespace quorsa::testing;
namespace replies = quorsa::replies;
using quorsa::blackjack::BlackjackState;
using quorsa::crash::CrashState;
using replies::CrashUpdate;
using RP = quorsa::crash::RoundPhase;
using RR = quorsa::crash::RoundResult;
using HP = quorsa::blackjack::HandPhase;
using HR = quorsa::blackjack::HandResult;

namespace {

// The ends of the ranges. A value that passed through a double on the way would come back changed,
// since a double holds whole numbers exactly only up to 2^53.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Reads a line and insists on the alternative T. On a failure it records it and returns an empty
// T, so the caller's comparison still runs and reports too; T therefore needs a default
// constructor.
template <class T>
T parsed_as(const std::string& line) {
    auto reply = replies::parse_reply(line);
    EXPECT_TRUE(reply) << line << ": " << reply.error();
    if (!reply) return T{};
    // A line can be read without error and still be another reply, such as an Echo for a tag not
    // known, so the alternative is checked apart from the success.
    EXPECT_TRUE(std::holds_alternative<T>(*reply)) << line << " read as alternative " << reply->index();
    return std::holds_alternative<T>(*reply) ? std::get<T>(*reply) : T{};
}

}  // namespace

TEST(Replies, EveryCrashStateAndTagRoundTrips) {
    // Besides ordinary rounds there are a missing crash point, a negative balance, very large and
    // very small doubles, and a session id with quotes, a backslash and a newline. These have to
    // come back exactly, so the numbers need enough digits and the text needs escaping.
    const CrashState states[] = {
        {"a3b1c2d4-0000-4000-8000-000000000001", RP::Running, 100, 900, 1.0, 100, std::nullopt, 0, RR::Playing},
        {"s", RP::Cashed, 100, 1031, 1.3195079107728942, 131, 1.98, 131, RR::Cashed},
        {"s", RP::Crashed, 7, 0, 1.98, 13, 1.98, 0, RR::Crashed},
        {"s", RP::Forfeit, 5, -3, 2.5e-7, 0, 1000.0, 0, RR::Forfeit},
        {"s \"quoted\" \\ \n", RP::Cashed, u64_max, i64_min, 1e16, u64_max, 1e-300, u64_max, RR::Cashed},
    };
    const std::pair<const char*, CrashUpdate::Kind> tags[] = {
        {"CRASH_START", CrashUpdate::Kind::Start},
        {"CRASH_STATE", CrashUpdate::Kind::State},
        {"CRASH_BUSTED", CrashUpdate::Kind::Busted},
    };
    for (const auto& state : states) {
        // Five states under three tags give 15 lines. The tag is independent of the phase here, so
        // a running state is also written as CRASH_BUSTED.
        for (const auto& [tag, kind] : tags) {
            const std::string line = replies::write(CrashUpdate{kind, state});
            EXPECT_TRUE(line.starts_with(std::string(tag) + " {")) << line;
            const auto update = parsed_as<CrashUpdate>(line);
            EXPECT_EQ(update, (CrashUpdate{kind, state})) << line;
            EXPECT_EQ(replies::is_push(CrashUpdate{kind, state}), kind == CrashUpdate::Kind::Busted);
            // Whether a reply is a push is asked twice, of the value and of the raw line, and both
            // must agree that of the crash tags just CRASH_BUSTED is one.
            EXPECT_EQ(replies::is_push_line(line), kind == CrashUpdate::Kind::Busted) << line;
            EXPECT_EQ(replies::balance_of(update), state.balance);
        }
    }
}

TEST(Replies, EveryBlackjackStateRoundTrips) {
    // Hands with a hidden dealer card "?", whose total of 10 counts the king alone, and finished
    // ones for each result. The doubled hand shows bet and base_bet apart, 40 and 20, with 80
    // paid. The last row holds the limits of the number types and is not a hand that could be
    // played.
    const BlackjackState states[] = {
        {"s1", HP::Player, {"9H", "7C"}, {"KS", "?"}, 16, 10, 20, 20, 980, {"hit", "stand", "double"}, HR::Playing, 0},
        {"s1", HP::Player, {"9H", "2C", "3D"}, {"KS", "?"}, 14, 10, 20, 20, 980, {"hit", "stand"}, HR::Playing, 0},
        {"s2", HP::Done, {"AS", "KH"}, {"9D", "7C"}, 21, 16, 10, 10, 990, {}, HR::Blackjack, 25},
        {"s3", HP::Done, {"10H", "9C"}, {"KS", "5D", "4C"}, 19, 19, 20, 20, 980, {}, HR::Push, 20},
        {"s4", HP::Done, {"5H", "6C", "KD"}, {"KS", "7D"}, 21, 17, 40, 20, 940, {}, HR::Win, 80},
        {"s5", HP::Done, {"KH", "QC", "5D"}, {"KS", "7D"}, 25, 17, 10, 10, 990, {}, HR::Bust, 0},
        {"s6", HP::Done, {"9S", "8C"}, {"AS", "KD"}, 17, 21, 10, 10, 990, {}, HR::Lose, 0},
        {"s7", HP::Done, {"9S"}, {"AS"}, 9, 11, u64_max, u64_max, i64_min, {}, HR::Forfeit, u64_max},
    };
    for (const auto& state : states) {
        const std::string line = replies::write(replies::BlackjackUpdate{state});
        const auto update = parsed_as<replies::BlackjackUpdate>(line);
        EXPECT_EQ(update.state, state) << line;
        EXPECT_FALSE(replies::is_push(update));
        EXPECT_EQ(replies::balance_of(update), state.balance);
    }
}

// The line a reply is written as.
std::string written(const replies::Reply& reply) {
    return std::visit(
        [](const auto& r) -> std::string {
            // The requires test is made for each alternative at compile time. One without a writer
            // still compiles and fails only the test that tries to write it, with its type named.
            if constexpr (requires { replies::write(r); }) {
                return replies::write(r);
            } else {
                ADD_FAILURE() << "no writer for alternative " << typeid(r).name();
                return {};
            }
        },
        reply);
}

// Builds a Bets inside an expression, which the tables below need, as chips can be added only by
// calls to add.
quorsa::roulette::Bets bets_of(std::initializer_list<std::pair<quorsa::roulette::BetTarget, std::uint64_t>> chips) {
    quorsa::roulette::Bets bets;
    for (const auto& [target, amount] : chips) bets.add(target, amount);
    return bets;
}

// Fixes the fields that do not matter here, a slots play of 10 that lost, and leaves the rest to
// the caller. The details are JSON text, and text that does not parse throws. An absent nonce or
// hash is written as null.
replies::PlayRecord play(std::string session_id, std::string details, std::optional<std::uint64_t> nonce,
                         std::optional<std::string> hash) {
    return {std::move(session_id), "slots", 10, 0, 990, nlohmann::json::parse(details), "2026-01-02 03:04:05",
            nonce, std::move(hash)};
}

// Used by both the round-trip table and the exact-bytes table, like the hand below, so the same
// value is tested in both ways.
const CrashState crash_running{"c1", RP::Running, 100, 900, 1.0, 100, std::nullopt, 0, RR::Playing};
const BlackjackState hand_dealt{
    "b1", HP::Player, {"9H", "7C"}, {"KS", "?"}, 16, 10, 20, 20, 980, {"hit", "stand"}, HR::Playing, 0};

// Asks only that writer and parser agree. A mistake made alike in both would pass here, and the
// test of exact bytes is what catches it.
TEST(Replies, EveryWrittenReplyReadsBackAsItsValues) {
    using quorsa::roulette::BetTarget;
    using quorsa::roulette::Outside;
    // The rows lean towards what a format split at spaces can lose: an empty user name, an empty
    // description, empty reels, no winning lines, and a description with spaces and commas. In the
    // roulette row with 36, red pays 4 x 2 = 8 and the split 6 x 18 = 108, together the 116 given.
    const replies::Reply values[] = {
        replies::Pong{},
        replies::Registered{"alice"},
        replies::Registered{"A.b-c_9"},
        replies::LoggedIn{"alice"},
        replies::LoggedIn{""},
        replies::Info{"alice", 1, 1000},
        replies::Info{"bob", std::numeric_limits<std::int64_t>::max(), i64_min},
        replies::GameList{{{"slots", "Slots"}}},
        replies::GameList{{{"blackjack", "Blackjack"}, {"crash", "Crash"}, {"Zeta", "Big Zeta"}}},
        replies::GameInfo{"slots", "Slots", "5 reels x 3 rows, 5 paylines. Match 3, 4 or 5 symbols from the left."},
        replies::GameInfo{"dice", "Dice", ""},
        replies::GameResult{"s", 0, 5, 995, "CLOGDCLOGDCLOGD", "none", {}, {}},
        replies::GameResult{"s", 700, 10, 1690, "CCCCCCCCCCCCCCC", "mega", {1, 2, 3, 4, 5}, {0, 1, 2, 13, 14}},
        replies::GameResult{"s", u64_max, u64_max, i64_min, "", "win", {5}, {14}},
        replies::RouletteResult{"r", 0, 10, 990, 0, "green", bets_of({{BetTarget::straight(17), 10}})},
        replies::RouletteResult{"r",   116, 10, 1796, 36, "red",
                                bets_of({{BetTarget::outside(Outside::Red), 4}, {BetTarget::split(35, 36), 6}})},
        CrashUpdate{CrashUpdate::Kind::Start, crash_running},
        CrashUpdate{CrashUpdate::Kind::State,
                    {"c2", RP::Cashed, 100, 1031, 1.3195079107728942, 131, 1.98, 131, RR::Cashed}},
        CrashUpdate{CrashUpdate::Kind::Busted, {"c3", RP::Crashed, 7, 0, 1.98, 13, 1.98, 0, RR::Crashed}},
        replies::BlackjackUpdate{hand_dealt},
        replies::BlackjackUpdate{{"b2", HP::Done, {"AS", "KH"}, {"9D", "7C"}, 21, 16, 10, 10, 990, {}, HR::Blackjack, 25}},
        replies::History{},
        replies::History{{play("p1", R"({"reels":"CCCCCCCCCCCCCCC","win_lines":"1,2"})", 7, "h1")}},
        replies::History{{play("p2", R"({"nested":{"list":[1,2.5,null,true]},"text":"a \"q\" \u00e9"})", std::nullopt,
                               std::nullopt),
                          play("p1", "{}", u64_max, "h1")}},
        replies::Fairness{"h", "c", 0, 1, std::nullopt},
        replies::Fairness{"h", "client \"seed\"", u64_max, 1, "next"},
        replies::FairnessReveal{"seed", "h", "c", 42, "next", "next client"},
        replies::Verify{"s", "slots", "h", "c", 3, 1, std::nullopt},
        replies::Verify{"s", "roulette", "h", "c", u64_max, 1, "seed"},
    };
    for (const auto& value : values) {
        const std::string line = written(value);
        auto read = replies::parse_reply(line);
        ASSERT_TRUE(read) << line << ": " << read.error();
        // Compares whole variants, so a line read as another alternative is unequal even if its
        // fields look alike.
        EXPECT_EQ(*read, value) << line;
    }
}

TEST(Replies, EachTagIsWrittenAsItsExactBytes) {
    struct Case {
        replies::Reply value;
        std::string line;
    };
    // These strings are the wire format, so a changed one means clients and servers of different
    // builds may no longer understand each other. A newline in a name is written as a backslash
    // and n, which keeps a reply on one line, and empty lists become "-". The JSON fields have a
    // fixed order of their own, while the keys inside a play's details come out sorted: b, a goes
    // in and a, b comes out.
    const Case cases[] = {
        {replies::Pong{}, "PONG"},
        {replies::Registered{"alice"}, "REGISTERED alice"},
        {replies::LoggedIn{"al\nice"}, "OK al\\nice"},
        {replies::Info{"alice", 12, -3}, "INFO alice 12 -3"},
        {replies::GameList{{{"crash", "Crash"}, {"slots", "Slots"}}}, "GAME_LIST crash:Crash,slots:Slots"},
        {replies::GameInfo{"crash", "Crash", "Cash out in time."}, "GAME_INFO crash Crash Cash out in time."},
        {replies::GameResult{"s", 20, 10, 1010, "CLOGDCLOGDCLOGD", "win", {2, 5}, {5, 6, 7}},
         "GAME_RESULT s 20 10 1010 CLOGDCLOGDCLOGD win 2,5 5,6,7"},
        {replies::GameResult{"s", 0, 10, 990, "CLOGDCLOGDCLOGD", "none", {}, {}},
         "GAME_RESULT s 0 10 990 CLOGDCLOGDCLOGD none - -"},
        {replies::RouletteResult{"r", 360, 10, 1350, 17, "black",
                                 bets_of({{quorsa::roulette::BetTarget::straight(17), 10}})},
         R"(ROULETTE_RESULT r 360 10 1350 17 black {"chips":[{"target":{"bet":"straight","number":17},"amount":10}]})"},
        {CrashUpdate{CrashUpdate::Kind::Start, crash_running},
         R"(CRASH_START {"session_id":"c1","phase":"running","bet":100,"balance":900,"multiplier":1.0,)"
         R"("potential":100,"crash_point":null,"payout":0,"result":"playing"})"},
        {replies::BlackjackUpdate{hand_dealt},
         R"(BLACKJACK_STATE {"session_id":"b1","phase":"player","player":["9H","7C"],"dealer":["KS","?"],)"
         R"("player_total":16,"dealer_total":10,"bet":20,"base_bet":20,"balance":980,"actions":["hit","stand"],)"
         R"("result":"playing","winnings":0})"},
        {replies::History{{play("p1", R"({"b":1,"a":"x"})", 7, "h1"), play("p0", "{}", std::nullopt, std::nullopt)}},
         R"(HISTORY [{"session_id":"p1","game_type":"slots","bet_amount":10,"winnings":0,"balance_after":990,)"
         R"("details":{"a":"x","b":1},"created_at":"2026-01-02 03:04:05","nonce":7,"server_seed_hash":"h1"},)"
         R"({"session_id":"p0","game_type":"slots","bet_amount":10,"winnings":0,"balance_after":990,)"
         R"("details":{},"created_at":"2026-01-02 03:04:05","nonce":null,"server_seed_hash":null}])"},
        {replies::Fairness{"h", "c", 4, 1, "n"},
         R"(FAIRNESS {"server_seed_hash":"h","client_seed":"c","nonce":4,"version":1,"next_server_seed_hash":"n"})"},
        {replies::FairnessReveal{"s", "h", "c", 4, "n", "nc"},
         R"(FAIRNESS_REVEAL {"server_seed":"s","server_seed_hash":"h","client_seed":"c","nonce":4,)"
         R"("next_server_seed_hash":"n","next_client_seed":"nc"})"},
        {replies::Verify{"x", "slots", "h", "c", 4, 1, std::nullopt},
         R"(VERIFY {"session_id":"x","game_type":"slots","server_seed_hash":"h","client_seed":"c","nonce":4,)"
         R"("version":1,"server_seed":null})"},
    };
    for (const auto& test : cases) EXPECT_EQ(written(test.value), test.line);
}

// Runs one account through the four games with the draws fixed, so that each balance follows from
// the one before: 1000, 1690, 1796, 1696, 1827, 1807. The order of the requests matters, and a
// step put in between shifts the numbers after it.
TEST_F(CoreTest, EveryReplyOfTheServerReadsBackAsItsValues) {
    auto registry = games::registry::GameRegistry::with_defaults();
    // Games put in under existing names replace the defaults, as the GAME_LIST below still has
    // four entries. Slots then show cherries in all the cells, and roulette draws 36.
    registry.insert("slots",
                    std::make_shared<games::slots::SlotsGame>(games::slots::SlotsGame::with_grid("CCCCCCCCCCCCCCC")));
    registry.insert("roulette", std::make_shared<games::roulette::RouletteGame>(std::uint8_t{36}));
    // The uniform value 0.5 leads to the crash point 1.98 checked below. From the deck the player
    // gets the first and third cards, 9H and 7C, and the dealer shows the second, KS.
    auto c = make_core(registry).with_crash_uniform(0.5).with_blackjack_deck({"9H", "KS", "7C", "5D", "2C"});
    // Starts without a name and is passed to each request, so the login made by AUTH holds for
    // those after it.
    core::CurrentUser user;
    const auto reply = [&](const std::string& line) { return c.handle_message(user, line); };

    EXPECT_EQ(parsed_as<replies::Pong>(reply("PING")), replies::Pong{});
    EXPECT_EQ(parsed_as<replies::Echo>(reply("HELLO there")), replies::Echo{"HELLO there"});
    // Must come before AUTH, as it checks the refusal given to a connection with no user.
    EXPECT_EQ(parsed_as<replies::Error>(reply("INFO")), replies::Error{"Not logged in"});
    EXPECT_EQ(parsed_as<replies::Registered>(reply("REGISTER alice pw")), replies::Registered{"alice"});
    EXPECT_EQ(parsed_as<replies::LoggedIn>(reply("AUTH alice pw")), replies::LoggedIn{"alice"});
    // The id is read from the database, so the test does not depend on which number the account
    // was given.
    const auto id = query_int("SELECT account_id FROM users WHERE username = 'alice'");
    EXPECT_EQ(parsed_as<replies::Info>(reply("INFO")), (replies::Info{"alice", id, 1000}));
    EXPECT_EQ(parsed_as<replies::GameList>(reply("GAME_LIST")),
              (replies::GameList{
                  {{"blackjack", "Blackjack"}, {"crash", "Crash"}, {"roulette", "Roulette"}, {"slots", "Slots"}}}));
    EXPECT_EQ(parsed_as<replies::GameInfo>(reply("GAME_INFO crash")),
              (replies::GameInfo{"crash", "Crash", "Crash: cash out before the multiplier crashes."}));
    EXPECT_EQ(
        parsed_as<replies::GameInfo>(reply("GAME_INFO slots")),
        (replies::GameInfo{"slots", "Slots", "5 reels x 3 rows, 5 paylines. Match 3, 4 or 5 symbols from the left."}));

    const auto slots = parsed_as<replies::GameResult>(reply("PLAY_START slots 10"));
    // A session id differs from run to run, so its length is checked, 36 as for a UUID in text
    // form, and the id is then put into the expected value.
    EXPECT_EQ(slots.session_id.size(), 36u);
    // The balance is 1000 - 10 + 700 = 1690, with all five lines and all fifteen cells winning.
    EXPECT_EQ(slots, (replies::GameResult{slots.session_id,
                                          700,
                                          10,
                                          1690,
                                          "CCCCCCCCCCCCCCC",
                                          "mega",
                                          {1, 2, 3, 4, 5},
                                          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}));

    quorsa::roulette::Bets bets;
    bets.add(quorsa::roulette::BetTarget::outside(quorsa::roulette::Outside::Red), 4);
    bets.add(quorsa::roulette::BetTarget::split(35, 36), 6);
    const auto roulette = parsed_as<replies::RouletteResult>(reply("PLAY_START roulette 10 " + bets.to_json()));
    // Red pays 8 and the split 108 on the number 36, so the balance goes from 1690 to 1690 - 10 +
    // 116 = 1796.
    EXPECT_EQ(roulette, (replies::RouletteResult{roulette.session_id, 116, 10, 1796, 36, "red", bets}));

    const auto start = parsed_as<CrashUpdate>(reply("PLAY_START crash 100"));
    EXPECT_EQ(start.kind, CrashUpdate::Kind::Start);
    // The stake is taken at the start, 1796 - 100 = 1696, and the crash point is not told while
    // the round runs.
    EXPECT_EQ(start.state,
              (CrashState{start.state.session_id, RP::Running, 100, 1696, 1.0, 100, std::nullopt, 0, RR::Playing}));
    // Two seconds bring the multiplier to about 1.3195, still below the crash point of 1.98, so
    // the cash-out succeeds.
    clock_->advance(2.0);
    const auto cashed = parsed_as<CrashUpdate>(reply("CRASH_CASHOUT " + start.state.session_id));
    EXPECT_EQ(cashed.kind, CrashUpdate::Kind::State);
    EXPECT_EQ(cashed.state.phase, RP::Cashed);
    // 100 x 1.3195 is 131.95, and the part below one is dropped. The balance becomes 1696 + 131 =
    // 1827.
    EXPECT_EQ(cashed.state.payout, 131u);
    EXPECT_EQ(cashed.state.crash_point, 1.98);
    EXPECT_EQ(cashed.state.balance, 1827);

    const auto hand = parsed_as<replies::BlackjackUpdate>(reply("PLAY_START blackjack 20"));
    // The dealer's second card is sent as "?" and the total of 10 leaves it out, so a client
    // cannot work it out from the reply. The stake is already gone from the balance: 1827 - 20 =
    // 1807.
    EXPECT_EQ(hand.state, (BlackjackState{hand.state.session_id,
                                          HP::Player,
                                          {"9H", "7C"},
                                          {"KS", "?"},
                                          16,
                                          10,
                                          20,
                                          20,
                                          1807,
                                          {"hit", "stand", "double"},
                                          HR::Playing,
                                          0}));

    // The hand just dealt is still open and does not appear, so the three newest entries are the
    // crash round, the roulette spin and the slots play.
    const auto history = parsed_as<replies::History>(reply("HISTORY 3"));
    ASSERT_EQ(history.plays.size(), 3u);
    EXPECT_EQ(history.plays[0].session_id, cashed.state.session_id);
    EXPECT_EQ(history.plays[0].game_type, "crash");
    EXPECT_EQ(history.plays[0].bet_amount, 100);
    EXPECT_EQ(history.plays[0].winnings, 131);
    EXPECT_EQ(history.plays[0].balance_after, 1827);
    EXPECT_EQ(history.plays[0].details.at("phase"), "cashed");
    // Compared with the stored text itself, as the time of the play is not known beforehand.
    EXPECT_EQ(history.plays[0].created_at,
              query_text("SELECT created_at FROM plays WHERE session_id = '" + cashed.state.session_id + "'"));
    EXPECT_EQ(history.plays[1].session_id, roulette.session_id);
    EXPECT_EQ(history.plays[2].session_id, slots.session_id);
    EXPECT_EQ(history.plays[2].details.at("reels"), "CCCCCCCCCCCCCCC");
    // The limit keeps the newest play and drops older ones.
    EXPECT_EQ(parsed_as<replies::History>(reply("HISTORY 1")).plays, std::vector{history.plays[0]});
}

// A line that begins with a known tag but does not fit its format must be an error and not an
// Echo, or a client would take a broken reply for plain text.
TEST(Replies, MalformedLinesAreErrorsThatNameTheirTag) {
    // Among them are values that are well formed but out of range: payline 6 of 5, cell 15 where
    // the last is 14, roulette number 37, a total of 256, and a stake above the largest 64-bit
    // number. Others contradict themselves, such as 36 called black when it is red, or a
    // session_id given twice.
    const char* lines[] = {
        "PONG extra",
        "REGISTERED",
        "REGISTERED two words",
        "OK",
        "INFO alice 12",
        "INFO alice x 1000",
        "INFO alice 12 1000 more",
        "GAME_LIST",
        "GAME_LIST slots",
        "GAME_LIST slots:Slots,:Nameless",
        "GAME_INFO slots",
        "GAME_INFO dice Dice",
        "GAME_RESULT s 0 10 990 CCCCCCCCCCCCCCC none -",
        "GAME_RESULT s -1 10 990 CCCCCCCCCCCCCCC none - -",
        "GAME_RESULT s 0 10 99x CCCCCCCCCCCCCCC none - -",
        "GAME_RESULT s 0 10 990 CCCCCCCCCCCCCCC win 6 0",
        "GAME_RESULT s 0 10 990 CCCCCCCCCCCCCCC win 1 0,15",
        "GAME_RESULT s 0 10 990 CCCCCCCCCCCCCCC win 1, -",
        "GAME_RESULT  0 10 990 CCCCCCCCCCCCCCC none - -",
        "GAME_RESULT s 0 99999999999999999999 990 CCCCCCCCCCCCCCC none - -",
        "ROULETTE_RESULT s 0 10 990 37 black {\"chips\":[]}",
        "ROULETTE_RESULT s 0 10 990 36 black {\"chips\":[]}",
        "ROULETTE_RESULT s 0 10 990 36 red {}",
        "ROULETTE_RESULT s 0 10 990 36 red",
        "CRASH_START",
        "CRASH_START {}",
        "CRASH_START []",
        "CRASH_STATE {\"session_id\":\"s\"",
        "CRASH_BUSTED {\"session_id\":\"s\",\"phase\":\"crashed\",\"bet\":-1,\"balance\":0,\"multiplier\":1.0,"
        "\"potential\":0,\"crash_point\":1.0,\"payout\":0,\"result\":\"crashed\"}",
        "CRASH_STATE {\"session_id\":\"s\",\"session_id\":\"t\",\"phase\":\"crashed\",\"bet\":1,\"balance\":0,"
        "\"multiplier\":1.0,\"potential\":0,\"crash_point\":1.0,\"payout\":0,\"result\":\"crashed\"}",
        "BLACKJACK_STATE {\"session_id\":\"s\"}",
        "BLACKJACK_STATE {\"session_id\":\"s\",\"phase\":\"done\",\"player\":[\"9H\"],\"dealer\":[1],"
        "\"player_total\":9,\"dealer_total\":0,\"bet\":1,\"base_bet\":1,\"balance\":0,\"actions\":[],"
        "\"result\":\"lose\",\"winnings\":0}",
        "BLACKJACK_STATE {\"session_id\":\"s\",\"phase\":\"done\",\"player\":[\"9H\"],\"dealer\":[],"
        "\"player_total\":256,\"dealer_total\":0,\"bet\":1,\"base_bet\":1,\"balance\":0,\"actions\":[],"
        "\"result\":\"lose\",\"winnings\":0}",
        "HISTORY",
        "HISTORY {}",
        "HISTORY [1]",
        "HISTORY [{\"session_id\":\"s\",\"game_type\":\"slots\",\"bet_amount\":1,\"winnings\":0,"
        "\"balance_after\":999,\"details\":\"{}\",\"created_at\":\"2026-01-01 00:00:00\"}]",
        "HISTORY [{\"session_id\":\"s\",\"game_type\":\"slots\",\"bet_amount\":1,\"winnings\":0,"
        "\"balance_after\":999,\"details\":{}}]",
        "HISTORY [] trailing",
    };
    for (const char* line : lines) {
        auto reply = replies::parse_reply(line);
        // Stops at the first line that is accepted, since error() below may be asked only of a
        // failed result.
        ASSERT_FALSE(reply) << line << " read as alternative " << reply->index();
        // For a line of one word find gives npos, and substr then takes the whole line, so "OK" is
        // its own tag.
        const std::string_view tag = std::string_view(line).substr(0, std::string_view(line).find(' '));
        EXPECT_TRUE(reply.error().starts_with(std::string(tag) + ": ")) << reply.error();
    }
}

TEST(Replies, LinesWithoutATagAreEchoesAndErrorsKeepTheirText) {
    struct Case {
        const char* line;
        replies::Reply expected;
    };
    // The near misses of the list above. Tags count only as whole words in capitals, so "ping" and
    // "PONGS" are echoes, and an echo keeps its double and trailing spaces. A trailing space makes
    // an empty last field: "OK " is a login with an empty name, while "OK" is an error. In the
    // same way two spaces before "none" stand for empty reels.
    const Case cases[] = {
        {"", replies::Echo{""}},
        {"ping", replies::Echo{"ping"}},
        {"PONGS", replies::Echo{"PONGS"}},
        {"HELLO  world ", replies::Echo{"HELLO  world "}},
        {"ERROR", replies::Error{""}},
        {"ERROR Unknown game type: poker", replies::Error{"Unknown game type: poker"}},
        {"OK ", replies::LoggedIn{""}},
        {"GAME_INFO dice Dice ", replies::GameInfo{"dice", "Dice", ""}},
        {"GAME_RESULT s 0 5 995  none - -", replies::GameResult{"s", 0, 5, 995, "", "none", {}, {}}},
    };
    for (const auto& test : cases) {
        auto reply = replies::parse_reply(test.line);
        ASSERT_TRUE(reply) << test.line << ": " << reply.error();
        EXPECT_EQ(*reply, test.expected) << test.line;
    }
}

TEST(Replies, SlotsLinesReadOffTheGrid) {
    // Line 2 (middle) holds Seven on reels 1 to 3 and Cherry on reel 4; no other line wins.
    const auto grid = replies::slots_grid("CSLOSGLSCCCCDSO");
    ASSERT_TRUE(grid);
    const auto middle = replies::line_win(*grid, 2, 10);
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->line->name, "middle");
    EXPECT_EQ(middle->symbol.meaning, "Seven");
    // The run is counted from the left and stops at the cherry on reel 4, so the Seven on reel 5
    // does not add to it.
    EXPECT_EQ(middle->run, 3u);
    EXPECT_EQ(middle->paid, 100u);
    EXPECT_FALSE(replies::line_win(*grid, 1, 10));
    // Lines are numbered from 1 to 5. The numbers on either side, 0 and 6, give no win instead of
    // reading outside the table.
    EXPECT_FALSE(replies::line_win(*grid, 0, 10));
    EXPECT_FALSE(replies::line_win(*grid, 6, 10));
    // One letter short of the fifteen cells. The next string has the right length but ends in a
    // letter that is not a symbol.
    EXPECT_FALSE(replies::slots_grid("CSLOSGLSCCCCDS"));
    EXPECT_FALSE(replies::slots_grid("CSLOSGLSCCCCDSx"));
}
