// Runs an ordinary TCP client class over a WebSocket connection (RFC 6455,
// version 13). The class keeps calling its own send and receiving its own
// onConnect, onError and onRecv; underneath, every buffer it sends becomes one
// masked frame and every message received arrives as one WebSocketBuffer.
//
//   WebSocketClient<ClientType, DataType, useWSS>  what the user creates; its
//       startConnect opens "ws://" (or "wss://") instead of a TCP connection
//   HttpWsClient<ClientType, DataType>  the real connection: the upgrade
//       handshake as an HTTP request, then framing and deframing
//   ClientTypeImp<ClientType, DataType>  ClientType with its send intercepted
//
// ClientType is a toolkit::TcpClient subclass constructed from an event
// poller (the delegate). DataType is the opcode of every data frame sent
// (WebSocketHeader::BINARY or TEXT).
//
// Threading: everything runs on the delegate's poller thread, which the
// connection takes as its own; the delegate's send must be called there too,
// since one frame is written as several socket sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <strings.h>
#include <sys/types.h>

#include "Http/HttpClient.h"
#include "Http/WebSocketHandshake.h"
#include "Http/WebSocketSplitter.h"
#include "Network/Buffer.h"
#include "Util/TimeTicker.h"

namespace p2sp {

// One received message as the delegate sees it: the payload, with the fin
// flag and opcode of the frame that completed it (CONTINUATION for the end of
// a fragmented message).
class WebSocketBuffer : public toolkit::BufferOffset<std::string> {
public:
    using Ptr = std::shared_ptr<WebSocketBuffer>;

    WebSocketBuffer(WebSocketHeader::Type type, bool fin, std::string payload)
        : toolkit::BufferOffset<std::string>(std::move(payload)), m_fin(fin), m_type(type) {}

    WebSocketHeader::Type headType() const { return m_type; }
    bool isFinished() const { return m_fin; }

private:
    bool m_fin;
    WebSocketHeader::Type m_type;
};

template <typename ClientType, int DataType> class HttpWsClient;

// ClientType with a hook in front of its send.
template <typename ClientType, int DataType> class ClientTypeImp : public ClientType {
public:
    using Ptr = std::shared_ptr<ClientTypeImp>;
    // Takes the buffer; returns the byte count to report (-1: not sent).
    using onBeforeSendCB = std::function<ssize_t(const toolkit::Buffer::Ptr &)>;

    template <typename... ArgsType>
    explicit ClientTypeImp(ArgsType &&...args) : ClientType(std::forward<ArgsType>(args)...) {}
    ~ClientTypeImp() override = default;

    using ClientType::send;
    // With the hook set, what the hook returns; otherwise the socket's send
    // (-1 without a socket).
    ssize_t send(toolkit::Buffer::Ptr buf) override {
        if (m_onBeforeSendCB) {
            return m_onBeforeSendCB(buf);
        }
        return ClientType::send(std::move(buf));
    }

    void setOnBeforeSendCB(onBeforeSendCB cb) { m_onBeforeSendCB = std::move(cb); }

private:
    // The connection raises the delegate's own (possibly protected) events.
    friend class HttpWsClient<ClientType, DataType>;

    onBeforeSendCB m_onBeforeSendCB;
};

template <typename ClientType, int DataType>
class HttpWsClient : public HttpClientImp, public WebSocketSplitter {
public:
    using Ptr = std::shared_ptr<HttpWsClient>;
    using Delegate = ClientTypeImp<ClientType, DataType>;

    // Silence longer than this sends pings, longer than the second limit ends
    // the connection (milliseconds).
    static constexpr uint64_t kPingAfterMs = 10000;
    static constexpr uint64_t kTimeoutAfterMs = 30000;
    // A fragmented message is handed on in pieces once this much has gathered.
    static constexpr size_t kMaxCacheSize = 4 * 1024 * 1024;

    explicit HttpWsClient(const std::shared_ptr<Delegate> &delegate)
        : HttpClientImp(delegate->getPoller()), m_Sec_WebSocket_Key(makeWebSocketKey()),
          m_weak_delegate(delegate) {}
    ~HttpWsClient() override = default;

