// The player: a task thread (prepare, answers, events of calls) and a playback
// thread (demux ahead, decode, present on the clock) per player.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "VidoraControl.h"
#include "VidoraLog.h"
#include "VidoraMedia.h"
#include "vidora.h"
#include "winui.h"
#include "vidora_control.h"

extern "C" {
#include <libavutil/avutil.h>
}

using namespace vidora;
using Clock = std::chrono::steady_clock;

namespace {

int64_t optionInt(const std::map<std::string, std::string> &options, const char *key, int64_t fallback) {
    auto it = options.find(key);
    if (it == options.end()) {
        return fallback;
    }
    char *end = nullptr;
    long long v = strtoll(it->second.c_str(), &end, 10);
    return end && *end == '\0' && end != it->second.c_str() ? v : fallback;
}

// Release callbacks of the "later" mode run here, one after another.
class LaterThread {
public:
    static LaterThread &instance() {
        static LaterThread *t = new LaterThread(); // never destroyed
        return *t;
    }
    void post(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(f));
        m_cv.notify_one();
    }

private:
    LaterThread() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_cv.wait(lock, [&] { return !m_jobs.empty(); });
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
};

// The player made last and not yet released: the one the test control's
// calls without a handle act on.
std::mutex &currentMutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}
zvn_player *currentPlayer = nullptr;

} // namespace

struct zvn_player {
    std::mutex m;
    std::condition_variable cv; // wakes the playback thread
    zvn_player_listener listener{};
    std::shared_ptr<VidoraLog> log;

    // settings, applied at the next prepare
    std::string url;
    OpenOptions open;
    std::map<std::string, std::string> options;
    bool looping = false, autoPlay = false, muted = false, openHdr = false, stereo = false,
         passthrough = false;
    bool subtitleVisible = true, recordPreRoll = false;
    // The window frames are drawn into, at the size last given.
    winui::HWND videoWindow = nullptr, subtitleWindow = nullptr;
    std::map<int32_t, std::vector<Media::Cue>> externalCues; // by track index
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
    std::unique_ptr<Media> media; // the playback thread's once it runs
    int64_t durationMs = 0;
    std::vector<Track> tracks;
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
        log->write(VidoraLog::Info, "state " + std::to_string(from) + " -> " + std::to_string(to));
        noteEventThread();
        auto l = listenerCopy();
        if (l.on_state_changed) {
            l.on_state_changed(from, to, this);
        }
    }
    void emitError(int32_t code, const std::string &text, bool fatal) {
        log->write(VidoraLog::Error, "error " + std::to_string(code) + ": " + text);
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
    void prepareTask(uint64_t gen, OpenOptions o, int64_t startMs, bool accurate, bool autoStart);
    void stopPlayback();
    void startPlay_l(Clock::time_point now);
};

namespace {

struct InterruptContext {
    zvn_player *p;
    uint64_t gen;
};

int interrupted(void *opaque) {
    auto *c = static_cast<InterruptContext *>(opaque);
    return c->p->quit.load() || c->p->generation.load() != c->gen;
}

} // namespace

void zvn_player::taskLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m);
            taskCv.wait(lock, [&] { return !tasks.empty() || taskQuit; });
            if (tasks.empty()) {
                return;
            }
            job = std::move(tasks.front());
            tasks.pop_front();
        }
        job();
    }
}

void zvn_player::stopPlayback() {
    // Caller holds no lock. Ends the playback thread of the current media.
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(m);
        generation++;
        cv.notify_all();
        t = std::move(playThread);
    }
    if (t.joinable()) {
        t.join();
    }
    std::lock_guard<std::mutex> lock(m);
    media.reset();
    running = false;
    preparing = false;
}

void zvn_player::startPlay_l(Clock::time_point now) {
    if (state == ZVN_STATE_COMPLETED) {
        seek = Seek{true, 0, false, true};
    }
    baseTime = now;
    running = true;
    if (state != ZVN_STATE_PLAYING) {
        announcePlayingFrom = state;
        state = ZVN_STATE_PLAYING;
    }
    cv.notify_all();
}

