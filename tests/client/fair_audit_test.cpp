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
    EXPECT_EQ(std::get<replies::Fairness>(*fair), (replies::Fairness{hash, "c", 3, 1}));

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

}  // namespace
