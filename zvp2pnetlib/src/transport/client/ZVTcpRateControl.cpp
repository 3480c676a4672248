/*
 * Counts bytes against a budget and, once it is used up, arms a one-shot timer on the poller whose
 * callback must call restart to open the next window. Time alone does not renew a window. The free
 * functions measure a socket's unsent bytes and keep data-written notifications on one thread from
 * nesting, by a flag and a posted task.
 */
#include "transport/client/ZVTcpRateControl.h"

#include <chrono>

namespace ZVN {

namespace {
thread_local bool t_in_data_written = false;
}

int64_t ZVTcpRateWindow::now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ZVTcpRateWindow::add(uint64_t budget, uint64_t bytes) {
    count += bytes;
    if (start == 0) {
        start = now();
    }
    return count >= budget;
}

uint64_t ZVTcpRateWindow::restMs() const {
    // With start 5000 and now 5300 the wait is 700 ms; at 7000 the window is long over and the
    // wait is 1 ms.
    int64_t rest = start + kWindowMs - now();
    return rest < 1 ? 1 : static_cast<uint64_t>(rest);
}

void ZVTcpRateWindow::restart() {
    count = 0;
    start = now();
    paused = false;
}

namespace {
void runAfter(const std::shared_ptr<toolkit::EventPoller> &poller, uint64_t ms, std::function<void()> task) {
    poller->doDelayTask(ms, [task = std::move(task)]() -> uint64_t {
        task();
        return 0;
    });
}
} // namespace

void ZVTcpRateWindow::onRecv(uint64_t budget, uint64_t bytes, const std::shared_ptr<toolkit::Socket> &sock,
                             const std::shared_ptr<toolkit::EventPoller> &poller,
                             std::function<void()> resume) {
    if (budget == 0 || !sock || !poller || !add(budget, bytes)) {
        return;
    }
    sock->enableRecv(false);
    runAfter(poller, restMs(), std::move(resume));
}

bool ZVTcpRateWindow::onSent(uint64_t budget, uint64_t bytes,
                             const std::shared_ptr<toolkit::EventPoller> &poller,
                             std::function<void()> resume) {
    // add runs before the paused test, so bytes sent during a pause are counted but arm no second
    // timer. A zero budget skips the counting.
    if (budget == 0 || !poller || !add(budget, bytes) || paused) {
        return false;
    }
    paused = true;
    runAfter(poller, restMs(), std::move(resume));
    return true;
}

uint64_t queuedBytes(const std::shared_ptr<toolkit::Socket> &sock, uint64_t written) {
    if (!sock) {
        return 0;
    }
    uint64_t total = sock->getSendTotalBytes();
    // Clamped, since the unsigned difference would wrap to a huge size if written were ahead.
    return total > written ? total - written : 0;
}

bool socketBusy(const std::shared_ptr<toolkit::Socket> &sock) {
    return !sock || !sock->alive() || sock->isSocketBusy();
}

void reportDataWritten(const std::shared_ptr<toolkit::EventPoller> &poller, std::function<void()> notify) {
    if (!t_in_data_written) {
        t_in_data_written = true;
        notify();
        t_in_data_written = false;
        return;
    }
    if (poller) {
        // The false argument forces queueing even on the poller's own thread, where running at
        // once would nest the call.
        poller->async(
            [notify = std::move(notify)]() {
                // Runs from the queue, outside any notification.
                t_in_data_written = true;
                notify();
                t_in_data_written = false;
            },
            false);
    }
}

} // namespace ZVN
