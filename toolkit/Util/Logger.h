// The toolkit's own logger, independent of spdlog: records (LogContext) are
// dispatched to named channels (LogChannel), repeated records are suppressed,
// and a writer (LogWriter, e.g. AsyncLogWriter) may move the dispatch onto a
// thread of its own.
//
// Threading: Logger::write may be called from any thread once a writer is
// set; without a writer the dispatch runs on the caller's thread and the
// caller must serialise. writeChannels takes no lock: with a writer all
// dispatch happens on the writer's one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <sys/time.h>

#include "Thread/semaphore.h"
#include "Util/noncopyable.h"

namespace toolkit {

// Notice-centre event name defined with the logger; nothing emits it.
extern const std::string kBroadcastLogEvent;

class Logger;
class LogContext;
using LogContextPtr = std::shared_ptr<LogContext>;

// Level numbers as in the logging front end: 0 trace .. 4 error.
enum LogLevel { LTrace = 0, LDebug, LInfo, LWarn, LError };

// One record: its text is written into the stream; the rest is captured when
// the record is made, on the thread that makes it.
class LogContext : public std::ostringstream {
public:
    LogContext() = default;
    // module_name null means this library's own file name.
    LogContext(int level, const char *file, const char *function, int line, const char *module_name = nullptr,
               const char *flag = "");

    // The record's text; taken from the stream on the first call.
    const std::string &str();

    int m_level = 0;
    int m_line = 0;
    int m_repeat = 0;
    std::string m_file;
    std::string m_function;
    std::string m_thread_name;
    std::string m_module_name;
    std::string m_flag;
    struct timeval m_tv {};

private:
    bool m_got_content = false;
    std::string m_content;
};

// An output of the toolkit logger.
class LogChannel : public noncopyable {
public:
    LogChannel(const std::string &name, int level = LTrace);
    virtual ~LogChannel();

    virtual void write(const Logger &logger, const LogContextPtr &ctx) = 0;

    const std::string &name() const { return m_name; }
    void setLevel(int level) { m_level = level; }
    int level() const { return m_level; }

protected:
    // Writes one line: local time, level letter, with detail the flag (or
    // logger name), process id and thread name, location; then the text and,
    // for a record repeated more than once, the repeat note. Colour uses
    // terminal escapes.
    virtual void format(const Logger &logger, std::ostream &ost, const LogContextPtr &ctx,
                        bool enable_color = true, bool enable_detail = true);

    std::string m_name;
    int m_level;
};

// Console output on standard error: standard output of a host is a protocol
// channel. Colour only when standard error is a terminal.
class ConsoleChannel : public LogChannel {
public:
    ConsoleChannel(const std::string &name = "ConsoleChannel", int level = LTrace);
    ~ConsoleChannel() override = default;

    void write(const Logger &logger, const LogContextPtr &ctx) override;
};

// Receives records instead of the logger's channels.
class LogWriter : public noncopyable {
public:
    LogWriter() = default;
    virtual ~LogWriter() = default;

    virtual void write(const LogContextPtr &ctx, Logger &logger) = 0;
};

// Queues records and dispatches them on its own thread "async log".
// write is safe to call from any thread. Destruction stops the thread and
// dispatches what is still queued before it returns.
class AsyncLogWriter : public LogWriter {
public:
    AsyncLogWriter();
    ~AsyncLogWriter() override;

    void write(const LogContextPtr &ctx, Logger &logger) override;

private:
    void run();
    void flushAll();

    std::atomic<bool> m_exit_flag{false};
    semaphore m_sem;
    std::mutex m_mutex;
    std::shared_ptr<std::thread> m_thread;
    std::shared_ptr<std::list<std::pair<LogContextPtr, Logger *>>> m_pending;
};

class Logger : public std::enable_shared_from_this<Logger>, public noncopyable {
public:
    using Ptr = std::shared_ptr<Logger>;

    // The process-wide logger, named after the program file. Made on first
    // use and never destroyed.
    static Logger &Instance();

    explicit Logger(const std::string &name);
    ~Logger();

    // Adds or replaces the channel of that name.
    void add(const std::shared_ptr<LogChannel> &channel);
    void del(const std::string &name);
    std::shared_ptr<LogChannel> get(const std::string &name);

    // Replaces the writer; releasing an AsyncLogWriter stops its thread.
    void setWriter(const std::shared_ptr<LogWriter> &writer);
    // Sets the level of every added channel; the default channel keeps its own.
    void setLevel(int level);

    const std::string &getName() const { return m_name; }

    // Hands the record to the writer, or dispatches it at once without one.
    void write(const LogContextPtr &ctx);
    // The dispatch with repeat suppression.
    void writeChannels(const LogContextPtr &ctx);

private:
    void writeChannels_l(const LogContextPtr &ctx);

    LogContextPtr m_last_log;
    std::string m_name;
    std::shared_ptr<LogWriter> m_writer;
    std::shared_ptr<LogChannel> m_default_channel;
    std::map<std::string, std::shared_ptr<LogChannel>> m_channels;
};

} // namespace toolkit
