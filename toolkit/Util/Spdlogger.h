// Process-wide log set-up: dated, rotating log files and console output
// through one asynchronous spdlog logger "Spdlogger", which becomes the
// default logger of every log statement.
//
// Each set-up takes effect once per process; later calls return true at once.
// Records never block their caller: the logger's queue holds 2048 records and
// drops the oldest when full. Console output goes to standard error, never
// standard output.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace toolkit {

class Spdlogger {
public:
    static Spdlogger &Instance();
    ~Spdlogger() = default;

    Spdlogger(const Spdlogger &) = delete;
    Spdlogger &operator=(const Spdlogger &) = delete;

    // Log files "YYYY-MM-DD_NN.log" in folder at level (0..4; others write
    // info and above). name is not used. Limits: size in MiB below 1 becomes
    // 128 and above 1024 becomes 1024; count below 1 becomes 30; days below 1
    // become 7. Returns false, without throwing, when the folder cannot be
    // made; the logging in place before the call then stays, and a later
    // call may try again. Lines reach the file at least once a second, at
    // once for errors, and at a normal exit.
    bool enabledFileLog(int level, const std::string &folder, const std::string &name = "",
                        int max_size_mb = 128, int max_count = 30, int max_days = 7);

    // Colour console output on standard error at level. name is not used.
    bool enabledConsoleLog(int level, const std::string &name = "");

    // The file limits as enabledFileLog applies them.
    struct FileLimits {
        int max_size_mb;
        int max_count;
        int max_days;
    };
    static FileLimits clampLimits(int max_size_mb, int max_count, int max_days);

    bool consoleEnabled() const { return m_console_enabled; }
    bool fileEnabled() const { return m_file_enabled; }

private:
    Spdlogger() = default;

    // Pushes what the worker has queued and buffered into the files.
    void flushAtExit();

    // Drops every logger before the first set-up installs "Spdlogger".
    void dropLoadTimeLoggers_l();
    // Adds the sink to "Spdlogger", making it first when there is none.
    void addSink_l(const spdlog::sink_ptr &sink);
    // The logger's own level: the lowest of its sinks', info at least.
    void followSinkLevels_l();

    std::atomic<bool> m_console_enabled{false};
    std::atomic<bool> m_file_enabled{false};
    std::mutex m_mutex;
    std::shared_ptr<spdlog::logger> m_logger;
    // The logger's only sink: file and console sinks are added to it under
    // its mutex, so adding one never races the worker writing a record.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> m_sinks;
    bool m_flusher_started = false;
};

} // namespace toolkit
