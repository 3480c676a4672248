#include "Poller/EventPoller.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <sys/epoll.h>
#include <unistd.h>

#include "Network/SocketRecvBuffer.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace toolkit {

namespace {

constexpr int kEpollBatch = 1024;

thread_local std::weak_ptr<EventPoller> s_current_poller;
// Set when a poller is destroyed on its own loop thread: from then on the
// loop must not touch the poller's members and returns at once.
thread_local bool s_loop_orphaned = false;

uint64_t currentTid() {
    thread_local uint64_t tid = static_cast<uint64_t>(::gettid());
    return tid;
}

uint32_t toEpoll(int event) {
    uint32_t ret = 0;
    if (event & EventPoller::Event_Read) {
        ret |= EPOLLIN;
    }
    if (event & EventPoller::Event_Write) {
        ret |= EPOLLOUT;
    }
    // EPOLLERR and EPOLLHUP are always reported.
    return ret;
}

// Maps what epoll reported onto the bits the registration asked for.
int fromEpoll(uint32_t ev, int interest) {
    int ret = 0;
    if (ev & (EPOLLIN | EPOLLPRI | EPOLLHUP | EPOLLRDHUP)) {
        ret |= EventPoller::Event_Read;
    }
    if (ev & EPOLLOUT) {
        ret |= EventPoller::Event_Write;
    }
    if (ev & EPOLLERR) {
        ret |= EventPoller::Event_Error;
    }
    ret &= interest;
    if ((ev & EPOLLERR) && !(interest & EventPoller::Event_Error)) {
        // The next recv or send reports the error.
        ret |= interest & (EventPoller::Event_Read | EventPoller::Event_Write);
    }
    if ((ev & EPOLLHUP) && ret == 0) {
        ret |= interest & EventPoller::Event_Write;
    }
    return ret;
}

} // namespace

EventPoller::EventPoller(std::string name) : TaskExecutor(32, 2 * 1000 * 1000), m_name(std::move(name)) {
    m_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll_fd == -1) {
        throw std::runtime_error("Create epoll failed: " + std::string(strerror(errno)));
    }
    try {
        addPipeEvent();
    } catch (...) {
        ::close(m_epoll_fd);
        throw;
    }
}

void EventPoller::addPipeEvent() {
    // The channel is non-blocking at both ends already.
    if (addEvent(m_pipe.readFD(), Event_Read, [this](int) { onPipeEvent(false); }) == -1) {
        throw std::runtime_error("Add pipe fd to poller failed");
    }
}

EventPoller::~EventPoller() {
    bool on_loop_thread = m_loop_tid.load(std::memory_order_acquire) == currentTid();
    stopLoop(on_loop_thread);
    onPipeEvent(true);
    {
        // Tasks that the flushed tasks posted find no loop any more: drop them
        // (this also ends the queue's references to them).
        std::vector<Task::Ptr> front, back;
        takeTasks(front, back);
    }
    InfoL << m_name;
    m_delay_task_map.clear();
    m_event_map.clear();
    if (m_epoll_fd != -1) {
        ::close(m_epoll_fd);
        m_epoll_fd = -1;
    }
    if (on_loop_thread) {
        WarnL << "Event poller " << m_name << " released on its own loop thread, ending its loop";
        s_loop_orphaned = true;
    }
}

void EventPoller::stopLoop(bool on_loop_thread) {
    async_l([]() { throw ExitException(); }, false, true);
    wakeUp();
    if (m_loop_thread) {
        if (on_loop_thread) {
            // The loop notices the orphan mark and returns on its own.
            m_loop_thread->detach();
        } else {
            try {
                m_loop_thread->join();
            } catch (std::exception &) {
                m_loop_thread->detach();
            }
        }
        m_loop_thread.reset();
    }
    m_loop_tid.store(0, std::memory_order_release);
}

bool EventPoller::isCurrentThread() {
    auto tid = m_loop_tid.load(std::memory_order_acquire);
    return tid == 0 || tid == currentTid();
}

