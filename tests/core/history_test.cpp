// HISTORY: the player's recent plays, newest first, as compact JSON objects.
#include <nlohmann/json.hpp>

#include "core/fixture.hpp"
#include "protocol.hpp"

using namespace quorsa::testing;

namespace {

// The expected error lines are spelled out in full because the tests compare whole replies. This
// one belongs to a line with more than two arguments, whatever they are.
constexpr const char* format_error =
    "ERROR Invalid HISTORY format. Usage: HISTORY [count] [offset] (count 1-50, offset 0 or more)";
// Also the answer when both arguments are bad: "HISTORY 0 0" and "HISTORY  5" are reported by
// their count.
constexpr const char* count_error = "ERROR Invalid count. Usage: HISTORY [count] [offset] (count 1-50, offset 0 or more)";
// Reached only with a valid count, as in "HISTORY 5 -1".
constexpr const char* offset_error =
    "ERROR Invalid offset. Usage: HISTORY [count] [offset] (count 1-50, offset 0 or more)";

}  // namespace

class HistoryTest : public CoreTest {
protected:
    // A crash play of `user` that paid twice its bet, written straight into the ledger.
    void insert_play(const std::string& session, const std::string& user, std::int64_t bet, const std::string& details,
                     const std::string& created_at) {
        // The statement is built by joining strings, so no argument may contain a single quote.
        // Winnings are 2 * bet and balance_after is 1000 + bet: a bet of 40 gives 80 and 1040. The
        // user's own balance is left alone, and nonce and server_seed_hash are not set, so HISTORY
        // lists them as null.
        exec(
            "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details, "
            "created_at) VALUES ('" +
            session + "', '" + user + "', 'crash', " + std::to_string(bet) + ", " + std::to_string(2 * bet) + ", " +
            std::to_string(1000 + bet) + ", '" + details + "', '" + created_at + "')");
    }
};

// The table pins the order of the checks: number of arguments, login, count, offset. "HISTORY 1 2
// 3" gets the format error even without a login, while "HISTORY x" without one is told to log in
// before its count is looked at.
TEST_F(HistoryTest, ArityComesBeforeTheLoginTheCountIsOneToFiftyAndTheOffsetZeroOrMore) {
    auto c = make_core();
    struct Case {
        const char* line;
        bool logged_in;
        const char* reply;  // nullptr: a HISTORY reply
    };
    // Some rows turn on single characters. Two spaces in "HISTORY  5" make the count empty, and
    // the trailing space in "HISTORY 5 " makes the offset empty; both are errors, not defaults. A
    // leading plus is accepted but "-0" is not. The largest signed 64-bit number is a valid
    // offset, and a longer one is refused. The command is case-sensitive: "history" comes back as
    // it was sent.
    const Case cases[] = {
        {"HISTORY 1 2 3", false, format_error},
        {"HISTORY 1 2 3", true, format_error},
        {"HISTORY a b c d e", true, format_error},
        {"HISTORY 1 2", false, "ERROR Not logged in"},
        {"HISTORY  5", true, count_error},
        {"HISTORY", false, "ERROR Not logged in"},
        {"HISTORY 5", false, "ERROR Not logged in"},
        {"HISTORY x", false, "ERROR Not logged in"},
        {"HISTORY 0", true, count_error},
        {"HISTORY 51", true, count_error},
        {"HISTORY -1", true, count_error},
        {"HISTORY x", true, count_error},
        {"HISTORY 1.5", true, count_error},
        {"HISTORY 99999999999999999999", true, count_error},
        {"HISTORY 0 0", true, count_error},
        {"HISTORY 5 -1", true, offset_error},
        {"HISTORY 5 -0", true, offset_error},
        {"HISTORY 5 x", true, offset_error},
        {"HISTORY 5 1.5", true, offset_error},
        {"HISTORY 5 ", true, offset_error},
        {"HISTORY 5 99999999999999999999", true, offset_error},
        {"HISTORY 5 0", true, nullptr},
        {"HISTORY 5 +00", true, nullptr},
        {"HISTORY 5 9223372036854775807", true, nullptr},
        {"HISTORY", true, nullptr},
        {"HISTORY 1", true, nullptr},
        {"HISTORY 50", true, nullptr},
        {"HISTORY +7", true, nullptr},
        {"history", true, "history"},
    };
    // Alice has no plays, so each accepted line must answer with the empty list, whatever its
    // count and offset.
    auto alice = login(c, "alice");
    for (const auto& test : cases) {
        core::CurrentUser nobody;
        // A fresh empty user for each row keeps one logged-out row from affecting the next.
        auto& user = test.logged_in ? alice : nobody;
        const std::string reply = c.handle_message(user, test.line);
        if (test.reply) {
            EXPECT_EQ(reply, test.reply) << test.line;
        } else {
            EXPECT_EQ(reply, "HISTORY []") << test.line;
        }
    }
}

