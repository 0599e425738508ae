// Chi-square tests of the draw algorithms: uniform integers over ranges of
// many sizes, doubles in [0, 1), and shuffles (the order of a short list, the
// position of every item of a shoe-sized one). Each check runs on the
// deterministic test source next to deliberately broken variants of the same
// algorithm, which the check must reject, and once on the thread's secure
// source.
#include "random.hpp"

#include <gtest/gtest.h>

#include "kit/chi_square.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace {

namespace random = quorsa::random;
using quorsa::kit::chi_square_critical;
using quorsa::kit::chi_square_tail;
using random::TEST_SeededSource;

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();

// ---- Chi-square tail and critical values ----

// Each check of a correct draw is a chi-square test at this significance, so
// it fails for a correct source with probability 1e-9. This program makes 26
// such checks (10 ranges, one unit-interval check and two shuffle checks, on
// the test source and on the secure one), so a correct source fails a run with
// probability below 26 × 1e-9 < 1e-7: less than once in ten million runs.
constexpr double SIGNIFICANCE = 1e-9;

// The Wilson–Hilferty approximation of the same value, close for many degrees
// of freedom: (χ²/df)^(1/3) is nearly normal with mean 1 - 2/(9 df) and
// variance 2/(9 df). z is the standard normal value with tail alpha.
double wilson_hilferty_critical(double df, double alpha) {
    double low = 0;
    double high = 40;  // the normal tail at 40 is far below any alpha used here
    for (int i = 0; i < 200; ++i) {
        const double middle = (low + high) / 2;
        (0.5 * std::erfc(middle / std::sqrt(2.0)) > alpha ? low : high) = middle;
    }
    const double v = 2 / (9 * df);
    return df * std::pow(1 - v + high * std::sqrt(v), 3);
}

// The tail against its closed forms: for one degree of freedom it is
// erfc(sqrt(x / 2)); for an even number 2k it is the Poisson sum
// exp(-x/2) Σ_{i<k} (x/2)^i / i!.
TEST(ChiSquare, TailMatchesClosedForms) {
    auto poisson_sum = [](int k, double half_x) {
        double term = std::exp(-half_x);
        double sum = 0;
        for (int i = 0; i < k; ++i) {
            sum += term;
            term *= half_x / (i + 1);
        }
        return sum;
    };
    for (int df : {1, 2, 6, 36, 310}) {
        for (double x : {0.5 * df, 1.0 * df, chi_square_critical(df, 1e-3), chi_square_critical(df, SIGNIFICANCE)}) {
            const double exact = df == 1 ? std::erfc(std::sqrt(x / 2)) : poisson_sum(df / 2, x / 2);
            EXPECT_NEAR(chi_square_tail(df, x) / exact, 1.0, 1e-9) << "df " << df << ", x " << x;
        }
    }
}

TEST(ChiSquare, CriticalValuesHaveTheirTail) {
    for (double df : {1.0, 23.0, 63.0, 311.0, 96721.0}) {
        const double critical = chi_square_critical(df, SIGNIFICANCE);
        EXPECT_NEAR(chi_square_tail(df, critical) / SIGNIFICANCE, 1.0, 1e-6) << df;
    }
    // For many degrees of freedom the Wilson–Hilferty value is within a
    // thousandth.
    for (double df : {311.0, 96721.0}) {
        EXPECT_NEAR(chi_square_critical(df, SIGNIFICANCE) / wilson_hilferty_critical(df, SIGNIFICANCE), 1.0, 1e-3)
            << df;
    }
}

// ---- The checks ----

// The outcome of one check: rejected at once when a draw left its range,
// otherwise when the chi-square statistic exceeds the critical value.
struct Verdict {
    bool in_range = true;
    double statistic = 0;
    double critical = 0;

    bool accepted() const { return in_range && statistic <= critical; }
};

std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
    if (!verdict.in_range) return out << "a draw outside its range";
    return out << "chi-square " << verdict.statistic << " against the critical " << verdict.critical;
}

// What a row of a table of draws expects of a check: a correct draw must be
// accepted and a broken one rejected, except where its defect is too slight
// for the check's number of draws.
enum class Expect { Accept, Reject, Either };

void expect(Expect expected, const Verdict& verdict, const std::string& what) {
    if (expected == Expect::Accept) {
        EXPECT_TRUE(verdict.accepted()) << what << ": " << verdict;
    } else if (expected == Expect::Reject) {
        EXPECT_FALSE(verdict.accepted()) << what << ": " << verdict;
    }
}