void zvn_player::prepareTask(uint64_t gen, OpenOptions o, int64_t startMs, bool accurate, bool autoStart) {
    zvn_player_listener l0 = listenerCopy();
    if (l0.on_loading_begin) {
        l0.on_loading_begin(this);
    }
    int32_t error = 0;
    std::string text;
    std::unique_ptr<Media> md = Media::open(
        o, log, [this, gen] { return quit.load() || generation.load() != gen; }, error, text);
    std::unique_lock<std::mutex> lock(m);
    if (generation.load() != gen || quit) {
        return; // stopped or released meanwhile
    }
    preparing = false;
    if (!md) {
        int32_t from = state;
        state = ZVN_STATE_ERROR;
        zvn_player_listener l = listener;
        lock.unlock();
        if (l.on_loading_end) {
            l.on_loading_end(this);
        }
        emitError(error ? error : ZVN_ERROR_INTERNAL, text, true);
        emitState(from, ZVN_STATE_ERROR);
        return;
    }
    media = std::move(md);
    durationMs = media->durationMs();
    tracks = media->tracks();
    externalCues.clear();
    totalBitrate = media->totalBitrate();
    for (int t = 0; t < 3; ++t) {
        selected[t] = media->selected(t);
        pendingSelect[t] = -1;
    }
    video = {};
    if (selected[0] >= 0) {
        const Track &v = tracks[selected[0]];
        video = {v.width, v.height, v.rotation};
    }
    basePos = std::max<int64_t>(0, startMs);
    buffered = 0;
    eof = false;
    running = false;
    seek = startMs > 0 ? Seek{true, startMs, accurate, true} : Seek{};
    int32_t from = state;
    state = ZVN_STATE_PREPARED;
    bool play = autoPlay || autoStart;
    bool autoStarted = autoPlay && !autoStart;
    std::vector<zvn_track_info> records;
    for (const Track &t : tracks) {
        records.push_back(
            t.record(t.index == selected[0] || t.index == selected[1] || t.index == selected[2]));
    }
    zvn_media_info info{totalBitrate, records.data(), int32_t(records.size())};
    Track subtitle = selected[2] >= 0 ? tracks[size_t(selected[2])] : Track{};
    zvn_player_listener l = listener;
    playThread = std::thread([this, gen] { playLoop(gen); });
    lock.unlock();

    if (l.on_media_info) {
        l.on_media_info(&info, this);
    }
    if (l.on_loading_end) {
        l.on_loading_end(this);
    }
    if (l.on_stream_prepared) {
        l.on_stream_prepared(this);
    }
    if (subtitle.type == ZVN_STREAM_SUBTITLE && l.on_subtitle_codec) {
        l.on_subtitle_codec(subtitle.codecName.c_str(), subtitle.codecId, this);
    }
    emitState(from, ZVN_STATE_PREPARED);
    if (play) {
        lock.lock();
        if (generation.load() == gen && state == ZVN_STATE_PREPARED) {
            lock.unlock();
            if (autoStarted && l.on_auto_play_start) {
                l.on_auto_play_start(this);
            }
            lock.lock();
            if (generation.load() == gen && state == ZVN_STATE_PREPARED) {
                startPlay_l(Clock::now());
            }
        }
    }
}

