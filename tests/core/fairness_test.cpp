// Provably fair play through the core: the commitment, the nonce each play
// takes (only when it is booked), the reveal and what VERIFY shows, the
// commands' refusals, and the nonces of one player's plays on several
// connections at once, on both ledger engines.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/fixture.hpp"
#include "kit/engines.hpp"
#include "kit/fair_check.hpp"
#include "kit/text.hpp"

using namespace quorsa::testing;
using quorsa::json_record::parse_object;

namespace {

// Splits a reply into its tag and its JSON object. A wrong tag or bad JSON fails the test without
// stopping it, and the caller gets an empty object, so a lookup with value() falls back to its
// default. With no space in the reply, find gives npos, npos + 1 wraps to 0, and the whole reply
// goes to the parser.
nlohmann::json record(const std::string& reply, const std::string& tag) {
    EXPECT_TRUE(reply.starts_with(tag + " ")) << reply;
    auto parsed = parse_object(reply.substr(reply.find(' ') + 1));
    EXPECT_TRUE(parsed) << reply;
    return parsed ? *parsed : nlohmann::json::object();
}

// The nonce shown is the one the next play will take, so after n booked plays on a seed it is n.
// Asking does not use it up. A reply without a nonce gives -1, which no play can have.
std::int64_t nonce_of(core::ServerCore& c, core::CurrentUser& user) {
    return record(c.handle_message(user, "FAIRNESS"), "FAIRNESS").value("nonce", std::int64_t{-1});
}

// Plays one game of `game_type` to its end; its session id and final reply.
struct Played {
    std::string session_id;
    std::string reply;
};

// Leaves no game open behind it, which matters because a change of seed is refused while one is.
// The final reply is kept along with the id since it carries the outcome that is later compared
// with the seed. After an ERROR reply the id is just the second word of the message, so a caller
// that may be refused must look at the reply first.
Played play(core::ServerCore& c, core::CurrentUser& user, const std::string& game_type) {
    if (game_type == "slots" || game_type == "roulette") {
        // These two games are settled by the one message, so the first reply is also the final one
        // and its second word is the session id. The single roulette chip of 10 has to add up to
        // the bet of 10, or the play is refused.
        const std::string line =
            game_type == "slots"
                ? "PLAY_START slots 10"
                : R"(PLAY_START roulette 10 {"chips":[{"target":{"bet":"outside","kind":"red"},"amount":10}]})";
        const std::string reply = c.handle_message(user, line);
        return {quorsa::kit::split_words(reply).at(1), reply};
    }
    const std::string started = c.handle_message(user, "PLAY_START " + game_type + " 10");
    const std::string sid = session_of(started);
    if (game_type == "crash") return {sid, c.handle_message(user, "CRASH_FORFEIT " + sid)};
    // A natural ends the hand on the deal, so there is nothing left to stand on and the opening
    // reply already holds the result.
    if (record(started, "BLACKJACK_STATE").value("phase", "") == "done") return {sid, started};
    return {sid, c.handle_message(user, "BLACKJACK_ACTION " + sid + " stand")};
}

}  // namespace

class FairnessTest : public CoreTest {
protected:
    // Two connections of alice and her user on each (logged in on a).
    struct TwoConnections {
        core::ServerCore a;
        core::ServerCore b;
        core::CurrentUser on_a;
        core::CurrentUser on_b;
    };
    // The account is made through a alone. The user is state the caller holds and passes with each
    // message, so on_b can simply be set to the name, and b acts for alice without having seen her
    // log in.
    TwoConnections two_connections() {
        auto a = make_core();
        auto b = make_core();
        // Done before the return because braces evaluate left to right: inside them, a would
        // already have been moved from by the time login used it.
        auto on_a = login(a, "alice");
        return {std::move(a), std::move(b), std::move(on_a), std::string("alice")};
    }
};

