// The player engine: per player a task thread (prepare, answers, events of
// calls) and a playback thread (demux ahead, decode, present on the clock).
#include <algorithm>
#include <chrono>

#include "VidoraPlayer.h"

using namespace vidora;
using Clock = zvn_player::Clock;

namespace vidora {

// Runs one player on two threads that share its fields under m. Jobs queued by calls run in order
// in taskLoop; one of them, prepareTask, opens the media, publishes its tracks and starts
// playLoop. A turn of playLoop carries out a waiting announcement, seek or stream switch, shows
// what the clock says is due, then reads one packet or sleeps. Listeners are called with m
// unlocked, so state is checked afresh afterwards. Raising generation or quit makes prepareTask
// and playLoop give up, which is why stopPlayback raises it before joining the thread.
int64_t optionInt(const std::map<std::string, std::string> &options, const char *key, int64_t fallback) {
    auto it = options.find(key);
    if (it == options.end()) {
        return fallback;
    }
    char *end = nullptr;
    long long v = strtoll(it->second.c_str(), &end, 10);
    // The whole value must be a number: "1500" gives 1500, while "1500ms" leaves end at the m and
    // an empty value leaves it at the start, and both give the fallback.
    return end && *end == '\0' && end != it->second.c_str() ? v : fallback;
}

} // namespace vidora

void zvn_player::taskLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m);
            taskCv.wait(lock, [&] { return !tasks.empty() || taskQuit; });
            // Quitting alone does not end the loop. Queued jobs are drained first, so a release
            // callback queued together with taskQuit still runs.
            if (tasks.empty()) {
                return;
            }
            job = std::move(tasks.front());
            tasks.pop_front();
        }
        // Run without m, because the jobs take it themselves.
        job();
    }
}

// Must not be called from the playback thread, for example out of a listener called by playLoop,
// as that thread would then join itself.
void zvn_player::stopPlayback() {
    // Caller holds no lock. Ends the playback thread of the current media.
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(m);
        // prepareTask checks generation and stores playThread in one hold of m, so it has either
        // stored the thread before this line or gives up after it.
        generation++;
        cv.notify_all();
        t = std::move(playThread);
    }
    if (t.joinable()) {
        // Joined without m, since playLoop needs the lock to see the new generation and leave.
        t.join();
    }
    std::lock_guard<std::mutex> lock(m);
    // Freed after the join, because the playback thread uses it through a bare pointer, also while
    // m is unlocked.
    media.reset();
    running = false;
    // A prepareTask that gives up leaves preparing set; without this the next prepare would be
    // refused.
    preparing = false;
}

// Changes the state at once but leaves the report to announcePlaying_l, so a getter may say
// playing before the listener hears of it.
void zvn_player::startPlay_l(Clock::time_point now) {
    if (state == ZVN_STATE_COMPLETED) {
        seek = Seek{true, 0, false, true};
    }
    // basePos stays as it is, so paused time is not counted: paused at 4000 and played ten seconds
    // later, the position goes on from 4000.
    baseTime = now;
    running = true;
    if (state != ZVN_STATE_PLAYING) {
        announcePlayingFrom = state;
        state = ZVN_STATE_PLAYING;
    }
    cv.notify_all();
}

// Opens the media without m, then publishes the result and starts the playback thread in one hold
// of it. The options are a copy made when prepare was called.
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
        // A switch asked for on the previous media must not reach this one.
        pendingSelect[t] = -1;
    }
    video = {};
    if (selected[0] >= 0) {
        const Track &v = tracks[selected[0]];
        video = {v.width, v.height, v.rotation};
    }
    // The position reads as the requested start until the seek below lands and puts the real one
    // in its place.
    basePos = std::max<int64_t>(0, startMs);
    buffered = 0;
    eof = false;
    running = false;
    seek = startMs > 0 ? Seek{true, startMs, accurate, true} : Seek{};
    int32_t from = state;
    state = ZVN_STATE_PREPARED;
    bool play = autoPlay || autoStart;
    // on_auto_play_start is sent when the auto-play setting alone caused the start, not for a
    // restart, which passes autoStart.
    bool autoStarted = autoPlay && !autoStart;
    std::vector<zvn_track_info> records;
    for (const Track &t : tracks) {
        records.push_back(
            t.record(t.index == selected[0] || t.index == selected[1] || t.index == selected[2]));
    }
    // info points into records, which ends with this method, so a listener must copy what it wants
    // to keep.
    zvn_media_info info{totalBitrate, records.data(), int32_t(records.size())};
    Track subtitle = selected[2] >= 0 ? tracks[size_t(selected[2])] : Track{};
    zvn_player_listener l = listener;
    // Started under m: playLoop waits at its first lock until this thread unlocks, and by then the
    // fields above are complete.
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
        // The listeners ran without m and may have stopped or started the player, so the state is
        // checked again, and once more after on_auto_play_start.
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
// What one run of the playback thread keeps from turn to turn.
struct zvn_player::Playback {
    uint64_t gen = 0;
    // Borrowed from media, which stopPlayback frees after joining this thread.
    Media *md = nullptr;
    // Times of the frames read ahead; those before `presented` are shown.
    std::vector<int64_t> frames;
    size_t presented = 0;
    std::vector<Media::Cue> cues;
    std::vector<Media::SizeChange> sizeChanges;
    std::string drawnCue;
    // Tells "nothing drawn yet" from "an empty cue drawn", so the first turn with a window draws
    // even an empty text.
    bool cueDrawn = false;
    bool firstFrameSent = false;
    Clock::time_point nextPositionEvent;
    Clock::time_point lastSpeedAt;
    int64_t lastBytes = 0;
};

