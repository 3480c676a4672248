// The handle through which whoever takes a request of the HTTP server session
// answers it: a copyable function of (status code, response headers, body),
// called once, at once or later, from any thread. What a call does on which
// thread is up to the stored function; the handle knows nothing of sessions.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "Http/HttpBody.h"
#include "Http/StrCaseMap.h"
#include "Network/Buffer.h"

namespace p2sp {

class HttpResponseInvokerImp {
public:
    using HttpResponseInvokerLambda0 =
        std::function<void(int code, const StrCaseMap &headerOut, const HttpBody::Ptr &body)>;
    using HttpResponseInvokerLambda1 =
        std::function<void(int code, const StrCaseMap &headerOut, const std::string &body)>;

    HttpResponseInvokerImp() = default;
    HttpResponseInvokerImp(HttpResponseInvokerLambda0 lambda);
    // The body reaches lambda as text: empty for no body or an empty one.
    HttpResponseInvokerImp(const HttpResponseInvokerLambda1 &lambda);
    // Any callable of either form, so that a lambda converts in one step.
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, HttpResponseInvokerImp> &&
                                          !std::is_same_v<std::decay_t<F>, HttpResponseInvokerLambda0> &&
                                          !std::is_same_v<std::decay_t<F>, HttpResponseInvokerLambda1>>>
    HttpResponseInvokerImp(F &&f) {
        if constexpr (std::is_constructible_v<HttpResponseInvokerLambda0, F>) {
            m_lambda = std::forward<F>(f);
        } else {
            *this = HttpResponseInvokerImp(HttpResponseInvokerLambda1(std::forward<F>(f)));
        }
    }

    // Each does nothing on an empty handle.
    void operator()(int code, const StrCaseMap &headerOut, const HttpBody::Ptr &body) const;
    void operator()(int code, const StrCaseMap &headerOut, const std::string &body) const;
    void operator()(int code, const StrCaseMap &headerOut, const toolkit::Buffer::Ptr &body) const;

    // Answers with a file (is_path) or with file as the text itself. A file
    // that cannot be opened gets 404 with the not-found page. A "Range" of
    // the request is honoured in the single-range forms "bytes=a-b",
    // "bytes=a-" and "bytes=-n" (206 with "Content-Range", the end clamped
    // to the file); any other or unsatisfiable range gets 416 with
    // "Content-Range: bytes */<size>". "Content-Type" is added to
    // responseHeader (changed in place) unless the caller put one there.
    // The file is opened on the calling thread.
    void responseFile(const StrCaseMap &requestHeader, const StrCaseMap &responseHeader,
                      const std::string &file, bool use_mmap = true, bool is_path = true) const;

    explicit operator bool() const { return static_cast<bool>(m_lambda); }

    // The page of a 404 answer, and its content type.
    static const std::string &notFoundPage();
    static const char *notFoundContentType();

private:
    HttpResponseInvokerLambda0 m_lambda;
};

// What a "Range" value asks of a resource of size bytes.
enum class ByteRange {
    Whole,         // no usable Range (another unit, a malformed value): send it all
    Part,          // first to last, inclusive, inside the resource
    Unsatisfiable, // no requested byte lies inside the resource: 416
};

// Reads a "Range" value of unit "bytes". Of a list, the first range that lies
// inside the resource is taken (one part, no multipart answer).
ByteRange parseByteRange(const std::string &value, int64_t size, uint64_t &first, uint64_t &last);

} // namespace p2sp