TEST_F(FairnessTest, EveryGameTakesTheNextNonceAndTheRevealProvesIt) {
    auto c = make_core();
    auto user = login(c, "alice");
    // Taken before any play, as a player would note it down. The reveal further on is checked
    // against these values and not against what the server says later.
    const auto commitment = record(c.handle_message(user, "FAIRNESS"), "FAIRNESS");
    EXPECT_EQ(commitment["nonce"], 0);
    EXPECT_EQ(commitment["version"], 1);
    const std::string hash = commitment["server_seed_hash"];
    const std::string client = commitment["client_seed"];
    const std::string committed = commitment["next_server_seed_hash"];
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(client.size(), 16u);
    EXPECT_EQ(committed.size(), 64u);
    EXPECT_NE(committed, hash);
    // Compared as text, so this fixes the order of the fields too. It also shows that asking twice
    // neither takes a nonce nor makes new seeds.
    EXPECT_EQ(c.handle_message(user, "FAIRNESS"), R"(FAIRNESS {"server_seed_hash":")" + hash + R"(","client_seed":")" +
                                                      client + R"(","nonce":0,"version":1,"next_server_seed_hash":")" +
                                                      committed + R"("})");

    std::vector<std::pair<std::string, Played>> plays;
    // Slots and crash come twice, with other games between, to show one count shared by all games:
    // the second slots play takes nonce 4, not 1. After the k-th play the next nonce must be k.
    for (const std::string game : {"slots", "roulette", "crash", "blackjack", "slots", "crash"}) {
        plays.emplace_back(game, play(c, user, game));
        EXPECT_EQ(nonce_of(c, user), static_cast<std::int64_t>(plays.size())) << game;
    }
    for (std::size_t n = 0; n < plays.size(); ++n) {
        const auto verify = record(c.handle_message(user, "VERIFY " + plays[n].second.session_id), "VERIFY");
        // Compared as parsed objects, so field order does not matter here, but a missing or extra
        // field still fails. The server seed has to be null as long as the seed is in use.
        EXPECT_EQ(verify, nlohmann::json::parse(R"({"session_id":")" + plays[n].second.session_id +
                                                R"(","game_type":")" + plays[n].first + R"(","server_seed_hash":")" +
                                                hash + R"(","client_seed":")" + client + R"(","nonce":)" +
                                                std::to_string(n) + R"(,"version":1,"server_seed":null})"));
    }

    // The change of seed ends the first seed's use and reveals it. Its nonce of 6 is the number of
    // plays made on it, as they took 0 to 5.
    const auto reveal = record(c.handle_message(user, "FAIRNESS_SEED my.own-seed_1"), "FAIRNESS_REVEAL");
    const std::string seed = reveal["server_seed"];
    // The heart of the proof: the revealed seed must hash to the value shown before the first
    // play, so it cannot have been swapped in between.
    EXPECT_EQ(quorsa::fairness::server_seed_hash(seed), hash);
    EXPECT_EQ(reveal["server_seed_hash"], hash);
    EXPECT_EQ(reveal["client_seed"], client);
    EXPECT_EQ(reveal["nonce"], 6);
    EXPECT_EQ(reveal["next_client_seed"], "my.own-seed_1");
    // The seed played next is the one committed before the client seed was chosen.
    EXPECT_EQ(reveal["next_server_seed_hash"], committed);
    const auto next = record(c.handle_message(user, "FAIRNESS"), "FAIRNESS");
    EXPECT_EQ(next["server_seed_hash"], committed);
    EXPECT_EQ(next["client_seed"], "my.own-seed_1");
    EXPECT_EQ(next["nonce"], 0);
    // And a new one is committed for the change after.
    const std::string recommitted = next["next_server_seed_hash"];
    EXPECT_EQ(recommitted.size(), 64u);
    EXPECT_NE(recommitted, committed);
    EXPECT_NE(recommitted, hash);

    // HISTORY carries each play's nonce and seed commitment, as VERIFY does.
    const auto history = nlohmann::json::parse(record_of(c.handle_message(user, "HISTORY 50")));
    // Fatal on a mismatch, since the loop below indexes by this size. The 50 asked for is well
    // above the six plays made, so none is cut off.
    ASSERT_EQ(history.size(), plays.size());
    for (std::size_t n = 0; n < plays.size(); ++n) {
        // HISTORY lists the newest play first while plays is oldest first, so the index runs
        // backwards: of six plays, n = 0 is found at history[5].
        const auto& listed = history[plays.size() - 1 - n];
        EXPECT_EQ(listed["session_id"], plays[n].second.session_id);
        EXPECT_EQ(listed["nonce"], n) << plays[n].first;
        EXPECT_EQ(listed["server_seed_hash"], hash) << plays[n].first;
    }

    for (std::size_t n = 0; n < plays.size(); ++n) {
        const auto verify = record(c.handle_message(user, "VERIFY " + plays[n].second.session_id), "VERIFY");
        EXPECT_EQ(verify["server_seed"], seed);
        // Works each outcome out again from the revealed seed, the client seed in force at the
        // time and the play's nonce. It has to be the old client seed, as the new one applies from
        // the next server seed on. Equality with what the reply showed proves that the game was
        // played from these inputs.
        const quorsa::fairness::Inputs inputs{seed, client, n};
        EXPECT_EQ(quorsa::kit::shown_outcome(plays[n].second.reply),
                  quorsa::fairness::outcome_text(plays[n].first, inputs))
            << plays[n].second.reply;
    }
    // The new seed's first play takes nonce 0 and is not yet revealed.
    const auto after = play(c, user, "roulette");
    const auto verify = record(c.handle_message(user, "VERIFY " + after.session_id), "VERIFY");
    EXPECT_EQ(verify["nonce"], 0);
    EXPECT_EQ(verify["client_seed"], "my.own-seed_1");
    EXPECT_TRUE(verify["server_seed"].is_null());
    expect_conserved("alice");
}

// Covers bets of 0 and 1001, chips that add up to 5 under a bet of 10, a roulette payload that is
// not JSON, and a game that does not exist. The nonce is read after each line so that a failure
// names the refusal that used one up.
TEST_F(FairnessTest, ARefusedPlayTakesNoNonce) {
    auto c = make_core();
    auto user = login(c, "alice");
    const char* refused[] = {
        "PLAY_START slots 1001",
        "PLAY_START slots 0",
        R"(PLAY_START roulette 10 {"chips":[{"target":{"bet":"outside","kind":"red"},"amount":5}]})",
        "PLAY_START roulette 10 not-json",
        "PLAY_START crash 1001",
        "PLAY_START blackjack 1001",
        "PLAY_START dice 10",
    };
    for (const char* line : refused) {
        EXPECT_TRUE(c.handle_message(user, line).starts_with("ERROR ")) << line;
        EXPECT_EQ(nonce_of(c, user), 0) << line;
    }
    // A play's inputs are stored in one of two tables, depending on how it was booked, so both
    // must be empty to show that nothing was kept.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM fairness_plays"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM fairness_play_rows"), 0);
}

