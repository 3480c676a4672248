// The HTTP/1.1 client: one request at a time over a TCP client, the response
// reported as a head, body pieces and one completion. It keeps a connection
// open for the next request to the same origin, follows redirects, decodes
// Content-Length, chunked and read-until-close bodies, applies header, body
// and whole-request time-outs, carries the process-wide cookie jar and can
// reach the server through an HTTP proxy's CONNECT tunnel.
//
// Threading: a client and all its callbacks run on its poller's thread, and
// its operations are called there. Clients are owned by shared pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Http/HttpBody.h"
#include "Http/HttpChunkedSplitter.h"
#include "Http/HttpRequestSplitter.h"
#include "Http/Parser.h"
#include "Http/StrCaseMap.h"
#include "Network/TcpClient.h"
#include "Util/TimeTicker.h"

namespace p2sp {

// The URL as it may be logged: user information and query replaced by "***",
// the fragment dropped (tokens travel in queries).
std::string maskUrl(const std::string &url);

class HttpClient : public toolkit::TcpClient, public HttpRequestSplitter {
public:
    using Ptr = std::shared_ptr<HttpClient>;

    // Redirects followed for one request before it fails.
    static constexpr unsigned kMaxRedirects = 10;

    explicit HttpClient(const toolkit::EventPoller::Ptr &poller = nullptr);
    ~HttpClient() override = default;

    // Starts a request for url (scheme "http" or "https", any letter case).
    // Throws std::invalid_argument, before anything is sent, for another
    // scheme, an unset method, a method, path or header with CR, LF or NUL,
    // or a body that can no longer be read.
    virtual void sendRequest(const std::string &url);
    // Forgets URL, user headers, body and method, and the response.
    virtual void clear();

    void setMethod(std::string method);
    // Replaces the user headers, which every later request carries.
    void setHeader(StrCaseMap header);
    // With force the key's first value is overwritten (or the key added);
    // without it the pair is added only when the key is absent.
    HttpClient &addHeader(std::string key, std::string val, bool force = false);
    // The text is kept, so redirects and retries that keep the method send
    // it again.
    void setBody(std::string body);
    // Any body; it is sent again only while nothing of it has been read.
    void setBody(std::shared_ptr<HttpBody> body);

    const Parser &response() const { return m_parser; }
    uint64_t responseBodySize() const { return m_recved_body_size; }
    // -1 while the length is not known (chunked, read until close).
    int64_t responseBodyTotalSize() const { return m_total_body_size; }
    // The current request's URL: the target of the last followed redirect.
    const std::string &getUrl() const { return m_url; }
    bool isHttps() const { return m_is_https; }
    // True while the current response is not complete and the client is alive.
    bool waitResponse() const { return !m_complete && alive(); }

    // Milliseconds; must be above 0.
    void setHeaderTimeout(size_t timeout_ms);
    // 0 turns the check off.
    void setBodyTimeout(size_t timeout_ms);
    // The whole request, redirects included; 0 is off. While set, the header
    // and body time-outs are not applied.
    void setCompleteTimeout(size_t timeout_ms);

    // "[http://][user:pass@]host[:port]"; empty turns the proxy off.
    void setProxyUrl(std::string proxy_url);
    // Resend once, with "Connection: close", when a kept-alive connection is
    // reset before anything of the response arrived.
    void setAllowResendRequest(bool allow);

protected:
    virtual void onResponseHeader(const std::string &status, const StrCaseMap &headers) = 0;
    // Body bytes as they arrive, never cached.
    virtual void onResponseBody(const char *data, size_t len) = 0;
    // Exactly once per request.
    virtual void onResponseCompleted(const toolkit::SockException &ex) = 0;
    // Whether to follow a redirect to url; temporary for 302 and 307.
    virtual bool onRedirectUrl(const std::string &url, bool temporary) {
        (void)url;
        (void)temporary;
        return true;
    }

    // HttpRequestSplitter
    int64_t onRecvHeader(const char *data, size_t len) override;
    void onRecvContent(const char *data, size_t len) override;

    // TcpClient
    void onConnect(const toolkit::SockException &ex) override;
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    void onFlush() override;
    void onManager() override;

    void clearResponse();
    // True when data holds a 2xx reply to CONNECT: the tunnel is then up.
    bool checkProxyConnected(const char *data, size_t len);
    bool isUsedProxy() const { return m_used_proxy; }
    bool isProxyConnected() const { return m_proxy_connected; }
    Parser &getParser() { return m_parser; }

    // Sends the current request again (a retry): redirect state and body
    // rules as for the original request, the whole time-out anew. A request
    // that cannot be sent again completes with the reason.
    void resendRequest();
    // Ends the current request once.
    void onResponseCompleted_l(const toolkit::SockException &ex);

private:
    enum class Start { Fresh, Redirect, Retry, Resend };

    void startRequest(const std::string &url, Start kind);
    void onConnect_l(const toolkit::SockException &ex);
    void checkCookie(const StrCaseMap &headers);
    // Called once the body is complete: may the connection carry the next request?
    bool responseAllowsReuse() const;
    void endBody(const char *text);
    std::shared_ptr<HttpBody> bodyForAttempt();

    // Response state.
    bool m_complete = false;
    bool m_header_recved = false;
    bool m_body_done = false;
    uint64_t m_recved_body_size = 0;
    int64_t m_total_body_size = 0;
    Parser m_parser;
    std::shared_ptr<HttpChunkedSplitter> m_chunked_splitter;
    // Counts responses, so callbacks notice that a callback started another.
    uint64_t m_response_generation = 0;

    // Request state.
    bool m_is_https = false;
    bool m_http_persistent = true;
    bool m_allow_resend_request = false;
    bool m_is_resend = false;
    std::string m_url;
    StrCaseMap m_user_set_header;
    std::shared_ptr<HttpBody> m_body;
    std::string m_body_text;
    bool m_body_is_text = false;
    int64_t m_body_size = 0;
    std::shared_ptr<HttpBody> m_send_body;
    std::string m_method;
    std::string m_last_host;
    std::string m_path;
    std::string m_request_path;
    StrCaseMap m_header;
    bool m_request_keep_alive = false;

    // Connection state: the open connection may carry the next request.
    bool m_conn_reusable = false;

    // Redirect chain of the current request: a 303 turns it into a GET
    // without body.
    std::string m_request_method;
    bool m_chain_without_body = false;
    unsigned m_redirects = 0;
    std::string m_origin;
    bool m_left_origin = false;

    uint64_t m_wait_header_ms = 10 * 1000;
    uint64_t m_wait_body_ms = 10 * 1000;
    uint64_t m_wait_complete_ms = 0;
    toolkit::Ticker m_wait_header;
    toolkit::Ticker m_wait_body;
    toolkit::Ticker m_wait_complete;

    bool m_used_proxy = false;
    bool m_proxy_connected = false;
    uint16_t m_proxy_port = 0;
    std::string m_proxy_url;
    std::string m_proxy_host;
    std::string m_proxy_auth;
};

// The client that is instantiated: TLS for "https" URLs.
class HttpClientImp : public toolkit::TcpClientWithSSL<HttpClient> {
public:
    using Ptr = std::shared_ptr<HttpClientImp>;

    explicit HttpClientImp(const toolkit::EventPoller::Ptr &poller = nullptr)
        : toolkit::TcpClientWithSSL<HttpClient>(poller) {}
    ~HttpClientImp() override = default;

protected:
    void onConnect(const toolkit::SockException &ex) override;
    int64_t onRecvHeader(const char *data, size_t len) override;
};

} // namespace p2sp
