#pragma once
// The crash curve, the crash-point mapping and the payout rule, shared with
// clients (which draw the live multiplier from the same curve), and the state
// record a client receives for a round.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "random.hpp"
#include "words.hpp"

namespace quorsa::crash {

// Exponent of the curve, per second: the multiplier doubles every 5 seconds.
// This literal is one unit in the last place above ln 2 / 5 computed in
// doubles, and it is the value the curve uses.
inline constexpr double growth_rate = 0.13862943611198908;
inline constexpr double lowest_multiplier = 1.0;
inline constexpr double highest_multiplier = 1000.0;
// 0.99 / (1 - u): the house keeps 1% of stakes.
inline constexpr double crash_point_numerator = 0.99;
inline constexpr double highest_uniform = 0.999999999;

// The curve for an elapsed time: whole seconds plus nanoseconds / 1e9, passed
// to multiplier_at_secs.
double multiplier_at(std::chrono::nanoseconds elapsed);

// e^(growth_rate * seconds) clamped to [1, 1000]; 1.0 for a NaN, infinite,
// zero or negative time.
double multiplier_at_secs(double seconds);

// The inverse of the curve, rounded to the nearest nanosecond. The multiplier
// is clamped to [1, 1000] first; a NaN multiplier has no time on the curve and
// gives a zero duration.
std::chrono::nanoseconds time_for_multiplier(double multiplier);

// The crash point for a uniform draw u from [0, 1): 0.99 / (1 - u) clamped to
// [1, 1000], with u clamped to [0, 0.999999999] (NaN and infinities read as 0).
double crash_point_from_uniform(double u);

// A round's crash point: crash_point_from_uniform of one uniform double drawn
// from `source` (random::uniform_double_from).
template <random::WordSource S>
double draw_crash_point(S& source) {
    return crash_point_from_uniform(random::uniform_double_from(source));
}

// What a stake returns at multiplier m: floor(min(m, 1000) * bet), saturating
// at the largest u64; 0 for a zero stake or a NaN, infinite, zero or negative m.
std::uint64_t payout(std::uint64_t bet, double multiplier);

// Where a round stands: running while open, then how it ended.
enum class RoundPhase : std::uint8_t { Running, Cashed, Crashed, Forfeit };
// The outcome shown beside the phase: playing while open, then the phase's word.
enum class RoundResult : std::uint8_t { Playing, Cashed, Crashed, Forfeit };

inline constexpr words::Table<RoundPhase, 4> round_phase_words{{
    {RoundPhase::Running, "running"},
    {RoundPhase::Cashed, "cashed"},
    {RoundPhase::Crashed, "crashed"},
    {RoundPhase::Forfeit, "forfeit"},
}};
inline constexpr words::Table<RoundResult, 4> round_result_words{{
    {RoundResult::Playing, "playing"},
    {RoundResult::Cashed, "cashed"},
    {RoundResult::Crashed, "crashed"},
    {RoundResult::Forfeit, "forfeit"},
}};
constexpr std::string_view to_text(RoundPhase phase) { return words::word_of(round_phase_words, phase); }
constexpr std::string_view to_text(RoundResult result) { return words::word_of(round_result_words, result); }

// A round as the client sees it. crash_point stays absent while the round runs.
struct CrashState {
    std::string session_id;
    RoundPhase phase = RoundPhase::Running;
    std::uint64_t bet = 0;
    std::int64_t balance = 0;
    double multiplier = 1.0;
    std::uint64_t potential = 0;
    std::optional<double> crash_point;
    std::uint64_t payout = 0;
    RoundResult result = RoundResult::Playing;

    // One compact JSON object, keys in field order.
    std::string to_json() const;

    bool operator==(const CrashState&) const = default;
};

}  // namespace quorsa::crash
