// Routes the default logger's records into a string while it lives, one line
// per record as "LEVEL|FILE|LINE|TEXT". Header-only: it needs the toolkit,
// which the test support library does not link.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "Util/SpdLogStream.h"

namespace testsupport {

class LogCapture {
public:
    LogCapture() : m_saved(toolkit::getDefaultLogger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
        sink->set_pattern("%l|%s|%#|%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        toolkit::setDefaultLogger(logger);
    }
    ~LogCapture() { toolkit::setDefaultLogger(m_saved); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string lines() const { return m_out.str(); }
    void clear() { m_out.str(""); }

private:
    std::ostringstream m_out;
    std::shared_ptr<spdlog::logger> m_saved;
};

} // namespace testsupport
