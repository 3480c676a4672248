#pragma once

#include <string>
#include <vector>

#include "vidora_control.h"

namespace playertest {

// The stand-in's call log, one JSON array per line.
inline std::vector<std::string> callLog() {
    std::string text(vidora_control_get_call_log(nullptr, 0) + 1, '\0');
    size_t n = vidora_control_get_call_log(text.data(), text.size());
    text.resize(std::min(n, text.size() - 1));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The lines of calls to one function.
inline std::vector<std::string> callsOf(const std::string &name) {
    std::vector<std::string> out;
    for (const std::string &l : callLog()) {
        if (l.rfind("[\"" + name + "\"", 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

// Turns the call log on for one test and leaves the stand-in as it found it.
struct CallLogScope {
    CallLogScope() {
        vidora_control_clear_call_log();
        vidora_control_set_call_log(1);
    }
    ~CallLogScope() {
        vidora_control_set_call_log(0);
        vidora_control_clear_call_log();
        vidora_control_set_release_mode(VIDORA_RELEASE_ON_LIBRARY_THREAD);
        vidora_control_fail_next_create(0);
        vidora_control_inject_fault("");
    }
};

} // namespace playertest
