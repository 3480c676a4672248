/*
 * Turns log records into text lines and hands them to a file channel. One factory builds the
 * formatter for the constructor and for later pattern changes, so the three custom flags defined
 * here work in both cases. For each record the sink formats first, then lets the channel check its
 * file against the current time, then writes.
 */
#include "qx_file_channel_sink.h"

#include <string_view>

#include "Util/Logger.h"
#include "Util/util.h"

namespace toolkit {

namespace {

// Prefers the name carried in the logger-name field behind kThreadNameMark, then a lookup by
// thread id. If both give nothing, even a mark with no name after it, the numeric id is printed.
class ThreadNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        std::string_view field(msg.logger_name.data(), msg.logger_name.size());
        std::string name = !field.empty() && field[0] == kThreadNameMark
                               ? std::string(field.substr(1))
                               : getThreadName(static_cast<uint64_t>(msg.thread_id));
        if (name.empty()) {
            fmt::format_to(std::back_inserter(dest), "{}", msg.thread_id);
        } else {
            dest.append(name.data(), name.data() + name.size());
        }
    }
    // spdlog clones a formatter, flags included, when it gives one to several sinks.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<ThreadNameFlag>();
    }
};

class BaseNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        if (msg.source.line <= 0 || !msg.source.filename) {
            return;
        }
        std::string_view file(msg.source.filename);
        // Accepts both separators, so "src/net/a.cpp" and "src\net\a.cpp" both print "a.cpp".
        auto pos = file.find_last_of("/\\");
        if (pos != std::string_view::npos) {
            file.remove_prefix(pos + 1);
        }
        dest.append(file.data(), file.data() + file.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<BaseNameFlag>(); }
};

class LineFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        if (msg.source.line > 0) {
            fmt::format_to(std::back_inserter(dest), "{}", msg.source.line);
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LineFlag>(); }
};

} // namespace

std::unique_ptr<spdlog::formatter> makeLogFormatter(const std::string &pattern) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n");
    // Flags are registered before set_pattern, which compiles the pattern at once. These handlers
    // take precedence over spdlog's built-in %s and %#.
    formatter->add_flag<ThreadNameFlag>('N').add_flag<BaseNameFlag>('s').add_flag<LineFlag>('#');
    formatter->set_pattern(pattern);
    return formatter;
}

qx_file_channel_sink::qx_file_channel_sink(std::shared_ptr<FileChannel> channel, Clock clock)
    : m_channel(std::move(channel)), m_clock(std::move(clock)) {
    set_formatter_(makeLogFormatter());
}

void qx_file_channel_sink::sink_it_(const spdlog::details::log_msg &msg) {
    // This is the time of writing, not the record's own, which may be earlier if it waited in a
    // queue.
    time_t now = m_clock ? m_clock() : time(nullptr);
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    Logger::Instance();
    m_channel->checkFile(now);
    m_channel->writeBytes(formatted.data(), formatted.size());
    if (msg.level >= spdlog::level::err) {
        m_channel->flush();
    }
}

void qx_file_channel_sink::flush_() {
    m_channel->flush();
}

// Replaces spdlog's default, which would build a formatter without the custom flags.
void qx_file_channel_sink::set_pattern_(const std::string &pattern) {
    set_formatter_(makeLogFormatter(pattern));
}

} // namespace toolkit
