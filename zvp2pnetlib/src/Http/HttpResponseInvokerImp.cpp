#include "Http/HttpResponseInvokerImp.h"

#include <strings.h>

#include <memory>

#include "Http/HttpConst.h"
#include "Http/ProductText.h"

namespace p2sp {

namespace {

constexpr const char kCharSet[] = "; charset=utf-8";

// One or more decimal digits and nothing else; false on overflow.
bool readDecimal(const std::string &text, uint64_t &out) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

std::string trimOws(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return std::string();
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

} // namespace

bool parseByteRange(const std::string &value, int64_t size, uint64_t &first, uint64_t &last) {
    std::string text = trimOws(value);
    constexpr size_t kUnitLen = 6; // "bytes="
    if (size <= 0 || text.size() <= kUnitLen || strncasecmp(text.c_str(), "bytes=", kUnitLen) != 0) {
        return false;
    }
    std::string range_set = text.substr(kUnitLen);
    // Several ranges would need a multipart answer, which is not offered.
    if (range_set.find(',') != std::string::npos) {
        return false;
    }
    size_t dash = range_set.find('-');
    if (dash == std::string::npos) {
        return false;
    }
    auto total = static_cast<uint64_t>(size);
    std::string a = range_set.substr(0, dash);
    std::string b = range_set.substr(dash + 1);
    if (a.empty()) {
        // The last n bytes.
        uint64_t n;
        if (!readDecimal(b, n) || n == 0) {
            return false;
        }
        first = n >= total ? 0 : total - n;
        last = total - 1;
        return true;
    }
    uint64_t start;
    if (!readDecimal(a, start) || start >= total) {
        return false;
    }
    uint64_t end = total - 1;
    if (!b.empty()) {
        if (!readDecimal(b, end) || end < start) {
            return false;
        }
        if (end >= total) {
            end = total - 1;
        }
    }
    first = start;
    last = end;
    return true;
}

HttpResponseInvokerImp::HttpResponseInvokerImp(HttpResponseInvokerLambda0 lambda)
    : m_lambda(std::move(lambda)) {}

HttpResponseInvokerImp::HttpResponseInvokerImp(const HttpResponseInvokerLambda1 &lambda) {
    if (!lambda) {
        return;
    }
    m_lambda = [lambda](int code, const StrCaseMap &headerOut, const HttpBody::Ptr &body) {
        std::string text;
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
        if (!parseByteRange(range->second, size, first, last)) {
            headerOut.emplace("Content-Range", "bytes */" + std::to_string(size));
            (*this)(416, headerOut, HttpBody::Ptr());
            return;
        }
        code = 206;
        body->setRange(first, last - first + 1);
        headerOut.emplace("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                               "/" + std::to_string(size));
    }
    headerOut.emplace("Content-Type", HttpConst::getHttpContentType(file.c_str()) + kCharSet);
    (*this)(code, headerOut, std::static_pointer_cast<HttpBody>(body));
}

} // namespace p2sp