// Pearson's statistic of counts that should each be `expected`, and the
// critical value for `df` degrees of freedom.
Verdict pearson(std::span<const std::uint64_t> counts, double expected, double df) {
    double sum = 0;
    for (auto count : counts) {
        const double d = static_cast<double>(count) - expected;
        sum += d * d / expected;
    }
    return {true, sum, chi_square_critical(df, SIGNIFICANCE)};
}

// A range [low, high] whose values are counted in `bins` bins of equal width;
// `bins` divides the count of values.
struct RangeCase {
    const char* name;
    std::uint64_t low;
    std::uint64_t high;
    std::uint64_t bins;
};

constexpr RangeCase RANGES[] = {
    {"two values", 0, 1, 2},
    {"a slots symbol", 0, 5, 6},
    {"a roulette pocket", 0, 36, 37},
    {"a card of a deck", 0, 51, 52},
    {"a card of a six-deck shoe", 0, 311, 312},
    {"37 values from 10", 10, 46, 37},
    // v % n without rejection makes each value below 2^30 twice as likely.
    {"three quarters of the 32-bit words", 0, 3 * (std::uint64_t{1} << 30) - 1, 48},
    {"every 32-bit word", 0, MAX_U32, 64},
    {"three quarters of the 64-bit words", 0, 3 * (std::uint64_t{1} << 62) - 1, 48},
    {"every 64-bit word", 0, MAX_U64, 64},
};

// The expected count per bin: the range checks draw bins × 1000 values.
constexpr std::uint64_t DRAWS_PER_BIN = 1000;

// Draws bins × DRAWS_PER_BIN values with draw(low, high) and tests that they
// fall uniformly into the bins.
template <typename Draw>
Verdict check_range(const RangeCase& range, Draw&& draw) {
    const std::uint64_t span = range.high - range.low;
    const std::uint64_t width = span / range.bins + 1;  // (span + 1) / bins, even for the whole 64-bit range
    std::vector<std::uint64_t> counts(range.bins);
    for (std::uint64_t i = 0; i < range.bins * DRAWS_PER_BIN; ++i) {
        const std::uint64_t v = draw(range.low, range.high);
        if (v < range.low || v > range.high) return {.in_range = false};
        ++counts[(v - range.low) / width];
    }
    return pearson(counts, DRAWS_PER_BIN, static_cast<double>(range.bins - 1));
}

// Doubles are binned by the first three and the last three of their 53 bits;
// under a uniform draw these six bits are independent and uniform.
constexpr std::uint64_t UNIT_BINS = 64;

template <typename Draw>
Verdict check_unit_interval(Draw&& draw) {
    std::vector<std::uint64_t> counts(UNIT_BINS);
    for (std::uint64_t i = 0; i < UNIT_BINS * DRAWS_PER_BIN; ++i) {
        const double u = draw();
        if (!(u >= 0.0 && u < 1.0)) return {.in_range = false};
        const auto bits = static_cast<std::uint64_t>(std::ldexp(u, 53));
        ++counts[((bits >> 50) << 3) | (bits & 7)];
    }
    return pearson(counts, DRAWS_PER_BIN, UNIT_BINS - 1);
}

// The orders of a list of four items: each of the 24 should come up equally
// often. The rank of an order of 0..n-1 among all n! orders is its Lehmer
// code read as a number in the factorial base.
constexpr std::size_t ORDER_ITEMS = 4;
constexpr std::uint64_t ORDERS = 24;  // 4!

std::size_t order_rank(const std::vector<int>& order) {
    std::size_t rank = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::size_t smaller_later = 0;
        for (std::size_t j = i + 1; j < order.size(); ++j) smaller_later += order[j] < order[i] ? 1 : 0;
        rank = rank * (order.size() - i) + smaller_later;
    }
    return rank;
}

template <typename Shuffle>
Verdict check_orders(Shuffle&& shuffle) {
    std::vector<std::uint64_t> counts(ORDERS);
    for (std::uint64_t i = 0; i < ORDERS * DRAWS_PER_BIN; ++i) {
        std::vector<int> items(ORDER_ITEMS);
        std::iota(items.begin(), items.end(), 0);
        shuffle(items);
        ++counts[order_rank(items)];
    }
    return pearson(counts, DRAWS_PER_BIN, ORDERS - 1);
}

// The position of every item of a shoe-sized list: over many shuffles each
// item should stand in each position equally often, 20 times here.
//
// The table of counts (item × position) is a sum of independent permutation
// matrices, whose covariance is 1/(n - 1) times the projection onto the
// (n - 1)²-dimensional space of tables whose rows and columns all sum to 0.
// Pearson's statistic of such a table is therefore n/(n - 1) times a
// chi-square variable with (n - 1)² degrees of freedom, and is scaled back
// by (n - 1)/n.
constexpr std::size_t POSITION_ITEMS = 312;
constexpr std::uint64_t SHUFFLES_PER_CELL = 20;

