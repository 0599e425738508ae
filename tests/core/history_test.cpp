// HISTORY: the player's recent plays, newest first, as compact JSON objects.
#include <nlohmann/json.hpp>

#include "core/fixture.hpp"

using namespace quorsa::testing;

namespace {

constexpr const char* format_error = "ERROR Invalid HISTORY format. Usage: HISTORY [count]";
constexpr const char* count_error = "ERROR Invalid count. Usage: HISTORY [count]";

}  // namespace

class HistoryTest : public CoreTest {
protected:
    // A crash play of `user` that paid twice its bet, written straight into the ledger.
    void insert_play(const std::string& session, const std::string& user, std::int64_t bet, const std::string& details,
                     const std::string& created_at) {
        exec(
            "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details, "
            "created_at) VALUES ('" +
            session + "', '" + user + "', 'crash', " + std::to_string(bet) + ", " + std::to_string(2 * bet) + ", " +
            std::to_string(1000 + bet) + ", '" + details + "', '" + created_at + "')");
    }
};

TEST_F(HistoryTest, ArityComesBeforeTheLoginAndTheCountIsOneToFifty) {
    auto c = make_core();
    struct Case {
        const char* line;
        bool logged_in;
        const char* reply;  // nullptr: a HISTORY reply
    };
    const Case cases[] = {
        {"HISTORY 1 2", false, format_error},
        {"HISTORY 1 2", true, format_error},
        {"HISTORY  5", true, format_error},
        {"HISTORY a b c d e", true, format_error},
        {"HISTORY", false, "ERROR Not logged in"},
        {"HISTORY 5", false, "ERROR Not logged in"},
        {"HISTORY x", false, "ERROR Not logged in"},
        {"HISTORY 0", true, count_error},
        {"HISTORY 51", true, count_error},
        {"HISTORY -1", true, count_error},
        {"HISTORY x", true, count_error},
        {"HISTORY 1.5", true, count_error},
        {"HISTORY 99999999999999999999", true, count_error},
        {"HISTORY", true, nullptr},
        {"HISTORY 1", true, nullptr},
        {"HISTORY 50", true, nullptr},
        {"HISTORY +7", true, nullptr},
        {"history", true, "history"},
    };
    auto alice = login(c, "alice");
    for (const auto& test : cases) {
        core::CurrentUser nobody;
        auto& user = test.logged_in ? alice : nobody;
        const std::string reply = c.handle_message(user, test.line);
        if (test.reply) {
            EXPECT_EQ(reply, test.reply) << test.line;
        } else {
            EXPECT_EQ(reply, "HISTORY []") << test.line;
        }
    }
}

TEST_F(HistoryTest, ListsTheStoredRowsNewestFirstWithDetailsAsObjects) {
    auto c = make_core();
    auto alice = login(c, "alice");
    insert_play("s1", "alice", 10, R"({"phase":"cashed","multiplier":1.5,"payout":15})", "2026-01-02 03:04:05");
    insert_play("s2", "bob", 20, "{}", "2026-01-02 03:04:06");
    insert_play("s3", "alice", 30, R"({"z":1,"a":{"nested":[1,"x"]},"m":null})", "2026-01-02 03:04:07");
    // A details text that is no object is listed as an empty object.
    insert_play("s4", "alice", 40, "not json", "2026-01-01 00:00:00");

    EXPECT_EQ(c.handle_message(alice, "HISTORY"),
              "HISTORY ["
              R"({"session_id":"s4","game_type":"crash","bet_amount":40,"winnings":80,"balance_after":1040,)"
              R"("details":{},"created_at":"2026-01-01 00:00:00"},)"
              R"({"session_id":"s3","game_type":"crash","bet_amount":30,"winnings":60,"balance_after":1030,)"
              R"("details":{"z":1,"a":{"nested":[1,"x"]},"m":null},"created_at":"2026-01-02 03:04:07"},)"
              R"({"session_id":"s1","game_type":"crash","bet_amount":10,"winnings":20,"balance_after":1010,)"
              R"("details":{"phase":"cashed","multiplier":1.5,"payout":15},"created_at":"2026-01-02 03:04:05"}])");
    EXPECT_EQ(c.handle_message(alice, "HISTORY 1"),
              "HISTORY ["
              R"({"session_id":"s4","game_type":"crash","bet_amount":40,"winnings":80,"balance_after":1040,)"
              R"("details":{},"created_at":"2026-01-01 00:00:00"}])");
}

TEST_F(HistoryTest, PlaysOverTheWireComeBackNewestFirstUpToTheCount) {
    auto c = make_core();
    auto alice = login(c, "alice");
    for (int bet = 1; bet <= 12; ++bet) {
        ASSERT_TRUE(c.handle_message(alice, "PLAY_START slots " + std::to_string(bet)).starts_with("GAME_RESULT "));
    }
    const auto bets_of = [&](const std::string& line) {
        std::vector<std::int64_t> bets;
        EXPECT_TRUE(line.starts_with("HISTORY ")) << line;
        const auto plays = nlohmann::ordered_json::parse(record_of(line), nullptr, false);
        EXPECT_TRUE(plays.is_array()) << line;
        for (const auto& play : plays) {
            std::vector<std::string> keys;
            for (const auto& [key, value] : play.items()) keys.push_back(key);
            EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "game_type", "bet_amount", "winnings",
                                                      "balance_after", "details", "created_at"}));
            EXPECT_TRUE(play["details"].is_object());
            EXPECT_EQ(play["details"]["reels"].get<std::string>().size(), 15u);
            const auto session = play["session_id"].get<std::string>();
            EXPECT_EQ(play["created_at"],
                      query_text("SELECT created_at FROM plays WHERE session_id = '" + session + "'"));
            bets.push_back(play["bet_amount"].get<std::int64_t>());
        }
        return bets;
    };
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY")),
              (std::vector<std::int64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY 3")), (std::vector<std::int64_t>{12, 11, 10}));
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY 50")).size(), 12u);
}

TEST_F(HistoryTest, TheQueryReadsTheUsernameIndexWithoutSorting) {
    auto c = make_core();  // init_db has run on this file
    auto plan = probe_->prepare(
        "EXPLAIN QUERY PLAN SELECT session_id FROM plays WHERE username = ?1 ORDER BY rowid DESC LIMIT ?2");
    ASSERT_TRUE(plan);
    std::string steps;
    for (;;) {
        auto step = plan->step();
        ASSERT_TRUE(step);
        if (*step == db::Step::Done) break;
        steps += plan->column_text(3).value_or("") + "\n";
    }
    EXPECT_NE(steps.find("USING INDEX"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}
