// The byte budget per one-second window of one direction of a TCP endpoint,
// and the guard that keeps data-written notifications from nesting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Network/Socket.h"
#include "Poller/EventPoller.h"

namespace ZVN {

class ZVTcpRateWindow {
public:
    static constexpr int64_t kWindowMs = 1000;
    static int64_t now();

    // Counts bytes; true when the window's budget is now used up.
    bool add(uint64_t budget, uint64_t bytes);
    // Ms until the window's end, at least 1.
    uint64_t restMs() const;
    // A new window opens at this moment.
    void restart();

    // Receive side: counts bytes; at the budget reading stops and resume runs
    // at the window's end (it restarts the window and reads again).
    void onRecv(uint64_t budget, uint64_t bytes, const std::shared_ptr<toolkit::Socket> &sock,
                const std::shared_ptr<toolkit::EventPoller> &poller, std::function<void()> resume);
    // Send side: counts bytes the socket accepted; true when sending has just
    // paused, and resume is armed for the window's end.
    bool onSent(uint64_t budget, uint64_t bytes, const std::shared_ptr<toolkit::EventPoller> &poller,
                std::function<void()> resume);

    uint64_t count = 0;
    int64_t start = 0; // 0 until the first byte
    bool paused = false;
};

// Bytes handed to the socket and not yet reported written (0 without one).
uint64_t queuedBytes(const std::shared_ptr<toolkit::Socket> &sock, uint64_t written);
// True without a live socket, else while it cannot take more.
bool socketBusy(const std::shared_ptr<toolkit::Socket> &sock);

// Calls notify at once unless a data-written notification already runs on
// this thread; then it is posted to poller and runs later (notify holds its
// object weakly).
void reportDataWritten(const std::shared_ptr<toolkit::EventPoller> &poller, std::function<void()> notify);

} // namespace ZVN
