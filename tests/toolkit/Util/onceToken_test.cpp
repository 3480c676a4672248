/*
 * Checks that a onceToken runs its first action when it is built and its second when it is
 * destroyed, so a block or a static variable decides when each one runs. Lambdas write to captured
 * locals or a global counter, which the tests read once the token is gone.
 */
#include "Util/onceToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace toolkit;

TEST(OnceToken, ScopeGuardOrder) {
    std::string trace;
    {
        onceToken token([&] { trace += "in;"; }, [&] { trace += "out;"; });
        trace += "body;";
    }
    EXPECT_EQ(trace, "in;body;out;");

    {
        onceToken guard(nullptr, [&] { trace += "guard;"; });
        EXPECT_EQ(trace, "in;body;out;");
    }
    EXPECT_EQ(trace, "in;body;out;guard;");

    // Empty actions are not called.
    { onceToken empty(std::function<void()>(), nullptr); }
    { onceToken none(nullptr); }
}

TEST(OnceToken, ExitActionRunsWhenTheScopeThrows) {
    int exits = 0;
    try {
        onceToken guard(nullptr, [&] { ++exits; });
        throw std::runtime_error("task failed");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(exits, 1);
}

namespace {
std::atomic<int> g_entries{0};
void runOnce() {
    // Initialisation of a local static is thread-safe: simultaneous first callers wait for one of
    // them, so 800 calls from eight threads count once.
    static onceToken token([] { ++g_entries; });
}
} // namespace

TEST(OnceToken, FunctionLocalStaticRunsOncePerProcess) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            for (int j = 0; j < 100; ++j) {
                runOnce();
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(g_entries.load(), 1);
}
