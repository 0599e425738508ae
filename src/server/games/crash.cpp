/*
 * Carries one crash round from its start to its end and supplies the crash points and clock
 * readings it needs. A point comes from next_crash_point, create fixes it together with the bet
 * and start reading, and exactly one of crash, cash_out or forfeit should then close the round.
 * None of these read a clock or draw a number themselves, so the caller passes in each reading and
 * multiplier. Between commands the round travels through to_json and from_json, which must agree
 * on the key names.
 */
#include "server/games/crash.hpp"

#include <optional>
#include <utility>

#include "json_record.hpp"

namespace quorsa::server::games::crash {

namespace model = ::quorsa::crash;

// The crash point is settled here, before play begins, and nothing later in the round redraws it.
CrashRound CrashRound::create(std::uint64_t bet, double crash_point, double started_at) {
    CrashRound round;
    round.bet = bet;
    round.crash_point = crash_point;
    round.started_at = started_at;
    round.phase = model::RoundPhase::Running;
    round.result = model::RoundResult::Playing;
    round.multiplier = 1.0;
    round.payout = 0;
    return round;
}

// Moving the multiplier to the crash point makes state() show where the round ended. With a bet of
// 100 and a crash point of 2.5, the multiplier becomes 2.5 and the payout is 0, while state()
// still reports model::payout(100, 2.5) as the potential.
void CrashRound::crash() {
    multiplier = crash_point;
    payout = 0;
    phase = model::RoundPhase::Crashed;
    result = model::RoundResult::Crashed;
}

// `at` is not compared with crash_point, so the caller has to establish first that the round had
// not yet crashed at that multiplier.
std::uint64_t CrashRound::cash_out(double at) {
    multiplier = at;
    payout = model::payout(bet, at);
    phase = model::RoundPhase::Cashed;
    result = model::RoundResult::Cashed;
    return payout;
}

// Unlike crash(), this leaves the multiplier as last stored, which is 1.0 if nothing has changed
// it since create.
void CrashRound::forfeit() {
    payout = 0;
    phase = model::RoundPhase::Forfeit;
    result = model::RoundResult::Forfeit;
}

// The potential follows the stored multiplier, not the time, so a caller that wants a live figure
// must update the multiplier first.
model::CrashState CrashRound::state(std::string session_id, std::int64_t balance) const {
    model::CrashState s;
    s.session_id = std::move(session_id);
    s.phase = phase;
    s.bet = bet;
    s.balance = balance;
    s.multiplier = multiplier;
    s.potential = model::payout(bet, multiplier);
    // Any ending reveals the point, so a player who cashed out or forfeited also learns where the
    // round would have crashed.
    if (phase != model::RoundPhase::Running) s.crash_point = crash_point;
    s.payout = payout;
    s.result = result;
    return s;
}

// Unlike state(), this writes the crash point whatever the phase, so the text is for the server's
// own record and not for the client.
std::string CrashRound::to_json() const {
    json_record::Writer w;
    w.begin_object()
        .key("bet")
        .unsigned_int(bet)
        .key("crash_point")
        .number(crash_point)
        .key("started_at")
        .number(started_at)
        .key("phase")
        .string(model::to_text(phase))
        .key("result")
        .string(model::to_text(result))
        .key("multiplier")
        .number(multiplier)
        .key("payout")
        .unsigned_int(payout)
        .end_object();
    return w.take();
}

// Each value is read and checked before a round is built, so the first bad key ends the call with
// its own error and no half-filled round gets out. Since a missing key is refused, a new required
// field also makes records saved without it unreadable.
std::expected<CrashRound, std::string> CrashRound::from_json(std::string_view text) {
    try {
        auto parsed = json_record::parse_object(text);
        if (!parsed) return std::unexpected(parsed.error());
        const json_record::Fields fields(*parsed);

        auto bet = fields.u64("bet");
        if (!bet) return std::unexpected(bet.error());
        auto crash_point = fields.f64("crash_point");
        if (!crash_point) return std::unexpected(crash_point.error());
        auto started_at = fields.f64("started_at");
        if (!started_at) return std::unexpected(started_at.error());
        auto phase = json_record::word(fields, "phase", model::round_phase_words);
        if (!phase) return std::unexpected(phase.error());
        auto result = json_record::word(fields, "result", model::round_result_words);
        if (!result) return std::unexpected(result.error());
        auto multiplier = fields.f64("multiplier");
        if (!multiplier) return std::unexpected(multiplier.error());
        auto payout = fields.u64("payout");
        if (!payout) return std::unexpected(payout.error());

        CrashRound round;
        round.bet = *bet;
        round.crash_point = *crash_point;
        round.started_at = *started_at;
        round.phase = *phase;
        round.result = *result;
        round.multiplier = *multiplier;
        round.payout = *payout;
        return round;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

CrashGame CrashGame::with_uniform(double u) {
    CrashGame game;
    game.queue_uniform(u);
    return game;
}

double CrashGame::next_crash_point() {
    traits::SecureDraws draws;
    return next_crash_point(draws);
}

// Presets are used in the order queued: with_uniform(0.3) followed by queue_uniform(0.7) gives
// points from 0.3, then 0.7, and after that from `draws`. Taking a preset shortens the queue, so
// the method cannot be const.
double CrashGame::next_crash_point(traits::Draws& draws) {
    if (uniforms_.empty()) return model::draw_crash_point(draws);
    const double u = uniforms_.front();
    uniforms_.pop_front();
    return model::crash_point_from_uniform(u);
}

std::string_view CrashGame::game_type() const { return "crash"; }
std::string_view CrashGame::get_name() const { return "Crash"; }
std::string_view CrashGame::get_description() const { return "Crash: cash out before the multiplier crashes."; }

traits::GameState CrashGame::prepare_state(std::string_view username, std::uint64_t bet) const {
    return traits::prepared_state(game_type(), username, bet, false);
}

traits::GameOutcome<traits::GameState> CrashGame::process_action(const traits::GameState&, std::string_view,
                                                                 const std::vector<std::string>&) const {
    return std::unexpected(traits::GameError::invalid_action("Crash uses CRASH_CASHOUT and CRASH_FORFEIT"));
}

traits::GameOutcome<traits::GameResult> CrashGame::calculate_result(const traits::GameState&) const {
    return std::unexpected(traits::GameError::invalid_state("Crash settles through CRASH_CASHOUT"));
}

RealClock::RealClock() : start_(std::chrono::steady_clock::now()) {}

// Whole seconds and the remainder are converted separately, so the fraction is always below one
// second. An elapsed time of 2.5 s splits into 2 and 500000000 ns, giving 2.0 + 0.5.
double RealClock::now() const {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// The mutex cannot be copied, so it sits with the reading behind a shared pointer, which keeps the
// clock itself copyable.
ManualClock::ManualClock() : cell_(std::make_shared<Cell>()) {}

void ManualClock::set(double seconds) {
    std::lock_guard guard(cell_->lock);
    cell_->seconds = seconds;
}

// The read and the write happen under one lock, so two threads advancing at once both count.
void ManualClock::advance(double delta) {
    std::lock_guard guard(cell_->lock);
    cell_->seconds += delta;
}

// Takes the lock itself, and std::mutex is not recursive, so it must not be called while the
// cell's lock is already held.
double ManualClock::seconds() const {
    std::lock_guard guard(cell_->lock);
    return cell_->seconds;
}

double ManualClock::now() const { return seconds(); }

}  // namespace quorsa::server::games::crash
