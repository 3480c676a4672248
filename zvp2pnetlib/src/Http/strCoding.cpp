/*
 * Percent-encodes and decodes URL text and converts between code page 936 and UTF-8, working on
 * one byte or one character at a time. The URL functions only choose a character set and pass it
 * to urlEncode or urlDecode. The text conversions copy ASCII bytes directly and take every other
 * character through its Unicode code point. The code-page step uses iconv descriptors that each
 * thread opens on first use, so a missing converter shows up as an exception at the first
 * non-ASCII character.
 */
#include "Http/strCoding.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <stdexcept>
#include <string_view>

namespace p2sp {

namespace {

// The Windows ANSI code page of a Chinese system.
constexpr const char *kCodePage = "CP936";

// One conversion descriptor per thread and direction: iconv_t is not
// thread-safe, and opening one per character would be slow.
class Iconv {
public:
    // A throw here leaves no object behind, so the destructor never closes an invalid descriptor.
    // The thread_local being built stays uninitialised, and the next call tries to open it again.
    Iconv(const char *to, const char *from) : m_cd(iconv_open(to, from)) {
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to + ": " +
                                     strerror(errno));
        }
    }
    ~Iconv() { iconv_close(m_cd); }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;

    // Converts exactly in_len bytes; returns the bytes written, or -1 when the
    // input is not one complete, convertible text.
    ptrdiff_t convert(const char *in, size_t in_len, char *out, size_t out_len) {
        // Returns the descriptor to its initial state, so a character that failed halfway in the
        // previous call cannot affect this one.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char *src = const_cast<char *>(in);
        char *dst = out;
        size_t src_left = in_len;
        size_t dst_left = out_len;
        if (iconv(m_cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0) {
            return -1;
        }
        // A stateful target may still owe its closing sequence.
        if (iconv(m_cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) {
            return -1;
        }
        return dst - out;
    }

private:
    iconv_t m_cd;
};

// UTF-32LE writes no byte order mark and gives each character exactly 4 bytes, so Gb2312ToUnicode
// can count characters by the length written.
Iconv &toUnicode() {
    thread_local Iconv cd("UTF-32LE", kCodePage);
    return cd;
}

Iconv &fromUnicode() {
    thread_local Iconv cd(kCodePage, "UTF-32LE");
    return cd;
}

// Fixed ASCII ranges, because isalnum follows the locale and could let bytes from 0x80 up through
// unescaped.
bool isAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Works on bytes, not characters: the UTF-8 pair C3 A9 becomes "%C3%A9". No caller lists "%" as
// literal, so text that is already encoded gets encoded again, "%20" becoming "%2520".
std::string urlEncode(const std::string &str, std::string_view literal) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(str.size());
    for (char ch : str) {
        // Unsigned, so that the shift below yields 0 to 15; a negative char would index outside
        // kHex.
        auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c) || literal.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// decode_all: Component form (every escape, %00 too, and "+" as a space).
std::string urlDecode(const std::string &str, std::string_view reserved, bool decode_all) {
    std::string out;
    out.reserve(str.size());
    for (size_t i = 0; i < str.size();) {
        char ch = str[i];
        if (ch != '%') {
            out += (decode_all && ch == '+') ? ' ' : ch;
            ++i;
            continue;
        }
        // No room for two digits after the "%": in "ab%4" the tail "%4" is copied as it stands and
        // decoding ends.
        if (str.size() - i < 3) {
            out.append(str, i, std::string::npos);
            break;
        }
        int hi = hexValue(str[i + 1]);
        int lo = hexValue(str[i + 2]);
        if (hi >= 0 && lo >= 0) {
            char byte = static_cast<char>(hi << 4 | lo);
            // For "%2F" the digits 2 and 15 give 0x2F, "/". UrlDecodePath has it in reserved, so
            // the three characters are copied below with their original letter case; the other two
            // forms output "/".
            if (decode_all || (byte != '\0' && reserved.find(byte) == std::string_view::npos)) {
                out += byte;
                i += 3;
                continue;
            }
        }
        out.append(str, i, 3);
        i += 3;
    }
    return out;
}

} // namespace

// Tries two bytes before one, since a lead byte alone is incomplete. D6 D0 gives one character, 4
// output bytes, and is taken as U+4E2D. The ASCII pair "ab" gives 8 bytes, two characters, so the
// loop falls back to "a" alone.
size_t Gb2312ToUnicode(const char *gb, size_t len, char16_t &unit) {
    unsigned char out[8];
    for (size_t take = len >= 2 ? 2 : len; take > 0; --take) {
        if (toUnicode().convert(gb, take, reinterpret_cast<char *>(out), sizeof(out)) == 4) {
            char32_t cp = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
            // The result must fit one UTF-16 unit, which rules out surrogates and anything above
            // U+FFFF.
            if (cp <= 0xFFFF && (cp < 0xD800 || cp > 0xDFFF)) {
                unit = static_cast<char16_t>(cp);
                return take;
            }
        }
    }
    // Taking one byte on failure keeps a caller's loop moving; the byte after it is then tried as
    // the start of a new character. Only empty input returns 0.
    unit = u'\uFFFD';
    return len ? 1 : 0;
}

// Each continuation byte carries 6 bits. U+4E2D needs three bytes: 0xE0 | 4, 0x80 | 0x38 and 0x80
// | 0x2D, which is E4 B8 AD.
size_t UnicodeToUTF8(char32_t cp, char out[4]) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The first byte fixes the length and the smallest value that length may encode. C0 and C1 could
// only start overlong forms, and F5 and above would pass U+10FFFF, so they are refused at once. On
// a return of 0, cp may hold a partial value and must not be used.
size_t UTF8ToUnicode(const char *utf8, size_t len, char32_t &cp) {
    if (len == 0) {
        return 0;
    }
    auto s = reinterpret_cast<const unsigned char *>(utf8);
    unsigned char c = s[0];
    size_t need;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        need = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (len < need) {
        return 0;
    }
    for (size_t i = 1; i < need; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        cp = cp << 6 | (s[i] & 0x3F);
    }
    // Catches what the first byte cannot show: E0 80 80 decodes to 0, below the minimum 0x800, and
    // ED A0 80 decodes to the surrogate D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return need;
}

size_t UnicodeToGB2312(char32_t cp, char out[2]) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    // Bytes are laid out low first to match UTF-32LE whatever the byte order of the host.
    unsigned char in[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8),
                           static_cast<unsigned char>(cp >> 16), static_cast<unsigned char>(cp >> 24)};
    char buf[8];
    auto n = fromUnicode().convert(reinterpret_cast<char *>(in), sizeof(in), buf, sizeof(buf));
    // Also covers the -1 of a failed conversion, so out never receives more than its 2 bytes.
    if (n < 1 || n > 2) {
        out[0] = '?';
        return 1;
    }
    memcpy(out, buf, static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

std::string strCoding::UrlEncodeComponent(const std::string &str) {
    return urlEncode(str, "!'()*-._~");
}

std::string strCoding::UrlEncodePath(const std::string &str) {
    return urlEncode(str, "!#&'*+:=?@/._-$,;~()");
}

// ":", "@" and "/" are not in the set, so a user name or password holding them cannot end its part
// of the URL early.
std::string strCoding::UrlEncodeUserOrPass(const std::string &str) {
    return urlEncode(str, "$&+,;=-._~");
}

std::string strCoding::UrlDecodeComponent(const std::string &str) {
    return urlDecode(str, "", true);
}

std::string strCoding::UrlDecodePath(const std::string &str) {
    return urlDecode(str, "#$&+,/:;=?@", false);
}

std::string strCoding::UrlDecodeUserOrPass(const std::string &str) {
    return urlDecode(str, "", false);
}

std::string strCoding::GB2312ToUTF8(const std::string &str) {
    size_t len = strnlen(str.data(), str.size());
    std::string out;
    // A double-byte character usually grows from 2 bytes to 3, hence half as much again.
    out.reserve(len + len / 2);
    for (size_t i = 0; i < len;) {
        auto c = static_cast<unsigned char>(str[i]);
        if (c < 0x80) {
            out += str[i++];
            continue;
        }
        char16_t unit;
        i += Gb2312ToUnicode(str.data() + i, len - i, unit);
        char utf8[4];
        // The inner call fills utf8 before append reads it, because arguments are evaluated before
        // the function is entered.
        out.append(utf8, UnicodeToUTF8(unit, utf8));
    }
    return out;
}

std::string strCoding::UTF8ToGB2312(const std::string &str) {
    size_t len = strnlen(str.data(), str.size());
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len;) {
        auto c = static_cast<unsigned char>(str[i]);
        if (c < 0x80) {
            out += str[i++];
            continue;
        }
        char32_t cp;
        size_t n = UTF8ToUnicode(str.data() + i, len - i, cp);
        if (n == 0) {
            // The offset counts bytes from the start of the input. The text converted so far is
            // lost with the exception.
            throw std::invalid_argument("invalid UTF-8 at byte " + std::to_string(i));
        }
        i += n;
        char gb[2];
        out.append(gb, UnicodeToGB2312(cp, gb));
    }
    return out;
}

} // namespace p2sp
