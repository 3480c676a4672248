/*
 * Turns a URL into a request head, streams the body after it, and parses what comes back.
 * sendRequest prepares the headers and asks for a stream; onConnect writes the head, and
 * flushRequestBody feeds the body as the send queue drains. Received bytes go from onRecv through
 * input() to onRecvHeader and onRecvContent, which measure the body against the announced size.
 * Success, failure and time-out meet in onResponseCompleted_l, which lets one outcome through
 * until clearResponse rearms it. The requester gathers the body, runs onManager from a timer and
 * passes the result to its callback. No state here is locked, so everything must stay on the
 * poller's thread.
 */
#include "transport/client/XquicProxyHttpClient.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "Http/Assert.h"
#include "Http/HttpCookie.h"
#include "Http/HttpCookieStorage.h"
#include "Http/HttpRequestHead.h"
#include "Http/ProductText.h"
#include "Util/SpdLogStream.h"
#include "Util/base64.h"
#include "Util/util.h"

namespace ZVN {

namespace {

constexpr size_t kBodyPiece = 65536;
// Bounds one pass of flushRequestBody: 24 pieces of at most 65536 bytes are 1.5 MiB.
constexpr int kBodyRounds = 24;

toolkit::SockException failure(toolkit::ErrCode code, const char *text) {
    return {code, text};
}

bool equalsNoCase(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

} // namespace

XQuickProxyHttpClient::XQuickProxyHttpClient(std::weak_ptr<ZVUDPConnection> connection,
                                             std::shared_ptr<toolkit::EventPoller> poller)
    : XquicProxyClient(std::move(connection), std::move(poller), "") {}

XQuickProxyHttpClient &XQuickProxyHttpClient::addHeader(std::string key, std::string value, bool replace) {
    if (replace) {
        m_user_headers.erase(key);
        m_user_headers.emplace_force(std::move(key), std::move(value));
    } else {
        m_user_headers.emplace(std::move(key), std::move(value));
    }
    return *this;
}

void XQuickProxyHttpClient::setBody(std::string body) {
    m_body = std::make_shared<p2sp::HttpStringBody>(std::move(body));
}

void XQuickProxyHttpClient::setHeaderTimeout(uint64_t timeout_ms) {
    // Zero cannot mean "off" here: onManager compares the elapsed time with this value without
    // testing for 0 first, unlike the other two time-outs.
    CHECK(timeout_ms > 0);
    m_header_timeout_ms = timeout_ms;
}

void XQuickProxyHttpClient::clear() {
    m_url.clear();
    m_user_headers.clear();
    m_body.reset();
    m_method.clear();
    clearResponse();
}

// Rearms the object for another answer: m_complete turns false, the splitter forgets half-parsed
// input and all three clocks restart. The request settings and the subclass's collected body are
// left alone.
void XQuickProxyHttpClient::clearResponse() {
    m_complete = false;
    m_header_recved = false;
    m_recv_body_size = 0;
    m_total_body_size = 0;
    m_response.clear();
    m_chunked_splitter.reset();
    m_chunked_done = false;
    m_wait_header.resetTime();
    m_wait_body.resetTime();
    m_wait_complete.resetTime();
    HttpRequestSplitter::reset();
}

void XQuickProxyHttpClient::sendRequest(const std::string &url) {
    // Must come before the URL checks: they report through onResponseCompleted_l, which would
    // swallow the failure if m_complete were still set from the previous answer.
    clearResponse();
    m_url = url;

    auto scheme_end = url.find("://");
    std::string scheme = scheme_end == std::string::npos ? std::string() : url.substr(0, scheme_end);
    uint16_t port = 0;
    bool https = false;
    if (equalsNoCase(scheme, "http")) {
        port = 80;
    } else if (equalsNoCase(scheme, "https")) {
        port = 443;
        https = true;
    } else {
        ErrorL << "非法 url (需 http/https): " << url;
        onResponseCompleted_l(failure(toolkit::Err_other, "illegal http url scheme"));
        return;
    }

    auto rest = url.substr(scheme_end + 3);
    auto slash = rest.find('/');
    std::string host_text = slash == std::string::npos ? rest : rest.substr(0, slash);
    m_path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    // Works on a copy, so the user's headers survive for the next request. As emplace adds only
    // missing names, each default below gives way to a header the user has set.
    m_request_headers = m_user_headers;

    auto at = host_text.find('@');
    if (at != std::string::npos) {
        auto user_info = host_text.substr(0, at);
        host_text = host_text.substr(at + 1);
        // "u:p" from the example becomes "Basic dTpw", and host_text shrinks to "h:8080" so that
        // the credentials stay out of the Host header.
        m_request_headers.emplace("Authorization", "Basic " + toolkit::encodeBase64(user_info));
    }
    std::string host;
    try {
        // port goes in holding the scheme's default, 80 or 443. A host text that cannot be split
        // throws and ends the request before any stream is asked for.
        p2sp::splitUrl(host_text, host, port);
    } catch (const std::exception &ex) {
        ErrorL << "非法 url (需 http/https): " << url << " " << ex.what();
        onResponseCompleted_l(failure(toolkit::Err_other, "illegal http url scheme"));
        return;
    }
    m_request_headers.emplace("Host", host_text);
    m_request_headers.emplace("User-Agent", p2sp::productText());
    m_request_headers.emplace("Accept", "*/*");
    m_request_headers.emplace("Accept-Language", "zh-CN,zh;q=0.8");
    m_request_headers.emplace("Connection", "keep-alive");
    // Counts what the body still has to give, so this has to happen before flushRequestBody starts
    // reading from it.
    if (m_body && m_body->remainSize() != 0) {
        m_request_headers.emplace("Content-Length", std::to_string(m_body->remainSize()));
        m_request_headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    }
    m_last_host = host + ":" + std::to_string(port);
    m_is_https = https;
    // Kept apart from m_path, which onConnect clears, because checkCookie needs the request's path
    // when the answer arrives.
    m_cookie_path = m_path;

    auto cookie_header = p2sp::HttpCookieStorage::Instance().cookieHeader(m_last_host, m_path, https);
    if (!cookie_header.empty()) {
        m_request_headers.emplace("Cookie", cookie_header);
    }
    startConnect(ZV_STREAM_LEVEL_0);
}

// Second half of sendRequest, run once the stream's outcome is known. The head is queued before
// flushRequestBody runs, so body bytes cannot overtake it; the prepared headers and path are then
// spent and dropped.
void XQuickProxyHttpClient::onConnect(const toolkit::SockException &ex) {
    if (ex) {
        onResponseCompleted_l(ex);
        return;
    }
    std::string head =
        p2sp::buildRequestHead(m_method.empty() ? std::string("GET") : m_method, m_path, m_request_headers);
    m_request_headers.clear();
    m_path.clear();
    auto buffer = toolkit::BufferRaw::create();
    buffer->assign(head.data(), head.size());
    send(buffer);
    flushRequestBody();
}

// Sends body pieces until the body is used up, the queue passes kStopQueue or the round limit is
// hit. send may re-enter through onWriteAble; the inner call then only sets m_flush_again and
// leaves, so pieces are not read or queued out of order.
void XQuickProxyHttpClient::flushRequestBody() {
    if (m_flushing) {
        m_flush_again = true;
        return;
    }
    m_flushing = true;
    do {
        m_flush_again = false;
        for (int round = 0; round < kBodyRounds && m_body && m_body->remainSize() > 0; ++round) {
            auto piece = m_body->readData(kBodyPiece);
            if (!piece || send(piece) < 0) {
                break;
            }
            // One full piece left in the queue is enough to pause, as 65536 is above kStopQueue
            // (16384).
            if (getSendBufferSize() > kStopQueue) {
                // The drain calls back when the queue is low again.
                m_flush_again = false;
                break;
            }
        }
    } while (m_flush_again && m_body && m_body->remainSize() > 0);
    m_flushing = false;
}

void XQuickProxyHttpClient::onWriteAble(bool writable) {
    if (writable) {
        flushRequestBody();
    }
}

void XQuickProxyHttpClient::onRecv(const std::shared_ptr<toolkit::Buffer> &buffer) {
    // Restarted by every arrival, so the body time-out measures silence between pieces, not the
    // length of the whole download.
    m_wait_body.resetTime();
    try {
        input(buffer->data(), buffer->size());
    } catch (const std::out_of_range &ex) {
        ErrorL << ex.what();
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown"));
    } catch (const std::exception &ex) {
        // A chunked framing that does not parse: the answer is unusable.
        ErrorL << ex.what();
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown"));
    }
}

// Judges the head and tells the splitter what follows: 0 for no content, -1 for content of open
// length. Even a known Content-Length returns -1, because onRecvContent does the counting itself.
int64_t XQuickProxyHttpClient::onRecvHeader(const char *data, size_t len) {
    if (m_complete) {
        // Bytes after a finished answer are not an answer to anything.
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown"));
        return 0;
    }
    if (!m_response.parse(data, len)) {
        shutdown(toolkit::SockException(toolkit::Err_other, "http response header parse fail"));
        return 0;
    }
    const std::string &status = m_response.status();
    if (status == "302" || status == "301" || status == "303") {
        shutdown(toolkit::SockException(toolkit::Err_other, "HTTP redirect not supported"));
        return 0;
    }
    checkCookie(m_response.getHeader());
    onResponseHeader(status, m_response.getHeader());
    // From here on onManager watches the body wait instead of the header wait.
    m_header_recved = true;

    if (m_response["Transfer-Encoding"] == "chunked") {
        m_total_body_size = -1;
        // The splitter reports each chunk's data and ends with size 0. Chunks of 5, 3 and 0 bytes
        // give m_recv_body_size 8, and only the last sets m_total_body_size, to 8, and completes.
        // A first chunk of size 0 ends as "no body", an error, while Content-Length 0 is a
        // success.
        m_chunked_splitter =
            std::make_shared<p2sp::HttpChunkedSplitter>([this](const char *chunk, size_t size) {
                if (m_complete) {
                    return;
                }
                if (size > 0) {
                    m_recv_body_size += size;
                    onResponseBody(chunk, size);
                    return;
                }
                m_chunked_done = true;
                m_total_body_size = static_cast<int64_t>(m_recv_body_size);
                if (m_recv_body_size > 0) {
                    onResponseCompleted_l(toolkit::SockException(toolkit::Err_success, "success"));
                } else {
                    onResponseCompleted_l(failure(toolkit::Err_other, "no body"));
                }
            });
        return -1;
    }
    const std::string &length = m_response["Content-Length"];
    if (length.empty()) {
        // With neither length nor chunks only the end of the stream marks the end of the body; -1
        // lets onResponseCompleted_l recognise that case.
        m_total_body_size = -1;
    } else {
        m_total_body_size = std::strtoll(length.c_str(), nullptr, 10);
    }
    // Completes at once, since no content will arrive to trigger it later.
    if (m_total_body_size == 0) {
        onResponseCompleted_l(
            toolkit::SockException(toolkit::Err_success, "The request is successful but has no body"));
        return 0;
    }
    m_recv_body_size = 0;
    return -1;
}

void XQuickProxyHttpClient::onRecvContent(const char *data, size_t len) {
    if (m_chunked_splitter) {
        // The splitter may end the answer; keep it alive through its call.
        auto splitter = m_chunked_splitter;
        splitter->input(data, len);
        return;
    }
    m_recv_body_size += len;
    // Signed, to compare with a total that may be -1. With Content-Length 10, pieces of 4 and 6
    // bytes give 4, passed on, then 10, passed on and completed. Pieces of 4 and 8 give 12: the
    // bytes are still passed on, but the stream is shut down.
    auto received = static_cast<int64_t>(m_recv_body_size);
    if (m_total_body_size < 0 || received < m_total_body_size) {
        onResponseBody(data, len);
    } else if (received == m_total_body_size) {
        onResponseBody(data, len);
        onResponseCompleted_l(toolkit::SockException(toolkit::Err_success, "completed"));
    } else {
        onResponseBody(data, len);
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown"));
        ErrorL << "http response content size bigger than expected";
    }
}

void XQuickProxyHttpClient::checkCookie(const p2sp::StrCaseMap &headers) {
    const std::string &date = m_response["Date"];
    auto range = headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) {
        auto cookie = p2sp::HttpCookie::parseSetCookie(it->second, m_last_host, m_cookie_path, date);
        if (cookie) {
            p2sp::HttpCookieStorage::Instance().set(cookie);
        }
    }
}

// The single exit of an exchange. m_complete is set before the subclass is told, so a later error,
// such as the stream closing after a finished answer, is ignored. Some errors are turned into
// success below when the body had in fact arrived.
void XQuickProxyHttpClient::onResponseCompleted_l(const toolkit::SockException &ex) {
    if (m_complete) {
        return;
    }
    m_complete = true;
    m_wait_complete.resetTime();
    if (!ex) {
        onResponseCompleted(ex);
        return;
    }
    // A stream that ends right after a whole answer still delivered it; a
    // chunked answer is whole only with its last chunk, a longer one never.
    if (m_total_body_size > 0 && !m_chunked_splitter &&
        m_recv_body_size == static_cast<uint64_t>(m_total_body_size)) {
        onResponseCompleted(toolkit::SockException(toolkit::Err_success, "read body completed"));
        return;
    }
    if (m_total_body_size == -1 && !m_chunked_splitter && m_recv_body_size > 0) {
        // The stream's end is the expected end mark here, so an error after at least one byte
        // counts as success and keeps only its text.
        onResponseCompleted(toolkit::SockException(toolkit::Err_success, ex.what()));
        return;
    }
    onResponseCompleted(ex);
}

void XQuickProxyHttpClient::onError(const toolkit::SockException &ex) {
    onResponseCompleted_l(ex);
}

void XQuickProxyHttpClient::onManager() {
    if (m_complete || errorAlreadyReported()) {
        return;
    }
    // A complete time-out replaces the header and body waits; they are consulted only while it is
    // 0.
    if (m_complete_timeout_ms) {
        if (m_wait_complete.elapsedTime() > m_complete_timeout_ms) {
            shutdown(toolkit::SockException(toolkit::Err_timeout, "wait http response complete timeout"));
        }
        return;
    }
    if (!m_header_recved) {
        if (m_wait_header.elapsedTime() > m_header_timeout_ms) {
            shutdown(toolkit::SockException(toolkit::Err_timeout, "wait http response header timeout"));
        }
        return;
    }
    if (m_body_timeout_ms && m_wait_body.elapsedTime() > m_body_timeout_ms) {
        shutdown(toolkit::SockException(toolkit::Err_timeout, "wait http response body timeout"));
    }
}

XQuickHttpRequester::XQuickHttpRequester(std::weak_ptr<ZVUDPConnection> connection,
                                         std::shared_ptr<toolkit::EventPoller> poller)
    : XQuickProxyHttpClient(std::move(connection), std::move(poller)) {}

XQuickHttpRequester::~XQuickHttpRequester() {
    stopTimeoutCheck();
    m_on_result = nullptr;
}

void XQuickHttpRequester::startRequester(const std::string &url, const HttpRequesterResult &onResult,
                                         float timeoutSec) {
    // The order matters. The callback and m_in_request are set before sendRequest, because a bad
    // URL completes inside that call; startTimeoutCheck comes last and then sees isComplete and
    // makes no timer.
    stopTimeoutCheck();
    if (m_in_request && !isComplete()) {
        // Late bytes of the old answer must never parse as the new one.
        closeStream();
    }
    clearResponse();
    m_on_result = onResult;
    // Rounded to milliseconds: 2.5 becomes 2500, while 0.0004 becomes 0 and leaves the header and
    // body waits in charge. With checks every 1000 ms, a limit of 2500 is noticed at about 3000.
    setCompleteTimeout(static_cast<uint64_t>(std::llround(static_cast<double>(timeoutSec) * 1000.0)));
    m_in_request = true;
    sendRequest(url);
    startTimeoutCheck();
}

void XQuickHttpRequester::clear() {
    XQuickProxyHttpClient::clear();
    m_res_body.clear();
    m_on_result = nullptr;
    stopTimeoutCheck();
}

void XQuickHttpRequester::startTimeoutCheck() {
    if (m_timeout_task || isComplete()) {
        return;
    }
    if (m_check_interval_ms < 1) {
        m_check_interval_ms = 1000;
    }
    // Weak, so a waiting timer does not keep the requester alive. shared_from_this needs the
    // object to be owned by a shared pointer already.
    std::weak_ptr<XQuickHttpRequester> weak =
        std::static_pointer_cast<XQuickHttpRequester>(shared_from_this());
    m_timeout_task =
        getPoller()->doDelayTask(static_cast<uint64_t>(m_check_interval_ms), [weak]() -> uint64_t {
            auto self = weak.lock();
            if (!self || !self->m_timeout_task) {
                return 0;
            }
            self->onManager();
            // onManager may have ended the request and stopped the timer; returning 0 then ends
            // the repetition.
            return self->m_timeout_task ? static_cast<uint64_t>(self->m_check_interval_ms) : 0;
        });
}

void XQuickHttpRequester::stopTimeoutCheck() {
    if (m_timeout_task) {
        m_timeout_task->cancel();
        m_timeout_task.reset();
    }
}

void XQuickHttpRequester::onResponseHeader(const std::string &, const p2sp::StrCaseMap &) {
    // Drops what an abandoned earlier answer left behind, as clearResponse does not touch
    // m_res_body.
    m_res_body.clear();
}

void XQuickHttpRequester::onResponseBody(const char *data, size_t len) {
    m_res_body.append(data, len);
}

void XQuickHttpRequester::onResponseCompleted(const toolkit::SockException &ex) {
    stopTimeoutCheck();
    m_in_request = false;
    // Done on failure too, so the callback can see a partial body.
    responseParser().setContent(std::move(m_res_body));
    m_res_body.clear();
    // Moved out before the call, so the callback may start a new request and set a new m_on_result
    // without it being erased afterwards. The response is passed by reference and is emptied by
    // that new request, so read it first.
    auto callback = std::move(m_on_result);
    m_on_result = nullptr;
    if (callback) {
        callback(ex, response());
    }
}

} // namespace ZVN