// What a connection last saw of the nonce or the seed may be stale, as another one can play or
// change the seed in the meantime. The stored state has to decide when the play is booked.
TEST_F(FairnessTest, APlayAfterAnotherConnectionsPlayTakesTheNextNonce) {
    auto [a, b, on_a, on_b] = two_connections();
    // a knows nonce 0; b's plays take 0 and 1 behind a's back.
    EXPECT_EQ(nonce_of(a, on_a), 0);
    play(b, on_b, "slots");
    play(b, on_b, "crash");
    const auto mine = play(a, on_a, "slots");
    // Plays 0 and 1 were b's, so a's takes 2 although the last nonce a was shown is 0. The reveal
    // below then counts 3.
    EXPECT_EQ(record(a.handle_message(on_a, "VERIFY " + mine.session_id), "VERIFY")["nonce"], 2);
    // And after b reveals the seed, a's next play is on the new seed.
    const auto reveal = record(b.handle_message(on_b, "FAIRNESS_SEED fresh"), "FAIRNESS_REVEAL");
    EXPECT_EQ(reveal["nonce"], 3);
    const auto later = play(a, on_a, "blackjack");
    const auto verify = record(a.handle_message(on_a, "VERIFY " + later.session_id), "VERIFY");
    // a has not asked for FAIRNESS since the change, yet its play has to use the seed that b's
    // change made current, starting again from nonce 0.
    EXPECT_EQ(verify["server_seed_hash"], reveal["next_server_seed_hash"]);
    EXPECT_EQ(verify["nonce"], 0);
}

TEST_F(FairnessTest, ANewAccountHasItsSeedAndTheNextCommittedAtRegistration) {
    auto c = make_core();
    auto user = login(c, "alice");
    // The revealed column holds a state, not a yes or no: 0 is the seed in use, 2 the one
    // committed to follow it, and 1 a seed already revealed. An account has one row in state 0 and
    // one in state 2.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM fairness_seeds WHERE username = 'alice' AND revealed = 0"), 1);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM fairness_seeds WHERE username = 'alice' AND revealed = 2"), 1);
    const auto shown = record(c.handle_message(user, "FAIRNESS"), "FAIRNESS");
    EXPECT_EQ(shown["server_seed_hash"],
              query_text("SELECT server_seed_hash FROM fairness_seeds WHERE username = 'alice' AND revealed = 0"));
    EXPECT_EQ(shown["next_server_seed_hash"],
              query_text("SELECT server_seed_hash FROM fairness_seeds WHERE username = 'alice' AND revealed = 2"));
}

// Accounts from before the seeds were made at registration, or before the
// next seed was committed ahead, get them the first time they need them.
TEST_F(FairnessTest, AnOldAccountGetsItsSeedsWhenFirstNeeded) {
    const auto count = [&](const char* where) {
        return query_int(std::string("SELECT COUNT(*) FROM fairness_seeds WHERE username = 'alice' AND ") + where);
    };
    {
        // No seed at all: the first play stores both, once, whichever connection comes first.
        auto [a, b, on_a, on_b] = two_connections();
        exec("DELETE FROM fairness_seeds");
        // A play refused after its draw (chips short of the bet) drew from
        // a seed a made up, and stores nothing.
        EXPECT_TRUE(
            a.handle_message(on_a, R"(PLAY_START roulette 10 {"chips":[{"target":{"bet":"outside","kind":"red"},)"
                                   R"("amount":5}]})")
                .starts_with("ERROR "));
        // Shows that a seed made up for a draw is not stored until a play is booked on it.
        // Otherwise a refused play would already have fixed the account's seed.
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM fairness_seeds"), 0);
        // b's first play stores b's seeds; a's lose, and a's play takes nonce 1 of b's seed.
        const auto first = play(b, on_b, "slots");
        const auto second = play(a, on_a, "roulette");
        const auto v1 = record(b.handle_message(on_b, "VERIFY " + first.session_id), "VERIFY");
        const auto v2 = record(a.handle_message(on_a, "VERIFY " + second.session_id), "VERIFY");
        EXPECT_EQ(v1["nonce"], 0);
        EXPECT_EQ(v2["nonce"], 1);
        // The same hash with nonces 0 and 1 shows that both plays ended up on one seed. The total
        // of two rows below shows that the pair a had made up left nothing behind.
        EXPECT_EQ(v2["server_seed_hash"], v1["server_seed_hash"]);
        EXPECT_EQ(count("revealed = 0"), 1);
        EXPECT_EQ(count("revealed = 2"), 1);
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM fairness_seeds"), 2);
    }
    const auto committed = [&] {
        return query_text("SELECT server_seed_hash FROM fairness_seeds WHERE username = 'alice' AND revealed = 2");
    };
    // Each round starts with a new core and a user who is set rather than logged in, so the
    // missing seed can only be made by the command under test. FAIRNESS_SEEDS must make it too,
    // though its reply does not show the next seed.
    for (const std::string command : {"FAIRNESS", "FAIRNESS_SEEDS", "FAIRNESS_SEED mine"}) {
        // A current seed but no committed next one.
        exec("DELETE FROM fairness_seeds WHERE revealed = 2");
        auto c = make_core();
        core::CurrentUser user = std::string("alice");
        const std::string reply = c.handle_message(user, command);
        EXPECT_FALSE(reply.starts_with("ERROR")) << command << ": " << reply;
        EXPECT_EQ(count("revealed = 0"), 1) << command;
        EXPECT_EQ(count("revealed = 2"), 1) << command;
        // Checked for this command alone: in a FAIRNESS_REVEAL the field of the same name gives
        // the seed that has just become current, not the one in state 2.
        if (command == "FAIRNESS") {
            EXPECT_EQ(record(reply, "FAIRNESS")["next_server_seed_hash"], committed());
        }
    }
}

