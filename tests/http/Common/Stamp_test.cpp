/*
 * Feeds raw millisecond stamps, RTP stamps and wall-clock readings into the timestamp classes and
 * compares each answer with a value worked out by hand or with a rule that must hold for random
 * input. The objects under test carry state from call to call, so the order of the steps in a
 * table is part of the case, and a later frame is judged against what the earlier ones left
 * behind. Tables pin single steps, jumps and wraps. The seeded random runs then look for any
 * output that falls while its input rises. Clocks are passed in as lambdas where the wall clock
 * matters, and log lines are captured where a refusal or a correction has to be reported.
 */
#include "Common/Stamp.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "LogCapture.h"

using namespace p2sp;

namespace {

constexpr int64_t kWrap = int64_t(1) << 32; // a 32-bit millisecond clock

// Counts the sync requests of the base class.
class CountingDeltaStamp : public DeltaStamp {
public:
    // Running total for the life of the object, so a table row states the sum so far and not the
    // requests of its own step.
    int syncs = 0;

protected:
    void needSync() override { ++syncs; }
};

// Used both for raw input and for revised output. The tables rely on the order dts, pts in their
// brace lists, so swapping the two members would silently change the cases.
struct Frame {
    int64_t dts, pts;
};

// Runs the frames through one stamp in order and collects what it answers. The stamp keeps its
// state afterwards, so a second call on the same object continues the track instead of starting a
// new one.
std::vector<Frame> reviseAll(Stamp &stamp, const std::vector<Frame> &in) {
    std::vector<Frame> out;
    for (const auto &f : in) {
        Frame o{};
        stamp.revise(f.dts, f.pts, o.dts, o.pts);
        out.push_back(o);
    }
    return out;
}

} // namespace

// ---- DeltaStamp -----------------------------------------------------------

TEST(DeltaStamp, StepsJumpsAndRollback) {
    // One call and what it must answer. With the default limit a step of 300 ms is taken as it is,
    // while 301 ms counts as a jump: after 1000 and 1300, the stamp 1601 answers the last pace of
    // 300 again and asks for a sync. A refused step back is treated in the same way, so 5000 to
    // 4990 without rollback answers 40 and not -10.
    struct Step {
        int64_t stamp;
        bool rollback;
        int64_t delta;
        int syncs; // sync requests so far
    };
    // The distance from kMax to kMin does not fit in an int64_t, so a plain subtraction would
    // overflow. The case expects such a step to count as a jump in both directions, while kMax to
    // kMax - 10 is still an ordinary step back of 10.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"jump keeps the last pace, step back refused",
         {{1000, false, 0, 0},
          {1040, false, 40, 0},
          {1080, false, 40, 0},
          {5000, false, 40, 1},
          {4990, false, 40, 2}}},
        {"small step back allowed with rollback",
         {{1000, false, 0, 0},
          {1040, false, 40, 0},
          {1080, false, 40, 0},
          {5000, false, 40, 1},
          {4990, true, -10, 1},
          {5030, true, 40, 1}}},
        {"rollback beyond the maximum refused",
         {{1000, true, 0, 0}, {1040, true, 40, 0}, {700, true, 40, 1}}},
        {"zero stamps are not remembered",
         {{0, false, 0, 0}, {0, false, 0, 0}, {100, false, 0, 0}, {150, false, 50, 0}}},
        {"first step a jump: 1 ms", {{1000, false, 0, 0}, {2000, false, 1, 1}, {2005, false, 5, 1}}},
        {"step of exactly the maximum", {{1000, false, 0, 0}, {1300, false, 300, 0}, {1601, false, 300, 1}}},
        {"extreme stamps count as jumps",
         {{kMax, true, 0, 0}, {kMin, true, 1, 1}, {kMax, true, 1, 2}, {kMax - 10, true, -10, 2}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, because the last stamp, the last pace and the sync count
        // would otherwise leak into the next one.
        CountingDeltaStamp ds;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto &s = c.steps[i];
            int64_t delta = ds.deltaStamp(s.stamp, s.rollback);
            EXPECT_EQ(delta, s.delta) << "step " << i;
            EXPECT_EQ(ds.syncs, s.syncs) << "step " << i;
        }
        EXPECT_EQ(ds.relativeStamp(), 0) << "deltaStamp alone does not move the relative stamp";
    }
}

