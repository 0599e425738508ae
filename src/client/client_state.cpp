/*
 * Keeps the view the screen is drawn from and turns player actions and server lines into request
 * lines, which it returns for the caller to send. ask() queues the purpose of each request in
 * waiting_, and on_line() gives each reply that is not a push the oldest purpose, so the matching
 * relies on replies coming back in request order. Plays pass refuse_when_busy() first, which lets
 * one game request wait at a time. A game left open by a lost connection is remembered in
 * interrupted_ and closed from the history fetched after the reconnect.
 */
#include "client/client_state.hpp"

#include <algorithm>
#include <limits>

#include "client/chips.hpp"
#include "client/fair_check.hpp"
#include "fairness.hpp"
#include <crash.hpp>
#include "protocol.hpp"
#include "requests.hpp"

namespace quorsa::client {

namespace {

std::string amount_text(std::uint64_t amount) { return std::to_string(amount); }

// The page of the latest plays the history screen shows.
std::string recent_history() { return requests::write(requests::History{history_rows, std::nullopt}); }

std::string crash_outcome(const crash::CrashState& state) {
    char multiplier[32];
    std::snprintf(multiplier, sizeof multiplier, "%.2f", state.multiplier);
    if (state.phase == crash::RoundPhase::Cashed)
        return std::string("Cashed out at x") + multiplier + ": paid " + amount_text(state.payout);
    if (state.phase == crash::RoundPhase::Crashed)
        return std::string("BUSTED at x") + multiplier + ": the stake is lost";
    if (state.phase == crash::RoundPhase::Forfeit)
        return std::string("Forfeited at x") + multiplier + ": the stake is lost";
    return "Round " + std::string(to_text(state.phase));
}

// Winnings include the stake, so a win on 10 reads "paid 20" and a natural "Paid 25".
std::string blackjack_outcome(const blackjack::BlackjackState& state) {
    const std::string paid = amount_text(state.winnings);
    if (state.result == blackjack::HandResult::Blackjack) return "Blackjack! Paid " + paid;
    if (state.result == blackjack::HandResult::Win) return "You win: paid " + paid;
    if (state.result == blackjack::HandResult::Push) return "Push: your stake of " + paid + " comes back";
    if (state.result == blackjack::HandResult::Bust) return "Bust: over 21, the stake is lost";
    if (state.result == blackjack::HandResult::Lose) return "The dealer wins";
    if (state.result == blackjack::HandResult::Forfeit) return "Hand forfeited: the stake is lost";
    return "Hand over: " + std::string(to_text(state.result));
}

// Lists the purposes that are not plays, so a new Purpose counts as a game and blocks other plays
// while it waits unless it is added here.
bool is_game(Purpose purpose) {
    return purpose != Purpose::Setup && purpose != Purpose::History && purpose != Purpose::Fairness &&
           purpose != Purpose::Audit;
}

std::string short_hash(const std::string& hash) { return hash.substr(0, 16); }

}  // namespace

std::string recorded_end_text(const RecordedEnd& end) {
    const std::string paid = std::to_string(end.winnings);
    if (end.how == "voided") {
        return end.winnings == end.bet ? "voided: stake " + paid + " given back" : "voided: " + paid + " given back";
    }
    return end.how + ": paid " + paid;
}

// Finds the next rung of 1, 2, 5, 10, 20, 50 and so on strictly above the bet: 7 goes to 10, 20 to
// 50. The bound on step keeps step * 5 and the next step * 10 inside 64 bits. A bet at or above
// the last rung, 5 * 10^18, comes back unchanged.
std::uint64_t next_bet_up(std::uint64_t bet) {
    for (std::uint64_t step = 1; step <= std::numeric_limits<std::uint64_t>::max() / 10; step *= 10) {
        for (std::uint64_t m : {1, 2, 5}) {
            if (step * m > bet) return step * m;
        }
    }
    return bet;
}

// `below` trails the search by one rung: for 7 it holds 5 when 10 ends the loop, for 20 it holds
// 10. It starts at 1, so 0 and 1 both give 1 and the bet cannot be lowered to nothing.
std::uint64_t next_bet_down(std::uint64_t bet) {
    std::uint64_t below = 1;
    for (std::uint64_t step = 1; step <= std::numeric_limits<std::uint64_t>::max() / 10; step *= 10) {
        for (std::uint64_t m : {1, 2, 5}) {
            if (step * m >= bet) return below;
            below = step * m;
        }
    }
    return below;
}

bool ClientView::crash_running() const { return crash && crash->phase == crash::RoundPhase::Running; }

bool ClientView::hand_open() const { return blackjack && blackjack->phase != blackjack::HandPhase::Done; }

double ClientView::seconds_running(SteadyTime now) const {
    if (!crash_started) return 0.0;
    return std::chrono::duration<double>(now - *crash_started).count();
}

// A local estimate: it counts from the moment the start reply was handled, so it can differ from
// the multiplier the server reports at the end. It is 1.0 before the first round.
double ClientView::live_multiplier(SteadyTime now) const {
    if (!crash_started) return 1.0;
    return crash::multiplier_at(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *crash_started));
}

