// Provably fair play over TLS against the real server: every play of all four
// games made under one server seed is recomputed from the seed it reveals,
// on a SQLite ledger and on a PostgreSQL one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.hpp"
#include "kit/engines.hpp"
#include "kit/fair_check.hpp"

using namespace e2e;

namespace {

// The JSON after the tag of a reply line (an object or an array).
nlohmann::json record(const std::optional<std::string>& line, std::string_view tag) {
    // Failures here are recorded with EXPECT because a gtest ASSERT cannot leave a function that
    // returns a value. A line with the wrong tag is still parsed, and one that is not JSON gives a
    // discarded value instead of an exception.
    EXPECT_TRUE(line && line->starts_with(std::string(tag) + " ")) << line.value_or("<no reply>");
    if (!line) return nlohmann::json::object();
    return nlohmann::json::parse(line->substr(line->find(' ') + 1), nullptr, false);
}

// The parameter is the ledger's engine. The fixture holds nothing itself: the test body starts its
// own server and client, so no state passes from one engine to the next.
class FairnessOverTls : public ::testing::TestWithParam<quorsa::kit::Engine> {};

// Commits to a seed, plays three rounds of four games under it, has it revealed by changing the
// seed, then recomputes each outcome from the revealed inputs and compares it with the line the
// player was shown at the time.
TEST_P(FairnessOverTls, EveryOutcomeOfARevealedSeedIsRecomputed) {
    auto location = quorsa::kit::ledger_location(GetParam(), "server.db");
    ASSERT_TRUE(location) << location.error();
    ServerProcess server(ServerConfig{.server_db = *location});
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.request("FAIRNESS_SEED"),
              "ERROR Invalid FAIRNESS_SEED format. Usage: FAIRNESS_SEED <client_seed> "
              "(client_seed 1-64 characters of A-Z a-z 0-9 _ . -)");
    EXPECT_EQ(client.request("VERIFY x"), "ERROR Not logged in");
    ASSERT_TRUE(register_and_login(client, "alice", "pw"));

    // The player sets a seed of their own before playing.
    const auto first = record(client.request("FAIRNESS_SEED lucky-7"), "FAIRNESS_REVEAL");
    // Nothing was played under the seed this change retires, so its count of used nonces is still
    // 0.
    EXPECT_EQ(first["nonce"], 0);
    const auto commitment = record(client.request("FAIRNESS"), "FAIRNESS");
    // The hash announced as next by the change must now be the current one. The commitment is kept
    // until the end, where the revealed seed is hashed and held against it.
    EXPECT_EQ(commitment["server_seed_hash"], first["next_server_seed_hash"]);
    EXPECT_EQ(commitment["client_seed"], "lucky-7");

