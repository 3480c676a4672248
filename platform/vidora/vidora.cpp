// The C interface of the player (vidora.h): handles, settings and calls that
// the engine (VidoraPlayer.cpp) carries out.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "VidoraPlayer.h"
#include "vidora_control.h"

extern "C" {
#include <libavutil/avutil.h>
}

using namespace vidora;
using Clock = zvn_player::Clock;

namespace vidora {

// The player made last and not yet released: the one the test control's
// calls without a handle act on.
std::mutex &currentMutex() {
    // Made on first use and never freed, so it can still be locked while static objects are
    // destroyed at exit.
    static std::mutex *m = new std::mutex();
    return *m;
}
// Borrowed, not owned. Release clears it when it points at the player being released; an older
// player still alive does not take its place.
zvn_player *currentPlayer = nullptr;

} // namespace vidora

namespace {

// Release callbacks of the "later" mode run here, one after another.
class LaterThread {
public:
    static LaterThread &instance() {
        static LaterThread *t = new LaterThread(); // never destroyed
        return *t;
    }
    // Returns without waiting for the job, so the caller goes on while the callback is still
    // queued.
    void post(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(f));
        m_cv.notify_one();
    }

private:
    // The detached thread loops for as long as the process runs and uses the members through this,
    // so it relies on instance() never destroying the object. It starts in the constructor's body,
    // when the mutex, the condition and the queue are already built.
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
                // Run without m_mutex, so a callback may itself release another player and post
                // from here.
                job();
            }
        }).detach();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
};

// Ties a long read to the generation it began in. It is handed over as a bare pointer, so it must
// outlive the read it is given to.
struct InterruptContext {
    zvn_player *p;
    uint64_t gen;
};

// Gives nonzero once the player is being released or its generation has moved on. It reads just
// the two atomics, so it needs no lock and can be called in the middle of a read.
int interrupted(void *opaque) {
    auto *c = static_cast<InterruptContext *>(opaque);
    return c->p->quit.load() || c->p->generation.load() != c->gen;
}

bool validHandle(zvn_player_handle h) {
    return h != nullptr;
}

// A null string from a C caller becomes an empty one, since std::string cannot be built from null.
std::string text(const char *s) {
    return s ? s : "";
}

} // namespace