// Revealing the seed during a game would let the player work out its outcome and act on it. The
// refusal therefore has to follow the account's open games, on whichever connection they were
// started.
TEST_F(FairnessTest, TheSeedIsNotRevealedWhileAGameIsOpenOnAnyConnection) {
    auto [a, b, on_a, on_b] = two_connections();
    const auto before = record(a.handle_message(on_a, "FAIRNESS"), "FAIRNESS");
    for (const std::string game : {"crash", "blackjack"}) {
        std::string sid;
        if (game == "crash") {
            sid = session_of(a.handle_message(on_a, "PLAY_START crash 10"));
        } else {
            // A natural is settled at once; deal until a hand stays open.
            for (int i = 0; i < 20 && sid.empty(); ++i) {
                const auto reply = a.handle_message(on_a, "PLAY_START blackjack 10");
                if (record(reply, "BLACKJACK_STATE").value("phase", "") == "player") sid = session_of(reply);
            }
        }
        ASSERT_FALSE(sid.empty()) << game;
        // b did not start the game, so its refusal shows that the check looks beyond the
        // connection's own games.
        EXPECT_EQ(b.handle_message(on_b, "FAIRNESS_SEED other"), "ERROR Finish open games first") << game;
        EXPECT_EQ(a.handle_message(on_a, "FAIRNESS_SEED other"), "ERROR Finish open games first") << game;
        const auto still = record(b.handle_message(on_b, "FAIRNESS"), "FAIRNESS");
        EXPECT_EQ(still["server_seed_hash"], before["server_seed_hash"]) << game;
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM fairness_seeds WHERE revealed = 1"), 0) << game;
        // Ends the game so that the next round begins with none open, and so that the change after
        // the loop can show the refusal is lifted.
        a.handle_message(on_a, game == "crash" ? "CRASH_FORFEIT " + sid : "BLACKJACK_ACTION " + sid + " stand");
    }
    EXPECT_TRUE(b.handle_message(on_b, "FAIRNESS_SEED other").starts_with("FAIRNESS_REVEAL "));
}

// One change of seed per second per account, over all its connections; a
// refused change writes nothing.
TEST_F(FairnessTest, SeedChangesAreLimitedPerAccountAcrossConnections) {
    constexpr const char* too_soon = "ERROR Too many seed changes. Try again in a moment";
    auto [a, b, on_a, on_b] = two_connections();
    auto c = make_core();
    auto on_c = login(c, "carol");
    // One throttle is given to all three cores, since the limit can hold across connections only
    // if they share the record of who changed last. It reads the fixture's clock, so the test sets
    // the time instead of waiting.
    const auto throttle = std::make_shared<core::SeedThrottle>(clock_, 1.0);
    for (auto* each : {&a, &b, &c}) each->set_seed_throttle(throttle);
    const auto seed_rows = [&] { return query_int("SELECT COUNT(*) FROM fairness_seeds"); };
    const auto client_seed = [&] {
        return record(b.handle_message(on_b, "FAIRNESS"), "FAIRNESS").value("client_seed", "");
    };

    EXPECT_TRUE(a.handle_message(on_a, "FAIRNESS_SEED one").starts_with("FAIRNESS_REVEAL "));
    // Counted after the accepted change, which itself adds a row. From here on the number must
    // stand still while changes are refused.
    const auto rows = seed_rows();
    clock_->set(0.0);
    EXPECT_EQ(b.handle_message(on_b, "FAIRNESS_SEED two"), too_soon);
    EXPECT_EQ(a.handle_message(on_a, "FAIRNESS_SEED two"), too_soon);
    EXPECT_EQ(seed_rows(), rows);  // nothing written for a refused change
    EXPECT_EQ(client_seed(), "one");
    // Another account is not held back, even with no seed stored yet.
    EXPECT_TRUE(c.handle_message(on_c, "FAIRNESS_SEED mine").starts_with("FAIRNESS_REVEAL "));
    // Refused at 0.999 and allowed at exactly 1.0, so the full interval is enough. It also shows
    // that a refused try does not restart the wait, or the change at 1.0 would be too soon as
    // well.
    clock_->set(0.999);
    EXPECT_EQ(b.handle_message(on_b, "FAIRNESS_SEED two"), too_soon);
    clock_->set(1.0);
    EXPECT_TRUE(b.handle_message(on_b, "FAIRNESS_SEED two").starts_with("FAIRNESS_REVEAL "));
    EXPECT_EQ(client_seed(), "two");
    // An invalid seed is refused for what it is and takes no turn.
    clock_->set(2.5);
    EXPECT_EQ(a.handle_message(on_a, "FAIRNESS_SEED bad!"), "ERROR Invalid client seed");
    EXPECT_TRUE(a.handle_message(on_a, "FAIRNESS_SEED three").starts_with("FAIRNESS_REVEAL "));
    EXPECT_EQ(a.handle_message(on_a, "FAIRNESS_SEED four"), too_soon);
    EXPECT_EQ(client_seed(), "three");
}

