/*
 * Reads the wall and steady clocks, formats local time, makes random text and socket ids, edits
 * strings, finds the program's path, keeps full thread names and throws assertion failures. The
 * clock functions scale one of two tick sources to the unit asked for, and exeName cuts its result
 * from exePath. Thread names are the one part with a life cycle: setThreadName stores the name
 * under the OS thread id, getThreadName copies it out, and a thread_local object erases it when
 * the thread ends, all under one mutex.
 */
#include "util.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace toolkit {

// ---- clocks ----------------------------------------------------------------

namespace {

// Wall-clock time as 100-nanosecond ticks since 1970, the unit both
// gettimeofday and the system-time clocks derive from.
uint64_t wallTicks() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch())
            .count());
}

// Counts from an unspecified start, so values make sense only as differences and not as a date.
uint64_t steadyNanoseconds() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

long computeGMTOff() {
    // tm_gmtoff is in seconds east of UTC, daylight saving included: UTC+8 gives 28800. The offset
    // in force at this moment is the one kept.
    time_t now = ::time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local)) {
        return 0;
    }
    return local.tm_gmtoff;
}

// Set during library load, before any thread of the system runs.
const long g_gmtoff = computeGMTOff();

} // namespace

uint64_t getCurrentMillisecond(bool system_time) {
    return system_time ? wallTicks() / 10000 : steadyNanoseconds() / 1000000;
}

uint64_t getCurrentMicrosecond(bool system_time) {
    return system_time ? wallTicks() / 10 : steadyNanoseconds() / 1000;
}

long getGMTOff() {
    return g_gmtoff;
}

struct tm getLocalTime(time_t sec) {
    struct tm out {};
    // localtime_r writes to the caller's struct, so threads share no buffer. Starting from zeroed
    // fields keeps stray memory out of the result if the conversion fails.
    localtime_r(&sec, &out);
    return out;
}

std::string getTimeStr(const char *fmt, time_t time) {
    if (!fmt) {
        return std::string();
    }
    if (!time) {
        time = ::time(nullptr);
    }
    struct tm local = getLocalTime(time);
    // The 64 extra bytes leave room for directives to expand. strftime returns 0 both for an empty
    // result and for one that does not fit, and the format is then returned as it is.
    std::string buffer(std::strlen(fmt) + 64, '\0');
    size_t n = std::strftime(buffer.data(), buffer.size(), fmt, &local);
    if (n == 0) {
        return fmt;
    }
    buffer.resize(n);
    return buffer;
}

int gettimeofday(struct timeval *tp, void *) {
    if (tp) {
        // Both fields come from one reading, so they cannot fall on different sides of a second.
        // 12345678901 ticks give 1234 s and 1234567890 - 1234000000 = 567890 us.
        uint64_t ticks = wallTicks();
        uint64_t sec = ticks / 10000000;
        tp->tv_sec = static_cast<time_t>(sec);
        tp->tv_usec = static_cast<suseconds_t>(ticks / 10 - sec * 1000000);
    }
    return 0;
}

// ---- random text and ids ---------------------------------------------------

std::string makeRandStr(int sz, bool printable) {
    static constexpr char kCharset[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static constexpr unsigned kCharsetSize = sizeof(kCharset) - 1;
    // Bytes at or above the limit are rejected so every choice is equally
    // likely: 248 = 4 * 62 for letters and digits, 255 values for raw bytes.
    const unsigned limit = printable ? (256 / kCharsetSize) * kCharsetSize : 255;

    std::string out;
    // Also keeps a negative count from becoming a huge size_t below.
    if (sz <= 0) {
        return out;
    }
    out.reserve(static_cast<size_t>(sz));
    uint8_t pool[256];
    while (out.size() < static_cast<size_t>(sz)) {
        // Ask for what is still missing plus a margin for rejected bytes.
        size_t missing = static_cast<size_t>(sz) - out.size();
        // For 16 characters this asks for 16 + 2 + 8 = 26 bytes. For 300 the pool's 256 bytes are
        // the cap, and the outer loop goes round again for the rest.
        size_t want = std::min(sizeof(pool), missing + missing / 8 + 8);
        // BoringSSL's generator does not fail; it aborts the process itself
        // when the system gives it no entropy.
        RAND_bytes(pool, want);
        for (size_t i = 0; i < want && out.size() < static_cast<size_t>(sz); ++i) {
            if (pool[i] < limit) {
                out.push_back(printable ? kCharset[pool[i] % kCharsetSize] : static_cast<char>(pool[i]));
            }
        }
    }
    return out;
}

std::string makeSockIdHex(const struct sockaddr *addr) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!addr) {
        return std::string();
    }
    auto putByte = [](std::string &s, uint8_t b) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0x0F]);
    };
    std::string out;
    out.reserve(36);
    const uint8_t *port = nullptr;
    if (addr->sa_family == AF_INET) {
        auto in = reinterpret_cast<const struct sockaddr_in *>(addr);
        port = reinterpret_cast<const uint8_t *>(&in->sin_port);
        // The port field read as a little-endian number, high digit first.
        putByte(out, port[1]);
        putByte(out, port[0]);
        out.append(20, '0');
        out.append("FFFF");
        auto ip = reinterpret_cast<const uint8_t *>(&in->sin_addr);
        for (int i = 0; i < 4; ++i) {
            putByte(out, ip[i]);
        }
    } else if (addr->sa_family == AF_INET6) {
        auto in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        port = reinterpret_cast<const uint8_t *>(&in6->sin6_port);
        putByte(out, port[1]);
        putByte(out, port[0]);
        auto ip = reinterpret_cast<const uint8_t *>(&in6->sin6_addr);
        for (int i = 0; i < 16; ++i) {
            putByte(out, ip[i]);
        }
    }
    return out;
}

