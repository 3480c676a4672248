/*
 * Spreads log output over dated, numbered files and prunes the old ones. The constructor fills
 * m_log_file_set from the folder and finds the index to continue with; after that only changeFile
 * and clean alter the set. write passes each record's time to checkFile, which calls changeFile on
 * a new day and checkSize otherwise. changeFile opens the next file and then runs clean, which
 * works from the front of the set because LogFileOrder puts the oldest file there.
 */
#include "FileChannel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <tuple>

#include "Util/File.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace toolkit {

namespace {

std::string baseName(const std::string &path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) {
        pos = path.rfind('\\');
    }
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Reads exactly n digits at pos.
bool readDigits(const std::string &s, size_t pos, size_t n, int &out) {
    if (pos + n > s.size()) {
        return false;
    }
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Days from 1970-01-01 to the proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before, which puts the leap day
    // at the year's end. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4
    // * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// dir must end in "/". The index has at least two digits and grows as needed: 7 gives "07", 123
// gives "123".
std::string makeFileName(const std::string &dir, time_t t, uint64_t index) {
    struct tm tm = getLocalTime(t);
    char name[64];
    snprintf(name, sizeof(name), "%d-%02d-%02d_%02llu.log", 1900 + tm.tm_year, 1 + tm.tm_mon, tm.tm_mday,
             static_cast<unsigned long long>(index));
    return dir + name;
}

} // namespace

// ---- LogFileName -------------------------------------------------------------

bool LogFileName::parse(const std::string &name, LogFileName &out) {
    static const std::string suffix = ".log";
    // "YYYY-MM-DD_" is 11 characters, then at least two digits and ".log".
    if (name.size() < 11 + 2 + suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix)) {
        return false;
    }
    LogFileName f;
    if (!readDigits(name, 0, 4, f.year) || name[4] != '-' || !readDigits(name, 5, 2, f.month) ||
        name[7] != '-' || !readDigits(name, 8, 2, f.day) || name[10] != '_') {
        return false;
    }
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31) {
        return false;
    }
    size_t end = name.size() - suffix.size();
    if (end - 11 > 19) {
        return false; // would overflow 64 bits
    }
    uint64_t index = 0;
    for (size_t i = 11; i < end; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
        index = index * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    f.index = index;
    out = f;
    return true;
}

