/*
 * Holds the rules of blackjack as functions over lists of card texts, and writes a game state as
 * JSON. A card is its rank followed by one suit character, and last_char_start makes that split
 * for values and labels alike. Totals rest on card_value through hand_total, and the predicates
 * and settle build on those totals, so a change to how aces count reaches every decision. The
 * functions keep no state between calls.
 */
#include "blackjack.hpp"

#include <array>

#include "decimal.hpp"
#include "json_record.hpp"
#include "saturating.hpp"

namespace quorsa::blackjack {

namespace {

// Byte offset of the last character of a UTF-8 text (0 for an empty text).
// Cards are plain ASCII, but a preset deck may hold anything.
std::size_t last_char_start(std::string_view text) {
    // An empty text has to leave here, as size() - 1 would wrap around. The loop then steps back
    // over UTF-8 continuation bytes (10xxxxxx) to the byte that starts the character.
    if (text.empty()) return 0;
    std::size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

constexpr std::array<std::string_view, 13> ranks = {"2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K", "A"};
constexpr std::array<char, 4> suits = {'C', 'D', 'H', 'S'};

}  // namespace

std::uint8_t card_value(std::string_view card) {
    // For "10H" the suit starts at offset 2, so the rank is "10" and the value 10.
    const std::size_t rank_len = last_char_start(card);
    if (rank_len == 0) return 0;  // fewer than two characters
    const std::string_view rank = card.substr(0, rank_len);
    if (rank == "A") return 11;
    if (rank == "J" || rank == "Q" || rank == "K") return 10;
    // Any other rank (only a preset deck has them) is its number, or 0.
    return parse_u8(rank).value_or(0);
}

std::uint8_t hand_total(const std::vector<std::string>& cards) {
    std::uint64_t sum = 0;
    std::uint64_t aces = 0;
    for (const auto& card : cards) {
        const std::uint8_t value = card_value(card);
        if (value == 11) {
            ++aces;
            // Each ace goes in as 1 and is raised to 11 afterwards if that fits. A, A, 9 makes 11,
            // the first ace lifts it to 21, and the second stays at 1.
            sum += 1;
        } else {
            sum += value;
        }
    }
    for (std::uint64_t i = 0; i < aces; ++i) {
        if (sum + 10 <= 21) sum += 10;
    }
    // The sum is kept in 64 bits and capped here, so a huge preset hand cannot wrap round to a
    // small total and escape being bust.
    return sum > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(sum);
}

// The card count matters: 7, 7, 7 is also 21 but no natural.
bool is_blackjack(const std::vector<std::string>& cards) { return cards.size() == 2 && hand_total(cards) == 21; }

bool settles_at_deal(const std::vector<std::string>& player, const std::vector<std::string>& dealer) {
    return is_blackjack(player) || is_blackjack(dealer);
}

bool is_bust(const std::vector<std::string>& cards) { return hand_total(cards) > 21; }

// Reaching exactly 21 ends the hand too, not just going over it.
bool hit_ends_hand(const std::vector<std::string>& player) { return hand_total(player) >= 21; }

bool may_double(const std::vector<std::string>& player) { return player.size() == double_cards; }

bool dealer_draws(const std::vector<std::string>& dealer) { return hand_total(dealer) < dealer_stands_on; }

Settlement settle(const std::vector<std::string>& player, const std::vector<std::string>& dealer, std::uint64_t bet) {
    const std::uint8_t p = hand_total(player);
    const std::uint8_t d = hand_total(dealer);
    const bool player_natural = is_blackjack(player);
    const bool dealer_natural = is_blackjack(dealer);
    // Tested before the dealer's hand, so a player who is bust loses even if the dealer is bust as
    // well. The amounts returned include the stake: 0 for a loss, the bet for a push, twice the
    // bet for a win.
    if (is_bust(player)) return {HandResult::Bust, 0};
    if (player_natural && !dealer_natural) {
        // floor(to_win * bet / staked) in two parts, neither of which overflows.
        const auto [to_win, staked] = natural_pays;
        // If the pair were 3 to win for 2 staked, a bet of 5 would give 5 / 2 * 3 = 6 plus 1 * 3 /
        // 2 = 1, so 7, the floor of 7.5.
        const std::uint64_t won = saturating_add(saturating_mul(bet / staked, to_win), bet % staked * to_win / staked);
        return {HandResult::Blackjack, saturating_add(bet, won)};
    }
    // A dealer's natural beats a player's 21 made of more cards, which the comparison of totals
    // would call a push. Two naturals pass both tests and do end as a push.
    if (dealer_natural && !player_natural) return {HandResult::Lose, 0};
    if (d > 21 || p > d) return {HandResult::Win, saturating_add(bet, bet)};
    if (p == d) return {HandResult::Push, bet};
    return {HandResult::Lose, 0};
}

// The shoe comes out in fixed order, deck by deck from "2C" to "AS"; no shuffling happens here.
std::vector<std::string> fresh_shoe() {
    std::vector<std::string> shoe;
    shoe.reserve(decks_per_shoe * suits.size() * ranks.size());
    for (int deck = 0; deck < decks_per_shoe; ++deck) {
        for (char suit : suits) {
            for (std::string_view rank : ranks) {
                std::string card(rank);
                card.push_back(suit);
                shoe.push_back(std::move(card));
            }
        }
    }
    return shoe;
}

std::string card_label(std::string_view card) {
    if (card.empty()) return {};
    const std::size_t last = last_char_start(card);
    const std::string_view suit = card.substr(last);
    std::string label(card.substr(0, last));
    if (suit == "C") return label + "\u2663";
    if (suit == "D") return label + "\u2666";
    if (suit == "H") return label + "\u2665";
    if (suit == "S") return label + "\u2660";
    // An unknown suit leaves the card's text as it is, so odd preset cards still show.
    return std::string(card);
}

// Looking at the last byte is enough: within a multi-byte UTF-8 character no byte equals an ASCII
// letter.
bool is_red_suit(std::string_view card) { return !card.empty() && (card.back() == 'D' || card.back() == 'H'); }

std::string BlackjackState::to_json() const {
    // Totals and result are written as stored in the state, not worked out again from the cards.
    json_record::Writer w;
    w.begin_object()
        .key("session_id")
        .string(session_id)
        .key("phase")
        .string(to_text(phase))
        .key("player")
        .string_list(player)
        .key("dealer")
        .string_list(dealer)
        .key("player_total")
        .unsigned_int(player_total)
        .key("dealer_total")
        .unsigned_int(dealer_total)
        .key("bet")
        .unsigned_int(bet)
        .key("base_bet")
        .unsigned_int(base_bet)
        .key("balance")
        .signed_int(balance)
        .key("actions")
        .string_list(actions)
        .key("result")
        .string(to_text(result))
        .key("winnings")
        .unsigned_int(winnings)
        .end_object();
    return w.take();
}

}  // namespace quorsa::blackjack
