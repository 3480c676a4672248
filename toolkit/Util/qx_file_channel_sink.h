// spdlog sink that writes each formatted line into a rolling FileChannel.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "Util/FileChannel.h"

namespace toolkit {

// The line layout of every log sink.
inline constexpr const char *kLogPattern = "[%z %H:%M:%S %e] [%^%L%$] [%t-%N] [%s:%#] %v";

// A pattern formatter in local time with CR LF line ends, and these flags of
// its own: %N the name of the thread that made the record (the name the
// record carries, see threadNameField; for other records the name registry's
// entry of the record's thread id; the id in decimal when the thread has
// none), %s the base name after the last '/' or '\', and %#
// the line; both location flags are empty for a line of 0 or less.
std::unique_ptr<spdlog::formatter> makeLogFormatter(const std::string &pattern = kLogPattern);

// The logger-name field of a record that carries the name of the thread that
// made it (taken when the record was made, since the thread may be gone when
// the line is written): a mark that no logger name starts with, then the name.
inline constexpr char kThreadNameMark = '\x01';
inline std::string threadNameField(const std::string &threadName) {
    return kThreadNameMark + threadName;
}

class qx_file_channel_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Time of writing, in seconds; injectable so rotation can be driven.
    using Clock = std::function<time_t()>;

    explicit qx_file_channel_sink(std::shared_ptr<FileChannel> channel, Clock clock = nullptr);

    const std::shared_ptr<FileChannel> &channel() const { return m_channel; }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    // Reaches the file, so the periodic flush bounds what a crash loses.
    void flush_() override;
    // A pattern set on the sink keeps the flags and line end above.
    void set_pattern_(const std::string &pattern) override;

private:
    std::shared_ptr<FileChannel> m_channel;
    Clock m_clock;
};

} // namespace toolkit
