// The forwarding client of the P2P link: one request per QUIC stream of the
// link (a held stream serves the session's next requests). The request goes
// out as the desktop client sent it; the NAS's response, head included,
// comes back byte for byte. The end of each response is found from its
// framing, so the session can send its next request on the same client.
//
// Threading: made on the session's poller and used only there; the stream's
// callbacks post to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Http/Parser.h"
#include "httpproxy/HttpBodyTracker.h"
#include "httpproxy/HttpProxyClientInterface.h"
#include "httpproxy/HttpProxyContext.h"
#include "httpproxy/HttpProxyRequestSplitter.h"
#include "linkdecision/LinkInterface.h"
#include "transport/client/XquicProxyClient.h"

namespace ZVN {

class XquicProxyClientImp : public HttpProxyClientInterface,
                            public XquicProxyClient,
                            public HttpProxyRequestSplitter {
public:
    using Ptr = std::shared_ptr<XquicProxyClientImp>;

    // useSsl and linkStats are taken for the shape of the TCP client and not
    // used: no TLS on the stream, no byte counts on the link object.
    XquicProxyClientImp(std::weak_ptr<ZVUDPConnection> connection, ZVLINKTYPE type, const std::string &tag,
                        const std::string &host, bool useSsl,
                        std::weak_ptr<ZVLinkStatisticsInterface> linkStats,
                        std::weak_ptr<HttpProxyContext> context,
                        const std::shared_ptr<toolkit::EventPoller> &poller);
    ~XquicProxyClientImp() override = default;

    // A client of the P2P link (type 4) in the argument order of the forward
    // manager's client maker.
    static std::shared_ptr<HttpProxyClientInterface>
    create(const std::weak_ptr<ZVUDPConnection> &connection, const std::string &tag, const std::string &host,
           const std::weak_ptr<ZVLinkStatisticsInterface> &stats,
           const std::weak_ptr<HttpProxyContext> &context,
           const std::shared_ptr<toolkit::EventPoller> &poller);

    // HttpProxyClientInterface
    void startRequester(const p2sp::Parser &request, const ProxyParam &param) override;
    int64_t sendData(const char *data, int64_t len) override;
    uint64_t getSendQueueSize() override { return getSendBufferSize(); }
    void enableRecv(bool enable) override { XquicProxyClient::enableRecv(enable); }
    ZVLINKTYPE getLinkType() override { return m_link_type; }

    // The stream level of a request URL under the context's four lists.
    static ZV_STREAM_LEVEL levelOf(const P2PAccessConfig &config, const std::string &fullUrl);

protected:
    // XquicProxyClient
    void onRecv(const std::shared_ptr<toolkit::Buffer> &buffer) override;
    void onError(const toolkit::SockException &ex) override;
    void onConnect(const toolkit::SockException &ex) override;
    void onWriteAble(bool writable) override;

    // HttpProxyRequestSplitter
    int64_t onRecvHeader(const char *head, size_t len) override;
    void onRecvContent(const char *data, size_t len) override;

private:
    void trackBody(const char *data, size_t len);
    void responseEnded();

    std::function<void(const toolkit::SockException &)> m_on_connect;
    std::function<void(const std::string &, p2sp::StrCaseMap &)> m_on_header;
    std::function<void(const char *, size_t)> m_on_body;
    std::function<void(const std::shared_ptr<toolkit::Buffer> &)> m_on_buffer;
    std::function<void(const toolkit::SockException &)> m_on_error;
    std::function<void(bool)> m_on_write_able;
    p2sp::Parser m_response;
    int64_t m_content_length = -1;
    bool m_head_received = false;
    bool m_connected = false;
    std::shared_ptr<toolkit::Buffer> m_pending_body;
    std::string m_tag;
    std::string m_host;
    p2sp::StrCaseMap m_request_headers;
    std::string m_method;
    std::string m_full_url;
    std::string m_path;
    ZVLINKTYPE m_link_type;
    std::weak_ptr<HttpProxyContext> m_context;
    // Where the response ends, so that the stream can carry the next one.
    HttpBodyTracker m_body;
    bool m_in_exchange = false;
    // While the buffer that carries the head is split: how much of it to relay.
    bool m_in_first = false;
    size_t m_relay_limit = 0;
};

} // namespace ZVN
