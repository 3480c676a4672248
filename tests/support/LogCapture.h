// Routes the default logger's records into a string while it lives, one line
// per record as "LEVEL|FILE|LINE|TEXT". Header-only: it needs the toolkit,
// which the test support library does not link. Records may come from any
// thread; reading while they are written is safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "TestSupport.h"
#include "Util/SpdLogStream.h"

namespace testsupport {

class LogCapture {
public:
    LogCapture() : m_saved(toolkit::getDefaultLogger()), m_sink(std::make_shared<Sink>()) {
        m_sink->set_pattern("%l|%s|%#|%v");
        auto logger = std::make_shared<spdlog::logger>("capture", m_sink);
        logger->set_level(spdlog::level::trace);
        toolkit::setDefaultLogger(logger);
    }
    ~LogCapture() { toolkit::setDefaultLogger(m_saved); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string lines() const {
        std::lock_guard<std::mutex> lock(m_sink->text_mutex);
        return m_sink->text;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_sink->text_mutex);
        m_sink->text.clear();
    }

    // Number of records of this level ("info", "warning", "error", ...)
    // whose text contains the given text.
    size_t count(const std::string &level, const std::string &text) const {
        std::istringstream in(lines());
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(level + "|", 0) != 0) {
                continue;
            }
            // Skip FILE|LINE| to reach the text.
            auto pos = line.find('|', level.size() + 1);
            pos = pos == std::string::npos ? pos : line.find('|', pos + 1);
            if (pos != std::string::npos && line.find(text, pos + 1) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    bool contains(const std::string &level, const std::string &text) const { return count(level, text) > 0; }
    // Waits with a deadline until such a record has been written.
    bool waitFor(const std::string &level, const std::string &text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return testsupport::waitFor([&] { return contains(level, text); }, timeout);
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex text_mutex;
        std::string text;

    protected:
        void sink_it_(const spdlog::details::log_msg &msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            std::lock_guard<std::mutex> lock(text_mutex);
            text.append(formatted.data(), formatted.size());
        }
        void flush_() override {}
    };

    std::shared_ptr<spdlog::logger> m_saved;
    std::shared_ptr<Sink> m_sink;
};

} // namespace testsupport