    // The reply kept is the line that shows the final outcome: the result itself for slots and
    // roulette, the cash-out or bust for crash, the last state for blackjack.
    struct Play {
        std::string game;
        std::string session_id;
        std::string reply;
    };
    // A play's index here is also its nonce, since each PLAY_START uses one. Entries must
    // therefore be added in the order the games were started, with no other play in between.
    std::vector<Play> plays;
    for (int round = 0; round < 3; ++round) {
        auto slots = client.request("PLAY_START slots 5");
        ASSERT_TRUE(slots && slots->starts_with("GAME_RESULT ")) << slots.value_or("");
        plays.push_back({"slots", split_words(*slots).at(1), *slots});
        auto roulette =
            client.request(R"(PLAY_START roulette 5 {"chips":[{"target":{"bet":"straight","number":17},"amount":2},)"
                           R"({"target":{"bet":"outside","kind":"black"},"amount":3}]})");
        ASSERT_TRUE(roulette && roulette->starts_with("ROULETTE_RESULT ")) << roulette.value_or("");
        plays.push_back({"roulette", split_words(*roulette).at(1), *roulette});
        const auto round_start = record(client.request("PLAY_START crash 5"), "CRASH_START");
        const std::string crash_sid = round_start.value("session_id", "");
        // A low crash point busts the round at once: its push comes before
        // the answer to the cash-out (an error then).
        auto crash_end = client.request("CRASH_CASHOUT " + crash_sid);
        // Reading the second line here keeps later replies in step with their requests; left
        // unread, it would be taken for the answer to the blackjack start.
        if (crash_end && crash_end->starts_with("CRASH_BUSTED ")) {
            EXPECT_TRUE(client.read_line());
        }
        ASSERT_TRUE(crash_end && (crash_end->starts_with("CRASH_STATE ") || crash_end->starts_with("CRASH_BUSTED ")))
            << crash_end.value_or("");
        plays.push_back({"crash", crash_sid, *crash_end});
        auto hand = client.request("PLAY_START blackjack 5");
        const auto dealt = record(hand, "BLACKJACK_STATE");
        const std::string hand_sid = dealt.value("session_id", "");
        // A hand can be over as soon as it is dealt, and then the first reply already shows the
        // outcome. Otherwise a stand ends it, and the later state replaces the first.
        if (dealt.value("phase", "") != "done") hand = client.request("BLACKJACK_ACTION " + hand_sid + " stand");
        ASSERT_TRUE(hand);
        plays.push_back({"blackjack", hand_sid, *hand});
    }
    // Before the reveal VERIFY shows the inputs, not the seed.
    const auto open = record(client.request("VERIFY " + plays[0].session_id), "VERIFY");
    EXPECT_TRUE(open["server_seed"].is_null());

    // A seed changes once a second at most: the plays above may have taken less.
    auto rotated = client.request("FAIRNESS_SEED next-one");
    // A lost connection gives no reply, which differs from the refusal text, so the loop ends and
    // the check in record reports it.
    while (rotated == "ERROR Too many seed changes. Try again in a moment") {
        std::this_thread::sleep_for(100ms);
        rotated = client.request("FAIRNESS_SEED next-one");
    }
    const auto reveal = record(rotated, "FAIRNESS_REVEAL");
    // The nonce in a reveal is the next unused one: twelve plays took 0 to 11, so it reads 12.
    EXPECT_EQ(reveal["nonce"], plays.size());
    const std::string seed = reveal["server_seed"];
    // This ties the seed to the promise made before the first play: a seed swapped in afterwards
    // would hash to something else.
    EXPECT_EQ(quorsa::fairness::server_seed_hash(seed), commitment["server_seed_hash"]);
    for (std::size_t n = 0; n < plays.size(); ++n) {
        const auto verify = record(client.request("VERIFY " + plays[n].session_id), "VERIFY");
        EXPECT_EQ(verify["game_type"], plays[n].game);
        EXPECT_EQ(verify["nonce"], n);
        EXPECT_EQ(verify["server_seed"], seed);
        EXPECT_EQ(verify["server_seed_hash"], commitment["server_seed_hash"]);
        const std::string client_seed = verify["client_seed"];
        const quorsa::fairness::Inputs inputs{seed, client_seed, n};
        // The left side is read from the reply received during play, the right side is computed
        // from seed, client seed and nonce. Comparing with the old reply, not with what VERIFY
        // says now, is what proves the outcome was fixed in advance.
        EXPECT_EQ(quorsa::kit::shown_outcome(plays[n].reply), quorsa::fairness::outcome_text(plays[n].game, inputs))
            << plays[n].reply;
    }
    // One extra character turns a known id into one that no play has, so the lookup must match the
    // whole id.
    EXPECT_EQ(client.request("VERIFY " + plays[0].session_id + "x"), "ERROR Session not found");
}

QUORSA_ON_EVERY_ENGINE(FairnessOverTls);

