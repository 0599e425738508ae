/*
 * Converts elapsed time to a multiplier and back, a uniform draw to a crash point, and a stake to
 * a whole-number return. Each step brings odd input into range before computing with it, and the
 * curve functions share one growth rate and the same bounds, so they stay inverse between those
 * bounds. The state record is only written out here; its figures are taken as stored.
 */
#include "crash.hpp"

#include <cmath>
#include <limits>

#include "json_record.hpp"

namespace quorsa::crash {

double multiplier_at(std::chrono::nanoseconds elapsed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto rest = elapsed - whole;
    // Both parts convert to double exactly at any realistic length, so rounding enters only in the
    // division and the sum.
    const double seconds = static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
    return multiplier_at_secs(seconds);
}

double multiplier_at_secs(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0.0) return lowest_multiplier;
    const double m = std::exp(growth_rate * seconds);
    if (!(m >= lowest_multiplier)) return lowest_multiplier;
    // A very long time overflows exp to infinity, which ends here as 1000.
    if (m > highest_multiplier) return highest_multiplier;
    return m;
}

std::chrono::nanoseconds time_for_multiplier(double multiplier) {
    // NaN fails both comparisons below and would reach llround, whose result is then unspecified.
    if (std::isnan(multiplier)) return std::chrono::nanoseconds{0};
    double m = multiplier;
    if (m < lowest_multiplier) m = lowest_multiplier;
    if (m > highest_multiplier) m = highest_multiplier;
    const double seconds = std::log(m) / growth_rate;  // 0 to about 49.83
    return std::chrono::nanoseconds{std::llround(seconds * 1e9)};
}

double crash_point_from_uniform(double u) {
    if (!std::isfinite(u)) u = 0.0;
    if (u < 0.0) u = 0.0;
    // Keeps the divisor from reaching zero.
    if (u > highest_uniform) u = highest_uniform;
    // A draw of 0.5 gives 1.98; draws below 0.01 give less than 1 and are raised to 1.
    const double raw = crash_point_numerator / (1.0 - u);
    if (raw < lowest_multiplier) return lowest_multiplier;
    if (raw > highest_multiplier) return highest_multiplier;
    return raw;
}

std::uint64_t payout(std::uint64_t bet, double multiplier) {
    if (bet == 0 || !std::isfinite(multiplier) || multiplier <= 0.0) return 0;
    const double m = multiplier < highest_multiplier ? multiplier : highest_multiplier;
    const double x = m * static_cast<double>(bet);
    constexpr double two_to_64 = 18446744073709551616.0;
    // Converting a double of 2^64 or more to u64 is undefined, so it must be caught before the
    // cast. The bound is 2^64 because a double cannot hold 2^64 - 1.
    if (x >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
    // A stake of 3 at 2.5 is 7.5 and returns 7.
    return static_cast<std::uint64_t>(std::floor(x));
}

std::string CrashState::to_json() const {
    json_record::Writer w;
    w.begin_object()
        .key("session_id")
        .string(session_id)
        .key("phase")
        .string(to_text(phase))
        .key("bet")
        .unsigned_int(bet)
        .key("balance")
        .signed_int(balance)
        .key("multiplier")
        .number(multiplier)
        .key("potential")
        .unsigned_int(potential)
        .key("crash_point")
        .optional_number(crash_point)
        .key("payout")
        .unsigned_int(payout)
        .key("result")
        .string(to_text(result))
        .end_object();
    return w.take();
}

}  // namespace quorsa::crash
