// The event loop on which all network work of the system runs.
//
// Threading rule: each poller owns one loop thread. The registration table,
// the delayed-task table and everything they reach belong to that thread;
// other threads reach them only by posting tasks. Methods marked "any
// thread" may be called from anywhere; the rest act at once on the loop
// thread (or before the loop has started) and queue themselves otherwise.
//
// Readiness comes from level-triggered epoll; an eventfd wakes the loop. A
// registration is told only about the bits it asked for: a hang-up counts
// as readable (pending data is read up to the end of stream first) and a
// socket error as the error bit, or as readable/writable when the error bit
// was not asked for, so the next recv or send surfaces it.
//
// One pass of the loop: due delayed tasks, the wait, the posted tasks, then
// the callbacks of the ready descriptors. A post signals the eventfd only
// when the loop has announced that it is about to wait and no signal is
// outstanding; an awake loop finds the task when it looks at the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Poller/WakeupPipe.h"
#include "Thread/SpinMutex.h"
#include "Thread/TaskExecutor.h"
#include "Thread/semaphore.h"

namespace toolkit {

class SocketRecvBuffer;

class EventPoller : public TaskExecutor, public std::enable_shared_from_this<EventPoller> {
public:
    using Ptr = std::shared_ptr<EventPoller>;
    using PollEventCB = std::function<void(int event)>;
    using PollCompleteCB = std::function<void(bool success)>;
    using DelayTask = TaskCancelableImp<uint64_t()>;

    enum Poll_Event { Event_Read = 1, Event_Write = 2, Event_Error = 4 };

    // The registration of one descriptor.
    struct Poll_Record {
        using Ptr = std::shared_ptr<Poll_Record>;
        int fd;
        int event;  // interest bits
        int attach; // bits reported in the current pass
        PollEventCB call_back;
        bool parked = false; // taken out of epoll: only unasked-for conditions were pending
    };

    // Thrown by the stop task to end the loop.
    class ExitException : public std::exception {};

    // Creates the wake-up channel and registers it; does not start the thread.
    explicit EventPoller(std::string name);
    // Stops and joins the loop, runs the tasks still queued on the calling
    // thread and drops the delayed tasks unrun. When the last reference goes
    // on the loop thread itself, the loop ends right after the task or
    // callback that dropped it; the rest of that batch is dropped unrun.
    ~EventPoller() override;

    // blocked false: starts the loop thread and returns once it runs.
    // blocked true: runs the loop on the calling thread until it is stopped.
    // ref_self registers the poller as its loop thread's current poller.
    void runLoop(bool blocked, bool ref_self);

    // Any thread. See TaskExecutorInterface.
    Task::Ptr async(TaskIn task, bool may_sync = true) override;
    Task::Ptr async_first(TaskIn task, bool may_sync = true) override;

    // Any thread: true before the loop thread exists, or on the loop thread.
    bool isCurrentThread();

    // Any thread. Runs task on the loop delay_ms from now; the task returns
    // 0 to end or N to run again N ms after the pass that ran it started.
    DelayTask::Ptr doDelayTask(uint64_t delay_ms, std::function<uint64_t()> task);
    // The same, but the insertion is always queued, also on the loop thread.
    DelayTask::Ptr doDelayTaskAsync(uint64_t delay_ms, std::function<uint64_t()> task);

    // Registers fd with interest bits; the first registration of an fd
    // wins. Returns -1 for an empty callback or a descriptor epoll refuses,
    // 0 otherwise (also when queued from another thread).
    int addEvent(int fd, int event, PollEventCB cb);
    // Removes fd; cb(true) when it was registered, else cb(false) and -1.
    int delEvent(int fd, PollCompleteCB cb = nullptr);
    // Replaces the interest bits of fd; cb(true), or cb(false) and -1.
    int modifyEvent(int fd, int event, PollCompleteCB cb = nullptr);

    // Any thread: the poller registered on the calling thread, or null.
    static Ptr getCurrentPoller();
    // Any thread: OS id of the loop thread (as logs show it), 0 without one.
    uint64_t getThreadId() const { return m_loop_tid.load(std::memory_order_acquire); }
    const std::string &getThreadName() const { return m_name; }

    // Any thread: the receive buffer that all sockets of this poller read
    // into, made on first use and freed once no socket holds it.
    std::shared_ptr<SocketRecvBuffer> getSharedBuffer();

private:
    Task::Ptr async_l(TaskIn task, bool may_sync, bool first);
    void wakeUp();
    void stopLoop(bool on_loop_thread);
    // flush false: drains the wake-up channel (replacing a broken one);
    // flush true: runs the queued tasks.
    void onPipeEvent(bool flush);
    void takeTasks(std::vector<Task::Ptr> &front, std::vector<Task::Ptr> &back);
    bool runTasks(std::vector<Task::Ptr> &front, std::vector<Task::Ptr> &back);
    bool hasTasks();
    void addPipeEvent();
    int64_t flushDelayTask(uint64_t now);
    int64_t getMinDelay();
    DelayTask::Ptr doDelayTask_l(uint64_t delay_ms, std::function<uint64_t()> task, bool may_sync);

    bool m_exit_flag = false;
    std::string m_name;
    std::unique_ptr<std::thread> m_loop_thread;
    std::atomic<uint64_t> m_loop_tid{0};
    semaphore m_sem_run_started;
    WakeupPipe m_pipe;
    int m_epoll_fd = -1;

    // A tail insertion: the task and its link in one allocation. `self`
    // holds the queue's reference until the loop takes the task.
    struct QueuedTask : Task {
        using Task::Task;
        QueuedTask *next = nullptr;
        Task::Ptr self;
    };
    // The queue: head insertions in m_front (newest last), tail insertions
    // on a lock-free stack (newest first).
    SpinMutex m_mtx_task; // held for one insertion or one swap
    std::vector<Task::Ptr> m_front;
    std::atomic<QueuedTask *> m_tail_stack{nullptr};
    std::atomic<bool> m_loop_sleeping{false}; // the loop waits, or is about to
    std::atomic<bool> m_wake_sent{false};     // a signal is outstanding (set until the next drain)
    // Loop thread only: capacity recycled between batches.
    std::vector<Task::Ptr> m_spare_front;
    std::vector<Task::Ptr> m_spare_back;

    std::unordered_map<int, Poll_Record::Ptr> m_event_map;
    std::unordered_set<int> m_event_expired;
    std::multimap<uint64_t, DelayTask::Ptr> m_delay_task_map;

    std::mutex m_mtx_shared_buffer;
    std::weak_ptr<SocketRecvBuffer> m_shared_buffer;
};

} // namespace toolkit
