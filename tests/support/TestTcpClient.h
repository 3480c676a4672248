// A TCP client class of the kind the WebSocket client templates wrap: its
// connect, error and receive events go to callbacks its owner sets, and a
// test can read back what it saw from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Http/WebSocketClient.h"
#include "Network/TcpClient.h"

namespace testsupport {

// Each event is recorded under m_mtx first and then passed to the owner's callback, so a callback
// that reads the records back finds its own event already there. m_mtx guards the three record
// vectors but not the callbacks, so set those before events can arrive on another thread.
class TestTcpClient : public toolkit::TcpClient {
public:
    using ConnectCB = std::function<void(const toolkit::SockException &)>;
    using RecvCB = std::function<void(const toolkit::Buffer::Ptr &)>;

    // fin and opcode keep false and -1 when the buffer that arrived was not a WebSocket one, which
    // tells plain TCP data from a frame.
    struct Message {
        std::string data;
        bool fin = false;
        int opcode = -1;
    };

    explicit TestTcpClient(const toolkit::EventPoller::Ptr &poller) : toolkit::TcpClient(poller) {}

    void setOnConnect(ConnectCB cb) { m_onConnect = std::move(cb); }
    void setOnError(ConnectCB cb) { m_onError = std::move(cb); }
    void setOnRecv(RecvCB cb) { m_onRecv = std::move(cb); }

    // What arrived so far, copied under the lock.
    std::vector<toolkit::SockException> connects() const {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_connects;
    }
    std::vector<toolkit::SockException> errors() const {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_errors;
    }
    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_messages;
    }
    // Cheaper than messages() in a polling loop, since no payload is copied.
    size_t messageCount() const {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_messages.size();
    }

protected:
    void onConnect(const toolkit::SockException &ex) override {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_connects.push_back(ex);
        }
        // The lock's scope has ended here. std::mutex is not recursive, so a callback that calls
        // connects() or errors() with the lock still held would deadlock.
        if (m_onConnect) {
            m_onConnect(ex);
        }
    }
    void onError(const toolkit::SockException &ex) override {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_errors.push_back(ex);
        }
        if (m_onError) {
            m_onError(ex);
        }
    }
    void onRecv(const toolkit::Buffer::Ptr &buf) override {
        Message msg;
        msg.data = buf->toString();
        // The cast yields null for a buffer that carries no frame information, and then only the
        // bytes are stored.
        if (auto ws = std::dynamic_pointer_cast<p2sp::WebSocketBuffer>(buf)) {
            msg.fin = ws->isFinished();
            msg.opcode = ws->headType();
        }
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_messages.push_back(std::move(msg));
        }
        if (m_onRecv) {
            m_onRecv(buf);
        }
    }
    void onFlush() override {}
    void onManager() override {}

private:
    ConnectCB m_onConnect;
    ConnectCB m_onError;
    RecvCB m_onRecv;
    // Mutable because the const readers have to lock it too.
    mutable std::mutex m_mtx;
    std::vector<toolkit::SockException> m_connects;
    std::vector<toolkit::SockException> m_errors;
    std::vector<Message> m_messages;
};

} // namespace testsupport