// The seeds a player has played with, and the seed of each play, over the
// wire: each change of seed makes current the seed committed before it.
TEST(FairnessSeedsOverTls, ChangedSeedsAreListedAndHistoryNamesEachPlaysSeed) {
    ServerProcess server(ServerConfig{.server_db = "server.db"});
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.request("FAIRNESS_SEEDS"), "ERROR Not logged in");
    ASSERT_TRUE(register_and_login(client, "alice", "pw"));
    // Plays one slots game and returns its session id, the second word of the reply, or an empty
    // string if there was no reply.
    const auto play = [&] {
        auto slots = client.request("PLAY_START slots 5");
        EXPECT_TRUE(slots && slots->starts_with("GAME_RESULT ")) << slots.value_or("");
        return slots ? split_words(*slots).at(1) : std::string();
    };
    // A seed changes once a second at most.
    const auto change = [&](const std::string& client_seed) {
        auto rotated = client.request("FAIRNESS_SEED " + client_seed);
        while (rotated == "ERROR Too many seed changes. Try again in a moment") {
            std::this_thread::sleep_for(100ms);
            rotated = client.request("FAIRNESS_SEED " + client_seed);
        }
        return record(rotated, "FAIRNESS_REVEAL");
    };

    const auto start = record(client.request("FAIRNESS"), "FAIRNESS");
    const std::string first_play = play();
    const auto one = change("one");
    // FAIRNESS commits to two seeds at once, the current and the next. The first change must bring
    // in the one already announced, not a fresh one.
    EXPECT_EQ(one["next_server_seed_hash"], start["next_server_seed_hash"]);
    const std::string second_play = play();
    const auto now = record(client.request("FAIRNESS"), "FAIRNESS");
    const auto two = change("two");
    EXPECT_EQ(two["next_server_seed_hash"], now["next_server_seed_hash"]);

    const auto seeds = record(client.request("FAIRNESS_SEEDS"), "FAIRNESS_SEEDS");
    ASSERT_EQ(seeds.size(), 3u) << seeds.dump();
    // Flattens an entry to "hash seed client_seed plays", with "-" for a server seed not revealed
    // yet, so that one comparison covers all four values.
    const auto shown = [](const nlohmann::json& seed) {
        return seed["server_seed_hash"].get<std::string>() + " " +
               (seed["server_seed"].is_null() ? "-" : seed["server_seed"].get<std::string>()) + " " +
               seed["client_seed"].get<std::string>() + " " + std::to_string(seed["plays"].get<int>());
    };
    // The list runs from newest to oldest. The current seed comes first, still hidden and without
    // plays; the two retired ones follow, each with its revealed seed and the one play made under
    // it.
    EXPECT_EQ(shown(seeds[0]), two["next_server_seed_hash"].get<std::string>() + " - two 0");
    EXPECT_EQ(shown(seeds[1]), two["server_seed_hash"].get<std::string>() + " " +
                                   two["server_seed"].get<std::string>() + " one 1");
    EXPECT_EQ(shown(seeds[2]), start["server_seed_hash"].get<std::string>() + " " +
                                   one["server_seed"].get<std::string>() + " " +
                                   start["client_seed"].get<std::string>() + " 1");
    // The seed revealed by the second change was announced as next before the first play, so its
    // hash must match that early commitment.
    EXPECT_EQ(quorsa::fairness::server_seed_hash(two["server_seed"].get<std::string>()),
              start["next_server_seed_hash"]);

    // History is newest first too. Both plays have nonce 0 because counting starts again with each
    // seed, so the nonce alone does not identify a play: the seed's hash is needed as well.
    const auto history = record(client.request("HISTORY"), "HISTORY");
    ASSERT_EQ(history.size(), 2u) << history.dump();
    EXPECT_EQ(history[0]["session_id"], second_play);
    EXPECT_EQ(history[0]["nonce"], 0);
    EXPECT_EQ(history[0]["server_seed_hash"], two["server_seed_hash"]);
    EXPECT_EQ(history[1]["session_id"], first_play);
    EXPECT_EQ(history[1]["nonce"], 0);
    EXPECT_EQ(history[1]["server_seed_hash"], start["server_seed_hash"]);
}


}  // namespace