extern "C" {

const char *zvn_player_get_version(void) {
    logCall("zvn_player_get_version");
    // Built on the first call and kept, so the returned pointer stays valid and is not the
    // caller's to free.
    static const std::string *version =
        new std::string(std::string("vidora 1.0.0 (FFmpeg ") + av_version_info() + ")");
    return version->c_str();
}

// Hands the new player over through out, which is set to null first, so a caller finds null there
// when the creation is made to fail.
void zvn_player_create(zvn_player_handle *out, zvn_player_type type, zvn_log_config cfg) {
    logCall("zvn_player_create", type, cfg.log_dir, cfg.log_file_basename, cfg.max_size, cfg.log_level);
    if (!out) {
        return;
    }
    *out = nullptr;
    // Counts the creations still to fail: set to 2, the next two calls leave null and the third
    // makes a player.
    if (control().failCreates.load() > 0) {
        control().failCreates--;
        return;
    }
    auto *p = new zvn_player();
    // Opened before the task thread starts, because its jobs write to the log without checking for
    // one.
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

// The order of the steps matters: quit is raised, the emitters and the playback thread are joined,
// the queue is closed, the task thread is joined, and then the player is deleted. It must not be
// called from one of those threads, which would have to join itself. The release mode of the
// control decides where the callback runs.
void zvn_player_release(zvn_player_handle *handle, zvn_release_callback callback, void *context) {
    logCall("zvn_player_release");
    if (!handle || !*handle) {
        return;
    }
    zvn_player *p = *handle;
    {
        // The test control holds this mutex while it uses the player, so a control call without a
        // handle is either finished by now or no longer finds this one.
        std::lock_guard<std::mutex> lock(currentMutex());
        if (currentPlayer == p) {
            currentPlayer = nullptr;
        }
    }
    // Seen by playLoop, by the emitters and by interrupted, so each of them gives up at its next
    // check and the joins below can end.
    p->quit = true;
    std::vector<std::thread> emitters;
    {
        std::lock_guard<std::mutex> lock(p->m);
        // An emitter takes m as it finishes, so the threads are moved to a local list and joined
        // without the lock.
        emitters.swap(p->emitters);
    }
    for (std::thread &t : emitters) {
        t.join();
    }
    p->stopPlayback();
    int mode = control().releaseMode.load();
    // Holds copies of the callback and its context and nothing of the player, because in two of
    // the modes it runs after the player is deleted.
    auto callBack = [callback, context] {
        control().releaseCallbacks++;
        if (callback) {
            callback(context);
        }
    };
    *handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(p->m);
        // Jobs still waiting are dropped, while one already running finishes. In the library
        // thread mode the callback is then the one job left, and taskLoop runs it before it finds
        // the queue empty and returns.
        p->tasks.clear();
        if (mode == VIDORA_RELEASE_ON_LIBRARY_THREAD) {
            p->tasks.push_back(callBack);
        }
        // From here on post refuses new work, so nothing can be queued behind the callback.
        p->taskQuit = true;
        p->taskCv.notify_all();
    }
    // Joined without m, which the last job may need. The task thread is the last one still using
    // p, so the player can be deleted afterwards.
    p->taskThread.join();
    p->log->write(VidoraLog::Info, "player released");
    VidoraLog::unrouteFfmpeg(p->log.get());
    delete p;
    control().livePlayers--;
    // In this mode and the later one the player is already gone and livePlayers lowered when the
    // callback runs; on the library thread it runs before both.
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
    // The table is replaced as a whole. A turn or job that has already made its copy still calls
    // the old one.
    h->listener = listener;
}

void zvn_player_log(zvn_player_handle h, const char *t) {
    logCall("zvn_player_log", t);
    if (h) {
        // The log pointer is set at creation and not replaced, so it is read here without m.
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
    // An open media has to be stopped before its source can change; a completed or stopped player
    // takes the new one directly.
    if (st == ZVN_STATE_PREPARED || st == ZVN_STATE_PLAYING || st == ZVN_STATE_PAUSED) {
        h->outOfState("set_data_source");
        return;
    }
    // Called without m, which stopPlayback takes itself. It also raises generation, so a prepare
    // still opening the old source drops its result.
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
    // A null or empty url takes the source away and puts the player back to idle.
    h->transition_l(h->url.empty() ? ZVN_STATE_IDLE : ZVN_STATE_INITIALIZED);
}

// Checks and copies under m, then queues the work, so the call returns at once and both success
// and failure are reported from the task thread.
static void prepareImpl(zvn_player_handle h, int64_t seekValue, zvn_seek_type seekType, bool autoStart) {
    std::lock_guard<std::mutex> lock(h->m);
    // The state does not change until the media is open, so preparing is what refuses a second
    // prepare while the first is queued or running.
    if (h->preparing ||
        (h->state != ZVN_STATE_INITIALIZED && h->state != ZVN_STATE_STOPPED && h->state != ZVN_STATE_ERROR) ||
        h->url.empty()) {
        std::string text = "prepare not allowed in state " + std::to_string(h->state);
        // A missing source is reported as such even when the state is wrong too.
        int32_t code = h->url.empty() ? ZVN_ERROR_SOURCE_NO_DATA_SOURCE : ZVN_ERROR_OPERATION_STATE;
        // Queued directly and not through post, which would lock m a second time.
        h->tasks.push_back([h, code, text] { h->emitError(code, text, false); });
        h->taskCv.notify_one();
        return;
    }
    // The job gets its own copy, so settings changed after this call count from the next prepare
    // on.
    OpenOptions o = h->open;
    o.url = h->url;
    o.httpProxy = h->options.count("http_proxy") ? h->options["http_proxy"] : "";
    o.disableAudio = optionInt(h->options, "disableAudio", 0) != 0;
    o.disableVideo = optionInt(h->options, "disableVideo", 0) != 0;
    h->preparing = true;
    // The number as of this call: if it is raised before the job is done, prepareTask finds the
    // mismatch and publishes nothing.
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
    // A second play is accepted silently, without an event or an error.
    if (st == ZVN_STATE_PLAYING) {
        return;
    }
    if (st != ZVN_STATE_PREPARED && st != ZVN_STATE_PAUSED && st != ZVN_STATE_COMPLETED) {
        // outOfState takes m itself, and a std::mutex must not be locked twice by one thread.
        lock.unlock();
        h->outOfState("play");
        return;
    }
    // No transition_l here: the playback thread announces this move itself, ahead of the first
    // frame.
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
    // Must come before running is cleared, or the time since baseTime would be lost: based at 1000
    // with 2000 ms gone at speed 1, the player pauses at 3000.
    h->rebase_l(Clock::now());
    h->running = false;
    // If the playback thread has not yet announced the move to playing, transition_l queues that
    // report first, so the listener hears of playing before paused.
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
    // Relies on the numeric order of the states: those below ZVN_STATE_PREPARED have nothing to
    // stop and give an error, while stopping a stopped player does nothing.
    if (st < ZVN_STATE_PREPARED || st == ZVN_STATE_STOPPED) {
        if (st != ZVN_STATE_STOPPED) {
            h->outOfState("stop");
        }
        return;
    }
    // Waits for the playback thread, so the old media draws no more frames once this returns.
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
        // After a stop the media is gone and has to be opened again; the last argument makes
        // prepareTask start playing once it is prepared. The lock goes first because prepareImpl
        // takes it.
        lock.unlock();
        prepareImpl(h, 0, ZVN_SEEK_KEYFRAME, true);
        return;
    }
    if (st < ZVN_STATE_PREPARED) {
        lock.unlock();
        h->outOfState("restart");
        return;
    }
    // Here the media is still open, so a silent seek to the start is enough. A player that was
    // already playing gets no state report, as startPlay_l sees no change.
    h->seek = zvn_player::Seek{true, 0, false, true};
    // Lets the position read 0 from now on and not just once the seek has landed.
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
    // With a duration of 60000, a position of -5 becomes 0 and 70000 becomes 60000. Without a
    // known duration just the lower bound holds.
    int64_t target = std::clamp<int64_t>(position, 0, h->durationMs > 0 ? h->durationMs : INT64_MAX);
    // The position moves when the seek has landed.
    h->seek = zvn_player::Seek{true, target, accurate, false};
    if (st == ZVN_STATE_COMPLETED) {
        // Left in completed, the next play would go back to 0 in startPlay_l; from paused it goes
        // on from the position sought.
        h->transition_l(ZVN_STATE_PAUSED);
    }
    // Cuts short the playback thread's sleep. A seek that comes before the thread has taken up the
    // one waiting replaces it, so of several quick calls the last one counts.
    h->cv.notify_all();
}

void zvn_player_set_accurate_seek_max_interval(zvn_player_handle h, int64_t interval) {
    logCall("zvn_player_set_accurate_seek_max_interval", interval);
    if (h) {
        std::lock_guard<std::mutex> lock(h->m);
        // A negative interval counts as 0. seek_l copies the value as it begins, so a seek under
        // way keeps the old one.
        h->accurateSeekMaxMs = std::max<int64_t>(0, interval);
    }
}

void zvn_player_set_volume(zvn_player_handle h, float volume) {
    logCall("zvn_player_set_volume", volume);
    // NaN is not equal to itself, so this comparison drops it; std::clamp would let it through
    // into the field.
    if (h && volume == volume) {
        std::lock_guard<std::mutex> lock(h->m);
        h->volume = std::clamp(volume, 0.0f, 100.0f);
    }
}

void zvn_player_set_playback_speed(zvn_player_handle h, float speed) {
    logCall("zvn_player_set_playback_speed", speed);
    // Comparisons with NaN are false, so the negated range refuses it too. Speeds above 0 up to
    // and including 16 pass.
    if (!h || !(speed > 0.0f && speed <= 16.0f)) {
        if (h) {
            // Reported from the task thread, so the listener is not called from within this call;
            // the speed in use stays.
            h->post([h, speed] {
                h->emitError(ZVN_ERROR_OPERATION_ARGUMENT, "speed out of range: " + std::to_string(speed),
                             false);
            });
        }
        return;
    }
    std::lock_guard<std::mutex> lock(h->m);
    // Counts the time so far at the old speed before the new one is set. Based at 1000 with 2000
    // ms gone at speed 1, the clock is rebased to 3000, and at speed 2 the next 1000 ms lead to
    // 5000.
    h->rebase_l(Clock::now());
    h->speed = speed;
    h->cv.notify_all();
}

// Defines a setter that ignores a null handle and stores the value under m. It checks no range and
// wakes no thread, so a new value counts when the field is next read.
#define VIDORA_SETTER(name, field, type)                                                                     \
    void zvn_player_##name(zvn_player_handle h, type v) {                                                    \
        logCall("zvn_player_" #name, v);                                                                     \
        if (h) {                                                                                             \
            std::lock_guard<std::mutex> lock(h->m);                                                          \
            h->field = v;                                                                                    \
        }                                                                                                    \
    }
// Defines a getter that returns a copy made under m; none is the answer for a null handle.
#define VIDORA_GETTER(name, field, type, none)                                                               \
    type zvn_player_##name(zvn_player_handle h) {                                                            \
        logCall("zvn_player_" #name);                                                                        \
        if (!h) {                                                                                            \
            return none;                                                                                     \
        }                                                                                                    \
        std::lock_guard<std::mutex> lock(h->m);                                                              \
        return h->field;                                                                                     \
    }

// The first argument completes the exported name, the second names the field in zvn_player. Fields
// reached through open are copied by the next prepare or added subtitle, so changing them does not
// touch a media already open.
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
    // position_l does not look at the time while the clock stands, so an empty time point does for
    // a player that is not running.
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
    // No selected video, or an index beyond the tracks, counts as SDR.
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
        // Values are kept as text, and optionInt parses the numeric ones where they are used, so a
        // malformed number is not reported here but gives the default there. Setting a key again
        // replaces its value.
        h->options[key] = text(value);
    }
}