    // Starts the upgrade request. Throws what the HTTP client throws for a
    // URL it cannot use (scheme, host, a port above 65535).
    void startWsClient(const std::string &ws_url, float timeout_sec,
                       const std::unordered_map<std::string, std::string> &headers) {
        std::string http_url = webSocketHttpUrl(ws_url);
        setMethod("GET");
        addHeader("Upgrade", "websocket");
        addHeader("Connection", "Upgrade");
        addHeader("Sec-WebSocket-Version", "13");
        addHeader("Sec-WebSocket-Key", m_Sec_WebSocket_Key);
        for (auto &pr : headers) {
            addHeader(pr.first, pr.second);
        }
        m_onRecv = nullptr;
        setHeaderTimeout(static_cast<size_t>(timeout_sec * 1000));
        sendRequest(http_url);
    }

    // A CLOSE frame without payload when connected.
    void closeWsClient() {
        if (m_onRecv) {
            sendControl(CLOSE, nullptr);
        }
    }

protected:
    void onConnect(const toolkit::SockException &ex) override {
        if (ex) {
            onWebSocketException(ex);
            return;
        }
        HttpClientImp::onConnect(ex);
    }

    void onError(const toolkit::SockException &ex) override { onWebSocketException(ex); }

    void onResponseHeader(const std::string &status, const StrCaseMap &headers) override {
        if (status != "101") {
            shutdown(toolkit::SockException(toolkit::Err_shutdown, "bad http status code:" + status));
            return;
        }
        // The first field of that name; its value compared exactly.
        auto it = headers.lower_bound("Sec-WebSocket-Accept");
        if (it != headers.end() && strcasecmp(it->first.c_str(), "Sec-WebSocket-Accept") == 0 &&
            it->second == makeWebSocketAccept(m_Sec_WebSocket_Key)) {
            onWebSocketException(toolkit::SockException());
            // Without a length or a coding every further byte is body: the
            // frame stream, as it arrives.
            response().getHeader().erase("Content-Length");
            response().getHeader().erase("Transfer-Encoding");
            return;
        }
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "Sec-WebSocket-Accept mismatch"));
    }

    void onResponseBody(const char *data, size_t len) override {
        if (m_onRecv) {
            m_onRecv(data, len);
        }
    }

    void onResponseCompleted(const toolkit::SockException &) override {}

    void onFlush() override {
        if (m_onRecv) {
            if (auto delegate = m_weak_delegate.lock()) {
                delegate->onFlush();
            }
            return;
        }
        HttpClientImp::onFlush();
    }

    void onManager() override {
        if (!m_onRecv) {
            // Header time-out of the handshake.
            HttpClientImp::onManager();
            return;
        }
        if (auto delegate = m_weak_delegate.lock()) {
            delegate->onManager();
        }
        auto silence = m_recv_ticker.elapsedTime();
        if (silence > kTimeoutAfterMs) {
            shutdown(toolkit::SockException(toolkit::Err_timeout, "websocket timeout"));
        } else if (silence > kPingAfterMs) {
            sendControl(PING, nullptr);
        }
    }

    void onWebSocketDecodeHeader(const WebSocketHeader &) override { m_payload_section.clear(); }

    void onWebSocketDecodePayload(const WebSocketHeader &, const uint8_t *data, size_t len, size_t) override {
        m_payload_section.append(reinterpret_cast<const char *>(data), len);
    }

    void onWebSocketDecodeComplete(const WebSocketHeader &header) override {
        if (!m_onRecv) {
            // Frames behind one that ended the connection (the delegate shut
            // it down while a received block was being decoded) are dropped.
            m_payload_section.clear();
            return;
        }
        m_recv_ticker.resetTime();
        switch (header.opcode) {
        case CONTINUATION:
        case TEXT:
        case BINARY:
            if (!header.fin) {
                m_payload_cache.append(m_payload_section);
                if (m_payload_cache.size() >= kMaxCacheSize) {
                    deliver(header, std::move(m_payload_cache));
                    m_payload_cache.clear();
                }
            } else if (m_payload_cache.empty()) {
                deliver(header, std::move(m_payload_section));
            } else {
                m_payload_cache.append(m_payload_section);
                deliver(header, std::move(m_payload_cache));
                m_payload_cache.clear();
            }
            break;
        case CLOSE:
            // The server's status code is not echoed.
            sendControl(CLOSE, nullptr);
            shutdown(toolkit::SockException(toolkit::Err_eof, "websocket server close the connection"));
            break;
        case PING:
            sendControl(PONG, std::make_shared<toolkit::BufferOffset<std::string>>(m_payload_section));
            break;
        default:
            break;
        }
        m_payload_section.clear();
    }

    void onWebSocketDecodeError(const WebSocketHeader &header, uint16_t code,
                                const std::string &reason) override {
        WebSocketSplitter::onWebSocketDecodeError(header, code, reason);
        sendControl(CLOSE,
                    std::make_shared<toolkit::BufferOffset<std::string>>(makeWebSocketClosePayload(code)));
        shutdown(toolkit::SockException(toolkit::Err_shutdown, reason));
    }

    void onWebSocketEncodeData(toolkit::Buffer::Ptr buffer) override {
        if (HttpClientImp::send(std::move(buffer)) < 0) {
            m_send_failed = true;
        }
    }

