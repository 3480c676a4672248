// Allocator statistics hooks. This build uses the system allocator, so every
// operation does nothing and reports nothing.
#pragma once

#include <functional>
#include <string>

namespace p2sp {

class JemallocUtil {
public:
    static void enable_profiling() {}
    static void disable_profiling() {}
    static void dump(const std::string & /*file_name*/) {}
    static void some_malloc_stats(const std::function<void(const char *, size_t)> & /*fn*/) {}
    static std::string get_malloc_stats() { return std::string(); }

private:
    JemallocUtil() = delete;
};

} // namespace p2sp
