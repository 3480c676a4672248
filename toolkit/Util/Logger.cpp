/*
 * Turns log records into text lines and hands them to channels, either at once or through a queue.
 * Logger::write passes a record to the writer if one is set; AsyncLogWriter stores it under a
 * mutex and wakes its own thread, which calls back into Logger::writeChannels. There repeats are
 * held back by comparison with m_last_log, and what remains goes to the channels, which filter by
 * level and call format.
 */
#include "Logger.h"

#include <cstdio>
#include <iostream>

#include <unistd.h>

#include "Util/util.h"

namespace toolkit {

const std::string kBroadcastLogEvent = "kBroadcastLogEvent";

namespace {

const char *const kLevelLetters[] = {"T", "D", "I", "W", "E"};

// Terminal equivalents of the console text attributes 9, 10, 11, 14 and 12
// (bright blue, green, cyan, yellow, red); attribute 7 is the reset.
const char *const kLevelColors[] = {"\033[94m", "\033[92m", "\033[96m", "\033[93m", "\033[91m"};
const char *const kColorReset = "\033[0m";

// Keeps lookups in the two level tables in range: level 7 is shown as error, -1 as trace.
int clampLevel(int level) {
    return level < LTrace ? LTrace : (level > LError ? LError : level);
}

// The thread's name, or its id in decimal when it has none.
std::string currentThreadName() {
    std::string name = getThreadName();
    if (name.empty()) {
        name = std::to_string(static_cast<uint64_t>(gettid()));
    }
    return name;
}

// This library's own file name, looked up once.
const std::string &moduleName() {
    // Never deleted, so threads that log during process exit can still read it.
    static const std::string *name = new std::string(exeName(false));
    return *name;
}

// From 10.9 s to 11.45 s gives 1000 + (-450) = 550. The result is negative when the clock was set
// back in between.
int64_t elapsedMs(const struct timeval &from, const struct timeval &to) {
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 +
           (static_cast<int64_t>(to.tv_usec) - from.tv_usec) / 1000;
}

} // namespace

// ---- LogContext -------------------------------------------------------------

LogContext::LogContext(int level, const char *file, const char *function, int line, const char *module_name,
                       const char *flag)
    : m_level(level), m_line(line), m_file(file ? file : ""), m_function(function ? function : ""),
      m_thread_name(currentThreadName()), m_module_name(module_name ? module_name : moduleName()),
      m_flag(flag ? flag : "") {
    ::gettimeofday(&m_tv, nullptr);
}

// Hides the stream's own str(), which is not virtual. The first call freezes the text: anything
// streamed in later does not appear.
const std::string &LogContext::str() {
    if (!m_got_content) {
        m_content = std::ostringstream::str();
        m_got_content = true;
    }
    return m_content;
}

// ---- LogChannel ---------------------------------------------------------------

LogChannel::LogChannel(const std::string &name, int level) : m_name(name), m_level(level) {}

LogChannel::~LogChannel() = default;

void LogChannel::format(const Logger &logger, std::ostream &ost, const LogContextPtr &ctx, bool enable_color,
                        bool enable_detail) {
    // A record without text is dropped only in the short form; with detail its header is still
    // written.
    if (!enable_detail && ctx->str().empty()) {
        return;
    }
    int level = clampLevel(ctx->m_level);
    if (enable_color) {
        ost << kLevelColors[level];
    }
    struct tm tm = getLocalTime(ctx->m_tv.tv_sec);
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%d-%02d-%02d %02d:%02d:%02d.%03d", 1900 + tm.tm_year, 1 + tm.tm_mon,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ctx->m_tv.tv_usec / 1000));
    ost << stamp << " " << kLevelLetters[level] << " ";
    if (enable_detail) {
        ost << "[" << (!ctx->m_flag.empty() ? ctx->m_flag : logger.getName()) << "] ";
        ost << "[" << getpid() << "-" << ctx->m_thread_name << "] ";
        ost << ctx->m_file << ":" << ctx->m_line << " " << ctx->m_function << " | ";
    }
    ost << ctx->str();
    if (enable_color) {
        ost << kColorReset;
    }
    if (ctx->m_repeat > 1) {
        ost << "\r\n    Last message repeated " << ctx->m_repeat << " times";
    }
    ost << "\n";
    ost.flush();
}

// ---- ConsoleChannel ---------------------------------------------------------------

ConsoleChannel::ConsoleChannel(const std::string &name, int level) : LogChannel(name, level) {}

void ConsoleChannel::write(const Logger &logger, const LogContextPtr &ctx) {
    if (ctx->m_level < m_level) {
        return;
    }
    static const bool color = isatty(STDERR_FILENO) != 0;
    format(logger, std::cerr, ctx, color, true);
}

// ---- AsyncLogWriter ---------------------------------------------------------------

AsyncLogWriter::AsyncLogWriter()
    : m_pending(std::make_shared<std::list<std::pair<LogContextPtr, Logger *>>>()) {
    m_thread = std::make_shared<std::thread>([this]() { run(); });
}

AsyncLogWriter::~AsyncLogWriter() {
    // Set before the post so that the woken thread sees it and leaves its loop. After the join,
    // flushAll dispatches what was queued too late for that thread.
    m_exit_flag = true;
    m_sem.post();
    m_thread->join();
    flushAll();
}

void AsyncLogWriter::write(const LogContextPtr &ctx, Logger &logger) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only a plain pointer to the logger is queued, so the logger must outlive its queued
        // records.
        m_pending->emplace_back(ctx, &logger);
    }
    m_sem.post();
}