void zvn_player::playLoop(uint64_t gen) {
    std::vector<int64_t> frames;
    size_t presented = 0;
    std::vector<Media::Cue> cues;
    std::vector<Media::SizeChange> sizeChanges;
    std::string drawnCue;
    bool cueDrawn = false;
    bool firstFrameSent = false;
    Clock::time_point nextPositionEvent = Clock::now();
    Clock::time_point lastSpeedAt = Clock::now();
    int64_t lastBytes = 0;
    std::unique_lock<std::mutex> lock(m);
    Media *md = media.get();
    while (!quit && generation.load() == gen) {
        Clock::time_point now = Clock::now();
        zvn_player_listener l = listener;
        noteEventThread();
        if (announcePlayingFrom >= 0) {
            int32_t from = announcePlayingFrom;
            announcePlayingFrom = -1;
            lock.unlock();
            emitState(from, ZVN_STATE_PLAYING);
            lock.lock();
            continue;
        }
        if (seek.pending) {
            Seek s = seek;
            seek.pending = false;
            int64_t maxMs = accurateSeekMaxMs;
            int64_t buf = 0;
            lock.unlock();
            if (!s.silent && l.on_seek_start) {
                l.on_seek_start(s.accurate, this);
            }
            bool atEnd = false;
            int64_t landing = md->seek(s.target, s.accurate, maxMs, frames, buf, atEnd);
            presented = 0;
            sizeChanges.clear();
            log->write(VidoraLog::Info,
                       "seek " + std::to_string(s.target) + " landed " + std::to_string(landing));
            lock.lock();
            if (quit || generation.load() != gen) {
                break;
            }
            basePos = landing;
            baseTime = Clock::now();
            buffered = std::max(buf, landing);
            eof = atEnd;
            if (!s.silent && l.on_seek_completed) {
                lock.unlock();
                l.on_seek_completed(s.accurate, this);
                lock.lock();
            }
            continue;
        }
        for (int t = 0; t < 2; ++t) {
            if (pendingSelect[t] >= 0) {
                int idx = pendingSelect[t];
                pendingSelect[t] = -1;
                int32_t err = 0;
                if (md->select(t, idx, err)) {
                    selected[t] = idx;
                    // Resume the new stream where the clock is.
                    seek = Seek{true, position_l(now), false, true};
                }
            }
        }
        int64_t pos = position_l(now);
        std::vector<std::function<void()>> events;
        if (state == ZVN_STATE_PLAYING && !eof && pos > buffered) {
            // Data has not come: the clock waits for it.
            basePos = buffered;
            baseTime = now;
            pos = buffered;
            if (!loading) {
                loading = true;
                if (l.on_loading_begin) {
                    events.push_back([l, this] { l.on_loading_begin(this); });
                }
            }
        } else if (loading && (eof || buffered - pos >= 200)) {
            loading = false;
            if (l.on_loading_end) {
                events.push_back([l, this] { l.on_loading_end(this); });
            }
        }
        if (state == ZVN_STATE_PLAYING) {
            while (presented < frames.size() && frames[presented] <= pos) {
                if (videoWindow) {
                    winui::PresentVideoFrame(videoWindow, windowWidth, windowHeight, frames[presented]);
                }
                ++presented;
                if (!firstFrameSent) {
                    firstFrameSent = true;
                    if (l.on_first_frame) {
                        events.push_back([l, this] { l.on_first_frame(this); });
                    }
                    zvn_video_params vp = video;
                    if (vp.width > 0 && l.on_video_size) {
                        events.push_back(
                            [l, this, vp] { l.on_video_size(vp.width, vp.height, vp.rotation, this); });
                    }
                }
            }
            // A new video size is reported when its first frame is shown.
            while (!sizeChanges.empty() && sizeChanges.front().atMs <= pos) {
                video.width = sizeChanges.front().width;
                video.height = sizeChanges.front().height;
                sizeChanges.erase(sizeChanges.begin());
                zvn_video_params vp = video;
                if (l.on_video_size) {
                    events.push_back(
                        [l, this, vp] { l.on_video_size(vp.width, vp.height, vp.rotation, this); });
                }
            }
            if (presented > 64) {
                frames.erase(frames.begin(), frames.begin() + long(presented));
                presented = 0;
            }
            // The cue on screen at pos (shifted by the style's offset), drawn
            // when it or the visibility changes.
            if (subtitleWindow) {
                const int64_t at = pos - int64_t(currentStyle.offset_ms);
                std::string text;
                auto external = externalCues.find(selected[ZVN_STREAM_SUBTITLE]);
                for (const Media::Cue &c : external != externalCues.end() ? external->second : cues) {
                    if (c.startMs <= at && at < c.endMs) {
                        text = c.text;
                    }
                }
                if (!subtitleVisible) {
                    text.clear();
                }
                if (text != drawnCue || !cueDrawn) {
                    winui::PresentSubtitleText(subtitleWindow, text.c_str());
                    drawnCue = text;
                    cueDrawn = true;
                }
            }
            if (now >= nextPositionEvent) {
                int64_t interval = std::max<int64_t>(10, optionInt(options, "timerInterval", 500));
                nextPositionEvent = now + std::chrono::milliseconds(interval);
                int32_t p32 = int32_t(pos), b32 = int32_t(buffered);
                if (l.on_position) {
                    events.push_back([l, this, p32] { l.on_position(p32, this); });
                }
                if (l.on_buffer_position) {
                    events.push_back([l, this, b32] { l.on_buffer_position(b32, this); });
                }
                // Bytes of packets read per second since the last report.
                double seconds = std::chrono::duration<double>(now - lastSpeedAt).count();
                float bytesPerSecond =
                    seconds > 0 ? float(double(md->bytesRead() - lastBytes) / seconds) : 0.0f;
                lastSpeedAt = now;
                lastBytes = md->bytesRead();
                if (l.on_download_speed) {
                    events.push_back(
                        [l, this, bytesPerSecond] { l.on_download_speed(bytesPerSecond, this); });
                }
            }
            int64_t end = durationMs > 0 ? durationMs : buffered;
            if (eof && pos >= end) {
                if (looping) {
                    seek = Seek{true, 0, false, true};
                } else {
                    basePos = end;
                    running = false;
                    state = ZVN_STATE_COMPLETED;
                    events.push_back([l, this] {
                        if (l.on_completed) {
                            l.on_completed(this);
                        }
                        emitState(ZVN_STATE_PLAYING, ZVN_STATE_COMPLETED);
                    });
                }
            }
        }
        if (!events.empty()) {
            lock.unlock();
            for (auto &e : events) {
                e();
            }
            lock.lock();
            continue;
        }
        int64_t ahead = std::max<int64_t>({optionInt(options, "maxBufferDuration", 1500),
                                           optionInt(options, "highLevelBufferDuration", 1500), 500});
        bool active = state == ZVN_STATE_PLAYING || state == ZVN_STATE_PAUSED || state == ZVN_STATE_PREPARED;
        if (active && !eof && buffered - pos < ahead) {
            lock.unlock();
            int64_t ptsMs = -1;
            int r = md->readOne(ptsMs, frames);
            for (Media::Cue &c : md->takeCues()) {
                cues.push_back(std::move(c));
            }
            for (const Media::SizeChange &c : md->takeSizeChanges()) {
                sizeChanges.push_back(c);
            }
            lock.lock();
            if (generation.load() != gen) {
                break;
            }
            if (r == 0) {
                eof = true;
            } else if (r < 0) {
                eof = true;
                int32_t from = state;
                state = ZVN_STATE_ERROR;
                running = false;
                lock.unlock();
                emitError(-r, "reading the source failed", true);
                emitState(from, ZVN_STATE_ERROR);
                lock.lock();
            } else if (ptsMs >= 0) {
                buffered = std::max(buffered, ptsMs);
            }
            continue;
        }
        Clock::time_point wake = now + std::chrono::milliseconds(10);
        if (state == ZVN_STATE_PLAYING) {
            wake = std::min(wake, nextPositionEvent);
        } else {
            wake = now + std::chrono::milliseconds(200);
        }
        cv.wait_until(lock, wake);
    }
}

// ---------------------------------------------------------------------------
// The C interface.

namespace {

bool validHandle(zvn_player_handle h) {
    return h != nullptr;
}

std::string text(const char *s) {
    return s ? s : "";
}

} // namespace

