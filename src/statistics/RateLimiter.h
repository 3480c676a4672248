// At most maxEvents events per interval: a ring of slots holding the time at
// which each was last used. Refused events do not move the window. Safe to
// call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace p2sp {

class RateLimiter {
public:
    // Milliseconds, truncated to 32 bits; differences are taken modulo 2^32.
    using Clock = std::function<uint32_t()>;

    RateLimiter(size_t maxEvents, unsigned int intervalMs, Clock clock = steadyMilliseconds);
    bool allow();

    // The steady clock in milliseconds, low 32 bits.
    static uint32_t steadyMilliseconds();

private:
    std::mutex m_mutex;
    size_t m_max_events;
    unsigned int m_interval;
    std::vector<uint32_t> m_slots; // 0 = never used
    size_t m_index = 0;
    Clock m_clock;
};

} // namespace p2sp
