#include "SpdLogStream.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace toolkit {

namespace {

// The load-time logger: colour console on standard error, never standard
// output. Made on first use, so records from static initialisers find it.
std::shared_ptr<spdlog::logger> makeLoadTimeLogger() {
    try {
        auto logger = std::make_shared<spdlog::logger>(
            "zvagent", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        spdlog::set_default_logger(logger);
        return logger;
    } catch (...) {
        return nullptr;
    }
}

// The default logger of records. A record copies the shared pointer under a
// short lock and writes through its copy, so a replacement never frees a
// logger in use. The level test reads a plain atomic pointer instead and takes
// no lock: every logger ever installed is kept alive, so that pointer never
// dangles (the default logger changes twice in a process's life). Never
// destroyed: pollers and posted tasks may still log while static destructors
// run at exit.
struct LoggerSlot {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> logger;
    std::atomic<spdlog::logger *> raw{nullptr};
    std::vector<std::shared_ptr<spdlog::logger>> retired;

    explicit LoggerSlot(std::shared_ptr<spdlog::logger> first) { set(std::move(first)); }

    std::shared_ptr<spdlog::logger> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return logger;
    }
    void set(std::shared_ptr<spdlog::logger> next) {
        std::lock_guard<std::mutex> lock(mutex);
        if (next) {
            retired.push_back(next);
        }
        raw.store(next.get(), std::memory_order_release);
        logger = std::move(next);
    }
};

LoggerSlot &loggerSlot() {
    static auto *slot = new LoggerSlot(makeLoadTimeLogger());
    return *slot;
}

// Installs the load-time logger during library load, before any thread runs.
const bool g_loadTimeLogger = (loggerSlot(), true);

void writeFallbackLine(const char *file, int line, std::string_view text) {
    std::string out = fmt::format("[zvagent] {}:{} {}\n", file && *file ? file : "?", line, text);
    // One write per line keeps lines of concurrent threads whole.
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

} // namespace

std::shared_ptr<spdlog::logger> getDefaultLogger() {
    return loggerSlot().get();
}

void setDefaultLogger(std::shared_ptr<spdlog::logger> logger) {
    (void)g_loadTimeLogger;
    spdlog::set_default_logger(logger);
    loggerSlot().set(std::move(logger));
}

bool logEnabled(spdlog::level::level_enum level) {
    spdlog::logger *logger = loggerSlot().raw.load(std::memory_order_acquire);
    return !logger || logger->should_log(level);
}

void writeSpdLog(const spdlog::source_loc &loc, spdlog::level::level_enum level, std::string_view text) {
    try {
        if (auto logger = getDefaultLogger()) {
            logger->log(loc.line > 0 ? loc : spdlog::source_loc{}, level, "{}", text);
            return;
        }
        writeFallbackLine(loc.filename, loc.line, text);
    } catch (...) {
        // A record never throws to its caller.
    }
}

void SpdLogStream::flush() noexcept {
    try {
        std::string text = m_text.str();
        if (text.empty()) {
            return;
        }
        m_text.str(std::string());
        writeSpdLog(spdlog::source_loc{m_file, m_line, m_function}, m_level, text);
    } catch (...) {
    }
}

} // namespace toolkit
