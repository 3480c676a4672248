#include "Common/Stamp.h"

#include <algorithm>
#include <limits>

#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace p2sp {

namespace {

// Stamps come from the stream: a difference of extreme values saturates
// instead of overflowing, and then simply counts as a large jump.
int64_t diffSat(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

bool withinAbs(int64_t value, int64_t limit) {
    return value >= -limit && value <= limit;
}

// A composition offset larger than this is taken for a wrap of one stamp.
constexpr int64_t kMaxPtsOffset = 500;
// Tracks further apart than this are not aligned.
constexpr int64_t kMaxSyncDiff = 5000;

} // namespace

// ---- DeltaStamp -------------------------------------------------------------

int64_t DeltaStamp::deltaStamp(int64_t stamp, bool enable_rollback) {
    if (!m_last_stamp) {
        if (stamp) {
            m_last_stamp = stamp;
        }
        return 0;
    }
    int64_t delta = diffSat(stamp, m_last_stamp);
    m_last_stamp = stamp;
    if (delta >= 0 && delta <= m_max_delta) {
        m_last_delta = int32_t(delta);
        return delta;
    }
    if (delta < 0 && enable_rollback && delta >= -int64_t(m_max_delta)) {
        return delta;
    }
    needSync();
    return m_last_delta;
}

int64_t DeltaStamp::relativeStamp(int64_t stamp, bool enable_rollback) {
    m_relative_stamp += deltaStamp(stamp, enable_rollback);
    return m_relative_stamp;
}

void DeltaStamp::reset() {
    m_last_delta = 1;
    m_last_stamp = 0;
    m_relative_stamp = 0;
}

// ---- Stamp ------------------------------------------------------------------

void Stamp::syncTo(Stamp &other) {
    m_sync_master = &other;
    m_need_sync = true;
}

void Stamp::reset() {
    DeltaStamp::reset();
    m_relative_stamp = 0;
    m_last_dts_in = 0;
    m_last_dts_out = 0;
    m_last_pts_out = 0;
    m_last_pts_in = 0;
}

void Stamp::revise(int64_t dts, int64_t pts, int64_t &dts_out, int64_t &pts_out, bool modifyStamp) {
    revise_l(dts, pts, dts_out, pts_out, modifyStamp);
    if (m_playback) {
        return;
    }
    int64_t pts_in = pts ? pts : dts;
    int64_t pts_step = diffSat(pts_in, m_last_pts_in);
    m_last_pts_in = pts_in;
    if (dts_out < m_last_dts_out) {
        // The decode time never goes back.
        dts_out = m_last_dts_out;
        pts_out = m_last_pts_out;
        return;
    }
    // Nor does the presentation time, unless the input stepped back by a
    // reordering distance: a forward input step or a wrap must not be
    // undone by a dropped composition offset or a squeezed jump.
    bool reordered = pts_step < 0 && pts_step >= -kMaxPtsOffset;
    if (!reordered && pts_out < m_last_pts_out) {
        pts_out = m_last_pts_out;
    }
    m_last_dts_out = dts_out;
    m_last_pts_out = pts_out;
}

void Stamp::revise_l(int64_t dts, int64_t pts, int64_t &dts_out, int64_t &pts_out, bool modifyStamp) {
    revise_l2(dts, pts, dts_out, pts_out, modifyStamp);
    Stamp *master = m_sync_master;
    if (!master || modifyStamp || m_playback || !master->m_last_dts_in) {
        return;
    }
    if (!m_need_sync && !master->m_need_sync) {
        return;
    }
    int64_t diff = diffSat(m_last_dts_in, master->m_last_dts_in);
    if (diff > -kMaxSyncDiff && diff < kMaxSyncDiff) {
        int64_t target = master->m_relative_stamp + diff;
        if (m_relative_stamp < target || m_enable_rollback) {
            TraceL << "Relative stamp changed: " << m_relative_stamp << " -> " << target;
            m_relative_stamp = target;
        } else {
            int64_t moved = m_relative_stamp - diff;
            TraceL << "Relative stamp changed: " << master->m_relative_stamp << " -> " << moved;
            master->m_relative_stamp = moved;
        }
    }
    m_need_sync = false;
    master->m_need_sync = false;
}

void Stamp::revise_l2(int64_t dts, int64_t pts, int64_t &dts_out, int64_t &pts_out, bool modifyStamp) {
    if (m_playback) {
        dts_out = dts;
        pts_out = pts ? pts : dts;
        m_relative_stamp = dts;
        m_last_dts_in = dts;
        return;
    }
    if (dts != m_last_dts_in) {
        if (modifyStamp) {
            m_relative_stamp = int64_t(m_ticker.elapsedTime());
        } else {
            m_relative_stamp += deltaStamp(dts, m_enable_rollback);
        }
        m_last_dts_in = dts;
    }
    dts_out = m_relative_stamp;
    int64_t offset = diffSat(pts ? pts : dts, dts);
    pts_out = withinAbs(offset, kMaxPtsOffset) ? dts_out + offset : dts_out;
}

// ---- DtsGenerator -----------------------------------------------------------

bool DtsGenerator::getDts(uint64_t pts, uint64_t &dts) {
    bool ret = false;
    if (pts == m_last_pts) {
        if (m_last_dts) {
            dts = m_last_dts;
            ret = true;
        } else {
            dts = pts;
        }
    } else if (getDts_l(pts, dts)) {
        // The learnt times lag the plain pts answered while learning: never
        // answer below the previous decode time while pts allows it.
        dts = std::max(dts, std::min(m_last_answer, pts));
        m_last_dts = dts;
        ret = true;
    } else {
        dts = pts;
    }
    m_last_pts = pts;
    m_last_answer = dts;
    return ret;
}

bool DtsGenerator::getDts_l(uint64_t pts, uint64_t &dts) {
    if (m_sorter_max_size == 1) {
        dts = pts;
        return true;
    }
    if (!m_sorter_max_size) {
        if (pts > m_last_max_pts) {
            // The run before the first new maximum may have begun in the
            // middle of a reordering, so it is not counted.
            if (m_frames_since_last_max_pts && m_count_sorter_max_size++ > 0) {
                m_sorter_max_size = m_frames_since_last_max_pts;
                m_dts_pts_offset = (pts - m_last_max_pts) / 2;
            }
            m_frames_since_last_max_pts = 0;
            m_last_max_pts = pts;
        }
        ++m_frames_since_last_max_pts;
    }
    m_pts_sorter.emplace(pts);
    if (m_sorter_max_size && m_pts_sorter.size() > m_sorter_max_size) {
        auto smallest = m_pts_sorter.begin();
        dts = std::min(*smallest + m_dts_pts_offset, pts);
        m_pts_sorter.erase(smallest);
        return true;
    }
    return false;
}

// ---- NtpStamp ---------------------------------------------------------------

namespace {

constexpr uint64_t kMaxRtp = 0xFFFFFFFFull;
// Steps larger than this between consecutive stamps are not followed.
constexpr uint64_t kMaxStepUS = 3000000;

// RTP ticks as microseconds, in single precision (as the stamps of the
// system have always been computed).
uint64_t ticksToUS(uint64_t ticks, uint32_t sample_rate) {
    return uint64_t(float(ticks) / (float(sample_rate) / 1000000.0f));
}

uint64_t subFloor0(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

} // namespace

void NtpStamp::setNtpStamp(uint32_t rtp_stamp, uint64_t ntp_stamp_ms) {
    if (!ntp_stamp_ms || !rtp_stamp || ntp_stamp_ms > std::numeric_limits<uint64_t>::max() / 1000) {
        WarnL << "Invalid sender report rtcp, ntp_stamp_ms = " << ntp_stamp_ms
              << ", rtp_stamp = " << rtp_stamp;
        return;
    }
    m_last_rtp_stamp = rtp_stamp;
    m_last_ntp_stamp_us = ntp_stamp_ms * 1000;
}

uint64_t NtpStamp::getNtpStamp(uint32_t rtp_stamp, uint32_t sample_rate) {
    // With no time yet, a first stamp of 0 must not be answered as 1970.
    if (rtp_stamp == m_last_rtp_stamp && m_last_ntp_stamp_us) {
        return m_last_ntp_stamp_us / 1000;
    }
    return getNtpStampUS(rtp_stamp, sample_rate) / 1000;
}

uint64_t NtpStamp::getNtpStampUS(uint32_t rtp_stamp, uint32_t sample_rate) {
    if (!m_last_ntp_stamp_us) {
        m_last_ntp_stamp_us = m_clock ? m_clock() : toolkit::getCurrentMicrosecond(true);
        m_last_rtp_stamp = rtp_stamp;
    }
    if (!sample_rate) {
        WarnL << "Invalid rtp sample rate: " << sample_rate;
        return m_last_ntp_stamp_us;
    }
    // One minute of the RTP clock on either side of a wrap.
    uint64_t wrap_window = uint64_t(sample_rate) * 60;
    bool near_top_last = m_last_rtp_stamp > kMaxRtp - wrap_window;
    bool near_top_rtp = rtp_stamp > kMaxRtp - wrap_window;
    if (rtp_stamp >= m_last_rtp_stamp) {
        uint64_t elapsed = ticksToUS(rtp_stamp - m_last_rtp_stamp, sample_rate);
        if (elapsed < kMaxStepUS) {
            m_last_ntp_stamp_us += elapsed;
            m_last_rtp_stamp = rtp_stamp;
            return m_last_ntp_stamp_us;
        }
        if (m_last_rtp_stamp < wrap_window && near_top_rtp) {
            // A late packet from before the wrap. The distance is taken
            // modulo the 32-bit clock: subtracting two large single-precision
            // values could land milliseconds off, even after the newest stamp.
            uint32_t back = m_last_rtp_stamp - rtp_stamp;
            return subFloor0(m_last_ntp_stamp_us, ticksToUS(back, sample_rate));
        }
        WarnL << "rtp stamp abnormal increased:" << m_last_rtp_stamp << " -> " << rtp_stamp;
        m_last_rtp_stamp = rtp_stamp;
        return m_last_ntp_stamp_us;
    }
    uint64_t back = ticksToUS(m_last_rtp_stamp - rtp_stamp, sample_rate);
    if (back < kMaxStepUS) {
        // A reordered packet.
        return subFloor0(m_last_ntp_stamp_us, back);
    }
    if (rtp_stamp < wrap_window && near_top_last) {
        // The RTP clock wrapped. The step is taken modulo the 32-bit clock;
        // one turn minus a single-precision difference can come out negative
        // and throw the time line back.
        uint32_t forward = rtp_stamp - m_last_rtp_stamp;
        m_last_ntp_stamp_us += ticksToUS(forward, sample_rate);
        m_last_rtp_stamp = rtp_stamp;
        return m_last_ntp_stamp_us;
    }
    WarnL << "rtp stamp abnormal reduced:" << m_last_rtp_stamp << " -> " << rtp_stamp;
    m_last_rtp_stamp = rtp_stamp;
    return m_last_ntp_stamp_us;
}

} // namespace p2sp