TEST(DeltaStamp, RelativeStampSumsAndResets) {
    DeltaStamp ds;
    // Raises the limit so that the step of 900 is accepted. The step from 5900 to 9000 is 3100 and
    // still too long, so 900 is added a second time and the sum is 1800.
    ds.setMaxDelta(1000);
    EXPECT_EQ(ds.relativeStamp(5000, false), 0);
    EXPECT_EQ(ds.relativeStamp(5900, false), 900);
    EXPECT_EQ(ds.relativeStamp(9000, false), 1800); // beyond 1000: the last step again
    EXPECT_EQ(ds.relativeStamp(), 1800);
    // The sum, the remembered stamp and the pace all have to go. If the old stamp 9000 survived,
    // 100 would be a step back and not a first stamp. If the old pace survived, the jump to 5000
    // would add 900 and not 1.
    ds.reset();
    EXPECT_EQ(ds.relativeStamp(), 0);
    EXPECT_EQ(ds.relativeStamp(100, false), 0);
    EXPECT_EQ(ds.relativeStamp(5000, false), 1) << "the last delta is back to 1";
}

// ---- Stamp::revise ----------------------------------------------------------

TEST(Stamp, ReviseOneTrack) {
    // Raw frames with the output expected for each. A distance of pts from dts up to 500 is kept,
    // and a larger one is dropped so that pts falls back to dts. When the raw pts rose, the output
    // is also held at the last pts: in the growing offset case 1640 lies 600 after 1040, which
    // alone would give 40, but 400 was already answered and stays. B-frames, whose raw pts really
    // falls, may still go back from 160 to 80.
    struct Case {
        const char *name;
        bool rollback;
        std::vector<Frame> in, out;
    } cases[] = {
        {"offset of 400 kept", false, {{1000, 1400}, {1040, 1440}}, {{0, 400}, {40, 440}}},
        {"offset of 500 kept", false, {{1000, 1500}}, {{0, 500}}},
        {"offset of 600 dropped", false, {{1000, 1600}, {1040, 1640}}, {{0, 0}, {40, 40}}},
        {"pts 0 is dts", false, {{1000, 0}, {1040, 0}}, {{0, 0}, {40, 40}}},
        {"same dts twice", false, {{1000, 1000}, {1040, 1040}, {1040, 1060}}, {{0, 0}, {40, 40}, {40, 60}}},
        {"jump goes on at the last pace",
         false,
         {{1000, 1000}, {1040, 1040}, {90000, 90000}, {90040, 90040}},
         {{0, 0}, {40, 40}, {80, 80}, {120, 120}}},
        {"B-frames keep their order",
         false,
         {{1000, 1080}, {1040, 1160}, {1080, 1080}, {1120, 1120}, {1160, 1280}},
         {{0, 80}, {40, 160}, {80, 80}, {120, 120}, {160, 280}}},
        {"rolled-back dts held at the last output",
         true,
         {{1000, 1000}, {1040, 1040}, {1030, 1030}, {1070, 1070}},
         {{0, 0}, {40, 40}, {40, 40}, {70, 70}}},
        // The cases below went backwards before: a dropped offset or a pts
        // that wraps before its dts threw the presentation time back.
        {"offset growing past the limit",
         false,
         {{1000, 1400}, {1040, 1640}, {1080, 1680}, {1120, 1520}},
         {{0, 400}, {40, 400}, {80, 400}, {120, 520}}},
        {"pts wraps before dts",
         false,
         {{kWrap - 296, kWrap - 96},
          {kWrap - 256, kWrap - 56},
          {kWrap - 216, kWrap - 16},
          {kWrap - 176, 24},
          {kWrap - 136, 64},
          {kWrap - 96, 104},
          {kWrap - 56, 144},
          {kWrap - 16, 184},
          {24, 224},
          {64, 264}},
         {{0, 200},
          {40, 240},
          {80, 280},
          {120, 280},
          {160, 280},
          {200, 280},
          {240, 280},
          {280, 280},
          {320, 520},
          {360, 560}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stamp stamp;
        // Matters for the step from 1040 to 1030. With rollback the inner time does go back to 30
        // while the output is held at 40, so the next step of 40 ends at 70 and not at 80.
        stamp.enableRollback(c.rollback);
        auto out = reviseAll(stamp, c.in);
        // Stops here on a count mismatch, since the loop below indexes both lists with the same i.
        ASSERT_EQ(out.size(), c.out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].dts, c.out[i].dts) << "frame " << i;
            EXPECT_EQ(out[i].pts, c.out[i].pts) << "frame " << i;
        }
    }
}

