/*
 * Turns the toolkit's TCP socket events into the hooks of a derived class and tells it when to
 * hold back and when to send again. The plain client judges this by the send queue, comparing what
 * the socket took with m_bytes_written, which the send-result callback set in onConnect keeps up.
 * The rate-controlled client uses two byte windows instead, whose delayed callbacks reopen reading
 * or sending. Callbacks hold the client weakly, so a pending one does not keep it alive.
 */
#include "transport/client/ZVTcpClient.h"

#include "Util/SpdLogStream.h"

namespace ZVN {

void ZVTcpClient::startConnect(const std::string &host, uint16_t port, float timeoutSec, uint16_t localPort) {
    if (alive() && getSock() && getSock()->alive()) {
        PrintI("tcp-session already connected %s", m_tag.c_str());
        return;
    }
    // The count belongs to one connection: 5000 left from an old one against a new total of 3000
    // would make queuedBytes return 0.
    m_bytes_written = 0;
    PrintD("tcp-session onConnect %s", m_tag.c_str());
    toolkit::TcpClient::startConnect(host, port, timeoutSec, localPort);
}

int64_t ZVTcpClient::send(std::shared_ptr<toolkit::Buffer> buffer) {
    // Looks at the queue before this buffer is added, and only advises: at 16384 queued bytes the
    // hook hears false, yet the buffer is still passed on.
    if (getQueueSize() > kQueueHigh) {
        onSendReady(false);
    }
    return toolkit::TcpClient::send(std::move(buffer));
}

uint64_t ZVTcpClient::getQueueSize() {
    return queuedBytes(getSock(), m_bytes_written);
}

bool ZVTcpClient::isBusy() const {
    return socketBusy(getSock());
}

bool ZVTcpClient::getEnableRecv() const {
    return getSock() && getSock()->getEnableRecv();
}

void ZVTcpClient::setEnableRecv(bool enable) {
    if (getSock()) {
        getSock()->enableRecv(enable);
    }
}

void ZVTcpClient::onConnect(const toolkit::SockException &err) {
    PrintI("tcp-session connected %s %s", m_tag.c_str(), err ? err.what() : "success");
    if (auto &sock = getSock()) {
        std::weak_ptr<ZVTcpClient> weak = std::static_pointer_cast<ZVTcpClient>(shared_from_this());
        sock->setOnSendResult([weak](const toolkit::Buffer::Ptr &buffer, bool sent) {
            auto strong = weak.lock();
            if (!strong || !sent || !buffer) {
                return;
            }
            // Counted first, so the queue size below includes this write: 20000 taken and 12000
            // written leave 8000, under kQueueLow, and sending is reported ready. From 8192 to
            // 16383 nothing is reported, which keeps the state from flapping.
            strong->m_bytes_written += buffer->size();
            if (strong->getQueueSize() < kQueueLow) {
                strong->onSendReady(true);
            }
            strong->onDataWrote(buffer->size());
        });
    }
    onConnected();
}

void ZVTcpClient::onRecv(const toolkit::Buffer::Ptr &buffer) {
    onDataRecv(buffer);
}

void ZVTcpClient::onError(const toolkit::SockException &err) {
    // Both code and text must match; another error with code 255 reaches the owner unchanged.
    if (err.getErrCode() == kTlsErrorCode && std::string(err.what()).find("TLS error") != std::string::npos) {
        onDisconnected(kTlsDisconnectCode);
        return;
    }
    PrintT("tcp-session disconnected %s %s", m_tag.c_str(), err.what());
    onDisconnected(err.getErrCode());
}

std::weak_ptr<ZVTcpClientWithRateControl> ZVTcpClientWithRateControl::weakSelf() {
    return std::static_pointer_cast<ZVTcpClientWithRateControl>(shared_from_this());
}

void ZVTcpClientWithRateControl::onConnect(const toolkit::SockException &) {
    if (auto &sock = getSock()) {
        auto weak = weakSelf();
        sock->setOnSendResult([weak](const toolkit::Buffer::Ptr &buffer, bool sent) {
            auto strong = weak.lock();
            if (strong && sent && buffer) {
                strong->onDataWroteWithReentrantCallCheck(buffer->size());
            }
        });
    }
    onConnected();
}

void ZVTcpClientWithRateControl::onRecv(const toolkit::Buffer::Ptr &buffer) {
    onDataRecv(buffer);
    auto weak = weakSelf();
    m_recv_window.onRecv(m_budget, buffer ? buffer->size() : 0, getSock(), getPoller(), [weak]() {
        if (auto strong = weak.lock()) {
            // Restart comes first, so bytes read after reading resumes count against a fresh
            // window.
            strong->m_recv_window.restart();
            strong->setEnableRecv(true);
        }
    });
}

int64_t ZVTcpClientWithRateControl::send(std::shared_ptr<toolkit::Buffer> buffer) {
    // Taken before the move below empties buffer.
    size_t size = buffer ? buffer->size() : 0;
    int64_t ret = toolkit::TcpClient::send(std::move(buffer));
    if (ret <= 0) {
        return ret;
    }
    auto weak = weakSelf();
    bool paused = m_send_window.onSent(m_budget, size, getPoller(), [weak]() {
        if (auto strong = weak.lock()) {
            // Must precede onSendReady(true): a derived class may send from that hook, and with
            // paused still set those bytes could use up the budget without a new pause.
            strong->m_send_window.restart();
            strong->onSendReady(true);
            strong->onDataWroteWithReentrantCallCheck(0);
        }
    });
    if (paused) {
        onSendReady(false);
    }
    return ret;
}

void ZVTcpClientWithRateControl::onDataWroteWithReentrantCallCheck(uint64_t bytes) {
    auto weak = weakSelf();
    reportDataWritten(getPoller(), [weak, bytes]() {
        if (auto strong = weak.lock()) {
            strong->onDataWrote(bytes);
        }
    });
}

} // namespace ZVN
