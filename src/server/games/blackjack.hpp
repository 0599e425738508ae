#pragma once
// The blackjack game on the server: the record of one hand with its rules of
// play and settlement (kept as JSON in the player's game session between
// commands), and the dealer that deals new hands.
//
// Table rules: one player against the dealer, six decks shuffled fresh for
// every hand, naturals settled right after the deal, the dealer draws to 17
// and stands on every 17, a natural pays 3 to 2 rounded down, double on the
// first two cards only; no split, insurance or surrender.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The shared model; the angle brackets skip this directory, whose own
// blackjack.hpp is this file.
#include <blackjack.hpp>
#include "server/games/traits.hpp"

namespace quorsa::server::games::blackjack {

// One hand. phase is Player while the player may act, Done once settled or
// forfeited; result is Playing until then.
//
// Every draw takes the shoe's front card. A draw from an empty shoe (only a
// short preset deck can run out) fails the whole operation with
// "Shoe is empty" and leaves the hand exactly as it was.
struct BlackjackHand {
    std::vector<std::string> shoe;  // undealt cards, next card first
    std::vector<std::string> player;
    std::vector<std::string> dealer;  // the second card is hidden until Done
    quorsa::blackjack::HandPhase phase = quorsa::blackjack::HandPhase::Player;
    std::uint64_t base_bet = 0;
    std::uint64_t bet = 0;  // base_bet, doubled after a double
    quorsa::blackjack::HandResult result = quorsa::blackjack::HandResult::Playing;
    std::uint64_t winnings = 0;  // stake included; 0 until settled

    std::uint8_t player_total() const;
    std::uint8_t dealer_total() const;

    // One card to the player; a total of 21 or more ends the hand (at 21 the
    // dealer plays first). "Hand is over" once done.
    std::expected<void, std::string> hit();
    // The dealer plays and the hand settles; does nothing once done.
    std::expected<void, std::string> stand();
    // The table's "double" (a C++ keyword, hence the name): on the first two
    // cards only, doubles the stake, deals exactly one card, then the dealer
    // plays and the hand settles.
    std::expected<void, std::string> double_down();
    // Decides the result and winnings once; returns the winnings.
    std::uint64_t settle();
    // Ends the hand as "forfeit" with no winnings, whatever its state.
    void forfeit();

    quorsa::blackjack::BlackjackState state(std::string session_id, std::int64_t balance) const;

    // Compact JSON with the whole shoe, keys in field order.
    std::string to_json() const;
    // Keys in any order, unknown keys skipped; a missing or repeated key or a
    // wrong type (a negative or fractional amount included) is refused.
    static std::expected<BlackjackHand, std::string> from_json(std::string_view text);

    bool operator==(const BlackjackHand&) const = default;
};

// Deals hands, from a fresh shuffled six-deck shoe or from a preset deck used
// in its order; and the blackjack game's catalogue face.
class BlackjackGame : public traits::Game {
public:
    // Test presets: every later hand is dealt from a fresh copy of `deck`, in
    // its order, without shuffling. The server never sets one.
    static BlackjackGame with_deck(std::vector<std::string> deck);
    void set_deck(std::vector<std::string> preset) { deck_ = std::move(preset); }
    const std::optional<std::vector<std::string>>& preset_deck() const { return deck_; }

    // Player, dealer, player, dealer from the front of a new shoe; settled at
    // once when either side holds a blackjack. Fails with "Shoe is empty" when
    // a preset deck has fewer than four cards.
    // The shoe is model::shuffled_shoe from the secure generator or from
    // `draws`, unless a preset deck is set.
    std::expected<BlackjackHand, std::string> deal(std::uint64_t bet) const;
    std::expected<BlackjackHand, std::string> deal(std::uint64_t bet, traits::Draws& draws) const;

    std::string_view game_type() const override;
    std::string_view get_name() const override;
    std::string_view get_description() const override;
    traits::GameState prepare_state(std::string_view username, std::uint64_t bet) const override;
    // Hands run through BLACKJACK_ACTION: both always refuse.
    traits::GameOutcome<traits::GameState> process_action(const traits::GameState& state, std::string_view action,
                                                          const std::vector<std::string>& args) const override;
    traits::GameOutcome<traits::GameResult> calculate_result(const traits::GameState& state) const override;

private:
    std::optional<std::vector<std::string>> deck_;
};

}  // namespace quorsa::server::games::blackjack