extern "C" {

const char *zvn_player_get_version(void) {
    logCall("zvn_player_get_version");
    static const std::string *version =
        new std::string(std::string("vidora 1.0.0 (FFmpeg ") + av_version_info() + ")");
    return version->c_str();
}

void zvn_player_create(zvn_player_handle *out, zvn_player_type type, zvn_log_config cfg) {
    logCall("zvn_player_create", type, cfg.log_dir, cfg.log_file_basename, cfg.max_size, cfg.log_level);
    if (!out) {
        return;
    }
    *out = nullptr;
    if (control().failCreates.load() > 0) {
        control().failCreates--;
        return;
    }
    auto *p = new zvn_player();
    p->log = VidoraLog::open(text(cfg.log_dir), text(cfg.log_file_basename), cfg.log_level, cfg.max_size);
    VidoraLog::routeFfmpeg(p->log);
    p->log->write(VidoraLog::Info, "player created, type " + std::to_string(type));
    p->taskThread = std::thread([p] { p->taskLoop(); });
    control().livePlayers++;
    {
        std::lock_guard<std::mutex> lock(currentMutex());
        currentPlayer = p;
    }
    *out = p;
}

void zvn_player_release(zvn_player_handle *handle, zvn_release_callback callback, void *context) {
    logCall("zvn_player_release");
    if (!handle || !*handle) {
        return;
    }
    zvn_player *p = *handle;
    {
        std::lock_guard<std::mutex> lock(currentMutex());
        if (currentPlayer == p) {
            currentPlayer = nullptr;
        }
    }
    p->quit = true;
    std::vector<std::thread> emitters;
    {
        std::lock_guard<std::mutex> lock(p->m);
        emitters.swap(p->emitters);
    }
    for (std::thread &t : emitters) {
        t.join();
    }
    p->stopPlayback();
    int mode = control().releaseMode.load();
    auto callBack = [callback, context] {
        control().releaseCallbacks++;
        if (callback) {
            callback(context);
        }
    };
    *handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(p->m);
        p->tasks.clear();
        if (mode == VIDORA_RELEASE_ON_LIBRARY_THREAD) {
            p->tasks.push_back(callBack);
        }
        p->taskQuit = true;
        p->taskCv.notify_all();
    }
    p->taskThread.join();
    p->log->write(VidoraLog::Info, "player released");
    VidoraLog::unrouteFfmpeg(p->log.get());
    delete p;
    control().livePlayers--;
    if (mode == VIDORA_RELEASE_INSIDE_CALL) {
        callBack();
    } else if (mode == VIDORA_RELEASE_LATER) {
        LaterThread::instance().post(callBack);
    }
}

void zvn_player_set_player_event_listener(zvn_player_handle h, zvn_player_listener listener) {
    logCall("zvn_player_set_player_event_listener");
    if (!validHandle(h)) {
        return;
    }
    std::lock_guard<std::mutex> lock(h->m);
    h->listener = listener;
}

void zvn_player_log(zvn_player_handle h, const char *t) {
    logCall("zvn_player_log", t);
    if (h) {
        h->log->write(VidoraLog::Info, text(t));
    }
}

void zvn_player_set_data_source(zvn_player_handle h, const char *url) {
    logCall("zvn_player_set_data_source", url);
    if (!h) {
        return;
    }
    int32_t st;
    {
        std::lock_guard<std::mutex> lock(h->m);
        st = h->state;
    }
    if (st == ZVN_STATE_PREPARED || st == ZVN_STATE_PLAYING || st == ZVN_STATE_PAUSED) {
        h->outOfState("set_data_source");
        return;
    }
    h->stopPlayback();
    std::lock_guard<std::mutex> lock(h->m);
    h->url = text(url);
    h->basePos = 0;
    h->durationMs = 0;
    h->tracks.clear();
    h->externalCues.clear();
    for (int &sel : h->selected) {
        sel = -1;
    }
    h->video = {};
    h->transition_l(h->url.empty() ? ZVN_STATE_IDLE : ZVN_STATE_INITIALIZED);
}

static void prepareImpl(zvn_player_handle h, int64_t seekValue, zvn_seek_type seekType, bool autoStart) {
    std::lock_guard<std::mutex> lock(h->m);
    if (h->preparing ||
        (h->state != ZVN_STATE_INITIALIZED && h->state != ZVN_STATE_STOPPED && h->state != ZVN_STATE_ERROR) ||
        h->url.empty()) {
        std::string text = "prepare not allowed in state " + std::to_string(h->state);
        int32_t code = h->url.empty() ? ZVN_ERROR_SOURCE_NO_DATA_SOURCE : ZVN_ERROR_OPERATION_STATE;
        h->tasks.push_back([h, code, text] { h->emitError(code, text, false); });
        h->taskCv.notify_one();
        return;
    }
    OpenOptions o = h->open;
    o.url = h->url;
    o.httpProxy = h->options.count("http_proxy") ? h->options["http_proxy"] : "";
    o.disableAudio = optionInt(h->options, "disableAudio", 0) != 0;
    o.disableVideo = optionInt(h->options, "disableVideo", 0) != 0;
    h->preparing = true;
    uint64_t gen = h->generation.load();
    h->tasks.push_back([h, gen, o, seekValue, seekType, autoStart] {
        h->prepareTask(gen, o, seekValue, seekType == ZVN_SEEK_ACCURATE, autoStart);
    });
    h->taskCv.notify_one();
}

void zvn_player_prepare(zvn_player_handle h, int64_t seekValue, zvn_seek_type seekType) {
    logCall("zvn_player_prepare", seekValue, seekType);
    if (h) {
        prepareImpl(h, seekValue, seekType, false);
    }
}

