/*
 * Drives one HTTP/1.1 request from its URL to a single completion. startRequest checks URL,
 * method, headers and body, records the request, and then reuses the open connection or makes a
 * new one. onConnect_l sends the head, after a CONNECT exchange when a proxy is set, and onFlush
 * feeds the body. Received bytes pass through the splitter to onRecvHeader, which follows a
 * redirect or decides how the body is delimited, and then to onRecvContent. Success and failure
 * meet in onResponseCompleted_l. A callback may start the next request from inside, which is why
 * the body code compares m_response_generation after a callback.
 */
#include "Http/HttpClient.h"
#include "Http/ProductText.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>

#include "Http/Assert.h"
#include "Http/HttpCookie.h"
#include "Http/HttpCookieStorage.h"
#include "Http/HttpRequestHead.h"
#include "Util/SpdLogStream.h"
#include "Util/base64.h"
#include "Util/util.h"

using toolkit::Buffer;
using toolkit::SockException;

namespace p2sp {

namespace {

// Upper limit asked of the body per read, so a large upload is held in memory piece by piece and
// not as a whole.
constexpr size_t kBodyPiece = 64 * 1024;

bool iequals(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// CR, LF or NUL would end a line of the head early: a header or a request
// could be smuggled in behind it.
bool hasLineBreak(const std::string &s) {
    // The length 3 is needed: built from the literal alone, the set would stop at the NUL and a
    // NUL in s would go unnoticed.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Accepts visible ASCII without the separators of the HTTP grammar. The range test comes first
// because strchr also matches the terminating NUL, so c == 0 must be ruled out before it.
bool isTokenChar(unsigned char c) {
    return c > 0x20 && c < 0x7f && !strchr("\"(),/:;<=>?@[\\]{}", c);
}

bool isToken(const std::string &s) {
    if (s.empty()) {
        // An empty name is no token; this is also what makes startRequest refuse a method that was
        // never set.
        return false;
    }
    for (unsigned char c : s) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// The path and query as a request target may carry them: white space and
// control bytes would end or split the request line, and bytes above 0x7e
// are not part of a URI, so these are percent-encoded (as curl does).
// Existing escapes and every other byte stay as they are.
std::string requestTarget(const std::string &path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // The bytes are read as unsigned so that those from 0x80 up compare and shift as 128 to 255. A
    // space (0x20) gives the digits 2 and 0, so "/a b" becomes "/a%20b".
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The parts of an absolute http(s) URL.
struct UrlParts {
    bool https = false;
    std::string host_part; // as written, credentials removed
    std::string credentials;
    std::string path; // path and query, no fragment; "/" at least
};

UrlParts parseUrl(const std::string &url) {
    UrlParts parts;
    auto pos = url.find("://");
    std::string scheme = pos == std::string::npos ? std::string() : url.substr(0, pos);
    if (iequals(scheme, "http")) {
        parts.https = false;
    } else if (iequals(scheme, "https")) {
        parts.https = true;
    } else {
        throw std::invalid_argument("非法的http url:" + maskUrl(url));
    }
    // pos is valid here: without "://" the scheme is empty and the function has already thrown.
    auto rest = url.substr(pos + 3);
    rest = rest.substr(0, rest.find('#'));
    auto end = rest.find_first_of("/?");
    parts.host_part = rest.substr(0, end);
    parts.path = end == std::string::npos ? std::string() : rest.substr(end);
    // A query may follow the host directly, but a request target must begin with a slash, so one
    // is put in front.
    if (parts.path.empty() || parts.path.front() != '/') {
        parts.path = "/" + parts.path;
    }
    // '@' cannot occur in a host: everything before the last one is user
    // information.
    auto at = parts.host_part.rfind('@');
    if (at != std::string::npos) {
        parts.credentials = parts.host_part.substr(0, at);
        parts.host_part = parts.host_part.substr(at + 1);
    }
    if (parts.host_part.empty()) {
        throw std::invalid_argument("非法的http url:" + maskUrl(url));
    }
    return parts;
}

// The first value of a comma-separated header as lower-case tokens contains tok.
bool headerHasToken(const std::string &value, const char *tok) {
    // List items are compared without regard to case or surrounding blanks: "Keep-Alive, Close"
    // contains "close", while "closed" does not match.
    for (auto &item : toolkit::split(value, ",")) {
        if (iequals(toolkit::trim(std::string(item)), tok)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string maskUrl(const std::string &url) {
    std::string out = url.substr(0, url.find('#'));
    auto scheme = out.find("://");
    size_t host_begin = scheme == std::string::npos ? 0 : scheme + 3;
    auto host_end = out.find_first_of("/?", host_begin);
    // The search runs backwards from the end of the host part, so an '@' in the path or query is
    // not taken for the end of user information.
    auto at = out.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
    if (at != std::string::npos && at >= host_begin) {
        out.replace(host_begin, at - host_begin, "***");
    }
    // Looked up only now, because the replacement above may have moved the query.
    auto query = out.find('?');
    if (query != std::string::npos && query + 1 < out.size()) {
        out.replace(query + 1, std::string::npos, "***");
    }
    return out;
}

HttpClient::HttpClient(const toolkit::EventPoller::Ptr &poller) : toolkit::TcpClient(poller) {}

void HttpClient::sendRequest(const std::string &url) {
    startRequest(url, Start::Fresh);
}

void HttpClient::resendRequest() {
    try {
        startRequest(m_url, Start::Retry);
    } catch (std::exception &ex) {
        // A retry usually follows a completed request, and a refusal in startRequest can come
        // before m_complete is cleared. Without this line onResponseCompleted_l would drop the
        // failure and the caller would wait for nothing.
        m_complete = false;
        onResponseCompleted_l(SockException(toolkit::Err_other, ex.what()));
    }
}

// Gives the body for one attempt, or null when none is to be sent, in which case startRequest adds
// no Content-Length or Content-Type of its own. Throws when the body can't be sent from its
// beginning.
std::shared_ptr<HttpBody> HttpClient::bodyForAttempt() {
    if (m_chain_without_body) {
        return nullptr;
    }
    if (m_body_is_text) {
        // A new body object over the kept text starts at its first byte, however much of it an
        // earlier attempt has sent.
        return m_body_text.empty() ? nullptr : std::make_shared<HttpStringBody>(m_body_text);
    }
    if (!m_body) {
        return nullptr;
    }
    auto remain = m_body->remainSize();
    if (remain < 0) {
        throw std::invalid_argument("http request body cannot be read");
    }
    // m_body_size is what remained when setBody was called. If that was 1000 bytes and an attempt
    // read 400, 600 remain and the request is refused, since sending just the tail would corrupt
    // it.
    if (remain != m_body_size) {
        throw std::invalid_argument("http request body was read and cannot be sent again");
    }
    return remain ? m_body : nullptr;
}

// Common path for the four kinds of start. Checks that can throw come first and the response state
// is replaced after them, so a refused redirect or retry leaves the caller a request it can still
// complete with the error. Fresh sets the origin and method of a chain; the other kinds inherit
// them.
void HttpClient::startRequest(const std::string &url, Start kind) {
    auto parts = parseUrl(url);
    std::string host;
    uint16_t port = parts.https ? 443 : 80;
    splitUrl(parts.host_part, host, port);
    const std::string new_host = host + ":" + std::to_string(port);
    const std::string origin = (parts.https ? "https://" : "http://") + new_host;

    if (kind == Start::Redirect) {
        if (m_is_https && !parts.https) {
            throw std::invalid_argument("refused redirect from https to http: " + maskUrl(url));
        }
        // Compared with the origin of the first request and not of the previous hop. The flag is
        // cleared by a fresh request alone, so a chain that comes back to its first server still
        // goes without the user's credentials.
        if (origin != m_origin) {
            // Credentials given for one server are not handed to another.
            m_left_origin = true;
        }
    } else if (kind == Start::Fresh) {
        if (!isToken(m_method)) {
            throw std::invalid_argument("invalid http method: \"" + m_method + "\"");
        }
        m_origin = origin;
        m_left_origin = false;
        // A 303 may change this copy for the rest of the chain; m_method keeps what the caller set
        // for later requests.
        m_request_method = m_method;
        m_chain_without_body = false;
    }
    if (hasLineBreak(parts.path)) {
        throw std::invalid_argument("http url with CR, LF or NUL: " + maskUrl(url));
    }

    // A copy, because the removals and defaults below belong to this request and must not alter
    // the user's headers.
    StrCaseMap header = m_user_set_header;
    if (m_left_origin) {
        header.erase("Authorization");
        header.erase("Cookie");
    }
    if (m_chain_without_body) {
        header.erase("Content-Length");
        header.erase("Content-Type");
    }
    if (!parts.credentials.empty()) {
        // Here and below, emplace adds a field only when it is absent, so a header set by the user
        // wins over the default. Credentials in a redirect's own URL are used even after the
        // origin was left, as the new server's address came with them.
        header.emplace("Authorization", "Basic " + toolkit::encodeBase64(parts.credentials));
    }
    header.emplace("Host", parts.host_part);
    header.emplace("User-Agent", productText());
    header.emplace("Accept", "*/*");
    header.emplace("Accept-Language", "zh-CN,zh;q=0.8");
    // The flag is lowered by onError for one resend. It is read here and raised again on the next
    // line, so later requests ask for keep-alive once more.
    header.emplace("Connection", m_http_persistent ? "keep-alive" : "close");
    m_http_persistent = true;

    auto body = bodyForAttempt();
    if (body) {
        header.emplace("Content-Length", std::to_string(body->remainSize()));
        header.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    }

    // Must be worked out before m_last_host and m_is_https are overwritten below. The scheme
    // counts too: a plain connection can't carry an https request to the same host and port.
    bool host_changed = m_last_host != new_host || m_is_https != parts.https;
    auto cookie_header = HttpCookieStorage::Instance().cookieHeader(new_host, parts.path, parts.https);
    if (!cookie_header.empty()) {
        header.emplace("Cookie", cookie_header);
    }
    // Runs after the last field was added, so cookies from the jar and credentials from the URL
    // are checked as well as the user's headers.
    for (auto &pr : header) {
        if (!isToken(pr.first) || hasLineBreak(pr.second)) {
            throw std::invalid_argument("http header with an invalid name or value: " + pr.first);
        }
    }

    // Nothing can fail from here on: commit the request.
    const bool reuse = m_conn_reusable && !host_changed && alive();
    // Withdrawn while the request is under way; endBody grants it again once the response has been
    // read to its end.
    m_conn_reusable = false;
    if (kind == Start::Redirect) {
        ++m_redirects;
    } else {
        m_redirects = 0;
        // Not restarted for a redirect, so the complete time-out covers the whole chain. A retry
        // or resend gets the full time again.
        m_wait_complete.resetTime();
    }
    m_is_resend = kind == Start::Resend;
    // Raises the response generation, which makes callbacks still running for the previous
    // response recognise themselves as stale.
    clearResponse();
    m_url = url;
    m_is_https = parts.https;
    m_last_host = new_host;
    m_request_path = parts.path;
    m_path = requestTarget(parts.path);
    m_header = std::move(header);
    m_send_body = std::move(body);
    m_request_keep_alive = !headerHasToken(m_header["Connection"], "close");

    if (kind == Start::Redirect) {
        DebugL << "http redirect to " << maskUrl(url);
    }
    if (reuse) {
        // The connection is already set up, so this goes straight to onConnect_l: no second TLS
        // handshake, and m_proxy_connected keeps its value so that an open tunnel is used without
        // another CONNECT.
        onConnect_l(SockException(toolkit::Err_success, "reuse connection"));
        return;
    }
    m_proxy_connected = false;
    // Connecting has no limit of its own and borrows the header time-out: 10000 ms become 10.0
    // seconds.
    float timeout_sec = static_cast<float>(m_wait_header_ms) / 1000.0f;
    if (!m_used_proxy) {
        startConnect(host, port, timeout_sec);
    } else {
        startConnectWithProxy(host, m_proxy_host, m_proxy_port, timeout_sec);
    }
}

void HttpClient::clear() {
    m_url.clear();
    m_user_set_header.clear();
    m_body.reset();
    m_body_text.clear();
    m_body_is_text = false;
    m_body_size = 0;
    m_send_body.reset();
    m_method.clear();
    clearResponse();
}

void HttpClient::clearResponse() {
    m_complete = false;
    m_header_recved = false;
    m_body_done = false;
    m_recved_body_size = 0;
    m_total_body_size = 0;
    m_parser.clear();
    m_chunked_splitter = nullptr;
    // Raised here and never lowered, so a number saved before a callback tells whether the
    // response it belonged to is still the current one.
    ++m_response_generation;
    m_wait_header.resetTime();
    m_wait_body.resetTime();
    HttpRequestSplitter::reset();
}

void HttpClient::setMethod(std::string method) {
    m_method = std::move(method);
}

void HttpClient::setHeader(StrCaseMap header) {
    m_user_set_header = std::move(header);
}

HttpClient &HttpClient::addHeader(std::string key, std::string val, bool force) {
    if (!force) {
        m_user_set_header.emplace(std::move(key), std::move(val));
    } else {
        m_user_set_header[key] = std::move(val);
    }
    return *this;
}

void HttpClient::setBody(std::string body) {
    m_body.reset();
    m_body_text = std::move(body);
    m_body_is_text = true;
    m_body_size = static_cast<int64_t>(m_body_text.size());
}

void HttpClient::setBody(std::shared_ptr<HttpBody> body) {
    m_body_text.clear();
    m_body_is_text = false;
    m_body = std::move(body);
    // Remembered so that bodyForAttempt can tell later whether anything has been read from the
    // body.
    m_body_size = m_body ? m_body->remainSize() : 0;
}

void HttpClient::setHeaderTimeout(size_t timeout_ms) {
    CHECK(timeout_ms > 0);
    m_wait_header_ms = timeout_ms;
}

void HttpClient::setBodyTimeout(size_t timeout_ms) {
    m_wait_body_ms = timeout_ms;
}

void HttpClient::setCompleteTimeout(size_t timeout_ms) {
    m_wait_complete_ms = timeout_ms;
}

void HttpClient::setProxyUrl(std::string proxy_url) {
    if (proxy_url != m_proxy_url) {
        // The open connection leads through the old proxy, or none.
        m_conn_reusable = false;
    }
    m_proxy_url = std::move(proxy_url);
    if (!m_proxy_url.empty()) {
        // The default is put in place before parsing, because the port is optional in a proxy URL.
        m_proxy_port = 80;
        parseProxyUrl(m_proxy_url, m_proxy_host, m_proxy_port, m_proxy_auth);
        m_used_proxy = true;
    } else {
        m_used_proxy = false;
    }
}

void HttpClient::setAllowResendRequest(bool allow) {
    m_allow_resend_request = allow;
}

void HttpClient::onConnect(const SockException &ex) {
    onConnect_l(ex);
}

// With a proxy this runs twice per new connection: first to send CONNECT, then, once
// m_proxy_connected is set, to send the request itself. m_header and m_path are used up only in
// the second pass and must survive the first.
void HttpClient::onConnect_l(const SockException &ex) {
    if (ex) {
        onResponseCompleted_l(ex);
        return;
    }
    std::string head;
    if (!m_used_proxy || m_proxy_connected) {
        head = buildRequestHead(m_request_method, m_path, m_header);
        m_header.clear();
        m_path.clear();
    } else {
        std::string target = m_last_host;
        auto colon = target.rfind(':');
        // m_last_host is host, colon, port. A host name leaves a single colon, so the first and
        // last match; when they differ, the host itself contains colons.
        if (target.find(':') != colon) {
            // An IPv6 address goes in brackets.
            target = "[" + target.substr(0, colon) + "]" + target.substr(colon);
        }
        const std::pair<const char *, std::string> fields[] = {
            {"Host", target},
            {"Proxy-Connection", "keep-alive"},
            {"Proxy-Authorization", "Basic " + m_proxy_auth}};
        // The third field is built in any case, but the span leaves it out when the proxy has no
        // credentials.
        head = buildRequestHead("CONNECT", target, std::span(fields, m_proxy_auth.empty() ? 2 : 3));
    }
    SockSender::send(std::move(head));
    onFlush();
}

// Sends the body as fast as the socket takes it. onConnect_l makes the first call, and the loop
// stops when the socket is busy, to go on at the next flush. A body of 150 KiB is asked for in
// three reads.
void HttpClient::onFlush() {
    // Until the tunnel is up the peer is the proxy, and the request body must not reach it as part
    // of the CONNECT exchange.
    if (m_used_proxy && !m_proxy_connected) {
        return;
    }
    while (m_send_body && m_send_body->remainSize() > 0 && !isSocketBusy()) {
        auto buf = m_send_body->readData(kBodyPiece);
        if (!buf || buf->size() == 0) {
            break;
        }
        if (send(std::move(buf)) <= 0) {
            break;
        }
    }
}

void HttpClient::onRecv(const Buffer::Ptr &buf) {
    // Restarted by any received data, so the body time-out measures silence and not the length of
    // the whole download.
    m_wait_body.resetTime();
    HttpRequestSplitter::input(buf->data(), buf->size());
}

void HttpClient::onError(const SockException &ex) {
    m_conn_reusable = false;
    // A server may close an idle kept-alive connection just as a request goes out. The request is
    // repeated only while no part of a response has been seen, and m_is_resend keeps a second
    // reset from starting a loop.
    if (ex.getErrCode() == toolkit::Err_reset && m_allow_resend_request && m_http_persistent &&
        !m_recved_body_size && !m_header_recved && !m_is_resend && !m_complete) {
        WarnL << "http persistent connect reset, try reconnect";
        // Must come before startRequest, which turns it into "Connection: close".
        m_http_persistent = false;
        try {
            startRequest(m_url, Start::Resend);
            return;
        } catch (std::exception &e) {
            onResponseCompleted_l(SockException(toolkit::Err_other, e.what()));
            return;
        }
    }
    onResponseCompleted_l(ex);
}

// Returns 0 when no body is expected and -1 to have the following bytes passed to onRecvContent as
// they arrive. A declared length also gives -1, because onRecvContent counts the bytes itself.
int64_t HttpClient::onRecvHeader(const char *data, size_t len) {
    if (m_complete) {
        // A head that answers no request: the connection is out of step.
        m_conn_reusable = false;
        shutdown(SockException(toolkit::Err_other, "unexpected http response"));
        return 0;
    }
    if (!m_parser.parse(data, len)) {
        std::string why = "bad http response head: " + m_parser.error();
        WarnL << why;
        m_conn_reusable = false;
        shutdown(SockException(toolkit::Err_shutdown, why));
        return 0;
    }
    const std::string &status = m_parser.status();
    const int code = atoi(status.c_str());
    // 101 is excluded because it is a final answer. After a 100 or 103 m_header_recved stays
    // false, so the header time-out goes on running until the real head arrives.
    if (code >= 100 && code < 200 && code != 101) {
        // An interim response: the final one follows.
        m_parser.clear();
        return 0;
    }
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
        const std::string &location = m_parser["Location"];
        if (location.empty()) {
            throw std::invalid_argument("未找到Location字段(跳转url)");
        }
        // Query and fragment are cut off first, so that a slash inside a query can't be mistaken
        // for part of the path that a relative Location is resolved against.
        auto base = m_url.substr(0, m_url.find_first_of("?#"));
        auto new_url = Parser::mergeUrl(base, location);
        if (new_url.empty()) {
            throw std::invalid_argument("未找到Location字段(跳转url)");
        }
        if (onRedirectUrl(new_url, code == 302 || code == 307)) {
            // The counter holds the redirects already followed: with a limit of 10 the tenth is
            // still followed and the eleventh throws.
            if (m_redirects >= kMaxRedirects) {
                throw std::runtime_error("too many http redirects");
            }
            // HEAD stays HEAD, as its answer has no body to begin with. The other redirect codes
            // keep both method and body.
            if (code == 303 && m_request_method != "HEAD") {
                // See Other: the target is fetched, and the body not sent again.
                m_request_method = "GET";
                m_chain_without_body = true;
            }
            // m_conn_reusable is still false here, so the next hop gets a new connection and the
            // redirect's own body need not be read. The call also clears m_parser, so location
            // must not be used afterwards.
            startRequest(new_url, Start::Redirect);
            return 0;
        }
    }

    checkCookie(m_parser.getHeader());
    onResponseHeader(status, m_parser.getHeader());
    m_header_recved = true;
    if (m_complete) {
        // The subclass ended the request in its callback.
        return 0;
    }

    // These responses have no body even if they declare a Content-Length; waiting for one would
    // hang until the time-out.
    if (m_request_method == "HEAD" || code == 204 || code == 304) {
        m_total_body_size = 0;
        endBody("The request is successful but has no body");
        return 0;
    }

    // All field lines of the name form one list; the last coding decides.
    auto codings = transferCodings(m_parser.getHeader());
    // Examined before Content-Length, because a transfer coding overrides a declared length.
    if (!codings.empty()) {
        if (codings.back() == "chunked") {
            m_total_body_size = -1;
            auto generation = m_response_generation;
            m_chunked_splitter =
                std::make_shared<HttpChunkedSplitter>([this, generation](const char *data, size_t len) {
                    if (generation != m_response_generation) {
                        // A callback started another request: the rest is stale.
                        return;
                    }
                    if (len > 0) {
                        m_recved_body_size += len;
                        onResponseBody(data, len);
                    } else {
                        // The total becomes known only now: chunks of 5 and 7 bytes give 12.
                        // Completion is left to onRecvContent, so that a callback starting a new
                        // request doesn't run inside the splitter's own call.
                        m_total_body_size = static_cast<int64_t>(m_recved_body_size);
                        m_body_done = true;
                        // Whatever follows the last chunk is not this body.
                        m_chunked_splitter->reset();
                    }
                });
            return -1;
        }
        // A body whose last coding is not chunked runs until the connection
        // closes; the codings are handed on undecoded.
        m_total_body_size = -1;
        m_recved_body_size = 0;
        return -1;
    }

    auto &content_length = m_parser["Content-Length"];
    m_total_body_size = content_length.empty() ? -1 : strtoll(content_length.c_str(), nullptr, 10);
    // Has to end here, since no content will arrive to make onRecvContent do it.
    if (m_total_body_size == 0) {
        endBody("The request is successful but has no body");
        return 0;
    }
    m_recved_body_size = 0;
    return -1;
}

// Handles the three kinds of body: chunked through the splitter, without length until the
// connection closes, and with a declared length by counting.
void HttpClient::onRecvContent(const char *data, size_t len) {
    if (m_body_done) {
        // Bytes after a complete response answer no request.
        WarnL << "http response content size bigger than expected, " << len << " bytes dropped";
        m_conn_reusable = false;
        shutdown(SockException(toolkit::Err_other, "http response content size bigger than expected"));
        return;
    }
    if (m_chunked_splitter) {
        // The local pointer keeps the splitter alive during input, even if a callback starts a
        // request and clearResponse drops the member.
        auto splitter = m_chunked_splitter;
        auto generation = m_response_generation;
        try {
            splitter->input(data, len);
        } catch (...) {
            if (generation != m_response_generation) {
                // A callback started another request: the rest of the old
                // body must not end the new one.
                return;
            }
            throw;
        }
        // Both tests are needed: after a callback has started another request, the member no
        // longer points to this splitter and the new request must not be ended.
        if (m_body_done && splitter == m_chunked_splitter) {
            endBody("completed");
        }
        return;
    }
    if (m_total_body_size < 0) {
        m_recved_body_size += len;
        onResponseBody(data, len);
        return;
    }
    // With 100 bytes declared, 90 received and 30 arriving, left and take are 10; the other 20 are
    // not handed to the callback.
    auto left = static_cast<uint64_t>(m_total_body_size) - m_recved_body_size;
    auto take = std::min<uint64_t>(left, len);
    m_recved_body_size += take;
    auto generation = m_response_generation;
    onResponseBody(data, take);
    // The callback may have started or ended a request, and then the counters below no longer
    // describe this body.
    if (generation != m_response_generation || m_complete) {
        return;
    }
    if (m_recved_body_size < static_cast<uint64_t>(m_total_body_size)) {
        return;
    }
    if (take < len) {
        // The server sent more than it declared: the rest is not body, and the
        // connection can no longer be trusted to be in step.
        WarnL << "http response content size bigger than expected, " << (len - take) << " bytes dropped";
        // The declared body did arrive in full. When the shutdown reports its error,
        // onResponseCompleted_l finds the count reached and completes with success.
        m_body_done = true;
        shutdown(SockException(toolkit::Err_other, "http response content size bigger than expected"));
        return;
    }
    endBody("completed");
}

void HttpClient::endBody(const char *text) {
    m_body_done = true;
    // Decided before the completion callback, which may send the next request at once and then
    // relies on this flag. Bodies that run until close don't pass through here.
    m_conn_reusable = responseAllowsReuse();
    onResponseCompleted_l(SockException(toolkit::Err_success, text));
}

// Both sides must agree to keep the connection. HTTP/1.1 stays open unless "close" is named,
// HTTP/1.0 only if "keep-alive" is. After a 101 the connection speaks another protocol.
bool HttpClient::responseAllowsReuse() const {
    if (!m_request_keep_alive || m_parser.status() == "101") {
        return false;
    }
    auto &connection = m_parser["Connection"];
    if (headerHasToken(connection, "close")) {
        return false;
    }
    // For a response the parser's first field, read by method(), holds the protocol version.
    if (m_parser.method() == "HTTP/1.0") {
        return headerHasToken(connection, "keep-alive");
    }
    return true;
}

void HttpClient::checkCookie(const StrCaseMap &headers) {
    const std::string &date = m_parser["Date"];
    // Set-Cookie may occur on several lines, each with its own cookie. One that can't be parsed
    // yields null and is skipped without failing the response. The path is the unescaped one, the
    // same form startRequest uses to look cookies up.
    auto range = headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) {
        auto cookie = HttpCookie::parseSetCookie(it->second, m_last_host, m_request_path, date);
        if (cookie) {
            HttpCookieStorage::Instance().set(cookie);
        }
    }
}

void HttpClient::onResponseCompleted_l(const SockException &ex) {
    if (m_complete) {
        return;
    }
    // Set before the callbacks below, because one of them may start a new request, which clears
    // the flag for itself.
    m_complete = true;
    m_wait_complete.resetTime();
    if (!ex) {
        onResponseCompleted(ex);
        return;
    }
    m_conn_reusable = false;
    // A connection error after the last declared byte takes nothing from the result, so it is
    // reported as success.
    if (m_total_body_size > 0 && m_recved_body_size >= static_cast<uint64_t>(m_total_body_size)) {
        onResponseCompleted(SockException(toolkit::Err_success, "read body completed"));
        return;
    }
    // A chunked body is left out because it marks its own end: if the connection closes before the
    // last chunk, the body is cut short and the error stands.
    if (m_total_body_size == -1 && m_recved_body_size > 0 && !m_chunked_splitter &&
        ex.getErrCode() == toolkit::Err_eof) {
        // A body without a length ends with the connection.
        onResponseCompleted(SockException(toolkit::Err_success, ex.what()));
        return;
    }
    onResponseCompleted(ex);
}

void HttpClient::onManager() {
    // The two modes exclude each other. Without a complete time-out the header limit applies until
    // a head has arrived, then the body limit; with one, only the total time of an unfinished
    // request counts.
    if (m_wait_complete_ms == 0) {
        if (!m_header_recved && !m_complete) {
            if (m_wait_header.elapsedTime() > m_wait_header_ms) {
                shutdown(SockException(toolkit::Err_timeout, "wait http response header timeout"));
            }
        } else if (m_wait_body_ms > 0 && m_wait_body.elapsedTime() > m_wait_body_ms) {
            // Also closes an idle kept-alive connection.
            shutdown(SockException(toolkit::Err_timeout, "wait http response body timeout"));
        }
        return;
    }
    if (!m_complete && m_wait_complete.elapsedTime() > m_wait_complete_ms) {
        auto &sock = getSock();
        std::string state =
            sock && sock->alive() ? "alive-" + std::to_string(sock->rawFD()) : std::string("die");
        shutdown(SockException(toolkit::Err_timeout, "wait http response complete timeout " + state));
    }
}

bool HttpClient::checkProxyConnected(const char *data, size_t len) {
    // "HTTP/1.x 2xx ...": only a success opens the tunnel.
    std::string line(data, std::min<size_t>(len, 32));
    // Twelve bytes reach exactly to the end of the status code. In "HTTP/1.1 407" index 9 is '4',
    // so the tunnel counts as refused; the minor version at index 7 may be anything.
    bool ok = line.size() >= 12 && line.compare(0, 7, "HTTP/1.") == 0 && line[8] == ' ' && line[9] == '2' &&
              isdigit(static_cast<unsigned char>(line[10])) && isdigit(static_cast<unsigned char>(line[11]));
    m_proxy_connected = ok;
    return ok;
}

// Called once for the TCP connection and, behind a proxy, again by onRecvHeader when the tunnel is
// up. TLS starts only when the peer is the target server, so CONNECT itself goes out in plain
// text.
void HttpClientImp::onConnect(const SockException &ex) {
    if ((!isUsedProxy() || isProxyConnected()) && isHttps()) {
        toolkit::TcpClientWithSSL<HttpClient>::onConnect(ex);
    } else {
        setDoNotUseSSL();
        HttpClient::onConnect(ex);
    }
}

int64_t HttpClientImp::onRecvHeader(const char *data, size_t len) {
    if (isUsedProxy() && !isProxyConnected()) {
        if (checkProxyConnected(data, len)) {
            // Drops the state of the proxy's reply and restarts the header timer. The prepared
            // head and body are untouched, so the onConnect below can send the real request
            // through the tunnel.
            clearResponse();
            onConnect(SockException(toolkit::Err_success, "proxy connected"));
            return 0;
        }
        // Only the status line is kept for the log and the error text, 64 bytes at most, as the
        // reply may be long.
        std::string line(data, std::min<size_t>(len, 64));
        line = line.substr(0, line.find_first_of("\r\n"));
        // The proxy's reply stays readable as the response.
        getParser().parse(data, len);
        WarnL << "proxy refused CONNECT: " << line;
        shutdown(SockException(toolkit::Err_other, "proxy CONNECT failed: " + line));
        return 0;
    }
    return HttpClient::onRecvHeader(data, len);
}

} // namespace p2sp
