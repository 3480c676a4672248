#pragma once

#include <atomic>
#include <cstddef>

namespace toolkit {

// Live-object counter of class C: embed one as a member and the process-wide
// count of C follows construction and destruction. For diagnostics only.
template <typename C> class ObjectStatistic {
public:
    ObjectStatistic() { ++getCounter(); }
    // A copy is one more live object.
    ObjectStatistic(const ObjectStatistic &) : ObjectStatistic() {}
    ObjectStatistic &operator=(const ObjectStatistic &) { return *this; }
    ~ObjectStatistic() { --getCounter(); }

    static std::atomic<size_t> &getCounter() {
        // Trivially destructible, so it outlives every static destructor that may still count down.
        static std::atomic<size_t> s_counter{0};
        return s_counter;
    }
};

} // namespace toolkit