// VERIFY has to find a play's inputs in either table. The test moves, renumbers and orphans the
// stored rows by hand to check that a play is shown with its own inputs or not at all.
TEST_F(FairnessTest, InputsKeptByPlayRowOrBySessionIdAreBothShown) {
    auto c = make_core();
    auto user = login(c, "alice");
    const auto slots = play(c, user, "slots");
    const auto crash = play(c, user, "crash");
    const auto verify = [&](const Played& p) { return c.handle_message(user, "VERIFY " + p.session_id); };
    // The whole replies are kept as text, to be compared exactly once the inputs have been moved.
    const std::string slots_shown = verify(slots);
    const std::string crash_shown = verify(crash);
    EXPECT_EQ(record(slots_shown, "VERIFY")["nonce"], 0);
    EXPECT_EQ(record(crash_shown, "VERIFY")["nonce"], 1);
    // A play booked at once keeps its inputs by its row; a reserved one by session id.
    EXPECT_EQ(query_text("SELECT session_id FROM fairness_play_rows"), slots.session_id);
    EXPECT_EQ(query_text("SELECT session_id FROM fairness_plays"), crash.session_id);

    // Inputs of a play booked at once stored by session id (as every play's
    // were before) are shown the same.
    exec(
        "INSERT INTO fairness_plays SELECT f.session_id, p.username, p.game_type, f.server_seed_hash, "
        "s.client_seed, f.nonce, f.version FROM fairness_play_rows AS f JOIN plays AS p ON p.rowid = f.play_row "
        "JOIN fairness_seeds AS s ON s.server_seed_hash = f.server_seed_hash");
    exec("DELETE FROM fairness_play_rows");
    EXPECT_EQ(verify(slots), slots_shown);
    EXPECT_EQ(verify(crash), crash_shown);

    // Rows of plays renumbered under the inputs never show another play's.
    const auto first = play(c, user, "slots");
    const auto second = play(c, user, "roulette");
    // Swaps the row numbers of the two plays in two steps, so that both never hold the same number
    // on the way. With rows 3 and 4, this step gives -3 and -4, and the next adds 4 + 3 to each,
    // giving 4 and 3.
    exec("UPDATE fairness_play_rows SET play_row = -play_row");
    exec(
        "UPDATE fairness_play_rows SET play_row = (SELECT MAX(-play_row) FROM fairness_play_rows) + "
        "(SELECT MIN(-play_row) FROM fairness_play_rows) + play_row");
    // The inputs at this play's row now carry the other play's session id. The mismatch must end
    // in not found, since showing them would present a wrong nonce as proof.
    EXPECT_EQ(verify(first), "ERROR Session not found");
    EXPECT_EQ(verify(second), "ERROR Session not found");

    // Plays deleted from the ledger (history pruned) free their rows for new
    // plays, whose inputs then take the place of those left behind.
    exec("DELETE FROM plays");
    // Nonces 0 to 3 went to the four plays above, so these take 4 to 7: deleting plays from the
    // ledger does not set the count back. There are more plays here than inputs left behind, and
    // each must be booked in spite of them.
    for (int nonce = 4; nonce < 8; ++nonce) {
        const auto after = play(c, user, "slots");
        ASSERT_TRUE(after.reply.starts_with("GAME_RESULT ")) << after.reply;
        EXPECT_EQ(record(verify(after), "VERIFY")["nonce"], nonce);
    }
}

