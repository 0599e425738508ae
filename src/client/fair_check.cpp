#include "client/fair_check.hpp"

#include "fairness.hpp"

namespace quorsa::client {

namespace {

std::optional<std::string> text_member(const json_record::Json& details, const char* key) {
    const auto found = details.find(key);
    if (found == details.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The first two cards of a side of a blackjack hand.
std::optional<std::array<std::string, 2>> first_cards(const json_record::Json& details, const char* side) {
    const auto found = details.find(side);
    if (found == details.end() || !found->is_array() || found->size() < 2) return std::nullopt;
    if (!(*found)[0].is_string() || !(*found)[1].is_string()) return std::nullopt;
    return std::array<std::string, 2>{(*found)[0].get<std::string>(), (*found)[1].get<std::string>()};
}

}  // namespace

std::optional<std::string> recorded_outcome(const replies::PlayRecord& play) {
    const auto& details = play.details;
    if (play.game_type == "slots") return text_member(details, "reels");
    if (play.game_type == "roulette") return text_member(details, "number");
    if (play.game_type == "crash") {
        const auto point = details.find("crash_point");
        if (point == details.end() || !point->is_number()) return std::nullopt;
        return fairness::crash_point_text(point->get<double>());
    }
    if (play.game_type == "blackjack") {
        const auto player = first_cards(details, "player");
        const auto dealer = first_cards(details, "dealer");
        if (!player || !dealer) return std::nullopt;
        return (*player)[0] + " " + (*dealer)[0] + " " + (*player)[1] + " " + (*dealer)[1];
    }
    return std::nullopt;
}

std::optional<std::string> check_play(const replies::PlayRecord& play, const replies::Verify& verify) {
    if (verify.version != static_cast<std::uint64_t>(fairness::version)) {
        return "version " + std::to_string(verify.version) + " is unknown to this client";
    }
    if (!verify.server_seed) return std::string("its server seed is not revealed");
    if (fairness::server_seed_hash(*verify.server_seed) != verify.server_seed_hash) {
        return std::string("the revealed seed is not the one committed to");
    }
    if (verify.game_type != play.game_type)
        return "recorded as " + play.game_type + ", verified as " + verify.game_type;
    const auto recorded = recorded_outcome(play);
    if (!recorded) return std::string("its record shows no outcome");
    const std::string derived =
        fairness::outcome_text(play.game_type, {*verify.server_seed, verify.client_seed, verify.nonce});
    if (derived != *recorded) return "recorded " + *recorded + ", the seeds give " + derived;
    return std::nullopt;
}

}  // namespace quorsa::client
