/*
 * Gathers input chunks of any size in m_line until a line feed lets endLine pass the line to the
 * sink. An unfinished line survives between feed calls in m_line and m_discarding. At end of
 * input, finish flushes it.
 */
#include "LineReader.h"

#include <cstring>

namespace agenthost {

// One byte more than a line may hold: the carriage return that is dropped.
static constexpr size_t kMaxRaw = LineReader::kMaxLine + 1;

LineReader::LineReader() {
    m_line.reserve(kMaxRaw);
}

bool LineReader::feed(const char *data, size_t len, const Sink &sink) {
    while (len > 0) {
        const char *lf = static_cast<const char *>(std::memchr(data, '\n', len));
        size_t seg = lf ? static_cast<size_t>(lf - data) : len;
        if (!m_discarding) {
            // 4097 bytes still fit, as the last may be a carriage return; 4098 start discarding.
            if (m_line.size() + seg > kMaxRaw) {
                m_discarding = true;
                m_line.clear();
            } else {
                m_line.append(data, seg);
            }
        }
        if (!lf) {
            return true;
        }
        data += seg + 1;
        len -= seg + 1;
        if (!endLine(sink)) {
            return false;
        }
    }
    return true;
}

bool LineReader::finish(const Sink &sink) {
    // A discarded line leaves m_line empty, so the flag is tested too, or its TooLong report would
    // be lost.
    if (!m_discarding && m_line.empty()) {
        return true;
    }
    return endLine(sink);
}

bool LineReader::endLine(const Sink &sink) {
    bool tooLong = m_discarding;
    m_discarding = false;
    if (!tooLong && !m_line.empty() && m_line.back() == '\r') {
        m_line.pop_back();
    }
    // Catches 4097 bytes that did not end in a carriage return.
    tooLong = tooLong || m_line.size() > kMaxLine;
    bool go = true;
    if (tooLong) {
        go = sink(Kind::TooLong, {});
    } else if (!m_line.empty()) {
        go = sink(Kind::Line, m_line);
    }
    // Cleared only after the call, because the sink's view points into m_line.
    m_line.clear();
    return go;
}

} // namespace agenthost
