#include "Util/util.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using namespace toolkit;

namespace {

// Fields of the calendar record, as bits of a mask.
enum Field : unsigned { SEC = 1, MIN = 2, HOUR = 4, MDAY = 8, MON = 16, YEAR = 32, WDAY = 64, YDAY = 128 };

constexpr int kUntouched = -77;

struct tm sentinel() {
    struct tm t {};
    t.tm_sec = t.tm_min = t.tm_hour = t.tm_mday = t.tm_mon = t.tm_year = t.tm_wday = t.tm_yday = kUntouched;
    return t;
}

int field(const struct tm &t, Field f) {
    switch (f) {
    case SEC:
        return t.tm_sec;
    case MIN:
        return t.tm_min;
    case HOUR:
        return t.tm_hour;
    case MDAY:
        return t.tm_mday;
    case MON:
        return t.tm_mon;
    case YEAR:
        return t.tm_year;
    case WDAY:
        return t.tm_wday;
    case YDAY:
        return t.tm_yday;
    }
    return 0;
}

const Field kFields[] = {SEC, MIN, HOUR, MDAY, MON, YEAR, WDAY, YDAY};

const char *name(Field f) {
    switch (f) {
    case SEC:
        return "sec";
    case MIN:
        return "min";
    case HOUR:
        return "hour";
    case MDAY:
        return "mday";
    case MON:
        return "mon";
    case YEAR:
        return "year";
    case WDAY:
        return "wday";
    case YDAY:
        return "yday";
    }
    return "?";
}

int offsetOf(const char *input, const char *end) {
    return end ? int(end - input) : -1;
}

} // namespace

// Cases where this parser and the C library's agree: the C library is the
// oracle for the result position and for the fields the directives set.
// Every other field must be left exactly as it was (the C library derives
// weekday and day of year; this parser does not).
TEST(Strptime, AgreesWithTheCLibrary) {
    struct Case {
        const char *input, *format;
        int end;       // offset of the returned position, -1 for null
        unsigned sets; // fields the directives set (compared on success)
    } cases[] = {
        {"2024-05-17.log", "%Y-%m-%d", 10, YEAR | MON | MDAY},
        {"2024-05-17", "%Y-%m-%d", 10, YEAR | MON | MDAY},
        {"20240517", "%Y%m%d", 8, YEAR | MON | MDAY}, // digits bounded by the range
        {"0105", "%m%d", 4, MON | MDAY},
        {"7/4", "%m/%d", 3, MON | MDAY},
        {"Fri, May 17 2024 10:20:30", "%a, %b %d %Y %H:%M:%S", 25,
         WDAY | MON | MDAY | YEAR | HOUR | MIN | SEC},
        {"Friday May 17", "%A %B %e", 13, WDAY | MON | MDAY},
        {"Sunday", "%a", 6, WDAY},
        {"Sun", "%A", 3, WDAY},
        {"Sept", "%b", 3, MON}, // the short name matches, "t" is left
        {"September", "%h", 9, MON},
        {"May", "%B", 3, MON},
        {"23:59:61", "%T", 8, HOUR | MIN | SEC},
        {"23:59:59", "%X", 8, HOUR | MIN | SEC},
        {"08:05", "%R", 5, HOUR | MIN},
        {"05/17/24", "%D", 8, MON | MDAY | YEAR},
        {"05/17/24", "%x", 8, MON | MDAY | YEAR},
        {"01:02:03 PM", "%r", 11, HOUR | MIN | SEC},
        {"12:00:00 AM", "%r", 11, HOUR | MIN | SEC}, // 12 is stored as 0
        {"12:30:00 PM", "%r", 11, HOUR | MIN | SEC},
        {"69", "%y", 2, YEAR},
        {"68", "%y", 2, YEAR},
        {"00", "%y", 2, YEAR},
        {"99", "%y", 2, YEAR},
        {"2024", "%C%y", 4, YEAR},
        {"2024", "%Y%", -1, 0},
        {"366", "%j", 3, YDAY},
        {"1", "%j", 1, YDAY},
        {"6", "%w", 1, WDAY},
        {"53", "%U", 2, 0},
        {"0", "%W", 1, 0},
        {"17", "%Od", 2, MDAY},
        {"2024", "%EY", 4, YEAR},
        {"9", "%k", 1, HOUR},
        {"11", "%l", 2, HOUR},
        {"100%", "%Y%%", 4, YEAR},
        {"  2024", " %Y", 6, YEAR},
        {"2024", " %Y", 4, YEAR}, // whitespace in the format also matches none
        {"\t\n 2024", "%n%Y", 7, YEAR},
        {"a b", "a%tb", 3, 0},
        {"2024-05-17 tail", "%Y-%m-%d", 10, YEAR | MON | MDAY},
        // Mismatches.
        {"2024-05", "%Y-%m-%d", -1, 0},
        {"2024/05/17", "%Y-%m-%d", -1, 0},
        {"13", "%m", -1, 0},
        {"0", "%m", -1, 0},
        {"32", "%d", -1, 0},
        {"0", "%d", -1, 0},
        {"24", "%H", -1, 0},
        {"60", "%M", 1, MIN}, // a second digit would pass 59: it is left
        {"62", "%S", -1, 0},
        {"367", "%j", -1, 0},
        {"7", "%w", -1, 0},
        {"54", "%U", -1, 0},
        {"0", "%I", -1, 0},
        {"x", "%Y", -1, 0},
        {"Fun", "%a", -1, 0},
        {"Jux", "%b", -1, 0},
        {"17", "%Ed", -1, 0},
        {"24", "%OY", -1, 0},
        {"24", "%EOy", -1, 0},
        {"", "%Y", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.input + "' with '" + c.format + "'");
        struct tm ours = sentinel();
        struct tm theirs = sentinel();
        const char *ourEnd = toolkit::strptime(c.input, c.format, &ours);
        const char *theirEnd = ::strptime(c.input, c.format, &theirs);
        EXPECT_EQ(offsetOf(c.input, theirEnd), c.end) << "the C library disagrees with the table";
        ASSERT_EQ(offsetOf(c.input, ourEnd), c.end);
        if (!ourEnd) {
            continue;
        }
        for (Field f : kFields) {
            if (c.sets & f) {
                EXPECT_EQ(field(ours, f), field(theirs, f)) << name(f);
            } else {
                EXPECT_EQ(field(ours, f), kUntouched) << name(f) << " must be left as it was";
            }
        }
    }
}