// Holds m except where a step reads, seeks or calls a listener. After such a step the loop begins
// again at its head, with a fresh check of generation, a new time and a new listener copy.
void zvn_player::playLoop(uint64_t gen) {
    Playback pb;
    pb.gen = gen;
    pb.nextPositionEvent = Clock::now();
    pb.lastSpeedAt = Clock::now();
    std::unique_lock<std::mutex> lock(m);
    pb.md = media.get();
    while (!quit && generation.load() == gen) {
        Clock::time_point now = Clock::now();
        zvn_player_listener l = listener;
        noteEventThread();
        if (announcePlaying_l(lock)) {
            continue;
        }
        // Comes before presenting, so that no frame of the old position is shown once a seek is
        // waiting.
        if (seek.pending) {
            if (!seek_l(lock, pb, l)) {
                break;
            }
            continue;
        }
        applySelections_l(pb, now);
        std::vector<std::function<void()>> events;
        int64_t pos = followBuffer_l(now, l, events);
        if (state == ZVN_STATE_PLAYING) {
            presentFrames_l(pb, pos, l, events);
            drawSubtitle_l(pb, pos);
            reportProgress_l(pb, now, pos, l, events);
            checkEnd_l(pos, l, events);
        }
        if (!events.empty()) {
            lock.unlock();
            // Listeners may call the player, which takes m, so the collected events run unlocked
            // and in the order they were added.
            for (auto &e : events) {
                e();
            }
            lock.lock();
            continue;
        }
        ReadAhead r = readAhead_l(lock, pb, pos);
        if (r == ReadAhead::Stale) {
            break;
        }
        if (r == ReadAhead::Read) {
            continue;
        }
        waitTurn_l(lock, now, pb);
    }
}

// A move to playing made by a call goes out from here, before the first
// frame; true when one went out.
bool zvn_player::announcePlaying_l(std::unique_lock<std::mutex> &lock) {
    if (announcePlayingFrom < 0) {
        return false;
    }
    int32_t from = announcePlayingFrom;
    // Cleared before unlocking, so a start made while the listener runs keeps its own announcement
    // for a later turn.
    announcePlayingFrom = -1;
    lock.unlock();
    emitState(from, ZVN_STATE_PLAYING);
    lock.lock();
    return true;
}

// Carries out the pending seek; false when the player was stopped or
// released meanwhile.
bool zvn_player::seek_l(std::unique_lock<std::mutex> &lock, Playback &pb, const zvn_player_listener &l) {
    Seek s = seek;
    // Cleared before m is released: a seek asked for while this one runs sets pending again and is
    // carried out on the next turn.
    seek.pending = false;
    int64_t maxMs = accurateSeekMaxMs;
    int64_t buf = 0;
    lock.unlock();
    if (!s.silent && l.on_seek_start) {
        l.on_seek_start(s.accurate, this);
    }
    bool atEnd = false;
    int64_t landing = pb.md->seek(s.target, s.accurate, maxMs, pb.frames, buf, atEnd);
    pb.presented = 0;
    pb.sizeChanges.clear();
    log->write(VidoraLog::Info, "seek " + std::to_string(s.target) + " landed " + std::to_string(landing));
    lock.lock();
    if (quit || generation.load() != pb.gen) {
        return false;
    }
    // The clock follows the landing, not the target: a seek to 5000 that lands at 4200 goes on
    // from 4200.
    basePos = landing;
    baseTime = Clock::now();
    // Kept from lying below the landing, or followBuffer_l would pull the clock back.
    buffered = std::max(buf, landing);
    eof = atEnd;
    if (!s.silent && l.on_seek_completed) {
        lock.unlock();
        l.on_seek_completed(s.accurate, this);
        lock.lock();
    }
    return true;
}

