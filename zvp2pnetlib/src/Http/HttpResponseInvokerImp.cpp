/*
 * Turns the answer to a request into one call of a stored function taking status code, headers and
 * body. The overloads of operator() wrap text or a buffer in an HttpBody and meet in the one that
 * calls m_lambda; callables taking the body as text are adapted when the handle is constructed.
 * responseFile sits on top: it opens a file, lets parseByteRange choose between the whole file, a
 * part and a refusal, then completes the headers and answers through the same call. The handle
 * keeps no record of having been called.
 */
#include "Http/HttpResponseInvokerImp.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "Http/HttpConst.h"
#include "Http/ProductText.h"

namespace p2sp {

namespace {

constexpr const char kCharSet[] = "; charset=utf-8";

// Half the type's maximum leaves headroom: readDecimal can multiply and add before clamping
// without wrapping, and a clamped value still lies above every int64_t size short of the maximum
// itself.
constexpr uint64_t kHuge = UINT64_MAX / 2;

// One or more decimal digits and nothing else; a larger number than any
// resource reads as kHuge.
bool readDecimal(std::string_view text, uint64_t &out) {
    if (text.empty()) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // The test against kHuge / 10 comes before the multiplication, so v * 10 + 9 exceeds kHuge
        // by at most 9 before std::min cuts it back. Later digits keep the value at kHuge but are
        // still checked for being digits.
        v = v > kHuge / 10 ? kHuge : std::min(kHuge, v * 10 + static_cast<uint64_t>(c - '0'));
    }
    out = v;
    return true;
}

std::string_view trimOws(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        return std::string_view();
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

} // namespace

// first and last mean something only when Part is returned: a malformed item later in the list
// gives Whole even after an earlier one has filled them in.
ByteRange parseByteRange(const std::string &value, int64_t size, uint64_t &first, uint64_t &last) {
    std::string_view text = trimOws(value);
    constexpr size_t kUnitLen = 6; // "bytes="
    if (text.size() <= kUnitLen || strncasecmp(text.data(), "bytes=", kUnitLen) != 0) {
        return ByteRange::Whole;
    }
    // A zero or negative size counts as an empty resource, in which no range can lie, so a
    // well-formed value ends as Unsatisfiable.
    const uint64_t total = size > 0 ? static_cast<uint64_t>(size) : 0;
    bool any = false;
    bool found = false;
    std::string_view set = text.substr(kUnitLen);
    for (size_t from = 0; from <= set.size();) {
        size_t comma = set.find(',', from);
        if (comma == std::string_view::npos) {
            comma = set.size();
        }
        std::string_view item = trimOws(set.substr(from, comma - from));
        // Without a further comma, comma equals set.size(), so this moves from past the end and
        // stops the loop. Empty items, as in "bytes=0-1,,5-6", are skipped; a list of nothing else
        // leaves any false and reads as Whole.
        from = comma + 1;
        if (item.empty()) {
            continue;
        }
        // Every range must be well formed, else the whole value is ignored.
        size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            return ByteRange::Whole;
        }
        std::string_view a = item.substr(0, dash);
        std::string_view b = item.substr(dash + 1);
        uint64_t start = 0;
        uint64_t end = 0;
        bool inside = false;
        if (a.empty()) {
            // The last n bytes.
            if (!readDecimal(b, end)) {
                return ByteRange::Whole;
            }
            // With total 1000, "-200" gives 800 to 999, and "-5000" is cut to 0 to 999. "-0" asks
            // for no bytes and is not inside. For an empty resource total - 1 wraps, but inside is
            // false then, so the value is not handed out.
            inside = end > 0 && total > 0;
            start = end >= total ? 0 : total - end;
            end = total - 1;
        } else {
            if (!readDecimal(a, start)) {
                return ByteRange::Whole;
            }
            if (b.empty()) {
                end = kHuge;
            } else if (!readDecimal(b, end) || end < start) {
                return ByteRange::Whole;
            }
            // Only the start decides whether the range can be met; the end is cut to the last
            // byte. With total 1000, "900-2000" and "900-" both give 900 to 999, while "1000-"
            // lies outside.
            inside = start < total;
            end = std::min(end, total - 1);
        }
        any = true;
        // The loop goes on after the first match because the remaining items must still be checked
        // for form.
        if (inside && !found) {
            found = true;
            first = start;
            last = end;
        }
    }
    if (!any) {
        return ByteRange::Whole;
    }
    return found ? ByteRange::Part : ByteRange::Unsatisfiable;
}

