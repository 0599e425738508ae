// Fuzz target: Bets::from_json, the roulette bet list a client sends with
// PLAY_START roulette, and what is computed from a list that was read.
//
// Input: the JSON text. When it is read, checked:
// - the text is JSON, and to_json of the list is compact JSON that reads back
//   to the same list and is written again unchanged;
// - total, is_empty, amount_on, validate, winnings, add and every target's
//   return_multiplier, label and is_valid agree with a direct model of the
//   bet table (amounts saturate at the largest 64-bit value).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "compact_json.hpp"

#include "roulette.hpp"

namespace {

using namespace quorsa::roulette;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Ends the run with abort, which the fuzzer takes as a crash and reports together with the input.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "roulette_bets: %s\n", what.c_str());
    std::abort();
}

// The text in what is built by the caller before the test, even when the check passes. So
// model_label runs on invalid targets too and must give a result for them.
void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// Comparing with max_u64 - b finds the overflow before it happens, since the sum itself would
// wrap. With a = max_u64 - 1 and b = 3, a is above max_u64 - 3, so the result is max_u64.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }
// The test of b comes first because a losing chip has multiplier 0, which must not reach the
// division.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > max_u64 / b ? max_u64 : a * b; }

bool red(unsigned n) {
    for (auto r : RED_NUMBERS) {
        if (r == n) return true;
    }
    return false;
}

// Zero loses Low, High, Even, Odd and Black. Even and Black have to exclude it by hand, because 0
// % 2 is 0 and because Black is defined as whatever is not red.
bool model_wins(Outside kind, unsigned n) {
    switch (kind) {
        case Outside::Low:
            return n >= 1 && n <= 18;
        case Outside::High:
            return n >= 19 && n <= 36;
        case Outside::Even:
            return n != 0 && n <= 36 && n % 2 == 0;
        case Outside::Odd:
            return n <= 36 && n % 2 == 1;
        case Outside::Red:
            return red(n);
        case Outside::Black:
            return n != 0 && n <= 36 && !red(n);
    }
    return false;
}

// The multiplier of the bet table for a number of the wheel.
std::uint64_t model_multiplier(const BetTarget& target, unsigned n) {
    const auto& v = target.value;
    // The factor applies to the whole chip: 5 on the number that comes up gives 5 * 36 = 180, and
    // any other number gives 0.
    if (auto* t = std::get_if<BetTarget::Straight>(&v)) return t->number == n ? 36 : 0;
    if (auto* t = std::get_if<BetTarget::Split>(&v)) return t->a == n || t->b == n ? 18 : 0;
    if (auto* t = std::get_if<BetTarget::Corner>(&v)) {
        // Returns at the first match, so a corner that names a number twice still pays 9 once.
        for (auto x : t->numbers) {
            if (x == n) return 9;
        }
        return 0;
    }
    // n is unsigned, so n - 1 would wrap at 0; the first test settles that case. 12 gives 11 / 12
    // = 0, 13 gives 1 and 36 gives 2, so an index above 2 wins on no number of the wheel.
    if (auto* t = std::get_if<BetTarget::Dozen>(&v)) return n != 0 && (n - 1) / 12 == t->index ? 3 : 0;
    if (auto* t = std::get_if<BetTarget::Column>(&v)) {
        if (t->index == 0) return n % 3 == 1 ? 3 : 0;
        if (t->index == 1) return n % 3 == 2 ? 3 : 0;
        // 0 % 3 is 0 as well, so without the first test zero would win on the third column.
        if (t->index == 2) return n != 0 && n % 3 == 0 ? 3 : 0;
        return 0;
    }
    return model_wins(std::get<BetTarget::Outside>(v).kind, n) ? 2 : 0;
}

std::string model_label(const BetTarget& target) {
    const auto& v = target.value;
    if (auto* t = std::get_if<BetTarget::Straight>(&v)) return std::to_string(t->number);
    if (auto* t = std::get_if<BetTarget::Split>(&v)) return std::to_string(t->a) + "/" + std::to_string(t->b);
    if (auto* t = std::get_if<BetTarget::Corner>(&v)) {
        std::string out;
        // The separator depends on whether out already has text, which gives "1/2/4/5" with no
        // slash at either end.
        for (auto x : t->numbers) out += (out.empty() ? "" : "/") + std::to_string(x);
        return out;
    }
    // An index above 2 also reads "3rd12", while a column with index 7 reads "col8". Labels are
    // compared for invalid targets too, so these results count.
    if (auto* t = std::get_if<BetTarget::Dozen>(&v)) return t->index == 0 ? "1st12" : t->index == 1 ? "2nd12" : "3rd12";
    if (auto* t = std::get_if<BetTarget::Column>(&v)) return "col" + std::to_string(t->index + 1);
    // Indexed by the value of kind, so the order must stay that of the enumerators of Outside.
    static constexpr std::array<const char*, 6> labels{"1-18", "19-36", "EVEN", "ODD", "RED", "BLACK"};
    return labels[static_cast<std::size_t>(std::get<BetTarget::Outside>(v).kind)];
}

