/*
 * Runs the ledger's operations on each engine under test and compares the returned balance, the
 * kind of error and the stored rows with amounts worked out by hand. The database tests put rows
 * in place with raw SQL, call the ledger, and mostly go through check(), which demands unchanged
 * tables after a failure. Cases of one test share a database, so the loops reset the rows they
 * depend on before each call; rows left over would change the next result. The LedgerRules tests
 * need no database: they pin down the functions that rewrite details texts, some of which then
 * supply expected values for the database tests.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "database/backends.hpp"
#include "database/fixture.hpp"
#include "server/database/sqlite_engine.hpp"
#include "server/database/play_details.hpp"

namespace quorsa::server::database::testing {
namespace {

// The overflow cases start near this value, so that a small credit passes the end of the 64-bit
// range: max_i64 - 10, less a bet of 1, plus winnings of 100 is 89 too many.
constexpr std::int64_t max_i64 = std::numeric_limits<std::int64_t>::max();

// What an operation should do: succeed with a balance, or fail in one of
// these ways and leave every table exactly as it was.
enum class Want { Balance, InsufficientFunds, NotFound, Constraint, NotInteger };

// The balance counts only when `want` is Want::Balance. The failure constants below leave it at 0,
// and nothing compares that 0 with anything.
struct Expected {
    Want want = Want::Balance;
    std::int64_t balance = 0;
};
Expected balance(std::int64_t value) { return {Want::Balance, value}; }
constexpr Expected insufficient{Want::InsufficientFunds};
constexpr Expected not_found{Want::NotFound};
constexpr Expected constraint{Want::Constraint};
constexpr Expected not_integer{Want::NotInteger};

// Gives each test exactly two accounts, alice and bob with 1000 each, and the check() that the
// case tables run through. The amounts expected in the tests are all counted from these balances
// or from a set_balance() call.
class LedgerTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so control comes
        // back here even then. Without this line the SQL below would run on a setup that had
        // failed.
        if (HasFatalFailure()) return;
        // Removes any accounts the base class may have set up, so that user listings and snapshots
        // hold the two accounts below and no others.
        sql("DELETE FROM users");
        sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 1, 1000), "
            "('bob', 'h', 2, 1000)");
    }

    // Writes the balance past the ledger, so no play or reservation accounts for the change. The
    // name goes into the SQL text as it is and must hold no quote; for a name without an account
    // the UPDATE matches no row and changes nothing.
    void set_balance(const std::string& user, std::int64_t value) {
        sql("UPDATE users SET balance = " + std::to_string(value) + " WHERE username = '" + user + "'");
    }

    // Runs `operation`; on success checks the returned and stored balance of
    // `user`, on failure the kind of error and that nothing changed.
    void check(const std::string& user, const Expected& expected,
               const std::function<DbResult<std::int64_t>()>& operation) {
        // The snapshot has to come before the operation, and after all of the caller's
        // preparation, or a failed operation would be compared with the wrong state. The fatal
        // assertions below leave check() only: a test that calls it in a loop goes on to its own
        // checks and the next case.
        auto before = snapshot();
        auto result = operation();
        // Checked ahead of the branches because it holds for success and failure alike. An
        // operation that returned with its transaction open could show its own uncommitted changes
        // to the reads that follow.
        EXPECT_TRUE(no_open_transaction());
        if (expected.want == Want::Balance) {
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(*result, expected.balance);
            // Reads the balance again, since an operation could return the right number and store
            // another.
            EXPECT_EQ(ledger().get_balance(user), expected.balance);
            return;
        }
        ASSERT_FALSE(result.has_value()) << "unexpected balance " << *result;
        switch (expected.want) {
            case Want::InsufficientFunds:
            // The two kinds share one message, so the text alone cannot tell a missing reservation
            // or account from a balance that is too small. The kind is compared first, and the
            // text is then held to the same wording for both.
            case Want::NotFound:
                EXPECT_EQ(result.error().kind, expected.want == Want::NotFound ? DbError::Kind::NotFound
                                                                              : DbError::Kind::InsufficientFunds);
                EXPECT_EQ(result.error().text(), "Query returned no rows");
                break;
            case Want::Constraint:
                EXPECT_TRUE(is_constraint(result.error())) << result.error().text();
                break;
            case Want::NotInteger:
                EXPECT_TRUE(is_not_integer(result.error())) << result.error().text();
                break;
            // Not reached, as success returned above. With the label here the switch names each
            // value of Want, so a compiler that warns about unhandled values will point here when
            // one is added.
            case Want::Balance:
                break;
        }
        // Compares the whole snapshot and not just the user's balance, so a debit kept without its
        // play, or a change to the other account, fails here too.
        EXPECT_EQ(snapshot(), before);
    }
};

TEST_P(LedgerTest, ApplyPlay) {
    struct Case {
        std::string name;
        std::int64_t start;  // alice's balance
        std::string user;
        std::string session;  // "recorded" already has a play of bob's
        std::int64_t bet, winnings;
        Expected expected;
    };
    // The bet must be covered before the winnings count: with 99 a bet of 100 is refused although
    // it would win 3600. A win adds the full winnings after the debit, 1000 - 100 + 350 = 1250. An
    // unknown name, or one in other letter case, is reported as insufficient funds and not as not
    // found. The clash on "recorded" belongs to another user's play, so session ids are unique
    // across accounts.
    const std::vector<Case> cases = {
        {"loss", 1000, "alice", "s1", 100, 0, balance(900)},
        {"win pays stake included", 1000, "alice", "s1", 100, 350, balance(1250)},
        {"whole balance lost", 250, "alice", "s1", 250, 0, balance(0)},
        {"whole balance won", 250, "alice", "s1", 250, 500, balance(500)},
        {"bet above balance fails even when winning", 99, "alice", "s1", 100, 3600, insufficient},
        {"unknown user", 1000, "carol", "s1", 1, 0, insufficient},
        {"name is case-sensitive", 1000, "Alice", "s1", 1, 0, insufficient},
        {"session already has a play", 1000, "alice", "recorded", 100, 500, constraint},
        {"credit that would overflow", max_i64 - 10, "alice", "s1", 1, 100, not_integer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Most cases book under "s1". Without this the second of them would fail on the session id
        // of the first, whatever it meant to test.
        sql("DELETE FROM plays");
        sql("INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
            "VALUES ('recorded', 'bob', 'slots', 5, 0, 995, '{}')");
        set_balance("alice", c.start);
        check(c.user, c.expected, [&] {
            return ledger().apply_play(c.session, c.user, "slots", c.bet, c.winnings, R"({"reels":[1,2,3]})");
        });
        if (c.expected.want == Want::Balance) {
            EXPECT_EQ(play(c.session), "alice|slots|" + std::to_string(c.bet) + "|" + std::to_string(c.winnings) + "|" +
                                           std::to_string(c.expected.balance) + R"(|{"reels":[1,2,3]})");
            // Bob keeps 1000 although his recorded play says 995: that row was inserted directly
            // and moved no money. Any other amount would mean that alice's play had touched his
            // account.
            EXPECT_EQ(ledger().get_balance("bob"), 1000);
        }
    }
}

// A page of the history: `limit` plays after the `offset` newest, read no
// further than the play whose details pass the byte budget.
TEST_P(LedgerTest, RecentPlaysReadsOnePageWithinTheBudget) {
    // The creation times rise with the number, so s6 is the newest. Each details text is 100 bytes
    // long, 8 before the padding, 90 of padding and 2 after it, which makes the budgets below easy
    // to count.
    for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        sql("INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details, "
            "created_at) VALUES ('s" + n + "', 'alice', 'slots', " + n + ", 0, 1000, '" +
            R"({"pad":")" + std::string(90, 'x') + R"("})" + "', '2026-01-02 03:04:0" + n + "')");
    }
    // Bob's play is newer than all of alice's. A page that did not filter by user would start with
    // it and shift every offset by one.
    sql("INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details, "
        "created_at) VALUES ('b1', 'bob', 'slots', 1, 0, 1000, '{}', '2026-01-02 03:04:09')");
    struct Case {
        std::int64_t limit, offset;
        std::size_t budget;
        std::vector<std::string> sessions;
    };
    // A play is read while the bytes read before it do not exceed the budget. With 200 the third
    // play still comes, as exactly 200 were read; with 199 it does not. A budget of 0 therefore
    // still gives one play, and a page is not left empty by a large record. Plays skipped by the
    // offset cost nothing: counting s6 in the case of 250 would end the page after s4. An offset
    // past the last play gives an empty page, not an error.
    const std::vector<Case> cases = {
        {10, 0, 10'000, {"s6", "s5", "s4", "s3", "s2", "s1"}},
        {2, 0, 10'000, {"s6", "s5"}},
        {2, 2, 10'000, {"s4", "s3"}},
        {10, 5, 10'000, {"s1"}},
        {10, 6, 10'000, {}},
        {10, 1, 250, {"s5", "s4", "s3"}},  // 100 bytes each: 200 read before the third, 300 before the fourth
        {10, 1, 200, {"s5", "s4", "s3"}},
        {10, 1, 199, {"s5", "s4"}},
        {10, 0, 0, {"s6"}},
    };
    for (const Case& c : cases) {
        auto page = ledger().recent_plays("alice", c.limit, c.offset, c.budget);
        ASSERT_TRUE(page) << page.error().text();
        std::vector<std::string> sessions;
        for (const auto& row : *page) sessions.push_back(row.session_id);
        EXPECT_EQ(sessions, c.sessions) << c.limit << " " << c.offset << " " << c.budget;
    }
}

TEST_P(LedgerTest, AFailureAfterTheDebitLeavesNothingVisible) {
    ASSERT_TRUE(ledger().apply_play("s1", "alice", "slots", 100, 0, "{}").has_value());
    // A second ledger on the same database. The balance is read through both, so a debit left
    // uncommitted by the failed call would show as a difference between them.
    auto observer = other_ledger();
    ASSERT_TRUE(observer);
    // The debit succeeds, then the insert clashes with the recorded play.
    auto again = ledger().apply_play("s1", "alice", "roulette", 300, 1000, "{}");
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(no_open_transaction());
    // The bet of 300 is within the 900 left, so the balance guard lets it through and the session
    // id is what refuses it. A debit that stayed would show 600 here, and a booking without its
    // play 1600.
    EXPECT_EQ(observer->get_balance("alice"), 900);
    EXPECT_EQ(ledger().get_balance("alice"), 900);
    EXPECT_EQ(observer->count_plays("alice"), 1);
    EXPECT_EQ(play("s1"), "alice|slots|100|0|900|{}");
    // The connection stays usable.
    auto next = ledger().apply_play("s2", "alice", "slots", 100, 200, "{}");
    ASSERT_TRUE(next.has_value());
    // 900 - 100 + 200: the debit of the failed call is not carried into the next one.
    EXPECT_EQ(*next, 1000);
}

// What the ledger holds of a session id: how an operation whose COMMIT went
// unanswered came out.
TEST_P(LedgerTest, SessionRecordTellsWhatTheLedgerHoldsOfASession) {
    // The steps leave each session in a different state. Alice goes to 1000 - 10 + 25 = 1015 and
    // then parks 100, so her current balance is 915 by the time the records are read. Bob parks 50
    // and loses it, which leaves 950, then parks 20 and raises by 20.
    ASSERT_TRUE(ledger().apply_play("played", "alice", "slots", 10, 25, "{}"));
    ASSERT_TRUE(ledger().reserve_play("parked", "alice", "crash", 100, "{}"));
    ASSERT_TRUE(ledger().reserve_play("settled", "bob", "crash", 50, "{}"));
    ASSERT_TRUE(ledger().settle_play("settled", "bob", "crash", 50, 0, "{}", Urgency::ordinary));
    ASSERT_TRUE(ledger().reserve_play("raised", "bob", "blackjack", 20, "{}"));
    ASSERT_TRUE(ledger().extend_reservation("raised", 20));
    struct Case {
        std::string session;
        std::optional<std::int64_t> play_balance;
        bool reserved;
        std::optional<std::int64_t> reserved_bet;
    };
    // The play balance is the one booked with the play, not the current one: "played" says 1015
    // while alice has 915. The reserved bet includes raises, 20 + 20 = 40. A settled session has a
    // play and no reservation, and an id that was never used gives an empty record, not an error.
    const std::vector<Case> cases = {
        {"played", 1015, false, std::nullopt},
        {"parked", std::nullopt, true, 100},
        {"settled", 950, false, std::nullopt},
        {"raised", std::nullopt, true, 40},
        {"never", std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        const auto record = ledger().session_record(c.session);
        ASSERT_TRUE(record) << record.error().text();
        EXPECT_EQ(record->play_balance, c.play_balance);
        EXPECT_EQ(record->reserved, c.reserved);
        EXPECT_EQ(record->reserved_bet, c.reserved_bet);
    }
}

TEST_P(LedgerTest, ReservePlay) {
    struct Case {
        std::string name;
        std::int64_t start;
        std::string user;
        std::string session;  // "parked" is already reserved by bob
        std::int64_t bet;
        Expected expected;
    };
    // A reservation takes its stake from the balance at once, 1000 - 300 = 700, and may take all
    // of it. In the last case alice can afford the bet, so the refusal comes from bob's
    // reservation under the same session id.
    const std::vector<Case> cases = {
        {"stake parked", 1000, "alice", "s1", 300, balance(700)},
        {"whole balance", 300, "alice", "s1", 300, balance(0)},
        {"bet above balance", 299, "alice", "s1", 300, insufficient},
        {"unknown user", 1000, "carol", "s1", 1, insufficient},
        {"session already reserved", 1000, "alice", "parked", 10, constraint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases both reserve "s1", so reservations are cleared for each case and
        // bob's "parked" is put back for the clash.
        sql("DELETE FROM pending_plays");
        sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) "
            "VALUES ('parked', 'bob', 'crash', 50, '{}')");
        set_balance("alice", c.start);
        check(c.user, c.expected,
              [&] { return ledger().reserve_play(c.session, c.user, "crash", c.bet, "{\"a\":1}"); });
        if (c.expected.want == Want::Balance) {
            EXPECT_EQ(pending(c.session), "alice|crash|" + std::to_string(c.bet) + "|{\"a\":1}");
            // Reserving writes no play. The stake lies in the pending row until the session is
            // settled or abandoned.
            EXPECT_EQ(play(c.session), std::nullopt);
        }
    }
}

TEST_P(LedgerTest, ExtendReservation) {
    struct Case {
        std::string name;
        std::string session;
        std::int64_t amount;
        std::int64_t parked;  // bet_amount of s1 before the call
        Expected expected;
        std::int64_t parked_after;
    };
    // alice reserved 100 on s1 and has 900 left.
    const std::vector<Case> cases = {
        {"double", "s1", 100, 100, balance(800), 200},
        {"everything left", "s1", 900, 100, balance(0), 1000},
        {"balance below the amount", "s1", 901, 100, insufficient, 100},
        {"no reservation", "other", 10, 100, insufficient, 100},
        {"parked stake that would overflow", "s1", 10, max_i64 - 5, not_integer, max_i64 - 5},
    };
    // Each case rebuilds the state through the ledger itself: 1000 less the stake of 100 leaves
    // the 900 that the amounts in the table are measured against.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM pending_plays");
        set_balance("alice", 1000);
        ASSERT_TRUE(ledger().reserve_play("s1", "alice", "blackjack", 100, "{}").has_value());
        // Sets the parked stake without moving money, so the balance stays 900 in each case. In
        // the overflow case the 10 is affordable, and it is the parked sum, max_i64 - 5 + 10, that
        // passes the range. No WHERE is needed, as s1 is the one reservation in the table.
        sql("UPDATE pending_plays SET bet_amount = " + std::to_string(c.parked));
        // The call names no user: the ledger finds the account through the reservation. That is
        // why a missing reservation has no balance to raise from and comes back as insufficient
        // funds.
        check("alice", c.expected, [&] { return ledger().extend_reservation(c.session, c.amount); });
        // Looked at after failures too. In the case of "other" it shows that a raise for an
        // unknown session did not land on s1.
        EXPECT_EQ(pending("s1"), "alice|blackjack|" + std::to_string(c.parked_after) + "|{}");
    }
}

TEST_P(LedgerTest, RefundReservation) {
    struct Case {
        std::string name;
        std::string session;
        std::int64_t amount;
        Expected expected;
        std::int64_t parked_after;
    };
    // alice reserved 100 on s1 and extended it by 50: 850 left, 150 parked.
    const std::vector<Case> cases = {
        {"raise undone", "s1", 50, balance(900), 100},
        {"the whole parked stake", "s1", 150, balance(1000), 0},
        {"more than is parked", "s1", 151, not_found, 150},
        {"no reservation", "other", 50, not_found, 150},
    };
    // Refunding the whole stake leaves the reservation in place with 0 parked; it is not deleted.
    // Asking for 151 of 150 is refused outright and not cut down to what is there, and it gives
    // the same error as a missing reservation.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM pending_plays");
        set_balance("alice", 1000);
        ASSERT_TRUE(ledger().reserve_play("s1", "alice", "blackjack", 100, "{}").has_value());
        // An error becomes -1, which is no expected balance, so one assertion catches both a
        // failed call and a wrong amount. The tests below use the same form for their preparation.
        ASSERT_EQ(ledger().extend_reservation("s1", 50).value_or(-1), 850);
        check("alice", c.expected, [&] { return ledger().refund_reservation(c.session, c.amount); });
        EXPECT_EQ(pending("s1"), "alice|blackjack|" + std::to_string(c.parked_after) + "|{}");
    }
}

TEST_P(LedgerTest, SettlePlay) {
    struct Case {
        std::string name;
        bool reserved;        // s1 reserved with 100 first
        bool settled_before;  // s1 already settled with winnings 250
        std::string user;
        std::int64_t winnings;
        std::int64_t start;  // alice's balance before any of it
        Expected expected;
    };
    // Settling credits the winnings and does not take the bet: the reservation did that. So a win
    // gives 1000 - 100 + 250 = 1150, while without a reservation 40 is simply added to 1000. In
    // the overflow case the reservation first brings max_i64 down by 100, and the credit of 200
    // then passes the end by 100. An unknown user is not found here, where a bet would report
    // insufficient funds.
    const std::vector<Case> cases = {
        {"win", true, false, "alice", 250, 1000, balance(1150)},
        {"loss", true, false, "alice", 0, 1000, balance(900)},
        {"without a reservation", false, false, "alice", 40, 1000, balance(1040)},
        {"second settlement credits once", true, true, "alice", 250, 1000, constraint},
        {"unknown user", false, false, "carol", 10, 1000, not_found},
        {"credit that would overflow", true, false, "alice", 200, max_i64, not_integer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM pending_plays");
        sql("DELETE FROM plays");
        set_balance("alice", c.start);
        // Another reservation that settling s1 must not touch.
        sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount) VALUES ('s2', 'bob', 'crash', 7)");
        // The preparation runs after set_balance() and before check(), so `start` is the balance
        // before the reservation, and check() takes its snapshot with the reservation and any
        // first settlement already booked.
        if (c.reserved) {
            ASSERT_TRUE(ledger().reserve_play("s1", "alice", "crash", 100, "{}").has_value());
        }
        if (c.settled_before) {
            ASSERT_EQ(ledger().settle_play("s1", "alice", "crash", 100, 250, "{}", Urgency::ordinary).value_or(-1), 1150);
        }
        check(c.user, c.expected, [&] {
            return ledger().settle_play("s1", c.user, "crash", 100, c.winnings, R"({"phase":"cashed_out"})", Urgency::ordinary);
        });
        // The insert above gave no details; the "{}" is the column's default. Bob's row must
        // survive success and failure alike, since a settlement may remove the reservation of its
        // own session and no other.
        EXPECT_EQ(pending("s2"), "bob|crash|7|{}");
        if (c.expected.want == Want::Balance) {
            // The reservation goes when the play is booked. If it stayed, a later recovery would
            // find a session that is already played.
            EXPECT_EQ(pending("s1"), std::nullopt);
            EXPECT_EQ(play("s1"), c.user + "|crash|100|" + std::to_string(c.winnings) + "|" +
                                      std::to_string(c.expected.balance) + R"(|{"phase":"cashed_out"})");
        }
        // The second call carried the same winnings, and a second credit would have made 1400.
        if (c.settled_before) {
            EXPECT_EQ(ledger().get_balance("alice"), 1150);
        }
    }
}

TEST_P(LedgerTest, AbandonPending) {
    struct Reservation {
        std::string session, user;
        std::int64_t bet;
    };
    struct Case {
        std::string name;
        std::vector<Reservation> reservations;
        std::vector<std::string> expected_plays;  // session|user|bet|winnings|balance_after
    };
    // Its id sorts before r1, r2 and r3, so it stands first in each expected list, which is
    // ordered by session id.
    const std::string played = "played|alice|99|120|1000";  // recorded before every case
    // Abandoning records a loss and moves no money, because the stake left the balance when it was
    // reserved. Both of alice's plays therefore show her current 970, not one balance falling by
    // each bet. With the account gone the play is still written, with a balance of 0. A session
    // that already has a play keeps it, and its reservation is just removed.
    const std::vector<Case> cases = {
        {"empty table", {}, {played}},
        {"three reservations",
         {{"r1", "alice", 10}, {"r2", "alice", 20}, {"r3", "bob", 30}},
         {played, "r1|alice|10|0|970", "r2|alice|20|0|970", "r3|bob|30|0|960"}},
        {"user row gone", {{"r1", "ghost", 15}}, {played, "r1|ghost|15|0|0"}},
        {"session already has a play", {{"played", "alice", 25}}, {played}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM pending_plays");
        sql("DELETE FROM plays");
        set_balance("alice", 970);
        set_balance("bob", 960);
        sql("INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after) "
            "VALUES ('played', 'alice', 'crash', 99, 120, 1000)");
        for (const Reservation& r : c.reservations) {
            // Inserted by hand for two reasons: the balances stay at 970 and 960, and the rows
            // name no owner. On PostgreSQL a row from reserve_play() would belong to this running
            // server, and recovery takes only those left without one.
            sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) VALUES ('" +
                r.session + "', '" + r.user + "', 'crash', " + std::to_string(r.bet) + ", '{}')");
        }
        auto users_before = rows("SELECT * FROM users ORDER BY username");

        auto closed = ledger().abandon_pending();
        ASSERT_TRUE(closed.has_value()) << closed.error().text();
        // The count is of reservations closed, not of plays written: for the session that already
        // has a play it is 1 although no play is added.
        EXPECT_EQ(*closed, c.reservations.size());
        EXPECT_TRUE(no_open_transaction());
        EXPECT_TRUE(rows("SELECT * FROM pending_plays").empty());
        EXPECT_EQ(rows("SELECT * FROM users ORDER BY username"), users_before);
        EXPECT_EQ(rows("SELECT session_id, username, bet_amount, winnings, balance_after FROM plays "
                       "ORDER BY session_id"),
                  c.expected_plays);
        EXPECT_EQ(play("played"), "alice|crash|99|120|1000|{}");
    }
}

TEST_P(LedgerTest, SettlePlayDoesNotReleaseARaiseThatWasNotGivenBack) {
    // The two calls leave 1000 - 50 - 50 = 900 with 100 parked. The settlement below states a bet
    // of 50, and a bet that differs from the parked stake is refused with the same kind of error
    // as a number out of range.
    ASSERT_EQ(ledger().reserve_play("h1", "alice", "blackjack", 50, "{}").value_or(-1), 950);
    ASSERT_EQ(ledger().extend_reservation("h1", 50).value_or(-1), 900);
    // The hand was not doubled after all, and the raise is still parked.
    check("alice", not_integer, [&] { return ledger().settle_play("h1", "alice", "blackjack", 50, 100, "{}", Urgency::ordinary); });
    // Giving the raise back brings the parked stake to 50, equal to the bet, and the same
    // settlement now goes through: 950 + 100 = 1050. If settling simply dropped the reservation,
    // the 50 of the raise would be lost to the player.
    ASSERT_EQ(ledger().refund_reservation("h1", 50).value_or(-1), 950);
    check("alice", balance(1050), [&] { return ledger().settle_play("h1", "alice", "blackjack", 50, 100, "{}", Urgency::ordinary); });
}

TEST_P(LedgerTest, DecideReservationKeepsTheOutcomeWithoutMovingMoney) {
    ASSERT_EQ(ledger().reserve_play("c1", "alice", "crash", 100, R"({"phase":"running"})").value_or(-1), 900);
    auto before = rows("SELECT * FROM users ORDER BY username");
    // The decision replaces the details of the reservation with a wrapper that holds the winnings
    // and the game's own text. The stake stays 100 and nothing is credited; paying the 131 is left
    // to a settlement or to recovery.
    ASSERT_TRUE(ledger().decide_reservation("c1", 131, R"({"phase":"cashed_out","payout":131})"));
    EXPECT_EQ(rows("SELECT * FROM users ORDER BY username"), before);
    // The game's record is kept as an escaped string and not as a nested object, so its exact text
    // can be taken out again and booked with the play.
    EXPECT_EQ(pending("c1"),
              R"(alice|crash|100|{"decided_winnings":131,"details":"{\"phase\":\"cashed_out\",\"payout\":131}"})");

    auto missing = ledger().decide_reservation("other", 5, "{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DbError::Kind::NotFound);
}

TEST_P(LedgerTest, AbandonPendingPaysADecidedOutcome) {
    struct Case {
        std::string name;
        std::string user;      // owner of the reservation
        std::int64_t start;    // alice's balance before recovery
        bool played_before;    // the session already has a play
        std::string expected;  // the play of r1: user|bet|winnings|balance_after|details
        std::int64_t alice_after;
    };
    // Its payout equals the decided 250, so a paid play keeps this text unchanged.
    const std::string details = R"({"phase":"cashed_out","payout":250})";
    const std::string abandoned = R"({"phase":"abandoned","reason":"server_restart","result":"abandoned"})";
    // A decision that cannot be paid is abandoned with the game's own details.
    // (its payout then the row's: none).
    const std::string abandoned_decision =
        R"({"payout":0,"phase":"abandoned","reason":"server_restart","result":"abandoned"})";
    // The stake is already gone from the 900, so paying gives 900 + 250 = 1150. In the other three
    // cases nothing is credited: there is no account, the session has its play already, or 250 on
    // top of max_i64 - 10 would overflow. Recovery still succeeds then and closes the reservation,
    // so one decision that cannot be paid does not hold up the rest.
    const std::vector<Case> cases = {
        {"decided win paid", "alice", 900, false, "alice|100|250|1150|" + details, 1150},
        {"owner gone", "ghost", 900, false, "ghost|100|0|0|" + abandoned_decision, 900},
        {"already played", "alice", 900, true, "alice|1|2|3|{}", 900},
        {"balance would overflow", "alice", max_i64 - 10, false,
         "alice|100|0|" + std::to_string(max_i64 - 10) + "|" + abandoned_decision, max_i64 - 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM pending_plays");
        sql("DELETE FROM plays");
        set_balance("alice", c.start);
        if (c.played_before) {
            sql("INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after) "
                "VALUES ('r1', 'alice', 'crash', 1, 2, 3)");
        }
        // The details go into the SQL between single quotes, which works because the wrapper and
        // this record contain none.
        sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) VALUES ('r1', '" +
            c.user + "', 'crash', 100, '" + decided_details(250, details) + "')");
        // An undecided reservation beside it is abandoned as ever.
        sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) "
            "VALUES ('r2', 'bob', 'crash', 40, '{}')");

        auto closed = ledger().abandon_pending();
        ASSERT_TRUE(closed.has_value()) << closed.error().text();
        // Both reservations count as closed in each case, whether r1 was paid, abandoned or
        // already played.
        EXPECT_EQ(*closed, 2u);
        EXPECT_TRUE(rows("SELECT * FROM pending_plays").empty());
        EXPECT_EQ(rows("SELECT username, bet_amount, winnings, balance_after, details FROM plays "
                       "WHERE session_id = 'r1'"),
                  std::vector<std::string>{c.expected});
        // Bob's row was inserted directly and never debited, so 1000 is his whole balance. It must
        // not grow by the 40 either: an undecided reservation is not refunded.
        EXPECT_EQ(play("r2"), "bob|crash|40|0|1000|" + abandoned);
        EXPECT_EQ(ledger().get_balance("alice"), c.alice_after);
        EXPECT_EQ(ledger().get_balance("bob"), 1000);
    }
}

// A record that states the play's money (a crash round's payout, a hand's
// winnings and balance) states the row's: a void gives the stake back to a
// record written before, recovery closes a game with what the ledger holds.
TEST_P(LedgerTest, ClosedPlaysRecordTheMoneyOfTheirRow) {
    // Both records were written before the void, so they still state the money from then: no
    // payout, no winnings, and the 900 left after the stake was taken.
    const std::string round = R"({"bet":100,"crash_point":2.5,"multiplier":1.0,"payout":0,"phase":"voided"})";
    const std::string hand = R"({"phase":"voided","bet":100,"balance":900,"result":"playing","winnings":0})";
    // Left behind by a server that is gone (PostgreSQL recovers only those).
    const auto orphaned = [&] {
        // Must run after the last ledger call that works on the reservation. On PostgreSQL a
        // server touches only reservations it owns, so a decision made after this update would be
        // refused.
        if (postgres()) sql("UPDATE pending_plays SET owner = NULL");
    };
    struct Case {
        std::string name;
        // The assertions inside these functions return from the function only. If one fails, the
        // loop still goes on to compare the row.
        std::function<void()> close;
        std::string expected;  // the play of s1: winnings|balance_after|details
    };
    // A void pays the stake back as winnings: 900 + 100 = 1000, and payout, winnings and balance
    // in the text follow the row. The rest of the text stays as written, down to the order of its
    // keys and the 1.0. A text that agrees already keeps even its spaces. An abandoned record is
    // written anew instead, with its keys sorted and the money of the row filled in.
    const std::vector<Case> cases = {
        {"voided round",
         [&] { ASSERT_TRUE(ledger().settle_play("s1", "alice", "crash", 100, 100, round, Urgency::ordinary)); },
         R"(100|1000|{"bet":100,"crash_point":2.5,"multiplier":1.0,"payout":100,"phase":"voided"})"},
        {"voided hand",
         [&] { ASSERT_TRUE(ledger().settle_play("s1", "alice", "blackjack", 100, 100, hand, Urgency::ordinary)); },
         R"(100|1000|{"phase":"voided","bet":100,"balance":1000,"result":"playing","winnings":100})"},
        {"a record that agrees is kept as written",
         [&] {
             ASSERT_TRUE(ledger().settle_play("s1", "alice", "crash", 100, 0, R"({"payout": 0, "x":[1]})",
                                              Urgency::ordinary));
         },
         R"(0|900|{"payout": 0, "x":[1]})"},
        {"void whose settlement failed, recovered",
         [&] {
             // Stands for a void whose settlement did not go through: the stake of 100 is noted as
             // the outcome, and recovery pays it later and corrects the text just as a settlement
             // would.
             ASSERT_TRUE(ledger().decide_reservation("s1", 100, hand));
             orphaned();
             ASSERT_TRUE(ledger().abandon_pending());
         },
         R"(100|1000|{"phase":"voided","bet":100,"balance":1000,"result":"playing","winnings":100})"},
        {"abandoned hand",
         [&] {
             set_balance("alice", 950);  // the player played on meanwhile
             orphaned();
             ASSERT_TRUE(ledger().abandon_pending());
         },
         R"(0|950|{"balance":950,"bet":100,"phase":"abandoned","reason":"server_restart","result":"abandoned",)"
         R"("winnings":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM pending_plays");
        sql("DELETE FROM plays");
        set_balance("alice", 1000);
        ASSERT_EQ(ledger().reserve_play("s1", "alice", "blackjack", 100, hand).value_or(-1), 900);
        c.close();
        EXPECT_EQ(rows("SELECT winnings, balance_after, details FROM plays WHERE session_id = 's1'"),
                  std::vector<std::string>{c.expected});
    }
}

// The details texts of the cases below: none states a balance, some state
// one (an integer, a number of another kind, one that agrees already, one
// written with spaces), or one no split can hold.
const std::vector<std::string> details_cases = {
    "{}",
    "not json",
    "[1,2]",
    R"({"phase":"cashed_out","payout":0})",
    R"({"phase":"voided","bet":100,"balance":900,"result":"playing","winnings":0})",
    R"({"balance": 1050, "payout": 150, "x": [1]})",
    R"({"balance":1050.0,"winnings":150})",
    R"({"balance":1050.5,"winnings":150})",
    R"({"balance":"1050","winnings":150})",
    R"({"balance":18446744073709551615,"winnings":150})",
    R"({"balance":1111111111111111111,"winnings":150})",
    R"({"inner":{"balance":5},"balance":-3,"name":"é中"})",
    R"({"balance":1e300,"winnings":150})",
};

// A split is the details text with the winnings settled and a gap for the balance, for use where
// the balance is not known until the booking. Filling the gap must give what agreeing_details()
// gives when it knows all three values.
TEST(LedgerRules, SplitDetailsAreTheAgreeingTextAtEveryBalance) {
    // The values vary the number of digits and the sign. Among them are 900, 1050, -3 and
    // 1111111111111111111, which some texts state already, so the comparison also covers a balance
    // that needs no change.
    const std::vector<std::int64_t> balances = {0, 1, 9, 10, 900, 1050, -1, -3, 1111111111111111111, max_i64};
    for (const std::string& details : details_cases) {
        // 150 agrees with most of the texts that state winnings or a payout and 0 with the rest,
        // so the money field is tried both as it stands and in need of a change.
        for (const std::int64_t winnings : {0, 150}) {
            const auto split = split_agreeing_details(details, winnings);
            // Several 64-bit integers equal 1e300 as a double.
            if (details.find("1e300") != std::string::npos) {
                EXPECT_FALSE(split) << details;
                continue;
            }
            ASSERT_TRUE(split) << details;
            for (const std::int64_t balance : balances) {
                EXPECT_EQ(split->at(balance), agreeing_details(details, winnings, balance))
                    << details << " " << winnings << " " << balance;
            }
        }
    }
}

// A settled play's details are the agreeing text of its row, byte for byte
// the same on every engine (PostgreSQL writes the balance's digits into the
// text as it books).
TEST_P(LedgerTest, SettledDetailsAreTheAgreeingTextOfTheRow) {
    for (const std::string& details : details_cases) {
        SCOPED_TRACE(details);
        sql("DELETE FROM pending_plays");
        sql("DELETE FROM plays");
        set_balance("alice", 1000);
        ASSERT_EQ(ledger().reserve_play("s1", "alice", "blackjack", 100, "{}").value_or(-1), 900);
        // 1000 - 100 + 150 = 1050, the balance that several texts state already in one form or
        // another. The details need not be JSON, and the 1e300 text, for which there is no split,
        // must still be booked with the agreeing text.
        ASSERT_EQ(ledger().settle_play("s1", "alice", "blackjack", 100, 150, details, Urgency::ordinary).value_or(-1),
                  1050);
        EXPECT_EQ(rows("SELECT details FROM plays WHERE session_id = 's1'"),
                  std::vector<std::string>{agreeing_details(details, 150, 1050)});
    }
}

// Every refused raise, refund, decision and settlement of a reservation
// books nothing: balances, reservations and plays stay as they were.
TEST_P(LedgerTest, RefusedReservationOperationsBookNothing) {
    // A decision returns no balance, while check() takes operations that do. The 0 stands in for
    // one and is not compared: the case expects a refusal, so a decision that succeeded would fail
    // check() at once.
    const auto as_balance = [](DbResult<void> done) -> DbResult<std::int64_t> {
        if (!done) return std::unexpected(done.error());
        return 0;
    };
    struct Case {
        std::string name;
        std::function<DbResult<std::int64_t>()> operation;
        Expected expected;
    };
    // The amounts miss by one: 851 against a balance of 850, and 151 against a stake of 150. The
    // settlement for carol states the parked 150 correctly, so the missing account is what stops
    // it. The one for "played" has no reservation to compare with and runs into bob's play.
    const std::vector<Case> cases = {
        {"raise past the balance", [&] { return ledger().extend_reservation("h1", 851); }, insufficient},
        {"raise of no reservation", [&] { return ledger().extend_reservation("none", 1); }, insufficient},
        {"refund past the stake", [&] { return ledger().refund_reservation("h1", 151); }, not_found},
        {"refund of no reservation", [&] { return ledger().refund_reservation("none", 1); }, not_found},
        {"decision of no reservation", [&] { return as_balance(ledger().decide_reservation("none", 1, "{}")); },
         not_found},
        {"settlement of another stake",
         [&] { return ledger().settle_play("h1", "alice", "blackjack", 100, 300, "{}", Urgency::ordinary); },
         not_integer},
        {"settlement of no account",
         [&] { return ledger().settle_play("h1", "carol", "blackjack", 150, 300, "{}", Urgency::ordinary); },
         not_found},
        {"settlement already played",
         [&] { return ledger().settle_play("played", "alice", "blackjack", 150, 300, "{}", Urgency::ordinary); },
         constraint},
    };
    // alice reserved 100 on h1 and raised it by 50: 850 left, 150 parked.
    ASSERT_EQ(ledger().reserve_play("h1", "alice", "blackjack", 100, "{}").value_or(-1), 900);
    ASSERT_EQ(ledger().extend_reservation("h1", 50).value_or(-1), 850);
    ASSERT_EQ(ledger().apply_play("played", "bob", "slots", 10, 0, "{}").value_or(-1), 990);
    // Nothing is reset between the cases. Each must leave the tables as it found them, and the
    // amounts of the next rely on the same 850 and 150.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check("alice", c.expected, c.operation);
    }
}

TEST(LedgerRules, ReadDecision) {
    struct Case {
        std::string details;
        std::optional<std::int64_t> winnings;  // absent: not a decision
    };
    // A decision has whole, non-negative winnings that fit 64 signed bits, details that are a
    // string, and no other key. 9223372036854775808 is one past the largest value. The strictness
    // keeps a game's own record from being taken for a decision and paid: one more key such as
    // "phase" is enough to rule it out.
    const std::vector<Case> cases = {
        {decided_details(0, "{}"), 0},
        {decided_details(max_i64, "{}"), max_i64},
        {R"({"decided_winnings":-1,"details":"{}"})", std::nullopt},
        {R"({"decided_winnings":9223372036854775808,"details":"{}"})", std::nullopt},
        {R"({"decided_winnings":1.5,"details":"{}"})", std::nullopt},
        {R"({"decided_winnings":1,"details":{}})", std::nullopt},
        {R"({"decided_winnings":1,"details":"{}","phase":"running"})", std::nullopt},
        {R"({"phase":"running","bet":100})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        auto decision = read_decision(c.details);
        // Fatal, because the lines below read c.winnings, which may be read only when both sides
        // are present.
        ASSERT_EQ(decision.has_value(), c.winnings.has_value()) << c.details;
        if (decision) {
            EXPECT_EQ(decision->winnings, *c.winnings);
            EXPECT_EQ(decision->details, "{}");
        }
    }
}

TEST_P(LedgerTest, AbandonPendingRewritesDetails) {
    sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) VALUES "
        "('a', 'alice', 'crash', 1, '{\"status\":\"running\",\"phase\":\"running\"}'), "
        "('b', 'alice', 'crash', 1, 'not json')");
    // The second row is not JSON. Recovery must close it all the same, since a record it cannot
    // read must not keep a reservation open.
    auto closed = ledger().abandon_pending();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, 2u);
    // Of the first record the status survives, while its phase is replaced by the mark. Of the
    // second nothing can be kept, and the marks alone are stored.
    EXPECT_EQ(rows("SELECT details FROM plays ORDER BY session_id"),
              (std::vector<std::string>{
                  R"({"phase":"abandoned","reason":"server_restart","result":"abandoned","status":"running"})",
                  R"({"phase":"abandoned","reason":"server_restart","result":"abandoned"})"}));

    // A second recovery finds nothing left.
    auto again = ledger().abandon_pending();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
}

TEST(LedgerRules, AbandonedDetails) {
    // The three marks are neighbours in sorted order in each record below, so an expected text can
    // be put together from the keys before them, this piece and the keys after them.
    const std::string marks = R"("phase":"abandoned","reason":"server_restart","result":"abandoned")";
    struct Case {
        std::string input, expected;
    };
    // An object keeps its other keys, and its own phase, reason and result give way to the marks.
    // Text that does not parse, is empty, has something after the value or is not valid UTF-8 is
    // replaced by the marks alone. JSON that is not an object has no place for them and is only
    // written anew: spaces go and the keys of objects inside are sorted, but arrays keep their
    // order.
    const std::vector<Case> cases = {
        {R"({"status":"x","phase":"running"})", "{" + marks + R"(,"status":"x"})"},
        {R"({"result":"win","reason":1})", "{" + marks + "}"},
        {"not json", "{" + marks + "}"},
        {"", "{" + marks + "}"},
        {R"({"a":1} trailing)", "{" + marks + "}"},
        {"{\"bad\":\"\xff\"}", "{" + marks + "}"},
        {R"( { "z" : { "b" : 1 , "a" : [ { "d" : 1 , "c" : 2 } ] } , "a" : 1.5 } )",
         R"({"a":1.5,)" + marks + R"(,"z":{"a":[{"c":2,"d":1}],"b":1}})"},
        {R"({"b":0,"B":0,"é":0,"_":0})", R"({"B":0,"_":0,"b":0,)" + marks + R"(,"é":0})"},
        {R"({"big":18446744073709551615,"neg":-9223372036854775808,"x":1.0,"y":1e300})",
         R"({"big":18446744073709551615,"neg":-9223372036854775808,)" + marks + R"(,"x":1.0,"y":1e+300})"},
        {R"([{"b":1,"a":2}, 3])", R"([{"a":2,"b":1},3])"},
        {R"("text")", R"("text")"},
        {"12", "12"},
        {"null", "null"},
    };
    // The comparison is of text, so it also fixes the order of keys, by bytes: "B", "_", "b", the
    // marks, then "é". Numbers keep their type and value: the largest unsigned and the smallest
    // signed 64-bit integers come out digit for digit, 1.0 does not become 1, and 1e300 is written
    // as 1e+300.
    for (const Case& c : cases) {
        EXPECT_EQ(abandoned_details(c.input), c.expected) << c.input;
    }
}

// Follows one hand from start to end: 1000 - 50 - 50 + 200 = 1100. The settlement states 100, the
// first stake and the raise together, as it has to match what is parked.
TEST_P(LedgerTest, ReservationLifecycle) {
    ASSERT_EQ(ledger().reserve_play("h1", "alice", "blackjack", 50, "{}").value_or(-1), 950);
    ASSERT_EQ(ledger().extend_reservation("h1", 50).value_or(-1), 900);
    EXPECT_EQ(pending("h1"), "alice|blackjack|100|{}");
    ASSERT_EQ(ledger().settle_play("h1", "alice", "blackjack", 100, 200, "{}", Urgency::ordinary).value_or(-1), 1100);
    EXPECT_EQ(pending("h1"), std::nullopt);
    EXPECT_EQ(play("h1"), "alice|blackjack|100|200|1100|{}");
    // The reservation is gone: no further raise or refund is possible.
    EXPECT_FALSE(ledger().extend_reservation("h1", 1).has_value());
    EXPECT_FALSE(ledger().refund_reservation("h1", 1).has_value());
    EXPECT_EQ(ledger().get_balance("alice"), 1100);
}

// A fair play, booked at once or reserved, books the play, its inputs and
// the nonce together, or nothing at all: a stale nonce (another play or a
// new seed came first) and the balance guard each refuse it whole, the
// stale nonce first. A play that stores the account's first seeds (the
// current and the committed next) books them with the play.
TEST_P(LedgerTest, FairPlaysBookEverythingOrNothing) {
    // The cases hold a pointer to this object, so it has to outlive them. The first of the pair is
    // the seed that the play uses, with the hash "first" and nonce 0; the second is the committed
    // next one.
    const FreshSeeds first{{"s9", "first", "c1", 0}, {"s10", "first-next", "c1", 0}};
    struct Case {
        std::string name;
        std::int64_t start;  // alice's balance
        std::string user;
        std::string session;  // "recorded" already has a play and a reservation of bob's
        std::string seed_hash;  // "current" is at nonce 4; "old" was revealed at 7
        std::int64_t nonce;
        const FreshSeeds* first;  // set: alice has no seed yet
        std::int64_t bet;
        // Want has no value for a stale nonce, so an absent expectation stands for it, and the
        // loop checks that outcome itself instead of through check().
        std::optional<Expected> expected;  // absent: stale_nonce
    };
    // The nonce must match exactly: with the seed at 4, both 3 and 5 are stale. The old seed is
    // refused although 7 is its nonce, because it was revealed. A seed serves its own account
    // only, which is why bob and carol get a stale nonce and not a word about their balance. The
    // clash on "recorded" comes once nonce and balance have passed, and it must still leave the
    // nonce at 4.
    const std::vector<Case> cases = {
        {"booked", 1000, "alice", "s1", "current", 4, nullptr, 100, balance(900)},
        {"whole balance", 100, "alice", "s1", "current", 4, nullptr, 100, balance(0)},
        {"the first seed stored with the play", 1000, "alice", "s1", "first", 0, &first, 100, balance(900)},
        {"bet above balance", 99, "alice", "s1", "current", 4, nullptr, 100, insufficient},
        {"nonce used meanwhile", 1000, "alice", "s1", "current", 3, nullptr, 100, std::nullopt},
        {"seed revealed meanwhile", 1000, "alice", "s1", "old", 7, nullptr, 100, std::nullopt},
        {"stale nonce refused before the balance", 99, "alice", "s1", "current", 5, nullptr, 100, std::nullopt},
        {"another player's seed", 1000, "bob", "s1", "current", 4, nullptr, 100, std::nullopt},
        {"unknown user", 1000, "carol", "s1", "current", 4, nullptr, 1, std::nullopt},
        {"session already has a play", 1000, "alice", "recorded", "current", 4, nullptr, 100, constraint},
    };
    // Lists the seeds with their nonces, so that a refused play can be shown to have used up no
    // nonce and stored no seed.
    const auto seeds = [&] {
        return rows("SELECT username, server_seed_hash, nonce, revealed FROM fairness_seeds ORDER BY server_seed_hash");
    };
    int serial = 0;
    for (const bool reserved : {false, true}) {
        // Copied, not referenced, because the session id is changed below and the table is gone
        // through twice.
        for (Case c : cases) {
            SCOPED_TRACE(c.name + (reserved ? " (reserved)" : " (at once)"));
            // A session id of its own: the inputs of earlier cases stay.
            if (c.session != "recorded") c.session += "-" + std::to_string(++serial);
            sql("DELETE FROM plays");
            sql("DELETE FROM pending_plays");
            sql("DELETE FROM fairness_seeds");
            sql("INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
                "VALUES ('recorded', 'bob', 'slots', 5, 0, 995, '{}')");
            // The session has both a play and a reservation, so the same case clashes whether the
            // play is booked at once or reserved.
            sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) "
                "VALUES ('recorded', 'bob', 'crash', 5, '{}')");
            // A play that brings the first seeds must find the account without any. For the others
            // the current seed is put back at nonce 4, since a successful case before will have
            // moved it to 5.
            if (c.first == nullptr) {
                sql("INSERT INTO fairness_seeds (server_seed_hash, username, server_seed, client_seed, nonce, revealed) "
                    "VALUES ('old', 'alice', 's0', 'c0', 7, 1), ('current', 'alice', 's1', 'c1', 4, 0)");
            }
            set_balance("alice", c.start);
            const FairnessUse use{c.seed_hash, "c1", c.nonce, 2, c.first};
            const auto game = reserved ? "crash" : "slots";
            const auto book = [&] {
                // The play booked at once wins 0, so both ways take the bet and credit nothing.
                // That is why one expected balance, such as 1000 - 100 = 900, serves both passes.
                return reserved ? ledger().reserve_fair_play(use, c.session, c.user, game, c.bet, "{}")
                                : ledger().apply_fair_play(use, c.session, c.user, game, c.bet, 0, "{}");
            };
            const auto seeds_before = seeds();
            if (!c.expected) {
                const auto before = snapshot();
                const auto result = book();
                ASSERT_FALSE(result.has_value()) << "unexpected balance " << *result;
                EXPECT_EQ(result.error().kind, DbError::Kind::StaleNonce) << result.error().text();
                EXPECT_EQ(snapshot(), before);
                EXPECT_TRUE(no_open_transaction());
            } else {
                check(c.user, *c.expected, book);
            }
            // A refusal leaves the seeds as they were, nonce included, so the next play can still
            // use that nonce. Nor may the inputs of the refused play be on record.
            if (!c.expected || c.expected->want != Want::Balance) {
                EXPECT_EQ(seeds(), seeds_before);
                if (c.session != "recorded") EXPECT_EQ(ledger().fair_play(c.user, c.session).value(), std::nullopt);
                continue;
            }
            // The record keeps the nonce that the play used and the seed moves on to the next: 4
            // is recorded and 5 stored, or 0 and 1 for a seed that came with the play.
            const std::int64_t taken = c.first == nullptr ? 4 : 0;
            EXPECT_EQ(ledger().fair_play("alice", c.session).value(),
                      (FairnessRecord{game, c.seed_hash, "c1", taken, 2, std::nullopt}));
            EXPECT_EQ(rows("SELECT nonce FROM fairness_seeds WHERE server_seed_hash = '" + c.seed_hash + "'"),
                      std::vector<std::string>{std::to_string(taken + 1)});
            if (reserved) {
                EXPECT_EQ(pending(c.session), "alice|crash|" + std::to_string(c.bet) + "|{}");
            } else {
                EXPECT_EQ(play(c.session), "alice|slots|" + std::to_string(c.bet) + "|0|" +
                                               std::to_string(c.expected->balance) + "|{}");
            }
        }
    }
}

// Tests written with TEST_P run only through an instantiation of their fixture, and this line
// provides it for LedgerTest. The LedgerRules tests and the one below are outside it and run once.
QUORSA_ON_EVERY_ENGINE(LedgerTest);

// Only SQLite can hold a text in an INTEGER column.
TEST_F(DbTest, AbandonPendingFailsWholeOnAnUnreadableRow) {
    // SQLite keeps a text that does not look like a number as text, even in an integer column, so
    // 'lots' is stored and the trouble appears when recovery reads the row.
    sql("INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) VALUES "
        "('good', 'alice', 'crash', 5, '{}'), ('bad', 'alice', 'crash', 'lots', '{}')");
    auto before = snapshot();
    // Built on the fixture's own connection, so the in_transaction() check below looks at the very
    // connection that recovery used.
    auto closed = sqlite_ledger(conn()).abandon_pending();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().code, SQLITE_MISMATCH);
    EXPECT_FALSE(conn().in_transaction());
    // The readable reservation stays as well. Recovery closes all it finds or nothing, so one bad
    // row leaves no half-finished state behind.
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace quorsa::server::database::testing
