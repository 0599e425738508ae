// PLAY_START for the games decided by a single spin: slots and roulette.
#include <chrono>
#include <utility>

#include "json_record.hpp"
#include "server/core/amounts.hpp"
#include "server/core/ledger_replies.hpp"
#include "console.hpp"
#include "replies.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"
#include "server/database/ledger.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;
using games::traits::GameData;

namespace {

// The view returned points into `data` or at the fallback text and copies neither, so it must not
// outlive them.
std::string_view member_or(const GameData& data, const char* key, std::string_view fallback) {
    auto it = data.find(key);
    return it == data.end() ? fallback : std::string_view(it->second);
}

// The play's details: the result's data as one JSON object of strings.
std::string details_json(const GameData& data) {
    json_record::Writer w;
    w.begin_object();
    for (const auto& [key, value] : data) w.key(key).string(value);
    w.end_object();
    return w.take();
}

// The reply to a booked play.
std::string result_reply(const std::string& game_type, const std::string& session_id, std::int64_t winnings,
                         std::int64_t bet, std::int64_t balance, const GameData& data) {
    // Both are at least 0: a bet is positive, and winnings fit the ledger.
    const replies::ResultHead head{session_id, static_cast<std::uint64_t>(winnings), static_cast<std::uint64_t>(bet),
                                   balance};
    // Roulette has a reply form of its own. Every other game type that comes here is answered in
    // the form with reels and win lines, where a member absent from the data is sent as empty or
    // as "-".
    if (game_type == "roulette") {
        return replies::write_roulette_result(head, member_or(data, "number", ""), member_or(data, "color", ""),
                                              member_or(data, "bets", "{}"));
    }
    return replies::write_game_result(head, member_or(data, "reels", ""), member_or(data, "win_type", ""),
                                      member_or(data, "win_lines", "-"), member_or(data, "win_cells", "-"));
}

}  // namespace

// Gives the balance to check the bet against, and whether it was remembered (true) or read from
// the ledger just now (false). The caller needs the flag to tell a refusal caused by an outdated
// balance from a real one.
ServerCore::PlayBalance ServerCore::play_balance(const std::string& user, std::int64_t bet) {
    // Taking the value out empties known_balance_, so a remembered balance serves one play at most
    // and has to be set again by a booking.
    std::optional<KnownBalance> known = std::exchange(known_balance_, std::nullopt);
    // With 500 remembered, a bet of 200 uses it and saves a ledger read. A bet of 600 reads the
    // ledger, since the account may hold more by now.
    if (known && known->user == user && known->balance >= bet) return {known->balance, true};
    return {ledger_->get_balance(user), false};
}

// Checks the bet, the game and the balance, then lets play_fair run the lambda that draws the
// spin, works out the payout and books stake and winnings in one ledger call. The balance check
// here only refuses early; the ledger can still refuse the booking for lack of funds.
std::string ServerCore::handle_play_start(const std::string& user, const std::string& game_type,
                                          const std::string& bet_text, const std::optional<std::string>& payload) {
    const auto bet = parse_bet(bet_text);
    if (!bet) return "ERROR Invalid bet amount";

    const auto game = registry_.get_game(game_type);
    if (!game) return games::registry::unknown_game_reply(game_type);

    const auto [balance, balance_known] = play_balance(user, *bet);
    if (!balance) return std::string(ledger_replies::balance_unreadable);
    // Must come before the cast to unsigned below, where -1 would turn into a huge balance that
    // covers any bet.
    if (*balance < 0) return "ERROR Invalid balance";

    const auto stake = static_cast<std::uint64_t>(*bet);
    if (auto valid = game->validate_bet(stake, static_cast<std::uint64_t>(*balance)); !valid) {
        return game_error(valid.error());
    }

    // Prepared once and const, so each run of the lambda starts from the same state, whatever the
    // draws of an earlier run were.
    const auto prepared = game->prepare_state(user, stake);
    std::vector<std::string> args;
    if (payload) args.push_back(*payload);
    // Set by the lambda to ask for a second run of the whole handler. That run finds
    // known_balance_ emptied by play_balance, reads the ledger and gets balance_known as false, so
    // it cannot set this flag and ask for a third.
    bool balance_gone = false;
    std::string reply = play_fair(user, [&](const db::FairnessUse& use, games::traits::Draws& draws) -> FairAttempt {
        using Booking = FairAttempt::Booking;
        auto finished = game->process_action_drawn(prepared, "spin", args, draws);
        if (!finished) return {game_error(finished.error()), Booking::Refused};
        auto result = game->calculate_result(*finished);
        if (!result) return {game_error(result.error()), Booking::Refused};

        // The session supplies the id under which the play is booked and replied. It is removed on
        // each path out of the lambda, before the reply is built.
        const std::string session_id = sessions_.create_session(user, game_type, *finished);
        // Checked before the cast below, as a payout too large for the ledger's signed amounts
        // must not reach the booking.
        if (!fits_ledger(result->payout)) {
            (void)sessions_.remove_session(session_id);
            return {"ERROR Winnings out of range", Booking::Refused};
        }
        const auto winnings = static_cast<std::int64_t>(result->payout);

        const auto began = std::chrono::steady_clock::now();
        auto booked =
            ledger_->apply_fair_play(use, session_id, user, game_type, *bet, winnings, details_json(result->data));
        (void)sessions_.remove_session(session_id);
        if (!booked && booked.error().kind == db::DbError::Kind::OutcomeUnknown) {
            // Booked after all when its play is there; then replied as any other.
            const auto record = resolve_outcome(user, session_id, booked.error());
            if (record && record->play_balance) booked = *record->play_balance;
        }
        if (!booked) {
            // No reply text goes with a stale nonce: the Booking value alone tells play_fair what
            // happened.
            if (booked.error().kind == db::DbError::Kind::StaleNonce) return {{}, Booking::StaleNonce};
            // Only a remembered balance earns the second run. When the balance was read for this
            // play, the same refusal is logged and answered as not booked.
            if (balance_known && booked.error().kind == db::DbError::Kind::InsufficientFunds) {
                balance_gone = true;
                return {{}, Booking::Refused};
            }
            console::print_error("Balance transaction failed for " + user + ": " + booked.error().text());
            return {std::string(ledger_replies::not_booked), Booking::Refused};
        }
        // The balance after this booking is kept for the next play, which can then skip the ledger
        // read.
        known_balance_ = KnownBalance{user, *booked};
        metrics_->play_recorded(game_type, *bet, winnings, std::chrono::steady_clock::now() - began);
        return {result_reply(game_type, session_id, winnings, *bet, *booked, result->data), Booking::Booked};
    });
    // Refused by the balance as it is now, which the known one no longer was:
    // the play again, checked against the ledger's balance (read this time).
    if (balance_gone) return handle_play_start(user, game_type, bet_text, payload);
    return reply;
}

}  // namespace quorsa::server::core
