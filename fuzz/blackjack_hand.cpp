// Fuzz target: BlackjackHand::from_json, the blackjack hand kept in a game
// session between commands, and the play of a hand that was read.
//
// Input: the JSON text. When it is read, checked:
// - the text is JSON, and to_json writes compact JSON that reads back to the
//   same hand and is written again unchanged;
// - the totals, hit, stand, double_down, settle and forfeit agree with a
//   direct model of the table rules, cards drawn from the front of the shoe,
//   and a draw from an empty shoe fails the whole operation with
//   "Shoe is empty", leaving the hand as it was;
// - the client's state hides the dealer's second card exactly while the hand
//   is open and is written as JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "compact_json.hpp"

#include "blackjack.hpp"
#include "server/games/blackjack.hpp"

namespace {

using quorsa::server::games::blackjack::BlackjackHand;
using Phase = quorsa::blackjack::HandPhase;
using Result = quorsa::blackjack::HandResult;

// The abort is what makes the fuzzer report the input as a crash, so the message has to be written
// before it.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "blackjack_hand: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// ---- the model ----

// The rank is the card without its last character (a UTF-8 character).
unsigned model_value(std::string_view card) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character.
    // "10♠" is five bytes; the loop stops at index 2 and leaves the rank "10".
    std::size_t last = card.size();
    while (last > 0) {
        --last;
        if ((static_cast<unsigned char>(card[last]) & 0xC0) != 0x80) break;
    }
    // A card of a single character has no rank left and is worth 0, like an empty one.
    if (card.empty() || last == 0) return 0;
    std::string_view rank = card.substr(0, last);
    if (rank == "A") return 11;
    if (rank == "J" || rank == "Q" || rank == "K" || rank == "10") return 10;
    // One leading plus sign is accepted before digits: "+7" is worth 7, while "+A" fails the digit
    // test below and gives 0.
    if (rank.starts_with('+')) rank.remove_prefix(1);
    if (rank.empty()) return 0;
    unsigned value = 0;
    for (char c : rank) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the value cannot overflow however long the rank is: "255"
        // gives 255, "256" gives 0.
        if (value > 255) return 0;
    }
    return value;
}

unsigned model_total(const std::vector<std::string>& cards) {
    std::uint64_t sum = 0;
    unsigned aces = 0;
    for (const auto& card : cards) {
        const unsigned v = model_value(card);
        // An ace is recognised by its value, so a card with the numeric rank "11" counts as one
        // too. It enters as 1 and may be raised below.
        sum += v == 11 ? 1 : v;
        aces += v == 11 ? 1 : 0;
    }
    // Raises aces from 1 to 11 while the total stays within 21. A, A, 9 starts at 11; the first
    // ace makes it 21, the second would make 31 and stays at 1.
    for (unsigned i = 0; i < aces; ++i) {
        if (sum + 10 <= 21) sum += 10;
    }
    // The sum is kept in 64 bits and capped at the end, so many high cards give 255 and do not
    // wrap round.
    return sum > 255 ? 255 : static_cast<unsigned>(sum);
}

bool model_natural(const std::vector<std::string>& cards) { return cards.size() == 2 && model_total(cards) == 21; }

std::uint64_t capped(unsigned __int128 x) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return x > max ? max : static_cast<std::uint64_t>(x);
}

using Outcome = std::optional<std::string>;  // the error, if any

bool draw(BlackjackHand& h, std::vector<std::string>& to) {
    if (h.shoe.empty()) return false;
    to.push_back(h.shoe.front());
    h.shoe.erase(h.shoe.begin());
    return true;
}

bool dealer_plays(BlackjackHand& h) {
    // The dealer stands on every 17, including a soft one, since model_total already counts the
    // ace as 11. Cards drawn before the shoe runs out stay in `h`; the callers work on a copy that
    // apply then drops.
    while (model_total(h.dealer) <= 16) {
        if (!draw(h, h.dealer)) return false;
    }
    return true;
}

