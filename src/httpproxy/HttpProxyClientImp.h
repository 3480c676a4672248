// The forwarding client of the local, relay and DDNS links: TCP, with TLS
// for the relay and DDNS links. Adds the session's callbacks, flow control
// towards the NAS and the byte counts for the link statistics.
//
// Threading: made on the session's poller and used only there.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "Network/TcpClient.h"
#include "httpproxy/HttpProxyClient.h"
#include "httpproxy/HttpProxyClientInterface.h"
#include "linkdecision/LinkInterface.h"

namespace ZVN {

class HttpProxyClientImp : public HttpProxyClientInterface,
                           public toolkit::TcpClientWithSSL<HttpProxyClient> {
public:
    using Ptr = std::shared_ptr<HttpProxyClientImp>;
    // Stop taking body bytes at this many queued towards the NAS; resume below
    // the second figure.
    static constexpr uint64_t kStopQueue = 16384;
    static constexpr uint64_t kResumeQueue = 8192;

    HttpProxyClientImp(ZVLINKTYPE type, const std::string &sessionTag, const std::string &linkHost,
                       bool useSsl, std::weak_ptr<ZVLinkStatisticsInterface> linkStats,
                       std::weak_ptr<HttpProxyContext> context,
                       const std::shared_ptr<toolkit::EventPoller> &poller);
    ~HttpProxyClientImp() override = default;

    void startRequester(const p2sp::Parser &request, const ProxyParam &param) override;
    int64_t sendData(const char *data, int64_t len) override;
    uint64_t getSendQueueSize() override;
    void enableRecv(bool enable) override;
    ZVLINKTYPE getLinkType() override { return _link_type; }

protected:
    void onConnect(const toolkit::SockException &ex) override;
    void onConnectReused() override;
    void onFlush() override;
    void onManager() override;
    void onResponseHeader(const std::string &status, p2sp::StrCaseMap &headers) override;
    void onResponseBody(const std::shared_ptr<toolkit::Buffer> &buf) override;
    void onResponseBody(const char *data, size_t len) override;
    void onResponseCompleted(const toolkit::SockException &ex) override;

private:
    void onConnectStep(const toolkit::SockException &ex, bool reused);
    void installSendResult();
    bool tlsBacklogged();

    std::function<void(const toolkit::SockException &)> _on_connect;
    std::function<void(const std::string &, p2sp::StrCaseMap &)> _on_response_header;
    std::function<void(const char *, size_t)> _on_response_body;
    std::function<void(const std::shared_ptr<toolkit::Buffer> &)> _on_response_buffer;
    std::function<void(const toolkit::SockException &)> _on_response_completed;
    std::function<void(bool)> _on_write_able;
    bool _connected = false;
    std::list<std::shared_ptr<toolkit::Buffer>> _pending;
    const toolkit::Socket *_result_sock = nullptr; // the socket whose send results are counted
    std::weak_ptr<ZVLinkStatisticsInterface> _link_stats;
    uint32_t _file_min_size = 2097152;
    uint64_t _recv_total = 0;
    uint64_t _send_total = 0;
    uint64_t _recv_reported = 0;
    uint64_t _send_reported = 0;
    uint64_t _send_buffer_size = 0;
    bool _white_listed = false;
    bool _long_request = false;
};

} // namespace ZVN
