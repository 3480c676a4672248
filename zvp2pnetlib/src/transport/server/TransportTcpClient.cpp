/*
 * Joins one QUIC stream to one TCP connection, with a packet queue for each direction. The target,
 * the key verdict and the stream may arrive in differing order, so each entry point stores its
 * part and then tries the next step, which does nothing while something is missing. Data is queued
 * first and pushed second; what the other side refuses stays queued until a write or flush
 * callback pushes again and lifts the reader's pause. When either side ends, the state flags are
 * set first and the owning link is told at most once.
 */
#include "transport/server/TransportTcpClient.h"

#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace ZVN {

// The link is kept weakly because it lists its bridges strongly; a strong reference back would
// keep both alive for good.
TransportTcpClient::TransportTcpClient(const std::shared_ptr<toolkit::EventPoller> &poller,
                                       const std::shared_ptr<TcpQuicLinkEvent> &linkEvent)
    : toolkit::TcpClient(poller), m_link_event(linkEvent) {}

TransportTcpClient::Ptr TransportTcpClient::self() {
    return std::static_pointer_cast<TransportTcpClient>(toolkit::TcpClient::shared_from_this());
}

bool TransportTcpClient::init(std::string host, uint32_t port) {
    m_proxy_host = std::move(host);
    m_proxy_port = port;
    if (port > 65535) {
        // Cut to 16 bits it would name another port.
        PrintE("proxy port out of range:%u", port);
        // Remembered because the stream may not exist yet: onCreate then closes it on arrival. For
        // example, 65616 cut to 16 bits would be port 80.
        m_target_refused = true;
        if (m_stream.lock()) {
            closeQuic();
        }
        return false;
    }
    m_target_set = true;
    PrintI("start connect, proxy addr:%s:%u", m_proxy_host.c_str(), m_proxy_port);
    startTcp();
    return true;
}

void TransportTcpClient::onAuth(bool authenticated) {
    m_authenticated = authenticated;
    // Verdict and target may come in either order; whichever arrives second gets past the check in
    // startTcp.
    startTcp();
}

// Nothing reaches the local port before the peer's key is accepted.
void TransportTcpClient::startTcp() {
    if (!m_authenticated || !m_target_set || m_tcp_started || m_quic_closed) {
        return;
    }
    // Set before connecting, so repeated calls of init or onAuth cannot open a second connection.
    m_tcp_started = true;
    startConnect(m_proxy_host, static_cast<uint16_t>(m_proxy_port), kConnectTimeoutSec, 0);
}

void TransportTcpClient::onCreate(std::shared_ptr<ZVUDPStream> stream) {
    if (!stream) {
        return;
    }
    m_stream = stream;
    m_stream_id = stream->getStreamId();
    PrintI("Quic onCreate  streamId: %llu", static_cast<unsigned long long>(m_stream_id));
    if (m_target_refused) {
        closeQuic();
        return;
    }
    // TCP may have connected, and even delivered data, before the stream came. These two calls
    // catch up on the announcement and on the queued packets.
    announceLink();
    pushTcpToQuic();
}

bool TransportTcpClient::onRead(std::shared_ptr<ZVUDPStream> stream,
                                std::shared_ptr<toolkit::Buffer> buffer) {
    if (!m_authenticated) {
        PrintE("quic conn check auth failed.");
        return false;
    }
    if (!buffer || buffer->size() == 0) {
        return true;
    }
    // The packet may wait in the queue after this call returns, so it gets its own copy of the
    // bytes.
    auto copy = toolkit::BufferRaw::create();
    copy->assign(buffer->data(), buffer->size());
    m_quic_recv_list.push_back(copy);
    // Counted with the new packet included: up to four are pushed at once, the fifth pauses the
    // stream. That fifth packet is already queued although false is returned, and it leaves with a
    // later flush or once TCP connects.
    if (m_quic_recv_list.size() < kQuicPauseAt) {
        pushQuicToTcp();
        return true;
    }
    PrintE("quic packet cache:%u", static_cast<unsigned>(m_quic_recv_list.size()));
    if (stream) {
        stream->setEnableRead(false);
    }
    return false;
}

bool TransportTcpClient::onWrite(std::shared_ptr<ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer>) {
    // TCP has ended and nothing is left to deliver, so the stream can end too. This completes the
    // close that onError puts off while data is still waiting.
    if (m_tcp_recv_list.empty() && m_tcp_has_close && (!stream || stream->getCurBufferSpace() == 0)) {
        if (stream) {
            PrintE("QUIC onWrite m_tcp_recv_list.size() == 0 && m_tcp_has_close closeQuic steamId:%llu",
                   static_cast<unsigned long long>(m_stream_id));
        } else {
            PrintE("QUIC onWrite m_tcp_recv_list.size() == 0 && m_tcp_has_close closeQuic");
        }
        closeQuic();
    }
    pushTcpToQuic();
    // Reading stops at five waiting packets and resumes at four or fewer, so the two limits meet
    // without a gap.
    if (m_tcp_recv_list.size() < kQuicPauseAt && getSock() && !m_tcp_has_close) {
        getSock()->enableRecv(true);
    }
    return true;
}

void TransportTcpClient::onClose(std::shared_ptr<ZVUDPStream>) {
    PrintI("TransportTcpClient::onClose XQuic close streamId = %llu",
           static_cast<unsigned long long>(m_stream_id));
    closeTcp();
}