// Besides the texts, this fixes the order of the checks: the shape of the command first, then the
// login, then the value itself.
TEST_F(FairnessTest, CommandShapesAndRefusals) {
    auto c = make_core();
    auto other = make_core();
    core::CurrentUser nobody;
    struct Case {
        const char* line;
        const char* reply;
    };
    // FAIRNESS_SEED with two words gets the usage text even though nobody is logged in, while one
    // well-shaped word gets as far as the login check.
    const Case before_login[] = {
        {"FAIRNESS", "ERROR Not logged in"},
        {"FAIRNESS_SEED",
         "ERROR Invalid FAIRNESS_SEED format. Usage: FAIRNESS_SEED <client_seed> "
         "(client_seed 1-64 characters of A-Z a-z 0-9 _ . -)"},
        {"FAIRNESS_SEED a b",
         "ERROR Invalid FAIRNESS_SEED format. Usage: FAIRNESS_SEED <client_seed> "
         "(client_seed 1-64 characters of A-Z a-z 0-9 _ . -)"},
        {"FAIRNESS_SEED abc", "ERROR Not logged in"},
        {"VERIFY", "ERROR Invalid VERIFY format. Usage: VERIFY <session>"},
        {"VERIFY a b", "ERROR Invalid VERIFY format. Usage: VERIFY <session>"},
        {"VERIFY abc", "ERROR Not logged in"},
    };
    for (const Case& k : before_login) EXPECT_EQ(c.handle_message(nobody, k.line), k.reply) << k.line;

    // Played on another core, so that alice's VERIFY of it further down meets a session that does
    // exist but belongs to someone else.
    auto bob = login(other, "bob");
    const auto bobs = play(other, bob, "slots");
    auto alice = login(c, "alice");
    const auto alices = play(c, alice, "slots");
    const std::string long_seed(64, 'x');
    // The accented letters are UTF-8 bytes outside the allowed set, and the colon is outside it
    // too. VERIFY with a trailing space counts as having an argument, an empty one, so it is
    // answered with not found and not with the usage text.
    const Case logged_in[] = {
        {"FAIRNESS_SEED bad!seed", "ERROR Invalid client seed"},
        {"FAIRNESS_SEED \xc3\xa9t\xc3\xa9", "ERROR Invalid client seed"},
        {"FAIRNESS_SEED x:1", "ERROR Invalid client seed"},
        {"VERIFY no-such-session", "ERROR Session not found"},
        {"VERIFY ", "ERROR Session not found"},
    };
    for (const Case& k : logged_in) EXPECT_EQ(c.handle_message(alice, k.line), k.reply) << k.line;
    // The length limit from both sides: 65 characters are refused, 64 are taken.
    EXPECT_EQ(c.handle_message(alice, "FAIRNESS_SEED " + long_seed + "x"), "ERROR Invalid client seed");
    EXPECT_TRUE(c.handle_message(alice, "FAIRNESS_SEED " + long_seed).starts_with("FAIRNESS_REVEAL "));
    // Another player's play is not found; one's own is.
    EXPECT_EQ(c.handle_message(alice, "VERIFY " + bobs.session_id), "ERROR Session not found");
    EXPECT_TRUE(c.handle_message(alice, "VERIFY " + alices.session_id).starts_with("VERIFY "));
}

TEST_F(FairnessTest, FairnessSeedsListsTheCurrentSeedThenTheRevealedNewestFirst) {
    auto c = make_core();
    core::CurrentUser nobody;
    constexpr const char* format_error =
        "ERROR Invalid FAIRNESS_SEEDS format. Usage: FAIRNESS_SEEDS [count] (count 1-50)";
    constexpr const char* count_error = "ERROR Invalid count. Usage: FAIRNESS_SEEDS [count] (count 1-50)";
    struct Case {
        const char* line;
        bool logged_in;
        const char* reply;  // nullptr: a FAIRNESS_SEEDS reply
        std::size_t listed = 0;
    };
    // The order of checks again: too many words is a format error with or without a login, then
    // the login counts, and only then the number. A trailing space is an empty count and is
    // refused, not taken as the default. The 20-digit number is too big for a 64-bit integer, and
    // +1 is read as 1.
    const Case cases[] = {
        {"FAIRNESS_SEEDS", false, "ERROR Not logged in"},
        {"FAIRNESS_SEEDS 5", false, "ERROR Not logged in"},
        {"FAIRNESS_SEEDS x", false, "ERROR Not logged in"},
        {"FAIRNESS_SEEDS 1 2", false, format_error},
        {"FAIRNESS_SEEDS 1 2", true, format_error},
        {"FAIRNESS_SEEDS 0", true, count_error},
        {"FAIRNESS_SEEDS 51", true, count_error},
        {"FAIRNESS_SEEDS -1", true, count_error},
        {"FAIRNESS_SEEDS 1.5", true, count_error},
        {"FAIRNESS_SEEDS x", true, count_error},
        {"FAIRNESS_SEEDS ", true, count_error},
        {"FAIRNESS_SEEDS 99999999999999999999", true, count_error},
        {"FAIRNESS_SEEDS", true, nullptr, 3},
        {"FAIRNESS_SEEDS 50", true, nullptr, 3},
        {"FAIRNESS_SEEDS 2", true, nullptr, 2},
        {"FAIRNESS_SEEDS +1", true, nullptr, 1},
    };
    auto alice = login(c, "alice");
    // Three seeds: the first with one play, the second with two, the current with one.
    const auto first = record(c.handle_message(alice, "FAIRNESS"), "FAIRNESS");
    play(c, alice, "slots");
    const auto reveal_1 = record(c.handle_message(alice, "FAIRNESS_SEED one"), "FAIRNESS_REVEAL");
    play(c, alice, "crash");
    play(c, alice, "roulette");
    const auto reveal_2 = record(c.handle_message(alice, "FAIRNESS_SEED two"), "FAIRNESS_REVEAL");
    play(c, alice, "blackjack");
    // The time a seed was made is not known to the test, so it is read from the seed's row.
    const auto created = [&](const std::string& hash) {
        return query_text("SELECT created_at FROM fairness_seeds WHERE server_seed_hash = '" + hash + "'");
    };
    // An ordered object, because the reply is compared as text and its fields must come in this
    // order. A plain json object would sort its keys.
    const auto entry = [&](const nlohmann::json& hash, const nlohmann::json& seed, const nlohmann::json& client,
                           int plays) {
        return nlohmann::ordered_json{{"server_seed_hash", hash}, {"server_seed", seed},      {"client_seed", client},
                                      {"plays", plays},           {"created_at", created(hash)}};
    };
    // The current seed leads with a null server seed, as it is not revealed yet; the revealed ones
    // follow, newest first. The counts 1, 2 and 1 are the plays made on each seed, with the crash
    // game counted like those settled at once.
    const auto all = nlohmann::ordered_json::array(
        {entry(reveal_2["next_server_seed_hash"], nullptr, "two", 1),
         entry(reveal_2["server_seed_hash"], reveal_2["server_seed"], "one", 2),
         entry(first["server_seed_hash"], reveal_1["server_seed"], first["client_seed"], 1)});
    // The seed itself, not its hash. Seeing it early would let a player work out plays still to
    // come, so every list is searched for it below.
    const std::string next_seed =
        query_text("SELECT server_seed FROM fairness_seeds WHERE username = 'alice' AND revealed = 2");
    for (const Case& k : cases) {
        const std::string reply = c.handle_message(k.logged_in ? alice : nobody, k.line);
        if (k.reply) {
            EXPECT_EQ(reply, k.reply) << k.line;
            continue;
        }
        auto expected = all;
        // Cuts the full list down to the number asked for: with 2, the current seed and the latest
        // revealed one remain.
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(k.listed), expected.end());
        EXPECT_EQ(reply, "FAIRNESS_SEEDS " + expected.dump()) << k.line;
        // The committed next seed is never listed.
        EXPECT_EQ(reply.find(next_seed), std::string::npos);
    }
    EXPECT_EQ(c.handle_message(alice, "VERIFY no-such"), "ERROR Session not found");
}