void zvn_player_play(zvn_player_handle h) {
    logCall("zvn_player_play");
    if (!h) {
        return;
    }
    std::unique_lock<std::mutex> lock(h->m);
    int32_t st = h->state;
    if (st == ZVN_STATE_PLAYING) {
        return;
    }
    if (st != ZVN_STATE_PREPARED && st != ZVN_STATE_PAUSED && st != ZVN_STATE_COMPLETED) {
        lock.unlock();
        h->outOfState("play");
        return;
    }
    h->startPlay_l(Clock::now());
}

void zvn_player_pause(zvn_player_handle h) {
    logCall("zvn_player_pause");
    if (!h) {
        return;
    }
    std::unique_lock<std::mutex> lock(h->m);
    if (h->state == ZVN_STATE_PAUSED) {
        return;
    }
    if (h->state != ZVN_STATE_PLAYING) {
        lock.unlock();
        h->outOfState("pause");
        return;
    }
    h->rebase_l(Clock::now());
    h->running = false;
    h->transition_l(ZVN_STATE_PAUSED);
    h->cv.notify_all();
}

void zvn_player_stop(zvn_player_handle h) {
    logCall("zvn_player_stop");
    if (!h) {
        return;
    }
    int32_t st;
    {
        std::lock_guard<std::mutex> lock(h->m);
        st = h->state;
    }
    if (st < ZVN_STATE_PREPARED || st == ZVN_STATE_STOPPED) {
        if (st != ZVN_STATE_STOPPED) {
            h->outOfState("stop");
        }
        return;
    }
    h->stopPlayback();
    std::lock_guard<std::mutex> lock(h->m);
    h->basePos = 0;
    h->transition_l(ZVN_STATE_STOPPED);
}

void zvn_player_restart(zvn_player_handle h) {
    logCall("zvn_player_restart");
    if (!h) {
        return;
    }
    std::unique_lock<std::mutex> lock(h->m);
    int32_t st = h->state;
    if (st == ZVN_STATE_STOPPED || st == ZVN_STATE_ERROR) {
        lock.unlock();
        prepareImpl(h, 0, ZVN_SEEK_KEYFRAME, true);
        return;
    }
    if (st < ZVN_STATE_PREPARED) {
        lock.unlock();
        h->outOfState("restart");
        return;
    }
    h->seek = zvn_player::Seek{true, 0, false, true};
    h->basePos = 0;
    h->startPlay_l(Clock::now());
}

void zvn_player_seek_to(zvn_player_handle h, int64_t position, bool accurate) {
    logCall("zvn_player_seek_to", position, accurate);
    if (!h) {
        return;
    }
    std::unique_lock<std::mutex> lock(h->m);
    int32_t st = h->state;
    if (st < ZVN_STATE_PREPARED || st == ZVN_STATE_STOPPED || st == ZVN_STATE_ERROR) {
        lock.unlock();
        h->outOfState("seek_to");
        return;
    }
    int64_t target = std::clamp<int64_t>(position, 0, h->durationMs > 0 ? h->durationMs : INT64_MAX);
    // The position moves when the seek has landed.
    h->seek = zvn_player::Seek{true, target, accurate, false};
    if (st == ZVN_STATE_COMPLETED) {
        h->transition_l(ZVN_STATE_PAUSED);
    }
    h->cv.notify_all();
}

void zvn_player_set_accurate_seek_max_interval(zvn_player_handle h, int64_t interval) {
    logCall("zvn_player_set_accurate_seek_max_interval", interval);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->accurateSeekMaxMs = std::max<int64_t>(0, interval);
    }
}

void zvn_player_set_volume(zvn_player_handle h, float volume) {
    logCall("zvn_player_set_volume", volume);
    if (h && volume == volume) {
        std::lock_guard<std::mutex> lock(h->m);
        h->volume = std::clamp(volume, 0.0f, 100.0f);
    }
}

void zvn_player_set_playback_speed(zvn_player_handle h, float speed) {
    logCall("zvn_player_set_playback_speed", speed);
    if (!h || !(speed > 0.0f && speed <= 16.0f)) {
        if (h) {
            h->post([h, speed] {
                h->emitError(ZVN_ERROR_OPERATION_ARGUMENT, "speed out of range: " + std::to_string(speed),
                             false);
            });
        }
        return;
    }
    std::lock_guard<std::mutex> lock(h->m);
    h->rebase_l(Clock::now());
    h->speed = speed;
    h->cv.notify_all();
}

#define VIDORA_SETTER(name, field, type)                                                                     \
    void zvn_player_##name(zvn_player_handle h, type v) {                                                    \
        logCall("zvn_player_" #name, v);                                                                     \
        if (h) {                                                                                             \
            std::lock_guard<std::mutex> lock(h->m);                                                          \
            h->field = v;                                                                                    \
        }                                                                                                    \
    }
#define VIDORA_GETTER(name, field, type, none)                                                               \
    type zvn_player_##name(zvn_player_handle h) {                                                            \
        logCall("zvn_player_" #name);                                                                        \
        if (!h) {                                                                                            \
            return none;                                                                                     \
        }                                                                                                    \
        std::lock_guard<std::mutex> lock(h->m);                                                              \
        return h->field;                                                                                     \
    }

