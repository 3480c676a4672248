// The player stand-in on its own: real media, its clock, its threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PlayerMedia.h"
#include "PlayerTestUtil.h"
#include "TestSupport.h"
#include "vidora.h"
#include "vidora_control.h"

using namespace std::chrono_literals;
using playertest::PlayerMedia;
using testsupport::waitFor;

namespace {

// Collects what the listener reports. The library's threads write it while the test reads, so m
// guards the other fields. hasState and errorCount take the lock themselves and must not be called
// with it held.
struct Recorder {
    std::mutex m;
    std::vector<std::pair<int32_t, int32_t>> states;
    std::vector<int32_t> errors;
    std::vector<std::string> trackCodecs;
    std::set<std::thread::id> threads;
    int completed = 0, prepared = 0, seekCompleted = 0;
    int32_t videoSize[3] = {0, 0, 0};

    // The caller holds m. Only some of the callbacks call this.
    void seen() { threads.insert(std::this_thread::get_id()); }
    // True if the state was ever entered, not if it is the current one. A test that reaches the
    // same state twice has to ask the player for its current state the second time.
    bool hasState(int32_t s) {
        std::lock_guard<std::mutex> lock(m);
        for (auto &p : states) {
            if (p.second == s) {
                return true;
            }
        }
        return false;
    }
    size_t errorCount() {
        std::lock_guard<std::mutex> lock(m);
        return errors.size();
    }
};
// The callbacks get no user pointer, so they find the recorder here. They do not test it for null:
// it has to be set as long as a listener can be called.
Recorder *g_rec = nullptr;

// Lambdas without captures convert to the plain function pointers the table needs.
zvn_player_listener recorderTable() {
    zvn_player_listener l{};
    l.on_state_changed = [](int32_t from, int32_t to, zvn_player_handle) {
        std::lock_guard<std::mutex> lock(g_rec->m);
        g_rec->seen();
        g_rec->states.emplace_back(from, to);
    };
    l.on_error = [](const zvn_error_info *e, zvn_player_handle) {
        std::lock_guard<std::mutex> lock(g_rec->m);
        g_rec->seen();
        g_rec->errors.push_back(e->code);
    };
    l.on_media_info = [](const zvn_media_info *info, zvn_player_handle) {
        std::lock_guard<std::mutex> lock(g_rec->m);
        for (int i = 0; i < info->track_count; ++i) {
            // Copies the name into a string, so nothing is kept of the info after the callback.
            g_rec->trackCodecs.push_back(info->tracks[i].codec_name);
        }
    };
    l.on_completed = [](zvn_player_handle) {
        std::lock_guard<std::mutex> lock(g_rec->m);
        g_rec->seen();
        g_rec->completed++;
    };
    l.on_stream_prepared = [](zvn_player_handle) {
        std::lock_guard<std::mutex> lock(g_rec->m);
        g_rec->prepared++;
    };
    l.on_seek_completed = [](bool, zvn_player_handle) {
        std::lock_guard<std::mutex> lock(g_rec->m);
        g_rec->seekCompleted++;
    };
    l.on_video_size = [](int32_t w, int32_t h, int32_t r, zvn_player_handle) {
        std::lock_guard<std::mutex> lock(g_rec->m);
        g_rec->videoSize[0] = w;
        g_rec->videoSize[1] = h;
        g_rec->videoSize[2] = r;
    };
    l.on_position = [](int32_t, zvn_player_handle) {
        std::lock_guard<std::mutex> lock(g_rec->m);
        g_rec->seen();
    };
    return l;
}

class VidoraTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PlayerMedia::get().ok());
        // Set before the listener is registered, since the callbacks use it without a check.
        g_rec = &m_rec;
        zvn_player_create(&m_player, 0, zvn_log_config{m_logs.path().c_str(), "player", 5, 1});
        ASSERT_NE(m_player, nullptr);
        zvn_player_set_player_event_listener(m_player, recorderTable());
    }
    void TearDown() override {
        // The release comes before the pointer is cleared, as a late event would otherwise go
        // through a null recorder.
        zvn_player_release(&m_player, nullptr, nullptr);
        g_rec = nullptr;
    }
    void prepared(const std::string &file) {
        zvn_player_set_data_source(m_player, file.c_str());
        zvn_player_prepare(m_player, 0, ZVN_SEEK_KEYFRAME);
        // Ends on an error too, so a failed prepare shows at once in the state check and not as a
        // timeout.
        ASSERT_TRUE(waitFor([&] { return m_rec.hasState(ZVN_STATE_PREPARED) || m_rec.errorCount() > 0; }));
        ASSERT_EQ(zvn_player_get_current_state(m_player), ZVN_STATE_PREPARED);
    }
    // Waits for the error event and for the ERROR state. Codes from earlier calls in the same test
    // stay in the list, so the last is returned, or 0 if none came.
    int32_t failureOf(const std::string &url) {
        zvn_player_set_data_source(m_player, url.c_str());
        zvn_player_prepare(m_player, 0, ZVN_SEEK_KEYFRAME);
        EXPECT_TRUE(waitFor([&] { return m_rec.errorCount() > 0; }));
        EXPECT_TRUE(waitFor([&] { return zvn_player_get_current_state(m_player) == ZVN_STATE_ERROR; }));
        std::lock_guard<std::mutex> lock(m_rec.m);
        return m_rec.errors.empty() ? 0 : m_rec.errors.back();
    }
    // Rate of the position against wall time over about `span` ms of media.
    double clockRate(int64_t span) {
        auto t0 = std::chrono::steady_clock::now();
        int64_t p0 = zvn_player_get_current_position(m_player);
        // Polls every millisecond to keep the overshoot small. The position is then read again,
        // since it may have passed p0 + span: 800 ms of media in 400 ms of wall time gives 2.0.
        EXPECT_TRUE(waitFor([&] { return zvn_player_get_current_position(m_player) >= p0 + span; }, 5s, 1ms));
        int64_t p1 = zvn_player_get_current_position(m_player);
        double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return double(p1 - p0) / wall;
    }

    testsupport::TempDir m_logs{"zvlogs"};
    Recorder m_rec;
    zvn_player_handle m_player = nullptr;
};