bool isIP(const char *str) {
    if (!str) {
        return false;
    }
    unsigned char buf[sizeof(struct in6_addr)];
    // inet_pton returns 1 only for valid text. The buffer is sized for the longer IPv6 form, and
    // its content is not used.
    return inet_pton(AF_INET, str, buf) == 1 || inet_pton(AF_INET6, str, buf) == 1;
}

// ---- strings ---------------------------------------------------------------

std::vector<std::string> split(const std::string &s, const char *delim) {
    std::vector<std::string> ret;
    size_t delimLen = delim ? std::strlen(delim) : 0;
    if (delimLen == 0) {
        // Nothing to split at: searching for "" would match everywhere.
        ret.push_back(s);
        return ret;
    }
    size_t last = 0;
    size_t index = s.find(delim, last, delimLen);
    while (index != std::string::npos) {
        // In "a,,b" the second comma is found at index 2, where last already stands, so no piece
        // is added between the two.
        if (index > last) {
            ret.push_back(s.substr(last, index - last));
        }
        last = index + delimLen;
        index = s.find(delim, last, delimLen);
    }
    // A trailing delimiter adds no piece, so splitting "," at "," gives an empty list, while ""
    // gives one empty piece.
    if (last < s.size() || s.empty()) {
        ret.push_back(s.substr(last));
    }
    return ret;
}

void replace(std::string &str, const std::string &old_str, const std::string &new_str,
             std::string::size_type b_pos) {
    // An empty old_str would match at every position and the loop would not end; equal strings
    // would change nothing.
    if (old_str.empty() || old_str == new_str) {
        return;
    }
    auto pos = str.find(old_str, b_pos);
    while (pos != std::string::npos) {
        str.replace(pos, old_str.size(), new_str);
        // Going on behind the inserted text lets "a" become "aa" without matching its own output
        // for ever.
        pos = str.find(old_str, pos + new_str.size());
    }
}

std::string &trim(std::string &s, const std::string &chars) {
    bool member[256] = {};
    for (char c : chars) {
        member[static_cast<unsigned char>(c)] = true;
    }
    size_t end = s.size();
    // The end is cut first, so erasing the front has fewer bytes to shift. A string made up only
    // of listed bytes is already empty after this step.
    while (end > 0 && member[static_cast<unsigned char>(s[end - 1])]) {
        --end;
    }
    s.erase(end);
    size_t begin = 0;
    while (begin < s.size() && member[static_cast<unsigned char>(s[begin])]) {
        ++begin;
    }
    s.erase(0, begin);
    return s;
}

std::string trim(std::string &&s, const std::string &chars) {
    // Inside the function s is an lvalue, so this calls the in-place overload and not itself.
    // Returning by value keeps the result valid once the temporary is gone.
    trim(s, chars);
    return std::move(s);
}

bool start_with(const std::string &str, const std::string &substr) {
    return str.size() >= substr.size() && str.compare(0, substr.size(), substr) == 0;
}

bool end_with(const std::string &str, const std::string &substr) {
    // The size test must come first, or the subtraction would wrap round for a longer substr.
    return str.size() >= substr.size() && str.compare(str.size() - substr.size(), substr.size(), substr) == 0;
}

const char *strcasestr(const char *big, const char *little) {
    if (!big || !little) {
        return nullptr;
    }
    auto lower = [](const char *s) {
        std::string out(s);
        for (char &c : out) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return out;
    };
    // Lowering goes byte by byte and keeps the length, so an index found in the copy is valid in
    // big. The result points into big, and an empty little gives big itself.
    std::string b = lower(big);
    auto pos = b.find(lower(little));
    return pos == std::string::npos ? nullptr : big + pos;
}