TEST(Stamp, PlaybackPassesStampsThrough) {
    Stamp stamp;
    stamp.setPlayBack();
    // Holds a step back of 1000 and a jump of 86000, both of which the normal mode would replace
    // by the last pace. Only the pts of 0 is changed, to its dts of 4000.
    auto out = reviseAll(stamp, {{5000, 5040}, {4000, 0}, {90000, 91000}});
    std::vector<Frame> expect = {{5000, 5040}, {4000, 4000}, {90000, 91000}};
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].dts, expect[i].dts);
        EXPECT_EQ(out[i].pts, expect[i].pts);
    }
    // In this mode the relative stamp is simply the last dts given.
    EXPECT_EQ(stamp.getRelativeStamp(), 90000);
}

TEST(Stamp, ModifiedStampsFollowTheSmoothedClock) {
    // The lambda reads this variable by reference, so now has to be set before the call to revise
    // that should see it.
    uint64_t now = 0;
    Stamp stamp([&] { return now; });
    int64_t dts = 0, pts = 0;
    now = 500;
    // The last argument makes the output follow the clock and not the input: dts is 500 although
    // the raw dts is 90000. The distance between raw pts and dts is kept, so pts is 500 + 40.
    stamp.revise(90000, 90040, dts, pts, true);
    EXPECT_EQ(dts, 500);
    EXPECT_EQ(pts, 540);
    now = 540;
    // The raw dts advances by 33 but the clock by 40, and the output follows the clock.
    stamp.revise(90033, 90073, dts, pts, true);
    EXPECT_EQ(dts, 540);
    EXPECT_EQ(pts, 580);
    now = 700; // same dts: the clock is not read
    stamp.revise(90033, 90073, dts, pts, true);
    EXPECT_EQ(dts, 540);
}

TEST(Stamp, ResetKeepsFlags) {
    Stamp stamp;
    stamp.enableRollback(true);
    reviseAll(stamp, {{1000, 1000}, {1040, 1040}, {1080, 1080}});
    stamp.reset();
    // The accumulated time is read in two ways, and reset has to clear it for both.
    EXPECT_EQ(stamp.getRelativeStamp(), 0);
    EXPECT_EQ(stamp.relativeStamp(), 0);
    // From the start again, and rollback still allowed.
    auto out = reviseAll(stamp, {{7000, 7000}, {7040, 7040}, {7030, 7030}, {7100, 7100}});
    EXPECT_EQ(out[1].dts, 40);
    // Shows that rollback survived the reset. The inner time goes back to 30 and the output is
    // held at 40, and the next step of 70 then gives 100. A refused step back would add the last
    // pace of 40 and answer 80 here.
    EXPECT_EQ(out[2].dts, 40);
    EXPECT_EQ(out[3].dts, 100);
}

// ---- Stamp: two tracks ------------------------------------------------------