// Looks at ranges and distinct numbers only, not at neighbours on the table: a split of 1 and 36
// is valid here.
bool model_valid(const BetTarget& target) {
    const auto& v = target.value;
    if (auto* t = std::get_if<BetTarget::Straight>(&v)) return t->number <= 36;
    if (auto* t = std::get_if<BetTarget::Split>(&v)) return t->a <= 36 && t->b <= 36 && t->a != t->b;
    if (auto* t = std::get_if<BetTarget::Corner>(&v)) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (t->numbers[i] > 36) return false;
            // Comparing with the earlier numbers alone covers each pair once.
            for (std::size_t j = 0; j < i; ++j) {
                if (t->numbers[i] == t->numbers[j]) return false;
            }
        }
        return true;
    }
    if (auto* t = std::get_if<BetTarget::Dozen>(&v)) return t->index <= 2;
    if (auto* t = std::get_if<BetTarget::Column>(&v)) return t->index <= 2;
    return true;
}

// An empty result means the list is accepted. The order of the tests matters, as the first that
// fails gives the text: chips of 0 and 5 on valid targets give "Insufficient balance" for a limit
// of 4, but "A bet amount must be positive" for a limit of 10.
std::string model_validate(const Bets& bets, std::uint64_t limit) {
    std::uint64_t total = 0;
    bool empty = true;
    for (const auto& chip : bets.chips) {
        total = add(total, chip.amount);
        empty = empty && chip.amount == 0;
    }
    if (empty) return "Place at least one bet";
    if (total > limit) return "Insufficient balance";
    for (const auto& chip : bets.chips) {
        if (!model_valid(chip.target)) return "Invalid bet: " + model_label(chip.target);
        if (chip.amount == 0) return "A bet amount must be positive";
    }
    return "";
}

void check_model(const Bets& bets) {
    std::uint64_t total = 0;
    bool empty = true;
    Bets merged;
    for (const auto& chip : bets.chips) {
        total = add(total, chip.amount);
        empty = empty && chip.amount == 0;
        check(chip.target.label() == model_label(chip.target), "label of " + model_label(chip.target));
        check(chip.target.is_valid() == model_valid(chip.target), "is_valid of " + model_label(chip.target));
        // A list that was read may hold several chips on one target, so the expected amount is
        // summed over all equal targets, this chip included.
        std::uint64_t on = 0;
        for (const auto& other : bets.chips) {
            if (other.target == chip.target) on = add(on, other.amount);
        }
        check(bets.amount_on(chip.target) == on, "amount_on " + model_label(chip.target));
        // Rebuilds the list through add, which has to merge chips on equal targets and drop chips
        // of 0; the loop over merged below checks both.
        merged.add(chip.target, chip.amount);
    }
    check(bets.total() == total, "total");
    check(bets.is_empty() == empty, "is_empty");
    check(merged.total() == total, "add lost an amount");
    for (const auto& chip : merged.chips) {
        check(chip.amount != 0, "add kept a chip of 0");
        check(merged.amount_on(chip.target) == bets.amount_on(chip.target), "add moved an amount");
        std::size_t equal = 0;
        // Each chip also meets itself, so exactly 1 means that no other chip shares its target.
        for (const auto& other : merged.chips) equal += other.target == chip.target ? 1 : 0;
        check(equal == 1, "add kept two chips on one target");
    }

    for (unsigned n = 0; n <= MAX_NUMBER; ++n) {
        std::uint64_t won = 0;
        for (const auto& chip : bets.chips) {
            const auto m = model_multiplier(chip.target, n);
            check(chip.target.return_multiplier(static_cast<std::uint8_t>(n)) == m,
                  "return_multiplier of " + model_label(chip.target) + " for " + std::to_string(n));
            // Each product saturates before the sum does, so one huge chip fixes the result at
            // max_u64 whatever the others win.
            won = add(won, mul(chip.amount, m));
        }
        check(bets.winnings(static_cast<std::uint8_t>(n)) == won, "winnings for " + std::to_string(n));
    }

    // Tries both sides of the balance test: a total of 50 gives the limits 0, 49, 50 and max_u64.
    // For a total of 0 nothing is subtracted, as 0 - 1 would wrap.
    for (std::uint64_t limit : {std::uint64_t{0}, total - (total != 0 ? 1 : 0), total, max_u64}) {
        const auto got = bets.validate(limit);
        const std::string expected = model_validate(bets, limit);
        check(got ? expected.empty() : got.error() == expected,
              "validate(" + std::to_string(limit) + "): expected \"" + expected + "\"");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes have no terminating zero, so the size has to travel with the pointer.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bets = Bets::from_json(text);
    if (!bets) {
        // A refused text needs only a reason. Valid JSON may be refused as well, so acceptance by
        // the JSON parser is tested only for texts that were read.
        check(!bets.error().empty(), "a refusal without a description");
        return 0;
    }
    check(nlohmann::json::accept(text), "read a text that is not JSON");

    const std::string written = bets->to_json();
    check(nlohmann::json::accept(written), "wrote a text that is not JSON: " + written);
    check(fuzz::is_compact(written), "wrote white space: " + written);
    const auto again = Bets::from_json(written);
    check(again.has_value(), "cannot read back " + written);
    check(*again == *bets, "read back a different list from " + written);
    check(again->to_json() == written, "wrote a different text the second time");

    check_model(*bets);
    return 0;
}
