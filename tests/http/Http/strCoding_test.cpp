/*
 * Tests percent-encoding and the conversion between GB2312 and UTF-8 with tables of inputs and
 * expected results. Non-ASCII text is written as byte escapes, so the tables do not depend on the
 * encoding of the source. Each URL row runs through the component, path and user-or-password
 * variants together, because they differ in the characters they leave alone. Unreadable GB2312
 * input turns into U+FFFD, whereas ill-formed UTF-8 input throws; wellFormedUtf8 judges the first
 * of these without calling the code under test.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Http/strCoding.h"

using p2sp::strCoding;

namespace {

// An independent well-formedness check (RFC 3629): no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut-off sequence.
bool wellFormedUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The length announced by the lead byte. Zero marks a byte that cannot start a sequence: a
        // continuation byte or F8 and above.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        // The shifted mask keeps the lead byte's value bits: 1F for two bytes, 0F for three, 07
        // for four. E4 B8 AD gives 4, then 138, then 4E2D.
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (cc & 0x3F);
        }
        // Indexed by sequence length, this is the smallest code point that needs that many bytes.
        // C0 80 decodes to 0, which is below 0x80 and so overlong.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

} // namespace

TEST(StrCodingTest, UrlEncode) {
    struct Case {
        // The path form keeps separators such as '/' and '?'. The user-or-password form escapes
        // those and even the quote and brackets, yet keeps '&', '+', '=', '$', ',' and ';'.
        std::string in, component, path, user_or_pass;
    } cases[] = {
        {"a b/c", "a%20b%2Fc", "a%20b/c", "a%20b%2Fc"},
        {"!'()*-._~", "!'()*-._~", "!'()*-._~", "%21%27%28%29%2A-._~"},
        {"#&+:=?@$,;", "%23%26%2B%3A%3D%3F%40%24%2C%3B", "#&+:=?@$,;", "%23&+%3A=%3F%40$,;"},
        {std::string("\0\x7f\x80\xff", 4), "%00%7F%80%FF", "%00%7F%80%FF", "%00%7F%80%FF"},
        {"\xE4\xB8\xAD", "%E4%B8%AD", "%E4%B8%AD", "%E4%B8%AD"},
        {"AZaz09", "AZaz09", "AZaz09", "AZaz09"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strCoding::UrlEncodeComponent(c.in), c.component) << c.in;
        EXPECT_EQ(strCoding::UrlEncodePath(c.in), c.path) << c.in;
        EXPECT_EQ(strCoding::UrlEncodeUserOrPass(c.in), c.user_or_pass) << c.in;
    }
}

TEST(StrCodingTest, UrlDecode) {
    struct Case {
        // Only the component form turns '+' into a space and decodes %00. The path form leaves
        // escaped separators encoded, so %2F cannot turn into a new path segment. A malformed
        // escape stays as text and uses up the characters after it: in "%%41" the later %41 is not
        // decoded.
        std::string in, component, path, user_or_pass;
    } cases[] = {
        {"%2Fa%20b", "/a b", "%2Fa b", "/a b"},
        {"%2Fa+b", "/a b", "%2Fa+b", "/a+b"},
        {"%", "%", "%", "%"},
        {"x%4", "x%4", "x%4", "x%4"},
        {"%zz%41", "%zzA", "%zzA", "%zzA"},
        {"%%41", "%%41", "%%41", "%%41"},
        {"%40%00", std::string("@\0", 2), "%40%00", "@%00"},
        {"%3f%3A%23%24%26%2b%2c%3b%3d", "?:#$&+,;=", "%3f%3A%23%24%26%2b%2c%3b%3d", "?:#$&+,;="},
        {"%e4%B8%aD", "\xE4\xB8\xAD", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strCoding::UrlDecodeComponent(c.in), c.component) << c.in;
        EXPECT_EQ(strCoding::UrlDecodePath(c.in), c.path) << c.in;
        EXPECT_EQ(strCoding::UrlDecodeUserOrPass(c.in), c.user_or_pass) << c.in;
    }
}

TEST(StrCodingTest, GB2312ToUTF8) {
    struct Case {
        const char *name;
        // Rows with an embedded NUL pass their length explicitly, since a plain literal would
        // already end there.
        std::string in, out;
    } cases[] = {
        {"chinese", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"mixed", "a\xD6\xD0-b", "a\xE4\xB8\xAD-b"},
        {"two-byte UTF-8 result", "\xA8\xA6", "\xC3\xA9"}, // e acute: not an overlong three-byte form
        {"single-byte euro", "\x80x",
         "\xE2\x82\xAC"
         "x"},
        {"invalid lead keeps next byte",
         "\xFF"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"cut-off lead", "ok\xD6", "ok\xEF\xBF\xBD"},
        {"bad trail byte", "\xD6\x7F", "\xEF\xBF\xBD\x7F"},
        {"stops at NUL", std::string("ab\0\xD6\xD0", 5), "ab"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strCoding::GB2312ToUTF8(c.in), c.out) << c.name;
    }
}

TEST(StrCodingTest, GB2312ToUTF8AlwaysWellFormed) {
    // Every byte pair, alone and followed by a lead byte without its trail.
    for (int hi = 0x80; hi <= 0xFF; ++hi) {
        // Starts at 1 because the conversion stops at a NUL and would leave the bytes after it
        // untested.
        for (int lo = 0x01; lo <= 0xFF; ++lo) {
            std::string in = {static_cast<char>(hi), static_cast<char>(lo), '\x81'};
            auto out = strCoding::GB2312ToUTF8(in);
            ASSERT_TRUE(wellFormedUtf8(out)) << std::hex << hi << " " << lo;
        }
    }
}

TEST(StrCodingTest, UTF8ToGB2312) {
    struct Case {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"chinese", "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},
        {"two-byte sequence", "\xC3\xA9!", "\xA8\xA6!"},
        {"not in the code page",
         "a\xF0\x9F\x98\x80"
         "b",
         "a?b"},
        {"stops at NUL", std::string("x\0\xE4\xB8\xAD", 5), "x"},
        {"ascii", "plain", "plain"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strCoding::UTF8ToGB2312(c.in), c.out) << c.name;
    }
    // Only rows that lose nothing can be converted back: '?' no longer tells which character it
    // replaced, and the text after a NUL is gone.
    for (const auto &c : cases) {
        if (std::string(c.name) == "chinese" || std::string(c.name) == "two-byte sequence") {
            EXPECT_EQ(strCoding::GB2312ToUTF8(c.out), c.in) << "round trip " << c.name;
        }
    }
}

TEST(StrCodingTest, UTF8ToGB2312RefusesIllFormedInput) {
    const std::string cases[] = {
        "\xC3",             // cut off
        "\xE4\xB8",         // cut off
        "\xC0\x80",         // overlong NUL
        "\xE0\x80\xAF",     // overlong '/'
        "\xED\xA0\x80",     // surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\x80",             // lone continuation byte
        "\xE4\x41\xAD",     // missing continuation byte
        "\xFF",
    };
    for (const auto &in : cases) {
        // Good text comes first, so an error must be found beyond the start of the string. The
        // "tail" puts a 't' after each cut-off sequence, where a continuation byte is required.
        EXPECT_THROW(strCoding::UTF8ToGB2312("ok" + in + "tail"), std::invalid_argument) << in;
    }
}

TEST(StrCodingTest, CharacterHelpers) {
    char buf[4];
    struct Case {
        char32_t cp;
        std::string utf8;
    } cases[] = {
        {0x41, "A"},
        {0xE9, "\xC3\xA9"},
        {0x4E2D, "\xE4\xB8\xAD"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0xD800, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        // The returned byte count sets the string's length. Surrogates and values above 0x10FFFF
        // come out as the three bytes of U+FFFD.
        EXPECT_EQ(std::string(buf, p2sp::UnicodeToUTF8(c.cp, buf)), c.utf8)
            << std::hex << static_cast<uint32_t>(c.cp);
        // Replaced values are skipped, as decoding them gives U+FFFD and not the original number.
        if (c.cp < 0xD800 || (c.cp > 0xDFFF && c.cp <= 0x10FFFF)) {
            char32_t back = 0;
            EXPECT_EQ(p2sp::UTF8ToUnicode(c.utf8.data(), c.utf8.size(), back), c.utf8.size());
            EXPECT_EQ(static_cast<uint32_t>(back), static_cast<uint32_t>(c.cp));
        }
    }
    char16_t unit = 0;
    EXPECT_EQ(p2sp::Gb2312ToUnicode("\xD6\xD0", 2, unit), 2u);
    EXPECT_EQ(unit, u'\u4E2D');
    char gb[2];
    EXPECT_EQ(p2sp::UnicodeToGB2312(0x4E2D, gb), 2u);
    EXPECT_EQ(std::string(gb, 2), "\xD6\xD0");
    // The fallback is a single byte, so callers must go by the returned length; gb[1] may still
    // hold the previous result.
    EXPECT_EQ(p2sp::UnicodeToGB2312(0x1F600, gb), 1u);
    EXPECT_EQ(gb[0], '?');
}
