/*
 * Pins down how keys are compared without regard to ASCII case and how the map treats keys that
 * compare equal: which value is kept, found, appended or erased. The comparison is tested alone
 * first, then the map, with a new map in each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Http/StrCaseMap.h"

using p2sp::StrCaseCompare;
using p2sp::StrCaseMap;

TEST(StrCaseCompareTest, FoldsOnlyAsciiLetters) {
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"Host", "host", 0},  {"CONTENT-LENGTH", "content-length", 0},
        {"a", "B", -1},       {"[", "a", -1}, // '[' (0x5B) sorts below 'a' once 'A'..'Z' are folded
        {"\xC4", "\xE4", -1},                 // bytes above 0x7F are not folded
        {"ab", "a", 1},       {"", "", 0},
    };
    for (const auto &c : cases) {
        int r = StrCaseCompare::compare(c.a, c.b);
        // Reduces the result to -1, 0 or 1, since only its sign matters: 32 gives 1 - 0 = 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // Compared as NUL-terminated texts.
    EXPECT_FALSE(StrCaseCompare()(std::string("a\0x", 3), std::string("A\0y", 3)));
    // Keys count as equal only if neither sorts before the other, so both orders are checked.
    EXPECT_FALSE(StrCaseCompare()(std::string("A\0y", 3), std::string("a\0x", 3)));
}

TEST(StrCaseMapTest, EmplaceKeepsFirstEmplaceForceAppends) {
    StrCaseMap map;
    map.emplace("host", "b");
    map.emplace("Host", std::string("a"));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map["HOST"], "b");

    map.emplace_force(std::string("HOST"), "c");
    map.emplace_force("hOsT", "d");
    ASSERT_EQ(map.count("host"), 3u);
    std::vector<std::string> values;
    auto range = map.equal_range("host");
    for (auto it = range.first; it != range.second; ++it) {
        values.push_back(it->second);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(map["Host"], "b"); // the first of the equal keys
}

TEST(StrCaseMapTest, SubscriptAddsEmptyAndEraseRemovesAllEqual) {
    StrCaseMap map;
    // Reading through the subscript already inserts the key, hence the size of 1 afterwards.
    EXPECT_EQ(map["x-new"], "");
    EXPECT_EQ(map.size(), 1u);
    map["X-NEW"] = "v";
    EXPECT_EQ(map.find("x-new")->second, "v");
    map.emplace_force("x-new", "w");
    EXPECT_EQ(map.erase("X-New"), 2u);
    EXPECT_TRUE(map.empty());
}

TEST(StrCaseMapTest, IteratesInCaseInsensitiveOrderAndIsAValue) {
    StrCaseMap map;
    for (const char *k : {"b", "A", "c", "a"}) {
        map.emplace_force(k, k);
    }
    std::vector<std::string> keys;
    for (auto &kv : map) {
        keys.push_back(kv.first);
    }
    // "A" stands before "a" because equal keys keep their order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "b", "c"}));

    StrCaseMap copy = map;
    // Changing the copy must leave the source alone, so map still holds "b".
    copy["b"] = "changed";
    EXPECT_EQ(map["b"], "b");
    StrCaseMap moved = std::move(copy);
    EXPECT_EQ(moved["B"], "changed");
}
