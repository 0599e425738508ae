// The client's side of provably fair play: the fairness replies read, the
// commitment kept current, a new client seed asked for, and the check after a
// reveal, which recomputes every play of the revealed seed and says loudly
// when one does not match what the ledger recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "client/client_state.hpp"
#include "fairness.hpp"
#include "replies.hpp"

namespace {

using namespace quorsa;
using client::ClientState;
using client::Requests;

const std::string seed = "3f2a9c0d5e71b8a4c6d0e9f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5";
const std::string client_seed = "lucky-7";

TEST(FairnessReplies, TheThreeRepliesRead) {
    const std::string hash(64, 'a');
    auto fair = replies::parse_reply(R"(FAIRNESS {"server_seed_hash":")" + hash +
                                     R"(","client_seed":"c","nonce":3,"version":1})");
    ASSERT_TRUE(fair) << fair.error();
    EXPECT_EQ(std::get<replies::Fairness>(*fair), (replies::Fairness{hash, "c", 3, 1, std::nullopt}));

    auto reveal =
        replies::parse_reply(R"(FAIRNESS_REVEAL {"server_seed":"s","server_seed_hash":"h","client_seed":"c","nonce":7,)"
                             R"("next_server_seed_hash":"n","next_client_seed":"d"})");
    ASSERT_TRUE(reveal) << reveal.error();
    EXPECT_EQ(std::get<replies::FairnessReveal>(*reveal), (replies::FairnessReveal{"s", "h", "c", 7, "n", "d"}));

    for (const auto& [text, server_seed] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{{"null", std::nullopt}, {R"("abc")", "abc"}}) {
        auto verify = replies::parse_reply(R"(VERIFY {"session_id":"x","game_type":"slots","server_seed_hash":"h",)"
                                           R"("client_seed":"c","nonce":0,"version":1,"server_seed":)" +
                                           text + "}");
        ASSERT_TRUE(verify) << verify.error();
        EXPECT_EQ(std::get<replies::Verify>(*verify), (replies::Verify{"x", "slots", "h", "c", 0, 1, server_seed}));
    }
    for (const char* broken : {"FAIRNESS {}", R"(FAIRNESS {"server_seed_hash":1})", "FAIRNESS_REVEAL [",
                               R"(VERIFY {"session_id":"x","game_type":"slots","server_seed_hash":"h",)"
                               R"("client_seed":"c","nonce":-1,"version":1,"server_seed":null})",
                               R"(VERIFY {"session_id":"x","game_type":"slots","server_seed_hash":"h",)"
                               R"("client_seed":"c","nonce":0,"version":1,"server_seed":5})"}) {
        EXPECT_FALSE(replies::parse_reply(broken)) << broken;
    }
}

// One recorded play of each game under `seed`, as HISTORY lists it, the
// details showing the outcome the derivation gives for its nonce.
nlohmann::json recorded_play(const std::string& game, std::uint64_t nonce) {
    const fairness::Inputs inputs{seed, client_seed, nonce};
    nlohmann::json details = nlohmann::json::object();
    if (game == "slots") {
        const auto grid = fairness::slots_grid(inputs);
        details["reels"] = std::string(grid.begin(), grid.end());
    } else if (game == "roulette") {
        details["number"] = std::to_string(fairness::roulette_number(inputs));
    } else if (game == "crash") {
        details["crash_point"] = fairness::crash_point(inputs);
    } else {
        const auto shoe = fairness::blackjack_shoe(inputs);
        details["player"] = {shoe[0], shoe[2], shoe[4]};
        details["dealer"] = {shoe[1], shoe[3]};
    }
    return {{"session_id", "s" + std::to_string(nonce)},
            {"game_type", game},
            {"bet_amount", 10},
            {"winnings", 0},
            {"balance_after", 990},
            {"details", details},
            {"created_at", "2026-01-01 00:00:00"}};
}

std::string verify_line(const std::string& session, const std::string& game, std::uint64_t nonce,
                        const std::string& hash) {
    return "VERIFY " + nlohmann::json{{"session_id", session},      {"game_type", game}, {"server_seed_hash", hash},
                                      {"client_seed", client_seed}, {"nonce", nonce},    {"version", 1},
                                      {"server_seed", seed}}
                           .dump();
}