// Newest means last inserted, not latest created_at: s4 has the earliest time but comes first.
TEST_F(HistoryTest, ListsTheStoredRowsNewestFirstWithDetailsAsObjects) {
    auto c = make_core();
    auto alice = login(c, "alice");
    insert_play("s1", "alice", 10, R"({"phase":"cashed","multiplier":1.5,"payout":15})", "2026-01-02 03:04:05");
    insert_play("s2", "bob", 20, "{}", "2026-01-02 03:04:06");
    insert_play("s3", "alice", 30, R"({"z":1,"a":{"nested":[1,"x"]},"m":null})", "2026-01-02 03:04:07");
    // A details text that is no object is listed as an empty object.
    insert_play("s4", "alice", 40, "not json", "2026-01-01 00:00:00");

    // The whole reply is compared as text, which also pins the order of the fields and that the
    // details keep the key order they were stored with (z, a, m). Bob's s2 lies between alice's
    // rows and must not show.
    EXPECT_EQ(c.handle_message(alice, "HISTORY"),
              "HISTORY ["
              R"({"session_id":"s4","game_type":"crash","bet_amount":40,"winnings":80,"balance_after":1040,)"
              R"("details":{},"created_at":"2026-01-01 00:00:00","nonce":null,"server_seed_hash":null},)"
              R"({"session_id":"s3","game_type":"crash","bet_amount":30,"winnings":60,"balance_after":1030,)"
              R"("details":{"z":1,"a":{"nested":[1,"x"]},"m":null},"created_at":"2026-01-02 03:04:07","nonce":null,"server_seed_hash":null},)"
              R"({"session_id":"s1","game_type":"crash","bet_amount":10,"winnings":20,"balance_after":1010,)"
              R"("details":{"phase":"cashed","multiplier":1.5,"payout":15},"created_at":"2026-01-02 03:04:05","nonce":null,"server_seed_hash":null}])");
    EXPECT_EQ(c.handle_message(alice, "HISTORY 1"),
              "HISTORY ["
              R"({"session_id":"s4","game_type":"crash","bet_amount":40,"winnings":80,"balance_after":1040,)"
              R"("details":{},"created_at":"2026-01-01 00:00:00","nonce":null,"server_seed_hash":null}])");
}

TEST_F(HistoryTest, PlaysOverTheWireComeBackNewestFirstUpToTheCount) {
    auto c = make_core();
    auto alice = login(c, "alice");
    // The bets add up to 78, well within the starting balance of 1000. Each bet is one more than
    // the nonce it is played at, so a bet identifies its play in all the checks below.
    for (int bet = 1; bet <= 12; ++bet) {
        ASSERT_TRUE(c.handle_message(alice, "PLAY_START slots " + std::to_string(bet)).starts_with("GAME_RESULT "));
    }
    // Read once after the plays: no seed is rotated in this test, so all twelve plays share this
    // hash.
    const std::string seed_hash =
        nlohmann::json::parse(record_of(c.handle_message(alice, "FAIRNESS")))["server_seed_hash"];
    // Checks every field rule on each listed play and returns the bets in reply order, so that the
    // callers compare only order and paging. It uses EXPECT throughout because ASSERT cannot be
    // used in a function that returns a value.
    const auto bets_of = [&](const std::string& line) {
        std::vector<std::int64_t> bets;
        EXPECT_TRUE(line.starts_with("HISTORY ")) << line;
        // The ordered type keeps the keys as they were sent, which the comparison of key names
        // needs. With exceptions off, a malformed reply fails the array check instead of throwing.
        const auto plays = nlohmann::ordered_json::parse(record_of(line), nullptr, false);
        EXPECT_TRUE(plays.is_array()) << line;
        for (const auto& play : plays) {
            std::vector<std::string> keys;
            for (const auto& [key, value] : play.items()) keys.push_back(key);
            EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "game_type", "bet_amount", "winnings",
                                                      "balance_after", "details", "created_at", "nonce",
                                                      "server_seed_hash"}));
            // The play's fairness inputs: the bets were 1, 2, ... at nonces 0, 1, ...
            EXPECT_EQ(play["nonce"], play["bet_amount"].get<std::int64_t>() - 1);
            EXPECT_EQ(play["server_seed_hash"], seed_hash);
            EXPECT_TRUE(play["details"].is_object());
            EXPECT_EQ(play["details"]["reels"].get<std::string>().size(), 15u);
            const auto session = play["session_id"].get<std::string>();
            // The time of a real play is not known beforehand, so it is compared with the stored
            // row, found by its session id.
            EXPECT_EQ(play["created_at"],
                      query_text("SELECT created_at FROM plays WHERE session_id = '" + session + "'"));
            bets.push_back(play["bet_amount"].get<std::int64_t>());
        }
        return bets;
    };
    // Without a count the reply holds ten plays, so bets 2 and 1 are left out.
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY")),
              (std::vector<std::int64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY 3")), (std::vector<std::int64_t>{12, 11, 10}));
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY 50")).size(), 12u);
    // Pages: `count` plays after the `offset` newest.
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY 5 0")), (std::vector<std::int64_t>{12, 11, 10, 9, 8}));
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY 5 5")), (std::vector<std::int64_t>{7, 6, 5, 4, 3}));
    // Only two plays remain after the ten newest: a page past the end is shortened, not refused.
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY 5 10")), (std::vector<std::int64_t>{2, 1}));
    // An offset equal to the number of plays is valid and gives an empty list.
    EXPECT_EQ(c.handle_message(alice, "HISTORY 5 12"), "HISTORY []");
    EXPECT_EQ(bets_of(c.handle_message(alice, "HISTORY 1 11")), (std::vector<std::int64_t>{1}));
}

