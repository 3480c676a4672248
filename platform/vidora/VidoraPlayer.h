// The player object behind a zvn_player_handle, shared by the player engine
// (VidoraPlayer.cpp), the C interface (vidora.cpp) and the test control that
// needs the player (VidoraPlayerControl.cpp).
//
// Threading: per player a task thread (prepare, answers, events of calls) and
// a playback thread (demux ahead, decode, present on the clock); the state is
// guarded by m, which is never held while a listener is called. The player
// owns both threads; release joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VidoraControl.h"
#include "VidoraLog.h"
#include "VidoraMedia.h"
#include "vidora.h"
#include "winui.h"

namespace vidora {

// The integer option key of options, fallback when it is missing or no
// decimal number.
int64_t optionInt(const std::map<std::string, std::string> &options, const char *key, int64_t fallback);

// The player made last and not yet released: the one the test control's
// calls without a handle act on. Guarded by currentMutex().
std::mutex &currentMutex();
extern zvn_player *currentPlayer;

} // namespace vidora

struct zvn_player {
    using Clock = std::chrono::steady_clock;

    std::mutex m;
    std::condition_variable cv; // wakes the playback thread
    zvn_player_listener listener{};
    std::shared_ptr<vidora::VidoraLog> log;

    // settings, applied at the next prepare
    std::string url;
    vidora::OpenOptions open;
    std::map<std::string, std::string> options;
    bool looping = false, autoPlay = false, muted = false, openHdr = false, stereo = false,
         passthrough = false;
    bool subtitleVisible = true, recordPreRoll = false;
    // The window frames are drawn into, at the size last given.
    winui::HWND videoWindow = nullptr, subtitleWindow = nullptr;
    std::map<int32_t, std::vector<vidora::Media::Cue>> externalCues; // by track index
    int32_t windowWidth = 0, windowHeight = 0;
    float volume = 100, speed = 1;
    int64_t accurateSeekMaxMs = 30000;
    int32_t decoderType = ZVN_DECODER_HARDWARE, renderColorMode = 0, recordState = 0;
    zvn_subtitle_style currentStyle{}, defaultStyle{};
    zvn_video_color_adjustment_params color{100, 100, 100};

    // state
    int32_t state = ZVN_STATE_IDLE;
    std::atomic<uint64_t> generation{0}; // bumped by stop, a new source and release: stale work ends
    std::atomic<bool> quit{false};
    bool preparing = false;
    std::unique_ptr<vidora::Media> media; // the playback thread's once it runs
    int64_t durationMs = 0;
    std::vector<vidora::Track> tracks;
    int selected[3] = {-1, -1, -1};
    int pendingSelect[3] = {-1, -1, -1};
    int64_t totalBitrate = 0;
    zvn_video_params video{};

    // the clock: position = basePos + (now - baseTime) * speed while running
    bool running = false;
    int64_t basePos = 0;
    Clock::time_point baseTime;
    int64_t buffered = 0;
    bool eof = false;
    bool loading = false;
    struct Seek {
        bool pending = false;
        int64_t target = 0;
        bool accurate = false;
        bool silent = false;
    } seek;

    // A move to playing, announced by the playback thread so that it precedes
    // the first frame; -1 when none is due.
    int32_t announcePlayingFrom = -1;
    std::thread playThread;
    std::thread taskThread;
    std::vector<std::thread> emitters; // injected by the test control, joined by release
    int emittersRunning = 0;
    std::condition_variable emittersCv;
    std::deque<std::function<void()>> tasks;
    std::condition_variable taskCv;
    bool taskQuit = false;

    int64_t position_l(Clock::time_point now) const {
        int64_t pos = basePos;
        if (running) {
            pos += int64_t(std::chrono::duration<double, std::milli>(now - baseTime).count() * double(speed));
        }
        return durationMs > 0 ? std::min(pos, durationMs) : pos;
    }
    void rebase_l(Clock::time_point now) {
        basePos = position_l(now);
        baseTime = now;
    }

    zvn_player_listener listenerCopy() {
        std::lock_guard<std::mutex> lock(m);
        return listener;
    }

    void post(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(m);
        if (taskQuit) {
            return;
        }
        tasks.push_back(std::move(f));
        taskCv.notify_one();
    }

    void emitState(int32_t from, int32_t to) {
        if (from == to) {
            return;
        }
        log->write(vidora::VidoraLog::Info, "state " + std::to_string(from) + " -> " + std::to_string(to));
        vidora::noteEventThread();
        auto l = listenerCopy();
        if (l.on_state_changed) {
            l.on_state_changed(from, to, this);
        }
    }
    void emitError(int32_t code, const std::string &text, bool fatal) {
        log->write(vidora::VidoraLog::Error, "error " + std::to_string(code) + ": " + text);
        auto l = listenerCopy();
        if (l.on_error) {
            zvn_error_info e{code, text.c_str(), uint8_t(fatal ? 1 : 0)};
            l.on_error(&e, this);
        }
    }
    // A call made in a state that does not allow it: reported, nothing changes.
    void outOfState(const char *call) {
        int32_t st;
        {
            std::lock_guard<std::mutex> lock(m);
            st = state;
        }
        std::string text = std::string(call) + " not allowed in state " + std::to_string(st);
        post([this, text] { emitError(ZVN_ERROR_OPERATION_STATE, text, false); });
    }
    // Moves to state `to` and reports it from the task thread.
    void transition_l(int32_t to) {
        if (announcePlayingFrom >= 0) {
            // A move to playing not yet announced goes out first.
            int32_t before = announcePlayingFrom;
            announcePlayingFrom = -1;
            tasks.push_back([this, before] { emitState(before, ZVN_STATE_PLAYING); });
        }
        int32_t from = state;
        state = to;
        if (from != to) {
            tasks.push_back([this, from, to] { emitState(from, to); });
            taskCv.notify_one();
        }
    }

    void taskLoop();
    void playLoop(uint64_t gen);
    void prepareTask(uint64_t gen, vidora::OpenOptions o, int64_t startMs, bool accurate, bool autoStart);
    void stopPlayback();
    void startPlay_l(Clock::time_point now);

private:
    // The steps of one turn of the playback thread, under m (the lock given
    // is held on entry and on return).
    struct Playback;
    enum class ReadAhead { Read, Idle, Stale };
    bool announcePlaying_l(std::unique_lock<std::mutex> &lock);
    bool seek_l(std::unique_lock<std::mutex> &lock, Playback &pb, const zvn_player_listener &l);
    void applySelections_l(Playback &pb, Clock::time_point now);
    int64_t followBuffer_l(Clock::time_point now, const zvn_player_listener &l,
                           std::vector<std::function<void()>> &events);
    void presentFrames_l(Playback &pb, int64_t pos, const zvn_player_listener &l,
                         std::vector<std::function<void()>> &events);
    void drawSubtitle_l(Playback &pb, int64_t pos);
    void reportProgress_l(Playback &pb, Clock::time_point now, int64_t pos, const zvn_player_listener &l,
                          std::vector<std::function<void()>> &events);
    void checkEnd_l(int64_t pos, const zvn_player_listener &l, std::vector<std::function<void()>> &events);
    ReadAhead readAhead_l(std::unique_lock<std::mutex> &lock, Playback &pb, int64_t pos);
    void waitTurn_l(std::unique_lock<std::mutex> &lock, Clock::time_point now, const Playback &pb);
};
