/*
 * Translates between lines of the server's text protocol and typed Reply values. When reading, the
 * first word of a line selects a reader, which cuts the rest into space-separated fields or parses
 * it as JSON and yields either a value or an error text. When writing, the write overloads build
 * the same layouts, so a change to the order of fields or to a JSON key has to be made on both
 * sides. The functions at the end answer questions about replies already read: whether one is a
 * push, which balance it carries, and what a slots line paid. Nothing here keeps state between
 * calls.
 */
#include "replies.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include "decimal.hpp"
#include "saturating.hpp"

namespace quorsa::replies {

namespace {

using json_record::Fields;
using json_record::Json;

// The result of every reader below: the value, or an error text without the tag, which parse_reply
// puts in front.
template <class T>
using Read = std::expected<T, std::string>;

// Splits at single spaces into at most `most` parts; the last keeps the rest
// of the line, spaces included (the server joins its fields the same way).
std::vector<std::string_view> split(std::string_view text, std::size_t most) {
    // The parts are views into the caller's text and must not outlive it. With most = 3, "a b c d"
    // gives "a", "b" and "c d". Fewer spaces give fewer parts, so callers check the count; two
    // spaces in a row give an empty part.
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < most) {
        const auto pos = text.find(' ');
        if (pos == std::string_view::npos) break;
        parts.push_back(text.substr(0, pos));
        text.remove_prefix(pos + 1);
    }
    parts.push_back(text);
    return parts;
}

// The items of a list joined with ",".
std::vector<std::string_view> comma_items(std::string_view text) {
    // Empty items are kept, and an empty text is one empty item, not an empty list. It is left to
    // the callers to refuse them.
    std::vector<std::string_view> items;
    for (;;) {
        const auto comma = text.find(',');
        // Without a comma the length is npos, which substr cuts down to the rest of the text, so
        // the last item is added before the loop returns.
        items.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

// The first error among several reads, if any.
template <class... R>
std::optional<std::string> first_error(const R&... reads) {
    // The fold runs from left to right and stops assigning after the first failure, so the order
    // of the arguments decides which error is reported. Callers dereference their reads right
    // after this check, so each read they dereference must be among the arguments.
    std::optional<std::string> error;
    ((error || reads.has_value() ? void() : void(error = reads.error())), ...);
    return error;
}

// Plain decimal: digits only (a leading "-" too for a signed value), no overflow.
template <class T>
Read<T> number(std::string_view text, std::string_view what) {
    T value{};
    const bool sign_ok = std::is_signed_v<T> || (!text.empty() && text.front() != '-');
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end is compared as well:
    // "12x" parses as 12 but leaves "x" and is refused. An overflowing value comes back as an
    // error code, and an empty text is refused too.
    if (!sign_ok || text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected("invalid " + std::string(what) + " `" + std::string(text) + "`");
    }
    return value;
}

// "-" for none, else numbers joined with ",", each at most `limit`.
Read<std::vector<unsigned>> number_list(std::string_view text, unsigned limit, std::string_view what) {
    std::vector<unsigned> out;
    // Only "-" means an empty list. An empty text becomes one empty item, which number refuses.
    if (text == "-") return out;
    for (auto item : comma_items(text)) {
        auto value = number<unsigned>(item, what);
        if (!value) return std::unexpected(value.error());
        // Only the upper bound needs a check of its own, as the unsigned read has already refused
        // a minus sign. Order and duplicates are kept as they came.
        if (*value > limit) return std::unexpected(std::string(what) + " out of range: " + std::string(item));
        out.push_back(*value);
    }
    return out;
}

// A word of the line that must not be empty and holds no space.
Read<std::string> word(std::string_view text, std::string_view what) {
    // Only emptiness is tested here. Its caller passes a part that split ended at a space, so that
    // part cannot contain one.
    if (text.empty()) return std::unexpected("missing " + std::string(what));
    return std::string(text);
}

// The JSON records: keys in any order, other keys skipped, a missing or
// repeated key or a wrong type refused.
Read<crash::CrashState> crash_state(std::string_view text) {
    // Every field is read before any is checked, and first_error then reports the earliest failure
    // in its argument order. The values are moved out only after that check, since dereferencing a
    // failed read is undefined.
    auto object = json_record::parse_object(text);
    if (!object) return std::unexpected(object.error());
    const Fields f(*object);
    crash::CrashState s;
    auto session_id = f.str("session_id");
    auto phase = json_record::word(f, "phase", crash::round_phase_words);
    auto bet = f.u64("bet");
    auto balance = f.i64("balance");
    // A non-finite multiplier is written as null.
    auto multiplier = f.optional_f64("multiplier");
    auto potential = f.u64("potential");
    auto crash_point = f.optional_f64("crash_point");
    auto payout = f.u64("payout");
    auto result = json_record::word(f, "result", crash::round_result_words);
    if (auto error = first_error(session_id, phase, bet, balance, multiplier, potential, crash_point, payout, result))
        return std::unexpected(*error);
    s.session_id = std::move(*session_id);
    s.phase = *phase;
    s.bet = *bet;
    s.balance = *balance;
    // Two layers are opened here: the read itself, known to have succeeded, and the optional
    // inside it. A null becomes NaN, which restores the non-finite value in a plain double.
    s.multiplier = multiplier->value_or(std::numeric_limits<double>::quiet_NaN());
    s.potential = *potential;
    // Unlike the multiplier, the crash point stays optional, so a null remains visible to the
    // caller as no value.
    s.crash_point = *crash_point;
    s.payout = *payout;
    s.result = *result;
    return s;
}

Read<blackjack::BlackjackState> blackjack_state(std::string_view text) {
    auto object = json_record::parse_object(text);
    if (!object) return std::unexpected(object.error());
    const Fields f(*object);
    auto session_id = f.str("session_id");
    auto phase = json_record::word(f, "phase", blackjack::hand_phase_words);
    auto player = f.str_list("player");
    auto dealer = f.str_list("dealer");
    auto player_total = f.u8("player_total");
    auto dealer_total = f.u8("dealer_total");
    auto bet = f.u64("bet");
    auto base_bet = f.u64("base_bet");
    auto balance = f.i64("balance");
    auto actions = f.str_list("actions");
    auto result = json_record::word(f, "result", blackjack::hand_result_words);
    auto winnings = f.u64("winnings");
    if (auto error = first_error(session_id, phase, player, dealer, player_total, dealer_total, bet, base_bet, balance,
                                 actions, result, winnings))
        return std::unexpected(*error);
    // The values are matched to the struct by position. Neighbours such as bet and base_bet, or
    // player_total and dealer_total, are read the same way, so swapping them would still compile.
    return blackjack::BlackjackState{std::move(*session_id),
                                     *phase,
                                     std::move(*player),
                                     std::move(*dealer),
                                     *player_total,
                                     *dealer_total,
                                     *bet,
                                     *base_bet,
                                     *balance,
                                     std::move(*actions),
                                     *result,
                                     *winnings};
}

Read<PlayRecord> play_record(const Json& value) {
    // An element of the history array can be any JSON value, so its type is checked before Fields
    // looks up keys in it.
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
    const Fields f(value);
    auto session_id = f.str("session_id");
    auto game_type = f.str("game_type");
    auto bet_amount = f.i64("bet_amount");
    auto winnings = f.i64("winnings");
    auto balance_after = f.i64("balance_after");
    auto details = f.value("details");
    auto created_at = f.str("created_at");
    if (auto error = first_error(session_id, game_type, bet_amount, winnings, balance_after, details, created_at))
        return std::unexpected(*error);
    // details may hold any keys, but it must be an object. The first * opens the read and the
    // arrow follows the handle inside it to the JSON value.
    if (!(*details)->is_object()) return std::unexpected(std::string("invalid type for `details`: expected an object"));
    PlayRecord play{std::move(*session_id), std::move(*game_type), *bet_amount, *winnings, *balance_after, **details,
                    std::move(*created_at), std::nullopt, std::nullopt};
    // The fairness inputs, when listed and not null.
    if (const auto nonce = value.find("nonce"); nonce != value.end() && !nonce->is_null()) {
        auto read = json_record::as_u64(*nonce, "nonce");
        if (!read) return std::unexpected(read.error());
        play.nonce = *read;
    }
    if (const auto hash = value.find("server_seed_hash"); hash != value.end() && !hash->is_null()) {
        auto read = json_record::as_str(*hash, "server_seed_hash");
        if (!read) return std::unexpected(read.error());
        play.server_seed_hash = std::move(*read);
    }
    return play;
}

Read<History> history(std::string_view text) {
    auto value = json_record::parse(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) return std::unexpected(std::string("invalid type: expected an array"));
    History out;
    // One bad play refuses the whole history, so a caller never gets a shortened list without an
    // error. An empty array gives an empty History, and the plays keep the order of the line.
    for (const auto& item : *value) {
        auto play = play_record(item);
        if (!play) return std::unexpected(play.error());
        out.plays.push_back(std::move(*play));
    }
    return out;
}

Read<Reply> fairness(std::string_view text) {
    auto object = json_record::parse_object(text);
    if (!object) return std::unexpected(object.error());
    const Fields f(*object);
    auto hash = f.str("server_seed_hash");
    auto client_seed = f.str("client_seed");
    auto nonce = f.u64("nonce");
    auto version = f.u64("version");
    if (auto error = first_error(hash, client_seed, nonce, version)) return std::unexpected(*error);
    std::optional<std::string> next_hash;
    // This key may be left out, which gives no value. When it is present it has to be a string.
    // The matching write omits the key in the same case instead of writing null.
    if (object->contains("next_server_seed_hash")) {
        auto text = f.str("next_server_seed_hash");
        if (!text) return std::unexpected(text.error());
        next_hash = std::move(*text);
    }
    return Fairness{std::move(*hash), std::move(*client_seed), *nonce, *version, std::move(next_hash)};
}

Read<Reply> fairness_reveal(std::string_view text) {
    auto object = json_record::parse_object(text);
    if (!object) return std::unexpected(object.error());
    const Fields f(*object);
    auto seed = f.str("server_seed");
    auto hash = f.str("server_seed_hash");
    auto client_seed = f.str("client_seed");
    auto nonce = f.u64("nonce");
    auto next_hash = f.str("next_server_seed_hash");
    auto next_client_seed = f.str("next_client_seed");
    if (auto error = first_error(seed, hash, client_seed, nonce, next_hash, next_client_seed)) {
        return std::unexpected(*error);
    }
    // All six values are required, and five of them are strings placed by position, so the order
    // here has to follow the struct: swapping a seed with its hash would compile.
    return FairnessReveal{std::move(*seed), std::move(*hash),      std::move(*client_seed),
                          *nonce,           std::move(*next_hash), std::move(*next_client_seed)};
}

Read<Reply> verify(std::string_view text) {
    auto object = json_record::parse_object(text);
    if (!object) return std::unexpected(object.error());
    const Fields f(*object);
    auto session_id = f.str("session_id");
    auto game_type = f.str("game_type");
    auto hash = f.str("server_seed_hash");
    auto client_seed = f.str("client_seed");
    auto nonce = f.u64("nonce");
    auto version = f.u64("version");
    // Read as a raw JSON value because the key must be present but may be null. A plain string
    // read would not let null through.
    auto seed = f.value("server_seed");
    if (auto error = first_error(session_id, game_type, hash, client_seed, nonce, version, seed)) {
        return std::unexpected(*error);
    }
    std::optional<std::string> server_seed;
    // Null gives an empty server_seed; anything else must be a string. This differs from the
    // optional key in fairness, which is left out instead.
    if (!(*seed)->is_null()) {
        auto text_seed = json_record::as_str(**seed, "server_seed");
        if (!text_seed) return std::unexpected(text_seed.error());
        server_seed = std::move(*text_seed);
    }
    return Verify{
        std::move(*session_id), std::move(*game_type), std::move(*hash), std::move(*client_seed), *nonce, *version,
        std::move(server_seed)};
}

Read<Reply> info(std::string_view rest) {
    // "bob 7 -50" gives user "bob", account id 7 and balance -50. Text after the balance would
    // stay in the third part, where number refuses it.
    const auto parts = split(rest, 3);
    if (parts.size() != 3) return std::unexpected(std::string("expected user, account id and balance"));
    auto id = number<std::int64_t>(parts[1], "account id");
    if (!id) return std::unexpected(id.error());
    auto balance = number<std::int64_t>(parts[2], "balance");
    if (!balance) return std::unexpected(balance.error());
    return Info{std::string(parts[0]), *id, *balance};
}

Read<Reply> game_list(std::string_view rest) {
    GameList out;
    for (auto entry : comma_items(rest)) {
        // The first colon divides an entry, so a name may contain further colons: "slots:Lucky: 7"
        // has the type "slots" and the name "Lucky: 7". A comma would end the entry. The type must
        // not be empty, but the name may be.
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return std::unexpected("invalid entry `" + std::string(entry) + "`");
        }
        out.games.push_back({std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))});
    }
    return out;
}

