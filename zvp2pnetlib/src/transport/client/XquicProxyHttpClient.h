// HTTP/1.1 over one QUIC stream of a P2P link: the client writes a request
// and parses the response (Content-Length, chunked or until the stream
// ends); the requester collects the whole body, watches the time-outs and
// hands (error, response) to one result callback.
//
// Threading rule: made, started and called on its poller's thread; every
// callback runs there. Owned by shared pointers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Http/HttpBody.h"
#include "Http/HttpChunkedSplitter.h"
#include "Http/HttpRequestSplitter.h"
#include "Http/Parser.h"
#include "Http/StrCaseMap.h"
#include "Poller/EventPoller.h"
#include "Util/TimeTicker.h"
#include "transport/client/XquicProxyClient.h"

namespace ZVN {

class XQuickProxyHttpClient : public XquicProxyClient, public p2sp::HttpRequestSplitter {
public:
    XQuickProxyHttpClient(std::weak_ptr<ZVUDPConnection> connection,
                          std::shared_ptr<toolkit::EventPoller> poller);
    ~XQuickProxyHttpClient() override = default;

    // replace: every value under key (any case) gives way to this one;
    // otherwise added only when no header of that name exists.
    XQuickProxyHttpClient &addHeader(std::string key, std::string value, bool replace = false);
    void setHeader(p2sp::StrCaseMap headers) { m_user_headers = std::move(headers); }
    void setMethod(std::string method) { m_method = std::move(method); }
    void setBody(std::string body);
    void setBody(std::shared_ptr<p2sp::HttpBody> body) { m_body = std::move(body); }
    // Milliseconds; the head wait must be above 0, the others 0 = off.
    void setHeaderTimeout(uint64_t timeout_ms);
    void setBodyTimeout(uint64_t timeout_ms) { m_body_timeout_ms = timeout_ms; }
    void setCompleteTimeout(uint64_t timeout_ms) { m_complete_timeout_ms = timeout_ms; }

    virtual void sendRequest(const std::string &url);
    // Forgets url, user headers, body and method, then the response.
    virtual void clear();

    const std::string &getUrl() const { return m_url; }
    bool isHttps() const { return m_is_https; }
    const p2sp::Parser &response() const { return m_response; }
    uint64_t responseBodySize() const { return m_recv_body_size; }
    int64_t responseBodyTotalSize() const { return m_total_body_size; }
    bool waitResponse() { return !m_complete && alive(); }

protected:
    // XquicProxyClient
    void onRecv(const std::shared_ptr<toolkit::Buffer> &buffer) override;
    void onError(const toolkit::SockException &ex) override;
    void onConnect(const toolkit::SockException &ex) override;
    void onWriteAble(bool writable) override;

    virtual void onResponseHeader(const std::string &status, const p2sp::StrCaseMap &headers) = 0;
    virtual void onResponseBody(const char *data, size_t len) = 0;
    virtual void onResponseCompleted(const toolkit::SockException &ex) = 0;

    // p2sp::HttpRequestSplitter
    int64_t onRecvHeader(const char *data, size_t len) override;
    void onRecvContent(const char *data, size_t len) override;

    void clearResponse();
    // The time-out check, run by the requester's timer.
    void onManager();
    bool isComplete() const { return m_complete; }
    p2sp::Parser &responseParser() { return m_response; }

private:
    void flushRequestBody();
    void checkCookie(const p2sp::StrCaseMap &headers);
    void onResponseCompleted_l(const toolkit::SockException &ex);

    bool m_complete = false;
    bool m_header_recved = false;
    uint64_t m_recv_body_size = 0;
    int64_t m_total_body_size = 0;
    p2sp::Parser m_response;
    std::shared_ptr<p2sp::HttpChunkedSplitter> m_chunked_splitter;
    // The chunked body's last chunk came: only then is it whole.
    bool m_chunked_done = false;
    bool m_is_https = false;
    std::string m_url;
    p2sp::StrCaseMap m_user_headers;
    std::shared_ptr<p2sp::HttpBody> m_body;
    std::string m_method;
    std::string m_last_host;
    std::string m_path;
    std::string m_cookie_path;
    p2sp::StrCaseMap m_request_headers;
    uint64_t m_header_timeout_ms = 10000;
    uint64_t m_body_timeout_ms = 10000;
    uint64_t m_complete_timeout_ms = 0;
    toolkit::Ticker m_wait_header;
    toolkit::Ticker m_wait_body;
    toolkit::Ticker m_wait_complete;
    // flushRequestBody re-entered through the writable callback.
    bool m_flushing = false;
    bool m_flush_again = false;
};

class XQuickHttpRequester : public XQuickProxyHttpClient {
public:
    using Ptr = std::shared_ptr<XQuickHttpRequester>;
    using HttpRequesterResult =
        std::function<void(const toolkit::SockException &ex, const p2sp::Parser &response)>;

    XQuickHttpRequester(std::weak_ptr<ZVUDPConnection> connection,
                        std::shared_ptr<toolkit::EventPoller> poller);
    ~XQuickHttpRequester() override;

    // A request still unanswered is dropped first: its callback is never
    // called and its stream is let go, so none of its bytes reach this one.
    void startRequester(const std::string &url, const HttpRequesterResult &onResult, float timeoutSec);
    void setOnResult(const HttpRequesterResult &onResult) { m_on_result = onResult; }
    void clear() override;
    // How often the time-outs are checked (tests shorten it).
    void setCheckIntervalMs(int ms) { m_check_interval_ms = ms; }

protected:
    void onResponseHeader(const std::string &status, const p2sp::StrCaseMap &headers) override;
    void onResponseBody(const char *data, size_t len) override;
    void onResponseCompleted(const toolkit::SockException &ex) override;

private:
    void startTimeoutCheck();
    void stopTimeoutCheck();

    std::string m_res_body;
    HttpRequesterResult m_on_result;
    toolkit::EventPoller::DelayTask::Ptr m_timeout_task;
    int m_check_interval_ms = 1000;
    // A request was started and its answer has not come.
    bool m_in_request = false;
};

} // namespace ZVN
