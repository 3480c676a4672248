#pragma once

#include <atomic>
#include <string>
#include <type_traits>

#include "vidora.h"

namespace vidora {

// The stand-in's test-control state (vidora_control.h), read by the library.
struct Control {
    std::atomic<bool> callLog{false};
    std::atomic<int> releaseMode{0};
    std::atomic<int> failCreates{0};
    std::atomic<bool> videoDecoderFault{false};
    std::atomic<bool> doubleAnswers{false}; // every one-shot answer is given twice
    std::atomic<int> livePlayers{0};
    std::atomic<int> releaseCallbacks{0};
};
Control &control();
// Records the calling thread as one that raised events.
void noteEventThread();

void appendCallLog(const std::string &line);

// One JSON value per argument.
inline void callArg(std::string &out, const char *s) {
    if (!s) {
        out += "null";
        return;
    }
    out += '"';
    for (const char *p = s; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += '"';
}
inline void callArg(std::string &out, bool b) {
    out += b ? "true" : "false";
}
inline void callArg(std::string &out, float f) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.9g", double(f));
    out += buf;
}
inline void callArg(std::string &out, double d) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", d);
    out += buf;
}
inline void callArg(std::string &out, const void *p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(reinterpret_cast<intptr_t>(p)));
    out += buf;
}
template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
inline void callArg(std::string &out, T v) {
    out += std::to_string(v);
}

// Records one call when the call log is on: ["name", args...].
template <typename... Args> void logCall(const char *name, const Args &...args) {
    if (!control().callLog.load(std::memory_order_relaxed)) {
        return;
    }
    std::string line = "[\"";
    line += name;
    line += '"';
    ((line += ',', callArg(line, args)), ...);
    line += ']';
    appendCallLog(line);
}

} // namespace vidora