TEST(Stamp, SyncMovesTheLaggingTrackForward) {
    testsupport::LogCapture log;
    Stamp audio, video;
    // Leaves audio at a relative time of 40 with a last raw dts of 1040, the point that video is
    // aligned to.
    reviseAll(audio, {{1000, 0}, {1040, 0}});
    video.syncTo(audio);
    int64_t dts, pts;
    video.revise(3000, 0, dts, pts);
    EXPECT_EQ(dts, 0) << "the frame that triggers the alignment keeps its time";
    // The raw stamps are 3000 - 1040 = 1960 apart, so video must be that far ahead of audio's 40.
    // Only the stored time moves, and the new value shows from the next frame on.
    EXPECT_EQ(video.getRelativeStamp(), 40 + 1960);
    EXPECT_NE(log.lines().find("Relative stamp changed: 0 -> 2000"), std::string::npos) << log.lines();
    video.revise(3040, 0, dts, pts);
    EXPECT_EQ(dts, 2040);
    // Aligned once: further frames do not align again.
    audio.setRelativeStamp(0);
    video.revise(3080, 0, dts, pts);
    EXPECT_EQ(dts, 2080);
}

TEST(Stamp, SyncMovesTheMasterForwardNeverBack) {
    testsupport::LogCapture log;
    Stamp audio, video;
    reviseAll(audio, {{1000, 0}});
    // Puts video ahead of audio before they meet. Both are at raw 1000 and should have equal
    // times. Video may not fall from 5000 to 0, so audio is lifted to 5000 instead.
    video.setRelativeStamp(5000);
    video.syncTo(audio);
    int64_t dts, pts;
    video.revise(1000, 0, dts, pts);
    EXPECT_EQ(video.getRelativeStamp(), 5000);
    EXPECT_EQ(audio.getRelativeStamp(), 5000);
    EXPECT_NE(log.lines().find("Relative stamp changed: 0 -> 5000"), std::string::npos) << log.lines();
}

TEST(Stamp, SyncWithRollbackMovesItselfBack) {
    Stamp audio, video;
    reviseAll(audio, {{1000, 0}});
    // The same start as in the test before, but now the track itself may go back. It drops from
    // 5000 to audio's 0 and the master is left alone.
    video.enableRollback(true);
    video.setRelativeStamp(5000);
    video.syncTo(audio);
    int64_t dts, pts;
    video.revise(1000, 0, dts, pts);
    EXPECT_EQ(video.getRelativeStamp(), 0);
    EXPECT_EQ(audio.getRelativeStamp(), 0);
}

TEST(Stamp, SyncWaitsForTheMasterAndSkipsFarTracks) {
    Stamp audio, video;
    video.syncTo(audio);
    int64_t dts, pts;
    // The master has no raw stamp to measure against yet, so nothing moves and the request has to
    // stay pending for a later frame.
    video.revise(3000, 0, dts, pts);
    EXPECT_EQ(video.getRelativeStamp(), 0) << "master has seen no frame yet";
    reviseAll(audio, {{1000, 0}});
    video.revise(3040, 0, dts, pts); // still flagged: aligns now
    // Audio stands at 0 for raw 1000, so raw 3040 belongs at 2040. Without the alignment video
    // would be at 40.
    EXPECT_EQ(video.getRelativeStamp(), 2040);

    Stamp far_audio, far_video;
    // Lets audio step by 2000 further down without that counting as a jump. A jump in the master
    // would ask for a new alignment and spoil the last check.
    far_audio.setMaxDelta(10000);
    reviseAll(far_audio, {{1000, 0}});
    far_video.syncTo(far_audio);
    far_video.revise(6000, 0, dts, pts); // 5000 apart: not aligned, flags cleared
    EXPECT_EQ(far_video.getRelativeStamp(), 0);
    reviseAll(far_audio, {{3000, 0}}); // a step, not a jump: no new request
    far_video.revise(6040, 0, dts, pts);
    EXPECT_EQ(far_video.getRelativeStamp(), 40) << "3040 apart, but nobody asked for alignment";
}

