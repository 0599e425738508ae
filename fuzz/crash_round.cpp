// Fuzz target: CrashRound::from_json, the crash round kept in a game session
// between commands, and what is computed from a round that was read.
//
// Input: the JSON text. When it is read, checked:
// - the text is JSON; to_json writes compact JSON, and when every double of
//   the round is finite it reads back to the same round and is written again
//   unchanged (a non-finite double is written as null);
// - crash, cash_out (at the round's own numbers and at edge values) and
//   forfeit end the round as the round's table says, with the payout rule
//   floor(min(m, 1000) x bet), saturating, 0 for a zero stake or a NaN,
//   infinite, zero or negative multiplier;
// - the client's state hides the crash point exactly while "running" and is
//   written as JSON; the curve, its inverse and the crash-point mapping stay
//   within their bounds for the round's numbers.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "compact_json.hpp"

#include "crash.hpp"
#include "server/games/crash.hpp"

namespace {

using quorsa::server::games::crash::CrashRound;
namespace model = quorsa::crash;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "crash_round: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

std::uint64_t model_payout(std::uint64_t bet, double m) {
    if (bet == 0 || std::isnan(m) || std::isinf(m) || m <= 0.0) return 0;
    const double x = std::fmin(m, 1000.0) * static_cast<double>(bet);
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::floor(x));
}

// Same number, NaN equal to NaN.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void check_state(const CrashRound& round) {
    const auto state = round.state("00000000-0000-4000-8000-000000000000", -5);
    check(state.phase == round.phase && state.result == round.result, "state copies phase and result");
    check(state.bet == round.bet && state.payout == round.payout, "state copies bet and payout");
    check(same(state.multiplier, round.multiplier), "state copies the multiplier");
    check(state.potential == model_payout(round.bet, round.multiplier), "state potential");
    check(state.crash_point.has_value() == (round.phase != quorsa::crash::RoundPhase::Running),
          "state shows the crash point while running");
    const std::string json = state.to_json();
    check(nlohmann::json::accept(json), "state is not JSON: " + json);
}

void check_curve(double x) {
    const double m = model::multiplier_at_secs(x);
    check(m >= 1.0 && m <= 1000.0, "multiplier_at_secs out of [1, 1000]");
    const double c = model::crash_point_from_uniform(x);
    check(c >= 1.0 && c <= 1000.0, "crash_point_from_uniform out of [1, 1000]");
    if (!std::isnan(x)) {
        const auto t = model::time_for_multiplier(x);
        check(t >= std::chrono::nanoseconds(0) && t <= std::chrono::seconds(50), "time_for_multiplier out of range");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto round = CrashRound::from_json(text);
    if (!round) {
        check(!round.error().empty(), "a refusal without a description");
        return 0;
    }
    check(nlohmann::json::accept(text), "read a text that is not JSON");

    const std::string written = round->to_json();
    check(nlohmann::json::accept(written), "wrote a text that is not JSON: " + written);
    check(fuzz::is_compact(written), "wrote white space: " + written);
    if (std::isfinite(round->crash_point) && std::isfinite(round->started_at) && std::isfinite(round->multiplier)) {
        const auto again = CrashRound::from_json(written);
        check(again.has_value(), "cannot read back " + written);
        check(*again == *round, "read back a different round from " + written);
        check(again->to_json() == written, "wrote a different text the second time");
    } else {
        check(written.find("null") != std::string::npos, "a non-finite double not written as null: " + written);
    }
    check_state(*round);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double m : {round->multiplier, round->crash_point, round->started_at, 1.0, 1.999, 2.5, 1000.0, 1500.0, 0.0,
                     -1.0, nan, inf, 1e300}) {
        CrashRound cashed = *round;
        const auto paid = cashed.cash_out(m);
        check(paid == model_payout(round->bet, m), "cash_out payout");
        check(cashed.payout == paid && same(cashed.multiplier, m), "cash_out records payout and multiplier");
        check(cashed.phase == quorsa::crash::RoundPhase::Cashed && cashed.result == quorsa::crash::RoundResult::Cashed,
              "cash_out phase");
        check_state(cashed);
        check_curve(m);
    }

    CrashRound crashed = *round;
    crashed.crash();
    check(same(crashed.multiplier, round->crash_point) && crashed.payout == 0, "crash");
    check(crashed.phase == quorsa::crash::RoundPhase::Crashed && crashed.result == quorsa::crash::RoundResult::Crashed,
          "crash phase");
    check_state(crashed);

    CrashRound forfeited = *round;
    forfeited.forfeit();
    check(same(forfeited.multiplier, round->multiplier) && forfeited.payout == 0, "forfeit");
    check(forfeited.phase == quorsa::crash::RoundPhase::Forfeit &&
              forfeited.result == quorsa::crash::RoundResult::Forfeit,
          "forfeit phase");
    check_state(forfeited);
    return 0;
}
