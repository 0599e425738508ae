// Blackjack hands over the wire: PLAY_START blackjack and BLACKJACK_ACTION.
// Every hand is settled exactly once, as soon as it is over.
#include "blackjack.hpp"
#include "server/core/amounts.hpp"
#include "console.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"
#include "server/database/ledger.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;
using games::blackjack::BlackjackHand;
using games::traits::GamePhase;
using games::traits::GameState;

namespace {

constexpr std::string_view blackjack_type = "blackjack";

std::string state_json(const BlackjackHand& hand, const std::string& session_id, std::int64_t balance) {
    std::string json = hand.state(session_id, balance).to_json();
    return json.empty() ? std::string("{}") : json;
}

}  // namespace

std::string blackjack_wire(const blackjack::BlackjackState& state) {
    std::string json = state.to_json();
    return "BLACKJACK_STATE " + (json.empty() ? std::string("{}") : json);
}

std::string ServerCore::handle_blackjack_start(const CurrentUser& current_user, const std::string& bet_text) {
    if (!current_user) return "ERROR Not logged in";
    const std::string& user = *current_user;
    for (const auto& session : sessions_.get_user_sessions(user)) {
        if (session.game_type == blackjack_type) return "ERROR Blackjack hand already in progress";
    }
    const auto bet = parse_bet(bet_text);
    if (!bet) return "ERROR Invalid bet amount";
    const auto balance = db::get_balance(conn_, user);
    if (!balance) return "ERROR Could not retrieve balance";
    if (*balance < *bet) return "ERROR Insufficient balance";

    auto dealt = blackjack_game_.deal(static_cast<std::uint64_t>(*bet));
    if (!dealt) return "ERROR " + dealt.error();
    const BlackjackHand& hand = *dealt;
    const std::string hand_json = hand.to_json();

    GameState state;
    state.game_type = std::string(blackjack_type);
    state.data["hand"] = hand_json;
    state.bet = hand.bet;
    state.phase = GamePhase::InProgress;
    const std::string session_id = sessions_.create_session(user, std::string(blackjack_type), state);

    auto reserved = db::reserve_play(conn_, session_id, user, blackjack_type, *bet, hand_json);
    if (!reserved) {
        (void)sessions_.remove_session(session_id);
        return stake_refused(user, reserved.error());
    }
    return blackjack_response(user, session_id, hand, *reserved);
}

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

    const std::int64_t earlier_balance = db::get_balance(conn_, user).value_or(0);

    if (action == "hit") {
        if (auto r = hand.hit(); !r) return "ERROR " + r.error();
    } else if (action == "stand") {
        if (auto r = hand.stand(); !r) return "ERROR " + r.error();
    } else if (action == "double") {
        if (hand.player.size() != 2) return "ERROR Double is only allowed on the first two cards";
        // The extra stake is taken before the card is dealt.
        const auto extra = to_ledger_amount(hand.base_bet);
        if (auto extended = db::extend_reservation(conn_, session_id, extra); !extended) {
            return stake_refused(user, extended.error());
        }
        if (auto r = hand.double_down(); !r) {
            if (auto refunded = db::refund_reservation(conn_, session_id, extra); !refunded) {
                console::print_error("Refund failed for " + user + ": " + refunded.error().text());
                // Retried before the hand is settled; the ledger will not
                // release the reservation while the raise is still in it.
                owe_refund(session_id, extra);
            }
            return "ERROR " + r.error();
        }
    } else if (action == "forfeit" || action == "cancel") {
        hand.forfeit();
        auto settled =
            settle_game(user, session_id, blackjack_type, hand.bet, 0, state_json(hand, session_id, earlier_balance));
        if (!settled) {
            console::print_error("Blackjack forfeit settlement failed for " + user + ": " + settled.error());
            return "ERROR Failed to update balance";
        }
        return blackjack_wire(hand.state(session_id, *settled));
    } else {
        return "ERROR Unknown action";
    }

    const std::int64_t balance = db::get_balance(conn_, user).value_or(earlier_balance);
    return blackjack_response(user, session_id, hand, balance);
}

std::string ServerCore::blackjack_response(const std::string& user, const std::string& session_id,
                                           const BlackjackHand& hand, std::int64_t balance) {
    if (hand.phase == blackjack::HandPhase::Done) {
        auto settled = settle_game(user, session_id, blackjack_type, hand.bet, hand.winnings,
                                   state_json(hand, session_id, balance));
        if (!settled) {
            console::print_error("Blackjack settlement failed for " + user + ": " + settled.error());
            return "ERROR Failed to update balance";
        }
        return blackjack_wire(hand.state(session_id, *settled));
    }
    if (auto session = sessions_.get_session(session_id)) {
        session->game_state.data["hand"] = hand.to_json();
        session->game_state.bet = hand.bet;
        (void)sessions_.update_session(session_id, std::move(session->game_state));
    }
    return blackjack_wire(hand.state(session_id, balance));
}

}  // namespace quorsa::server::core
