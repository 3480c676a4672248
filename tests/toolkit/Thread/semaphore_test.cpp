#include "Thread/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace toolkit;

namespace {

// Threads that each wait once on the semaphore and count their release.
class Waiters {
public:
    Waiters(semaphore &sem, int n) {
        for (int i = 0; i < n; ++i) {
            m_threads.emplace_back([this, &sem] {
                ++m_started;
                sem.wait();
                ++m_released;
            });
        }
        testsupport::waitFor([this, n] { return m_started == n; });
    }
    ~Waiters() {
        for (auto &t : m_threads) {
            t.join();
        }
    }
    int released() const { return m_released; }

private:
    std::atomic<int> m_started{0};
    std::atomic<int> m_released{0};
    std::vector<std::thread> m_threads;
};

} // namespace

TEST(Semaphore, PostOneReleasesOneWaiter) {
    semaphore sem;
    Waiters waiters(sem, 3);
    sem.post();
    ASSERT_TRUE(testsupport::waitFor([&] { return waiters.released() == 1; }));
    // The count went back to zero: nobody else gets through.
    EXPECT_FALSE(testsupport::waitFor([&] { return waiters.released() > 1; }, std::chrono::milliseconds(50)));
    sem.post(2);
    ASSERT_TRUE(testsupport::waitFor([&] { return waiters.released() == 3; }));
}

// post(n) must wake every waiter: waking only one would leave the other
// waiters asleep with a positive count.
TEST(Semaphore, PostManyReleasesThatManyWaiters) {
    semaphore sem;
    Waiters waiters(sem, 5);
    sem.post(3);
    ASSERT_TRUE(testsupport::waitFor([&] { return waiters.released() == 3; }));
    EXPECT_FALSE(testsupport::waitFor([&] { return waiters.released() > 3; }, std::chrono::milliseconds(50)));
    sem.post(2);
    ASSERT_TRUE(testsupport::waitFor([&] { return waiters.released() == 5; }));
}

TEST(Semaphore, CountsPostsBeforeWaits) {
    semaphore sem;
    sem.post(2);
    sem.post();
    sem.wait();
    sem.wait();
    sem.wait();
    std::atomic<bool> done{false};
    std::thread t([&] {
        sem.wait();
        done = true;
    });
    sem.post();
    ASSERT_TRUE(testsupport::waitFor([&] { return done.load(); }));
    t.join();
}