TEST_F(VidoraTest, PrepareProbesDurationTracksAndSizeFromTheFile) {
    std::string clip = PlayerMedia::get().path("clip.mp4");
    prepared(clip);
    EXPECT_NEAR(zvn_player_get_current_total_duration(m_player), PlayerMedia::probeDurationMs(clip), 50);
    {
        // Held only in this block. The wait below takes the same mutex, which is not recursive,
        // and the callbacks need it to report the size.
        std::lock_guard<std::mutex> lock(m_rec.m);
        EXPECT_EQ(m_rec.trackCodecs, (std::vector<std::string>{"h264", "aac"}));
        EXPECT_EQ(m_rec.prepared, 1);
        EXPECT_EQ(m_rec.states.front(),
                  std::make_pair(int32_t(ZVN_STATE_IDLE), int32_t(ZVN_STATE_INITIALIZED)));
    }
    // The size is reported with the first frame.
    zvn_player_play(m_player);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m_rec.m);
        return m_rec.videoSize[0] == 160 && m_rec.videoSize[1] == 120;
    }));
}

TEST_F(VidoraTest, RotationComesFromTheDisplayMatrix) {
    prepared(PlayerMedia::get().path("rotated.mp4"));
    zvn_video_params p = zvn_player_get_current_video_params(m_player);
    // The width is the stored one, not exchanged with the height; the rotation is reported beside
    // it.
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.rotation, 90);
}