void AsyncLogWriter::run() {
    setThreadName("async log");
    while (!m_exit_flag) {
        m_sem.wait();
        // Each record posts once but a flush takes the whole queue: after three quick records one
        // pass may dispatch all three, and the next two find nothing.
        flushAll();
    }
}

void AsyncLogWriter::flushAll() {
    decltype(m_pending) pending = std::make_shared<std::list<std::pair<LogContextPtr, Logger *>>>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the swap holds the lock. Dispatch runs without it, so a channel that logs while
        // writing adds to the new list instead of deadlocking.
        pending.swap(m_pending);
    }
    for (auto &item : *pending) {
        try {
            item.second->writeChannels(item.first);
        } catch (const std::exception &ex) {
            // A channel's failure must not end the writer thread.
            std::fprintf(stderr, "[zvagent] async log: %s\n", ex.what());
        }
    }
}

// ---- Logger ---------------------------------------------------------------

Logger &Logger::Instance() {
    // Never destroyed: no static destructor may run while threads still log.
    static std::shared_ptr<Logger> *s_instance =
        new std::shared_ptr<Logger>(std::make_shared<Logger>(exeName()));
    return **s_instance;
}

Logger::Logger(const std::string &name)
    : m_last_log(std::make_shared<LogContext>()), m_name(name),
      m_default_channel(std::make_shared<ConsoleChannel>("default", LTrace)) {
    // Text is UTF-8 throughout; the console needs no code page switch here.
}

Logger::~Logger() {
    // Releasing the last reference to an AsyncLogWriter dispatches its queue through this logger,
    // so it must happen while the channels are still there.
    m_writer.reset();
    m_channels.clear();
}

void Logger::add(const std::shared_ptr<LogChannel> &channel) {
    m_channels[channel->name()] = channel;
}

void Logger::del(const std::string &name) {
    m_channels.erase(name);
}

std::shared_ptr<LogChannel> Logger::get(const std::string &name) {
    auto it = m_channels.find(name);
    return it == m_channels.end() ? nullptr : it->second;
}

void Logger::setWriter(const std::shared_ptr<LogWriter> &writer) {
    m_writer = writer;
}

void Logger::setLevel(int level) {
    for (auto &channel : m_channels) {
        channel.second->setLevel(level);
    }
}

void Logger::write(const LogContextPtr &ctx) {
    if (m_writer) {
        m_writer->write(ctx, *this);
    } else {
        writeChannels(ctx);
    }
}

// A record with the same line, file, text and thread as the last one written is only counted until
// more than 500 ms have passed since that one. Equal records at 0, 200, 400 and 600 ms give a line
// at 0 and one at 600 that notes 3 repeats.
void Logger::writeChannels(const LogContextPtr &ctx) {
    if (ctx->m_line == m_last_log->m_line && ctx->m_file == m_last_log->m_file &&
        ctx->str() == m_last_log->str() && ctx->m_thread_name == m_last_log->m_thread_name) {
        ++m_last_log->m_repeat;
        if (elapsedMs(m_last_log->m_tv, ctx->m_tv) > 500) {
            ctx->m_repeat = m_last_log->m_repeat;
            writeChannels_l(ctx);
        }
        return;
    }
    // Before a different record, the last one is written again with its count, so held-back
    // repeats still show; a count of 1 gives the line without the note.
    if (m_last_log->m_repeat) {
        writeChannels_l(m_last_log);
    }
    writeChannels_l(ctx);
}

void Logger::writeChannels_l(const LogContextPtr &ctx) {
    if (m_channels.empty()) {
        m_default_channel->write(*this, ctx);
    } else {
        for (auto &channel : m_channels) {
            channel.second->write(*this, ctx);
        }
    }
    // The reset comes after the channels have run because format reads m_repeat; later records are
    // compared with the one just written.
    m_last_log = ctx;
    m_last_log->m_repeat = 0;
}

} // namespace toolkit