template <typename Shuffle>
Verdict check_positions(Shuffle&& shuffle) {
    constexpr std::size_t n = POSITION_ITEMS;
    std::vector<std::uint64_t> counts(n * n);  // item * n + position
    std::vector<int> items(n);
    for (std::uint64_t i = 0; i < n * SHUFFLES_PER_CELL; ++i) {
        std::iota(items.begin(), items.end(), 0);
        shuffle(items);
        for (std::size_t position = 0; position < n; ++position) ++counts[items[position] * n + position];
    }
    Verdict verdict = pearson(counts, SHUFFLES_PER_CELL, static_cast<double>((n - 1) * (n - 1)));
    verdict.statistic *= static_cast<double>(n - 1) / n;
    return verdict;
}

// ---- The draws under test ----

// The test source for one range: plain SplitMix64 words, except that every
// other word is the largest one whenever the range leaves that word over.
// A range of n values leaves the largest 32-bit word over when n ≤ 2^32 does
// not divide 2^32 (likewise the largest 64-bit word for larger ranges, when n
// does not divide 2^64): the word lies at or above every multiple of n that
// fits, so a correct draw discards it and stays uniform, while a draw that
// reduces it modulo n without rejection makes (2^32 - 1) mod n, or
// (2^64 - 1) mod n, half of the time.
class LeftoverHeavySource {
public:
    LeftoverHeavySource(std::uint64_t seed, const RangeCase& range) : words_(seed) {
        const std::uint64_t span = range.high - range.low;
        if (span < (std::uint64_t{1} << 32)) {
            top_u32_ = (std::uint64_t{1} << 32) % (span + 1) != 0;
        } else if (span < MAX_U64) {
            top_u64_ = MAX_U64 % (span + 1) != span;
        }
    }

    std::uint32_t next_u32() {
        turn_u32_ = !turn_u32_;
        return top_u32_ && turn_u32_ ? MAX_U32 : words_.next_u32();
    }
    std::uint64_t next_u64() {
        turn_u64_ = !turn_u64_;
        return top_u64_ && turn_u64_ ? MAX_U64 : words_.next_u64();
    }

private:
    TEST_SeededSource words_;
    bool top_u32_ = false;
    bool top_u64_ = false;
    bool turn_u32_ = false;
    bool turn_u64_ = false;
};

// Any seed serves: a correct algorithm fails each check with probability
// SIGNIFICANCE whatever the seed.
constexpr std::uint64_t SEED = 20240617;

Expect on_every_range(const RangeCase&) { return Expect::Accept; }
// One value's share shows in every range of up to a thousand values.
Expect rejected_on_few_values(const RangeCase& range) {
    return range.high - range.low < 1000 ? Expect::Reject : Expect::Either;
}
// A modulo reduction is biased wherever the count of values is not a power
// of two.
Expect rejected_unless_power_of_two(const RangeCase& range) {
    const std::uint64_t span = range.high - range.low;
    return span != MAX_U64 && ((span + 1) & span) != 0 ? Expect::Reject : Expect::Either;
}

struct RangeDraw {
    const char* name;
    std::uint64_t (*draw)(LeftoverHeavySource&, std::uint64_t low, std::uint64_t high);
    Expect (*expected)(const RangeCase&);
};

const RangeDraw RANGE_DRAWS[] = {
    {"uniform_from",
     [](LeftoverHeavySource& s, std::uint64_t low, std::uint64_t high) { return random::uniform_from(s, low, high); },
     on_every_range},
    {"top value missing",
     [](LeftoverHeavySource& s, std::uint64_t low, std::uint64_t high) {
         return random::uniform_from(s, low, high - 1);
     },
     rejected_on_few_values},
    {"one value too many",
     [](LeftoverHeavySource& s, std::uint64_t low, std::uint64_t high) {
         return random::uniform_from(s, low, high + 1);
     },
     rejected_on_few_values},
    {"modulo without rejection",
     [](LeftoverHeavySource& s, std::uint64_t low, std::uint64_t high) {
         const std::uint64_t span = high - low;
         if (span == MAX_U64) return s.next_u64();
         const std::uint64_t n = span + 1;
         return low + (n <= (std::uint64_t{1} << 32) ? s.next_u32() % n : s.next_u64() % n);
     },
     rejected_unless_power_of_two},
};