int64_t LogFileName::dayNumber() const {
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

bool LogFileOrder::operator()(const std::string &a, const std::string &b) const {
    LogFileName fa, fb;
    bool pa = LogFileName::parse(baseName(a), fa);
    bool pb = LogFileName::parse(baseName(b), fb);
    if (pa && pb) {
        // Compared as numbers, index 100 follows 99, although "100" sorts before "99" as text.
        auto ka = std::make_tuple(fa.year, fa.month, fa.day, fa.index);
        auto kb = std::make_tuple(fb.year, fb.month, fb.day, fb.index);
        if (ka != kb) {
            return ka < kb;
        }
    } else if (pa != pb) {
        return pb; // log file names first, should any other get in
    }
    return a < b;
}

// ---- FileChannel ---------------------------------------------------------------

FileChannel::FileChannel(const std::string &name, const std::string &dir, int level)
    : FileChannelBase(name, "", level), m_dir(dir.empty() ? "./" : dir) {
    // With the "/" in place, paths from makeFileName and from the scan are spelled alike, so
    // reopening a known file adds no second entry to the set.
    if (m_dir.back() != '/') {
        m_dir.push_back('/');
    }
    File::scanDir(
        m_dir,
        [this](const std::string &path, bool is_dir) {
            LogFileName f;
            if (!is_dir && LogFileName::parse(baseName(path), f)) {
                m_log_file_set.emplace(path);
            }
            return true;
        },
        false, false);

    // A restart on the same day continues the day's highest index.
    std::string today = getTimeStr("%Y-%m-%d_");
    for (auto &path : m_log_file_set) {
        std::string base = baseName(path);
        LogFileName f;
        if (base.compare(0, today.size(), today) == 0 && LogFileName::parse(base, f)) {
            // With indexes 00 to 02 present m_index becomes 2, so the first changeFile appends to
            // file 02 and leaves 3 as the next index.
            m_index = std::max(m_index, f.index);
        }
    }
}

// Adding the local offset first makes the day turn at local midnight: with 28800 seconds, t =
// 57600 gives 86400 / 86400 = 1.
int64_t FileChannel::dayNumber(time_t t) {
    return (static_cast<int64_t>(t) + getGMTOff()) / 86400;
}

void FileChannel::write(const Logger &logger, const LogContextPtr &ctx) {
    // Comes before the level test, so even a record too low to be written can roll the file over.
    checkFile(ctx->m_tv.tv_sec);
    if (m_can_write && ctx->m_level >= m_level) {
        if (!m_fstream.is_open()) {
            open();
        }
        format(logger, m_fstream, ctx, false, true);
    }
}

void FileChannel::checkFile(time_t now) {
    int64_t day = dayNumber(now);
    if (day != m_last_day) {
        // -1 marks the first call, which keeps the index found by the constructor; later day
        // changes start again at 0.
        if (m_last_day != -1) {
            m_index = 0;
        }
        m_last_day = day;
        changeFile(now);
    } else {
        checkSize(now);
    }
}

// Tests neither date, size nor level, so checkFile has to run first; bytes are dropped until
// changeFile has opened a file.
void FileChannel::writeBytes(const char *data, size_t size) {
    if (!m_can_write) {
        return;
    }
    if (!m_fstream.is_open()) {
        open();
    }
    m_fstream.write(data, static_cast<std::streamsize>(size));
}

void FileChannel::flush() {
    if (m_fstream.is_open()) {
        m_fstream.flush();
    }
}

void FileChannel::changeFile(time_t now) {
    // The path enters the set and m_path before clean runs, so that clean counts the new file and
    // recognises it as the current one.
    std::string path = makeFileName(m_dir, now, m_index++);
    m_log_file_set.emplace(path);
    setPath(path);
    m_can_write = open();
    if (!m_can_write) {
        // Queued by the asynchronous logger like any other record.
        ErrorL << "Failed to open log file: " << path;
    }
    clean(now);
}

void FileChannel::checkSize(time_t now) {
    if (now - m_last_check_time <= 60) {
        return;
    }
    // Megabytes to bytes, e.g. 128 to 134217728, capped where the shift would overflow.
    const uint64_t limit = m_max_size > (UINT64_MAX >> 20) ? UINT64_MAX : m_max_size << 20;
    int64_t current = size();
    if (current > 0 && static_cast<uint64_t>(current) > limit) {
        changeFile(now);
    }
    m_last_check_time = now;
}

void FileChannel::clean(time_t now) {
    int64_t today = dayNumber(now);
    for (auto it = m_log_file_set.begin(); it != m_log_file_set.end();) {
        LogFileName f;
        if (!LogFileName::parse(baseName(*it), f)) {
            ++it; // never reached: only log file names are known
            continue;
        }
        // With m_max_day 30 a file 29 days old stays and one 30 days old goes. The set runs from
        // oldest to newest, so the first file young enough ends the loop.
        if (today - f.dayNumber() < static_cast<int64_t>(std::min<uint64_t>(m_max_day, INT64_MAX))) {
            break;
        }
        File::delete_file(*it, false, false);
        it = m_log_file_set.erase(it);
    }
    while (m_log_file_set.size() > m_max_count) {
        auto first = m_log_file_set.begin();
        // The current file can come first when files with later dates exist; stopping here keeps
        // it.
        if (*first == m_path) {
            break;
        }
        File::delete_file(*first, false, false);
        m_log_file_set.erase(first);
    }
}

void FileChannel::setMaxDay(uint64_t max_day) {
    // With 0, clean would delete today's own file, since an age of 0 is not below 0.
    m_max_day = std::max<uint64_t>(max_day, 1);
}

void FileChannel::setMaxSize(uint64_t max_size_mb) {
    m_max_size = std::max<uint64_t>(max_size_mb, 1);
}

void FileChannel::setMaxCount(uint64_t max_count) {
    m_max_count = std::max<uint64_t>(max_count, 1);
}

} // namespace toolkit