void TransportTcpClient::onConnect(const toolkit::SockException &err) {
    if (err) {
        PrintI("onConnect error 返回信息what:%s", err.what());
        // Set before closeQuic, so that nothing is pushed to a socket that never connected.
        m_tcp_has_close = true;
        closeQuic();
        return;
    }
    m_tcp_connected = true;
    if (m_stream.lock()) {
        PrintI("Tcp onConnect ok steamId:%llu", static_cast<unsigned long long>(m_stream_id));
    } else {
        PrintI("Tcp onConnect ok");
    }
    announceLink();
    pushQuicToTcp();
    // A stream paused while the connect was pending resumes here: the socket
    // took the packets at once, so no flush would follow.
    resumeStreamRead();
}

void TransportTcpClient::onRecv(const toolkit::Buffer::Ptr &buffer) {
    if (!buffer || buffer->size() == 0) {
        return;
    }
    auto copy = toolkit::BufferRaw::create();
    copy->assign(buffer->data(), buffer->size());
    m_tcp_recv_list.push_back(copy);
    pushTcpToQuic();
    // Checked after the push, so only packets the stream did not take count towards the pause.
    if (m_tcp_recv_list.size() > kTcpPauseAbove && getSock()) {
        getSock()->enableRecv(false);
    }
}

void TransportTcpClient::onFlush() {
    pushQuicToTcp();
    resumeStreamRead();
}

void TransportTcpClient::resumeStreamRead() {
    auto stream = m_stream.lock();
    if (m_quic_recv_list.size() < kQuicPauseAt && stream) {
        PrintE("quic setEnableRead true packet cache:%u", static_cast<unsigned>(m_quic_recv_list.size()));
        stream->setEnableRead(true);
    }
}

void TransportTcpClient::onError(const toolkit::SockException &err) {
    m_tcp_has_close = true;
    auto stream = m_stream.lock();
    if (stream) {
        PrintI("TransportTcpClient::onError Tcp close streamId:%llu",
               static_cast<unsigned long long>(m_stream_id));
        // Bytes already read from TCP still belong to the peer, so the stream is closed here only
        // when queue and stream buffer are both empty. Otherwise onWrite closes it after the last
        // of them.
        if (m_tcp_recv_list.empty() && stream->getCurBufferSpace() == 0) {
            closeQuic();
        }
        PrintI("onError 返回信息what:%s steamId:%llu", err.what(),
               static_cast<unsigned long long>(m_stream_id));
    } else {
        PrintI("onError 返回信息what:%s", err.what());
    }
}

void TransportTcpClient::pushTcpToQuic() {
    auto stream = m_stream.lock();
    if (!stream) {
        return;
    }
    while (!m_tcp_recv_list.empty()) {
        // A result of 0 means the stream took nothing. The packet stays at the front, so the order
        // of bytes is kept for the next try.
        if (stream->write(m_tcp_recv_list.front()) == 0) {
            break;
        }
        m_tcp_recv_list.pop_front();
    }
}

void TransportTcpClient::pushQuicToTcp() {
    if (!m_tcp_connected || m_tcp_has_close) {
        return;
    }
    // A socket whose kernel buffer is full counts as refusing: the packets
    // stay here (and the stream pauses) instead of piling up in the socket.
    while (!m_quic_recv_list.empty() && !isSocketBusy()) {
        if (send(m_quic_recv_list.front()) < 1) {
            break;
        }
        m_quic_recv_list.pop_front();
    }
}

void TransportTcpClient::announceLink() {
    // Needs both ends up, and is tried from onCreate and onConnect because either may come last.
    if (m_link_announced || !m_tcp_connected || m_tcp_has_close || !m_stream.lock()) {
        return;
    }
    auto link = m_link_event.lock();
    if (!link) {
        return;
    }
    m_link_announced = true;
    m_link_time = static_cast<int64_t>(toolkit::getCurrentMillisecond());
    link->createLink(self());
    PrintI("connect tcp quic success streamId:%llu", static_cast<unsigned long long>(m_stream_id));
}

void TransportTcpClient::releaseLink() {
    if (auto link = m_link_event.lock()) {
        // Cleared before the call, so a nested or later release finds no link and destroyLink is
        // called once.
        m_link_event.reset();
        link->destroyLink(self());
    }
}

void TransportTcpClient::closeQuic() {
    if (m_quic_closed) {
        return;
    }
    // Set before the stream is closed, so a callback raised by that close cannot enter here again.
    m_quic_closed = true;
    if (auto stream = m_stream.lock()) {
        stream->close();
    }
    m_stream.reset();
    releaseLink();
    uint64_t elapsed =
        m_link_time ? toolkit::getCurrentMillisecond() - static_cast<uint64_t>(m_link_time) : 0;
    PrintW("TransportTcpClient::closeQuic allTm:%llu streamId:%llu", static_cast<unsigned long long>(elapsed),
           static_cast<unsigned long long>(m_stream_id));
}

void TransportTcpClient::closeTcp() {
    // Read before the flag is overwritten: the socket is shut down only if TCP was started and had
    // not already ended by itself.
    bool wasOpen = !m_tcp_has_close;
    m_tcp_has_close = true;
    // The stream has ended: it is not written to any more.
    m_quic_closed = true;
    m_stream.reset();
    if (wasOpen && m_tcp_started) {
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown"));
    }
    releaseLink();
    uint64_t elapsed =
        m_link_time ? toolkit::getCurrentMillisecond() - static_cast<uint64_t>(m_link_time) : 0;
    PrintW("TransportTcpClient::closeTcp allTm:%llu streamId:%llu", static_cast<unsigned long long>(elapsed),
           static_cast<unsigned long long>(m_stream_id));
}

} // namespace ZVN
