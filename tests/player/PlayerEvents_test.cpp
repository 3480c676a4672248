// The listener table: entries reaching the controller and its listener from
// the library's threads, the answers to one-shot requests, and the record
// copies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "NullPlayerListener.h"
#include "PlayerController.h"
#include "PlayerMedia.h"
#include "PlayerTestUtil.h"
#include "TestSupport.h"
#include "vidora_control.h"

using playertest::CallLogScope;
using playertest::PlayerMedia;
using testsupport::waitFor;

namespace {

// Counts what the controller hands its listener, per emitter thread in order.
class CountingListener final : public testsupport::NullPlayerListener {
public:
    // Several emitter threads call this at the same time, so the vector is changed only under the
    // lock.
    void onPlayPositionUpdated(int32_t position) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        positions.push_back(position);
    }
    void onPlayStateChanged(int32_t, int32_t) override { states++; }
    void onStreamOperated(std::shared_ptr<StreamOperation>) override { operated++; }

    size_t positionCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return positions.size();
    }
    // Read without the lock only after release, when no thread adds to it any more. While events
    // are still coming, use positionCount().
    std::vector<int32_t> positions;
    std::atomic<int> states{0};
    std::atomic<int> operated{0};

private:
    std::mutex m_mutex;
};

bool registryEmpty() {
    std::lock_guard<std::shared_mutex> lock(playerRegistryMutex());
    return playerRegistry().empty();
}

class PlayerEvents : public ::testing::Test {
protected:
    // Also called directly by the release test to get a new controller and listener, so it must
    // work more than once on the same fixture.
    void SetUp() override {
        m_controller = createPlayer(0, PlayerLogOptions{m_logs.path(), "events", 5, 5});
        ASSERT_TRUE(m_controller);
        m_listener = std::make_shared<CountingListener>();
        m_controller->setPlaybackEventCallback(m_listener);
    }
    void TearDown() override {
        // The release test empties the pointer between its passes, so there may be nothing to
        // release here.
        if (m_controller) {
            m_controller->release();
        }
        EXPECT_TRUE(waitFor(registryEmpty));
    }
    // Lets a test call an entry as the library would, with ids and handles of its own choosing.
    const zvn_player_listener &table() { return playerListenerTable(); }
    zvn_player_handle handle() { return m_controller->registryKey(); }

    // Declared first and so destroyed last, after the controller and the listener are gone.
    CallLogScope m_scope; // puts the stand-in's controls back afterwards
    testsupport::TempDir m_logs{"zvevents"};
    std::shared_ptr<PlayerController> m_controller;
    std::shared_ptr<CountingListener> m_listener;
};

// Release in each of the library's modes while four threads raise events:
// each thread's events stay in order, none arrives after release returns.
TEST_F(PlayerEvents, ReleaseInEachModeWhileFourThreadsRaise) {
    for (int mode : {VIDORA_RELEASE_ON_LIBRARY_THREAD, VIDORA_RELEASE_INSIDE_CALL, VIDORA_RELEASE_LATER}) {
        SCOPED_TRACE(mode);
        // The first pass uses the controller made by the fixture; the later ones find the pointer
        // empty and make their own.
        if (!m_controller) {
            SetUp();
        }
        vidora_control_set_release_mode(mode);
        const int count = 20000;
        ASSERT_EQ(vidora_control_start_emitters(nullptr, 4, count, 0, 0), 0);
        // Waiting for 1000 of the 80000 events makes sure the emitters are running when the
        // release comes.
        ASSERT_TRUE(waitFor([&] { return m_listener->positionCount() >= 1000; }));
        m_controller->release();
        // Taken as soon as release returns. The same count after the teardown shows that no event
        // slipped in between.
        size_t atRelease = m_listener->positionCount();
        ASSERT_TRUE(waitFor(registryEmpty));
        EXPECT_EQ(m_listener->positionCount(), atRelease);
        std::vector<int32_t> last(4, -1);
        for (int32_t v : m_listener->positions) {
            // Each emitter has its own range of 20000 values, so 45000 / 20000 = 2 names the
            // thread. The values of one thread must rise strictly, which also rules out an event
            // delivered twice; values of different threads may mix freely.
            int t = v / count;
            ASSERT_LT(t, 4);
            ASSERT_GT(v, last[size_t(t)]) << "thread " << t;
            last[size_t(t)] = v;
        }
        m_controller.reset();
    }
    vidora_control_set_release_mode(VIDORA_RELEASE_ON_LIBRARY_THREAD);
    // Leaves a live player behind for TearDown and shows that one can still be made after the last
    // mode.
    SetUp();
}

TEST_F(PlayerEvents, SubtitleCodecSetsTheClipFlagForCodesOutsideTheSet) {
    for (auto [code, clip] :
         {std::pair{94216, true}, {94213, false}, {94231, false}, {0, true}, {94210, false}}) {
        // The rows make the flag go on, off, stay off, on and off again, so both directions are
        // seen. Code 0 counts as outside the set.
        vidora_control_raise_subtitle_codec(nullptr, code);
        EXPECT_EQ(m_controller->clipForFollowMode9(), clip) << code;
    }
}

// The ASS subtitle of the clip (FFmpeg's codec id 94230) is outside the set.
TEST_F(PlayerEvents, PrepareReportsTheSelectedSubtitleCodec) {
    ASSERT_TRUE(PlayerMedia::get().ok());
    // The flag is turned off first, so finding it on later can only come from preparing the clip.
    vidora_control_raise_subtitle_codec(nullptr, 94213);
    ASSERT_FALSE(m_controller->clipForFollowMode9());
    m_controller->setDataSource(PlayerMedia::get().path("tracks.mkv"));
    m_controller->prepare();
    EXPECT_TRUE(waitFor([&] { return m_controller->clipForFollowMode9(); }));
}