void model_settle(BlackjackHand& h) {
    // A finished hand keeps its result and winnings, so settling twice changes nothing.
    if (h.phase == Phase::Done) return;
    h.phase = Phase::Done;
    const unsigned p = model_total(h.player);
    const unsigned d = model_total(h.dealer);
    const bool P = model_natural(h.player);
    const bool D = model_natural(h.dealer);
    // The order decides. A player over 21 loses even if the dealer is over too, and a two-card 21
    // beats a 21 of three cards before totals are compared. Two naturals pass both tests and end
    // as a push.
    h.result = p > 21    ? Result::Bust
               : P && !D ? Result::Blackjack
               : D && !P ? Result::Lose
               : d > 21  ? Result::Win
               : p == d  ? Result::Push
               : p > d   ? Result::Win
                         : Result::Lose;
    // 128 bits keep 3 * bet from wrapping before the cap. Winnings include the stake: a bet of 5
    // pays 5 + 15 / 2 = 12 for a blackjack, 10 for a win and 5 for a push.
    const unsigned __int128 bet = h.bet;
    h.winnings = h.result == Result::Blackjack ? capped(bet + (3 * bet) / 2)
                 : h.result == Result::Win     ? capped(2 * bet)
                 : h.result == Result::Push    ? h.bet
                                               : 0;
}

// Runs `op` on a copy; a failure leaves `h` as it was.
template <class Op>
Outcome apply(BlackjackHand& h, Op op) {
    BlackjackHand next = h;
    Outcome outcome = op(next);
    // An empty outcome means success, so this is the one place where the changed copy replaces the
    // hand.
    if (!outcome) h = std::move(next);
    return outcome;
}

Outcome model_hit(BlackjackHand& h) {
    if (h.phase == Phase::Done) return "Hand is over";
    return apply(h, [](BlackjackHand& n) -> Outcome {
        if (!draw(n, n.player)) return "Shoe is empty";
        const unsigned p = model_total(n.player);
        // A bust settles without the dealer drawing, so it needs no more cards from the shoe.
        // Exactly 21 ends the player's turn and lets the dealer play; anything lower leaves the
        // hand open.
        if (p >= 22) {
            model_settle(n);
        } else if (p == 21) {
            if (!dealer_plays(n)) return "Shoe is empty";
            model_settle(n);
        }
        return std::nullopt;
    });
}

Outcome model_stand(BlackjackHand& h) {
    // Standing on a finished hand succeeds and changes nothing, whereas hit and double report an
    // error.
    if (h.phase == Phase::Done) return std::nullopt;
    return apply(h, [](BlackjackHand& n) -> Outcome {
        if (!dealer_plays(n)) return "Shoe is empty";
        model_settle(n);
        return std::nullopt;
    });
}

Outcome model_double(BlackjackHand& h) {
    if (h.phase == Phase::Done) return "Hand is over";
    // Tested after the phase, so a finished hand of three cards reports "Hand is over".
    if (h.player.size() != 2) return "Double is only allowed on the first two cards";
    return apply(h, [](BlackjackHand& n) -> Outcome {
        // Adds base_bet and does not multiply bet by two: a hand read from JSON may hold two
        // different values.
        n.bet = capped(static_cast<unsigned __int128>(n.bet) + n.base_bet);
        if (!draw(n, n.player)) return "Shoe is empty";
        // Unlike after a hit, the dealer plays even when the player has bust, so such a double can
        // still fail on an empty shoe.
        if (!dealer_plays(n)) return "Shoe is empty";
        model_settle(n);
        return std::nullopt;
    });
}

// ---- the checks ----

std::string show(const BlackjackHand& h) {
    std::string json = h.to_json();
    // Cut to 600 bytes, because a hand read from the input may hold a very long shoe.
    return json.size() > 600 ? json.substr(0, 600) + "..." : json;
}

template <class Real, class Model>
void check_step(const BlackjackHand& start, const char* name, Real real, Model model) {
    BlackjackHand got = start;
    BlackjackHand expected = start;
    const auto result = real(got);
    const Outcome outcome = model(expected);
    const Outcome got_outcome = result ? Outcome() : Outcome(result.error());
    // The error texts are compared as well, so a change of wording in the game must be made in the
    // model too.
    check(got_outcome == outcome, std::string(name) + ": expected " + outcome.value_or("success") + ", got " +
                                      got_outcome.value_or("success") + " on " + show(start));
    // Compared after failures as well: the model leaves its hand untouched then, so a half-done
    // operation shows up here.
    check(got == expected, std::string(name) + " gave " + show(got) + "\nexpected " + show(expected));
    check(got.player_total() == model_total(got.player) && got.dealer_total() == model_total(got.dealer),
          std::string(name) + ": totals");
}