HttpResponseInvokerImp::HttpResponseInvokerImp(HttpResponseInvokerLambda0 lambda)
    : m_lambda(std::move(lambda)) {}

HttpResponseInvokerImp::HttpResponseInvokerImp(const HttpResponseInvokerLambda1 &lambda) {
    // An empty function must leave m_lambda empty too; wrapping it would make operator bool report
    // true and the call throw std::bad_function_call.
    if (!lambda) {
        return;
    }
    m_lambda = [lambda](int code, const StrCaseMap &headerOut, const HttpBody::Ptr &body) {
        std::string text;
        // The body is drained in a single read. A negative remainSize, meaning an unknown length,
        // also reaches lambda as empty text.
        if (body && body->remainSize() > 0) {
            auto buf = body->readData(static_cast<size_t>(body->remainSize()));
            if (buf) {
                text.assign(buf->data(), buf->size());
            }
        }
        lambda(code, headerOut, text);
    };
}

void HttpResponseInvokerImp::operator()(int code, const StrCaseMap &headerOut,
                                        const HttpBody::Ptr &body) const {
    if (m_lambda) {
        m_lambda(code, headerOut, body);
    }
}

void HttpResponseInvokerImp::operator()(int code, const StrCaseMap &headerOut,
                                        const std::string &body) const {
    (*this)(code, headerOut, std::static_pointer_cast<HttpBody>(std::make_shared<HttpStringBody>(body)));
}

void HttpResponseInvokerImp::operator()(int code, const StrCaseMap &headerOut,
                                        const toolkit::Buffer::Ptr &body) const {
    (*this)(code, headerOut, std::static_pointer_cast<HttpBody>(std::make_shared<HttpBufferBody>(body)));
}

const std::string &HttpResponseInvokerImp::notFoundPage() {
    // Built on the first call and kept for the life of the program, so callers may hold the
    // reference; C++ makes the initialisation of a local static thread-safe.
    static const std::string s_page =
        std::string("<html><head><title>404 Not Found</title></head><body bgcolor=") + "\"white\"" +
        "><center><h1>您访问的资源不存在！</h1></center><hr><center>" + productNameVersion() +
        "</center></body></html>";
    return s_page;
}

const char *HttpResponseInvokerImp::notFoundContentType() {
    static const std::string s_type = std::string("text/html") + kCharSet;
    return s_type.c_str();
}

// Every path through here makes exactly one call of the handle. With is_path false no type is
// added to the headers and "Range" is not looked at.
void HttpResponseInvokerImp::responseFile(const StrCaseMap &requestHeader, const StrCaseMap &responseHeader,
                                          const std::string &file, bool use_mmap, bool is_path) const {
    // The headers are the caller's to extend, as the interface promises.
    auto &headerOut = const_cast<StrCaseMap &>(responseHeader);
    if (!is_path) {
        (*this)(200, headerOut, std::static_pointer_cast<HttpBody>(std::make_shared<HttpStringBody>(file)));
        return;
    }
    auto body = std::make_shared<HttpFileBody>(file, use_mmap);
    int64_t size = body->remainSize();
    if (size < 0) {
        // emplace keeps an entry that already exists, so the type meant for the file has to go
        // first, or the HTML page would be sent under it.
        headerOut.erase("Content-Type");
        headerOut.emplace("Content-Type", notFoundContentType());
        (*this)(404, headerOut,
                std::static_pointer_cast<HttpBody>(std::make_shared<HttpStringBody>(notFoundPage())));
        return;
    }
    int code = 200;
    auto range = requestHeader.find("Range");
    if (range != requestHeader.end() && !range->second.empty()) {
        uint64_t first = 0;
        uint64_t last = 0;
        auto asked = parseByteRange(range->second, size, first, last);
        if (asked == ByteRange::Unsatisfiable) {
            headerOut.emplace("Content-Range", "bytes */" + std::to_string(size));
            (*this)(416, headerOut, HttpBody::Ptr());
            return;
        }
        // For a 1000-byte file and "bytes=900-2000", first is 900 and last 999: setRange gets
        // offset 900 and length 100, and the header reads "bytes 900-999/1000". Whole skips this
        // block and leaves the status at 200.
        if (asked == ByteRange::Part) {
            code = 206;
            body->setRange(first, last - first + 1);
            headerOut.emplace("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                   "/" + std::to_string(size));
        }
    }
    headerOut.emplace("Content-Type", HttpConst::getHttpContentType(file.c_str()) + kCharSet);
    (*this)(code, headerOut, std::static_pointer_cast<HttpBody>(body));
}

} // namespace p2sp