TEST(Stamp, JumpInTheMasterAsksForAlignment) {
    Stamp audio, video;
    reviseAll(audio, {{1000, 0}, {1040, 0}});
    // The first video frame at raw 1040 is aligned to audio's 40 at the same raw stamp, and the
    // next one adds its step of 40.
    video.syncTo(audio);
    reviseAll(video, {{1040, 0}, {1080, 0}}); // aligned to audio: 40, then 80
    EXPECT_EQ(video.getRelativeStamp(), 80);
    reviseAll(audio, {{1080, 0}, {1120, 0}, {1500, 0}}); // 80, 120, then a jump: 160
    EXPECT_EQ(audio.getRelativeStamp(), 160);
    int64_t dts, pts;
    video.revise(1120, 0, dts, pts); // video at 120; audio's 1500 is 380 later
    EXPECT_EQ(video.getRelativeStamp(), 120);
    // Measured from audio's 160, video would belong at 160 - 380 = -220, which means going back.
    // Audio is moved to 120 + 380 = 500 instead.
    EXPECT_EQ(audio.getRelativeStamp(), 500) << "the master moves forward to keep the distance";
}

TEST(Stamp, NeverGoesBackForRisingInput) {
    // Two tracks of one source on a 32-bit millisecond clock: steady frames,
    // repeated stamps, a changing composition offset, jumps and wraps.
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        auto pick = [&](int64_t lo, int64_t hi) {
            return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
        };
        // Odd seeds allow rollback and even seeds do not, because rising input must give rising
        // output under both settings.
        bool rollback = seed % 2;
        uint64_t clock_ms = 0;
        Stamp audio, video, smooth([&] { return clock_ms; });
        audio.enableRollback(rollback);
        video.enableRollback(rollback);
        video.syncTo(audio);
        auto onClock = [](int64_t raw) {
            int64_t v = raw % kWrap;
            return v ? v : 1; // 0 means "no stamp"
        };
        int64_t t = kWrap - pick(0, 20000); // wrap early in the run
        int64_t offset = pick(0, 700);
        int64_t video_pts_raw = 0;
        // The lowest possible values let the first frame of each track pass the comparison
        // whatever time it starts at.
        Frame last_audio{INT64_MIN, INT64_MIN}, last_video{INT64_MIN, INT64_MIN},
            last_smooth{INT64_MIN, INT64_MIN};
        for (int i = 0; i < 4000; ++i) {
            switch (pick(0, 40)) {
            case 0:
                // Starts at 301, just above the default limit of 300, so each such step is taken
                // as a jump.
                t += pick(301, 10000000); // jump
                break;
            case 1:
                offset = pick(0, 700);
                break;
            case 2: // same stamp again
                break;
            default:
                t += pick(1, 60);
            }
            // The jitter can make audio step back by up to 5 ms when t stands still, for example t
            // + 5 followed by t. The output must not fall even then.
            int64_t audio_raw = t + pick(0, 5);
            // Keeps the raw pts from falling when the offset shrinks. With t at 1000 an offset of
            // 700 gives 1700, and a new offset of 100 would give 1100. The check on pts holds only
            // for a raw pts that does not fall.
            video_pts_raw = std::max(video_pts_raw, t + offset);
            Frame a{}, v{}, s{};
            audio.revise(onClock(audio_raw), 0, a.dts, a.pts);
            video.revise(onClock(t), onClock(video_pts_raw), v.dts, v.pts);
            // Advances independently of t, so the clock-driven stamp has to cope with a source
            // that runs faster or slower than the clock.
            clock_ms += uint64_t(pick(0, 80));
            smooth.revise(onClock(t), onClock(video_pts_raw), s.dts, s.pts, true);
            // The frame is copied into the tuple but the last value is held by pointer, so that
            // the assignment at the end of the loop reaches the variable outside.
            for (auto [name, out, last] :
                 {std::tuple{"audio", a, &last_audio}, std::tuple{"video", v, &last_video},
                  std::tuple{"smooth", s, &last_smooth}}) {
                ASSERT_GE(out.dts, last->dts) << name << " dts, frame " << i;
                ASSERT_GE(out.pts, last->pts) << name << " pts, frame " << i;
                *last = out;
            }
        }
    }
}