TEST_F(VidoraTest, PositionFollowsTheClockTimesTheSpeedAndStopsInPause) {
    prepared(PlayerMedia::get().path("clip.mp4"));
    zvn_player_play(m_player);
    // The two measurements use about 600 + 800 ms of the 3 s clip, so neither runs into its end.
    EXPECT_NEAR(clockRate(600), 1.0, 0.15);
    zvn_player_set_playback_speed(m_player, 2.0f);
    EXPECT_NEAR(clockRate(800), 2.0, 0.3);
    zvn_player_pause(m_player);
    ASSERT_TRUE(waitFor([&] { return m_rec.hasState(ZVN_STATE_PAUSED); }));
    // Read after PAUSED, as the position may still move between the call and the change of state.
    int64_t frozen = zvn_player_get_current_position(m_player);
    EXPECT_FALSE(waitFor([&] { return zvn_player_get_current_position(m_player) != frozen; }, 150ms));
    zvn_player_play(m_player);
    ASSERT_TRUE(waitFor([&] { return m_rec.hasState(ZVN_STATE_COMPLETED); }, 10s));
    EXPECT_EQ(zvn_player_get_current_position(m_player), zvn_player_get_current_total_duration(m_player));
    std::lock_guard<std::mutex> lock(m_rec.m);
    EXPECT_EQ(m_rec.completed, 1);
    // Events come from the library's threads, never the caller's.
    EXPECT_GE(m_rec.threads.size(), 2u);
    EXPECT_EQ(m_rec.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(VidoraTest, KeyframeSeekLandsAtOrBeforeTheTargetAccurateOnIt) {
    prepared(PlayerMedia::get().path("clip.mp4"));
    // The clip has 25 frames a second and a keyframe at least every 25 frames, so keyframes lie at
    // 0, 1000 and 2000 ms. The inexact seek to 1500 may land at 1000 but not beyond the target.
    // Waiting for the counts 1 and then 2 keeps the two seeks apart.
    zvn_player_seek_to(m_player, 1500, false);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(m_rec.m);
        return m_rec.seekCompleted == 1;
    }));
    int64_t keyframe = zvn_player_get_current_position(m_player);
    EXPECT_LE(keyframe, 1500);
    EXPECT_GE(keyframe, 1000); // a keyframe every second
    zvn_player_seek_to(m_player, 1500, true);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(m_rec.m);
        return m_rec.seekCompleted == 2;
    }));
    EXPECT_EQ(zvn_player_get_current_position(m_player), 1500);
}

TEST_F(VidoraTest, AutoPlayStartsAfterPrepareAndRestartPlaysFromTheStart) {
    zvn_player_set_auto_play(m_player, true);
    zvn_player_set_data_source(m_player, PlayerMedia::get().path("clip.mp4").c_str());
    zvn_player_prepare(m_player, 1200, ZVN_SEEK_ACCURATE);
    ASSERT_TRUE(waitFor([&] { return m_rec.hasState(ZVN_STATE_PLAYING); }));
    EXPECT_TRUE(waitFor([&] { return zvn_player_get_current_position(m_player) >= 1200; }));
    zvn_player_stop(m_player);
    // Checked without a wait: the state and the position have changed by the time stop returns.
    EXPECT_EQ(zvn_player_get_current_state(m_player), ZVN_STATE_STOPPED);
    EXPECT_EQ(zvn_player_get_current_position(m_player), 0);
    // Switched off so that the playback below can only come from the restart.
    zvn_player_set_auto_play(m_player, false);
    zvn_player_restart(m_player); // from stopped: prepares again and plays
    // Asks for the current state, since the recorder still remembers PLAYING from the first run. A
    // position under 1000 then shows that the earlier start at 1200 was not used again.
    ASSERT_TRUE(waitFor([&] { return zvn_player_get_current_state(m_player) == ZVN_STATE_PLAYING; }));
    EXPECT_LT(zvn_player_get_current_position(m_player), 1000);
}

TEST_F(VidoraTest, LoopingStartsAgainInsteadOfCompleting) {
    prepared(PlayerMedia::get().path("clip.mp4"));
    zvn_player_set_looping(m_player, true);
    zvn_player_set_playback_speed(m_player, 4.0f);
    zvn_player_seek_to(m_player, 2500, true);
    zvn_player_play(m_player);
    // At speed 4 the stretch from 2700 to the end at 3000 lasts only 75 ms of wall time, so the
    // poll interval has to be short. The first wait shows the end was near, the second that the
    // position wrapped.
    ASSERT_TRUE(waitFor([&] { return zvn_player_get_current_position(m_player) > 2700; }, 5s, 1ms));
    ASSERT_TRUE(waitFor([&] { return zvn_player_get_current_position(m_player) < 1000; }, 5s, 1ms));
    std::lock_guard<std::mutex> lock(m_rec.m);
    EXPECT_EQ(m_rec.completed, 0);
}

