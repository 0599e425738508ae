/*
 * Recomputes the plays made with a revealed server seed and gathers every difference from their
 * records as a line of text. FairWatch follows the replies in the order they were read and, on a
 * reveal, hands what it knew so far to a new SeedCheck. The caller then alternates next_request
 * and on_history until the latter returns false. Each listed play of the seed goes through
 * check_play, which compares the outcome and passes on to the payout function of its game.
 * Throughout these checks an empty optional means a match and a text says what differs.
 */
#include "client/fair_check.hpp"

#include <blackjack.hpp>
#include <crash.hpp>
#include <roulette.hpp>

#include "requests.hpp"
#include "saturating.hpp"

namespace quorsa::client {

namespace {

using json_record::Json;

// A missing member and one of another type look the same to the caller, so a malformed record ends
// as a reported mismatch instead of a failed conversion.
std::optional<std::string> text_member(const Json& details, const char* key) {
    const auto found = details.find(key);
    if (found == details.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::uint64_t> amount_member(const Json& details, const char* key) {
    const auto found = details.find(key);
    // A negative or floating-point number counts as missing, so no sign or fraction is lost in the
    // conversion.
    if (found == details.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

// The cards of one side of a blackjack hand.
std::optional<std::vector<std::string>> cards_member(const Json& details, const char* side) {
    const auto found = details.find(side);
    if (found == details.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> cards;
    for (const auto& card : *found) {
        // One entry that is no text discards the whole side; a shortened hand would otherwise be
        // compared as if it were complete.
        if (!card.is_string()) return std::nullopt;
        cards.push_back(card.get<std::string>());
    }
    return cards;
}

std::string joined(const std::vector<std::string>& cards) {
    std::string out;
    for (const auto& card : cards) out += (out.empty() ? "" : " ") + card;
    return out.empty() ? "none" : out;
}

// A play the server closed rather than its player: voided by a stopping
// server (the stake paid back) or abandoned at a restart (paid 0).
enum class Closed { No, Voided, Abandoned };

Closed closed_by_server(const Json& details) {
    // An absent result equals neither text, so such a record falls through to Closed::No.
    const auto result = text_member(details, "result");
    if (result == "voided") return Closed::Voided;
    if (result == "abandoned") return Closed::Abandoned;
    return Closed::No;
}

std::uint64_t stake_of(const replies::PlayRecord& play) {
    // A negative stake becomes 0, as the bare cast would turn -1 into 18446744073709551615.
    return play.bet_amount < 0 ? 0 : static_cast<std::uint64_t>(play.bet_amount);
}

// Nothing when the play's row paid `due`.
std::optional<std::string> paid(const replies::PlayRecord& play, std::uint64_t due) {
    // The sign is tested before the cast, so a negative payout never matches a huge unsigned
    // amount.
    if (play.winnings >= 0 && static_cast<std::uint64_t>(play.winnings) == due) return std::nullopt;
    return "paid " + std::to_string(play.winnings) + ", the rules pay " + std::to_string(due);
}

std::optional<std::string> closed_payout(const replies::PlayRecord& play, Closed closed) {
    // With a stake of 100, a voided play must have paid 100 and an abandoned one 0, whatever the
    // cards or the curve did.
    return paid(play, closed == Closed::Voided ? stake_of(play) : 0);
}

// The reels passed in are the ones derived from the seeds, which check_play has already found
// equal to the recorded ones. Each payline is evaluated on them with the play's stake, and the
// wins are added up.
std::optional<std::string> slots_payout(const replies::PlayRecord& play, const std::string& reels) {
    const auto grid = replies::slots_grid(reels);
    if (!grid) return "the reels " + reels + " are no grid";
    std::uint64_t due = 0;
    std::string lines;
    for (const auto& line : slots::PAYLINES) {
        if (const auto win = replies::line_win(*grid, line.number, stake_of(play))) {
            due = saturating_add(due, win->paid);
            lines += (lines.empty() ? "" : ",") + std::to_string(line.number);
        }
    }
    if (lines.empty()) lines = "-";
    // An absent win_lines never equals the text, so a losing spin without the member is reported
    // too.
    if (const auto recorded = text_member(play.details, "win_lines"); recorded != lines) {
        return "recorded winning lines " + recorded.value_or("none") + ", the reels win on " + lines;
    }
    return paid(play, due);
}

std::optional<std::string> roulette_payout(const replies::PlayRecord& play, std::uint8_t number) {
    const auto text = text_member(play.details, "bets");
    if (!text) return std::string("its record shows no chips");
    const auto bets = roulette::Bets::from_json(*text);
    if (!bets) return "its chips do not read: " + bets.error();
    // The payout comes from the chips alone, so they must first add up to the stake of the row:
    // chips of 30 and 20 need a stake of 50.
    if (bets->total() != stake_of(play)) {
        return "its chips add up to " + std::to_string(bets->total()) + ", its stake is " +
               std::to_string(play.bet_amount);
    }
    return paid(play, bets->winnings(number));
}

std::optional<std::string> crash_payout(const replies::PlayRecord& play, double crash_point) {
    // A play closed by the server is settled before its phase is looked at, since its payout does
    // not depend on how far the round had run.
    if (const auto closed = closed_by_server(play.details); closed != Closed::No) return closed_payout(play, closed);
    const auto phase = text_member(play.details, "phase").value_or("");
    if (phase == "crashed" || phase == "forfeit") return paid(play, 0);
    if (phase != "cashed") return "its record shows no end it could be paid by (" + phase + ")";
    const auto found = play.details.find("multiplier");
    if (found == play.details.end() || !found->is_number()) return std::string("its record shows no cash-out");
    const double at = found->get<double>();
    // The cash-out must lie strictly below the crash point: at a crash point of 2.00, 1.99 is
    // accepted and 2.00 is not. The negated form also refuses a value that compares false with
    // everything, such as NaN.
    if (!(at >= crash::lowest_multiplier && at < crash_point)) {
        return "cashed out at x" + fairness::crash_point_text(at) + ", not below the crash point x" +
               fairness::crash_point_text(crash_point);
    }
    return paid(play, crash::payout(stake_of(play), at));
}

// A blackjack hand replayed from its shoe: the cards each side holds at the
// end, the result and the payout.
struct Replayed {
    std::vector<std::string> player;
    std::vector<std::string> dealer;
    blackjack::Settlement settled;
};

// Replays the hand the record shows: the player drew as many cards as it
// holds (one on a double, recognised by the doubled stake), then stood,
// unless a card took the total to 21 or over; a forfeit ends the hand there.
std::optional<Replayed> replay_hand(const std::vector<std::string>& shoe, std::size_t player_cards, bool doubled,
                                    bool forfeited, std::uint64_t stake) {
    // Cards are dealt in turn, player first: positions 0 and 2 go to the player, 1 and 3 to the
    // dealer. The shoe must hold at least these four cards; later draws start at position 4.
    Replayed hand{{shoe[0], shoe[2]}, {shoe[1], shoe[3]}, {}};
    std::size_t next = 4;
    // Both sides draw through the same position, so the dealer continues where the player stopped.
    // False means the shoe is used up, which makes the replay give no hand.
    const auto draw = [&](std::vector<std::string>& to) {
        if (next >= shoe.size()) return false;
        to.push_back(shoe[next++]);
        return true;
    };
    const auto dealer_plays = [&] {
        while (blackjack::dealer_draws(hand.dealer)) {
            if (!draw(hand.dealer)) return false;
        }
        return true;
    };
    // A hand settled at the deal takes no further cards, whatever the record says. If the record
    // shows more, the card comparison in blackjack_play reports it.
    if (blackjack::settles_at_deal(hand.player, hand.dealer)) {
        hand.settled = blackjack::settle(hand.player, hand.dealer, stake);
        return hand;
    }
    // With four recorded cards the player takes positions 4 and 5, and the dealer goes on from 6.
    // If hit_ends_hand stops the loop earlier, the replayed hand is shorter than the recorded one
    // and the caller sees the difference.
    while (hand.player.size() < player_cards && !blackjack::hit_ends_hand(hand.player)) {
        if (!draw(hand.player)) return std::nullopt;
        if (doubled) break;
    }
    // Returning before the dealer plays leaves the dealer with the two dealt cards, and the record
    // must show just those.
    if (forfeited) {
        hand.settled = {blackjack::HandResult::Forfeit, 0};
        return hand;
    }
    // The dealer plays unless the player went over 21 on a hit; a double
    // plays to the end whatever the player's card.
    if ((doubled || !blackjack::is_bust(hand.player)) && !dealer_plays()) return std::nullopt;
    // The stake is already the full one: a base bet of 50 that was doubled arrives here as 100 and
    // must not be doubled again.
    hand.settled = blackjack::settle(hand.player, hand.dealer, stake);
    return hand;
}

std::optional<std::string> blackjack_play(const replies::PlayRecord& play, const fairness::Inputs& inputs) {
    const auto player = cards_member(play.details, "player");
    const auto dealer = cards_member(play.details, "dealer");
    // The code below indexes the first two cards of the dealer and the replay starts from two
    // each, so shorter hands are refused here.
    if (!player || !dealer || player->size() < 2 || dealer->size() < 2) {
        return std::string("its record shows no hand");
    }
    const std::vector<std::string> shoe = fairness::blackjack_shoe(inputs);
    // This branch comes before the settled members are required; a hand closed by the server is
    // judged by its cards and its row alone.
    if (const auto closed = closed_by_server(play.details); closed != Closed::No) {
        // Dealt as far as the hand went: the player's cards, the dealer's
        // up card, and the hole card when the record shows it.
        std::vector<std::string> dealt{shoe[0], shoe[2]};
        // The first four positions are the deal, so the player's third card (i = 2) is position 4
        // and the fourth is position 5. A record with more cards than the shoe can give ends up
        // longer than this list and fails the comparison.
        for (std::size_t i = 2; i < player->size() && i + 2 < shoe.size(); ++i) dealt.push_back(shoe[i + 2]);
        if (*player != dealt) return "the player's cards are " + joined(*player) + ", the shoe deals " + joined(dealt);
        // The dealer must show exactly two cards, as none are drawn for a hand closed early. "?"
        // is accepted only in the second place.
        if ((*dealer)[0] != shoe[1] || ((*dealer)[1] != "?" && (*dealer)[1] != shoe[3]) || dealer->size() != 2) {
            return "the dealer's cards are " + joined(*dealer) + ", the shoe deals " + shoe[1] + " " + shoe[3];
        }
        return closed_payout(play, closed);
    }
    const auto base = amount_member(play.details, "base_bet");
    const auto staked = amount_member(play.details, "bet");
    const auto result = text_member(play.details, "result");
    const auto winnings = amount_member(play.details, "winnings");
    if (!base || !staked || !result || !winnings) return std::string("its record shows no settled hand");
    // The replay settles with the stake from the details, so that has to agree with the row before
    // the payouts can be compared.
    if (*staked != stake_of(play)) {
        return "its hand stakes " + std::to_string(*staked) + ", its row " + std::to_string(play.bet_amount);
    }
    // A base bet of 50 with a stake of 100 is a double when the card count fits as well. The first
    // test is needed where adding changes nothing: 0 plus 0 is 0, and a base at the maximum stays
    // there when the sum saturates.
    const bool doubled =
        *staked != *base && *staked == saturating_add(*base, *base) && player->size() == blackjack::double_cards + 1;
    // A forfeit is an act of the player that no card reveals, so it is taken from the record as an
    // input. The other results are worked out by the replay and compared below.
    const auto hand = replay_hand(shoe, player->size(), doubled, *result == "forfeit", *staked);
    if (!hand) return std::string("the shoe runs out in the replay");
    // Cards are compared one by one in the order held, so the same cards in another order are a
    // mismatch.
    if (hand->player != *player) {
        return "the player's cards are " + joined(*player) + ", the replay deals " + joined(hand->player);
    }
    if (hand->dealer != *dealer) {
        return "the dealer's cards are " + joined(*dealer) + ", the replay deals " + joined(hand->dealer);
    }
    const std::string_view settled_as = blackjack::to_text(hand->settled.result);
    if (*result != settled_as) return "recorded as " + *result + ", the replay ends as " + std::string(settled_as);
    // The payout is recorded twice, in the details and in the row; this compares the first, and
    // paid below the second.
    if (*winnings != hand->settled.winnings) {
        return "its hand paid " + std::to_string(*winnings) + ", the rules pay " +
               std::to_string(hand->settled.winnings);
    }
    return paid(play, hand->settled.winnings);
}

std::string short_hash(const std::string& hash) { return hash.substr(0, 16); }

// The commitment to the next seed a FAIRNESS line shows, when it shows one.
std::optional<std::string> next_commitment_of(std::string_view line) {
    // What follows the first space is parsed as a JSON object. A line without one, or an object
    // without the member, counts as showing no next commitment.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto object = json_record::parse_object(line.substr(space + 1));
    if (!object) return std::nullopt;
    return text_member(*object, "next_server_seed_hash");
}

// The session id of a play a reply reports.
std::optional<std::string> play_of(const replies::Reply& reply) {
    if (const auto* r = std::get_if<replies::GameResult>(&reply)) return r->session_id;
    if (const auto* r = std::get_if<replies::RouletteResult>(&reply)) return r->session_id;
    if (const auto* r = std::get_if<replies::CrashUpdate>(&reply)) return r->state.session_id;
    if (const auto* r = std::get_if<replies::BlackjackUpdate>(&reply)) return r->state.session_id;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> recorded_outcome(const replies::PlayRecord& play) {
    const auto& details = play.details;
    if (play.game_type == "slots") return text_member(details, "reels");
    if (play.game_type == "roulette") return text_member(details, "number");
    if (play.game_type == "crash") {
        const auto point = details.find("crash_point");
        if (point == details.end() || !point->is_number()) return std::nullopt;
        // The point goes through the same text form as the derived one, so the two are compared as
        // shown and not as raw floating-point values.
        return fairness::crash_point_text(point->get<double>());
    }
    if (play.game_type == "blackjack") {
        const auto player = cards_member(details, "player");
        const auto dealer = cards_member(details, "dealer");
        if (!player || !dealer || player->size() < 2 || dealer->size() < 2) return std::nullopt;
        // The order follows the deal, so the four texts stand for shoe positions 0 to 3.
        return (*player)[0] + " " + (*dealer)[0] + " " + (*player)[1] + " " + (*dealer)[1];
    }
    return std::nullopt;
}

std::optional<std::string> check_play(const replies::PlayRecord& play, const fairness::Inputs& inputs) {
    const auto recorded = recorded_outcome(play);
    if (!recorded) return std::string("its record shows no outcome");
    // Blackjack leaves before the text comparison because a hand closed while open may show "?"
    // for the hidden card, which no derived text would equal. For this game the outcome above only
    // serves to prove that a hand was recorded.
    if (play.game_type == "blackjack") return blackjack_play(play, inputs);
    const std::string derived = fairness::outcome_text(play.game_type, inputs);
    if (derived != *recorded) return "recorded " + *recorded + ", the seeds give " + derived;
    if (play.game_type == "slots") return slots_payout(play, derived);
    if (play.game_type == "roulette") return roulette_payout(play, fairness::roulette_number(inputs));
    // Only crash is left here: recorded_outcome gives nothing for an unknown game, and that has
    // already returned.
    return crash_payout(play, fairness::crash_point(inputs));
}

SeedCheck::SeedCheck(replies::FairnessReveal revealed, KnownSeed known)
    : revealed_(std::move(revealed)), known_(std::move(known)) {
    // The hash is computed here from the revealed seed, and both the reveal's own hash and the
    // commitment shown earlier are held against it. Problems are collected without stopping, so
    // the pages are still read after a failure.
    const std::string hash = fairness::server_seed_hash(revealed_.server_seed);
    if (hash != revealed_.server_seed_hash) {
        mismatches_.push_back("the revealed seed does not hash to its commitment");
    }
    if (!known_.commitment) {
        mismatches_.push_back("no commitment to this seed was shown before its reveal");
    } else if (*known_.commitment != hash) {
        mismatches_.push_back("the revealed seed is not the one this client was shown");
    }
    if (!known_.client_seed) {
        mismatches_.push_back("the client seed in force was not seen before the reveal");
    } else if (*known_.client_seed != revealed_.client_seed) {
        mismatches_.push_back("the reveal names client seed " + revealed_.client_seed + ", not this client's " +
                              *known_.client_seed);
    }
    // The client's own knowledge of its seed comes first, so a reveal naming another seed does not
    // change what the plays are recomputed with.
    client_seed_ = known_.client_seed.value_or(revealed_.client_seed);
}

std::string SeedCheck::next_request() const {
    return requests::write(
        requests::History{history_page, offset_ == 0 ? std::nullopt : std::optional<std::uint64_t>(offset_)});
}

bool SeedCheck::on_history(const replies::History& page) {
    // Pages arriving after the end are ignored, which keeps finish from running twice and adding
    // its problems again.
    if (done_) return false;
    // The plays of the seed are those listed under the hash the client was shown.
    const std::string& hash = known_.commitment.value_or(revealed_.server_seed_hash);
    for (const auto& play : page.plays) {
        // Plays booked while the pages are read push the older ones down:
        // a page may start with plays the one before ended with, as they were.
        const auto [first, inserted] = listed_.try_emplace(play.session_id, play);
        // Every listed play is remembered, those of other seeds too, so repeats are recognised
        // before the hash is looked at.
        if (!inserted) {
            if (first->second == play) continue;
            mismatches_.push_back("the history lists play " + play.session_id + " twice, differently");
            finish();
            return false;
        }
        if (play.server_seed_hash != hash) continue;
        // Counted before the nonce is examined: a play with a bad nonce is reported for that alone
        // and not again as missing in finish.
        seed_plays_.insert(play.session_id);
        const std::string label = play.game_type + " " + play.session_id;
        if (!play.nonce) {
            mismatches_.push_back(label + ": its record shows no nonce");
            continue;
        }
        const std::uint64_t nonce = *play.nonce;
        const std::string named = label + " (nonce " + std::to_string(nonce) + "): ";
        // Nonces count from 0, so a reveal naming 3 plays allows 0, 1 and 2. As they must also be
        // distinct and finish compares the number of plays, a check without problems has seen each
        // of them once.
        if (nonce >= revealed_.nonce) {
            mismatches_.push_back(named + "not below the " + std::to_string(revealed_.nonce) +
                                  " play(s) the reveal names");
        } else if (!nonces_.insert(nonce).second) {
            mismatches_.push_back(named + "a nonce listed twice");
        } else if (auto wrong = check_play(play, {revealed_.server_seed, client_seed_, nonce})) {
            mismatches_.push_back(named + *wrong);
        }
    }
    // The offset counts every row received, including repeats and plays of other seeds, because it
    // is a position in the whole history.
    offset_ += page.plays.size();
    // Past the end, or past the seed's plays once all of them were listed.
    const bool more = page.plays.size() >= history_page &&
                      (seed_plays_.size() < revealed_.nonce || page.plays.back().server_seed_hash == hash);
    // Take a reveal of 60 plays at the top of the history: the first page of 50 leaves 10 to find,
    // so another is needed. The second has those 10 and then older seeds' plays, so it ends the
    // check even though it is full.
    if (!more) finish();
    return more;
}

void SeedCheck::stop(std::string problem) {
    if (done_) return;
    // Added before finish, so the cause stands ahead of the missing plays that an early end
    // usually brings with it.
    mismatches_.push_back(std::move(problem));
    finish();
}

void SeedCheck::finish() {
    done_ = true;
    // A play this client made is missed by name here, while the count below also notices missing
    // plays made elsewhere. Both need the complete listing, so they wait until the end.
    for (const auto& session : known_.session_plays) {
        if (!seed_plays_.contains(session)) {
            mismatches_.push_back("play " + session + " of this session is not among the seed's plays listed");
        }
    }
    if (seed_plays_.size() != revealed_.nonce) {
        mismatches_.push_back("the history lists " + std::to_string(seed_plays_.size()) + " play(s) of the seed, the reveal names " +
                              std::to_string(revealed_.nonce));
    }
}

std::string SeedCheck::status() const {
    const std::string seed = short_hash(revealed_.server_seed_hash);
    const std::string count = std::to_string(revealed_.nonce);
    // Problems found so far are not shown while pages are still being read; the failure line
    // appears once the check is done.
    if (!done_) {
        if (offset_ == 0) return "Seed " + seed + " revealed: checking its " + count + " play(s)...";
        return "Seed " + seed + " revealed: checking " + std::to_string(seed_plays_.size()) + " of " + count +
               " play(s)...";
    }
    if (failed()) {
        return "!! FAIRNESS CHECK FAILED: " + std::to_string(mismatches_.size()) +
               " problem(s); first: " + mismatches_.front() + " !!";
    }
    return "Seed " + seed + ": all " + count + " play(s) recomputed and matched";
}

std::optional<SeedCheck> FairWatch::on_reply(const replies::Reply& reply, std::string_view line) {
    if (const auto* commitment = std::get_if<replies::Fairness>(&reply)) {
        // The three values are replaced together so that they describe one moment. The next
        // commitment becomes empty when this line shows none, so an older one is not carried on.
        commitment_ = commitment->server_seed_hash;
        client_seed_ = commitment->client_seed;
        next_commitment_ = next_commitment_of(line);
        return std::nullopt;
    }
    if (const auto session = play_of(reply)) {
        // Plays are filed under the commitment in force when their reply arrives; before any
        // commitment was seen there is nothing to file them under. The set absorbs repeated
        // updates of one play.
        if (commitment_) plays_[*commitment_].insert(*session);
        return std::nullopt;
    }
    const auto* revealed = std::get_if<replies::FairnessReveal>(&reply);
    if (revealed == nullptr) return std::nullopt;
    // The check needs the state from before the reveal, so it is copied here before the members
    // move on to the next seed.
    KnownSeed known{commitment_, client_seed_, {}};
    if (commitment_) known.session_plays = plays_[*commitment_];
    SeedCheck check(*revealed, std::move(known));
    if (next_commitment_ && *next_commitment_ != revealed->next_server_seed_hash) {
        check.note("the next seed's commitment is not the one shown before the reveal");
    }
    // The next seed, committed to before any play of it.
    commitment_ = next_commitment_.value_or(revealed->next_server_seed_hash);
    // A seed this client sent wins over the one the reveal names, so a differing one shows up at
    // the following reveal. The commitment above is kept on the same principle.
    client_seed_ = seed_sent_.value_or(revealed->next_client_seed);
    // Both values have now taken effect for the seed in force. Left set, they would be applied
    // once more at the next reveal.
    next_commitment_.reset();
    seed_sent_.reset();
    return check;
}

// The seed is only held here until a reveal puts it in force, so this call has to come before that
// reveal reaches on_reply. A later call before then replaces the earlier seed.
void FairWatch::on_seed_sent(std::string client_seed) { seed_sent_ = std::move(client_seed); }

}  // namespace quorsa::client
