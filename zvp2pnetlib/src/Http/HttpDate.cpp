/*
 * Formats a time as a fixed-width GMT date, clamping it first so that the calendar fields stay
 * within what the format can hold.
 */
#include "Http/HttpDate.h"

#include <cstdio>
#include <ctime>

namespace p2sp {

namespace {

constexpr int64_t kLatest = 253402300799; // 9999-12-31 23:59:59 UTC

} // namespace

std::string httpDate(int64_t seconds) {
    static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (seconds < 0) {
        seconds = 0;
    } else if (seconds > kLatest) {
        seconds = kLatest;
    }
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[40];
    // The text is 29 characters, so it fits buf; 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". tm_year
    // counts from 1900.
    snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
             kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

} // namespace p2sp
