// One connection of the desktop client to the agent's local proxy port.
//
// Every request head is checked (strict parse, Host naming the proxy, size)
// and forwarded over a client for the link that is current at that moment;
// its body follows unchanged up to where its framing says it ends, and the
// response comes back with flow control both ways. The next head is read
// once the body has gone out and the response has ended; a pipelined head
// waits. Redirects to the link host are rewritten to the proxy; a relay move
// announced by the relay changes the relay host.
//
// Threading: the session, its socket and its forwarding client all run on
// the session's poller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Http/Parser.h"
#include "Network/Session.h"
#include "httpproxy/HttpBodyTracker.h"
#include "httpproxy/HttpProxyClientInterface.h"
#include "httpproxy/HttpProxyRequestSplitter.h"
#include "interface/ZVLinkType.h"

namespace p2sp {
class QosProxyStatistics;
}

namespace ZVN {

class HttpForwardMgr;

class HttpProxy : public toolkit::Session, public HttpProxyRequestSplitter {
public:
    using Ptr = std::shared_ptr<HttpProxy>;
    // A request head beyond this gets 431.
    static constexpr size_t kMaxRequestHead = 64 * 1024;
    // Stop reading the NAS at this many bytes queued towards the client.
    static constexpr uint64_t kStopQueue = 16384;
    // Response chunks at least this large are written together at the end
    // of the poller's pass.
    static constexpr size_t kCoalesceChunk = 16384;

    explicit HttpProxy(const toolkit::Socket::Ptr &sock);
    ~HttpProxy() override;

    // Needs the session owned by a shared pointer (std::bad_weak_ptr otherwise).
    void setHttpForwardMgr(std::shared_ptr<HttpForwardMgr> &mgr);
    void setQssStatisticsMgr(std::shared_ptr<p2sp::QosProxyStatistics> &stats);

    void attachServer(const toolkit::Server &server) override;
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    void onFlush() override;
    void onManager() override;
    void cleanup();

protected:
    int64_t onRecvHeader(const char *data, size_t len) override;
    void onRecvContent(const char *data, size_t len) override;

private:
    enum State { HEAD, CONNECTING, BODY, WAIT_END, RAW, CLOSING };

    void processInput(const char *data, size_t len);
    void handleHead(const char *data, size_t len);
    void forwardRequest();
    void handleRespHeader(const std::string &status, p2sp::StrCaseMap &headers);
    void handleRespException(const toolkit::SockException &ex);
    void onClientConnected(const toolkit::SockException &ex);
    void resumeHeads();
    void sendData(const char *data, size_t len);
    void sendBuffer(const toolkit::Buffer::Ptr &buf);
    void sendErrorResponse(int code, const std::string &msg);
    // Answers with code and closes once the answer has gone out.
    void reject(int code, const std::string &msg);
    void closeAfterFlush();
    void updateRecv();
    size_t getSendQueueSize();
    void onSendResult(size_t size, bool sent);
    void onSocketFlushed();

    p2sp::Parser _parser;
    int64_t _request_len = 0;
    uint64_t _sent_total = 0;
    uint64_t _recv_total = 0;
    std::atomic<bool> _body_forwarding{false};
    std::atomic<bool> _upgrade{false};
    std::shared_ptr<HttpProxyClientInterface> _client;
    std::shared_ptr<HttpForwardMgr> _forward_mgr;
    std::shared_ptr<p2sp::QosProxyStatistics> _qos_statistics;
    ZVLINKTYPE _link_type = ZVLINK_NONE;
    std::string _session_tag;

    State _state = HEAD;
    HttpBodyTracker _req_body;
    bool _req_close = false;
    bool _upstream_writable = true;
    bool _recv_enabled = true;
    bool _close_on_flush = false;
    bool _head_taken = false;
    bool _flush_posted = false;
    uint64_t _exchange_relayed = 0;
    std::string _after_head; // bytes that came with the head
    std::string _pending_in; // bytes of the next request, waiting
};

} // namespace ZVN
