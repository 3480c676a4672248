// Elapsed-time ticker on the steady clock.
#pragma once

#include <cstdint>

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

} // namespace toolkit
