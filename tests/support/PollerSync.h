// Runs a function on a poller's thread and waits for it: P2P objects are
// made, driven and released on their own poller.
#pragma once

#include <condition_variable>
#include <mutex>

#include "Poller/EventPoller.h"

template <typename F> void onPoller(const toolkit::EventPoller::Ptr &poller, F fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    poller->async([&] {
        fn();
        std::lock_guard<std::mutex> lk(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return done; });
}