// Plays with large records: each reply holds the newest plays that fit in
// max_history_reply_bytes, and paging on by the number received lists every
// play once, in order.
TEST_F(HistoryTest, AReplyHoldsTheNewestPlaysThatFitAndPagesGoOnWithAnOffset) {
    auto c = make_core();
    auto alice = login(c, "alice");
    const std::string filler(30'000, 'x');
    // Fewer than the largest count of 50, so a page that ends early was cut by its size and not by
    // the count.
    constexpr int plays = 47;
    for (int i = 1; i <= plays; ++i) {
        // Ids s101 to s147 have one length, so the entries differ in size by a byte at most. All
        // share one created_at, so the time cannot supply the order.
        insert_play("s" + std::to_string(100 + i), "alice", i, R"({"filler":")" + filler + R"("})",
                    "2026-01-02 03:04:05");
    }
    std::vector<std::int64_t> listed;
    std::vector<std::size_t> page_sizes;
    for (int offset = 0; offset < plays;) {
        const std::string reply = c.handle_message(alice, "HISTORY 50 " + std::to_string(offset));
        ASSERT_TRUE(reply.starts_with("HISTORY [")) << reply.substr(0, 100);
        EXPECT_LE(reply.size(), core::max_history_reply_bytes);
        const auto page = nlohmann::json::parse(record_of(reply));
        // Must stop the test: an empty page would leave the offset where it is and the loop would
        // never end.
        ASSERT_FALSE(page.empty());
        for (const auto& play : page) {
            listed.push_back(play["bet_amount"].get<std::int64_t>());
            EXPECT_EQ(play["details"]["filler"], filler);
        }
        // The next play would not have fitted.
        if (offset + static_cast<int>(page.size()) < plays) {
            // The average entry size stands in for the size of the next play, which works because
            // the entries are almost equally long. Adding one more must go over the limit, so a
            // page that stopped too early fails here.
            EXPECT_GT(reply.size() + reply.size() / page.size(), core::max_history_reply_bytes);
        }
        page_sizes.push_back(page.size());
        offset += static_cast<int>(page.size());
    }
    std::vector<std::int64_t> expected;
    for (int i = plays; i >= 1; --i) expected.push_back(i);
    // Equality with 47 down to 1 shows that no play is skipped or repeated where two pages meet.
    EXPECT_EQ(listed, expected);
    // Guards the test itself: if everything fitted in one reply, paging would not have been tried.
    EXPECT_GT(page_sizes.size(), 1u);
    EXPECT_EQ(c.handle_message(alice, "HISTORY 50 47"), "HISTORY []");
}

// A record too large for any reply (no game writes one) is listed without
// its details rather than stopping the pages at it.
TEST_F(HistoryTest, APlayLargerThanAReplyIsListedWithoutItsDetails) {
    auto c = make_core();
    auto alice = login(c, "alice");
    insert_play("s1", "alice", 1, "{}", "2026-01-02 03:04:05");
    // The filler alone is as long as the largest reply, so the entry cannot fit with its details
    // even on its own.
    insert_play("s2", "alice", 2, R"({"filler":")" + std::string(core::max_history_reply_bytes, 'x') + R"("})",
                "2026-01-02 03:04:06");
    insert_play("s3", "alice", 3, "{}", "2026-01-02 03:04:07");
    const std::string entry_1 =
        R"({"session_id":"s1","game_type":"crash","bet_amount":1,"winnings":2,"balance_after":1001,)"
        R"("details":{},"created_at":"2026-01-02 03:04:05","nonce":null,"server_seed_hash":null})";
    // Only the details are replaced by an empty object; the bet, winnings, balance and time stay.
    const std::string entry_2 =
        R"({"session_id":"s2","game_type":"crash","bet_amount":2,"winnings":4,"balance_after":1002,)"
        R"("details":{},"created_at":"2026-01-02 03:04:06","nonce":null,"server_seed_hash":null})";
    const std::string entry_3 =
        R"({"session_id":"s3","game_type":"crash","bet_amount":3,"winnings":6,"balance_after":1003,)"
        R"("details":{},"created_at":"2026-01-02 03:04:07","nonce":null,"server_seed_hash":null})";
    // The page ends before s2, although s1 behind it would fit. A page never skips a play, since
    // the next offset is counted from the number of plays received.
    EXPECT_EQ(c.handle_message(alice, "HISTORY"), "HISTORY [" + entry_3 + "]");
    // The ledger reads no further than the large one.
    EXPECT_EQ(c.handle_message(alice, "HISTORY 10 1"), "HISTORY [" + entry_2 + "]");
    EXPECT_EQ(c.handle_message(alice, "HISTORY 10 2"), "HISTORY [" + entry_1 + "]");
}

// The largest record a play can have, a roulette bet list as long as a line
// can carry, fits in one reply whole.
TEST_F(HistoryTest, TheLargestRouletteRecordFitsInOneReply) {
    auto c = make_core();
    auto alice = login(c, "alice");
    const std::string chip = R"({"target":{"bet":"dozen","index":0},"amount":1})";
    const std::string head = "PLAY_START roulette ";
    std::string bets = R"({"chips":[)" + chip;
    std::size_t chips = 1;
    // Room for the bet amount (at most four digits here) and the spaces.
    while (head.size() + 6 + bets.size() + 1 + chip.size() + 2 <= quorsa::protocol::max_line_bytes) {
        // The loop condition counts this comma as 1 and the closing "]}" as 2, so the finished
        // line stays within the limit.
        bets += "," + chip;
        ++chips;
    }
    bets += "]}";
    // Each chip stakes 1, so the total bet is the number of chips, which may be more than the 1000
    // a new account starts with.
    exec("UPDATE users SET balance = 100000 WHERE username = 'alice'");
    const std::string line = head + std::to_string(chips) + " " + bets;
    ASSERT_LE(line.size(), quorsa::protocol::max_line_bytes);
    ASSERT_TRUE(c.handle_message(alice, line).starts_with("ROULETTE_RESULT ")) << chips;
    const std::string reply = c.handle_message(alice, "HISTORY 1");
    EXPECT_LE(reply.size(), core::max_history_reply_bytes);
    // Parsing fails if the reply was cut short.
    const auto page = nlohmann::json::parse(record_of(reply));
    ASSERT_EQ(page.size(), 1u);
    // Compared with the stored text, so a record listed without its details would fail. Only one
    // play exists, hence no WHERE.
    EXPECT_EQ(page[0]["details"], nlohmann::json::parse(query_text("SELECT details FROM plays")));
}

TEST_F(HistoryTest, TheQueryReadsTheUsernameIndexWithoutSorting) {
    auto c = make_core();  // init_db has run on this file
    // SQLite only describes the plan here and does not run the query, so the parameters can stay
    // unbound and the table empty.
    auto plan = probe_->prepare(
        "EXPLAIN QUERY PLAN SELECT session_id FROM plays WHERE username = ?1 ORDER BY rowid DESC LIMIT ?2");
    ASSERT_TRUE(plan);
    std::string steps;
    for (;;) {
        auto step = plan->step();
        ASSERT_TRUE(step);
        if (*step == db::Step::Done) break;
        // Column 3 of the plan is its readable description, one row per step.
        steps += plan->column_text(3).value_or("") + "\n";
    }
    // Entries of an index on username are kept in rowid order for equal names, so reading them
    // backwards already gives the newest first.
    EXPECT_NE(steps.find("USING INDEX"), std::string::npos) << steps;
    // SQLite names a temporary B-tree in the plan when it has to sort, which would mean reading
    // all of a player's plays to return a few.
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}