Read<Reply> game_info(std::string_view rest) {
    // Only the description can contain spaces, because it is the last part and keeps the rest of
    // the line.
    const auto parts = split(rest, 3);
    if (parts.size() != 3 || parts[0].empty())
        return std::unexpected(std::string("expected type, name and description"));
    return GameInfo{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

// The fields both one-shot results begin with: session id, winnings, bet
// and balance, then `more` fields; the last keeps the rest of the line.
struct Head {
    std::string session_id;
    std::uint64_t winnings;
    std::uint64_t bet;
    std::int64_t balance;
    // Views into the line being parsed, so they must be used or copied before that line goes away.
    std::vector<std::string_view> more;
};

Read<Head> head(std::string_view rest, std::size_t more) {
    // The count is exact: with more = 4 the line needs eight fields. Surplus spaces do not raise
    // the count, they end up in the last field, whose own reader has to judge them.
    auto parts = split(rest, 4 + more);
    if (parts.size() != 4 + more) return std::unexpected("expected " + std::to_string(4 + more) + " fields");
    auto session = word(parts[0], "session id");
    auto winnings = number<std::uint64_t>(parts[1], "winnings");
    auto bet = number<std::uint64_t>(parts[2], "bet");
    auto balance = number<std::int64_t>(parts[3], "balance");
    if (auto error = first_error(session, winnings, bet, balance)) return std::unexpected(*error);
    // The first four parts are converted by now; the others are passed on as they are for the
    // caller to interpret.
    return Head{std::move(*session), *winnings, *bet, *balance, {parts.begin() + 4, parts.end()}};
}

Read<Reply> game_result(std::string_view rest) {
    auto h = head(rest, 4);
    if (!h) return std::unexpected(h.error());
    // The two limits differ because win lines are numbered from 1, so the count itself is a valid
    // line, while cells are numbered from 0 and end one below the count.
    auto lines = number_list(h->more[2], slots::PAYLINES.size(), "win line");
    if (!lines) return std::unexpected(lines.error());
    auto cells = number_list(h->more[3], slots::GRID_CELLS - 1, "win cell");
    if (!cells) return std::unexpected(cells.error());
    return GameResult{
        std::move(h->session_id), h->winnings,       h->bet,           h->balance, std::string(h->more[0]),
        std::string(h->more[1]),  std::move(*lines), std::move(*cells)};
}

Read<Reply> roulette_result(std::string_view rest) {
    auto h = head(rest, 3);
    if (!h) return std::unexpected(h.error());
    // These views refer to the line and not to the session id, so moving the session id out of h
    // further down does not disturb them.
    const std::string_view number_text = h->more[0];
    const std::string_view color = h->more[1];
    const auto n = parse_u8(number_text);
    if (!n || *n > roulette::MAX_NUMBER) return std::unexpected("invalid number `" + std::string(number_text) + "`");
    // The color follows from the number, so it is computed again and compared. A line whose two
    // fields disagree is refused.
    if (color != roulette::color(*n)) return std::unexpected("invalid color `" + std::string(color) + "`");
    // The bets come last in the line, so spaces inside their JSON do not split them into further
    // fields.
    auto bets = roulette::Bets::from_json(h->more[2]);
    if (!bets) return std::unexpected(bets.error());
    return RouletteResult{std::move(h->session_id), h->winnings,     h->bet, h->balance, *n,
                          std::string(color),       std::move(*bets)};
}

Read<Reply> crash_update(CrashUpdate::Kind kind, std::string_view rest) {
    // The three crash tags share one body format; only the kind, chosen from the tag, tells them
    // apart.
    auto state = crash_state(rest);
    if (!state) return std::unexpected(state.error());
    return CrashUpdate{kind, std::move(*state)};
}

// The user name of REGISTERED and OK: one word, possibly empty.
Read<std::string> user_word(std::string_view rest) {
    // An empty name passes: "OK " is a login with an empty user, while a bare "OK" has already
    // been refused for its missing fields.
    if (rest.find(' ') != std::string_view::npos) return std::unexpected(std::string("user name with a space"));
    return std::string(rest);
}

template <class T>
Read<Reply> as_reply(Read<T> read) {
    // Turns a read of one concrete reply type into a read of the Reply variant and passes an error
    // through unchanged.
    if (!read) return std::unexpected(read.error());
    return Reply(std::move(*read));
}

// The reply for one tag; `rest` is the line after the tag and one space,
// absent when the line is the bare tag.
Read<Reply> parse_tagged(std::string_view tag, std::optional<std::string_view> rest) {
    const std::string_view body = rest.value_or("");
    // Handled before the check for missing fields, so a bare "ERROR" is valid and gives an empty
    // message.
    if (tag == "ERROR") return Error{std::string(body)};
    if (tag == "PONG") {
        // Tests whether a rest exists, not whether it is empty: "PONG " with a trailing space is
        // refused.
        if (rest) return std::unexpected(std::string("unexpected text after the tag"));
        return Pong{};
    }
    // From here on each tag needs a space after it, though the body behind that space may still be
    // empty; the reader of the tag decides about that.
    if (!rest) return std::unexpected(std::string("missing fields"));
    if (tag == "REGISTERED") {
        auto user = user_word(body);
        if (!user) return std::unexpected(user.error());
        return Registered{std::move(*user)};
    }
    if (tag == "OK") {
        auto user = user_word(body);
        if (!user) return std::unexpected(user.error());
        return LoggedIn{std::move(*user)};
    }
    if (tag == "INFO") return info(body);
    if (tag == "GAME_LIST") return game_list(body);
    if (tag == "GAME_INFO") return game_info(body);
    if (tag == "GAME_RESULT") return game_result(body);
    if (tag == "ROULETTE_RESULT") return roulette_result(body);
    if (tag == "CRASH_START") return crash_update(CrashUpdate::Kind::Start, body);
    if (tag == "CRASH_STATE") return crash_update(CrashUpdate::Kind::State, body);
    if (tag == "CRASH_BUSTED") return crash_update(CrashUpdate::Kind::Busted, body);
    if (tag == "BLACKJACK_STATE") {
        auto state = blackjack_state(body);
        if (!state) return std::unexpected(state.error());
        return BlackjackUpdate{std::move(*state)};
    }
    if (tag == "HISTORY") return as_reply(history(body));
    if (tag == "FAIRNESS") return fairness(body);
    if (tag == "FAIRNESS_REVEAL") return fairness_reveal(body);
    if (tag == "VERIFY") return verify(body);
    // Reached only by a word listed in tags that has no branch above, so a new tag has to be added
    // in both places.
    return std::unexpected(std::string("unknown tag"));
}

// The words that make a line a reply. A line starting with any other word becomes an Echo, so a
// tag with a branch in parse_tagged but no entry here would never reach that branch.
constexpr std::string_view tags[] = {"PONG",
                                     "REGISTERED",
                                     "OK",
                                     "INFO",
                                     "GAME_LIST",
                                     "GAME_INFO",
                                     "GAME_RESULT",
                                     "ROULETTE_RESULT",
                                     "CRASH_START",
                                     "CRASH_STATE",
                                     "CRASH_BUSTED",
                                     "BLACKJACK_STATE",
                                     "HISTORY",
                                     "FAIRNESS",
                                     "FAIRNESS_REVEAL",
                                     "VERIFY",
                                     "ERROR"};

// A line without a space is returned whole, because find then gives npos. An empty line gives an
// empty word.
std::string_view first_word(std::string_view line) { return line.substr(0, line.find(' ')); }

}  // namespace

std::expected<Reply, std::string> parse_reply(std::string_view line) {
    const std::string_view tag = first_word(line);
    bool known = false;
    for (auto t : tags) known = known || t == tag;
    // The whole first word is compared, so "PONGX" is an Echo and not a malformed PONG. An Echo
    // keeps the full line, and an empty line becomes one as well.
    if (!known) return Echo{std::string(line)};
    // If the line is longer than its tag, the next character is the space that ended it, and it is
    // skipped. For "OK bob" the rest starts at 3; for "OK " it starts at 3 too, the very end,
    // which substr accepts and returns as empty.
    const std::optional<std::string_view> rest =
        tag.size() < line.size() ? std::optional(line.substr(tag.size() + 1)) : std::nullopt;
    try {
        auto reply = parse_tagged(tag, rest);
        // The tag goes in front here, once for all readers, giving texts such as "INFO: invalid
        // balance `x`".
        if (!reply) return std::unexpected(std::string(tag) + ": " + reply.error());
        return reply;
    } catch (const std::exception& e) {
        // Only an exhausted allocator gets here.
        return std::unexpected(std::string(tag) + ": " + e.what());
    }
}

namespace {

std::string user_line(std::string_view tag, std::string_view user) {
    std::string line(tag);
    line += ' ';
    // The name is passed through append_escaped, unlike the fields that spaced joins just as they
    // are.
    json_record::append_escaped(line, user);
    return line;
}

// "-" for none, else the numbers joined with ",": what number_list reads.
std::string numbers_text(const std::vector<unsigned>& numbers) {
    if (numbers.empty()) return "-";
    std::string text;
    for (const unsigned n : numbers) {
        if (!text.empty()) text += ',';
        text += std::to_string(n);
    }
    return text;
}

// The tag, then each field after one space.
template <class... Fields>
std::string spaced(std::string_view tag, const Fields&... fields) {
    // Fields are added without escaping or checks. One that contains a space is read back whole
    // only as the last field, so callers put JSON and descriptions at the end.
    std::string line(tag);
    ((line += ' ', line += fields), ...);
    return line;
}

std::string head_line(std::string_view tag, const ResultHead& head) {
    // Writes session id, winnings, bet and balance in the order in which head reads them; the two
    // must change together.
    return spaced(tag, head.session_id, std::to_string(head.winnings), std::to_string(head.bet),
                  std::to_string(head.balance));
}

// The value, or null when absent.
void string_or_null(json_record::Writer& w, const std::optional<std::string_view>& text) {
    // Writes exactly one value, so the caller must have written its key just before.
    if (text) {
        w.string(*text);
    } else {
        w.null();
    }
}

std::string_view crash_tag(CrashUpdate::Kind kind) {
    // With no default case, compilers can warn when a new kind is not handled. The return after
    // the switch serves only a value outside the enumerators.
    switch (kind) {
        case CrashUpdate::Kind::Start:
            return "CRASH_START";
        case CrashUpdate::Kind::State:
            return "CRASH_STATE";
        case CrashUpdate::Kind::Busted:
            return "CRASH_BUSTED";
    }
    return "CRASH_STATE";
}

}  // namespace

std::string write(const Pong&) { return "PONG"; }

std::string write(const Registered& reply) { return user_line("REGISTERED", reply.user); }

std::string write(const LoggedIn& reply) { return user_line("OK", reply.user); }

std::string write(const Info& reply) {
    // The line with tag and user takes the place of the tag here, so two more fields complete it:
    // "INFO bob" becomes "INFO bob 7 -50".
    return spaced(user_line("INFO", reply.user), std::to_string(reply.account_id), std::to_string(reply.balance));
}

std::string write(const GameList& reply) {
    std::string line = "GAME_LIST ";
    bool first = true;
    for (const auto& game : reply.games) {
        // A separate flag places the commas, because the line already holds the tag and its length
        // cannot show whether a game came before.
        if (!first) line += ',';
        first = false;
        line += game.game_type;
        line += ':';
        line += game.name;
    }
    return line;
}

std::string write(const GameInfo& reply) { return spaced("GAME_INFO", reply.game_type, reply.name, reply.description); }

std::string write_game_result(const ResultHead& head, std::string_view reels, std::string_view win_type,
                              std::string_view win_lines, std::string_view win_cells) {
    // The last two arguments must already have the form number_list reads, with "-" for none. An
    // empty text would leave a field that its reader refuses.
    return spaced(head_line("GAME_RESULT", head), reels, win_type, win_lines, win_cells);
}

std::string write(const GameResult& reply) {
    // numbers_text supplies the "-" for an empty list, so a result without wins still has all
    // eight fields.
    return write_game_result({reply.session_id, reply.winnings, reply.bet, reply.balance}, reply.reels,
                             reply.win_type, numbers_text(reply.win_lines), numbers_text(reply.win_cells));
}

std::string write_roulette_result(const ResultHead& head, std::string_view number, std::string_view color,
                                  std::string_view bets) {
    // bets is JSON text and stays last, as roulette_result takes everything after the color to be
    // the bets.
    return spaced(head_line("ROULETTE_RESULT", head), number, color, bets);
}

std::string write(const RouletteResult& reply) {
    return write_roulette_result({reply.session_id, reply.winnings, reply.bet, reply.balance},
                                 std::to_string(reply.number), reply.color, reply.bets.to_json());
}

std::string write(const CrashUpdate& reply) { return spaced(crash_tag(reply.kind), reply.state.to_json()); }

std::string write(const BlackjackUpdate& reply) { return spaced("BLACKJACK_STATE", reply.state.to_json()); }

std::string write_play(const PlayEntry& play) {
    json_record::Writer w;
    // details is inserted raw, so it must already be valid JSON text. The chain ends on the key
    // nonce with its value still due, and the branch below writes exactly one.
    w.begin_object()
        .key("session_id")
        .string(play.session_id)
        .key("game_type")
        .string(play.game_type)
        .key("bet_amount")
        .signed_int(play.bet_amount)
        .key("winnings")
        .signed_int(play.winnings)
        .key("balance_after")
        .signed_int(play.balance_after)
        .key("details")
        .raw(play.details)
        .key("created_at")
        .string(play.created_at)
        .key("nonce");
    if (play.nonce) {
        w.unsigned_int(*play.nonce);
    } else {
        w.null();
    }
    // Both fairness keys are written even without a value, as null, which play_record reads the
    // same way as a missing key.
    string_or_null(w.key("server_seed_hash"), play.server_seed_hash);
    w.end_object();
    return w.take();
}

void HistoryLine::add(std::string_view play) {
    // The comma goes in front of each play but the first, so nothing has to be removed at the end.
    // play must be one finished JSON object, as write_play returns it.
    if (!empty_) line_ += ',';
    empty_ = false;
    line_ += play;
}

std::string HistoryLine::close() && {
    // Only the closing bracket is added, so line_ must already hold the opening one. The && lets
    // this run only on an object being given up, as in std::move(line).close(), because the text
    // is moved out and the object is finished.
    line_ += ']';
    return std::move(line_);
}

std::string write(const History& reply) {
    HistoryLine line;
    for (const PlayRecord& play : reply.plays) {
        // An indent of -1 keeps the JSON on one line, as a reply must be. The replace handler
        // substitutes invalid UTF-8, where the default handler would throw.
        const std::string details = play.details.dump(-1, ' ', false, Json::error_handler_t::replace);
        line.add(write_play({play.session_id, play.game_type, play.bet_amount, play.winnings, play.balance_after,
                             details, play.created_at, play.nonce, play.server_seed_hash}));
    }
    return std::move(line).close();
}

std::string write(const Fairness& reply) {
    json_record::Writer w;
    w.begin_object()
        .key("server_seed_hash")
        .string(reply.server_seed_hash)
        .key("client_seed")
        .string(reply.client_seed)
        .key("nonce")
        .unsigned_int(reply.nonce)
        .key("version")
        .unsigned_int(reply.version);
    // Left out entirely when there is no value, because fairness takes a present key to hold a
    // string.
    if (reply.next_server_seed_hash) w.key("next_server_seed_hash").string(*reply.next_server_seed_hash);
    w.end_object();
    return spaced("FAIRNESS", w.text());
}

std::string write(const FairnessReveal& reply) {
    json_record::Writer w;
    w.begin_object()
        .key("server_seed")
        .string(reply.server_seed)
        .key("server_seed_hash")
        .string(reply.server_seed_hash)
        .key("client_seed")
        .string(reply.client_seed)
        .key("nonce")
        .unsigned_int(reply.nonce)
        .key("next_server_seed_hash")
        .string(reply.next_server_seed_hash)
        .key("next_client_seed")
        .string(reply.next_client_seed)
        .end_object();
    return spaced("FAIRNESS_REVEAL", w.text());
}

std::string write(const Verify& reply) {
    json_record::Writer w;
    w.begin_object()
        .key("session_id")
        .string(reply.session_id)
        .key("game_type")
        .string(reply.game_type)
        .key("server_seed_hash")
        .string(reply.server_seed_hash)
        .key("client_seed")
        .string(reply.client_seed)
        .key("nonce")
        .unsigned_int(reply.nonce)
        .key("version")
        .unsigned_int(reply.version)
        .key("server_seed");
    // Supplies the value for the key that ends the chain above. Null is written when there is no
    // seed, since verify requires the key to be present.
    string_or_null(w, reply.server_seed);
    w.end_object();
    return spaced("VERIFY", w.text());
}

bool is_push(const Reply& reply) {
    // get_if gives null for every other reply type, so the kind is looked at only when there is
    // one. Start and State updates are not pushes.
    const auto* crash = std::get_if<CrashUpdate>(&reply);
    return crash != nullptr && crash->kind == CrashUpdate::Kind::Busted;
}

// Gives the same answer as is_push from the raw line, without parsing it. It also holds for a
// CRASH_BUSTED line whose body would fail to parse.
bool is_push_line(std::string_view line) { return first_word(line) == "CRASH_BUSTED"; }

std::optional<std::int64_t> balance_of(const Reply& reply) {
    return std::visit(
        [](const auto& r) -> std::optional<std::int64_t> {
            using T = std::decay_t<decltype(r)>;
            // The branch is chosen at compile time, because r.balance would not compile for a type
            // without that member. A new reply type that carries a balance has to be named here,
            // or it falls through to no value.
            if constexpr (std::is_same_v<T, Info> || std::is_same_v<T, GameResult> ||
                          std::is_same_v<T, RouletteResult>) {
                return r.balance;
            } else if constexpr (std::is_same_v<T, CrashUpdate> || std::is_same_v<T, BlackjackUpdate>) {
                return r.state.balance;
            } else {
                return std::nullopt;
            }
        },
        reply);
}

std::optional<std::array<slots::SymbolValue, slots::GRID_CELLS>> slots_grid(std::string_view reels) {
    // Each character of reels is one cell, so the length must match exactly. The cells are filled
    // in the order of the text.
    if (reels.size() != slots::GRID_CELLS) return std::nullopt;
    std::array<slots::SymbolValue, slots::GRID_CELLS> grid{};
    for (std::size_t i = 0; i < reels.size(); ++i) {
        bool found = false;
        for (const auto& entry : slots::SYMBOL_VALUES) {
            if (entry.symbol == reels[i]) {
                grid[i] = entry;
                found = true;
            }
        }
        // One unknown symbol refuses the whole grid, so a returned grid has no cell left at its
        // initial value.
        if (!found) return std::nullopt;
    }
    return grid;
}

std::optional<LineWin> line_win(const std::array<slots::SymbolValue, slots::GRID_CELLS>& grid, unsigned line_number,
                                std::uint64_t bet) {
    if (line_number < 1 || line_number > slots::PAYLINES.size()) return std::nullopt;
    std::array<char, slots::GRID_CELLS> symbols{};
    // The evaluation of a line works on the bare characters, so they are copied out of the grid
    // and the values beside them are left behind.
    for (std::size_t i = 0; i < grid.size(); ++i) symbols[i] = grid[i].symbol;
    const auto won = slots::line_win(std::span<const char>(symbols), slots::PAYLINES[line_number - 1]);
    if (!won) return std::nullopt;
    // The payout is the bet times the line's multiplier: 10 at a multiplier of 5 pays 50.
    // saturating_mul takes the place of a plain product, which would wrap around on overflow.
    return LineWin{won->line, won->symbol, won->run, saturating_mul(bet, won->multiplier)};
}

}  // namespace quorsa::replies
