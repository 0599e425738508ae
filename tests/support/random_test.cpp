#include "random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <thread>

using namespace quorsa::random;

TEST(Random, UniformStaysInItsRangeAndReachesBothEnds) {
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
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, items);
}

TEST(Random, ThreadsDrawIndependentStreams) {
    std::uint64_t a = 0, b = 0;
    std::thread t([&] { a = next_u64(); });
    b = next_u64();
    t.join();
    EXPECT_NE(a, b);
}
