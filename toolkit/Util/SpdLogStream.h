// Logging front end: stream-style and printf-style records over spdlog.
//
// Every record carries a level (0 trace .. 4 error, spdlog's numbering), the
// source file, line and function. Records go to the process-wide default
// logger; with none, one fallback line goes to standard error. Nothing here
// ever writes to standard output: a host's standard output is a protocol
// channel. Log statements never throw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace toolkit {

// The default logger as seen by records. Cached apart from spdlog's registry,
// so a record takes no registry lock, and returned as a shared pointer, so a
// record keeps the logger alive while it writes.
std::shared_ptr<spdlog::logger> getDefaultLogger();

// Replaces the default logger of records and of spdlog's registry; null
// means "no logger": records then take the fallback line.
void setDefaultLogger(std::shared_ptr<spdlog::logger> logger);

// True when a record of this level would be written (always true with no
// logger, since the fallback line has no level filter).
bool logEnabled(spdlog::level::level_enum level);

// Writes one finished text: through the default logger as the single argument
// of "{}", or as "[zvagent] FILE:LINE TEXT\n" on standard error.
void writeSpdLog(const spdlog::source_loc &loc, spdlog::level::level_enum level, std::string_view text);

// One stream-style record: collects text with << and writes it when it ends.
class SpdLogStream {
public:
    SpdLogStream(spdlog::level::level_enum level, const char *file, int line, const char *function)
        : m_level(level), m_file(file), m_line(line), m_function(function) {}
    SpdLogStream(SpdLogStream &&other) noexcept
        : m_level(other.m_level), m_file(other.m_file), m_line(other.m_line), m_function(other.m_function),
          m_text(std::move(other.m_text)) {
        other.m_text.str(std::string());
    }
    SpdLogStream(const SpdLogStream &) = delete;
    SpdLogStream &operator=(const SpdLogStream &) = delete;
    SpdLogStream &operator=(SpdLogStream &&) = delete;
    ~SpdLogStream() { flush(); }

    template <typename T> SpdLogStream &operator<<(const T &value) {
        m_text << value;
        return *this;
    }
    // Manipulators with arguments (setw, setfill, hex...) go to the stream.
    SpdLogStream &operator<<(std::ios_base &(*manip)(std::ios_base &)) {
        m_text << manip;
        return *this;
    }
    // std::endl and its kin end the text collected so far as one record.
    SpdLogStream &operator<<(std::ostream &(*)(std::ostream &)) {
        flush();
        return *this;
    }

private:
    void flush() noexcept;

    spdlog::level::level_enum m_level;
    const char *m_file;
    int32_t m_line;
    const char *m_function;
    std::ostringstream m_text;
};

// Writes the text of an assertion's extra arguments, in order.
struct LoggerWrapper {
    static void appendLog(std::ostream &) {}
    template <typename First, typename... Rest>
    static void appendLog(std::ostream &out, First &&first, Rest &&...rest) {
        out << std::forward<First>(first);
        appendLog(out, std::forward<Rest>(rest)...);
    }
};

// ---- printf-style formats -------------------------------------------------

constexpr bool is_specifier(char c) {
    for (char s : std::string_view("diuoxXfFeEgGaAcsp")) {
        if (s == c) {
            return true;
        }
    }
    return false;
}

namespace detail {

// Converts a printf format into fmt's brace format. Flags, width, precision
// and base survive ("%08x" -> "{:08x}", "%-5s" -> "{:<5}"), "%%" is one percent
// sign, braces are doubled, and anything that is not a complete conversion is
// copied as text, so a format can never make the record unformattable.
// Sink is called once per output character.
template <typename Sink> constexpr void convertFormat(std::string_view in, Sink &&put) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isLength = [](char c) {
        return c == 'h' || c == 'l' || c == 'z' || c == 'j' || c == 't' || c == 'L' || c == 'q';
    };
    size_t j = 0;
    while (j < in.size()) {
        char c = in[j];
        if (c == '{' || c == '}') {
            put(c);
            put(c);
            ++j;
            continue;
        }
        if (c != '%') {
            put(c);
            ++j;
            continue;
        }
        if (j + 1 < in.size() && in[j + 1] == '%') {
            put('%');
            j += 2;
            continue;
        }
        // Parse %[flags][width][.precision][length]conv.
        size_t k = j + 1;
        bool left = false, zero = false, plus = false, space = false, alt = false;
        for (; k < in.size(); ++k) {
            char f = in[k];
            if (f == '-')
                left = true;
            else if (f == '0')
                zero = true;
            else if (f == '+')
                plus = true;
            else if (f == ' ')
                space = true;
            else if (f == '#')
                alt = true;
            else
                break;
        }
        size_t widthBegin = k;
        while (k < in.size() && isDigit(in[k]))
            ++k;
        size_t widthEnd = k;
        size_t precBegin = k, precEnd = k;
        bool hasPrec = false;
        if (k < in.size() && in[k] == '.') {
            hasPrec = true;
            precBegin = ++k;
            while (k < in.size() && isDigit(in[k]))
                ++k;
            precEnd = k;
        }
        while (k < in.size() && isLength(in[k]))
            ++k;
        if (k >= in.size() || !is_specifier(in[k])) {
            // Not a conversion: the percent sign is plain text.
            put('%');
            ++j;
            continue;
        }
        char conv = in[k];
        bool numeric = conv != 's' && conv != 'c' && conv != 'p';
        bool hasWidth = widthEnd > widthBegin;
        put('{');
        bool any = left || (zero && numeric && hasWidth) || hasWidth || (plus && numeric) ||
                   (space && numeric) || (alt && numeric) || hasPrec ||
                   (conv != 'd' && conv != 'i' && conv != 'u' && conv != 's' && conv != 'p');
        if (any) {
            put(':');
            if (hasWidth) {
                if (left)
                    put('<');
                else if (!(zero && numeric))
                    put('>');
            }
            if (numeric) {
                if (plus)
                    put('+');
                else if (space)
                    put(' ');
                if (alt)
                    put('#');
                if (zero && !left && hasWidth)
                    put('0');
            }
            for (size_t w = widthBegin; w < widthEnd; ++w)
                put(in[w]);
            if (hasPrec) {
                put('.');
                if (precEnd == precBegin)
                    put('0');
                for (size_t p = precBegin; p < precEnd; ++p)
                    put(in[p]);
            }
            switch (conv) {
            case 'x':
            case 'X':
            case 'o':
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
            case 'c':
                put(conv);
                break;
            default:
                break;
            }
        }
        put('}');
        j = k + 1;
    }
}

} // namespace detail

