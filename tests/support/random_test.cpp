/*
 * Checks the random draws in two ways: range, reach and permutation on the thread's own source,
 * and exact results on scripted or seeded words. uniform_from takes its word source as an
 * argument, so ScriptedWords can feed it chosen words and then show that it drew precisely as many
 * as the rejection rule needs.
 */
#include "random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <numeric>
#include <set>
#include <thread>

using namespace quorsa::random;

TEST(Random, UniformStaysInItsRangeAndReachesBothEnds) {
    // With 4000 draws over six values, the chance that a uniform draw misses one is below 1e-300,
    // so the count of six does not fail by bad luck.
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 4000; ++i) {
        auto v = uniform(0, 5);
        ASSERT_LE(v, 5u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 6u);
    for (int i = 0; i < 1000; ++i) {
        auto v = uniform(10, 46);
        ASSERT_GE(v, 10u);
        ASSERT_LE(v, 46u);
    }
    EXPECT_EQ(uniform(7, 7), 7u);
    // More than 2^32 values, so this range needs 64-bit words.
    const auto big = uniform(1, (std::uint64_t{1} << 40) + 3);
    EXPECT_GE(big, 1u);
    EXPECT_LE(big, (std::uint64_t{1} << 40) + 3);
}

TEST(Random, UniformDoubleIsInUnitInterval) {
    for (int i = 0; i < 10000; ++i) {
        double u = uniform_double();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(Random, ShuffleKeepsEveryItem) {
    std::vector<int> items(312);
    std::iota(items.begin(), items.end(), 0);
    auto shuffled = items;
    shuffle(shuffled);
    EXPECT_NE(shuffled, items);  // one chance in 312! of a false failure
    // Sorting restores the original list only if no item was lost or doubled.
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, items);
}

namespace {

// Hands out the words it was given, in order; drawing more fails the test.
class ScriptedWords {
public:
    ScriptedWords(std::deque<std::uint32_t> u32s, std::deque<std::uint64_t> u64s)
        : u32s_(std::move(u32s)), u64s_(std::move(u64s)) {}

    std::uint32_t next_u32() { return take(u32s_); }
    std::uint64_t next_u64() { return take(u64s_); }
    bool all_taken() const { return u32s_.empty() && u64s_.empty(); }

private:
    template <typename Word>
    static Word take(std::deque<Word>& words) {
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The test
        // goes on after a failure, so an empty queue must return before front() is reached, and
        // the 0 lies below every bound, which ends a rejection loop.
        EXPECT_FALSE(words.empty()) << "more words drawn than scripted";
        if (words.empty()) return 0;
        const Word word = words.front();
        words.pop_front();
        return word;
    }

    std::deque<std::uint32_t> u32s_;
    std::deque<std::uint64_t> u64s_;
};

}  // namespace

// A word at or above the bound, the largest multiple of the count of values
// not above 2^32 (2^64 for the 64-bit words of larger ranges), is discarded;
// the first word below it, reduced modulo the count, gives the value.
TEST(Random, UniformDiscardsWordsAtOrAboveTheBound) {
    constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t two32 = std::uint64_t{1} << 32;
    // 2^32 % 37 is 7, so the top seven words are discarded. The last word kept, 4294967288, gives
    // 36 modulo 37.
    constexpr auto bound37 = static_cast<std::uint32_t>(two32 - two32 % 37);              // 4294967289
    // 2^64 does not fit in the type, so the sum starts from max64 and adds the missing 1 last.
    constexpr std::uint64_t bound_three_quarters = max64 - (std::uint64_t{1} << 62) + 1;  // 2^64 - 2^62
    struct Case {
        const char* name;
        std::uint64_t low, high;
        std::deque<std::uint32_t> u32s;
        std::deque<std::uint64_t> u64s;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"37 values: the bound and above are discarded", 0, 36, {max32, bound37, bound37 - 1}, {}, 36},
        {"37 values: zero", 0, 36, {0}, {}, 0},
        {"37 values from 10", 10, 46, {38}, {}, 11},
        {"6 values", 0, 5, {max32, max32 - 3, max32 - 4}, {}, 5},
        {"2^32 values: every word is used", 0, max32, {max32}, {}, max32},
        {"2^32 + 1 values take 64-bit words", 0, two32, {}, {two32}, two32},
        {"3 * 2^62 values",
         0,
         3 * (std::uint64_t{1} << 62) - 1,
         {},
         {max64, bound_three_quarters, bound_three_quarters - 1},
         3 * (std::uint64_t{1} << 62) - 1},
        {"the whole 64-bit range takes one word as it is", 0, max64, {}, {max64}, max64},
        {"one value takes no word", 7, 7, {}, {}, 7},
    };
    for (const auto& c : cases) {
        ScriptedWords words(c.u32s, c.u64s);
        EXPECT_EQ(uniform_from(words, c.low, c.high), c.value) << c.name;
        // Words left over mean that uniform_from accepted one it should have discarded.
        EXPECT_TRUE(words.all_taken()) << c.name;
    }
}

TEST(Random, SeededSourceRepeatsItsWordsForASeed) {
    TEST_SeededSource a(42), b(42), c(43);
    std::vector<std::uint64_t> from_a, from_b, from_c;
    for (int i = 0; i < 8; ++i) {
        from_a.push_back(a.next_u64());
        from_b.push_back(b.next_u64());
        from_c.push_back(c.next_u64());
    }
    EXPECT_EQ(from_a, from_b);
    EXPECT_NE(from_a, from_c);
    // Both sources have given eight words and are in step, so next_u32 must be the high half of
    // the word next_u64 gives.
    EXPECT_EQ(a.next_u32(), static_cast<std::uint32_t>(b.next_u64() >> 32));
}

TEST(Random, ThreadsDrawIndependentStreams) {
    std::uint64_t a = 0, b = 0;
    std::thread t([&] { a = next_u64(); });
    b = next_u64();
    // The other thread writes a, so it may be read only after the join.
    t.join();
    EXPECT_NE(a, b);
}
