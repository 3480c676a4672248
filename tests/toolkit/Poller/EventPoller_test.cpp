/*
 * Drives EventPoller loops with tasks, delayed tasks and sockets, and checks ordering,
 * cancellation, event bits and shutdown. Fixture tests get a loop thread of their own, while the
 * others build a poller that is unstarted or set up for the case. The test thread and the loop
 * thread meet through promises, atomics and waitFor. An empty sync() serves as a barrier: it
 * returns once the tasks queued ahead of it have run. Callbacks capture test locals by reference,
 * so tests that leave one registered on a running loop delete it and sync before those locals go
 * away.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "Poller/EventPoller.h"
#include "TestSupport.h"

using namespace toolkit;
using testsupport::waitFor;

namespace {

// Owns both ends of a connected, non-blocking pair. An entry of -1 means closed, and the
// destructor skips it. Hand it around by pointer or reference: a copy would close the same
// descriptors again.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0) {
            throw std::runtime_error("socketpair failed");
        }
    }
    ~SocketPair() {
        for (int f : fd) {
            if (f != -1) {
                ::close(f);
            }
        }
    }
    void closeEnd(int i) {
        ::close(fd[i]);
        // Marks the end as closed, so that the destructor does not close a number the system may
        // have given to another descriptor by then.
        fd[i] = -1;
    }
};

// Empties the socket so that it stops being readable. The descriptor must be non-blocking, since
// the loop ends on the recv that finds nothing; a blocking one would hold the caller there.
void drain(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
}

// Holds the loop inside a task until released, so that work posted meanwhile
// lands in one batch.
class LoopGate {
public:
    // Returns only when the loop thread is inside the task, so whatever is posted next has to
    // queue until open(). Without the wait on m_entered, early posts could run before the gate
    // closes. The task uses this object's promises, so the gate must live until the loop has left
    // the task.
    explicit LoopGate(const EventPoller::Ptr &poller) {
        poller->async([this]() {
            m_entered.set_value();
            m_release.get_future().wait();
        });
        m_entered.get_future().wait();
    }
    // Call it once per gate: a second set_value on the promise throws, and with no call the loop
    // stays blocked.
    void open() { m_release.set_value(); }

private:
    std::promise<void> m_entered;
    std::promise<void> m_release;
};

class EventPollerTest : public ::testing::Test {
protected:
    // runLoop returns here while the loop runs on a thread of its own, so the test body acts as an
    // outside thread.
    void SetUp() override {
        poller = std::make_shared<EventPoller>("test poller");
        poller->runLoop(false, true);
    }
    EventPoller::Ptr poller;
};

} // namespace

TEST_F(EventPollerTest, MaySyncRunsInlineOnLoopThreadOtherwiseQueues) {
    std::promise<std::vector<std::string>> done;
    poller->async([&]() {
        // The queued task runs after this lambda has returned, so the list is shared instead of
        // living on its stack.
        auto order = std::make_shared<std::vector<std::string>>();
        // On the loop thread, true runs the task before async returns. Nothing is left to cancel,
        // so the handle is null and the list reads "inline", "no handle".
        auto inline_handle = poller->async([order]() { order->push_back("inline"); }, true);
        order->push_back(inline_handle ? "handle" : "no handle");
        // With false the task is queued even on the loop thread. It can start only after the outer
        // task ends, which puts "handle" ahead of "queued".
        auto queued_handle = poller->async(
            [order, &done]() {
                order->push_back("queued");
                done.set_value(*order);
            },
            false);
        order->push_back(queued_handle ? "handle" : "no handle");
    });
    auto order = done.get_future().get();
    EXPECT_EQ(order, (std::vector<std::string>{"inline", "no handle", "handle", "queued"}));
    EXPECT_EQ(EventPoller::getCurrentPoller(), nullptr);
    EventPoller::Ptr seen;
    poller->sync([&]() { seen = EventPoller::getCurrentPoller(); });
    EXPECT_EQ(seen, poller);
}

TEST_F(EventPollerTest, HeadInsertionsRunFirstNewestFirstTailInOrder) {
    std::vector<std::string> order;
    // The gate keeps the loop from taking a task before all four are in place. The queue grows as
    // tail1; headA, tail1; headA, tail1, tail2; headB, headA, tail1, tail2.
    LoopGate gate(poller);
    poller->async([&] { order.push_back("tail1"); });
    poller->async_first([&] { order.push_back("headA"); });
    poller->async([&] { order.push_back("tail2"); });
    poller->async_first([&] { order.push_back("headB"); });
    gate.open();
    // Joins the tail of the queue, so the four tasks are done when it returns and order can be
    // read without a lock.
    poller->sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"headB", "headA", "tail1", "tail2"}));
}

TEST_F(EventPollerTest, CancelBeforeRunSkipsTaskAndReleasesIt) {
    std::atomic<int> ran_cancelled{0}, ran_dropped{0};
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> weak_sentinel = sentinel;
    LoopGate gate(poller);
    auto cancelled = poller->async([&ran_cancelled, sentinel]() { ++ran_cancelled; });
    // From here on the queued callable holds the only strong reference, so an expired
    // weak_sentinel proves that the callable is gone.
    sentinel.reset();
    poller->async([&ran_dropped]() { ++ran_dropped; }); // handle dropped at once
    // The gate is still closed, so it is cancel() itself that must free the callable, not the loop
    // on reaching the task.
    cancelled->cancel();
    EXPECT_TRUE(weak_sentinel.expired()) << "cancel must release the callable";
    EXPECT_FALSE(*cancelled);
    gate.open();
    poller->sync([] {});
    EXPECT_EQ(ran_cancelled, 0);
    EXPECT_EQ(ran_dropped, 1);
}

TEST(EventPollerUnstarted, ActsAtOnceOnCallingThreadBeforeLoopExists) {
    auto poller = std::make_shared<EventPoller>("unstarted");
    // With no loop thread yet, the caller counts as the poller's own thread. The calls below
    // therefore act at once and return their real result instead of queueing.
    EXPECT_TRUE(poller->isCurrentThread());
    EXPECT_EQ(poller->getThreadId(), 0u);
    SocketPair sp;
    EXPECT_EQ(poller->addEvent(sp.fd[0], EventPoller::Event_Read, [](int) {}), 0);
    std::vector<bool> results;
    EXPECT_EQ(
        poller->modifyEvent(sp.fd[0], EventPoller::Event_Write, [&](bool ok) { results.push_back(ok); }), 0);
    EXPECT_EQ(poller->delEvent(sp.fd[0], [&](bool ok) { results.push_back(ok); }), 0);
    // The entry is already gone, so this delete and the modify after it both return -1 and report
    // false. That gives true, true, false, false in results.
    EXPECT_EQ(poller->delEvent(sp.fd[0], [&](bool ok) { results.push_back(ok); }), -1);
    EXPECT_EQ(poller->modifyEvent(sp.fd[0], 1, [&](bool ok) { results.push_back(ok); }), -1);
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, false}));
    {
        testsupport::LogCapture logs;
        EXPECT_EQ(poller->addEvent(sp.fd[0], EventPoller::Event_Read, nullptr), -1);
        EXPECT_TRUE(logs.contains("warning", "PollEventCB is empty"));
    }
    bool inline_ran = false;
    EXPECT_EQ(poller->async([&] { inline_ran = true; }), nullptr);
    EXPECT_TRUE(inline_ran);
}

TEST(EventPollerUnstarted, DestructionRunsQueuedTasksHereAndDropsDelayedTasks) {
    auto poller = std::make_shared<EventPoller>("unstarted");
    std::thread::id ran_on;
    std::atomic<int> delayed{0};
    // Passing false queues the task although the caller counts as the current thread; a plain
    // async would have run it on the spot.
    poller->async([&] { ran_on = std::this_thread::get_id(); }, false);
    EXPECT_EQ(ran_on, std::thread::id());
    auto handle = poller->doDelayTask(0, [&]() -> uint64_t {
        ++delayed;
        return 0;
    });
    std::weak_ptr<EventPoller::DelayTask> weak_handle = handle;
    // Our own reference must go, or the weak one would say nothing about who else holds the task.
    handle.reset();
    EXPECT_FALSE(weak_handle.expired()) << "the table holds the task before the loop starts";
    // Destruction treats the two kinds differently: queued tasks still run, here on the releasing
    // thread, while delayed ones are dropped even when their delay is 0.
    poller.reset();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(delayed, 0);
    EXPECT_TRUE(weak_handle.expired());
}

TEST_F(EventPollerTest, ThrowingTaskIsLoggedAndLoopGoesOn) {
    testsupport::LogCapture logs;
    poller->async([] { throw std::runtime_error("boom in task"); });
    std::atomic<bool> after{false};
    // Queued behind the throwing task, so it can run only if the exception was caught and the loop
    // went on.
    poller->async([&] { after = true; });
    ASSERT_TRUE(waitFor([&] { return after.load(); }));
    EXPECT_TRUE(logs.contains("error", "Exception occurred when do async task: boom in task"));
}

TEST_F(EventPollerTest, DelayedTasksRepeatEndAndSurviveExceptions) {
    testsupport::LogCapture logs;
    struct Case {
        const char *name;
        int expected_runs;
        std::function<uint64_t(int run)> body;
    };
    // A non-zero return asks for another run and 0 ends the task. For "three times", runs 1 and 2
    // return 5 and run 3 returns 0. A throw ends the task too, hence one run.
    std::vector<Case> cases = {
        {"once", 1, [](int) -> uint64_t { return 0; }},
        {"three times", 3, [](int run) -> uint64_t { return run < 3 ? 5 : 0; }},
        {"throws", 1, [](int) -> uint64_t { throw std::runtime_error("boom in delayed task"); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto runs = std::make_shared<std::atomic<int>>(0);
        // The pre-increment passes body a run number that starts at 1. Counter and body are
        // captured by value, so the task does not lean on the locals of this iteration.
        auto handle = poller->doDelayTask(0, [runs, body = c.body]() { return body(++*runs); });
        std::weak_ptr<EventPoller::DelayTask> weak = handle;
        handle.reset();
        // The table lets go of the task once it has ended: no later run can come.
        ASSERT_TRUE(waitFor([&] { return weak.expired(); }));
        EXPECT_EQ(*runs, c.expected_runs);
    }
    EXPECT_TRUE(logs.contains("error", "Exception occurred when do delay task: boom in delayed task"));
}

TEST_F(EventPollerTest, CancelledDelayedTaskNeverRunsAndLeavesTable) {
    std::atomic<int> runs{0};
    auto handle = poller->doDelayTask(30, [&]() -> uint64_t {
        ++runs;
        return 0;
    });
    handle->cancel();
    std::weak_ptr<EventPoller::DelayTask> weak = handle;
    handle.reset();
    // Waiting for the table to let go comes first; reading runs earlier would only show that the
    // task had not run yet.
    ASSERT_TRUE(waitFor([&] { return weak.expired(); }));
    EXPECT_EQ(runs, 0);
}

TEST_F(EventPollerTest, DoDelayTaskAsyncRunsFromLoopAndOtherThreads) {
    std::atomic<int> runs{0};
    poller->async([&] {
        // Added from the loop thread, while the one below comes from the test thread. The count
        // reaches 2 only if both ways lead to a run.
        poller->doDelayTaskAsync(0, [&]() -> uint64_t {
            ++runs;
            return 0;
        });
    });
    poller->doDelayTaskAsync(1, [&]() -> uint64_t {
        ++runs;
        return 0;
    });
    EXPECT_TRUE(waitFor([&] { return runs == 2; }));
}

TEST_F(EventPollerTest, ReportsRequestedBitsHangupAsReadErrorBit) {
    // Peer closed, read interest: readable, and recv then sees end of stream.
    {
        SocketPair sp;
        std::promise<std::pair<int, ssize_t>> got;
        // A promise takes one value and throws on the second, so the flag lets only the first
        // callback through.
        std::atomic<bool> once{false};
        // Closed before registration, so the hang-up is already pending when the loop first looks
        // at the descriptor.
        sp.closeEnd(1);
        poller->addEvent(sp.fd[0], EventPoller::Event_Read | EventPoller::Event_Write, [&](int ev) {
            if (!once.exchange(true)) {
                char c;
                auto n = ::recv(sp.fd[0], &c, 1, 0);
                poller->delEvent(sp.fd[0]);
                got.set_value({ev, n});
            }
        });
        auto r = got.get_future().get();
        EXPECT_TRUE(r.first & EventPoller::Event_Read);
        EXPECT_EQ(r.second, 0);
    }
    // Write interest only on a healthy socket: the write bit alone.
    {
        SocketPair sp;
        ::send(sp.fd[1], "x", 1, 0);
        std::promise<int> got;
        std::atomic<bool> once{false};
        // A byte is waiting, so the descriptor is readable as well. The check below compares for
        // equality instead of masking, to show that the unasked read bit is left out.
        poller->addEvent(sp.fd[0], EventPoller::Event_Write, [&](int ev) {
            if (!once.exchange(true)) {
                poller->delEvent(sp.fd[0]);
                got.set_value(ev);
            }
        });
        EXPECT_EQ(got.get_future().get(), EventPoller::Event_Write);
    }
    // A refused connect with write and error interest: the error bit.
    {
        int port = testsupport::freePort();
        // Non-blocking, so that the refusal is taken from the poller's event; the return value of
        // connect is ignored.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        std::promise<int> got;
        std::atomic<bool> once{false};
        poller->addEvent(fd, EventPoller::Event_Write | EventPoller::Event_Error, [&](int ev) {
            if (!once.exchange(true)) {
                poller->delEvent(fd);
                got.set_value(ev);
            }
        });
        EXPECT_TRUE(got.get_future().get() & EventPoller::Event_Error);
        ::close(fd);
    }
}

TEST_F(EventPollerTest, UnaskedHangupIsParkedUntilInterestChanges) {
    SocketPair sp;
    sp.closeEnd(1);
    std::atomic<int> calls{0};
    // The interest mask is empty, but the kernel reports a hang-up whether asked for or not.
    poller->addEvent(sp.fd[0], 0, [&](int) { ++calls; });
    // Two full passes: the hang-up was seen and parked without a callback.
    poller->sync([] {});
    poller->sync([] {});
    EXPECT_EQ(calls, 0);
    // Nothing new happens on the socket: the change of interest alone must bring the parked
    // hang-up to the callback.
    poller->modifyEvent(sp.fd[0], EventPoller::Event_Read);
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    poller->delEvent(sp.fd[0]);
    poller->sync([] {});
}

TEST_F(EventPollerTest, DeletedPeerReadyInSamePassIsNotCalled) {
    SocketPair a, b;
    ::send(a.fd[1], "x", 1, 0);
    ::send(b.fd[1], "x", 1, 0);
    std::atomic<int> calls_a{0}, calls_b{0};
    // Both are registered within one task, so the loop cannot poll in between and finds the two
    // sockets ready together. Whichever callback runs first deletes the other, so the sum is 1 in
    // either order.
    poller->sync([&] {
        poller->addEvent(a.fd[0], EventPoller::Event_Read, [&](int) {
            ++calls_a;
            drain(a.fd[0]);
            poller->delEvent(b.fd[0]);
        });
        poller->addEvent(b.fd[0], EventPoller::Event_Read, [&](int) {
            ++calls_b;
            drain(b.fd[0]);
            poller->delEvent(a.fd[0]);
        });
    });
    ASSERT_TRUE(waitFor([&] { return calls_a + calls_b > 0; }));
    // These passes give a wrong second callback time to show up before the count is checked.
    poller->sync([] {});
    poller->sync([] {});
    EXPECT_EQ(calls_a + calls_b, 1);
    // One of the two is still registered, and the test does not know which, so both are deleted.
    poller->delEvent(a.fd[0]);
    poller->delEvent(b.fd[0]);
    poller->sync([] {});
}

TEST_F(EventPollerTest, SecondAddEventKeepsFirstRegistrationAndThrowingCallbackIsLogged) {
    testsupport::LogCapture logs;
    SocketPair sp;
    std::atomic<int> first{0}, second{0};
    std::promise<void> seen;
    poller->sync([&] {
        EXPECT_EQ(poller->addEvent(sp.fd[0], EventPoller::Event_Read,
                                   [&](int) {
                                       // Without draining, the byte would keep the socket readable
                                       // and the throwing callback would be called again and
                                       // again.
                                       drain(sp.fd[0]);
                                       if (++first == 1) {
                                           seen.set_value();
                                       }
                                       throw std::runtime_error("boom in callback");
                                   }),
                  0);
        // Returns 0 like the first call, yet the first callback stays in charge: second must still
        // be 0 at the end.
        EXPECT_EQ(poller->addEvent(sp.fd[0], EventPoller::Event_Read, [&](int) { ++second; }), 0);
    });
    ::send(sp.fd[1], "x", 1, 0);
    seen.get_future().wait();
    // The callback sets seen before it throws, so this waits until the loop has also caught and
    // logged the exception.
    poller->sync([] {});
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(logs.contains("error", "Exception occurred when do event task: boom in callback"));
    poller->delEvent(sp.fd[0]);
    poller->sync([] {});
}

TEST_F(EventPollerTest, ServesThousandsOfDescriptorsBeyondSelectLimit) {
    constexpr int kPairs = 2000;
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 2 * kPairs + 256) {
        rlimit want = lim;
        // 2000 pairs need 4000 descriptors, and 256 spare ones make 4256. A hard limit of 1048576
        // gives 8192 here. A hard limit of 2048 gives 4256, which setrlimit refuses because the
        // soft limit may not pass the hard one, and the test stops with a message.
        want.rlim_cur = std::max<rlim_t>(2 * kPairs + 256, std::min<rlim_t>(lim.rlim_max, 8192));
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &want), 0) << "cannot raise RLIMIT_NOFILE";
    }
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
    }
    // Makes sure the run really goes past the 1024 descriptors that select can handle. New
    // descriptors take the lowest free number, so the last pair has high ones.
    ASSERT_GT(pairs.back()->fd[0], 1024);
    std::mutex mtx;
    std::set<int> reported;
    for (auto &p : pairs) {
        int fd = p->fd[0];
        // fd is copied because it ends with this iteration; mtx and reported outlive the loop and
        // are taken by reference.
        poller->addEvent(fd, EventPoller::Event_Read, [&, fd](int ev) {
            drain(fd);
            if (ev & EventPoller::Event_Read) {
                std::lock_guard<std::mutex> lck(mtx);
                reported.insert(fd);
            }
        });
    }
    for (auto &p : pairs) {
        ASSERT_EQ(::send(p->fd[1], "x", 1, 0), 1);
    }
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lck(mtx);
        // A set counts a descriptor once however often it is reported. The loop thread fills it
        // meanwhile, hence the lock.
        return reported.size() == kPairs;
    }));
    for (auto &p : pairs) {
        poller->delEvent(p->fd[0]);
    }
    poller->sync([] {});
}

TEST(EventPollerStress, MillionTasksFromEightThreadsRunInOrderPerProducer) {
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 125000;
    auto poller = std::make_shared<EventPoller>("stress poller");
    poller->runLoop(false, false);
    // Loop-thread state only: no locks needed.
    std::vector<int> next(kProducers, 0);
    std::atomic<int> out_of_order{0};
    std::atomic<int> total{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                poller->async(
                    [&, p, i] {
                        // Task i of a producer expects next[p] to be i, which holds only if its
                        // tasks 0 to i-1 ran just before it. Setting i + 1 afterwards, hit or
                        // miss, lets the count pick up again from the task that ran.
                        if (next[p] != i) {
                            ++out_of_order;
                        }
                        next[p] = i + 1;
                        total.fetch_add(1, std::memory_order_relaxed);
                    },
                    false);
            }
        });
    }
    for (auto &t : producers) {
        t.join();
    }
    // The producers have been joined, so this lands behind all 8 * 125000 tasks and makes both
    // totals final.
    poller->sync([] {});
    EXPECT_EQ(total, kProducers * kPerProducer);
    EXPECT_EQ(out_of_order, 0);
}

TEST(EventPollerStress, WakeupsAreNeverLostAcrossSleepAndWake) {
    // Producers that keep waiting for their tasks make the loop fall asleep
    // and wake up over and over, racing posts against the loop's last look
    // at the queue.
    constexpr int kProducers = 4;
    constexpr int kRounds = 4000;
    auto poller = std::make_shared<EventPoller>("wake poller");
    poller->runLoop(false, false);
    std::atomic<bool> stuck{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // Shared with the tasks, so one that is still queued when its producer gives up has a
            // valid counter. A producer has at most one task out, so the value must reach exactly
            // i.
            auto ran = std::make_shared<std::atomic<int>>(0);
            for (int i = 1; i <= kRounds && !stuck; ++i) {
                // Even producers post to the tail and odd ones to the head, so that both ways in
                // have to wake the loop.
                if (p % 2 == 0) {
                    poller->async([ran] { ++*ran; }, false);
                } else {
                    poller->async_first([ran] { ++*ran; }, false);
                }
                // A zero interval looks again without a pause, so the next post follows closely on
                // the last run, just when the loop may be going to sleep.
                if (!waitFor([&] { return *ran == i; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(0))) {
                    stuck = true;
                }
            }
        });
    }
    for (auto &t : producers) {
        t.join();
    }
    EXPECT_FALSE(stuck) << "a posted task was left waiting with the loop asleep";
}

TEST(EventPollerLifetime, ReleasedOnOwnLoopThreadEndsLoopSafely) {
    testsupport::LogCapture logs;
    auto poller = std::make_shared<EventPoller>("self released");
    poller->runLoop(false, true);
    auto tid = poller->getThreadId();
    ASSERT_NE(tid, 0u);
    // The kernel removes this entry when the thread ends, which lets the test see the end without
    // a handle on the thread.
    auto task_path = "/proc/self/task/" + std::to_string(tid);
    ASSERT_TRUE(std::filesystem::exists(task_path));
    std::atomic<bool> later_ran{false};
    // The task holds the last reference and drops it on the loop thread.
    auto holder = std::make_shared<EventPoller::Ptr>(poller);
    poller.reset();
    // The closed gate puts both tasks into one batch. It also keeps *holder set while the second
    // is being posted, since the first one empties it as soon as it runs.
    LoopGate gate(*holder);
    (*holder)->async([holder] { holder->reset(); });
    (*holder)->async([&] { later_ran = true; });
    gate.open();
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(task_path); }));
    EXPECT_TRUE(logs.contains("warning", "released on its own loop thread"));
    EXPECT_TRUE(logs.contains("info", "self released"));
    // Queued behind the releasing task in the same batch: dropped, not run.
    EXPECT_FALSE(later_ran);
}