// Audio and video streams switched by a call, resumed where the clock is.
void zvn_player::applySelections_l(Playback &pb, Clock::time_point now) {
    // Covers types 0 and 1, the ones for which switchStream sets pendingSelect.
    for (int t = 0; t < 2; ++t) {
        if (pendingSelect[t] >= 0) {
            int idx = pendingSelect[t];
            pendingSelect[t] = -1;
            int32_t err = 0;
            if (pb.md->select(t, idx, err)) {
                selected[t] = idx;
                // Resume the new stream where the clock is.
                seek = Seek{true, position_l(now), false, true};
            }
        }
    }
}

// The position now; while playing, the clock waits for data that has not
// come, between loading begin and end.
int64_t zvn_player::followBuffer_l(Clock::time_point now, const zvn_player_listener &l,
                                   std::vector<std::function<void()>> &events) {
    int64_t pos = position_l(now);
    // With buffered at 3000 and the clock at 3040, the position is set back to 3000 and held until
    // more is read. At eof nothing more comes, so the clock runs on.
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
        // Waits for 200 ms in hand, so that begin and end do not alternate with each packet: with
        // pos at 3000, loading ends once buffered is 3200.
        loading = false;
        if (l.on_loading_end) {
            events.push_back([l, this] { l.on_loading_end(this); });
        }
    }
    return pos;
}

// Shows the frames due at pos; the first frame and each new video size are
// reported as they are shown.
void zvn_player::presentFrames_l(Playback &pb, int64_t pos, const zvn_player_listener &l,
                                 std::vector<std::function<void()>> &events) {
    // A late thread finds several frames due and draws each in turn. Without a window they still
    // count as shown, so the first frame is reported all the same.
    while (pb.presented < pb.frames.size() && pb.frames[pb.presented] <= pos) {
        if (videoWindow) {
            winui::PresentVideoFrame(videoWindow, windowWidth, windowHeight, pb.frames[pb.presented]);
        }
        ++pb.presented;
        if (!pb.firstFrameSent) {
            pb.firstFrameSent = true;
            if (l.on_first_frame) {
                events.push_back([l, this] { l.on_first_frame(this); });
            }
            zvn_video_params vp = video;
            if (vp.width > 0 && l.on_video_size) {
                events.push_back([l, this, vp] { l.on_video_size(vp.width, vp.height, vp.rotation, this); });
            }
        }
    }
    // A new video size is reported when its first frame is shown.
    while (!pb.sizeChanges.empty() && pb.sizeChanges.front().atMs <= pos) {
        video.width = pb.sizeChanges.front().width;
        video.height = pb.sizeChanges.front().height;
        pb.sizeChanges.erase(pb.sizeChanges.begin());
        zvn_video_params vp = video;
        if (l.on_video_size) {
            events.push_back([l, this, vp] { l.on_video_size(vp.width, vp.height, vp.rotation, this); });
        }
    }
    // Erasing at the front of a vector moves the rest, so shown frames are dropped in batches.
    if (pb.presented > 64) {
        pb.frames.erase(pb.frames.begin(), pb.frames.begin() + long(pb.presented));
        pb.presented = 0;
    }
}

// The cue on screen at pos (shifted by the style's offset), drawn when it or
// the visibility changes.
void zvn_player::drawSubtitle_l(Playback &pb, int64_t pos) {
    if (!subtitleWindow) {
        return;
    }
    // A positive offset delays the text: with offset_ms 500 and pos 3000, the cue for 2500 is
    // shown.
    const int64_t at = pos - int64_t(currentStyle.offset_ms);
    std::string text;
    auto external = externalCues.find(selected[ZVN_STREAM_SUBTITLE]);
    for (const Media::Cue &c : external != externalCues.end() ? external->second : pb.cues) {
        // The end is exclusive, and where cues overlap the last one in the list wins.
        if (c.startMs <= at && at < c.endMs) {
            text = c.text;
        }
    }
    if (!subtitleVisible) {
        text.clear();
    }
    if (text != pb.drawnCue || !pb.cueDrawn) {
        winui::PresentSubtitleText(subtitleWindow, text.c_str());
        pb.drawnCue = text;
        pb.cueDrawn = true;
    }
}