// ---- program and thread ----------------------------------------------------

namespace {

std::string readProcSelfExe() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    // readlink adds no terminating null, so the string is built from the returned length.
    if (n <= 0) {
        return std::string();
    }
    return std::string(buf, static_cast<size_t>(n));
}

// The file that holds this code: the program itself when the toolkit is
// linked statically into it, else the shared library that contains it.
std::string ownModulePath() {
    Dl_info info{};
    struct link_map *map = nullptr;
    if (!dladdr1(reinterpret_cast<void *>(&ownModulePath), &info, reinterpret_cast<void **>(&map),
                 RTLD_DL_LINKMAP)) {
        return std::string();
    }
    if (!map || !map->l_name || !*map->l_name) {
        // The main program's link map has no name.
        return readProcSelfExe();
    }
    char resolved[PATH_MAX];
    // Turns a relative or linked library path into an absolute one; if that fails, the loader's
    // own name for the library is used.
    if (realpath(map->l_name, resolved)) {
        return resolved;
    }
    return map->l_name;
}

} // namespace

std::string exePath(bool is_exe) {
    std::string path = is_exe ? readProcSelfExe() : ownModulePath();
    return path.empty() ? std::string("./") : path;
}

std::string exeName(bool is_exe) {
    std::string path = exePath(is_exe);
    auto pos = path.rfind('/');
    // For the fallback path "./" nothing follows the slash, so the name is empty.
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

namespace {

// Full thread names by OS thread id. Never destroyed, so threads that exit
// during static destruction can still unregister.
struct ThreadNameRegistry {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::string> names;
};

ThreadNameRegistry &threadNames() {
    static auto *registry = new ThreadNameRegistry;
    return *registry;
}

uint64_t currentTid() {
    return static_cast<uint64_t>(::gettid());
}

// Drops the thread's entry when it exits, so a recycled id never shows the
// name of a thread that is gone.
struct ThreadNameEntry {
    bool named = false;
    ~ThreadNameEntry() {
        if (named) {
            auto &reg = threadNames();
            std::lock_guard<std::mutex> lock(reg.mutex);
            // A thread_local destructor runs on the exiting thread itself, so currentTid() is the
            // id the name was stored under.
            reg.names.erase(currentTid());
        }
    }
};

thread_local ThreadNameEntry t_nameEntry;

// The longest prefix of at most max bytes that does not split a UTF-8
// character (continuation bytes are 10xxxxxx).
size_t utf8Prefix(const std::string &s, size_t max) {
    if (s.size() <= max) {
        return s.size();
    }
    size_t n = max;
    // s[n] is the first byte left out. With fourteen ASCII letters, a two-byte character and max
    // 15, s[15] is a continuation byte and s[14] its lead byte, so the result is 14.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
        --n;
    }
    return n;
}

} // namespace

void setThreadName(const char *name) {
    if (!name) {
        return;
    }
    std::string full(name);
    // The kernel keeps 15 bytes and rejects longer names outright.
    std::string kernel = full.substr(0, utf8Prefix(full, 15));
    pthread_setname_np(pthread_self(), kernel.c_str());

    auto &reg = threadNames();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (full.empty()) {
        reg.names.erase(currentTid());
    } else {
        reg.names[currentTid()] = std::move(full);
        // Arms this thread's clean-up at exit. Clearing the name later leaves the flag set, which
        // is harmless because the erase then finds nothing.
        t_nameEntry.named = true;
    }
}

std::string getThreadName() {
    return getThreadName(currentTid());
}

std::string getThreadName(uint64_t tid) {
    auto &reg = threadNames();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.names.find(tid);
    // Copied while the lock is held, since the entry may be changed or erased as soon as it is
    // released.
    return it == reg.names.end() ? std::string() : it->second;
}

std::string demangle(const char *mangled) {
    if (!mangled) {
        return std::string();
    }
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so it must be released with free and not
    // delete. The text is copied into the returned string before that happens.
    std::unique_ptr<char, void (*)(void *)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && readable) {
        return readable.get();
    }
    return mangled;
}

// ---- assertions ------------------------------------------------------------

void Assert_Throw(int failed, const char *exp, const char *func, const char *file, int line,
                  const char *str) {
    if (!failed) {
        return;
    }
    // Appending a null char pointer to a string is undefined, so a null text is written as
    // nothing.
    auto text = [](const char *s) { return s ? s : ""; };
    std::string msg = "Assertion failed: (";
    msg += text(exp);
    if (str && *str) {
        msg += ", ";
        msg += str;
    }
    msg += "), function ";
    msg += text(func);
    msg += ", file ";
    msg += text(file);
    msg += ", line ";
    msg += std::to_string(line);
    msg += ".";
    throw AssertFailedException(msg);
}

} // namespace toolkit