// The core is given a fixed crash value of 0.5, which leads to the crash point 1.98 whatever the
// seed would have drawn. The play is still recorded with nonce 0 and moves the next one to 1, so
// presets do not leave a gap in the count.
TEST_F(FairnessTest, PresetOutcomesTakePrecedenceAndStillTakeANonce) {
    auto c = make_core().with_crash_uniform(0.5);
    auto user = login(c, "alice");
    const auto started = c.handle_message(user, "PLAY_START crash 10");
    const auto ended = record(c.handle_message(user, "CRASH_FORFEIT " + session_of(started)), "CRASH_STATE");
    EXPECT_EQ(ended["crash_point"], 1.98);
    const auto verify = record(c.handle_message(user, "VERIFY " + session_of(started)), "VERIFY");
    EXPECT_EQ(verify["nonce"], 0);
    EXPECT_EQ(nonce_of(c, user), 1);
}

// ---- One player on several connections at once, on every engine ----

class FairnessEngineTest : public ::testing::TestWithParam<quorsa::kit::Engine> {
protected:
    // The location depends on the engine under test. If it cannot be had, the fatal assertion here
    // keeps the test body from running without a ledger.
    void SetUp() override {
        auto location = quorsa::kit::ledger_location(GetParam(), (temp_.path() / "ledger.db").string());
        ASSERT_TRUE(location) << location.error();
        location_ = *location;
    }

    // Each core opens the ledger for itself, so that cores have the database in common but no
    // connection, and have to settle their order through it.
    core::ServerCore make_core() {
        auto ledger = db::open_ledger(location_);
        EXPECT_TRUE(ledger) << ledger.error().text();
        return core::ServerCore::with_registry(std::move(*ledger), games::registry::GameRegistry::with_defaults(), 4);
    }

    // Registers alice, then runs `each(core, user, i, n)` on `connections`
    // cores at once, one thread each, for n = 0 to times - 1; the cores, and
    // the failures `each` told (a text that is not empty).
    using Each = std::function<std::string(core::ServerCore&, core::CurrentUser&, int i, int n)>;
    std::pair<std::vector<core::ServerCore>, std::vector<std::string>> at_once(int connections, int times,
                                                                               const Each& each) {
        std::vector<core::ServerCore> cores;
        // All cores are made before the first thread starts: growing the vector later would move
        // them while threads hold references to them. Each thread then uses its own element, which
        // needs no lock.
        for (int i = 0; i < connections; ++i) cores.push_back(make_core());
        core::CurrentUser first;
        EXPECT_EQ(cores[0].handle_message(first, "REGISTER alice pw"), "REGISTERED alice");
        std::mutex lock;
        std::vector<std::string> failures;
        std::vector<std::thread> threads;
        for (int i = 0; i < connections; ++i) {
            // i is captured by value, since the loop goes on changing it while the threads run.
            // The rest may be held by reference because all threads are joined before the function
            // returns.
            threads.emplace_back([&, i] {
                core::CurrentUser user = std::string("alice");
                for (int n = 0; n < times; ++n) {
                    // Called before the lock is taken, so that the calls on different connections
                    // really overlap. The lock protects the list of failures and nothing else, so
                    // an `each` that fills a list of its own must bring its own lock.
                    std::string failure = each(cores[i], user, i, n);
                    std::lock_guard guard(lock);
                    if (!failure.empty()) failures.push_back(std::move(failure));
                }
            });
        }
        for (auto& t : threads) t.join();
        return {std::move(cores), std::move(failures)};
    }

