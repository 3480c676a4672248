#include "Spdlogger.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <spdlog/async.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "Util/FileChannel.h"
#include "Util/SpdLogStream.h"
#include "Util/qx_file_channel_sink.h"
#include "Util/util.h"

namespace toolkit {

namespace {

// Level numbers 0, 1, 3 and 4 are spdlog's own; any other number means info.
spdlog::level::level_enum sinkLevel(int level) {
    switch (level) {
    case 0:
        return spdlog::level::trace;
    case 1:
        return spdlog::level::debug;
    case 3:
        return spdlog::level::warn;
    case 4:
        return spdlog::level::err;
    default:
        return spdlog::level::info;
    }
}

// "Spdlogger" as log statements see it: takes the name of the calling thread
// when the record is made and hands the record, carrying that name, to an
// asynchronous logger over the same sinks. The name is needed because the
// thread may have exited (and left the name registry) by the time the worker
// writes the line. spdlog's asynchronous logger cannot be derived from, and a
// record has no field of its own for this: the logger-name field carries it
// (the line layout never prints a logger name).
class ThreadNamedLogger final : public spdlog::logger {
public:
    ThreadNamedLogger(std::string name, spdlog::sink_ptr sink, std::shared_ptr<spdlog::async_logger> backend,
                      std::weak_ptr<spdlog::details::thread_pool> pool, spdlog::async_overflow_policy policy)
        : spdlog::logger(std::move(name), std::move(sink)), m_backend(std::move(backend)),
          m_pool(std::move(pool)), m_policy(policy) {}

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        auto pool = m_pool.lock();
        std::string carried = threadNameField(getThreadName());
        spdlog::details::log_msg tagged(msg);
        tagged.logger_name = carried;
        if (!pool) {
            // The worker is gone (process exit while other threads still
            // log): write on this thread rather than lose the record.
            spdlog::logger::sink_it_(tagged);
            return;
        }
        // The queue copies the record with its name before this returns.
        pool->post_log(std::shared_ptr<spdlog::async_logger>(m_backend), tagged, m_policy);
    }
    void flush_() override {
        if (auto pool = m_pool.lock()) {
            pool->post_flush(std::shared_ptr<spdlog::async_logger>(m_backend), m_policy);
        }
    }

private:
    std::shared_ptr<spdlog::async_logger> m_backend;
    std::weak_ptr<spdlog::details::thread_pool> m_pool;
    spdlog::async_overflow_policy m_policy;
};

} // namespace

Spdlogger &Spdlogger::Instance() {
    static Spdlogger *s_instance = new Spdlogger();
    return *s_instance;
}

Spdlogger::FileLimits Spdlogger::clampLimits(int max_size_mb, int max_count, int max_days) {
    FileLimits limits{max_size_mb, max_count, max_days};
    if (limits.max_size_mb < 1) {
        limits.max_size_mb = 128;
    } else if (limits.max_size_mb > 1024) {
        limits.max_size_mb = 1024;
    }
    if (limits.max_count < 1) {
        limits.max_count = 30;
    }
    if (limits.max_days < 1) {
        limits.max_days = 7;
    }
    return limits;
}

void Spdlogger::dropLoadTimeLoggers_l() {
    if (m_logger) {
        return;
    }
    spdlog::drop_all();
    setDefaultLogger(nullptr);
}

void Spdlogger::addSink_l(const spdlog::sink_ptr &sink) {
    if (m_logger) {
        m_sinks->add_sink(sink);
        followSinkLevels_l();
        return;
    }
    m_sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    m_sinks->add_sink(sink);
    // One worker; its thread start and stop do nothing.
    spdlog::init_thread_pool(2048, 1);
    // spdlog 1.10 has no policy that drops the new record; overrun_oldest
    // never blocks the caller, while block could deadlock when the worker
    // logs its own file error into a full queue.
    auto policy = spdlog::async_overflow_policy::overrun_oldest;
    auto backend =
        std::make_shared<spdlog::async_logger>("Spdlogger", m_sinks, spdlog::thread_pool(), policy);
    auto logger =
        std::make_shared<ThreadNamedLogger>("Spdlogger", m_sinks, backend, spdlog::thread_pool(), policy);
    // The formatter, not a plain pattern: the sinks need the thread-name flag.
    logger->set_formatter(makeLogFormatter());
    m_logger = logger;
    followSinkLevels_l();
    setDefaultLogger(logger);
}

void Spdlogger::followSinkLevels_l() {
    // A record below every sink's level is dropped before it is formatted
    // and queued to the writer thread (which the queueing would wake). The
    // logger never passes records below info, whatever the sinks take.
    auto lowest = spdlog::level::off;
    for (const auto &sink : m_sinks->sinks()) {
        lowest = std::min(lowest, sink->level());
    }
    m_logger->set_level(std::max(lowest, spdlog::level::info));
}

bool Spdlogger::enabledFileLog(int level, const std::string &folder, const std::string &, int max_size_mb,
                               int max_count, int max_days) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file_enabled.exchange(true)) {
        return true;
    }
    std::string dir = folder.empty() ? "./" : folder;
    if (dir.back() != '/' && dir.back() != '\\') {
        dir.push_back('/');
    }
    // The folder is made before anything is dropped, so a failure leaves the
    // logging in place as it was.
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        bool made =
            (!ec || ec == std::errc::no_such_file_or_directory) &&
            (std::filesystem::create_directories(dir, ec) || (!ec && std::filesystem::is_directory(dir, ec)));
        if (!made) {
            ErrorL << "Cannot create log dir " << dir << ": " << ec.message();
            // Nothing was set up: a later call may try again instead of
            // reporting success.
            m_file_enabled = false;
            return false;
        }
    }
    dropLoadTimeLoggers_l();

    FileLimits limits = clampLimits(max_size_mb, max_count, max_days);
    auto channel = std::make_shared<FileChannel>("FileChannel", dir, level);
    channel->setMaxSize(static_cast<uint64_t>(limits.max_size_mb));
    channel->setMaxDay(static_cast<uint64_t>(limits.max_days));
    channel->setMaxCount(static_cast<uint64_t>(limits.max_count));

    auto sink = std::make_shared<qx_file_channel_sink>(channel);
    sink->set_level(sinkLevel(level));
    sink->set_pattern(kLogPattern);
    addSink_l(sink);

    // Once a second the buffered lines reach the file, whichever set-up made
    // the logger.
    if (!m_flusher_started) {
        m_flusher_started = true;
        spdlog::flush_every(std::chrono::seconds(1));
        // Registered after spdlog's registry was made, so it runs before the
        // registry's teardown: the last lines reach the file at a normal exit.
        std::atexit([] { Spdlogger::Instance().flushAtExit(); });
    }
    PrintI("spdlog file log dir (QX FileChannel): %s", dir);
    return true;
}

void Spdlogger::flushAtExit() {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        logger = m_logger;
        sinks = m_sinks;
    }
    if (!logger) {
        return;
    }
    try {
        // The flush request queues behind the records; wait a bounded time
        // for the worker to reach it, then flush once more here.
        logger->flush();
        if (auto pool = spdlog::thread_pool()) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (pool->queue_size() > 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        sinks->flush();
    } catch (...) {
    }
}

bool Spdlogger::enabledConsoleLog(int level, const std::string &) {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropLoadTimeLoggers_l();
    if (m_console_enabled.exchange(true)) {
        return true;
    }
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    sink->set_level(sinkLevel(level));
    sink->set_formatter(makeLogFormatter());
    addSink_l(sink);
    return true;
}

} // namespace toolkit
