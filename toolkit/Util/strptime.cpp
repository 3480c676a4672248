// The toolkit's time parser, for the default locale only. Unlike the C
// library's it never touches fields that no directive sets (no derived
// weekday or day of year), accepts names in their exact case only, and fails
// on %Z, so callers can rely on the fields parsed before it.
#include "util.h"

#include <cctype>
#include <cstring>

namespace toolkit {

namespace {

// Sunday comes first, so an entry's index is the tm_wday value as it stands. The short table must
// keep the same order, since readName returns one index for both.
const char *const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char *const kWeekdaysShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// January is entry 0, which matches tm_mon, so %b stores the index without adjustment while %m
// subtracts 1.
const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char *const kMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The parts of a year seen so far, so %C and %y combine in either order.
struct YearParts {
    // Needed beside the value because 0 is a valid century and cannot mark "not seen".
    bool haveCentury = false;
    int century = 0;
    bool haveShortYear = false;
    int shortYear = 0;

    // %C 20 and %y 24 give 20 * 100 + 24 - 1900 = 124 in either order. %C 20 alone gives 100,
    // which is computed again if %y follows.
    int yearsSince1900() const {
        if (haveCentury) {
            return century * 100 + (haveShortYear ? shortYear : 0) - 1900;
        }
        // Without a century, 69..99 are 1969..1999 and 0..68 are 2000..2068.
        return shortYear < 69 ? shortYear + 100 : shortYear;
    }
};

bool isSpace(char c) {
    // isspace is undefined for negative values, which bytes above 127 have where char is signed,
    // hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

const char *skipSpace(const char *bp) {
    while (isSpace(*bp)) {
        ++bp;
    }
    return bp;
}

// Reads a decimal number in [low, high]. Reading stops once another digit
// would exceed high, so high also bounds the number of digits (leading zeros
// included): "0105" read as a month gives 1, not 10.
bool readNumber(const char *&bp, int &out, int low, int high) {
    // No sign or leading blank is accepted, so the format needs a space of its own where the input
    // pads a number.
    if (!isDigit(*bp)) {
        return false;
    }
    int value = 0;
    // Divided by ten per digit read, this caps the digit count: 366 goes to 36, 3, 0 and so allows
    // three digits.
    int digitsLeft = high;
    do {
        value = value * 10 + (*bp++ - '0');
        digitsLeft /= 10;
    } while (value * 10 <= high && digitsLeft && isDigit(*bp));
    // The loop alone does not ensure the range: "39" read as a day gets through, as 30 <= 31, and
    // is refused here. On failure out stays unwritten, though bp has moved.
    if (value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Matches one of the names, the full one before the short one for each
// entry, in exact case. Returns the index or -1.
int readName(const char *&bp, const char *const *full, const char *const *shortNames, int count) {
    for (int i = 0; i < count; ++i) {
        // With the short name tried first, "Monday" would match "Mon" and leave "day" for the next
        // directive. strncmp stops at the end of the input, so a short input is not read past.
        size_t n = std::strlen(full[i]);
        if (std::strncmp(bp, full[i], n) == 0) {
            bp += n;
            return i;
        }
        n = std::strlen(shortNames[i]);
        if (std::strncmp(bp, shortNames[i], n) == 0) {
            bp += n;
            return i;
        }
    }
    return -1;
}

// Walks the format once while moving bp through the input. Composite directives call it again with
// a longer format and the same year, so a %C outside and the %y inside %D still combine. A null
// from an inner call ends the outer one too. Input left over after the format is no error.
const char *parse(const char *bp, const char *fmt, struct tm *tm, YearParts &year) {
    while (*fmt) {
        char c = *fmt++;
        if (isSpace(c)) {
            // Space in the format matches any run of space in the input, including none.
            bp = skipSpace(bp);
            continue;
        }
        if (c != '%') {
            if (*bp != c) {
                return nullptr;
            }
            ++bp;
            continue;
        }

        char modifier = 0;
        char d = *fmt;
        if (d == 'E' || d == 'O') {
            modifier = d;
            d = *++fmt;
        }
        // Has to come before the strchr tests, which would find the null character in either list,
        // and before ++fmt, which would step past the end of the format.
        if (d == '\0') {
            return nullptr;
        }
        ++fmt;
        // A modifier is only checked against the directives it may precede; the value is then read
        // as if it were absent.
        if (modifier == 'E' && !std::strchr("CcXxYy", d)) {
            return nullptr;
        }
        if (modifier == 'O' && !std::strchr("deHImMSUwWy", d)) {
            return nullptr;
        }

        int value = 0;
        switch (d) {
        case '%':
            if (*bp != '%') {
                return nullptr;
            }
            ++bp;
            break;
        case 'a':
        case 'A':
            value = readName(bp, kWeekdays, kWeekdaysShort, 7);
            if (value < 0) {
                return nullptr;
            }
            tm->tm_wday = value;
            break;
        case 'b':
        case 'B':
        case 'h':
            value = readName(bp, kMonths, kMonthsShort, 12);
            if (value < 0) {
                return nullptr;
            }
            tm->tm_mon = value;
            break;
        case 'C':
            if (!readNumber(bp, value, 0, 99)) {
                return nullptr;
            }
            year.haveCentury = true;
            year.century = value;
            tm->tm_year = year.yearsSince1900();
            break;
        case 'c':
            bp = parse(bp, "%x %X", tm, year);
            if (!bp) {
                return nullptr;
            }
            break;
        case 'D':
        case 'x':
            bp = parse(bp, "%m/%d/%y", tm, year);
            if (!bp) {
                return nullptr;
            }
            break;
        case 'd':
        case 'e':
            if (!readNumber(bp, value, 1, 31)) {
                return nullptr;
            }
            tm->tm_mday = value;
            break;
        case 'H':
        case 'k':
            if (!readNumber(bp, value, 0, 23)) {
                return nullptr;
            }
            tm->tm_hour = value;
            break;
        case 'I':
        case 'l':
            if (!readNumber(bp, value, 1, 12)) {
                return nullptr;
            }
            // 12 becomes 0 so that %p can simply add 12: "12:30:00 PM" read with %r gives hour 0,
            // then 12, and with AM it stays 0.
            tm->tm_hour = value == 12 ? 0 : value;
            break;
        case 'j':
            if (!readNumber(bp, value, 1, 366)) {
                return nullptr;
            }
            tm->tm_yday = value - 1;
            break;
        case 'M':
            if (!readNumber(bp, value, 0, 59)) {
                return nullptr;
            }
            tm->tm_min = value;
            break;
        case 'm':
            if (!readNumber(bp, value, 1, 12)) {
                return nullptr;
            }
            tm->tm_mon = value - 1;
            break;
        case 'n':
        case 't':
            bp = skipSpace(bp);
            break;
        case 'p':
            // Only as the whole rest of the input.
            if (std::strcmp(bp, "AM") == 0) {
                if (tm->tm_hour > 11) {
                    return nullptr;
                }
            } else if (std::strcmp(bp, "PM") == 0) {
                if (tm->tm_hour > 11) {
                    return nullptr;
                }
                tm->tm_hour += 12;
            } else {
                return nullptr;
            }
            bp += 2;
            break;
        case 'R':
            bp = parse(bp, "%H:%M", tm, year);
            if (!bp) {
                return nullptr;
            }
            break;
        case 'r':
            bp = parse(bp, "%I:%M:%S %p", tm, year);
            if (!bp) {
                return nullptr;
            }
            break;
        case 'S':
            if (!readNumber(bp, value, 0, 61)) {
                return nullptr;
            }
            tm->tm_sec = value;
            break;
        case 'T':
        case 'X':
            bp = parse(bp, "%H:%M:%S", tm, year);
            if (!bp) {
                return nullptr;
            }
            break;
        case 'U':
        case 'W':
            // The week number is checked and consumed but not stored, as struct tm has no field
            // for it.
            if (!readNumber(bp, value, 0, 53)) {
                return nullptr;
            }
            break;
        case 'w':
            if (!readNumber(bp, value, 0, 6)) {
                return nullptr;
            }
            tm->tm_wday = value;
            break;
        case 'Y':
            if (!readNumber(bp, value, 0, 9999)) {
                return nullptr;
            }
            // Bypasses YearParts, so %Y does not change what %C and %y remember.
            tm->tm_year = value - 1900;
            break;
        case 'y':
            if (!readNumber(bp, value, 0, 99)) {
                return nullptr;
            }
            year.haveShortYear = true;
            year.shortYear = value;
            tm->tm_year = year.yearsSince1900();
            break;
        default:
            // Unknown directives, %Z among them.
            return nullptr;
        }
    }
    return bp;
}

} // namespace

const char *strptime(const char *buf, const char *fmt, struct tm *tm) {
    if (!buf || !fmt || !tm) {
        return nullptr;
    }
    // Fresh for each call, so a century read in one call cannot affect the next.
    YearParts year;
    return parse(buf, fmt, tm, year);
}

} // namespace toolkit