// Length of the converted format of a literal, including its NUL.
template <size_t N> constexpr size_t brace_fmt_size(const char (&format)[N]) {
    size_t n = 0;
    detail::convertFormat(std::string_view(format, N - 1), [&n](char) { ++n; });
    return n + 1;
}

template <size_t M, size_t N> constexpr std::array<char, M> to_brace_fmt(const char (&format)[N]) {
    std::array<char, M> out{};
    size_t i = 0;
    detail::convertFormat(std::string_view(format, N - 1), [&](char c) {
        if (i + 1 < M)
            out[i++] = c;
    });
    out[i] = '\0';
    return out;
}

// Formats and writes one printf-style record; a format error never loses the
// record: its format and the error text are written instead.
template <typename... Args>
void writePrintfLog(const spdlog::source_loc &loc, spdlog::level::level_enum level, const char *braceFormat,
                    const Args &...args) noexcept {
    try {
        std::string text;
        try {
            text = fmt::vformat(braceFormat, fmt::make_format_args(args...));
        } catch (const std::exception &ex) {
            text = std::string(braceFormat) + " (format error: " + ex.what() + ")";
        }
        writeSpdLog(loc, level, text);
    } catch (...) {
    }
}

} // namespace toolkit

// Stream-style statements: TraceL << "text" << value;
// The level is tested first, so a filtered record builds no text.
#define ZV_LOG_STREAM(lvl)                                                                                   \
    if (!::toolkit::logEnabled(lvl)) {                                                                       \
    } else                                                                                                   \
        ::toolkit::SpdLogStream(lvl, __FILE__, __LINE__, __FUNCTION__)

#define TraceL ZV_LOG_STREAM(::spdlog::level::trace)
#define DebugL ZV_LOG_STREAM(::spdlog::level::debug)
#define InfoL ZV_LOG_STREAM(::spdlog::level::info)
#define WarnL ZV_LOG_STREAM(::spdlog::level::warn)
#define ErrorL ZV_LOG_STREAM(::spdlog::level::err)

// Printf-style statements: PrintI("%s:%d", host, port);
#define ZV_LOG_PRINTF(lvl, format, ...)                                                                      \
    do {                                                                                                     \
        if (::toolkit::logEnabled(lvl)) {                                                                    \
            static constexpr auto zv_brace_fmt_ =                                                            \
                ::toolkit::to_brace_fmt<::toolkit::brace_fmt_size(format)>(format);                          \
            ::toolkit::writePrintfLog(::spdlog::source_loc{__FILE__, __LINE__, __FUNCTION__}, lvl,           \
                                      zv_brace_fmt_.data(), ##__VA_ARGS__);                                  \
        }                                                                                                    \
    } while (0)

#define PrintT(format, ...) ZV_LOG_PRINTF(::spdlog::level::trace, format, ##__VA_ARGS__)
#define PrintD(format, ...) ZV_LOG_PRINTF(::spdlog::level::debug, format, ##__VA_ARGS__)
#define PrintI(format, ...) ZV_LOG_PRINTF(::spdlog::level::info, format, ##__VA_ARGS__)
#define PrintW(format, ...) ZV_LOG_PRINTF(::spdlog::level::warn, format, ##__VA_ARGS__)
#define PrintE(format, ...) ZV_LOG_PRINTF(::spdlog::level::err, format, ##__VA_ARGS__)
