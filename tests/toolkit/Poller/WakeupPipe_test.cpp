/*
 * Exercises an eventfd-backed wakeup channel, first alone and then under a live poller loop. The
 * first test signals, drains, reopens and closes the channel directly. The second learns which
 * descriptors the poller owns by comparing /proc/self/fd before and after the loop starts, closes
 * one of them, and posts tasks until the loop logs that it reopened the channel. Task counts then
 * show that no post was lost and that later posts still wake the loop.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>

#include "LogCapture.h"
#include "Poller/EventPoller.h"
#include "Poller/WakeupPipe.h"
#include "TestSupport.h"

using namespace toolkit;

namespace {

// An entry that vanishes between listing and reading sets ec and is skipped instead of throwing.
std::set<int> eventfds() {
    std::set<int> out;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string() == "anon_inode:[eventfd]") {
            out.insert(std::stoi(entry.path().filename().string()));
        }
    }
    return out;
}

} // namespace

TEST(WakeupPipe, SignalsDrainsAndReopensUnderSameNumbers) {
    WakeupPipe pipe;
    ASSERT_NE(pipe.readFD(), -1);
    ASSERT_NE(pipe.writeFD(), -1);
    EXPECT_NE(pipe.readFD(), pipe.writeFD());
    uint64_t buf = 0;
    EXPECT_EQ(pipe.read(&buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(pipe.write("", 1), 1);
    EXPECT_EQ(pipe.write("", 1), 1);
    // An eventfd read returns its 8-byte counter and resets it to zero, so two one-byte writes are
    // consumed together and the next read finds nothing.
    EXPECT_EQ(pipe.read(&buf, sizeof(buf)), 8) << "one read drains every signal";
    EXPECT_EQ(pipe.read(&buf, sizeof(buf)), -1);

    int r = pipe.readFD(), w = pipe.writeFD();
    pipe.write("", 1);
    pipe.reopen();
    EXPECT_EQ(pipe.readFD(), r);
    EXPECT_EQ(pipe.writeFD(), w);
    EXPECT_EQ(pipe.read(&buf, sizeof(buf)), -1) << "the new channel starts empty";
    pipe.write("", 1);
    EXPECT_EQ(pipe.read(&buf, sizeof(buf)), 8);

    pipe.close();
    EXPECT_EQ(pipe.readFD(), -1);
    EXPECT_EQ(pipe.writeFD(), -1);
}

TEST(WakeupPipe, PollerReplacesBrokenChannelAndKeepsRunningTasks) {
    testsupport::LogCapture logs;
    auto before = eventfds();
    auto poller = std::make_shared<EventPoller>("broken pipe poller");
    poller->runLoop(false, false);
    auto after = eventfds();
    std::set<int> mine;
    for (int fd : after) {
        if (!before.count(fd)) {
            mine.insert(fd);
        }
    }
    // The kernel hands out the lowest free number, so the smallest member of the ordered set is
    // the descriptor opened first.
    ASSERT_EQ(mine.size(), 2u);
    // The read end is opened first; break it under the running loop.
    ::close(*mine.begin());
    // The loop reads the channel only when it is woken through it, and a loop
    // that is busy is not signalled: keep posting until one post wakes it.
    std::atomic<int> ran{0};
    int posted = 0;
    EXPECT_TRUE(testsupport::waitFor([&] {
        ++posted;
        poller->async([&] { ++ran; });
        return logs.contains("error", "Invalid pipe fd of event poller, reopen it");
    }));
    // Posting has stopped, so posted is fixed here; equality means tasks queued while the channel
    // was broken also ran.
    ASSERT_TRUE(testsupport::waitFor([&] { return ran == posted; }));
    poller->async([&] { ++ran; });
    EXPECT_TRUE(testsupport::waitFor([&] { return ran == posted + 1; })) << "the new channel wakes the loop";
    poller.reset();
    EXPECT_EQ(eventfds(), before);
}