private:
    // The single place where the handshake's outcome and every later error
    // become events of the delegate.
    void onWebSocketException(const toolkit::SockException &ex) {
        if (!ex) {
            if (auto delegate = m_weak_delegate.lock()) {
                std::weak_ptr<HttpWsClient> weak_self =
                    std::static_pointer_cast<HttpWsClient>(HttpClientImp::shared_from_this());
                delegate->setOnBeforeSendCB([weak_self](const toolkit::Buffer::Ptr &buf) -> ssize_t {
                    auto strong_self = weak_self.lock();
                    if (!strong_self || !strong_self->m_onRecv) {
                        // Replaced by a newer connection whose handshake is
                        // not done, or closed: the data is dropped, and said
                        // to be.
                        return -1;
                    }
                    return strong_self->sendFrame(static_cast<Type>(DataType), buf);
                });
                delegate->setSock(getSock());
                delegate->onConnect(ex);
            }
            std::weak_ptr<HttpWsClient> weak_self =
                std::static_pointer_cast<HttpWsClient>(HttpClientImp::shared_from_this());
            m_onRecv = [weak_self](const char *data, size_t len) {
                // A delegate event may release this connection: keep it alive
                // until the received bytes are decoded.
                auto strong_self = weak_self.lock();
                if (!strong_self) {
                    return;
                }
                // Received bytes are our own buffer; masked payload is
                // unmasked where it lies.
                strong_self->decode(reinterpret_cast<uint8_t *>(const_cast<char *>(data)), len);
            };
            return;
        }
        releaseSocketLater();
        if (m_onRecv) {
            m_onRecv = nullptr;
            if (auto delegate = m_weak_delegate.lock()) {
                delegate->onError(ex);
            }
            return;
        }
        if (auto delegate = m_weak_delegate.lock()) {
            delegate->onConnect(ex);
        }
    }

    // An ended socket keeps its descriptor while referenced, and the peer
    // would wait for its own time-out to see the connection go: once the
    // error has been handled, this connection and the delegate let go of it,
    // unless a new connection replaced it in between.
    void releaseSocketLater() {
        std::weak_ptr<toolkit::Socket> weak_sock = getSock();
        std::weak_ptr<HttpWsClient> weak_self =
            std::static_pointer_cast<HttpWsClient>(HttpClientImp::shared_from_this());
        std::weak_ptr<Delegate> weak_delegate = m_weak_delegate;
        getPoller()->async(
            [weak_sock, weak_self, weak_delegate]() {
                auto sock = weak_sock.lock();
                if (!sock) {
                    return;
                }
                if (auto strong_self = weak_self.lock()) {
                    if (strong_self->getSock() == sock) {
                        strong_self->setSock(nullptr);
                    }
                }
                if (auto delegate = weak_delegate.lock()) {
                    if (delegate->getSock() == sock) {
                        delegate->setSock(nullptr);
                    }
                }
            },
            false);
    }

    // One frame with fin set and a fresh mask; -1 when the socket refused
    // any part of it, else the payload size.
    ssize_t sendFrame(Type opcode, const toolkit::Buffer::Ptr &buf) {
        WebSocketHeader header;
        header.fin = true;
        header.reserved = 0;
        header.opcode = opcode;
        header.mask_flag = true;
        m_send_failed = false;
        encode(header, buf);
        if (m_send_failed) {
            return -1;
        }
        return buf ? static_cast<ssize_t>(buf->size()) : 0;
    }

    void sendControl(Type opcode, const toolkit::Buffer::Ptr &payload) { sendFrame(opcode, payload); }

    void deliver(const WebSocketHeader &header, std::string payload) {
        if (auto delegate = m_weak_delegate.lock()) {
            toolkit::Buffer::Ptr buf =
                std::make_shared<WebSocketBuffer>(header.opcode, header.fin, std::move(payload));
            delegate->onRecv(buf);
        }
    }

    std::string m_Sec_WebSocket_Key;
    // Set once the handshake succeeded; its presence is the connected state.
    std::function<void(const char *data, size_t len)> m_onRecv;
    std::weak_ptr<Delegate> m_weak_delegate;
    std::string m_payload_section;
    std::string m_payload_cache;
    toolkit::Ticker m_recv_ticker;
    bool m_send_failed = false;
};