// Cases where the rules differ from the C library's, with explicit results.
TEST(Strptime, OwnRules) {
    struct Want {
        Field f;
        int value;
    };
    struct Case {
        const char *input, *format;
        int end;
        std::vector<Want> want; // fields set; every other one stays untouched
    } cases[] = {
        // The Part's edge cases.
        {"2024-05-17.log", "%Y-%m-%d", 10, {{YEAR, 124}, {MON, 4}, {MDAY, 17}}},
        {"69", "%y", 2, {{YEAR, 69}}},
        {"68", "%y", 2, {{YEAR, 168}}},
        // %Z is not understood: null, and what was parsed before it stays set
        // (the cookie code relies on that).
        {"Fri, Mar 01 2024 10:20:30 GMT",
         "%a, %b %d %Y %H:%M:%S %Z",
         -1,
         {{WDAY, 5}, {MON, 2}, {MDAY, 1}, {YEAR, 124}, {HOUR, 10}, {MIN, 20}, {SEC, 30}}},
        {"GMT", "%Z", -1, {}},
        {"x", "%Q", -1, {}},
        {"2024", "%Y%", -1, {{YEAR, 124}}},
        // Names in exact case only.
        {"fri", "%a", -1, {}},
        {"MAY", "%b", -1, {}},
        // A number must start at once: no leading blanks.
        {" 5", "%d", -1, {}},
        {" 5", "%e", -1, {}},
        // %p only as the whole rest of the input, in upper case.
        {"11 PM", "%I %p", 5, {{HOUR, 23}}},
        {"12 AM", "%I %p", 5, {{HOUR, 0}}},
        {"11 PM!", "%I %p", -1, {{HOUR, 11}}},
        {"11 pm", "%I %p", -1, {{HOUR, 11}}},
        {"13 PM", "%H %p", -1, {{HOUR, 13}}},
        {"13 AM", "%H %p", -1, {{HOUR, 13}}},
        // Century and two-digit year combine in either order; a century alone.
        {"2420", "%y%C", 4, {{YEAR, 124}}},
        {"19", "%C", 2, {{YEAR, 0}}},
        {"20", "%C", 2, {{YEAR, 100}}},
        {"1999", "%C%y", 4, {{YEAR, 99}}},
        // Nothing derived: weekday and day of year stay as they were.
        {"2024-05-17 10:20",
         "%Y-%m-%d %H:%M",
         16,
         {{YEAR, 124}, {MON, 4}, {MDAY, 17}, {HOUR, 10}, {MIN, 20}}},
        {"32", "%j", 2, {{YDAY, 31}}},
        {"2024 100", "%Y %j", 8, {{YEAR, 124}, {YDAY, 99}}},
        {"17", "%U", 2, {}},
        // %c is "%x %X" (the C library uses its locale's longer form), and
        // E is accepted before y without an era.
        {"05/17/24 10:20:30",
         "%c",
         17,
         {{MON, 4}, {MDAY, 17}, {YEAR, 124}, {HOUR, 10}, {MIN, 20}, {SEC, 30}}},
        {"05/17/24 10:20:30",
         "%Ec",
         17,
         {{MON, 4}, {MDAY, 17}, {YEAR, 124}, {HOUR, 10}, {MIN, 20}, {SEC, 30}}},
        {"24", "%Ey", 2, {{YEAR, 124}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.input + "' with '" + c.format + "'");
        struct tm t = sentinel();
        const char *end = toolkit::strptime(c.input, c.format, &t);
        ASSERT_EQ(offsetOf(c.input, end), c.end);
        unsigned set = 0;
        for (const auto &w : c.want) {
            EXPECT_EQ(field(t, w.f), w.value) << name(w.f);
            set |= w.f;
        }
        for (Field f : kFields) {
            if (!(set & f)) {
                EXPECT_EQ(field(t, f), kUntouched) << name(f) << " must be left as it was";
            }
        }
    }
}

TEST(Strptime, NullArguments) {
    struct tm t = sentinel();
    EXPECT_EQ(toolkit::strptime(nullptr, "%Y", &t), nullptr);
    EXPECT_EQ(toolkit::strptime("2024", nullptr, &t), nullptr);
    EXPECT_EQ(toolkit::strptime("2024", "%Y", nullptr), nullptr);
    EXPECT_EQ(t.tm_year, kUntouched);
}