    quorsa::kit::TempDir temp_{"quorsa-fair"};
    std::string location_;
};

TEST_P(FairnessEngineTest, NoncesStayContiguousUnderConcurrentPlays) {
    std::mutex lock;
    std::vector<std::string> sessions;
    auto [cores, failures] = at_once(4, 15, [&](core::ServerCore& c, core::CurrentUser& user, int i, int n) {
        const std::string games[] = {"slots", "roulette", "crash", "blackjack"};
        // The connections begin on four different games and move on by one each round: connection
        // 1 plays roulette, crash, blackjack, slots and so on. That mixes plays booked at once
        // with reserved ones throughout the 60 plays.
        const std::string game = games[(i + n) % 4];
        const Played done = play(c, user, game);
        if (done.reply.starts_with("ERROR")) return game + ": " + done.reply;
        std::lock_guard guard(lock);
        sessions.push_back(done.session_id);
        return std::string();
    });
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();

    core::CurrentUser user = std::string("alice");
    std::set<std::int64_t> nonces;
    for (const auto& sid : sessions) {
        nonces.insert(record(cores[0].handle_message(user, "VERIFY " + sid), "VERIFY").value("nonce", -1));
    }
    // Every booked play has a nonce of its own, and together they are 0 to n - 1.
    ASSERT_EQ(nonces.size(), sessions.size());
    EXPECT_EQ(*nonces.begin(), 0);
    EXPECT_EQ(*nonces.rbegin(), static_cast<std::int64_t>(sessions.size()) - 1);
    EXPECT_EQ(nonce_of(cores[0], user), static_cast<std::int64_t>(sessions.size()));
}

// Changes of seed of one account on several connections at once (on
// PostgreSQL, as from several servers): each is done whole, one after the
// other, and the account keeps one current seed and one committed next one.
TEST_P(FairnessEngineTest, ConcurrentSeedChangesLeaveOneCurrentAndOneNextSeed) {
    std::mutex lock;
    std::vector<nlohmann::json> reveals;
    auto [cores, failures] = at_once(4, 3, [&](core::ServerCore& c, core::CurrentUser& user, int i, int n) {
        const std::string reply = c.handle_message(user, "FAIRNESS_SEED c" + std::to_string(i) + "-" + std::to_string(n));
        // A refusal is handed back as the failure text, so any change that did not go through is
        // reported after the threads have ended.
        if (!reply.starts_with("FAIRNESS_REVEAL ")) return reply;
        std::lock_guard guard(lock);
        reveals.push_back(nlohmann::json::parse(reply.substr(reply.find(' ') + 1)));
        return std::string();
    });
    EXPECT_TRUE(failures.empty()) << failures.front();

    core::CurrentUser user = std::string("alice");
    const auto now = record(cores[0].handle_message(user, "FAIRNESS"), "FAIRNESS");
    const std::string listed = cores[0].handle_message(user, "FAIRNESS_SEEDS 50");
    ASSERT_TRUE(listed.starts_with("FAIRNESS_SEEDS ")) << listed;
    const auto seeds = nlohmann::json::parse(listed.substr(listed.find(' ') + 1));
    // One current seed, then every revealed one, each revealed once; each
    // change made current the seed committed before it.
    ASSERT_EQ(seeds.size(), reveals.size() + 1);
    EXPECT_EQ(seeds[0]["server_seed_hash"], now["server_seed_hash"]);
    EXPECT_TRUE(seeds[0]["server_seed"].is_null());
    std::set<std::string> revealed;
    std::set<std::string> made_current;
    for (std::size_t i = 1; i < seeds.size(); ++i) {
        EXPECT_EQ(quorsa::fairness::server_seed_hash(seeds[i]["server_seed"].get<std::string>()),
                  seeds[i]["server_seed_hash"]);
        revealed.insert(seeds[i]["server_seed_hash"]);
    }
    // Two changes that worked from the same state would reveal the same seed or make the same one
    // current, and a set would come out smaller than the number of replies. Both sets at full size
    // show that the changes followed one another.
    for (const auto& reveal : reveals) made_current.insert(reveal["next_server_seed_hash"]);
    EXPECT_EQ(revealed.size(), reveals.size());
    EXPECT_EQ(made_current.size(), reveals.size());
    EXPECT_EQ(made_current.count(now["server_seed_hash"]), 1u);
    // The seed now committed as next must still be unused: no change has made it current, and it
    // is not among the revealed ones.
    EXPECT_EQ(made_current.count(now["next_server_seed_hash"]), 0u);
    EXPECT_EQ(revealed.count(now["next_server_seed_hash"]), 0u);
}

// Tests written with TEST_P run only once they are given their parameters, which happens here for
// each ledger engine.
QUORSA_ON_EVERY_ENGINE(FairnessEngineTest);
