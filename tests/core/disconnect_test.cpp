/*
 * Covers games that end without their player finishing them. When a connection closes, the core
 * forfeits the open games of its users, writes them to plays with no winnings and drops their
 * sessions. When a process stopped before it could do so, the stakes are still in pending_plays,
 * and recovery turns each such row into a closed play. Some tests play through messages, others
 * write sessions, reservations or rows directly to reach states that are awkward to play into.
 */
#include "core/fixture.hpp"

#include "server/database/ledger.hpp"

using namespace quorsa::testing;

TEST_F(CoreTest, DisconnectForfeitsTheRunningRoundAndTheOpenHand) {
    // The deal takes the first four cards; a crash point of 99 keeps the round running for the
    // three seconds below.
    auto c = make_core().with_crash_uniform(0.99).with_blackjack_deck({"9H", "KS", "7C", "5D", "2C"});
    auto user = login(c, "alice");
    ASSERT_TRUE(c.handle_message(user, "PLAY_START crash 100").starts_with("CRASH_START"));
    ASSERT_TRUE(c.handle_message(user, "PLAY_START blackjack 50").starts_with("BLACKJACK_STATE"));
    // Both stakes are out: 1000 - 100 - 50.
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 850);

    clock_->advance(3.0);
    c.disconnect(user);
    EXPECT_EQ(c.session_count(), 0u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
    // The disconnect forfeit keeps the stored multiplier of a running round.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays WHERE game_type = 'crash' AND bet_amount = 100 AND winnings = 0 "
                        "AND details LIKE '%\"phase\":\"forfeit\"%' AND details LIKE '%\"multiplier\":1.0,%'"),
              1);
    // The undealt cards must not end up in the stored record, hence the check for the word shoe.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays WHERE game_type = 'blackjack' AND bet_amount = 50 AND winnings = 0 "
                        "AND details LIKE '%\"result\":\"forfeit\"%' AND details NOT LIKE '%shoe%'"),
              1);
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 850);
    expect_conserved("alice");
}

TEST_F(CoreTest, DisconnectForfeitsADoubledHandWithItsWholeStake) {
    auto c = make_core();
    auto user = login(c, "alice");
    const std::string hand =
        R"({"shoe":["2C"],"player":["9H","7C"],"dealer":["KS","5D"],"phase":"player","base_bet":50,"bet":100,"result":"playing","winnings":0})";
    // The session comes first because its id is the key under which the ledger reserves the stake.
    const auto sid = c.sessions().create_session("alice", "blackjack", session_state("blackjack", "hand", hand, 100));
    ASSERT_TRUE(c.ledger().reserve_play(sid, "alice", "blackjack", 50, hand));
    // Doubling adds a second 50 to the reservation, which then agrees with the bet of 100 in the
    // hand.
    ASSERT_TRUE(c.ledger().extend_reservation(sid, 50));
    c.disconnect(user);
    // The recorded bet has to be the whole 100. With the base bet of 50 alone, the other 50 would
    // be missing from both the balance and the record.
    EXPECT_EQ(query_int("SELECT bet_amount FROM plays WHERE session_id = '" + sid + "'"), 100);
    EXPECT_EQ(query_int("SELECT winnings FROM plays WHERE session_id = '" + sid + "'"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 900);
    expect_conserved("alice");
}

TEST_F(CoreTest, DisconnectSkipsEndedOrUnreadableGamesButRemovesTheirSessions) {
    auto c = make_core();
    auto user = login(c, "alice");
    const std::string cashed =
        R"({"bet":5,"crash_point":2.0,"started_at":0.0,"phase":"cashed","result":"cashed","multiplier":1.5,"payout":7})";
    const std::string done =
        R"({"shoe":[],"player":["9H","7C"],"dealer":["KS","5D"],"phase":"done","base_bet":5,"bet":5,"result":"lose","winnings":0})";
    // None of these five sessions has a reservation. The first two games have already ended, the
    // third holds broken JSON, the fourth has its state under a key other than hand, and slots has
    // no open game to forfeit.
    c.sessions().create_session("alice", "crash", session_state("crash", "round", cashed, 5));
    c.sessions().create_session("alice", "blackjack", session_state("blackjack", "hand", done, 5));
    c.sessions().create_session("alice", "crash", session_state("crash", "round", "{garbled", 5));
    c.sessions().create_session("alice", "blackjack", session_state("blackjack", "other", "{}", 5));
    c.sessions().create_session("alice", "slots", session_state("slots", "reels", "CCC", 5));
    c.disconnect(user);
    // Nothing is written to plays, yet a state that cannot be read must not keep its session
    // alive.
    EXPECT_EQ(c.session_count(), 0u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays"), 0);
}

TEST_F(CoreTest, DisconnectForfeitsTheGamesOfEveryUserOfTheConnection) {
    auto c = make_core().with_crash_uniform(0.99).with_blackjack_deck({"9H", "KS", "7C", "5D"});
    core::CurrentUser nobody;
    c.disconnect(nobody);  // nothing to do, nothing written
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays"), 0);

    auto user = login(c, "alice");
    ASSERT_TRUE(c.handle_message(user, "PLAY_START crash 100").starts_with("CRASH_START"));
    // The assignment leaves only bob in user, so alice's round can be found only through what the
    // core itself remembers.
    user = login(c, "bob");
    ASSERT_TRUE(c.handle_message(user, "PLAY_START blackjack 30").starts_with("BLACKJACK_STATE"));
    c.disconnect(user);
    // alice's round is closed too, in her name, not left parked until a restart.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays WHERE username = 'alice' AND game_type = 'crash' "
                        "AND bet_amount = 100 AND winnings = 0"),
              1);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays WHERE username = 'bob' AND game_type = 'blackjack' "
                        "AND bet_amount = 30 AND winnings = 0"),
              1);
    EXPECT_EQ(c.session_count(), 0u);
    expect_conserved("alice");
    expect_conserved("bob");
}

