// Blackjack hands over the wire: PLAY_START blackjack and BLACKJACK_ACTION.
// Every hand is settled exactly once, as soon as it is over.
#include <blackjack.hpp>
#include "server/core/amounts.hpp"
#include "server/core/ledger_replies.hpp"
#include "console.hpp"
#include "replies.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"
#include "server/database/ledger.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;
using games::blackjack::BlackjackHand;

namespace {

// close_open_games spells this name and the "hand" key out as literals, so a change here must be
// made there too, or open hands are no longer closed on a disconnect.
constexpr std::string_view blackjack_type = "blackjack";

// The record for settle_game is built before the settlement, so its balance is the earlier one;
// replies are built again from the settled balance.
std::string state_json(const BlackjackHand& hand, const std::string& session_id, std::int64_t balance) {
    return hand.state(session_id, balance).to_json();
}

}  // namespace

// The deal runs inside play_fair's callback, which tells it whether the attempt was refused or
// booked. A hand already over after the deal is settled in the same call by blackjack_response.
std::string ServerCore::handle_blackjack_start(const CurrentUser& current_user, const std::string& bet_text) {
    auto start = check_start(current_user, blackjack_type, "ERROR Blackjack hand already in progress", bet_text);
    if (!start) return start.error();
    return play_fair(start->user, [&](const db::FairnessUse& use, games::traits::Draws& draws) -> FairAttempt {
        auto dealt = blackjack_game_.deal(static_cast<std::uint64_t>(start->bet), draws);
        if (!dealt) return {"ERROR " + dealt.error(), FairAttempt::Booking::Refused};
        auto opened = open_game(*start, blackjack_type, "hand", dealt->to_json(), dealt->bet, use);
        if (!opened) return opened.error();
        return {blackjack_response(start->user, opened->session_id, *dealt, opened->balance),
                FairAttempt::Booking::Booked};
    });
}

// Works on a copy of the hand parsed from the session. Only blackjack_response writes it back, so
// a refused move leaves the stored hand as it was.
std::string ServerCore::handle_blackjack_action(const std::string& user, const std::string& session_id,
                                                const std::string& action) {
    auto session = owned_session(user, session_id, blackjack_type);
    if (!session) return session.error();
    auto it = session->game_state.data.find("hand");
    if (it == session->game_state.data.end()) return "ERROR Missing hand";
    auto parsed = BlackjackHand::from_json(it->second);
    if (!parsed) return "ERROR Invalid hand";
    BlackjackHand hand = std::move(*parsed);
    if (hand.phase == blackjack::HandPhase::Done) return "ERROR Hand is over";

    // Stands in for the later balance if that second read fails, and goes into a forfeit's record.
    const std::int64_t earlier_balance = ledger_->get_balance(user).value_or(0);

    if (action == "hit") {
        if (auto r = hand.hit(); !r) return "ERROR " + r.error();
    } else if (action == "stand") {
        if (auto r = hand.stand(); !r) return "ERROR " + r.error();
    } else if (action == "double") {
        // Checked ahead of the ledger call, so that a late double never moves any stake.
        if (hand.player.size() != 2) return "ERROR Double is only allowed on the first two cards";
        // The extra stake is taken before the card is dealt.
        const auto extra = to_ledger_amount(hand.base_bet);
        // What the reservation holds now: the bet before doubling plus any refund still owed. With
        // a bet of 100 and 100 owed from a failed double, parked is 200, not 100.
        const std::int64_t parked = to_ledger_amount(hand.bet) + owed_refund(session_id);
        if (auto extended = change_stake(user, session_id, parked, extra); !extended) {
            return stake_refused(user, extended.error());
        }
        if (auto r = hand.double_down(); !r) {
            // Undoes the raise, starting from the raised amount: 100 parked and 100 extra gives a
            // change of -100 on 200.
            if (auto refunded = change_stake(user, session_id, parked + extra, -extra); !refunded) {
                console::print_error("Refund failed for " + user + ": " + refunded.error().text());
                // Retried before the hand is settled; the ledger will not
                // release the reservation while the raise is still in it.
                owe_refund(session_id, extra);
            }
            return "ERROR " + r.error();
        }
    } else if (action == "forfeit" || action == "cancel") {
        // "cancel" gives no stake back: both words settle with a payout of 0.
        hand.forfeit();
        auto settled =
            settle_game(user, session_id, blackjack_type, hand.bet, 0, state_json(hand, session_id, earlier_balance));
        if (!settled) {
            console::print_error("Blackjack forfeit settlement failed for " + user + ": " + settled.error());
            return std::string(ledger_replies::not_booked);
        }
        return replies::write(replies::BlackjackUpdate{hand.state(session_id, *settled)});
    } else {
        return "ERROR Unknown action";
    }

    // Read again because a double has just taken more stake from the player.
    const std::int64_t balance = ledger_->get_balance(user).value_or(earlier_balance);
    return blackjack_response(user, session_id, hand, balance);
}

std::string ServerCore::blackjack_response(const std::string& user, const std::string& session_id,
                                           const BlackjackHand& hand, std::int64_t balance) {
    if (hand.phase == blackjack::HandPhase::Done) {
        // The payout includes the stake: 0 loses it, and a payout equal to the bet returns it
        // whole, as a void does.
        auto settled = settle_game(user, session_id, blackjack_type, hand.bet, hand.winnings,
                                   state_json(hand, session_id, balance));
        if (!settled) {
            console::print_error("Blackjack settlement failed for " + user + ": " + settled.error());
            return std::string(ledger_replies::not_booked);
        }
        return replies::write(replies::BlackjackUpdate{hand.state(session_id, *settled)});
    }
    // The next action starts from this stored hand, and the session's bet follows a doubled one.
    // If the session is gone, nothing is stored but the player still gets the state.
    if (auto session = sessions_.get_session(session_id)) {
        session->game_state.data["hand"] = hand.to_json();
        session->game_state.bet = hand.bet;
        (void)sessions_.update_session(session_id, std::move(session->game_state));
    }
    return replies::write(replies::BlackjackUpdate{hand.state(session_id, balance)});
}

}  // namespace quorsa::server::core
