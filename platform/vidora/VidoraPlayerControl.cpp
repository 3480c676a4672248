// The test control that needs the player itself (vidora_control.h): event
// emitters on threads of their own and injected events.
#include <chrono>
#include <thread>

#include "VidoraPlayer.h"
#include "vidora_control.h"

using namespace vidora;
using Clock = zvn_player::Clock;

extern "C" {

int vidora_control_start_emitters(zvn_player_handle h, int threads, int count, int64_t first,
                                  int intervalUs) {
    std::lock_guard<std::mutex> current(currentMutex());
    h = h ? h : currentPlayer;
    if (!h || threads <= 0 || count < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(h->m);
    if (h->quit.load()) {
        return -1;
    }
    h->emittersRunning += threads;
    Clock::time_point base =
        Clock::now(); // one schedule for all: event i of each is due at base + (i + 1) * interval
    for (int t = 0; t < threads; ++t) {
        h->emitters.emplace_back([h, t, count, first, intervalUs, base] {
            Clock::time_point next = base;
            // The table is given once, right after creation: one copy serves the run.
            zvn_player_listener l = h->listenerCopy();
            noteEventThread();
            for (int i = 0; i < count && !h->quit.load(); ++i) {
                if (intervalUs > 0) {
                    next += std::chrono::microseconds(intervalUs);
                    std::this_thread::sleep_until(next);
                }
                if (l.on_position) {
                    l.on_position(int32_t(uint32_t(first + int64_t(t) * count + i)), h);
                }
            }
            std::lock_guard<std::mutex> done(h->m);
            if (--h->emittersRunning == 0) {
                h->emittersCv.notify_all();
            }
        });
    }
    return 0;
}

void vidora_control_join_emitters(zvn_player_handle h) {
    // Holding the current-player lock keeps release (which takes it first)
    // from ending the player meanwhile.
    std::lock_guard<std::mutex> current(currentMutex());
    h = h ? h : currentPlayer;
    if (!h) {
        return;
    }
    std::unique_lock<std::mutex> lock(h->m);
    h->emittersCv.wait(lock, [h] { return h->emittersRunning == 0; });
}

void vidora_control_raise_subtitle_codec(zvn_player_handle h, int32_t code) {
    std::lock_guard<std::mutex> current(currentMutex());
    h = h ? h : currentPlayer;
    if (!h) {
        return;
    }
    zvn_player_listener l = h->listenerCopy();
    if (l.on_subtitle_codec) {
        l.on_subtitle_codec("", code, h);
    }
}

} // extern "C"