TEST(DeltaStamp, NeverGoesBackForRisingInput) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        auto pick = [&](int64_t lo, int64_t hi) {
            return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
        };
        DeltaStamp ds;
        bool rollback = seed % 2;
        int64_t t = kWrap - pick(0, 20000);
        int64_t last = 0;
        for (int i = 0; i < 4000; ++i) {
            // About one step in 41 is a jump, and the others are 0 to 60 ms. The modulo in the
            // next line makes the stamp fall by nearly 2^32 at a wrap, which must not pull the sum
            // down even when rollback is allowed.
            t += pick(0, 40) ? pick(0, 60) : pick(301, 100000000);
            int64_t rel = ds.relativeStamp(t % kWrap, rollback);
            ASSERT_GE(rel, last) << "step " << i;
            last = rel;
        }
    }
}

// ---- DtsGenerator ---------------------------------------------------------

TEST(DtsGenerator, DerivesDecodeTimes) {
    // What getDts must write for one pts, and whether it must report the decode time as learnt.
    // The answers belong to consecutive calls on one generator.
    struct Answer {
        uint64_t pts, dts;
        bool learnt;
    };
    struct Case {
        const char *name;
        std::vector<Answer> answers;
    } cases[] = {
        // Learning answers plain pts; the first learnt answer (60 from the
        // sorter) is held at the 80 already answered.
        {"rising pts", {{40, 40, false}, {80, 80, false}, {120, 80, true}, {160, 160, true}}},
        {"repeated pts repeats the decode time",
         {{40, 40, false}, {80, 80, false}, {120, 80, true}, {120, 80, true}, {160, 160, true}}},
        {"zero first", {{0, 0, false}, {40, 40, false}, {40, 40, false}}},
        {"two B-frames",
         {{40, 40, false},
          {160, 160, false},
          {80, 80, false},
          {120, 120, false},
          {280, 120, true},
          {200, 140, true},
          {240, 180, true},
          {400, 220, true},
          {320, 260, true},
          {360, 300, true}}},
        {"a restart of the stream is followed",
         {{40, 40, false},
          {80, 80, false},
          {120, 80, true},
          {160, 160, true},
          {10, 10, true},
          {50, 50, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DtsGenerator gen;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            // A value that no case expects. It shows that getDts writes an answer even while it
            // returns false.
            uint64_t dts = 12345;
            bool learnt = gen.getDts(c.answers[i].pts, dts);
            EXPECT_EQ(dts, c.answers[i].dts) << "frame " << i;
            EXPECT_EQ(learnt, c.answers[i].learnt) << "frame " << i;
        }
    }
}

TEST(DtsGenerator, NeverGoesBackForRisingInput) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        auto pick = [&](uint64_t lo, uint64_t hi) {
            return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
        };
        DtsGenerator gen;
        uint64_t pts = pick(1, 1u << 31), last = 0;
        for (int i = 0; i < 3000; ++i) {
            switch (pick(0, 30)) {
            case 0:
                pts += pick(1000, 100000000);
                break;
            case 1:
                break;
            default:
                pts += pick(1, 100);
            }
            uint64_t dts = 0;
            // The result is ignored on purpose. For rising pts the plain answers given while
            // learning must rise too, and the change to learnt answers must not step back.
            gen.getDts(pts, dts);
            ASSERT_GE(dts, last) << "frame " << i;
            ASSERT_LE(dts, pts) << "frame " << i;
            last = dts;
        }
    }
}

