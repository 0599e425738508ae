#pragma once
// Checking plays against the provably fair derivation in tests: what a
// play's last reply line shows of its outcome, in the form of
// fairness::outcome_text. (Header only: the programs that include it link
// the fairness module.)
#include <nlohmann/json.hpp>

#include <string>

#include "fairness.hpp"
#include "kit/text.hpp"

namespace quorsa::kit {

// The outcome a play's final reply shows: GAME_RESULT, ROULETTE_RESULT,
// CRASH_STATE of an ended round or CRASH_BUSTED, BLACKJACK_STATE of a
// settled hand.
inline std::string shown_outcome(const std::string& reply) {
    const auto words = split_words(reply);
    if ((words[0] == "GAME_RESULT" || words[0] == "ROULETTE_RESULT") && words.size() > 5) return words[5];
    const auto record = nlohmann::json::parse(reply.substr(reply.find(' ') + 1), nullptr, false);
    if (record.is_discarded() || !record.is_object()) return "unreadable reply " + reply;
    if ((words[0] == "CRASH_STATE" || words[0] == "CRASH_BUSTED") && record.contains("crash_point") &&
        record["crash_point"].is_number()) {
        return fairness::crash_point_text(record["crash_point"].get<double>());
    }
    if (words[0] == "BLACKJACK_STATE" && record.value("phase", "") == "done") {
        const auto& player = record["player"];
        const auto& dealer = record["dealer"];
        return player[0].get<std::string>() + " " + dealer[0].get<std::string>() + " " + player[1].get<std::string>() +
               " " + dealer[1].get<std::string>();
    }
    return "no outcome in " + reply;
}

}  // namespace quorsa::kit
