// Splits the bytes read from standard input into request lines.
//
// A line ends at a line feed; one carriage return before it is dropped (the
// client may be a Windows program), and a last line without line feed counts
// as well. Lines up to kMaxLine bytes are handed on whole; a longer one is
// read away up to its line feed without being kept, so memory stays bounded
// whatever the input, and is reported as too long.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace agenthost {

class LineReader final {
public:
    static constexpr size_t kMaxLine = 4096;

    enum class Kind { Line, TooLong };

    // Called per line (never for an empty one); returning false stops the
    // reader, which then drops the rest of the bytes it was given.
    using Sink = std::function<bool(Kind kind, std::string_view line)>;

    LineReader();

    // Consumes len bytes; false when the sink asked to stop.
    bool feed(const char *data, size_t len, const Sink &sink);
    // End of input: hands on an unterminated last line.
    bool finish(const Sink &sink);

private:
    bool endLine(const Sink &sink);

    std::string m_line;
    bool m_discarding = false;
};

} // namespace agenthost