TEST(RandomStatistics, RangeCheckRejectsOffByOneAndModuloBias) {
    // Each range's count of values (span + 1) is a multiple of its bins.
    for (const auto& range : RANGES) ASSERT_EQ((range.high - range.low) % range.bins, range.bins - 1) << range.name;
    for (const auto& variant : RANGE_DRAWS) {
        for (const auto& range : RANGES) {
            LeftoverHeavySource source(SEED, range);
            const Verdict verdict = check_range(
                range, [&](std::uint64_t low, std::uint64_t high) { return variant.draw(source, low, high); });
            expect(variant.expected(range), verdict, std::string(variant.name) + " on " + range.name);
        }
    }
}

struct UnitDraw {
    const char* name;
    double (*draw)(TEST_SeededSource&);
    Expect expected;
};

const UnitDraw UNIT_DRAWS[] = {
    {"uniform_double_from", [](TEST_SeededSource& s) { return random::uniform_double_from(s); }, Expect::Accept},
    // The last 21 of the 53 bits are always 0.
    {"32-bit resolution", [](TEST_SeededSource& s) { return s.next_u32() * 0x1.0p-32; }, Expect::Reject},
    // 54 bits over 2^53: half of the draws reach [1, 2).
    {"one bit too many", [](TEST_SeededSource& s) { return static_cast<double>(s.next_u64() >> 10) * 0x1.0p-53; },
     Expect::Reject},
};

TEST(RandomStatistics, UnitIntervalCheckRejectsCoarseAndOverlongDraws) {
    for (const auto& variant : UNIT_DRAWS) {
        TEST_SeededSource source(SEED);
        const Verdict verdict = check_unit_interval([&] { return variant.draw(source); });
        expect(variant.expected, verdict, variant.name);
    }
}

struct ShuffleDraw {
    const char* name;
    void (*shuffle)(TEST_SeededSource&, std::vector<int>&);
    Expect orders;
    Expect positions;
};

const ShuffleDraw SHUFFLES[] = {
    {"shuffle_from", [](TEST_SeededSource& s, std::vector<int>& items) { random::shuffle_from(s, items); },
     Expect::Accept, Expect::Accept},
    // Sattolo's algorithm: j from [0, i) instead of [0, i] makes only the
    // orders that are one single cycle, and no item ever keeps its position.
    {"partner drawn below the position",
     [](TEST_SeededSource& s, std::vector<int>& items) {
         for (std::size_t i = items.size(); i > 1; --i) {
             std::swap(items[i - 1], items[random::uniform_from(s, 0, i - 2)]);
         }
     },
     Expect::Reject, Expect::Reject},
    // Every position swapped with one drawn from the whole list: n^n equally
    // likely paths onto n! orders, which n^n is no multiple of.
    {"partner drawn from the whole list",
     [](TEST_SeededSource& s, std::vector<int>& items) {
         for (std::size_t i = 0; i < items.size(); ++i) {
             std::swap(items[i], items[random::uniform_from(s, 0, items.size() - 1)]);
         }
     },
     Expect::Reject, Expect::Reject},
    // The first two items keep their order: half of the orders never come.
    // Only the items' chances of the first two positions change, too little
    // to show among the positions of 312 items.
    {"stops before the last swap",
     [](TEST_SeededSource& s, std::vector<int>& items) {
         for (std::size_t i = items.size(); i > 2; --i) {
             std::swap(items[i - 1], items[random::uniform_from(s, 0, i - 1)]);
         }
     },
     Expect::Reject, Expect::Either},
};

TEST(RandomStatistics, ShuffleChecksRejectBiasedShuffles) {
    for (const auto& variant : SHUFFLES) {
        TEST_SeededSource source(SEED);
        auto shuffle = [&](std::vector<int>& items) { variant.shuffle(source, items); };
        expect(variant.orders, check_orders(shuffle), std::string(variant.name) + ", orders");
        expect(variant.positions, check_positions(shuffle), std::string(variant.name) + ", positions");
    }
}

// The same checks on the draws the games make, from the secure source.
TEST(RandomStatistics, SecureSourcePassesEveryCheck) {
    for (const auto& range : RANGES) {
        const Verdict verdict =
            check_range(range, [](std::uint64_t low, std::uint64_t high) { return random::uniform(low, high); });
        expect(Expect::Accept, verdict, range.name);
    }
    expect(Expect::Accept, check_unit_interval([] { return random::uniform_double(); }), "unit interval");
    auto shuffle = [](std::vector<int>& items) { random::shuffle(items); };
    expect(Expect::Accept, check_orders(shuffle), "orders");
    expect(Expect::Accept, check_positions(shuffle), "positions");
}

}  // namespace