EventPoller::Ptr EventPoller::getCurrentPoller() {
    return s_current_poller.lock();
}

Task::Ptr EventPoller::async(TaskIn task, bool may_sync) {
    return async_l(std::move(task), may_sync, false);
}

Task::Ptr EventPoller::async_first(TaskIn task, bool may_sync) {
    return async_l(std::move(task), may_sync, true);
}

Task::Ptr EventPoller::async_l(TaskIn task, bool may_sync, bool first) {
    if (may_sync && isCurrentThread()) {
        task();
        return nullptr;
    }
    Task::Ptr ret;
    if (first) {
        ret = std::make_shared<Task>(std::move(task));
        std::lock_guard<SpinMutex> lck(m_mtx_task);
        m_front.push_back(ret);
    } else {
        // Tail insertions go onto a lock-free stack; the loop takes it whole
        // and reverses it, which keeps every producer's order.
        auto node = std::make_shared<QueuedTask>(std::move(task));
        auto *raw = node.get();
        ret = node;
        raw->self = std::move(node);
        auto *head = m_tail_stack.load(std::memory_order_relaxed);
        do {
            raw->next = head;
        } while (!m_tail_stack.compare_exchange_weak(head, raw, std::memory_order_seq_cst,
                                                     std::memory_order_relaxed));
    }
    // A loop that is awake looks at the queue before it waits again, so only
    // the first task that finds it asleep signals the channel.
    if (m_loop_sleeping.load(std::memory_order_seq_cst) && !m_wake_sent.exchange(true)) {
        wakeUp();
    }
    return ret;
}

bool EventPoller::hasTasks() {
    if (m_tail_stack.load(std::memory_order_seq_cst)) {
        return true;
    }
    std::lock_guard<SpinMutex> lck(m_mtx_task);
    return !m_front.empty();
}

void EventPoller::wakeUp() {
    // A failed write (counter full) is harmless: the loop is awake anyway.
    m_pipe.write("", 1);
}

void EventPoller::onPipeEvent(bool flush) {
    if (flush) {
        std::vector<Task::Ptr> front, back;
        takeTasks(front, back);
        runTasks(front, back);
        return;
    }
    uint64_t buf;
    auto ret = m_pipe.read(&buf, sizeof(buf));
    if (ret == 0 || (ret < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ErrorL << "Invalid pipe fd of event poller, reopen it";
        delEvent(m_pipe.readFD());
        m_pipe.reopen();
        addPipeEvent();
    }
    // Only after the drain: a set flag then always means a signal that is
    // still to be read, so a producer that finds it set may skip its own.
    m_wake_sent.store(false, std::memory_order_seq_cst);
}

void EventPoller::takeTasks(std::vector<Task::Ptr> &front, std::vector<Task::Ptr> &back) {
    m_loop_sleeping.store(false, std::memory_order_seq_cst);
    front.swap(m_spare_front);
    back.swap(m_spare_back);
    // The tail first: a head insertion that a producer made before a tail
    // insertion is then sure to be in this batch as well.
    auto *node = m_tail_stack.exchange(nullptr, std::memory_order_acq_rel);
    for (; node; node = node->next) {
        back.push_back(std::move(node->self));
    }
    std::reverse(back.begin(), back.end());
    std::lock_guard<SpinMutex> lck(m_mtx_task);
    front.swap(m_front);
}

bool EventPoller::runTasks(std::vector<Task::Ptr> &front, std::vector<Task::Ptr> &back) {
    // Returns false when the poller is gone: its members are off limits then.
    auto run = [this](Task::Ptr &task) {
        try {
            (*task)();
        } catch (ExitException &) {
            m_exit_flag = true;
        } catch (std::exception &ex) {
            ErrorL << "Exception occurred when do async task: " << ex.what();
        }
        task.reset();
        return !s_loop_orphaned;
    };
    for (auto it = front.rbegin(); it != front.rend(); ++it) {
        if (!run(*it)) {
            return false;
        }
    }
    for (auto &task : back) {
        if (!run(task)) {
            return false;
        }
    }
    front.clear();
    back.clear();
    m_spare_front.swap(front);
    m_spare_back.swap(back);
    return true;
}

std::shared_ptr<SocketRecvBuffer> EventPoller::getSharedBuffer() {
    std::lock_guard<std::mutex> lck(m_mtx_shared_buffer);
    auto ret = m_shared_buffer.lock();
    if (!ret) {
        ret = SocketRecvBuffer::create();
        m_shared_buffer = ret;
    }
    return ret;
}

int EventPoller::addEvent(int fd, int event, PollEventCB cb) {
    if (!cb) {
        WarnL << "PollEventCB is empty";
        return -1;
    }
    if (!isCurrentThread()) {
        async([this, fd, event, cb = std::move(cb)]() mutable { addEvent(fd, event, std::move(cb)); });
        return 0;
    }
    if (m_event_map.count(fd)) {
        return 0;
    }
    epoll_event ev{};
    ev.events = toEpoll(event);
    ev.data.fd = fd;
    if (::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &ev) == -1) {
        WarnL << "Add fd " << fd << " to poller " << m_name << " failed: " << strerror(errno);
        return -1;
    }
    auto record = std::make_shared<Poll_Record>();
    record->fd = fd;
    record->event = event;
    record->attach = 0;
    record->call_back = std::move(cb);
    m_event_map.emplace(fd, std::move(record));
    return 0;
}