VIDORA_SETTER(set_looping, looping, bool)
VIDORA_SETTER(set_mute, muted, bool)
VIDORA_SETTER(set_auto_play, autoPlay, bool)
VIDORA_SETTER(set_open_hdr, openHdr, bool)
VIDORA_SETTER(set_stereo, stereo, bool)
VIDORA_SETTER(set_audio_passthrough, passthrough, bool)
VIDORA_SETTER(set_render_color_mode, renderColorMode, int32_t)
VIDORA_SETTER(set_decoder_type, decoderType, int32_t)
VIDORA_SETTER(set_timeout, open.timeoutMs, int32_t)
VIDORA_SETTER(set_max_probe_size, open.probeSize, int32_t)
VIDORA_SETTER(set_reconnect, open.reconnect, bool)
VIDORA_SETTER(subtitle_visibility, subtitleVisible, bool)
VIDORA_GETTER(get_current_total_duration, durationMs, int64_t, 0)
VIDORA_GETTER(get_current_state, state, int32_t, ZVN_STATE_IDLE)
VIDORA_GETTER(get_current_volume, volume, float, 0.0f)
VIDORA_GETTER(get_current_playback_speed, speed, float, 0.0f)
VIDORA_GETTER(get_open_hdr, openHdr, bool, false)
VIDORA_GETTER(get_render_color_mode, renderColorMode, int32_t, 0)
VIDORA_GETTER(get_subtitle_enabled, subtitleVisible, bool, false)
VIDORA_GETTER(is_audio_passthrough_track, passthrough, bool, false)
VIDORA_GETTER(get_record_state, recordState, int32_t, 0)
VIDORA_GETTER(get_current_video_params, video, zvn_video_params, zvn_video_params{})
VIDORA_GETTER(get_subtitle_current_setting, currentStyle, zvn_subtitle_style, zvn_subtitle_style{})
VIDORA_GETTER(get_subtitle_default_setting, defaultStyle, zvn_subtitle_style, zvn_subtitle_style{})
VIDORA_GETTER(get_adjust_video_color, color, zvn_video_color_adjustment_params,
              zvn_video_color_adjustment_params{})

int64_t zvn_player_get_current_position(zvn_player_handle h) {
    logCall("zvn_player_get_current_position");
    if (!h) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(h->m);
    return h->position_l(h->running ? Clock::now() : Clock::time_point());
}

bool zvn_player_get_is_support_hdr(zvn_player_handle h) {
    logCall("zvn_player_get_is_support_hdr");
    return false && h; // the stand-in renders nothing, so no HDR output
}

zvn_render_mode zvn_player_get_video_dynamic_range(zvn_player_handle h) {
    logCall("zvn_player_get_video_dynamic_range");
    if (!h) {
        return ZVN_RENDER_SDR;
    }
    std::lock_guard<std::mutex> lock(h->m);
    int v = h->selected[0];
    return v >= 0 && v < int(h->tracks.size()) ? h->tracks[v].hdrType : ZVN_RENDER_SDR;
}

void zvn_player_set_refer(zvn_player_handle h, const char *referer) {
    logCall("zvn_player_set_refer", referer);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->open.referer = text(referer);
    }
}

void zvn_player_set_user_agent(zvn_player_handle h, const char *ua) {
    logCall("zvn_player_set_user_agent", ua);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->open.userAgent = text(ua);
    }
}

void zvn_player_set_option(zvn_player_handle h, const char *key, const char *value) {
    logCall("zvn_player_set_option", key, value);
    if (h && key) {
        std::lock_guard<std::mutex> lock(h->m);
        h->options[key] = text(value);
    }
}

void zvn_player_set_dns_resolve(zvn_player_handle h, const char *host, const char *address) {
    logCall("zvn_player_set_dns_resolve", host, address);
    if (h && host) {
        std::lock_guard<std::mutex> lock(h->m);
        h->options[std::string("dns:") + host] = text(address);
    }
}

void zvn_player_remove_all_custom_http_header(zvn_player_handle h) {
    logCall("zvn_player_remove_all_custom_http_header");
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->open.headers.clear();
    }
}

void zvn_player_add_custom_http_header(zvn_player_handle h, const char *header) {
    logCall("zvn_player_add_custom_http_header", header);
    if (h && header) {
        std::lock_guard<std::mutex> lock(h->m);
        h->open.headers.emplace_back(header);
    }
}

void zvn_player_set_http_range_optimize(zvn_player_handle h, bool enabled) {
    logCall("zvn_player_set_http_range_optimize", enabled);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->options["httpRangeOptimize"] = enabled ? "1" : "0";
    }
}

void zvn_player_set_disk_cache_config(zvn_player_handle h, zvn_disk_cache_config c) {
    logCall("zvn_player_set_disk_cache_config", c.enable != 0, c.directory, c.max_size_bytes);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->options["diskCache"] = c.enable ? "1" : "0";
    }
}

int32_t zvn_player_get_current_stream_pid(zvn_player_handle h, zvn_stream_type type) {
    logCall("zvn_player_get_current_stream_pid", type);
    if (!h || type < 0 || type > 2) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(h->m);
    return h->selected[type];
}

