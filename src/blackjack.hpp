#pragma once
// Blackjack cards, the table's rules and the state record a client receives
// for a hand, shared with clients. A card is its rank followed by one suit
// letter: "7H", "10D", "AS", "KC".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "random.hpp"
#include "words.hpp"

namespace quorsa::blackjack {

// The table's rules, read by the play and by what describes it.
inline constexpr int decks_per_shoe = 6;
// The total the dealer stands on, soft or hard; below it the dealer draws.
inline constexpr std::uint8_t dealer_stands_on = 17;
// A natural wins `to_win` for every `staked`, rounded down.
struct Odds {
    std::uint64_t to_win;
    std::uint64_t staked;
};
inline constexpr Odds natural_pays{3, 2};
// The player may double on the first cards only, this many of them.
inline constexpr std::size_t double_cards = 2;

// "A" 11; "J", "Q", "K", "10" 10; "2" to "9" their number; any other rank that
// reads as a decimal number below 256 (a leading "+" allowed) that number;
// anything else, and a text shorter than two characters, 0.
std::uint8_t card_value(std::string_view card);

// The sum of the values with at most one ace counted as 11 (the others as 1),
// capped at 255. A soft 17 counts as 17.
std::uint8_t hand_total(const std::vector<std::string>& cards);

// Exactly two cards totalling 21.
bool is_blackjack(const std::vector<std::string>& cards);

// A natural on either side settles the hand right after the deal.
bool settles_at_deal(const std::vector<std::string>& player, const std::vector<std::string>& dealer);

// Over 21: the hand has lost, whatever the dealer holds.
bool is_bust(const std::vector<std::string>& cards);

// The player's hand is over once a card takes it to 21 or past: a hit to 21
// stands (the dealer then plays), one past 21 busts. Below 21 the player
// plays on.
bool hit_ends_hand(const std::vector<std::string>& player);

// Double is open to a hand of the first double_cards cards.
bool may_double(const std::vector<std::string>& player);

// decks_per_shoe decks, unshuffled: for each deck, suits C, D, H, S, each in rank order
// 2 to A. 312 cards, from "2C" to "AS".
std::vector<std::string> fresh_shoe();

// A shoe for one hand: fresh_shoe() shuffled by random::shuffle_from, which
// for i from 311 down to 1 swaps card i with card j drawn uniformly from 0 to i.
template <random::WordSource S>
std::vector<std::string> shuffled_shoe(S& source) {
    std::vector<std::string> shoe = fresh_shoe();
    random::shuffle_from(source, shoe);
    return shoe;
}

// For display: the suit letter replaced by its symbol (C ♣, D ♦, H ♥, S ♠);
// any other last character is kept.
std::string card_label(std::string_view card);
bool is_red_suit(std::string_view card);

// Where a hand stands: the player may act, or it is settled (or forfeited).
enum class HandPhase : std::uint8_t { Player, Done };
// How a hand ended; playing while it is open.
enum class HandResult : std::uint8_t { Playing, Blackjack, Win, Push, Lose, Bust, Forfeit };

inline constexpr words::Table<HandPhase, 2> hand_phase_words{{
    {HandPhase::Player, "player"},
    {HandPhase::Done, "done"},
}};
inline constexpr words::Table<HandResult, 7> hand_result_words{{
    {HandResult::Playing, "playing"},
    {HandResult::Blackjack, "blackjack"},
    {HandResult::Win, "win"},
    {HandResult::Push, "push"},
    {HandResult::Lose, "lose"},
    {HandResult::Bust, "bust"},
    {HandResult::Forfeit, "forfeit"},
}};
constexpr std::string_view to_text(HandPhase phase) { return words::word_of(hand_phase_words, phase); }
constexpr std::string_view to_text(HandResult result) { return words::word_of(hand_result_words, result); }

// The dealer draws while below dealer_stands_on and stands on it, soft included.
bool dealer_draws(const std::vector<std::string>& dealer);

// How a finished hand ends for a stake of `bet`, and what it pays back
// (stake included, saturating): a player over 21 is Bust, paying 0; else a
// natural (is_blackjack) against none is Blackjack, paying bet plus
// natural_pays of it rounded down (bet + floor(3 * bet / 2)); the dealer's
// natural against none Lose; a dealer over 21 Win; equal totals Push, paying
// bet; else the higher total Win (2 * bet) or Lose.
struct Settlement {
    HandResult result = HandResult::Playing;
    std::uint64_t winnings = 0;
};
Settlement settle(const std::vector<std::string>& player, const std::vector<std::string>& dealer, std::uint64_t bet);

// A hand as the client sees it: while the hand is open, the dealer's second
// card shows as "?" and dealer_total counts the first card only.
struct BlackjackState {
    std::string session_id;
    HandPhase phase = HandPhase::Player;
    std::vector<std::string> player;
    std::vector<std::string> dealer;
    std::uint8_t player_total = 0;
    std::uint8_t dealer_total = 0;
    std::uint64_t bet = 0;
    std::uint64_t base_bet = 0;
    std::int64_t balance = 0;
    std::vector<std::string> actions;
    HandResult result = HandResult::Playing;
    std::uint64_t winnings = 0;

    // One compact JSON object, keys in field order.
    std::string to_json() const;

    bool operator==(const BlackjackState&) const = default;
};

}  // namespace quorsa::blackjack
