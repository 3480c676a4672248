// The TCP side of a forwarded request: writes the request in its forwarded
// form (absolute URL, the agent's header) and finds the response's heads and
// where its body ends, so that a connection can carry one request after the
// other. The bytes of a response reach the desktop client unchanged, except a
// redirect head, which is handed up whole to be rebuilt.
//
// Threading: everything runs on the client's poller (the session's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Http/Parser.h"
#include "Network/TcpClient.h"
#include "httpproxy/HttpBodyTracker.h"
#include "httpproxy/HttpProxyContext.h"
#include "httpproxy/HttpProxyRequestSplitter.h"
#include "interface/ZVLinkType.h"
#include "linkdecision/LinkInterface.h"

namespace ZVN {

class HttpProxyClient : public toolkit::TcpClient, public HttpProxyRequestSplitter {
public:
    // A response head held beyond this ends the exchange.
    static constexpr size_t kMaxResponseHead = 64 * 1024;

    HttpProxyClient(ZVLINKTYPE type, const std::string &sessionTag, const std::string &linkHost, bool useSsl,
                    std::weak_ptr<HttpProxyContext> context,
                    const std::shared_ptr<toolkit::EventPoller> &poller);

    // Prepares the forwarded request and connects, or reuses the connection
    // when the last exchange left it usable.
    void sendRequest(const p2sp::Parser &request);

    const std::string &getUrl() const { return _url; }
    ZVLinkStatisticsInterface::HTTPTYPE getMethodType() const;
    void clear();
    void clearResponse();

protected:
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    // The request-head step: writes the head when ex is success.
    void onConnect(const toolkit::SockException &ex) override;
    int64_t onRecvHeader(const char *head, size_t len) override;
    void onRecvContent(const char *data, size_t len) override;

    // A connection kept from the last exchange is used again.
    virtual void onConnectReused() { HttpProxyClient::onConnect(toolkit::SockException()); }

    virtual void onResponseHeader(const std::string &status, p2sp::StrCaseMap &headers) = 0;
    virtual void onResponseBody(const std::shared_ptr<toolkit::Buffer> &buf) = 0;
    virtual void onResponseBody(const char *data, size_t len) = 0;
    virtual void onResponseCompleted(const toolkit::SockException &ex) = 0;

    bool _header_intercept = false;
    bool _header_recved = false;
    p2sp::Parser _parser;
    p2sp::StrCaseMap _request_headers;
    int64_t _connect_timeout_ms = 6000;
    std::weak_ptr<HttpProxyContext> _context;
    std::string _session_tag;
    std::string _link_host;
    bool _use_ssl = false;
    int32_t _request_count = 0;
    std::string _method;
    std::string _url;
    std::string _path;
    int64_t _response_len = 0;
    int64_t _request_len = 0;
    bool _head_sent = false;
    bool _response_head_seen = false;
    ZVLINKTYPE _link_type;

    // A request is out and its response has not ended.
    bool _in_exchange = false;
    // The connection may carry the next request.
    bool _reusable = false;

private:
    enum RespState { WAIT_HEAD, BODY, RAW, DONE };

    void processResponse(const char *data, size_t len, const toolkit::Buffer::Ptr *whole);
    void handleHead(const char *head, size_t len);
    void messageEnd();
    void failExchange(const toolkit::SockException &ex);

    RespState _resp_state = WAIT_HEAD;
    HttpBodyTracker _resp_body;
    bool _upgrade_requested = false;
    bool _got_head = false;
    bool _end_pending = false;
    std::string _after_head;
};

} // namespace ZVN
