// Media time stamps: turn the decode and presentation times of a stream (ms)
// and RTP clock values into a continuous relative time line. Each object is
// used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

#include "Util/TimeTicker.h"

namespace p2sp {

// Turns absolute stamps into increments, limiting jumps: a step beyond the
// maximum delta (or a disallowed step back) continues at the pace of the last
// good step and asks for a sync.
class DeltaStamp {
public:
    DeltaStamp() = default;
    virtual ~DeltaStamp() = default;

    // Increment from the previous stamp; 0 for the first non-zero stamp.
    int64_t deltaStamp(int64_t stamp, bool enable_rollback);
    // The sum of all increments after adding this stamp's.
    int64_t relativeStamp(int64_t stamp, bool enable_rollback);
    int64_t relativeStamp() const { return m_relative_stamp; }
    void setMaxDelta(int32_t max_delta) { m_max_delta = max_delta; }
    void reset();

protected:
    // Called when a step could not be taken as it is.
    virtual void needSync() {}

private:
    int32_t m_max_delta = 300;
    int32_t m_last_delta = 1;
    int64_t m_last_stamp = 0; // 0: none seen yet
    int64_t m_relative_stamp = 0;
};

// The relative decode and presentation times of one track. A track may follow
// another one's time line (syncTo), or make its own from a smoothed clock
// (revise with modifyStamp).
class Stamp : public DeltaStamp {
public:
    // clock: raw milliseconds for the smoothed time line (see SmoothTicker).
    explicit Stamp(toolkit::SmoothTicker::Clock clock = nullptr) : m_ticker(10000, std::move(clock)) {}

    // Once per frame. pts 0 means "same as dts". Outside playback the output
    // decode time never goes back, and neither does the output presentation
    // time unless the input one steps back by a reordering distance (B-frames).
    void revise(int64_t dts, int64_t pts, int64_t &dts_out, int64_t &pts_out, bool modifyStamp = false);

    // Aligns this track to other's time line on the next revisions. other is
    // not owned and must outlive this stamp (or be replaced first).
    void syncTo(Stamp &other);
    // Playback: stamps pass through as they are.
    void setPlayBack(bool playback = true) { m_playback = playback; }
    void enableRollback(bool flag) { m_enable_rollback = flag; }
    void setRelativeStamp(int64_t relativeStamp) { m_relative_stamp = relativeStamp; }
    int64_t getRelativeStamp() const { return m_relative_stamp; }
    // Back to the start; the flags and the sync master stay.
    void reset();

protected:
    void needSync() override { m_need_sync = true; }

private:
    void revise_l(int64_t dts, int64_t pts, int64_t &dts_out, int64_t &pts_out, bool modifyStamp);
    void revise_l2(int64_t dts, int64_t pts, int64_t &dts_out, int64_t &pts_out, bool modifyStamp);

    bool m_playback = false;
    bool m_need_sync = false;
    bool m_enable_rollback = false;
    int64_t m_relative_stamp = 0;
    int64_t m_last_dts_in = 0;
    int64_t m_last_dts_out = 0;
    int64_t m_last_pts_out = 0;
    int64_t m_last_pts_in = 0;
    toolkit::SmoothTicker m_ticker;
    Stamp *m_sync_master = nullptr;
};

// Derives decode times from presentation times of frames that arrive in
// decode order: it learns how many frames a reordering spans, then answers
// the smallest pending presentation time plus half a frame.
class DtsGenerator {
public:
    // True when dts comes from the learnt ordering (or repeats the last such
    // one); false when it is only pts for lack of knowledge. A learnt answer
    // never goes below the previous answer unless that would pass pts.
    bool getDts(uint64_t pts, uint64_t &dts);

private:
    bool getDts_l(uint64_t pts, uint64_t &dts);

    uint64_t m_dts_pts_offset = 0;
    uint64_t m_last_dts = 0;
    uint64_t m_last_pts = 0;
    uint64_t m_last_max_pts = 0;
    size_t m_frames_since_last_max_pts = 0;
    size_t m_sorter_max_size = 0; // 0: not yet known, 1: no reordering
    size_t m_count_sorter_max_size = 0;
    std::set<uint64_t> m_pts_sorter;
    uint64_t m_last_answer = 0;
};

// Maps RTP stamps to wall-clock time, anchored by an RTCP sender report (or
// by the local clock until one arrives).
class NtpStamp {
public:
    // Wall clock in microseconds since 1970.
    using Clock = std::function<uint64_t()>;

    explicit NtpStamp(Clock clock = nullptr) : m_clock(std::move(clock)) {}

    // From a sender report; a zero value is refused.
    void setNtpStamp(uint32_t rtp_stamp, uint64_t ntp_stamp_ms);
    // Milliseconds since 1970 of rtp_stamp on a clock of sample_rate Hz.
    uint64_t getNtpStamp(uint32_t rtp_stamp, uint32_t sample_rate);

private:
    uint64_t getNtpStampUS(uint32_t rtp_stamp, uint32_t sample_rate);

    uint32_t m_last_rtp_stamp = 0;
    uint64_t m_last_ntp_stamp_us = 0; // 0: none yet
    Clock m_clock;
};

} // namespace p2sp