TEST(DtsGenerator, ReorderedStreamsGetRisingDecodeTimes) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        uint64_t frame = std::vector<uint64_t>{20, 33, 40}[rng() % 3];
        uint64_t b_frames = rng() % 4;
        uint64_t first = 1 + rng() % 100000;
        // Decode order: each anchor frame, then the B-frames shown before it.
        std::vector<uint64_t> pts = {first};
        // With first 1, a frame time of 40 and two B-frames, the order is 1, then 121, 41, 81,
        // then 241, 161, 201. Each anchor is sent ahead of the frames shown before it, and n moves
        // on by the whole group.
        for (uint64_t n = 1; pts.size() < 600; n += b_frames + 1) {
            pts.push_back(first + (n + b_frames) * frame);
            for (uint64_t b = 0; b < b_frames; ++b) {
                pts.push_back(first + (n + b) * frame);
            }
        }
        DtsGenerator gen;
        uint64_t last = 0;
        size_t learnt = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
            uint64_t dts = 0;
            // Answers given while learning are the plain pts, which fall from an anchor to its
            // B-frames, so the rising order is required only of learnt ones.
            if (!gen.getDts(pts[i], dts)) {
                continue;
            }
            ++learnt;
            ASSERT_GE(dts, last) << "frame " << i;
            ASSERT_LE(dts, pts[i]) << "frame " << i;
            last = dts;
        }
        // With two B-frames this allows at most 7 frames without a learnt answer. Without the
        // bound, a generator that stayed in its learning phase would pass the checks above.
        EXPECT_GT(learnt, pts.size() - 2 * (b_frames + 2)) << "learns within two groups";
    }
}

// ---- NtpStamp ---------------------------------------------------------------

TEST(NtpStamp, MapsAfterSenderReport) {
    NtpStamp ntp([] { return uint64_t(0); });
    // Ties RTP stamp 1000 to 1000000 ms. The answers further down are this time plus the ticks
    // passed, divided by the sample rate.
    ntp.setNtpStamp(1000, 1000000);
    // One second of a 90 kHz clock counts as 999,999 us in single precision.
    EXPECT_EQ(ntp.getNtpStamp(91000, 90000), 1000999u);
    EXPECT_EQ(ntp.getNtpStamp(91000, 90000), 1000999u);
    EXPECT_EQ(ntp.getNtpStamp(1000, 90000), 1000000u) << "reordered packet";
    // The reordered packet left the state at 91000: 2.5 s on is followed.
    EXPECT_EQ(ntp.getNtpStamp(91000 + 225000, 90000), 1003499u);
}

TEST(NtpStamp, RefusesEmptySenderReports) {
    testsupport::LogCapture log;
    // The clock counts in microseconds while the answers are in milliseconds, hence 7000000 at the
    // end of the test.
    NtpStamp ntp([] { return uint64_t(7000000000); });
    ntp.setNtpStamp(0, 5000);
    ntp.setNtpStamp(5000, 0);
    EXPECT_NE(log.lines().find("Invalid sender report rtcp, ntp_stamp_ms = 5000, rtp_stamp = 0"),
              std::string::npos)
        << log.lines();
    EXPECT_NE(log.lines().find("Invalid sender report rtcp, ntp_stamp_ms = 0, rtp_stamp = 5000"),
              std::string::npos);
    EXPECT_EQ(ntp.getNtpStamp(5000, 8000), 7000000u) << "no report: the wall clock anchors";
}

TEST(NtpStamp, WallClockAnchorsWithoutReport) {
    NtpStamp ntp([] { return uint64_t(1700000000000000); });
    EXPECT_EQ(ntp.getNtpStamp(0, 8000), 1700000000000u) << "a first stamp of 0 is a stamp, not 1970";
    // 4000 ticks at 8000 Hz are half a second. As with the full second above, the fraction is cut
    // off and 499 remains.
    EXPECT_EQ(ntp.getNtpStamp(4000, 8000), 1700000000499u);
}

TEST(NtpStamp, AbnormalStepsHoldTheTime) {
    testsupport::LogCapture log;
    NtpStamp ntp;
    ntp.setNtpStamp(1000, 1000000);
    // 360000 ticks at 90 kHz are 4 s, too long for a normal step. The time is held, but the new
    // stamp becomes the base, so the next 9000 ticks count as 100 ms.
    EXPECT_EQ(ntp.getNtpStamp(361000, 90000), 1000000u);
    EXPECT_NE(log.lines().find("rtp stamp abnormal increased:1000 -> 361000"), std::string::npos)
        << log.lines();
    uint64_t on = ntp.getNtpStamp(370000, 90000); // 100 ms after the new stamp
    EXPECT_GE(on, 1000099u);
    EXPECT_LE(on, 1000100u);

    ntp.setNtpStamp(400000000, 2000000);
    // The stamp falls by 300000000 ticks without being near a wrap, so this is a reset of the
    // source and not a late packet. The time is held and the count restarts from here.
    EXPECT_EQ(ntp.getNtpStamp(100000000, 90000), 2000000u);
    EXPECT_NE(log.lines().find("rtp stamp abnormal reduced:400000000 -> 100000000"), std::string::npos);
    // The division accepts 2000090 to 2000099, so the rounded-down 2000099 passes.
    EXPECT_EQ(ntp.getNtpStamp(100000000 + 9000, 90000) / 10, 200009u) << "counts on from the new stamp";
}

