// Crash rounds over the wire: PLAY_START crash, CRASH_CASHOUT, CRASH_FORFEIT,
// and the pushed CRASH_BUSTED when a running round reaches its crash point.
#include <algorithm>
#include <chrono>

#include <crash.hpp>
#include "console.hpp"
#include "replies.hpp"
#include "server/core/server_core.hpp"
#include "server/core/ledger_replies.hpp"
#include "server/database/accounts.hpp"
#include "server/database/ledger.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;
using games::crash::CrashRound;

namespace {

constexpr std::string_view crash_type = "crash";

// The running round kept in a crash session, if it can be read back.
std::expected<CrashRound, std::string> round_of(const games::session::GameSession& session) {
    auto it = session.game_state.data.find("round");
    if (it == session.game_state.data.end()) return std::unexpected(std::string("ERROR Missing round"));
    auto round = CrashRound::from_json(it->second);
    if (!round) return std::unexpected(std::string("ERROR Invalid round"));
    return *round;
}

}  // namespace

double ServerCore::live_multiplier(const CrashRound& round) const {
    double elapsed = clock_->now() - round.started_at;
    if (!(elapsed > 0.0)) elapsed = 0.0;  // negative or NaN
    return crash::multiplier_at_secs(elapsed);
}

std::string ServerCore::handle_crash_start(const CurrentUser& current_user, const std::string& bet_text) {
    auto start = check_start(current_user, crash_type, "ERROR Crash round already in progress", bet_text);
    if (!start) return start.error();
    // A preset crash point is taken once, whatever nonce the round gets.
    const std::optional<double> preset =
        crash_game_.queued_uniforms() > 0 ? std::optional<double>(crash_game_.next_crash_point()) : std::nullopt;
    const auto bet = static_cast<std::uint64_t>(start->bet);
    return play_fair(start->user, [&](const db::FairnessUse& use, games::traits::Draws& draws) -> FairAttempt {
        const double crash_point = preset ? *preset : crash_game_.next_crash_point(draws);
        const CrashRound round = CrashRound::create(bet, crash_point, clock_->now());
        auto opened = open_game(*start, crash_type, "round", round.to_json(), bet, use);
        if (!opened) return opened.error();
        return {replies::write(replies::CrashUpdate{replies::CrashUpdate::Kind::Start,
                                                    round.state(opened->session_id, opened->balance)}),
                FairAttempt::Booking::Booked};
    });
}

std::string ServerCore::handle_crash_end(const std::string& user, const std::string& session_id, bool cash_out) {
    auto session = owned_session(user, session_id, crash_type);
    if (!session) return session.error();
    auto round = round_of(*session);
    if (!round) return round.error();
    if (round->phase != crash::RoundPhase::Running) return "ERROR Round already ended";

    const double m = live_multiplier(*round);
    std::uint64_t payout = 0;
    if (!cash_out) {
        round->multiplier = m;
        round->forfeit();
    } else if (m < round->crash_point) {
        payout = round->cash_out(m);
    } else {
        // The curve has passed the crash point before the cash-out arrived.
        round->crash();
    }

    auto settled = settle_game(user, session_id, crash_type, round->bet, payout, round->to_json());
    if (!settled) {
        console::print_error("Crash settlement failed for " + user + ": " + settled.error());
        return std::string(ledger_replies::not_booked);
    }
    return replies::write(replies::CrashUpdate{replies::CrashUpdate::Kind::State, round->state(session_id, *settled)});
}

std::vector<ServerCore::RunningRound> ServerCore::running_rounds(const std::string& user) const {
    std::vector<RunningRound> rounds;
    for (const auto& session : sessions_.get_user_sessions(user)) {
        if (session.game_type != crash_type) continue;
        auto round = round_of(session);
        if (!round || round->phase != crash::RoundPhase::Running) continue;
        rounds.push_back(RunningRound{session.session_id, *round});
    }
    return rounds;
}

std::optional<double> ServerCore::seconds_until_next_push(const CurrentUser& current_user) const {
    std::optional<double> earliest;
    if (!current_user) return earliest;
    // The rounds poll saw last, unless a command may have changed them since.
    const auto rounds = push_schedule_ && push_schedule_->user == *current_user ? push_schedule_->rounds
                                                                                : running_rounds(*current_user);
    // The same test poll makes.
    for (const auto& [session_id, round] : rounds) {
        // Above the curve's ceiling poll never busts it: nothing to wait for.
        if (round.crash_point > crash::highest_multiplier) continue;
        double left = 0.0;
        if (live_multiplier(round) < round.crash_point) {
            double elapsed = clock_->now() - round.started_at;
            if (!(elapsed > 0.0)) elapsed = 0.0;  // negative or NaN
            const std::chrono::duration<double> due = crash::time_for_multiplier(round.crash_point);
            // A microsecond more, so that the curve has certainly reached the
            // crash point by then despite the rounding of the inverse.
            left = std::max(due.count() - elapsed, 0.0) + 1e-6;
        }
        if (!earliest || left < *earliest) earliest = left;
    }
    return earliest;
}

std::vector<std::string> ServerCore::poll(const CurrentUser& current_user) {
    std::vector<std::string> pushed;
    push_schedule_.reset();
    if (!current_user) return pushed;
    const std::string& user = *current_user;
    PushSchedule schedule{user, {}};
    for (auto& [session_id, round] : running_rounds(user)) {
        if (live_multiplier(round) < round.crash_point) {
            schedule.rounds.push_back(RunningRound{session_id, round});
            continue;
        }
        round.crash();
        // The player hears of the bust only once it is committed: its
        // settlement goes ahead of the ordinary writes that wait.
        auto settled = settle_game(user, session_id, crash_type, round.bet, 0, round.to_json(), db::Urgency::urgent);
        if (!settled) {
            console::print_error("Crash push settlement failed for " + user + ": " + settled.error());
        }
        // The player is told of the bust either way: a failed settlement
        // leaves the stake parked, and start-up recovery records it lost.
        const std::int64_t balance = settled ? *settled : ledger_->get_balance(user).value_or(0);
        pushed.push_back(
            replies::write(replies::CrashUpdate{replies::CrashUpdate::Kind::Busted, round.state(session_id, balance)}));
        const std::chrono::duration<double> due = crash::time_for_multiplier(round.crash_point);
        metrics_->crash_push_late(clock_->now() - round.started_at - due.count());
    }
    push_schedule_ = std::move(schedule);
    report_open_games();
    return pushed;
}

}  // namespace quorsa::server::core
