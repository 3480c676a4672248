/*
 * Passes the socket events of accepted TCP sessions on to a derived class and loads the server's
 * TLS certificates. Send results add up to a count of written bytes, from which the queue length
 * is worked out and readiness to send is signalled. The rate-controlled variant adds a byte window
 * for each direction, which pauses traffic when used up and resumes it from a callback.
 * setOnSendResult must have been called on a session, or no written bytes are counted.
 */
#include "transport/server/ZVTcpServer.h"

#include "Network/SSLInitor.h"
#include "Util/SpdLogStream.h"

namespace ZVN {

int64_t ZVTcpSession::send(std::shared_ptr<toolkit::Buffer> buffer) {
    // Looks at the queue before this buffer joins it: 16383 bytes pass silently, 16384 signal not
    // ready. The signal is only advice, as the buffer is sent either way.
    if (getQueueSize() > kQueueHigh) {
        onSendReady(false);
    }
    return toolkit::Session::send(std::move(buffer));
}

uint64_t ZVTcpSession::getQueueSize() {
    return queuedBytes(getSock(), m_bytes_written);
}

bool ZVTcpSession::isBusy() const {
    return socketBusy(getSock());
}

void ZVTcpSession::countWritten(uint64_t bytes) {
    m_bytes_written += bytes;
    // Ready is signalled below 8192, well under the high mark of 16383, so a queue hovering near
    // one limit does not flip the signal with each buffer. A missing socket counts as an empty
    // queue.
    if (!getSock() || getQueueSize() < kQueueLow) {
        onSendReady(true);
    }
}

void ZVTcpSession::setOnSendResult() {
    if (!getSock()) {
        return;
    }
    // The session holds the socket and the socket holds this callback, so a strong capture would
    // keep both alive.
    std::weak_ptr<ZVTcpSession> weak = std::static_pointer_cast<ZVTcpSession>(shared_from_this());
    getSock()->setOnSendResult([weak](const toolkit::Buffer::Ptr &buffer, bool sent) {
        auto strong = weak.lock();
        if (strong && sent && buffer) {
            // Counted before the notification, so onDataWrote sees an up-to-date queue size.
            strong->countWritten(buffer->size());
            strong->onDataWrote(buffer->size());
        }
    });
}

void ZVTcpSession::onRecv(const toolkit::Buffer::Ptr &buffer) {
    onDataRecv(buffer);
}

void ZVTcpSession::onError(const toolkit::SockException &err) {
    onDisconnected(err);
    PrintI("tcp-session disconnected  %s", err ? err.what() : "success");
}

std::weak_ptr<ZVTcpSessionWithRateControl> ZVTcpSessionWithRateControl::weakSelf() {
    return std::static_pointer_cast<ZVTcpSessionWithRateControl>(shared_from_this());
}

void ZVTcpSessionWithRateControl::setOnSendResult() {
    if (!getSock()) {
        return;
    }
    auto weak = weakSelf();
    getSock()->setOnSendResult([weak](const toolkit::Buffer::Ptr &buffer, bool sent) {
        auto strong = weak.lock();
        if (strong && sent && buffer) {
            strong->countWritten(buffer->size());
            strong->onDataWroteWithReentrantCallCheck(buffer->size());
        }
    });
}

void ZVTcpSessionWithRateControl::onRecv(const toolkit::Buffer::Ptr &buffer) {
    onDataRecv(buffer);
    auto weak = weakSelf();
    // The data is delivered first and charged to the window afterwards, so a pause affects later
    // reads and not this buffer.
    m_recv_window.onRecv(m_budget, buffer ? buffer->size() : 0, getSock(), getPoller(), [weak]() {
        if (auto strong = weak.lock()) {
            strong->m_recv_window.restart();
            if (strong->getSock()) {
                strong->getSock()->enableRecv(true);
            }
        }
    });
}

int64_t ZVTcpSessionWithRateControl::send(std::shared_ptr<toolkit::Buffer> buffer) {
    // Read before the buffer is moved away in the next line.
    size_t size = buffer ? buffer->size() : 0;
    int64_t ret = toolkit::Session::send(std::move(buffer));
    // A failed or empty send uses up none of the budget.
    if (ret <= 0) {
        return ret;
    }
    auto weak = weakSelf();
    if (m_send_window.onSent(m_budget, size, getPoller(), [weak]() {
            if (auto strong = weak.lock()) {
                strong->m_send_window.restart();
                strong->onSendReady(true);
                // Zero bytes: it wakes a waiting writer without claiming that anything more was
                // written.
                strong->onDataWroteWithReentrantCallCheck(0);
            }
        })) {
        onSendReady(false);
    }
    return ret;
}

void ZVTcpSessionWithRateControl::onDataWroteWithReentrantCallCheck(uint64_t bytes) {
    auto weak = weakSelf();
    reportDataWritten(getPoller(), [weak, bytes]() {
        if (auto strong = weak.lock()) {
            strong->onDataWrote(bytes);
        }
    });
}

bool ZVTcpServer::initSSL(const std::string &certificate, const std::string &trustCertificate,
                          bool ignoreInvalid, bool isFile) {
    m_ssl = true;
    auto &initor = toolkit::SSL_Initor::Instance();
    if (!initor.loadCertificate(certificate, true, "", isFile, true)) {
        PrintE("ZVTcpServer load certificate failed!");
        return false;
    }
    if (!initor.trustCertificate(trustCertificate, true, "", isFile)) {
        PrintE("ZVTcpServer load trustCertificate failed!");
        return false;
    }
    // The server role's own policy: the checks of this process's TLS clients
    // stay on whatever the server accepts.
    initor.ignoreInvalidCertificate(ignoreInvalid, true);
    PrintI("ZVTcpServer init SSL success!");
    return true;
}

} // namespace ZVN