TEST(NtpStamp, WrapOfTheRtpClock) {
    NtpStamp ntp;
    ntp.setNtpStamp(4294967290u, 1000000);
    // 11 ticks across the wrap: 229 us on, not a step back.
    EXPECT_EQ(ntp.getNtpStamp(5, 48000), 1000000u);
    EXPECT_EQ(ntp.getNtpStamp(48005, 48000), 1001000u);
    // A late packet from before the wrap: 48101 ticks earlier.
    uint64_t late = ntp.getNtpStamp(4294967200u, 48000);
    // At 48 kHz 48101 ticks are about 1002.1 ms, and 1001000.2 less that is 999998.1.
    EXPECT_EQ(late, 999998u);
    EXPECT_EQ(ntp.getNtpStamp(48005 + 4800, 48000), 1001100u) << "late packet left the state alone";

    // At 8 kHz one turn less a single-precision difference overshoots by
    // tens of milliseconds; 11 ticks are 1.4 ms.
    NtpStamp slow;
    slow.setNtpStamp(4294967290u, 1000000);
    EXPECT_EQ(slow.getNtpStamp(5, 8000), 1000001u);
}

TEST(NtpStamp, ZeroSampleRateIsRefused) {
    testsupport::LogCapture log;
    NtpStamp ntp;
    ntp.setNtpStamp(1000, 1000000);
    EXPECT_EQ(ntp.getNtpStamp(5000, 0), 1000000u);
    EXPECT_NE(log.lines().find("Invalid rtp sample rate: 0"), std::string::npos);
    // The refused call must not have moved the base to 5000. Counted from there only 86000 ticks,
    // about 955 ms, would have passed.
    EXPECT_EQ(ntp.getNtpStamp(91000, 90000), 1000999u);
}

TEST(NtpStamp, NeverGoesBackForRisingInput) {
    testsupport::LogCapture quiet; // the jumps are logged
    const uint32_t rates[] = {8000, 16000, 22050, 44100, 48000, 90000};
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        std::mt19937_64 rng(seed);
        // Spreads the seeds evenly over the six rates, 500 runs for each.
        uint32_t rate = rates[seed % 6];
        SCOPED_TRACE(testing::Message() << "seed " << seed << " rate " << rate);
        auto pick = [&](uint64_t lo, uint64_t hi) {
            return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
        };
        NtpStamp ntp;
        // Start close below the wrap so that every run crosses it.
        uint32_t rtp = uint32_t(0xFFFFFFFFull - pick(0, 600));
        ntp.setNtpStamp(rtp ? rtp : 1, 1700000000000);
        uint64_t last = 0;
        for (int i = 0; i < 200; ++i) {
            switch (pick(0, 50)) {
            case 0: // beyond 3 s, within two minutes
                // The product is taken in 64 bits and then cut to 32. The addition wraps by
                // itself, as the RTP clock does.
                rtp += uint32_t(pick(uint64_t(rate) * 3, uint64_t(rate) * 120));
                break;
            case 1:
                break;
            default:
                // Mostly packets a few ticks apart, as those of one frame.
                rtp += uint32_t(pick(0, 2) ? pick(1, 300) : pick(1, rate / 20));
            }
            uint64_t ms = ntp.getNtpStamp(rtp, rate);
            ASSERT_GE(ms, last) << "step " << i << " rtp " << rtp;
            last = ms;
        }
    }
}