TEST_F(VidoraTest, AudioSwitchChangesTheCurrentStream) {
    prepared(PlayerMedia::get().path("tracks.mkv"));
    int32_t audio = zvn_player_get_current_stream_pid(m_player, ZVN_STREAM_AUDIO);
    // The pids follow the order of the -map options in the file: 0 is the video, 1 and 2 the two
    // audio tracks, 3 the subtitle.
    ASSERT_EQ(audio, 1);
    EXPECT_EQ(zvn_player_get_current_stream_pid(m_player, ZVN_STREAM_SUBTITLE), 3);
    zvn_player_switch_stream_by_pid(m_player, 2, -1);
    EXPECT_TRUE(waitFor([&] { return zvn_player_get_current_stream_pid(m_player, ZVN_STREAM_AUDIO) == 2; }));
    zvn_player_switch_stream_by_pid(m_player, 0, -1); // a video stream: the video selection
    EXPECT_TRUE(waitFor([&] { return zvn_player_get_current_stream_pid(m_player, ZVN_STREAM_AUDIO) == 2; }));
}

TEST_F(VidoraTest, ANewSourceForgetsTheOldTracks) {
    prepared(PlayerMedia::get().path("tracks.mkv"));
    zvn_player_stop(m_player);
    zvn_player_set_data_source(m_player, PlayerMedia::get().path("clip.mp4").c_str());
    // Checked before the new prepare: the values of the old file must be gone as soon as the
    // source is set.
    EXPECT_EQ(zvn_player_get_current_stream_pid(m_player, ZVN_STREAM_AUDIO), -1);
    EXPECT_EQ(zvn_player_get_video_dynamic_range(m_player), ZVN_RENDER_SDR);
    EXPECT_EQ(zvn_player_get_current_video_params(m_player).width, 0);
    // Pid 2 existed only in the old file. Neither call may disturb the prepare that follows, which
    // finds the single audio track of clip.mp4 at 1.
    zvn_player_switch_stream_by_pid(m_player, 2, -1);
    zvn_player_fetch_current_stream_index(m_player, ZVN_STREAM_AUDIO, 7);
    zvn_player_prepare(m_player, 0, ZVN_SEEK_KEYFRAME);
    EXPECT_TRUE(waitFor([&] { return zvn_player_get_current_stream_pid(m_player, ZVN_STREAM_AUDIO) == 1; }));
}

TEST_F(VidoraTest, RealFailuresCarryTheirCategory) {
    struct Case {
        const char *what;
        std::string url;
        int32_t code;
    };
    // Nothing listens on this port, so the connection is refused at once and does not run into the
    // timeout.
    int closedPort = testsupport::freePort();
    const Case cases[] = {
        {"missing file", PlayerMedia::get().path("absent.mp4"), ZVN_ERROR_SOURCE_NOT_FOUND},
        {"junk", PlayerMedia::get().path("junk.mp4"), ZVN_ERROR_DEMUX_INVALID},
        {"truncated", PlayerMedia::get().path("truncated.mp4"), ZVN_ERROR_DEMUX_INVALID},
        {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/a.mp4", ZVN_ERROR_NETWORK_REFUSED},
    };
    // One player takes all the cases in turn, so this also shows that it accepts a new source
    // after an error.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failureOf(c.url), c.code);
    }
}

TEST_F(VidoraTest, AServerThatNeverAnswersTimesOut) {
    // A listener that never accepts: the connection opens, no answer comes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads it back after the
    // bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // The system completes connections into the backlog by itself, so the client connects although
    // accept is never called.
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    zvn_player_set_timeout(m_player, 300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.mp4"),
              ZVN_ERROR_NETWORK_TIMEOUT);
    // The limit is far above the 300 ms set, to allow for a slow machine while still catching a
    // timeout that is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    close(fd);
}

TEST_F(VidoraTest, UndecodableVideoIsACodecFailure) {
    playertest::CallLogScope scope;
    vidora_control_inject_fault("video-decoder");
    EXPECT_EQ(failureOf(PlayerMedia::get().path("clip.mp4")), ZVN_ERROR_CODEC_UNSUPPORTED);
}