TEST_F(CoreTest, RecoveryClosesEveryParkedReservationOnce) {
    // The 700 stands for a balance from which the stakes have already been taken, so recovery must
    // not subtract them again.
    exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'x', 1, 700)");
    // The three details cover the cases for the record: a JSON object, text that is not JSON, and
    // JSON that is not an object.
    exec(
        "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) VALUES "
        "('s1', 'alice', 'crash', 100, '{\"phase\":\"running\",\"bet\":100}'), "
        "('s2', 'alice', 'blackjack', 100, 'not json'), "
        "('s3', 'alice', 'crash', 100, '[1,2]')");
    auto first = core::recover_orphaned_reservations(db_path_);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, 3u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_plays"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM plays WHERE winnings = 0 AND balance_after = 700"), 3);
    // An object keeps its own fields, here the bet. Its phase is overwritten and the reason and
    // result are added.
    EXPECT_EQ(query_text("SELECT details FROM plays WHERE session_id = 's1'"),
              R"({"bet":100,"phase":"abandoned","reason":"server_restart","result":"abandoned"})");
    // Text that cannot be parsed is replaced by the marks alone.
    EXPECT_EQ(query_text("SELECT details FROM plays WHERE session_id = 's2'"),
              R"({"phase":"abandoned","reason":"server_restart","result":"abandoned"})");
    // A JSON array has no place for the marks, so it is stored unchanged.
    EXPECT_EQ(query_text("SELECT details FROM plays WHERE session_id = 's3'"), "[1,2]");
    EXPECT_EQ(query_int("SELECT balance FROM users WHERE username = 'alice'"), 700);
    auto second = core::recover_orphaned_reservations(db_path_);
    ASSERT_TRUE(second);
    // The first run emptied pending_plays, so running recovery again closes nothing twice.
    EXPECT_EQ(*second, 0u);
}

TEST_F(CoreTest, RecoveryReportsADatabaseThatCannotBeOpened) {
    // A path that names a directory cannot be opened as a database file.
    EXPECT_FALSE(core::recover_orphaned_reservations(dir_.string()));
    const auto junk = (dir_ / "junk.db").string();
    {
        std::FILE* f = std::fopen(junk.c_str(), "w");
        std::fputs("this is not a database, just some text that is long enough to matter..........", f);
        // Closing flushes the buffered text. Without it the file might still be empty, and SQLite
        // accepts an empty file as a new database.
        std::fclose(f);
    }
    EXPECT_FALSE(core::recover_orphaned_reservations(junk));
}