static void switchStream(zvn_player_handle h, int32_t index, int32_t requestId, int32_t kind,
                         bool subtitleOnly) {
    h->post([h, index, requestId, kind, subtitleOnly] {
        std::unique_lock<std::mutex> lock(h->m);
        bool ok = index >= 0 && index < int32_t(h->tracks.size()) && h->state >= ZVN_STATE_PREPARED &&
                  h->state != ZVN_STATE_STOPPED && h->state != ZVN_STATE_ERROR;
        int type = ok ? h->tracks[index].type : -1;
        ok = ok && (subtitleOnly ? type == ZVN_STREAM_SUBTITLE : type >= 0 && type <= 2);
        Track track = ok ? h->tracks[index] : Track{};
        if (ok) {
            h->selected[type] = index;
            if (type < 2) {
                h->pendingSelect[type] = index;
                h->cv.notify_all();
            }
            if (type == ZVN_STREAM_VIDEO) {
                h->video = {track.width, track.height, track.rotation};
            }
        }
        zvn_player_listener l = h->listener;
        lock.unlock();
        zvn_stream_operation op{kind, track.record(ok)};
        zvn_error_info err{ok ? 0 : ZVN_ERROR_OPERATION_ARGUMENT, ok ? "" : "no such stream", 0};
        if (l.on_stream_operated) {
            l.on_stream_operated(&op, &err, requestId, h);
        }
        if (ok && l.on_stream_switched) {
            l.on_stream_switched(&op.track, h);
        }
        if (ok && type == ZVN_STREAM_SUBTITLE && l.on_subtitle_codec) {
            l.on_subtitle_codec(track.codecName.c_str(), track.codecId, h);
        }
    });
}

void zvn_player_switch_stream_by_pid(zvn_player_handle h, int32_t index, int32_t requestId) {
    logCall("zvn_player_switch_stream_by_pid", index, requestId);
    if (h) {
        switchStream(h, index, requestId, 0, false);
    }
}

void zvn_player_switch_subtitle_stream_by_pid(zvn_player_handle h, int32_t index, int32_t requestId) {
    logCall("zvn_player_switch_subtitle_stream_by_pid", index, requestId);
    if (h) {
        switchStream(h, index, requestId, 3, true);
    }
}

void zvn_player_switch_stream_and_store_by_pid(zvn_player_handle h, int32_t index, zvn_stream_type type,
                                               const char *t, int32_t requestId) {
    logCall("zvn_player_switch_stream_and_store_by_pid", index, type, t, requestId);
    if (h) {
        {
            std::lock_guard<std::mutex> lock(h->m);
            h->options["storedStream:" + std::to_string(type)] = text(t);
        }
        switchStream(h, index, requestId, 0, false);
    }
}

} // extern "C"

// Answers a request about the selected stream of one kind from the task thread.
template <typename Answer>
static void answerSelected(zvn_player_handle h, zvn_stream_type type, Answer answer) {
    h->post([h, type, answer] {
        std::unique_lock<std::mutex> lock(h->m);
        int idx = type >= 0 && type <= 2 ? h->selected[type] : -1;
        if (idx >= int(h->tracks.size())) {
            idx = -1;
        }
        Track track = idx >= 0 ? h->tracks[idx] : Track{};
        int64_t seeked = h->position_l(Clock::now());
        zvn_player_listener l = h->listener;
        lock.unlock();
        zvn_error_info err{idx >= 0 ? 0 : ZVN_ERROR_OPERATION_ARGUMENT,
                           idx >= 0 ? "" : "no stream of that type", 0};
        noteEventThread();
        answer(l, idx, track, seeked, err);
        if (control().doubleAnswers.load()) {
            answer(l, idx, track, seeked, err);
        }
    });
}

extern "C" {

void zvn_player_fetch_current_stream_info(zvn_player_handle h, zvn_stream_type type, int32_t requestId) {
    logCall("zvn_player_fetch_current_stream_info", type, requestId);
    if (!h) {
        return;
    }
    answerSelected(h, type,
                   [h, requestId](const zvn_player_listener &l, int idx, const Track &track, int64_t,
                                  const zvn_error_info &err) {
                       zvn_track_info rec = track.record(idx >= 0);
                       if (l.on_stream_info) {
                           l.on_stream_info(&rec, &err, requestId, h);
                       }
                   });
}

void zvn_player_fetch_current_stream_index(zvn_player_handle h, zvn_stream_type type, int32_t requestId) {
    logCall("zvn_player_fetch_current_stream_index", type, requestId);
    if (!h) {
        return;
    }
    // One request, two answers: the index, and the meta of that stream.
    answerSelected(h, type,
                   [h, requestId](const zvn_player_listener &l, int idx, const Track &track, int64_t seeked,
                                  const zvn_error_info &err) {
                       if (l.on_stream_index) {
                           l.on_stream_index(idx, &err, requestId, h);
                       }
                       zvn_stream_meta meta = track.meta(seeked);
                       if (l.on_stream_meta) {
                           l.on_stream_meta(&meta, &err, requestId, h);
                       }
                   });
}

void zvn_player_add_ext_subtitle(zvn_player_handle h, const char *url, bool select, int32_t requestId) {
    logCall("zvn_player_add_ext_subtitle", url, select, requestId);
    if (!h) {
        return;
    }
    OpenOptions o;
    {
        std::lock_guard<std::mutex> lock(h->m);
        o = h->open;
    }
    o.url = text(url);
    h->post([h, o, select, requestId] {
        InterruptContext ic{h, h->generation.load()};
        std::string codec;
        std::vector<Media::Cue> cues;
        bool ok = probeSubtitle(o, interrupted, &ic, codec, &cues);
        std::unique_lock<std::mutex> lock(h->m);
        Track t;
        if (ok) {
            t.index = int32_t(h->tracks.size());
            t.type = ZVN_STREAM_SUBTITLE;
            t.external = true;
            t.externalUrl = o.url;
            t.codecName = codec;
            t.description = codec;
            h->tracks.push_back(t);
            h->externalCues[t.index] = std::move(cues);
            if (select) {
                h->selected[ZVN_STREAM_SUBTITLE] = t.index;
            }
        }
        zvn_player_listener l = h->listener;
        lock.unlock();
        zvn_stream_operation op{1, t.record(ok && select)};
        zvn_error_info err{ok ? 0 : ZVN_ERROR_SOURCE_OPEN, ok ? "" : "subtitle cannot be read", 0};
        if (l.on_stream_operated) {
            l.on_stream_operated(&op, &err, requestId, h);
        }
        if (l.on_stream_info) {
            l.on_stream_info(&op.track, &err, requestId, h);
        }
    });
}

void zvn_player_remove_subtitle_by_pid(zvn_player_handle h, int32_t index, bool flag) {
    logCall("zvn_player_remove_subtitle_by_pid", index, flag);
    if (!h) {
        return;
    }
    std::lock_guard<std::mutex> lock(h->m);
    if (index >= 0 && index < int32_t(h->tracks.size()) && h->tracks[index].external) {
        h->tracks[index].type = -1; // indexes of later tracks stay as they were
        if (h->selected[ZVN_STREAM_SUBTITLE] == index) {
            h->selected[ZVN_STREAM_SUBTITLE] = -1;
        }
    }
}

void zvn_player_subtitle_style(zvn_player_handle h, zvn_subtitle_style s) {
    logCall("zvn_player_subtitle_style", s.font_size, s.font_align, s.font_color, s.font_margin_vertical,
            s.offset_ms);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->currentStyle = s;
    }
}