void zvn_player_set_dns_resolve(zvn_player_handle h, const char *host, const char *address) {
    logCall("zvn_player_set_dns_resolve", host, address);
    if (h && host) {
        std::lock_guard<std::mutex> lock(h->m);
        // Kept among the options under a prefix, so a host name cannot overwrite a plain option of
        // the same name.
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
        // Headers add up in the order given; the same one added twice is kept twice until all are
        // removed.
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
    // type becomes an index into selected, which has three entries, so it is checked first. A
    // stream that is not selected gives -1 as well.
    if (!h || type < 0 || type > 2) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(h->m);
    return h->selected[type];
}

// Does the switch on the task thread, behind the jobs queued before it, and answers through
// on_stream_operated with requestId whether it worked or not. subtitleOnly refuses audio and video
// streams; kind is just passed back in the answer.
static void switchStream(zvn_player_handle h, int32_t index, int32_t requestId, int32_t kind,
                         bool subtitleOnly) {
    h->post([h, index, requestId, kind, subtitleOnly] {
        std::unique_lock<std::mutex> lock(h->m);
        // Checked when the job runs and not in the call, because the tracks and the state may have
        // changed in between.
        bool ok = index >= 0 && index < int32_t(h->tracks.size()) && h->state >= ZVN_STATE_PREPARED &&
                  h->state != ZVN_STATE_STOPPED && h->state != ZVN_STATE_ERROR;
        int type = ok ? h->tracks[index].type : -1;
        // A removed subtitle keeps its index but has type -1, so it is refused here.
        ok = ok && (subtitleOnly ? type == ZVN_STREAM_SUBTITLE : type >= 0 && type <= 2);
        Track track = ok ? h->tracks[index] : Track{};
        if (ok) {
            h->selected[type] = index;
            if (type < 2) {
                // Audio and video are switched by the playback thread, which finds this in
                // applySelections_l and seeks to where the clock is. A subtitle needs no more than
                // the new selection, which drawSubtitle_l reads on each of its turns.
                h->pendingSelect[type] = index;
                h->cv.notify_all();
            }
            if (type == ZVN_STREAM_VIDEO) {
                h->video = {track.width, track.height, track.rotation};
            }
        }
        zvn_player_listener l = h->listener;
        lock.unlock();
        // op and err live on this stack and are passed by pointer, so they are valid during the
        // callbacks and no longer. For a refused switch the track in op is an empty one.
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
            // One entry for each type, so a later call for the same type replaces the text. It is
            // stored even if the switch itself is then refused.
            h->options["storedStream:" + std::to_string(type)] = text(t);
        }
        switchStream(h, index, requestId, 0, false);
    }
}

} // extern "C"