TEST_F(PlayerEvents, AnswersRunOnceAndOnlyForTheirOwnTable) {
    std::atomic<int> infoCalls{0}, switchCalls{0}, indexCalls{0};
    // The stand-in answers nothing without a source: the tables hold them.
    m_controller->fetchCurrentStreamInfo(
        9, [&](std::shared_ptr<TrackInfo>, const PlayerErrorInfo &) { infoCalls++; });
    m_controller->switchStreamWithIndex(
        99, [&](std::shared_ptr<TrackInfo>, const PlayerErrorInfo &) { switchCalls++; });
    m_controller->fetchCurrentStreamIndex(9, [&](int32_t, const PlayerErrorInfo &) { indexCalls++; });
    // The stand-in's own answers (no stream) come on its task thread.
    ASSERT_TRUE(
        waitFor([&] { return m_listener->operated.load() == 1 && indexCalls == 1 && infoCalls == 1; }));
    // Checked without a further wait, so the switch's completion has to run before the listener is
    // told, and a request has to leave its table before its answer is run.
    EXPECT_EQ(switchCalls, 1);
    EXPECT_EQ(m_controller->pendingRequests(), 0u);

    // Ids that are not (or no longer) in a table do nothing.
    zvn_error_info error{5, nullptr, 0};
    zvn_track_info track{};
    // The three requests took the ids 1, 2 and 3, all answered by now, and 999 was never given
    // out.
    table().on_stream_index(3, &error, 2, handle());
    table().on_stream_index(3, &error, 999, handle());
    table().on_stream_info(&track, &error, 1, handle());
    table().on_stream_meta(nullptr, &error, 3, handle());
    zvn_stream_operation op{7, track};
    // The listener is told of every stream operation, so its count goes to 2, while the completion
    // for id 2 is gone and does not run again.
    table().on_stream_operated(&op, &error, 2, handle());
    EXPECT_EQ(indexCalls, 1);
    EXPECT_EQ(infoCalls, 1);
    EXPECT_EQ(switchCalls, 1);
    EXPECT_EQ(m_listener->operated.load(), 2);
    // The stream-operated entry leaves a fetch's id for its own answer.
    std::atomic<int> fetchCalls{0};
    m_controller->fetchCurrentStreamInfo(
        9, [&](std::shared_ptr<TrackInfo>, const PlayerErrorInfo &) { fetchCalls++; });
    ASSERT_TRUE(waitFor([&] { return fetchCalls == 1; }));
    // Detach entries with -1, and unknown handles, do nothing.
    table().on_view_detached(-1, handle());
    table().on_subview_detached(-1, handle());
    // The address 0x1 must only be looked up in the registry; an entry that followed the pointer
    // would crash here.
    table().on_stream_index(0, nullptr, 1, reinterpret_cast<zvn_player_handle>(0x1));
}

TEST(PlayerRecordCopies, NullRecordsAndTextsReadAsEmpty) {
    // Zeroed, so its text pointers are null. The copy has to turn them into empty strings, since a
    // std::string must not be built from a null pointer.
    zvn_track_info track{};
    track.track_type = ZVN_STREAM_VIDEO;
    track.width = 160;
    EXPECT_EQ(copyTrackInfo(&track)->description, "");
    EXPECT_EQ(copyTrackInfo(&track)->videoWidth, 160);
    EXPECT_EQ(copyTrackInfo(nullptr)->codecName, "");
    EXPECT_EQ(copyErrorInfo(nullptr).errorInfo, "Unknown error info");
    // A missing text is replaced while the code -3 is kept, so the error stays recognisable.
    zvn_error_info error{-3, nullptr, 1};
    EXPECT_EQ(copyErrorInfo(&error).errorInfo, "Unknown error info");
    EXPECT_EQ(copyErrorInfo(&error).code, -3);

    // A count of 3 with no array, and below a count of -1 with a valid one, must both give an
    // empty list and not a read past the data.
    zvn_media_info none{7, nullptr, 3};
    EXPECT_TRUE(copyMediaInfo(&none)->trackInfos.empty());
    zvn_media_info negative{7, &track, -1};
    EXPECT_TRUE(copyMediaInfo(&negative)->trackInfos.empty());
    EXPECT_TRUE(copyMediaInfo(nullptr)->trackInfos.empty());
    zvn_media_info one{7, &track, 1};
    EXPECT_EQ(copyMediaInfo(&one)->trackInfos.size(), 1u);

    // For a record of type 2 the duration is copied, but the width 99 and the 2 channels set here
    // must come out as 0.
    zvn_stream_meta meta{};
    meta.type = 2;
    meta.width = 99;
    meta.channels = 2;
    meta.duration = 1234;
    auto m = copyStreamMeta(&meta);
    EXPECT_EQ(m->duration, 1234);
    EXPECT_EQ(m->width, 0);
    EXPECT_EQ(m->channels, 0);

    // A kind of 9 is not known and becomes 0, while 3 passes unchanged.
    zvn_stream_operation op{9, track};
    EXPECT_EQ(copyStreamOperation(&op)->kind, 0);
    op.kind = 3;
    EXPECT_EQ(copyStreamOperation(&op)->kind, 3);
    // Even without a record the copy carries an info object, so a listener can read it without a
    // null check.
    EXPECT_TRUE(copyStreamOperation(nullptr)->info);
}

} // namespace
