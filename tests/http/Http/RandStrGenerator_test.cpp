/*
 * Draws ids in bulk and tests their form, repetition and digit distribution, then hands ids back
 * in irregular ways and checks that the generator still works. Each test builds its own generator,
 * so no state passes between them. The helper that turns a digit into its value serves both the
 * form check and the counting.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <unordered_set>

#include "Http/RandStrGenerator.h"

namespace {

// Gives -1 for anything but a lowercase hex digit, so 'f' gives 15 while 'F' fails the form check.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

} // namespace

TEST(RandStrGeneratorTest, IdsAre32LowerHexDigitsAndNeverRepeat) {
    p2sp::RandStrGenerator gen;
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        auto id = gen.obtain();
        ASSERT_EQ(id.size(), 32u) << id;
        for (char c : id) {
            ASSERT_GE(hexValue(c), 0) << id;
        }
        ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

// 128 unbiased bits: every position takes every digit, and every digit is
// equally likely. A digit taken modulo 16 from bytes 0..254 would make "f"
// about 6% rarer than the others, well outside the tolerance below.
TEST(RandStrGeneratorTest, EveryDigitEquallyLikelyAtEveryPosition) {
    p2sp::RandStrGenerator gen;
    constexpr int kIds = 20000;
    std::array<long, 16> counts{};
    std::array<std::set<int>, 32> per_position;
    for (int i = 0; i < kIds; ++i) {
        auto id = gen.obtain();
        for (size_t p = 0; p < id.size(); ++p) {
            int v = hexValue(id[p]);
            ++counts[v];
            per_position[p].insert(v);
        }
    }
    // 20000 ids of 32 digits make 640000 digits, so each value is expected 40000 times and may be
    // off by 1200.
    const double expected = kIds * 32 / 16.0;
    for (int v = 0; v < 16; ++v) {
        EXPECT_NEAR(counts[v], expected, expected * 0.03) << "digit " << v;
    }
    for (size_t p = 0; p < per_position.size(); ++p) {
        EXPECT_EQ(per_position[p].size(), 16u) << "position " << p;
    }
}

TEST(RandStrGeneratorTest, ReleaseOfUnknownOrTwiceIsHarmless) {
    p2sp::RandStrGenerator gen;
    auto a = gen.obtain();
    gen.release("not an id");
    gen.release(a);
    gen.release(a);
    auto b = gen.obtain();
    EXPECT_EQ(b.size(), 32u);
    EXPECT_NE(a, b);
}
