// Ids from many threads: form and uniqueness (run under tsan too).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <unordered_set>

#include "crypto/UUIDGenerator.h"

TEST(UUIDGenerator, HundredThousandFromEightThreadsAllDistinct) {
    // 8 x 12500 gives the 100000 ids of the test's name.
    constexpr int kThreads = 8, kEach = 12500;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread fills only its own list, and the outer vector keeps its size, so no lock is
        // needed.
        threads.emplace_back([&made, t] {
            made[t].reserve(kEach);
            for (int i = 0; i < kEach; ++i) {
                made[t].push_back(UUIDGenerator::generate());
            }
        });
    }
    // All threads must end before their lists are read.
    for (auto &t : threads) {
        t.join();
    }
    std::unordered_set<std::string> seen;
    for (const auto &list : made) {
        for (const auto &id : list) {
            ASSERT_EQ(id.size(), 32u);
            ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
            seen.insert(id);
        }
    }
    // A repeated id would leave the set smaller.
    EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}
