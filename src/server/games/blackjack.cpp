/*
 * Plays a hand of blackjack as a plain value that can be stored as JSON between moves. Dealing
 * fills a shoe, gives out four cards and may settle at once; after that the player's moves advance
 * the hand until settling or forfeiting marks it Done. The phase is the guard the moves share: it
 * decides whether a move may still act and whether the dealer's second card may be shown. Card
 * values, drawing rules and payouts come from the shared model, and failures travel back as text
 * in std::expected.
 */
#include "server/games/blackjack.hpp"

#include <limits>
#include <utility>

#include "json_record.hpp"
#include "saturating.hpp"

namespace quorsa::server::games::blackjack {

namespace model = ::quorsa::blackjack;

namespace {

constexpr std::string_view shoe_is_empty = "Shoe is empty";
constexpr std::string_view hand_is_over = "Hand is over";

// Moves the shoe's front card to `to`.
std::expected<void, std::string> draw(std::vector<std::string>& shoe, std::vector<std::string>& to) {
    // Must come before front(), which is undefined on an empty vector. It also ends dealer_play's
    // loop when a preset deck runs out.
    if (shoe.empty()) return std::unexpected(std::string(shoe_is_empty));
    to.push_back(std::move(shoe.front()));
    shoe.erase(shoe.begin());
    return {};
}

// The dealer draws by the model's rule (model::dealer_draws).
std::expected<void, std::string> dealer_play(BlackjackHand& hand) {
    // Asked again after each card, since each one changes the total. When a draw fails, the cards
    // already drawn stay in `hand`, so callers pass a copy they can throw away.
    while (model::dealer_draws(hand.dealer)) {
        if (auto drawn = draw(hand.shoe, hand.dealer); !drawn) return drawn;
    }
    return {};
}

}  // namespace

// Counted afresh from the cards on each call, so no stored total can fall out of step with them.
std::uint8_t BlackjackHand::player_total() const { return model::hand_total(player); }
std::uint8_t BlackjackHand::dealer_total() const { return model::hand_total(dealer); }

// hit, stand and double_down play on a copy and commit it only when every
// draw succeeded, so that a shoe running dry leaves the hand untouched.

std::expected<void, std::string> BlackjackHand::hit() {
    if (phase == model::HandPhase::Done) return std::unexpected(std::string(hand_is_over));
    BlackjackHand next = *this;
    if (auto drawn = draw(next.shoe, next.player); !drawn) return drawn;
    // From 10 and 6: a 2 makes 18 and the phase stays Player; a 5 makes 21, so the dealer plays
    // and the hand settles; a 9 makes 25, which settles against the dealer's two cards.
    if (model::hit_ends_hand(next.player)) {
        // At 21 the hand stands and the dealer plays; over it, bust, the dealer does not draw.
        if (!model::is_bust(next.player)) {
            if (auto played = dealer_play(next); !played) return played;
        }
        next.settle();
    }
    *this = std::move(next);
    return {};
}

std::expected<void, std::string> BlackjackHand::stand() {
    // Unlike hit and double_down, a repeated stand succeeds and leaves the stored result and
    // winnings alone.
    if (phase == model::HandPhase::Done) return {};
    BlackjackHand next = *this;
    if (auto played = dealer_play(next); !played) return played;
    next.settle();
    *this = std::move(next);
    return {};
}

std::expected<void, std::string> BlackjackHand::double_down() {
    if (phase == model::HandPhase::Done) return std::unexpected(std::string(hand_is_over));
    if (!model::may_double(player))
        return std::unexpected(std::string("Double is only allowed on the first two cards"));
    BlackjackHand next = *this;
    // Must precede settle(), which pays on `bet`. With a base bet of 50, `bet` goes from 50 to 100
    // while `base_bet` stays 50. No balance is touched here.
    next.bet = saturating_add(next.bet, next.base_bet);
    if (auto drawn = draw(next.shoe, next.player); !drawn) return drawn;
    // The dealer plays even over a busted double; the cards show in the record.
    if (auto played = dealer_play(next); !played) return played;
    next.settle();
    *this = std::move(next);
    return {};
}

std::uint64_t BlackjackHand::settle() {
    // A second call computes nothing: it returns the stored winnings, which are 0 after a forfeit.
    if (phase == model::HandPhase::Done) return winnings;
    phase = model::HandPhase::Done;
    // Reads both hands as they stand, so the dealer's draws must be over. A natural on a bet of 5
    // gives 12: the stake plus 7, from 7.5 rounded down.
    const model::Settlement settled = model::settle(player, dealer, bet);
    result = settled.result;
    winnings = settled.winnings;
    return winnings;
}

// Has no phase check, so it also overwrites a settled win: winnings of 200 become 0. A later
// settle() then returns 0.
void BlackjackHand::forfeit() {
    phase = model::HandPhase::Done;
    result = model::HandResult::Forfeit;
    winnings = 0;
}

// The player's view of the hand. The shoe is left out, and the dealer's cards depend on the phase.
model::BlackjackState BlackjackHand::state(std::string session_id, std::int64_t balance) const {
    model::BlackjackState s;
    s.session_id = std::move(session_id);
    s.player = player;
    s.player_total = player_total();
    s.bet = bet;
    s.base_bet = base_bet;
    s.balance = balance;
    s.result = result;
    s.winnings = winnings;
    if (phase == model::HandPhase::Done) {
        s.phase = model::HandPhase::Done;
        s.dealer = dealer;
        s.dealer_total = dealer_total();
    } else {
        s.phase = phase;
        // The dealer's list can be empty in a default or restored hand, and front() on it would be
        // undefined.
        const std::string up = dealer.empty() ? std::string() : dealer.front();
        // Counts the up card alone, because the full total would give the hidden card away: a ten
        // up with a six hidden shows 10, not 16.
        s.dealer_total = model::card_value(up);
        s.dealer = {up, "?"};
        s.actions = {"hit", "stand"};
        // The same test double_down applies.
        if (model::may_double(player)) s.actions.emplace_back("double");
    }
    return s;
}

// Holds the undealt shoe and the dealer's hidden card, so the next move draws the same cards. That
// makes it a server record, not something to show the player. The keys must match those from_json
// asks for.
std::string BlackjackHand::to_json() const {
    json_record::Writer w;
    w.begin_object()
        .key("shoe")
        .string_list(shoe)
        .key("player")
        .string_list(player)
        .key("dealer")
        .string_list(dealer)
        .key("phase")
        .string(model::to_text(phase))
        .key("base_bet")
        .unsigned_int(base_bet)
        .key("bet")
        .unsigned_int(bet)
        .key("result")
        .string(model::to_text(result))
        .key("winnings")
        .unsigned_int(winnings)
        .end_object();
    return w.take();
}

std::expected<BlackjackHand, std::string> BlackjackHand::from_json(std::string_view text) {
    try {
        auto parsed = json_record::parse_object(text);
        if (!parsed) return std::unexpected(parsed.error());
        const json_record::Fields fields(*parsed);

        auto shoe = fields.str_list("shoe");
        if (!shoe) return std::unexpected(shoe.error());
        auto player = fields.str_list("player");
        if (!player) return std::unexpected(player.error());
        auto dealer = fields.str_list("dealer");
        if (!dealer) return std::unexpected(dealer.error());
        auto phase = json_record::word(fields, "phase", model::hand_phase_words);
        if (!phase) return std::unexpected(phase.error());
        auto base_bet = fields.u64("base_bet");
        if (!base_bet) return std::unexpected(base_bet.error());
        auto bet = fields.u64("bet");
        if (!bet) return std::unexpected(bet.error());
        auto result = json_record::word(fields, "result", model::hand_result_words);
        if (!result) return std::unexpected(result.error());
        auto winnings = fields.u64("winnings");
        if (!winnings) return std::unexpected(winnings.error());

        // Built only after all eight fields were read, so a bad record never yields a half-filled
        // hand.
        BlackjackHand hand;
        hand.shoe = std::move(*shoe);
        hand.player = std::move(*player);
        hand.dealer = std::move(*dealer);
        hand.phase = *phase;
        hand.base_bet = *base_bet;
        hand.bet = *bet;
        hand.result = *result;
        hand.winnings = *winnings;
        return hand;
    } catch (const std::exception& e) {
        // Turns a thrown exception into the same text error as a refused field, so callers have
        // one kind of failure to handle.
        return std::unexpected(std::string(e.what()));
    }
}

BlackjackGame BlackjackGame::with_deck(std::vector<std::string> preset) {
    BlackjackGame game;
    game.set_deck(std::move(preset));
    return game;
}

std::expected<BlackjackHand, std::string> BlackjackGame::deal(std::uint64_t bet) const {
    traits::SecureDraws draws;
    return deal(bet, draws);
}

std::expected<BlackjackHand, std::string> BlackjackGame::deal(std::uint64_t bet, traits::Draws& draws) const {
    BlackjackHand hand;
    // Copies the preset, so each deal starts again from its first card and `draws` goes unused.
    hand.shoe = deck_ ? *deck_ : model::shuffled_shoe(draws);
    hand.phase = model::HandPhase::Player;
    hand.base_bet = bet;
    hand.bet = bet;
    hand.result = model::HandResult::Playing;
    hand.winnings = 0;

    // The order matters for preset decks: 10, 9, 8, 7 gives the player 18 and the dealer 16.
    for (auto* to : {&hand.player, &hand.dealer, &hand.player, &hand.dealer}) {
        if (auto drawn = draw(hand.shoe, *to); !drawn) return std::unexpected(drawn.error());
    }
    // The hand may therefore come back already Done, with its winnings set; callers must look at
    // the phase before offering a move.
    if (model::settles_at_deal(hand.player, hand.dealer)) hand.settle();
    return hand;
}

std::string_view BlackjackGame::game_type() const { return "blackjack"; }
std::string_view BlackjackGame::get_name() const { return "Blackjack"; }
std::string_view BlackjackGame::get_description() const {
    return "Blackjack: hit, stand or double. Dealer stands on all 17s.";
}

traits::GameState BlackjackGame::prepare_state(std::string_view username, std::uint64_t bet) const {
    return traits::prepared_state(game_type(), username, bet, false);
}

traits::GameOutcome<traits::GameState> BlackjackGame::process_action(const traits::GameState&, std::string_view,
                                                                     const std::vector<std::string>&) const {
    // The cards live in a BlackjackHand, not in the GameState passed here, so there is nothing to
    // act on.
    return std::unexpected(traits::GameError::invalid_action("Blackjack uses BLACKJACK_ACTION"));
}

traits::GameOutcome<traits::GameResult> BlackjackGame::calculate_result(const traits::GameState&) const {
    return std::unexpected(traits::GameError::invalid_state("Blackjack settles through BLACKJACK_ACTION"));
}

}  // namespace quorsa::server::games::blackjack
