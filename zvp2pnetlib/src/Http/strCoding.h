// Percent-encoding of URL parts and GB2312 (code page 936) <-> UTF-8 text.
#pragma once

#include <cstddef>
#include <string>

namespace p2sp {

// Per-character helpers of the code-page conversions.

// Converts the code-page character at gb (len bytes available) to one UTF-16
// unit; returns the bytes it took: 2 for a double-byte character, 1 for a
// single-byte one or for a byte that starts no character (unit U+FFFD).
size_t Gb2312ToUnicode(const char *gb, size_t len, char16_t &unit);
// Writes code point cp as 1 to 4 UTF-8 bytes into out; surrogates and values
// above U+10FFFF are written as U+FFFD. Returns the count written.
size_t UnicodeToUTF8(char32_t cp, char out[4]);
// Decodes one well-formed UTF-8 sequence (len bytes available) into cp;
// returns its length, or 0 for an ill-formed, overlong or cut-off sequence.
size_t UTF8ToUnicode(const char *utf8, size_t len, char32_t &cp);
// Writes the code-page bytes of cp into out (1 or 2 bytes, "?" when the code
// page has no such character). Returns the count written.
size_t UnicodeToGB2312(char32_t cp, char out[2]);

class strCoding {
public:
    // Letters and digits stay, and per form: Component "!'()*-._~",
    // Path "!#&'*+:=?@/._-$,;~()", UserOrPass "$&+,;=-._~"; every other byte
    // becomes %XY with upper-case hexadecimal digits.
    static std::string UrlEncodeComponent(const std::string &str);
    static std::string UrlEncodePath(const std::string &str);
    static std::string UrlEncodeUserOrPass(const std::string &str);

    // Decodes %XY. Path keeps "#$&+,/:;=?@" and %00 encoded, so an encoded "/"
    // or "?" cannot change the path's structure; UserOrPass keeps only %00.
    // Component decodes every %XY, %00 included, and turns "+" into a space.
    // Malformed escapes are copied unchanged.
    static std::string UrlDecodeComponent(const std::string &str);
    static std::string UrlDecodePath(const std::string &str);
    static std::string UrlDecodeUserOrPass(const std::string &str);

    // Both stop at the input's first NUL byte. GB2312ToUTF8 always yields
    // well-formed UTF-8 (a byte that starts no character becomes U+FFFD).
    // UTF8ToGB2312 throws std::invalid_argument on ill-formed UTF-8; a
    // character the code page lacks becomes "?". Both throw
    // std::runtime_error when the system has no converter for the code page.
    static std::string GB2312ToUTF8(const std::string &str);
    static std::string UTF8ToGB2312(const std::string &str);

private:
    strCoding() = delete;
};

} // namespace p2sp
