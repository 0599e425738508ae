/*
 * Decides which roulette bets win on a drawn number, what they return, and how a set of bets is
 * stored as JSON. A Bets holds chips, each an amount on a BetTarget, and a BetTarget is a variant
 * whose kinds are told apart with std::visit. Text goes through from_json, which checks its shape,
 * then validate applies the betting rules against a limit, and winnings adds up the returns for
 * the number. Sums and products saturate instead of wrapping. The name tables are shared by the
 * JSON writer and reader, so their order is part of the logic.
 */
#include "roulette.hpp"

#include <algorithm>
#include <limits>

#include "json_record.hpp"
#include "saturating.hpp"

namespace quorsa::roulette {

namespace {

// Indexed by the numeric value of Outside, and read_target casts a position here back to Outside.
// The order must follow the enum, or a bet would be written or read as another kind.
constexpr std::array<std::string_view, 6> OUTSIDE_NAMES{"low", "high", "even", "odd", "red", "black"};
constexpr std::array<std::string_view, 6> OUTSIDE_LABELS{"1-18", "19-36", "EVEN", "ODD", "RED", "BLACK"};
// Indexed by the position of the alternative in BetTarget's variant, and the case numbers in
// read_target are positions here. All three have to change together.
constexpr std::array<std::string_view, 6> BET_TAGS{"straight", "split", "corner", "dozen", "column", "outside"};

// The type is unsigned, so only the upper end needs a test; zero is on the wheel.
bool on_wheel(std::uint8_t n) { return n <= MAX_NUMBER; }

}  // namespace

std::string_view color(std::uint8_t n) {
    // Zero is settled first because the line below would otherwise call it black whenever it is
    // not among the red numbers.
    if (n == 0) return "green";
    return is_red(n) ? "red" : "black";
}

bool is_red(std::uint8_t n) { return std::ranges::find(RED_NUMBERS, n) != RED_NUMBERS.end(); }

// Tests no upper limit: a nonzero number that is not red counts as black. wins turns away numbers
// off the wheel before it asks.
bool is_black(std::uint8_t n) { return n != 0 && !is_red(n); }

bool wins(Outside kind, std::uint8_t n) {
    // Every outside bet loses on zero. Without this test zero would win as low (0 <= 18) and as
    // even (0 % 2 == 0), and a number past the wheel could win as high.
    if (n == 0 || !on_wheel(n)) return false;
    switch (kind) {
        case Outside::Low:
            return n <= 18;
        case Outside::High:
            return n >= 19;
        case Outside::Even:
            return n % 2 == 0;
        case Outside::Odd:
            return n % 2 == 1;
        case Outside::Red:
            return is_red(n);
        case Outside::Black:
            return is_black(n);
    }
    return false;
}

// The remainder keeps the index inside the table even for a value cast to Outside from outside its
// range.
std::string_view json_name(Outside kind) { return OUTSIDE_NAMES[static_cast<std::size_t>(kind) % 6]; }

std::string_view label(Outside kind) { return OUTSIDE_LABELS[static_cast<std::size_t>(kind) % 6]; }

// A number off the wheel is never drawn; should one ever reach a payout, no
// target wins on it.
std::uint64_t BetTarget::return_multiplier(std::uint8_t n) const {
    if (!on_wheel(n)) return 0;
    // One overload per kind of target, each giving the factor for the stake or 0 for a loss. Zero
    // can win only through a straight, split or corner that names it; the other kinds rule it out.
    struct Visitor {
        std::uint8_t n;
        std::uint64_t operator()(const Straight& t) const { return t.number == n ? STRAIGHT_RETURN : 0; }
        std::uint64_t operator()(const Split& t) const { return t.a == n || t.b == n ? SPLIT_RETURN : 0; }
        std::uint64_t operator()(const Corner& t) const {
            return std::ranges::find(t.numbers, n) != t.numbers.end() ? CORNER_RETURN : 0;
        }
        // Dozens count from 0: 12 gives 11 / 12 = 0, 13 gives 12 / 12 = 1 and 36 gives 35 / 12 =
        // 2. Zero needs its own test, since -1 / 12 rounds to 0 and would pay the first dozen.
        std::uint64_t operator()(const Dozen& t) const { return n != 0 && (n - 1) / 12 == t.index ? DOZEN_RETURN : 0; }
        std::uint64_t operator()(const Column& t) const {
            switch (t.index) {
                case 0:
                    return n % 3 == 1 ? COLUMN_RETURN : 0;
                case 1:
                    return n % 3 == 2 ? COLUMN_RETURN : 0;
                case 2:
                    // The third column holds the multiples of 3, and 0 % 3 is 0 as well, so zero
                    // is excluded by hand. The other two columns cannot match zero.
                    return n != 0 && n % 3 == 0 ? COLUMN_RETURN : 0;
                default:
                    return 0;
            }
        }
        std::uint64_t operator()(const Outside& t) const { return wins(t.kind, n) ? OUTSIDE_RETURN : 0; }
    };
    return std::visit(Visitor{n}, value);
}

// Lists the numbers only for targets that name them one by one. A dozen, column or outside bet
// gives an empty list, which does not mean that it covers nothing.
std::vector<std::uint8_t> BetTarget::numbers() const {
    if (const auto* t = std::get_if<Straight>(&value)) return {t->number};
    if (const auto* t = std::get_if<Split>(&value)) return {t->a, t->b};
    // The braces hold a pair of iterators here, so the vector copies the range between them; in
    // the split case above they hold the elements themselves.
    if (const auto* t = std::get_if<Corner>(&value)) return {t->numbers.begin(), t->numbers.end()};
    return {};
}

std::string BetTarget::label() const {
    struct Visitor {
        std::string operator()(const Straight& t) const { return std::to_string(t.number); }
        std::string operator()(const Split& t) const { return std::to_string(t.a) + "/" + std::to_string(t.b); }
        std::string operator()(const Corner& t) const {
            std::string out;
            for (auto n : t.numbers) {
                if (!out.empty()) out += '/';
                out += std::to_string(n);
            }
            return out;
        }
        std::string operator()(const Dozen& t) const {
            return t.index == 0 ? "1st12" : t.index == 1 ? "2nd12" : "3rd12";
        }
        // The index counts from 0 and the label from 1, so index 0 reads "col1".
        std::string operator()(const Column& t) const { return "col" + std::to_string(t.index + 1); }
        // The qualified name is needed: a plain label would find the member function
        // BetTarget::label first.
        std::string operator()(const Outside& t) const { return std::string(roulette::label(t.kind)); }
    };
    return std::visit(Visitor{}, value);
}

bool BetTarget::is_valid() const {
    struct Visitor {
        bool operator()(const Straight& t) const { return on_wheel(t.number); }
        bool operator()(const Split& t) const { return on_wheel(t.a) && on_wheel(t.b) && t.a != t.b; }
        bool operator()(const Corner& t) const {
            for (std::size_t i = 0; i < t.numbers.size(); ++i) {
                if (!on_wheel(t.numbers[i])) return false;
                // Compares each number with those before it, so a repeat is caught at its second
                // place: 1, 2, 4, 4 fails at i = 3 against j = 2.
                for (std::size_t j = 0; j < i; ++j) {
                    if (t.numbers[i] == t.numbers[j]) return false;
                }
            }
            return true;
        }
        bool operator()(const Dozen& t) const { return t.index <= 2; }
        bool operator()(const Column& t) const { return t.index <= 2; }
        bool operator()(const Outside&) const { return true; }
    };
    return std::visit(Visitor{}, value);
}

// Keeps one chip per target when bets are built this way: 5 and then 10 on red become a single
// chip of 15. A zero amount on a new target adds nothing, because validate refuses a chip of zero.
void Bets::add(const BetTarget& target, std::uint64_t amount) {
    for (auto& chip : chips) {
        if (chip.target == target) {
            chip.amount = saturating_add(chip.amount, amount);
            return;
        }
    }
    if (amount != 0) chips.push_back({target, amount});
}

std::uint64_t Bets::total() const {
    std::uint64_t sum = 0;
    // Saturating matters for the limit test in validate: a wrapped sum of huge amounts could look
    // small enough to pass.
    for (const auto& chip : chips) sum = saturating_add(sum, chip.amount);
    return sum;
}

bool Bets::is_empty() const {
    // True for no chips and also for chips that are all zero.
    return std::ranges::all_of(chips, [](const Chip& chip) { return chip.amount == 0; });
}

std::uint64_t Bets::amount_on(const BetTarget& target) const {
    std::uint64_t sum = 0;
    // Adds up every match instead of stopping at the first, since from_json appends chips without
    // merging equal targets.
    for (const auto& chip : chips) {
        if (chip.target == target) sum = saturating_add(sum, chip.amount);
    }
    return sum;
}

std::expected<void, std::string> Bets::validate(std::uint64_t limit) const {
    // The order of the tests decides the message. Chips of 0 and 0 are reported here as no bet at
    // all, while 5 and 0 get past this line and fail in the loop. A total equal to the limit is
    // accepted.
    if (is_empty()) return std::unexpected(std::string("Place at least one bet"));
    if (total() > limit) return std::unexpected(std::string("Insufficient balance"));
    for (const auto& chip : chips) {
        if (!chip.target.is_valid()) return std::unexpected("Invalid bet: " + chip.target.label());
        if (chip.amount == 0) return std::unexpected(std::string("A bet amount must be positive"));
    }
    return {};
}

std::uint64_t Bets::winnings(std::uint8_t n) const {
    std::uint64_t sum = 0;
    for (const auto& chip : chips) {
        // A losing chip has multiplier 0 and adds nothing. On 7, a chip of 10 on low and one of 5
        // on odd both win, giving 15 times OUTSIDE_RETURN.
        sum = saturating_add(sum, saturating_mul(chip.amount, chip.target.return_multiplier(n)));
    }
    return sum;
}

// ---- JSON form ----

namespace {

using json_record::Fields;
using json_record::Json;
using json_record::Writer;
using json_record::wrong_type;

// Writes one flat object, the tag under "bet" followed by the fields of that kind, such as a
// split's "a" and "b". The visitor holds the writer by reference so that its fields land in the
// object opened here. The keys must match those in read_target.
void write_target(Writer& w, const BetTarget& target) {
    w.begin_object().key("bet").string(BET_TAGS[target.value.index()]);
    struct Visitor {
        Writer& w;
        void operator()(const BetTarget::Straight& t) const { w.key("number").unsigned_int(t.number); }
        void operator()(const BetTarget::Split& t) const { w.key("a").unsigned_int(t.a).key("b").unsigned_int(t.b); }
        void operator()(const BetTarget::Corner& t) const {
            w.key("numbers").begin_array();
            for (auto n : t.numbers) w.unsigned_int(n);
            w.end_array();
        }
        void operator()(const BetTarget::Dozen& t) const { w.key("index").unsigned_int(t.index); }
        void operator()(const BetTarget::Column& t) const { w.key("index").unsigned_int(t.index); }
        void operator()(const BetTarget::Outside& t) const { w.key("kind").string(json_name(t.kind)); }
    };
    std::visit(Visitor{w}, target.value);
    w.end_object();
}

std::string unknown_variant(std::string_view what, std::string_view found,
                            const std::array<std::string_view, 6>& names) {
    // `found` is decoded text: the JSON may have spelled a line break in it.
    std::string out = "unknown variant `" + json_record::escape_controls(found) + "` for `" + std::string(what) +
                      "`, expected one of ";
    // Gives a list such as `low`, `high`, `even`, with the comma put before each name but the
    // first.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// Reads the tag first, then only the fields which that kind needs, and stops at the first problem.
// It checks presence and type; whether the numbers are on the wheel is left to is_valid, which
// validate calls.
std::expected<BetTarget, std::string> read_target(const Json& object) {
    if (!object.is_object()) return std::unexpected(wrong_type("target", "an object"));
    const Fields fields(object);
    auto tag = fields.str("bet");
    if (!tag) return std::unexpected(tag.error());
    const auto tag_at = std::ranges::find(BET_TAGS, *tag);
    if (tag_at == BET_TAGS.end()) return std::unexpected(unknown_variant("bet", *tag, BET_TAGS));

    // The numbers are positions in BET_TAGS. An unknown tag has returned already, so default
    // stands for position 5, "outside", alone.
    switch (tag_at - BET_TAGS.begin()) {
        case 0: {
            auto number = fields.u8("number");
            if (!number) return std::unexpected(number.error());
            return BetTarget::straight(*number);
        }
        case 1: {
            auto a = fields.u8("a");
            if (!a) return std::unexpected(a.error());
            auto b = fields.u8("b");
            if (!b) return std::unexpected(b.error());
            return BetTarget::split(*a, *b);
        }
        case 2: {
            auto list = fields.value("numbers");
            if (!list) return std::unexpected(list.error());
            if (!(*list)->is_array()) return std::unexpected(wrong_type("numbers", "an array of 4 numbers"));
            // The length must be exactly 4 before the loop indexes the list, because a corner
            // holds a fixed array of four.
            if ((*list)->size() != 4) {
                return std::unexpected("invalid length " + std::to_string((*list)->size()) +
                                       " for `numbers`, expected an array of 4 numbers");
            }
            std::array<std::uint8_t, 4> numbers{};
            for (std::size_t i = 0; i < 4; ++i) {
                auto n = json_record::as_u8((**list)[i], "numbers");
                if (!n) return std::unexpected(n.error());
                numbers[i] = *n;
            }
            return BetTarget::corner(numbers);
        }
        case 3:
        case 4: {
            auto index = fields.u8("index");
            if (!index) return std::unexpected(index.error());
            // Both kinds carry a single "index", so they share the reading and the tag picks
            // between them.
            return *tag == "dozen" ? BetTarget::dozen(*index) : BetTarget::column(*index);
        }
        default: {
            auto kind = fields.str("kind");
            if (!kind) return std::unexpected(kind.error());
            const auto kind_at = std::ranges::find(OUTSIDE_NAMES, *kind);
            if (kind_at == OUTSIDE_NAMES.end()) return std::unexpected(unknown_variant("kind", *kind, OUTSIDE_NAMES));
            return BetTarget::outside(static_cast<Outside>(kind_at - OUTSIDE_NAMES.begin()));
        }
    }
}

// The target is read before the amount, so if both are bad the error is about the target. An
// amount of zero is accepted here and refused later by validate.
std::expected<Chip, std::string> read_chip(const Json& object) {
    if (!object.is_object()) return std::unexpected(wrong_type("chips", "an array of objects"));
    const Fields fields(object);
    auto target_json = fields.value("target");
    if (!target_json) return std::unexpected(target_json.error());
    auto target = read_target(**target_json);
    if (!target) return std::unexpected(target.error());
    auto amount = fields.u64("amount");
    if (!amount) return std::unexpected(amount.error());
    return Chip{*target, *amount};
}

}  // namespace

// A chip of 5 on number 7 becomes an object with "target" holding "bet" and "number", and "amount"
// 5. Chips keep their order, and no chips give an empty "chips" array, which from_json accepts.
std::string Bets::to_json() const {
    Writer w;
    w.begin_object().key("chips").begin_array();
    for (const auto& chip : chips) {
        w.begin_object().key("target");
        write_target(w, chip.target);
        w.key("amount").unsigned_int(chip.amount).end_object();
    }
    w.end_array().end_object();
    return w.take();
}

std::expected<Bets, std::string> Bets::from_json(std::string_view text) {
    // Problems with the shape come back as error values. The try block turns a standard exception
    // thrown during the read, such as a failed allocation, into the same kind of result.
    try {
        auto root = json_record::parse_object(text);
        if (!root) return std::unexpected(root.error());
        auto list = Fields(*root).value("chips");
        if (!list) return std::unexpected(list.error());
        if (!(*list)->is_array()) return std::unexpected(wrong_type("chips", "an array of objects"));
        Bets bets;
        bets.chips.reserve((*list)->size());
        for (const auto& item : **list) {
            auto chip = read_chip(item);
            // One bad chip fails the whole text, so a caller never gets part of the bets.
            if (!chip) return std::unexpected(chip.error());
            bets.chips.push_back(std::move(*chip));
        }
        return bets;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace quorsa::roulette