template <typename ClientType, int DataType = WebSocketHeader::TEXT, bool useWSS = false>
class WebSocketClient : public ClientTypeImp<ClientType, DataType> {
public:
    using Ptr = std::shared_ptr<WebSocketClient>;

    template <typename... ArgsType>
    explicit WebSocketClient(ArgsType &&...args)
        : ClientTypeImp<ClientType, DataType>(std::forward<ArgsType>(args)...) {}

    // A connected client says goodbye with a CLOSE frame.
    ~WebSocketClient() override {
        if (m_wsClient) {
            m_wsClient->closeWsClient();
            m_wsClient.reset();
        }
    }

    // Opens "ws(s)://host:port/"; the outcome comes to onConnect. local_port
    // is not used.
    void startConnect(const std::string &host, uint16_t port, float timeout_sec = 3,
                      uint16_t local_port = 0) override {
        (void)local_port;
        startWebSocket(makeWebSocketUrl(host, port, useWSS), timeout_sec);
    }

    // Opens the WebSocket at ws_url, replacing any earlier connection. A URL
    // the HTTP client refuses (scheme, host, a port above 65535) is reported
    // to onConnect like any other failure.
    void startWebSocket(const std::string &ws_url, float timeout_sec = 3) {
        auto strong_self = std::static_pointer_cast<WebSocketClient>(this->shared_from_this());
        // The old connection ends here; its socket is not kept open by us.
        m_wsClient.reset();
        this->setSock(nullptr);
        m_wsClient = std::make_shared<HttpWsClient<ClientType, DataType>>(strong_self);
        std::weak_ptr<WebSocketClient> weak_self = strong_self;
        // Sockets are made the delegate's way; a connection that outlives
        // its delegate (a redirect after it went) gets a plain one.
        m_wsClient->setOnCreateSocket([weak_self](const toolkit::EventPoller::Ptr &poller) {
            auto strong_self = weak_self.lock();
            return strong_self ? strong_self->createSocket() : toolkit::Socket::createSocket(poller, true);
        });
        try {
            m_wsClient->startWsClient(ws_url, timeout_sec, m_header);
        } catch (std::exception &ex) {
            m_wsClient.reset();
            toolkit::SockException err(toolkit::Err_other, ex.what());
            this->getPoller()->async(
                [weak_self, err]() {
                    if (auto strong_self = weak_self.lock()) {
                        strong_self->onConnect(err);
                    }
                },
                false);
        }
    }

    // Sets or replaces one extra field of later upgrade requests.
    void setWSHeader(const std::string &key, const std::string &value) { m_header[key] = value; }

private:
    std::unordered_map<std::string, std::string> m_header;
    std::shared_ptr<HttpWsClient<ClientType, DataType>> m_wsClient;
};

} // namespace p2sp
