// Rolling toolkit log file: one file per local day and index, named
// "YYYY-MM-DD_NN.log" in one folder, replaced at local midnight and when a
// size check finds it over the limit, with old files cleaned up by age and
// count.
//
// Only files named like its own ("YYYY-MM-DD_NN.log") are ever counted or
// deleted; anything else in the folder is left alone. Files are ordered by
// date and numeric index.
//
// Not thread-safe: one thread (the log worker, under the sink's mutex) drives
// a channel.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>

#include "Util/FileChannelBase.h"

namespace toolkit {

// Date and index read from a log file's base name.
struct LogFileName {
    int year = 0;
    int month = 0;
    int day = 0;
    uint64_t index = 0;

    // Reads a base name of the form "YYYY-MM-DD_NN.log" (index of two or more
    // digits); false for any other name.
    static bool parse(const std::string &base_name, LogFileName &out);
    // Day number of the date: days since 1970-01-01.
    int64_t dayNumber() const;
};

// Orders log file paths by date, then numeric index, then as text.
struct LogFileOrder {
    bool operator()(const std::string &a, const std::string &b) const;
};

class FileChannel : public FileChannelBase {
public:
    FileChannel(const std::string &name, const std::string &dir, int level = LTrace);
    ~FileChannel() override = default;

    // Toolkit record path: rotation by the record's own time.
    void write(const Logger &logger, const LogContextPtr &ctx) override;

    // Before writing at time now: opens the file of a new day (index 0 after
    // the first day), else runs the size check.
    void checkFile(time_t now);
    // Writes formatted bytes when the current file could be opened.
    void writeBytes(const char *data, size_t size);
    // Pushes buffered bytes to the file.
    void flush();

    // Opens the file of now's date with the next index, then cleans up.
    void changeFile(time_t now);
    // At most once a minute: replaces the file when it is over the size limit.
    void checkSize(time_t now);
    // Deletes log files older than maxDay days, then the oldest beyond maxCount
    // (never the current file).
    void clean(time_t now);

    // Each stores at least 1.
    void setMaxDay(uint64_t max_day);
    void setMaxSize(uint64_t max_size_mb);
    void setMaxCount(uint64_t max_count);

    uint64_t maxDay() const { return m_max_day; }
    uint64_t maxSize() const { return m_max_size; }
    uint64_t maxCount() const { return m_max_count; }
    bool canWrite() const { return m_can_write; }
    uint64_t fileIndex() const { return m_index; }
    const std::string &dir() const { return m_dir; }
    const std::set<std::string, LogFileOrder> &knownFiles() const { return m_log_file_set; }

    // Day number of a time: local days since 1970.
    static int64_t dayNumber(time_t t);

private:
    bool m_can_write = false;
    uint64_t m_max_day = 30;
    uint64_t m_max_size = 128;
    uint64_t m_max_count = 30;
    uint64_t m_index = 0;
    int64_t m_last_day = -1;
    time_t m_last_check_time = 0;
    std::string m_dir;
    std::set<std::string, LogFileOrder> m_log_file_set;
};

} // namespace toolkit
