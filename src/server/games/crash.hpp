#pragma once
// The crash game on the server: the record of one round (kept as JSON in the
// player's game session between commands), the source of crash points, and
// the clocks that time a round.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The shared model; the angle brackets skip this directory, whose own
// crash.hpp is this file.
#include <crash.hpp>
#include "server/games/traits.hpp"

namespace quorsa::server::games::crash {

// One round. phase is Running while open, then Cashed, Crashed or Forfeit;
// result is Playing while open, then the same as the phase. crash(),
// cash_out() and forfeit() do not look at the phase: callers only end a
// running round.
struct CrashRound {
    std::uint64_t bet = 0;
    double crash_point = 1.0;
    double started_at = 0.0;  // clock reading in seconds
    quorsa::crash::RoundPhase phase = quorsa::crash::RoundPhase::Running;
    quorsa::crash::RoundResult result = quorsa::crash::RoundResult::Playing;
    double multiplier = 1.0;
    std::uint64_t payout = 0;  // stake included; 0 unless cashed out

    static CrashRound create(std::uint64_t bet, double crash_point, double started_at);

    void crash();
    // Ends the round at `multiplier` (stored unclamped) and returns the payout.
    std::uint64_t cash_out(double multiplier);
    void forfeit();

    // The client's view; the crash point stays hidden while "running".
    quorsa::crash::CrashState state(std::string session_id, std::int64_t balance) const;

    // Compact JSON, keys in field order.
    std::string to_json() const;
    // Keys in any order, unknown keys skipped; a missing or repeated key or a
    // wrong type is refused with a description.
    static std::expected<CrashRound, std::string> from_json(std::string_view text);

    bool operator==(const CrashRound&) const = default;
};

// The crash game's catalogue face and its source of crash points. Preset
// uniform draws are consumed from the front before any random draw.
class CrashGame : public traits::Game {
public:
    // Test presets: a game whose next crash point comes from `u`, and further
    // draws queued behind it. The server never sets them.
    static CrashGame with_uniform(double u);
    void queue_uniform(double u) { uniforms_.push_back(u); }
    std::size_t queued_uniforms() const { return uniforms_.size(); }

    // crash_point_from_uniform of the next preset draw, else
    // model::draw_crash_point from the secure generator or from `draws`.
    double next_crash_point();
    double next_crash_point(traits::Draws& draws);

    std::string_view game_type() const override;
    std::string_view get_name() const override;
    std::string_view get_description() const override;
    traits::GameState prepare_state(std::string_view username, std::uint64_t bet) const override;
    // Rounds run through CRASH_CASHOUT and CRASH_FORFEIT: both always refuse.
    traits::GameOutcome<traits::GameState> process_action(const traits::GameState& state, std::string_view action,
                                                          const std::vector<std::string>& args) const override;
    traits::GameOutcome<traits::GameResult> calculate_result(const traits::GameState& state) const override;

private:
    std::deque<double> uniforms_;
};

// A reading in seconds, meaningful only as the difference of two readings of
// the same clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

// Seconds elapsed since the clock was made, on the monotonic clock.
class RealClock : public Clock {
public:
    RealClock();
    double now() const override;

private:
    std::chrono::steady_clock::time_point start_;
};

// A clock that moves only when told to. Copies share one reading, so a holder
// can set or advance it while a core reads it through Clock, from any thread.
class ManualClock : public Clock {
public:
    ManualClock();

    void set(double seconds);
    void advance(double delta);
    double seconds() const;
    double now() const override;

private:
    struct Cell {
        std::mutex lock;
        double seconds = 0.0;
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace quorsa::server::games::crash
