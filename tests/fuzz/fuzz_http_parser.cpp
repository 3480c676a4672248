// Parses arbitrary bytes as a message head. Whatever the parser accepts must
// be unambiguous: written back out it parses to the same fields, and it never
// holds both framing headers. The URL and coding helpers get the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "Http/Parser.h"
#include "Http/strCoding.h"
#include "Util/util.h"

namespace {

// Aborts on a broken rule, which the fuzzer records as a crash. The entry point parses the input;
// an accepted head is checked for clean header fields and a single framing header, then serialized
// and parsed again to compare every part. A refused head must leave an error text. The same raw
// bytes then go through the URL and character-set helpers, whether or not the head parsed.
void require(bool ok) {
    if (!ok) {
        abort();
    }
}

// The length is passed separately because the sets end in a NUL, which a plain C string would
// lose.
bool hasAny(const std::string &s, const char *chars, size_t n) {
    return s.find_first_of(std::string(chars, n)) != std::string::npos;
}

bool wellFormedUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = p2sp::UTF8ToUnicode(s.data() + i, s.size() - i, cp);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string serialize(const p2sp::Parser &parser) {
    std::string out = parser.method() + " " + parser.fullUrl() + " " + parser.protocol() + "\r\n";
    for (const auto &kv : parser.getHeader()) {
        out += kv.first + ": " + kv.second + "\r\n";
    }
    return out + "\r\n" + parser.content();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy: a read past the end is caught by ASan.
    std::vector<char> buf(data, data + size);
    p2sp::Parser parser;
    if (parser.parse(buf.data(), buf.size())) {
        require(parser.error().empty());
        require(parser.content().size() <= size);
        bool has_length = false, has_te = false;
        for (const auto &kv : parser.getHeader()) {
            require(!kv.first.empty());
            // Five counts space, tab, CR, LF and the NUL; a smaller number would silently drop the
            // last from the check.
            require(!hasAny(kv.first, " \t\r\n\0", 5));
            require(!hasAny(kv.second, "\r\n\0", 3));
            has_length |= strcasecmp(kv.first.c_str(), "content-length") == 0;
            has_te |= strcasecmp(kv.first.c_str(), "transfer-encoding") == 0;
        }
        require(!(has_length && has_te));

        p2sp::Parser again;
        auto text = serialize(parser);
        require(again.parse(text.data(), text.size()));
        require(again.method() == parser.method() && again.url() == parser.url() &&
                again.protocol() == parser.protocol() && again.params() == parser.params() &&
                again.content() == parser.content() && again.getHeader() == parser.getHeader() &&
                again.getUrlArgs() == parser.getUrlArgs());

        // The result is dropped: this call, like the bare decoder calls below, is made just to see
        // that it survives odd input.
        p2sp::Parser::mergeUrl(parser.fullUrl(), parser["Location"]);
        std::string host;
        uint16_t port = 80;
        try {
            // A malformed Host may be refused with this one exception type; another type would
            // escape and end the run.
            p2sp::splitUrl(parser["Host"], host, port);
        } catch (const toolkit::AssertFailedException &) {
        }
    } else {
        require(!parser.error().empty());
    }

    std::string text(data, data + size);
    p2sp::strCoding::UrlDecodeComponent(text);
    p2sp::strCoding::UrlDecodePath(text);
    // Must hold for arbitrary bytes, not just valid text.
    require(p2sp::strCoding::UrlDecodeComponent(p2sp::strCoding::UrlEncodeComponent(text)) == text);
    require(wellFormedUtf8(p2sp::strCoding::GB2312ToUTF8(text)));
    try {
        p2sp::strCoding::UTF8ToGB2312(text);
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
