// Elapsed-time ticker on the steady clock, and a smoothed clock for media
// time lines.
#pragma once

#include <cstdint>
#include <functional>

#include "SpdLogStream.h"
#include "util.h"

namespace toolkit {

// Measures milliseconds since creation or the last resetTime(). With a
// non-zero limit, the destructor reports through its pending record when the
// ticker lived longer than the limit; with limit 0 (what the system uses) it
// never writes anything.
class Ticker {
public:
    Ticker(uint64_t min_ms = 0,
           SpdLogStream ctx = SpdLogStream(spdlog::level::warn, __FILE__, __LINE__, "Ticker"),
           bool print_log = false)
        : m_min_ms(min_ms), m_begin(getCurrentMillisecond()), m_created(m_begin), m_ctx(std::move(ctx)) {
        (void)print_log;
    }

    ~Ticker() {
        uint64_t lived = createdTime();
        if (m_min_ms && lived > m_min_ms) {
            m_ctx << "take time: " << lived << "ms"
                  << ", thread may be overloaded";
        }
    }

    Ticker(const Ticker &) = delete;
    Ticker &operator=(const Ticker &) = delete;

    // Milliseconds since creation or the last resetTime().
    uint64_t elapsedTime() const { return getCurrentMillisecond() - m_begin; }
    // Milliseconds since creation.
    uint64_t createdTime() const { return getCurrentMillisecond() - m_created; }
    void resetTime() { m_begin = getCurrentMillisecond(); }

private:
    uint64_t m_min_ms;
    uint64_t m_begin;
    uint64_t m_created;
    SpdLogStream m_ctx;
};

// A clock for stamping frames that arrive in bursts: it spreads the answers
// evenly over the raw clock instead of following each arrival. The anchor is
// dropped after the reset interval so the estimate never drifts for long.
// Answers never decrease while the raw clock does not go back. One thread.
class SmoothTicker {
public:
    // Raw clock in milliseconds; it must never go back. Empty: the
    // milliseconds since this ticker was made.
    using Clock = std::function<uint64_t()>;

    explicit SmoothTicker(uint64_t reset_ms = 10000, Clock clock = nullptr)
        : m_reset_ms(reset_ms), m_clock(std::move(clock)) {}

    SmoothTicker(const SmoothTicker &) = delete;
    SmoothTicker &operator=(const SmoothTicker &) = delete;

    // Smoothed milliseconds of the raw clock, called once per frame.
    uint64_t elapsedTime() {
        uint64_t now = m_clock ? m_clock() : m_ticker.elapsedTime();
        double answer;
        if (!m_first_time) {
            if (now >= m_last_time) {
                m_first_time = m_last_time = now;
                m_pkt_count = 0;
                m_time_inc = 0;
                return now;
            }
            // The clock fell behind our last answer: creep on by a third of
            // the average gap since the base rather than stop or jump back.
            double base = double(m_last_time) - m_time_inc;
            ++m_pkt_count;
            m_time_inc += ((double(now) - base) / double(m_pkt_count)) / 3;
            answer = base + m_time_inc;
        } else {
            uint64_t elapsed = now - m_first_time;
            ++m_pkt_count;
            m_time_inc += double(elapsed / m_pkt_count);
            answer = double(m_first_time) + m_time_inc;
            if (elapsed > m_reset_ms) {
                m_first_time = 0;
            }
        }
        m_last_time = uint64_t(answer);
        return m_last_time;
    }

private:
    double m_time_inc = 0;
    uint64_t m_first_time = 0; // 0: not anchored
    uint64_t m_last_time = 0;
    uint64_t m_pkt_count = 0;
    uint64_t m_reset_ms;
    Ticker m_ticker;
    Clock m_clock;
};

} // namespace toolkit
