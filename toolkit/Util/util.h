// Small shared services of the toolkit: clocks, time formatting and parsing,
// random text, socket-address ids, string helpers, program and thread names,
// type names, the assertion exception and the string printer.
//
// Everything here is free of shared state except the time-zone offset (set
// once at load) and the thread-name registry (mutex-guarded). All functions
// are safe to call from any thread.
//
// Note: toolkit::gettimeofday and toolkit::strptime share their argument types
// with the C library's functions of the same name, so argument-dependent
// lookup finds both; call them qualified (toolkit::strptime(...)).
#pragma once

#include <cstdint>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct sockaddr;
struct timeval;

namespace toolkit {

// ---- clocks ----------------------------------------------------------------

// With system_time false: the steady clock (timeouts, tickers, load counters).
// With system_time true: wall-clock time since 1970-01-01 00:00 UTC.
uint64_t getCurrentMillisecond(bool system_time = false);
uint64_t getCurrentMicrosecond(bool system_time = false);

// Local time minus UTC in seconds, computed once at load and never updated.
long getGMTOff();

// The local broken-down time of sec (seconds since 1970).
struct tm getLocalTime(time_t sec);

// Local time (time 0 = now) formatted by strftime; the format itself when the
// expansion is empty.
std::string getTimeStr(const char *fmt, time_t time = 0);

// Wall-clock seconds and microseconds since 1970; tzp is ignored. Always 0.
int gettimeofday(struct timeval *tp, void *tzp);

// The toolkit's own time parser for the default locale. Sets only the fields
// its directives name, leaves the rest of *tm untouched. Returns the first
// input character not consumed, or null on any mismatch (fields set before
// the mismatch stay set). %Z and other unknown directives give null.
const char *strptime(const char *buf, const char *fmt, struct tm *tm);

// ---- random text and ids ---------------------------------------------------

// sz random characters from the system's cryptographic generator: letters and
// digits when printable, otherwise bytes 0..254 (never 255). Unbiased.
std::string makeRandStr(int sz, bool printable = true);

// 36 upper-case hex digits naming an IPv4 or IPv6 address and port: 4 digits
// of port, then the 32 digits of the IPv6 (or IPv4-mapped) address. Empty for
// any other family or a null address.
std::string makeSockIdHex(const struct sockaddr *addr);

// True for an IPv4 or IPv6 address text.
bool isIP(const char *str);

// ---- strings ---------------------------------------------------------------

// Pieces between occurrences of delim; empty pieces are dropped, except that
// an empty text gives one empty piece. An empty delimiter gives the whole
// text as one piece.
std::vector<std::string> split(const std::string &s, const char *delim);

// Replaces every occurrence of old_str from b_pos on; inserted text is never
// searched again.
void replace(std::string &str, const std::string &old_str, const std::string &new_str,
             std::string::size_type b_pos = 0);

// Strips the bytes of chars from both ends (in place, or of a temporary).
std::string &trim(std::string &s, const std::string &chars = " \r\n\t");
std::string trim(std::string &&s, const std::string &chars = " \r\n\t");

bool start_with(const std::string &str, const std::string &substr);
bool end_with(const std::string &str, const std::string &substr);

// First case-insensitive occurrence of little in big, or null.
const char *strcasestr(const char *big, const char *little);

// ---- program and thread ----------------------------------------------------

// Full path of the program file (is_exe) or of the file holding this library;
// "./" when it cannot be read.
std::string exePath(bool is_exe = true);
// The part of exePath after its last '/'.
std::string exeName(bool is_exe = true);

// Names the calling thread. The kernel keeps the first 15 bytes (cut on a
// UTF-8 character boundary); the full name is kept in a process-wide registry.
void setThreadName(const char *name);
// The calling thread's full name, "" when it was never named.
std::string getThreadName();
// The full name of the thread with this OS thread id (gettid()), "" when none.
std::string getThreadName(uint64_t tid);

// The readable form of a type name from typeid(...).name(); the input when it
// cannot be demangled.
std::string demangle(const char *mangled);

// ---- assertions ------------------------------------------------------------

class AssertFailedException : public std::runtime_error {
public:
    using runtime_error::runtime_error;
};

// Throws AssertFailedException with "Assertion failed: (EXP[, STR]), function
// FUNC, file FILE, line LINE." when failed is non-zero.
void Assert_Throw(int failed, const char *exp, const char *func, const char *file, int line,
                  const char *str = nullptr);

// ---- string printer --------------------------------------------------------

// A string that is always the text streamed into it so far:
//   std::string s = StrPrinter << "port " << port;
// Streaming a manipulator such as std::endl ends the expression with a plain
// copy of the text (the manipulator itself is not applied).
class _StrPrinter : public std::string {
public:
    _StrPrinter() = default;
    _StrPrinter(const _StrPrinter &) = delete;
    _StrPrinter &operator=(const _StrPrinter &) = delete;

    template <typename T> _StrPrinter &operator<<(T &&data) {
        m_stream << std::forward<T>(data);
        std::string::operator=(m_stream.str());
        return *this;
    }

    std::string operator<<(std::ostream &(*)(std::ostream &)) const { return *this; }

private:
    std::ostringstream m_stream;
};

} // namespace toolkit

#define StrPrinter ::toolkit::_StrPrinter()
