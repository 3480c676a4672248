/*
 * Tests a pool that recycles buffers, judging it by object addresses and by the number of live
 * BufferRaw objects. A pointer from obtain2 gives its buffer back when the last reference goes;
 * the buffer is deleted instead if the pool is full or no longer exists. Counts are taken relative
 * to a base read at the start, so buffers living elsewhere do not disturb them.
 */
#include "Util/ResourcePool.h"
#include "Network/Buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using namespace toolkit;

namespace {

size_t liveRaws() {
    return ObjectStatistic<BufferRaw>::getCounter();
}

} // namespace

TEST(ResourcePool, ReusesLastReleasedFirst) {
    ResourcePool<BufferRaw> pool;
    auto a = pool.obtain2();
    auto b = pool.obtain2();
    // The raw addresses are kept for comparison and are not dereferenced after the release.
    BufferRaw *pa = a.get(), *pb = b.get();
    ASSERT_NE(pa, pb);
    a.reset();
    // The order of release matters: b goes back last, so it must come out first.
    b.reset();
    auto first = pool.obtain2();
    auto second = pool.obtain2();
    EXPECT_EQ(first.get(), pb);
    EXPECT_EQ(second.get(), pa);
}

TEST(ResourcePool, BufferComesBackAsReleased) {
    ResourcePool<BufferRaw> pool;
    auto buf = pool.obtain2();
    EXPECT_EQ(buf->getCapacity(), 0u);
    EXPECT_EQ(buf->size(), 0u);
    buf->assign("pooled bytes");
    BufferRaw *raw = buf.get();
    buf.reset();
    buf = pool.obtain2();
    // The same object has to come back before its content means anything. The pool does not clear
    // it, so a user of a recycled buffer must expect old data.
    ASSERT_EQ(buf.get(), raw);
    EXPECT_EQ(buf->toString(), "pooled bytes");
    // The 12 characters of the text plus one more byte.
    EXPECT_EQ(buf->getCapacity(), 13u);
}

TEST(ResourcePool, KeepsAtMostEightIdle) {
    size_t base = liveRaws();
    // The optional lets the test destroy the pool midway and count afterwards.
    std::optional<ResourcePool<BufferRaw>> pool(std::in_place);
    std::vector<BufferRaw::Ptr> held;
    for (int i = 0; i < 9; ++i) {
        held.push_back(pool->obtain2());
    }
    EXPECT_EQ(liveRaws() - base, 9u);
    held.clear();
    // The ninth release found the pool full and deleted its buffer.
    EXPECT_EQ(liveRaws() - base, 8u);

    // The idle ones are handed out again before anything new is made.
    for (int i = 0; i < 8; ++i) {
        held.push_back(pool->obtain2());
    }
    EXPECT_EQ(liveRaws() - base, 8u);
    // The eight idle buffers are all in use again, so this one has to be newly made.
    held.push_back(pool->obtain2());
    EXPECT_EQ(liveRaws() - base, 9u);
    held.clear();

    pool.reset();
    EXPECT_EQ(liveRaws(), base);
}

TEST(ResourcePool, BufferReleasedAfterThePoolIsDeleted) {
    size_t base = liveRaws();
    // Declared outside the block so that the pointers outlive the pool.
    std::vector<BufferRaw::Ptr> held;
    {
        ResourcePool<BufferRaw> pool;
        for (int i = 0; i < 3; ++i) {
            held.push_back(pool.obtain2());
            held.back()->assign("still usable");
        }
        // One idle buffer inside the pool is deleted with it.
        pool.obtain2().reset();
        // Three held buffers and one idle.
        EXPECT_EQ(liveRaws() - base, 4u);
    }
    EXPECT_EQ(liveRaws() - base, 3u);
    EXPECT_EQ(held[2]->toString(), "still usable");
    held.clear();
    EXPECT_EQ(liveRaws(), base);
}

// Threads obtain and release concurrently, then release their last buffers
// while the pool is being deleted; nothing leaks and nothing is freed twice.
TEST(ResourcePool, ConcurrentUseAndDeletion) {
    size_t base = liveRaws();
    constexpr int kThreads = 8;
    auto pool = std::make_shared<ResourcePool<BufferRaw>>();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto local = pool;
            for (int i = 0; i < 2000; ++i) {
                auto buf = local->obtain2();
                buf->setCapacity(64 + t);
                buf->data()[0] = char(i);
                buf->setSize(1);
            }
            std::vector<BufferRaw::Ptr> held;
            for (int i = 0; i < 4; ++i) {
                held.push_back(local->obtain2());
            }
            // The thread drops its pool reference before reporting ready. Once all eight have
            // reported, the main thread holds the last one, so its reset really deletes the pool.
            local.reset();
            ++ready;
            while (!go) {
                std::this_thread::yield();
            }
            held.clear();
        });
    }
    while (ready < kThreads) {
        std::this_thread::yield();
    }
    // Releasing the threads just before the reset lets their last releases overlap with the
    // deletion.
    go = true;
    pool.reset();
    for (auto &th : threads) {
        // All threads must have ended before the count is read.
        th.join();
    }
    EXPECT_EQ(liveRaws(), base);
}