int EventPoller::delEvent(int fd, PollCompleteCB cb) {
    if (!cb) {
        cb = [](bool) {};
    }
    if (!isCurrentThread()) {
        async([this, fd, cb = std::move(cb)]() mutable { delEvent(fd, std::move(cb)); });
        return 0;
    }
    auto it = m_event_map.find(fd);
    if (it == m_event_map.end()) {
        cb(false);
        return -1;
    }
    if (!it->second->parked) {
        ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    }
    auto record = std::move(it->second);
    m_event_map.erase(it);
    m_event_expired.emplace(fd);
    cb(true);
    return 0;
}

int EventPoller::modifyEvent(int fd, int event, PollCompleteCB cb) {
    if (!cb) {
        cb = [](bool) {};
    }
    if (!isCurrentThread()) {
        async([this, fd, event, cb = std::move(cb)]() mutable { modifyEvent(fd, event, std::move(cb)); });
        return 0;
    }
    auto it = m_event_map.find(fd);
    if (it == m_event_map.end()) {
        cb(false);
        return -1;
    }
    auto &record = it->second;
    epoll_event ev{};
    ev.events = toEpoll(event);
    ev.data.fd = fd;
    if (::epoll_ctl(m_epoll_fd, record->parked ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0) {
        record->parked = false;
    }
    record->event = event;
    cb(true);
    return 0;
}

EventPoller::DelayTask::Ptr EventPoller::doDelayTask(uint64_t delay_ms, std::function<uint64_t()> task) {
    return doDelayTask_l(delay_ms, std::move(task), true);
}

EventPoller::DelayTask::Ptr EventPoller::doDelayTaskAsync(uint64_t delay_ms, std::function<uint64_t()> task) {
    return doDelayTask_l(delay_ms, std::move(task), false);
}

EventPoller::DelayTask::Ptr EventPoller::doDelayTask_l(uint64_t delay_ms, std::function<uint64_t()> task,
                                                       bool may_sync) {
    auto ret = std::make_shared<DelayTask>(std::move(task));
    auto time_line = getCurrentMillisecond() + delay_ms;
    async_first([this, time_line, ret]() { m_delay_task_map.emplace(time_line, ret); }, may_sync);
    return ret;
}

int64_t EventPoller::flushDelayTask(uint64_t now) {
    decltype(m_delay_task_map) task_copy;
    task_copy.swap(m_delay_task_map);

    for (auto it = task_copy.begin(); it != task_copy.end() && it->first <= now;) {
        uint64_t next_delay = 0;
        try {
            next_delay = (*(it->second))();
        } catch (std::exception &ex) {
            ErrorL << "Exception occurred when do delay task: " << ex.what();
        }
        if (s_loop_orphaned) {
            return -1;
        }
        if (next_delay) {
            m_delay_task_map.emplace(now + next_delay, std::move(it->second));
        }
        it = task_copy.erase(it);
        if (s_loop_orphaned) {
            return -1;
        }
    }

    task_copy.insert(m_delay_task_map.begin(), m_delay_task_map.end());
    task_copy.swap(m_delay_task_map);

    auto it = m_delay_task_map.begin();
    if (it == m_delay_task_map.end()) {
        return -1;
    }
    return it->first > now ? static_cast<int64_t>(it->first - now) : 0;
}

int64_t EventPoller::getMinDelay() {
    auto it = m_delay_task_map.begin();
    if (it == m_delay_task_map.end()) {
        return -1;
    }
    auto now = getCurrentMillisecond();
    if (it->first > now) {
        return static_cast<int64_t>(it->first - now);
    }
    return flushDelayTask(now);
}

void EventPoller::runLoop(bool blocked, bool ref_self) {
    if (!blocked) {
        m_loop_thread = std::make_unique<std::thread>([this, ref_self]() { runLoop(true, ref_self); });
        m_sem_run_started.wait();
        return;
    }

    s_loop_orphaned = false;
    if (ref_self) {
        s_current_poller = weak_from_this();
    }
    m_exit_flag = false;
    m_loop_tid.store(currentTid(), std::memory_order_release);
    m_sem_run_started.post();

    epoll_event events[kEpollBatch];
    std::vector<Poll_Record::Ptr> ready;
    std::vector<Task::Ptr> front, back;
    while (!m_exit_flag) {
        int64_t min_delay = getMinDelay();
        if (s_loop_orphaned) {
            s_current_poller.reset();
            return;
        }
        // Announce the wait before looking at the queue: a producer either
        // sees the announcement and signals, or its task is seen here.
        m_loop_sleeping.store(true, std::memory_order_seq_cst);
        bool has_tasks = hasTasks();
        int timeout = has_tasks       ? 0
                      : min_delay < 0 ? -1
                                      : static_cast<int>(std::min<int64_t>(min_delay, INT_MAX));

        onSleep();
        int ret = ::epoll_wait(m_epoll_fd, events, kEpollBatch, timeout);
        onWakeUp();
        takeTasks(front, back);

        if (ret > 0) {
            m_event_expired.clear();
            for (int i = 0; i < ret; ++i) {
                auto it = m_event_map.find(events[i].data.fd);
                if (it == m_event_map.end()) {
                    continue;
                }
                auto &record = it->second;
                int bits = fromEpoll(events[i].events, record->event);
                if (bits == 0) {
                    // Only conditions nobody asked about are pending; level
                    // triggering would report them forever, so park the fd
                    // until its interest changes.
                    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, record->fd, nullptr);
                    record->parked = true;
                    continue;
                }
                record->attach = bits;
                ready.push_back(record);
            }
        }
        // Posted tasks first, then the callbacks of this pass; a descriptor
        // that a task or an earlier callback removed is skipped.
        if (!runTasks(front, back)) {
            s_current_poller.reset();
            return;
        }
        for (auto &record : ready) {
            if (!m_event_expired.count(record->fd)) {
                try {
                    record->call_back(record->attach);
                } catch (std::exception &ex) {
                    ErrorL << "Exception occurred when do event task: " << ex.what();
                }
                if (s_loop_orphaned) {
                    s_current_poller.reset();
                    return;
                }
            }
            record.reset();
            if (s_loop_orphaned) {
                s_current_poller.reset();
                return;
            }
        }
        ready.clear();
    }
    s_current_poller.reset();
}

} // namespace toolkit