void check_state(const BlackjackHand& h) {
    // The id and the balance are arbitrary; -1 lets the check below see that the balance is passed
    // through unchanged.
    const auto s = h.state("00000000-0000-4000-8000-000000000000", -1);
    const bool done = h.phase == Phase::Done;
    check(s.phase == h.phase && s.player == h.player && s.bet == h.bet && s.base_bet == h.base_bet &&
              s.result == h.result && s.winnings == h.winnings && s.balance == -1,
          "state copies the hand");
    check(s.player_total == model_total(h.player), "state player_total");
    if (done) {
        check(s.dealer == h.dealer && s.dealer_total == model_total(h.dealer) && s.actions.empty(),
              "state of a finished hand");
    } else {
        // A hand read from JSON may have no dealer cards; an empty string then stands for the open
        // card and is worth 0. The "?" is expected however many cards the dealer holds.
        const std::string up = h.dealer.empty() ? std::string() : h.dealer.front();
        std::vector<std::string> actions{"hit", "stand"};
        // The vectors are compared whole, so the order hit, stand, double matters.
        if (h.player.size() == 2) actions.emplace_back("double");
        check(
            s.dealer == std::vector<std::string>{up, "?"} && s.dealer_total == model_value(up) && s.actions == actions,
            "state of an open hand");
    }
    const std::string json = s.to_json();
    check(nlohmann::json::accept(json), "state is not JSON: " + json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto hand = BlackjackHand::from_json(text);
    if (!hand) {
        // Refusing an input is a normal result, as long as a reason is given.
        check(!hand.error().empty(), "a refusal without a description");
        return 0;
    }
    // Tested in one direction: what is read must be JSON, but JSON that does not describe a hand
    // may be refused.
    check(nlohmann::json::accept(text), "read a text that is not JSON");

    const std::string written = hand->to_json();
    check(nlohmann::json::accept(written), "wrote a text that is not JSON: " + written);
    check(fuzz::is_compact(written), "wrote white space: " + written);
    const auto again = BlackjackHand::from_json(written);
    check(again.has_value(), "cannot read back " + written);
    // Comparing the hands finds a field lost in writing; comparing the texts below finds output
    // that changes from one round to the next.
    check(*again == *hand, "read back a different hand from " + written);
    check(again->to_json() == written, "wrote a different text the second time");

    check(hand->player_total() == model_total(hand->player), "player_total");
    check(hand->dealer_total() == model_total(hand->dealer), "dealer_total");
    for (const auto& card : hand->player) check(quorsa::blackjack::card_value(card) == model_value(card), "card_value");
    check_state(*hand);

    // Every action, and a second action after each one.
    const auto hit = [](BlackjackHand& h) { return h.hit(); };
    const auto stand = [](BlackjackHand& h) { return h.stand(); };
    const auto twice = [](BlackjackHand& h) { return h.double_down(); };
    check_step(*hand, "hit", hit, model_hit);
    check_step(*hand, "stand", stand, model_stand);
    check_step(*hand, "double", twice, model_double);
    // The result is ignored on purpose: if the hit fails, the hand is unchanged and the steps
    // below repeat the first ones. After a successful hit on two cards, a double must be refused.
    BlackjackHand after_hit = *hand;
    (void)after_hit.hit();
    check_state(after_hit);
    check_step(after_hit, "hit after hit", hit, model_hit);
    check_step(after_hit, "double after hit", twice, model_double);
    check_step(after_hit, "stand after hit", stand, model_stand);

    BlackjackHand settled = *hand;
    BlackjackHand expected = *hand;
    // Called directly, without the dealer's turn, so the dealer may still be below 17 and the
    // cards are compared as they lie.
    const auto paid = settled.settle();
    model_settle(expected);
    check(settled == expected && paid == settled.winnings, "settle gave " + show(settled));
    check_state(settled);

    BlackjackHand forfeited = *hand;
    // Also run on hands that are already finished: forfeit replaces their result and sets the
    // winnings to 0, while the cards, shoe and bet must stay as they were.
    forfeited.forfeit();
    check(forfeited.phase == Phase::Done && forfeited.result == Result::Forfeit && forfeited.winnings == 0 &&
              forfeited.player == hand->player && forfeited.dealer == hand->dealer && forfeited.shoe == hand->shoe &&
              forfeited.bet == hand->bet,
          "forfeit");
    check_state(forfeited);
    return 0;
}