// Answers a request about the selected stream of one kind from the task thread.
template <typename Answer>
static void answerSelected(zvn_player_handle h, zvn_stream_type type, Answer answer) {
    // Index, track, position and listener are copied in one hold of m, so they fit together, and
    // answer then runs unlocked and may call the player.
    h->post([h, type, answer] {
        std::unique_lock<std::mutex> lock(h->m);
        int idx = type >= 0 && type <= 2 ? h->selected[type] : -1;
        // A wrong type, no selection or an index beyond the tracks all end as -1 with an empty
        // track and an argument error, so the request is still answered.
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
        // The test control can ask for the same answer twice, with the same values and request id.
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
                       // Built from the same copy as the index, so both answers are about one
                       // stream, with the position at the time of that copy.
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
        // Headers, timeout and the rest are taken as they are at the call; the job then works on
        // its own copy with the subtitle's url.
        o = h->open;
    }
    o.url = text(url);
    h->post([h, o, select, requestId] {
        // The generation is read as the job starts, so a stop, a new source or a release during
        // the probe makes interrupted give nonzero. ic stays on this stack until the probe has
        // returned.
        InterruptContext ic{h, h->generation.load()};
        std::string codec;
        std::vector<Media::Cue> cues;
        // Reads the subtitle without m, as it may take long; the cues go into a local list and are
        // filed under the lock afterwards.
        bool ok = probeSubtitle(o, interrupted, &ic, codec, &cues);
        std::unique_lock<std::mutex> lock(h->m);
        Track t;
        if (ok) {
            // The index is the track's place in tracks, and its cues are filed under the same
            // number, where drawSubtitle_l looks them up. With three tracks present the new one
            // gets index 3.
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
        // A track that was added but not selected is reported as not selected, with no error.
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
    // Applies to tracks added by zvn_player_add_ext_subtitle; those of the media itself are left
    // alone. The entry stays in place because selections, filed cues and callers refer to tracks
    // by index.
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
        // drawSubtitle_l reads offset_ms on each turn while playing, so a new offset shifts the
        // cues without a seek.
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
        // The window is borrowed: the caller has to keep it until zvn_player_detach_view has
        // returned.
        h->videoWindow = static_cast<winui::HWND>(window);
    }
}

static void answerDetach(zvn_player_handle h, int32_t requestId, bool sub) {
    // A request id of -1 asks for no answer.
    if (!h || requestId == -1) {
        return;
    }
    h->post([h, requestId, sub] {
        zvn_player_listener l = h->listenerCopy();
        // Both callbacks have the same signature, so one job serves either kind of window.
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
        // Frames and subtitles are drawn with m held, so once these are cleared no drawing into
        // the old windows is going on and none will start. That is why the caller may destroy them
        // after this returns, without waiting for the answer.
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
        // Takes away the subtitle window alone; frames go on being drawn into the video window.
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
        // Both values change in one hold of m, so presentFrames_l cannot draw with a new width and
        // an old height.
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
        // The field starts at 0 and both record calls write 0, so zvn_player_get_record_state
        // gives 0 whichever of them was made last.
        h->recordState = 0;
    }
}

} // extern "C"