// Position, buffer position and download speed, every "timerInterval" ms.
void zvn_player::reportProgress_l(Playback &pb, Clock::time_point now, int64_t pos,
                                  const zvn_player_listener &l, std::vector<std::function<void()>> &events) {
    if (now < pb.nextPositionEvent) {
        return;
    }
    // Looked up at each report, so a changed option counts from the next one on; values under 10
    // become 10.
    int64_t interval = std::max<int64_t>(10, optionInt(options, "timerInterval", 500));
    pb.nextPositionEvent = now + std::chrono::milliseconds(interval);
    int32_t p32 = int32_t(pos), b32 = int32_t(buffered);
    if (l.on_position) {
        events.push_back([l, this, p32] { l.on_position(p32, this); });
    }
    if (l.on_buffer_position) {
        events.push_back([l, this, b32] { l.on_buffer_position(b32, this); });
    }
    // Bytes of packets read per second since the last report.
    double seconds = std::chrono::duration<double>(now - pb.lastSpeedAt).count();
    // 50000 bytes over half a second give 100000 per second; the check avoids dividing by zero
    // when no time has passed.
    float bytesPerSecond = seconds > 0 ? float(double(pb.md->bytesRead() - pb.lastBytes) / seconds) : 0.0f;
    pb.lastSpeedAt = now;
    pb.lastBytes = pb.md->bytesRead();
    if (l.on_download_speed) {
        events.push_back([l, this, bytesPerSecond] { l.on_download_speed(bytesPerSecond, this); });
    }
}

// At the end: again from the start when looping, else completed.
void zvn_player::checkEnd_l(int64_t pos, const zvn_player_listener &l,
                            std::vector<std::function<void()>> &events) {
    int64_t end = durationMs > 0 ? durationMs : buffered;
    // eof alone is not enough, as reading runs ahead of the clock. position_l caps pos at a known
    // duration, so pos reaches end exactly.
    if (!eof || pos < end) {
        return;
    }
    if (looping) {
        seek = Seek{true, 0, false, true};
        return;
    }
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

// Reads one packet while less than the buffer target lies ahead of pos; a
// failed read is a fatal error.
zvn_player::ReadAhead zvn_player::readAhead_l(std::unique_lock<std::mutex> &lock, Playback &pb, int64_t pos) {
    // The larger option counts, with 500 as the least: 1000 and 3000 let reading go on until 3000
    // ms lie ahead.
    int64_t ahead = std::max<int64_t>({optionInt(options, "maxBufferDuration", 1500),
                                       optionInt(options, "highLevelBufferDuration", 1500), 500});
    bool active = state == ZVN_STATE_PLAYING || state == ZVN_STATE_PAUSED || state == ZVN_STATE_PREPARED;
    if (!active || eof || buffered - pos >= ahead) {
        return ReadAhead::Idle;
    }
    // A read may block, so m is released; pb belongs to this thread alone and needs no lock.
    lock.unlock();
    int64_t ptsMs = -1;
    int r = pb.md->readOne(ptsMs, pb.frames);
    for (Media::Cue &c : pb.md->takeCues()) {
        pb.cues.push_back(std::move(c));
    }
    for (const Media::SizeChange &c : pb.md->takeSizeChanges()) {
        pb.sizeChanges.push_back(c);
    }
    lock.lock();
    if (generation.load() != pb.gen) {
        return ReadAhead::Stale;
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
        // Packets of different streams need not come in time order, so the greatest time counts,
        // and one without a time changes nothing.
        buffered = std::max(buffered, ptsMs);
    }
    return ReadAhead::Read;
}

// Sleeps until the next position event while playing (10 ms at most), else
// 200 ms, or until a call wakes the thread.
void zvn_player::waitTurn_l(std::unique_lock<std::mutex> &lock, Clock::time_point now, const Playback &pb) {
    Clock::time_point wake = now + std::chrono::milliseconds(10);
    if (state == ZVN_STATE_PLAYING) {
        wake = std::min(wake, pb.nextPositionEvent);
    } else {
        wake = now + std::chrono::milliseconds(200);
    }
    // Waking early does no harm: the thread just takes another turn and looks at everything again.
    cv.wait_until(lock, wake);
}
