/*
 * Keeps process-wide control state for the player library and exposes it through C functions that
 * set switches, read counters and fetch a text log of calls. Switches and counters live in one
 * Control object built on first use, while the log and the set of event thread ids each have their
 * own mutex.
 */
#include "VidoraControl.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

#include "vidora_control.h"

namespace vidora {

namespace {
std::mutex g_logMutex;
std::string *g_log = new std::string(); // never destroyed: library threads may log at exit
} // namespace

Control &control() {
    static Control *c = new Control();
    return *c;
}

void appendCallLog(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    *g_log += line;
    *g_log += '\n';
}

} // namespace vidora

using vidora::control;

extern "C" {

void vidora_control_set_call_log(int enabled) {
    control().callLog = enabled != 0;
}

void vidora_control_clear_call_log(void) {
    std::lock_guard<std::mutex> lock(vidora::g_logMutex);
    vidora::g_log->clear();
}

// Returns the full log length without the terminator even when the copy is cut short, so a null
// buffer serves as a size query. With capacity 4 and a 6-byte log, 3 bytes and the terminator are
// written and 6 is returned.
size_t vidora_control_get_call_log(char *buffer, size_t capacity) {
    std::lock_guard<std::mutex> lock(vidora::g_logMutex);
    if (buffer && capacity > 0) {
        size_t n = std::min(capacity - 1, vidora::g_log->size());
        memcpy(buffer, vidora::g_log->data(), n);
        buffer[n] = '\0';
    }
    return vidora::g_log->size();
}

void vidora_control_set_release_mode(int mode) {
    control().releaseMode = mode;
}

void vidora_control_fail_next_create(int count) {
    control().failCreates = count;
}

// Faults add up: naming one leaves the other on, and null or empty clears both. An unknown name
// changes nothing and returns -1.
int vidora_control_inject_fault(const char *name) {
    std::string n = name ? name : "";
    if (n.empty()) {
        control().videoDecoderFault = false;
        control().doubleAnswers = false;
        return 0;
    }
    if (n == "video-decoder") {
        control().videoDecoderFault = true;
        return 0;
    }
    if (n == "double-answer") {
        control().doubleAnswers = true;
        return 0;
    }
    return -1;
}

int vidora_control_live_players(void) {
    return control().livePlayers.load();
}

int vidora_control_release_callbacks(void) {
    return control().releaseCallbacks.load();
}

int32_t vidora_control_noop(zvn_player_handle) {
    return 0;
}

} // extern "C"

namespace {
std::mutex &threadsMutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::set<int64_t> &eventThreads() {
    static std::set<int64_t> *s = new std::set<int64_t>();
    return *s;
}
} // namespace

void vidora::noteEventThread() {
    // The per-thread flag means the lock is taken only on a thread's first call.
    thread_local bool noted = false;
    if (!noted) {
        noted = true;
        std::lock_guard<std::mutex> lock(threadsMutex());
        eventThreads().insert(vidora_control_thread_id());
    }
}

extern "C" {

int64_t vidora_control_thread_id(void) {
    return int64_t(syscall(SYS_gettid));
}

// Ids stay in the set after their thread exits, and a reused id counts once.
int vidora_control_event_threads(void) {
    std::lock_guard<std::mutex> lock(threadsMutex());
    return int(eventThreads().size());
}

} // extern "C"