ClientState::ClientState(std::string server_address, std::string user_name) {
    view_.server = std::move(server_address);
    view_.user = std::move(user_name);
}

void ClientState::set_message(std::string text) { view_.message = std::move(text); }

void ClientState::show_paytable() { view_.screen = Screen::Paytable; }

void ClientState::close_paytable() { view_.screen = Screen::Lobby; }

// The one place that queues a purpose. The returned lines must be sent, each once and in the order
// of the asks, or later replies are matched to the wrong purpose.
Requests ClientState::ask(Purpose purpose, std::string line) {
    waiting_.push_back(purpose);
    return {std::move(line)};
}

bool ClientState::busy() const { return std::any_of(waiting_.begin(), waiting_.end(), is_game); }

// Sets the message as it refuses, so callers with silent conditions test those first. A waiting
// history, fairness, setup or audit request does not count as busy.
bool ClientState::refuse_when_busy() {
    if (!view_.connected) {
        view_.message = "Not connected: press r to reconnect";
        return true;
    }
    if (busy()) {
        view_.message = "Waiting for the server...";
        return true;
    }
    return false;
}

Requests ClientState::on_connected() {
    view_.connected = true;
    // Replies owed by an old connection will not come on this one; a leftover purpose would shift
    // the matching of those that follow.
    waiting_.clear();
    Requests out;
    for (const auto& line : {requests::write(requests::Info{}), requests::write(requests::GameList{})}) {
        auto more = ask(Purpose::Setup, line);
        out.insert(out.end(), more.begin(), more.end());
    }
    // This history also serves a game cut off by a lost connection: its reply leads to
    // note_recorded_end().
    auto more = ask(Purpose::History, recent_history());
    out.insert(out.end(), more.begin(), more.end());
    more = ask(Purpose::Fairness, requests::write(requests::Fairness{}));
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

void ClientState::on_disconnected(const std::string& reason) {
    view_.connected = false;
    waiting_.clear();
    view_.message = "Connection lost (" + reason + "): press r to reconnect";
    // The replies it waits for will not come now, and a check left unfinished would make
    // reveal_seed() keep refusing.
    if (view_.audit && !view_.audit->done()) view_.audit->stop("the connection was lost before the check ended");
    // The phase stays as it was, so the round still counts as running until the history shows how
    // it ended. The session id is kept to find that record.
    if (view_.crash_running()) interrupted_.emplace("crash", view_.crash->session_id);
    if (view_.hand_open()) interrupted_.emplace("blackjack", view_.blackjack->session_id);
}

// Matches a reply to its request by order alone: a push takes no purpose, and each other line
// takes the oldest. A line that cannot be read also takes one, because it is counted as an answer
// and the queue would otherwise run one behind.
Requests ClientState::on_line(const std::string& line, SteadyTime now) {
    Requests out;
    auto reply = replies::parse_reply(line);
    const bool pushed = reply && replies::is_push(*reply);
    std::optional<Purpose> purpose;
    if (!pushed && !waiting_.empty()) {
        purpose = waiting_.front();
        waiting_.pop_front();
    }
    if (!reply) {
        view_.message = "Unreadable line from the server: " + reply.error();
        return out;
    }
    if (auto reported = replies::balance_of(*reply)) view_.balance = *reported;
    // The watch sees each readable reply before on_reply() does. When that starts a check, its
    // first request goes out ahead of what on_reply() adds.
    if (auto check = watch_.on_reply(*reply, line)) {
        view_.audit = std::move(check);
        view_.message = view_.audit->status();
        auto more = ask(Purpose::Audit, view_.audit->next_request());
        out.insert(out.end(), more.begin(), more.end());
    }
    on_reply(*reply, purpose, now, out);
    return out;
}

// The type of the reply picks the branch; `purpose` matters only for errors and history pages,
// which may belong to an audit. Requests that follow from the reply are appended to `out`, in the
// order they are queued.
void ClientState::on_reply(const replies::Reply& reply, std::optional<Purpose> purpose, SteadyTime now, Requests& out) {
    const auto history_after_play = [&] {
        auto more = ask(Purpose::History, recent_history());
        out.insert(out.end(), more.begin(), more.end());
        // The play took a nonce: the commitment line shows the next one.
        if (view_.fairness) ++view_.fairness->nonce;
    };
    if (const auto* error = std::get_if<replies::Error>(&reply)) {
        // A cash-out that met a bust already pushed has nothing to add.
        if (purpose == Purpose::Crash && cash_out_sent_ && !view_.crash_running()) return;
        if (purpose == Purpose::Audit && view_.audit && !view_.audit->done()) {
            view_.audit->stop("the server refused a check: " + error->message);
            view_.message = view_.audit->status();
            return;
        }
        view_.message = error->message;
        return;
    }
    if (const auto* info = std::get_if<replies::Info>(&reply)) {
        view_.user = info->user;
    } else if (const auto* list = std::get_if<replies::GameList>(&reply)) {
        view_.games = list->games;
        for (const auto& game : view_.games) {
            auto more = ask(Purpose::Setup, requests::write(requests::GameInfo{game.game_type}));
            out.insert(out.end(), more.begin(), more.end());
        }
    } else if (const auto* info = std::get_if<replies::GameInfo>(&reply)) {
        view_.descriptions[info->game_type] = info->description;
    } else if (const auto* result = std::get_if<replies::GameResult>(&reply)) {
        view_.slots = *result;
        view_.message = result->winnings == 0 ? "No win this time"
                                              : "Won " + amount_text(result->winnings) +
                                                    (result->win_type == "mega"  ? "   MEGA WIN"
                                                     : result->win_type == "big" ? "   BIG WIN"
                                                                                 : "");
        history_after_play();
    } else if (const auto* result = std::get_if<replies::RouletteResult>(&reply)) {
        view_.roulette = *result;
        view_.message = "The ball lands on " + std::to_string(result->number) + " " + result->color + ": " +
                        (result->winnings == 0 ? std::string("no win") : "won " + amount_text(result->winnings));
        history_after_play();
    } else if (const auto* update = std::get_if<replies::CrashUpdate>(&reply)) {
        view_.crash = update->state;
        // The start reply sets the local clock that live_multiplier() runs on. Any other kind is
        // treated as the end of the play, with its message, a fresh history and the next nonce.
        if (update->kind == replies::CrashUpdate::Kind::Start) {
            view_.crash_started = now;
            view_.message = "The multiplier is rising: space cashes out";
        } else {
            if (!view_.crash_running()) crash_ended_ = now;
            view_.message = crash_outcome(update->state);
            history_after_play();
        }
    } else if (const auto* hand = std::get_if<replies::BlackjackUpdate>(&reply)) {
        view_.blackjack = hand->state;
        if (hand->state.phase == blackjack::HandPhase::Done) {
            view_.message = blackjack_outcome(hand->state);
            history_after_play();
        } else {
            view_.message.clear();
        }
    } else if (const auto* plays = std::get_if<replies::History>(&reply)) {
        // Audit pages go to the check alone and return early, so they do not replace the history
        // on screen. When on_history() returns true, another request for the check follows.
        if (purpose == Purpose::Audit) {
            if (view_.audit && view_.audit->on_history(*plays)) {
                auto more = ask(Purpose::Audit, view_.audit->next_request());
                out.insert(out.end(), more.begin(), more.end());
            }
            if (view_.audit) view_.message = view_.audit->status();
            return;
        }
        view_.history = plays->plays;
        note_recorded_end();
    } else if (const auto* commitment = std::get_if<replies::Fairness>(&reply)) {
        view_.fairness = *commitment;
    } else if (const auto* reveal = std::get_if<replies::FairnessReveal>(&reply)) {
        // Its check has started (on_line).
        view_.fairness = replies::Fairness{reveal->next_server_seed_hash, reveal->next_client_seed, 0, 1, std::nullopt};
    } else if (const auto* verify = std::get_if<replies::Verify>(&reply)) {
        view_.message = "Play " + verify->session_id + ": nonce " + std::to_string(verify->nonce) + " of seed " +
                        short_hash(verify->server_seed_hash) +
                        (verify->server_seed ? " (revealed)" : " (not revealed yet)");
    } else if (const auto* echo = std::get_if<replies::Echo>(&reply)) {
        view_.message = "The server did not understand: " + echo->line;
    }
}

// Runs on each history reply that is shown. interrupted_ stays set until the record turns up among
// the plays received, so pressing h simply tries again.
void ClientState::note_recorded_end() {
    if (!interrupted_) return;
    const auto& [game, session] = *interrupted_;
    const auto found = std::find_if(view_.history.begin(), view_.history.end(),
                                    [&](const replies::PlayRecord& play) { return play.session_id == session; });
    if (found == view_.history.end()) {
        view_.message = "The " + game + " game left open is not in your history yet: press h to look again";
        return;
    }
    const auto phase = found->details.find("result");
    const std::string how = phase != found->details.end() && phase->is_string() ? phase->get<std::string>() : "ended";
    view_.recorded_end = RecordedEnd{session, how, found->bet_amount, found->winnings};
    view_.message = "The " + game + " game left open was recorded as " + recorded_end_text(*view_.recorded_end);
    // The game is over, paid what the ledger booked; an end the game itself
    // has no word for (voided by a stop, abandoned at a restart) reads as a
    // forfeit in its state, and the screen shows the record's own word.
    const auto paid = static_cast<std::uint64_t>(std::max<std::int64_t>(0, found->winnings));
    // Changing the phase is what ends crash_running(), which otherwise bars the way to the lobby
    // and to a new round. Phase and result have separate word tables, so each falls back by
    // itself.
    if (game == "crash" && view_.crash) {
        view_.crash->phase = words::value_of(crash::round_phase_words, how).value_or(crash::RoundPhase::Forfeit);
        view_.crash->result = words::value_of(crash::round_result_words, how).value_or(crash::RoundResult::Forfeit);
        view_.crash->payout = paid;
    }
    if (game == "blackjack" && view_.blackjack) {
        view_.blackjack->phase = blackjack::HandPhase::Done;
        view_.blackjack->result =
            words::value_of(blackjack::hand_result_words, how).value_or(blackjack::HandResult::Forfeit);
        view_.blackjack->winnings = paid;
        view_.blackjack->actions.clear();
    }
    // Last, because `game` and `session` refer into interrupted_.
    interrupted_.reset();
}

Requests ClientState::refresh_fairness() {
    if (!view_.connected) return {};
    return ask(Purpose::Fairness, requests::write(requests::Fairness{}));
}

Requests ClientState::reveal_seed(const std::string& client_seed) {
    if (refuse_when_busy()) return {};
    const std::string seed(protocol::trim(client_seed));
    if (!fairness::valid_client_seed(seed)) {
        view_.message = "A client seed is 1 to 64 of A-Z a-z 0-9 _ . -";
        return {};
    }
    // The pages of the check under way answer to it alone.
    if (view_.audit && !view_.audit->done()) {
        view_.message = "Wait for the check of the last seed revealed";
        return {};
    }
    // Told only after the last refusal, so the watch hears of a seed just when its request is
    // made.
    watch_.on_seed_sent(seed);
    return ask(Purpose::Fairness, requests::write(requests::FairnessSeed{seed}));
}

// A game opens only from the lobby. Clearing crash_ended_ lifts the restart hold left by an
// earlier visit.
Requests ClientState::open(Screen target) {
    if (view_.screen != Screen::Lobby) return {};
    view_.screen = target;
    view_.message.clear();
    crash_ended_.reset();
    return {};
}

// Only a running crash round keeps the player; an open blackjack hand stays in the view and can be
// returned to.
Requests ClientState::back_to_lobby() {
    if (view_.crash_running()) {
        view_.message = "The round is running: cash out (space) or forfeit (f) first";
        return {};
    }
    view_.screen = Screen::Lobby;
    view_.message.clear();
    return {};
}

void ClientState::raise_bet() { view_.bet = next_bet_up(view_.bet); }
void ClientState::lower_bet() { view_.bet = next_bet_down(view_.bet); }
void ClientState::set_bet(std::uint64_t amount) {
    if (amount == 0) {
        view_.message = "A bet is at least 1";
        return;
    }
    view_.bet = amount;
}

Requests ClientState::refresh_history() {
    if (!view_.connected) return {};
    return ask(Purpose::History, recent_history());
}

Requests ClientState::spin_slots() {
    if (refuse_when_busy()) return {};
    return ask(Purpose::Slots, requests::write(requests::PlayStart{"slots", view_.bet, std::nullopt}));
}

void ClientState::place_chips(const std::string& text) {
    const std::string typed(protocol::trim(text));
    if (typed == "clear") {
        view_.table = {};
        view_.message = "The table is clear";
        return;
    }
    // The current bet fills in for a missing amount: at bet 10, "red, 17 5" is red 10 and 17 5.
    // Chips are added only when all parts parse, so one bad part leaves the table as it was.
    auto chips = parse_chips(typed, view_.bet);
    if (!chips) {
        view_.message = chips.error();
        return;
    }
    for (const auto& chip : *chips) view_.table.add(chip.target, chip.amount);
    view_.message = "Enter on an empty line spins";
}

Requests ClientState::spin_roulette() {
    if (refuse_when_busy()) return {};
    if (view_.table.is_empty()) {
        view_.message = "Place chips first, e.g. red 5, 17 10";
        return {};
    }
    // The table is not cleared, so Enter on the next empty line plays the same chips again.
    return ask(Purpose::Roulette,
               requests::write(requests::PlayStart{"roulette", view_.table.total(), view_.table.to_json()}));
}

Requests ClientState::start_crash(SteadyTime now) {
    // The silent tests come first: a key during a round or within the hold changes nothing, not
    // even the message. The hold catches a space meant as a cash-out that comes just after the
    // bust and would otherwise stake a new round.
    if (view_.crash_running() || (crash_ended_ && now - *crash_ended_ < crash_restart_hold) || refuse_when_busy())
        return {};
    cash_out_sent_ = false;
    return ask(Purpose::Crash, requests::write(requests::PlayStart{"crash", view_.bet, std::nullopt}));
}

// cash_out_sent_ is shared with forfeit_crash(), so a round gets one ending request, whichever
// comes first; start_crash() clears it. It also tells on_reply() that an error arriving after the
// round has ended can be ignored.
Requests ClientState::cash_out() {
    if (!view_.crash_running() || cash_out_sent_ || refuse_when_busy()) return {};
    cash_out_sent_ = true;
    return ask(Purpose::Crash, requests::write(requests::CrashCashout{view_.crash->session_id}));
}

Requests ClientState::forfeit_crash() {
    if (!view_.crash_running() || cash_out_sent_ || refuse_when_busy()) return {};
    cash_out_sent_ = true;
    return ask(Purpose::Crash, requests::write(requests::CrashForfeit{view_.crash->session_id}));
}

Requests ClientState::deal() {
    if (view_.hand_open() || refuse_when_busy()) return {};
    return ask(Purpose::Blackjack, requests::write(requests::PlayStart{"blackjack", view_.bet, std::nullopt}));
}

Requests ClientState::blackjack_action(const std::string& action) {
    if (!view_.hand_open() || refuse_when_busy()) return {};
    const auto& allowed = view_.blackjack->actions;
    // The server's last list of actions decides, except that forfeit is open without being listed.
    // With only hit and stand listed, "double" gives "You cannot double now" and sends nothing.
    if (action != "forfeit" && std::find(allowed.begin(), allowed.end(), action) == allowed.end()) {
        view_.message = "You cannot " + action + " now";
        return {};
    }
    return ask(Purpose::Blackjack,
               requests::write(requests::BlackjackAction{view_.blackjack->session_id, action}));
}

}  // namespace quorsa::client