TEST_F(VidoraTest, CallsOutOfStateReportOperationErrors) {
    zvn_player_play(m_player);
    ASSERT_TRUE(waitFor([&] { return m_rec.errorCount() == 1; }));
    // The refused call is reported as an error but does not put the player into ERROR.
    EXPECT_EQ(zvn_player_get_current_state(m_player), ZVN_STATE_IDLE);
    std::lock_guard<std::mutex> lock(m_rec.m);
    EXPECT_EQ(m_rec.errors[0], ZVN_ERROR_OPERATION_STATE);
}

TEST_F(VidoraTest, LogFileTakesFfmpegLinesAndMasksQueries) {
    std::string url = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/a.mp4?token=secret";
    // The refused connection makes ffmpeg write lines of its own. The check for the token covers
    // the whole file, so those lines have to be masked too.
    failureOf(url);
    std::string log = testsupport::readFile(m_logs.file("player.log"));
    EXPECT_NE(log.find("ffmpeg: "), std::string::npos) << log;
    EXPECT_NE(log.find("/a.mp4?***"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST(VidoraLogFile, KeepsToItsLevelAndSize) {
    testsupport::TempDir dir;
    zvn_player_handle h = nullptr;
    // The last two numbers are the size limit in megabytes and the level. At level 3 an info line
    // is left out; the second player uses 2, which lets it through.
    zvn_player_create(&h, 0, zvn_log_config{dir.path().c_str(), "quiet", 1, 3});
    zvn_player_log(h, "an info line");
    zvn_player_release(&h, nullptr, nullptr);
    EXPECT_EQ(testsupport::readFile(dir.file("quiet.log")).find("an info line"), std::string::npos);

    zvn_player_create(&h, 0, zvn_log_config{dir.path().c_str(), "full", 1, 2});
    const std::string line(200, 'x');
    // The text alone is 6000 * 200 = 1,200,000 bytes, more than the 1,048,576 allowed, so the file
    // must roll over. The full part moves to full.log.1 and the rest starts a new full.log.
    for (int i = 0; i < 6000; ++i) { // about 1.3 MB
        zvn_player_log(h, line.c_str());
    }
    zvn_player_release(&h, nullptr, nullptr);
    EXPECT_LE(testsupport::readFile(dir.file("full.log")).size(), 1024u * 1024u);
    EXPECT_GT(testsupport::readFile(dir.file("full.log.1")).size(), 1000u * 1000u);
}

// thread is a plain field written before calls is raised. A reader that has seen the count at 1
// can therefore read it without a lock.
struct ReleaseProbe {
    std::atomic<int> calls{0};
    std::thread::id thread;
};

TEST(VidoraRelease, CallsBackOnceInEachMode) {
    for (int mode : {VIDORA_RELEASE_ON_LIBRARY_THREAD, VIDORA_RELEASE_INSIDE_CALL, VIDORA_RELEASE_LATER}) {
        SCOPED_TRACE(mode);
        playertest::CallLogScope scope;
        vidora_control_set_release_mode(mode);
        zvn_player_handle h = nullptr;
        zvn_player_create(&h, 0, zvn_log_config{"", "", 5, 5});
        ASSERT_NE(h, nullptr);
        ReleaseProbe probe;
        zvn_player_release(
            &h,
            [](void *ctx) {
                auto *p = static_cast<ReleaseProbe *>(ctx);
                p->thread = std::this_thread::get_id();
                p->calls++;
            },
            &probe);
        // The caller's handle is cleared before release returns, even when the callback is still
        // to come.
        EXPECT_EQ(h, nullptr);
        if (mode != VIDORA_RELEASE_LATER) {
            EXPECT_EQ(probe.calls.load(), 1);
        }
        // Also keeps probe alive: it is on the stack, and in the late mode the callback writes to
        // it after release has returned.
        ASSERT_TRUE(waitFor([&] { return probe.calls.load() == 1; }));
        // Only the mode that releases inside the call runs the callback on the caller's thread.
        EXPECT_EQ(probe.thread == std::this_thread::get_id(), mode == VIDORA_RELEASE_INSIDE_CALL);
    }
}

} // namespace
