/*
 * Lets an event pass or refuses it by comparing the clock with the slot next to be overwritten,
 * which holds the time of the event maxEvents passes back.
 */
#include "statistics/RateLimiter.h"

#include <algorithm>
#include <chrono>

namespace p2sp {

// At least one slot, since allow() takes the index modulo this number.
RateLimiter::RateLimiter(size_t maxEvents, unsigned int intervalMs, Clock clock)
    : m_max_events(std::max<size_t>(maxEvents, 1)), m_interval(intervalMs), m_slots(m_max_events, 0),
      m_clock(std::move(clock)) {}

uint32_t RateLimiter::steadyMilliseconds() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<uint32_t>(ns / 1000000);
}

bool RateLimiter::allow() {
    uint32_t now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t last = m_slots[m_index];
    // Unsigned subtraction survives the clock's wrap: now 500 and last 4294967000 differ by 796,
    // so an interval of 1000 refuses.
    if (last != 0 && static_cast<uint32_t>(now - last) < m_interval) {
        return false;
    }
    m_slots[m_index] = now;
    m_index = (m_index + 1) % m_max_events;
    return true;
}

} // namespace p2sp