void zvn_player_subtitle_default_style(zvn_player_handle h, zvn_subtitle_style s) {
    logCall("zvn_player_subtitle_default_style", s.font_size, s.font_align, s.font_color,
            s.font_margin_vertical, s.offset_ms);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->defaultStyle = s;
    }
}

void zvn_player_set_adjust_video_color(zvn_player_handle h, zvn_video_color_adjustment_params c) {
    logCall("zvn_player_set_adjust_video_color", c.brightness, c.contrast, c.saturation);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->color = c;
    }
}

void zvn_player_subtitle_switch_follow(zvn_player_handle, zvn_subtitle_follow mode, int32_t w, int32_t ht) {
    logCall("zvn_player_subtitle_switch_follow", mode, w, ht);
}

void zvn_player_subtitle_windows_process(zvn_player_handle h, const char *message) {
    logCall("zvn_player_subtitle_windows_process", message);
    if (h) {
        h->log->write(VidoraLog::Debug, "subtitle window: " + text(message));
    }
}

void zvn_player_attach_view(zvn_player_handle h, void *window) {
    logCall("zvn_player_attach_view", static_cast<const void *>(window));
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->videoWindow = static_cast<winui::HWND>(window);
    }
}

static void answerDetach(zvn_player_handle h, int32_t requestId, bool sub) {
    if (!h || requestId == -1) {
        return;
    }
    h->post([h, requestId, sub] {
        zvn_player_listener l = h->listenerCopy();
        auto fn = sub ? l.on_subview_detached : l.on_view_detached;
        if (fn) {
            fn(requestId, h);
        }
    });
}

void zvn_player_detach_view(zvn_player_handle h, int32_t requestId) {
    logCall("zvn_player_detach_view", requestId);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->videoWindow = nullptr;
        h->subtitleWindow = nullptr;
    }
    answerDetach(h, requestId, false);
}

void zvn_player_attach_subview(zvn_player_handle h, void *window) {
    logCall("zvn_player_attach_subview", static_cast<const void *>(window));
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->subtitleWindow = static_cast<winui::HWND>(window);
    }
}

void zvn_player_detach_subview(zvn_player_handle h, int32_t requestId) {
    logCall("zvn_player_detach_subview", requestId);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->subtitleWindow = nullptr;
    }
    answerDetach(h, requestId, true);
}

void zvn_player_attach_addsubview(zvn_player_handle, void *window, int32_t index) {
    logCall("zvn_player_attach_addsubview", static_cast<const void *>(window), index);
}

void zvn_player_detach_rmsubview(zvn_player_handle, int32_t index) {
    logCall("zvn_player_detach_rmsubview", index);
}

void zvn_player_set_window_size(zvn_player_handle h, int32_t w, int32_t ht) {
    logCall("zvn_player_set_window_size", w, ht);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->windowWidth = w;
        h->windowHeight = ht;
    }
}

void zvn_player_change_screen(zvn_player_handle, int32_t x, int32_t y, int32_t w, int32_t ht) {
    logCall("zvn_player_change_screen", x, y, w, ht);
}

void zvn_player_set_record_pre_roll_enabled(zvn_player_handle h, bool enabled, int32_t seconds) {
    logCall("zvn_player_set_record_pre_roll_enabled", enabled, seconds);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->recordPreRoll = enabled;
    }
}

void zvn_player_start_record(zvn_player_handle h, zvn_record_config r) {
    logCall("zvn_player_start_record", r.path, r.start_ms, r.duration_ms, r.max_bytes);
    if (h) {
        // The stand-in does not record; it says so through its state.
        std::lock_guard<std::mutex> lock(h->m);
        h->recordState = 0;
    }
}

void zvn_player_stop_record(zvn_player_handle h) {
    logCall("zvn_player_stop_record");
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        h->recordState = 0;
    }
}

} // extern "C"

// ---------------------------------------------------------------------------
// Test control that needs the player itself.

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