TEST(FairAudit, ARevealRecomputesEveryPlayOfItsSeedAndSaysLoudlyWhenOneDiffers) {
    const std::string hash = fairness::server_seed_hash(seed);
    const std::string games[] = {"slots", "roulette", "crash", "blackjack"};
    struct Case {
        const char* name;
        // Changes the recorded plays (newest first) before HISTORY lists them.
        std::function<void(nlohmann::json&)> tamper;
        std::string committed;  // the hash shown before the reveal
        bool matches;
    };
    const Case cases[] = {
        {"honest", [](nlohmann::json&) {}, hash, true},
        {"other reels", [](nlohmann::json& plays) { plays[3]["details"]["reels"] = "CCCCCCCCCCCCCCC"; }, hash, false},
        {"other number", [](nlohmann::json& plays) { plays[2]["details"]["number"] = "37"; }, hash, false},
        {"other crash point", [](nlohmann::json& plays) { plays[1]["details"]["crash_point"] = 1000.0; }, hash, false},
        {"other cards",
         [](nlohmann::json& plays) { std::swap(plays[0]["details"]["player"][0], plays[0]["details"]["dealer"][0]); },
         hash, false},
        {"not the seed committed to", [](nlohmann::json&) {}, std::string(64, 'f'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientState state("server", "alice");
        const auto now = std::chrono::steady_clock::now();
        const Requests setup = state.on_connected();
        EXPECT_NE(std::find(setup.begin(), setup.end(), "FAIRNESS"), setup.end());
        // The replies in the order of the requests.
        for (const char* line : {"INFO alice 1 1000", "GAME_LIST slots:Slots", "HISTORY []"}) state.on_line(line, now);
        state.on_line(R"(FAIRNESS {"server_seed_hash":")" + c.committed + R"(","client_seed":")" + client_seed +
                          R"(","nonce":4,"version":1})",
                      now);
        state.on_line("GAME_INFO slots Slots five reels", now);
        ASSERT_TRUE(state.fairness);
        EXPECT_EQ(state.fairness->nonce, 4u);

        EXPECT_TRUE(state.reveal_seed("not valid!").empty());
        EXPECT_EQ(state.reveal_seed(" next.seed "), Requests{"FAIRNESS_SEED next.seed"});
        const Requests history = state.on_line(
            R"(FAIRNESS_REVEAL {"server_seed":")" + seed + R"(","server_seed_hash":")" + hash +
                R"(","client_seed":"lucky-7","nonce":4,"next_server_seed_hash":"n","next_client_seed":"next.seed"})",
            now);
        EXPECT_EQ(history, Requests{"HISTORY 50"});
        EXPECT_EQ(state.fairness, (replies::Fairness{"n", "next.seed", 0, 1, std::nullopt}));

        // Newest first; an older play of an earlier seed is listed too, and
        // is not this seed's to check.
        nlohmann::json plays = nlohmann::json::array();
        for (int n = 3; n >= 0; --n) plays.push_back(recorded_play(games[n], static_cast<std::uint64_t>(n)));
        c.tamper(plays);
        nlohmann::json older = recorded_play("slots", 0);
        older["session_id"] = "older";
        plays.push_back(older);
        const Requests verifies = state.on_line("HISTORY " + plays.dump(), now);
        ASSERT_EQ(verifies.size(), 5u);
        EXPECT_EQ(verifies[0], "VERIFY s3");
        for (int n = 3; n >= 0; --n) {
            EXPECT_TRUE(state.on_line(verify_line("s" + std::to_string(n), games[n], n, hash), now).empty());
        }
        state.on_line(verify_line("older", "slots", 9, std::string(64, 'e')), now);
        ASSERT_TRUE(state.audit);
        EXPECT_TRUE(state.audit->done);
        if (c.matches) {
            EXPECT_EQ(state.message, "Seed " + hash.substr(0, 16) + ": all 4 play(s) recomputed and matched");
        } else {
            EXPECT_TRUE(state.message.starts_with("!! FAIRNESS CHECK FAILED: 1 problem(s); first: ")) << state.message;
        }
    }
}

}  // namespace
