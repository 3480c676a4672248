// A server-side connection: the object that a TcpServer makes for every
// accepted socket. Subclasses implement onRecv, onError and onManager; all of
// them run on the poller thread that owns the session's socket.
#pragma once

#include <memory>
#include <string>

#include "Network/Socket.h"
#include "Network/SocketHelper.h"
#include "Util/ObjectStatistic.h"

namespace toolkit {

class Server;

// Tags of the live-object counters of sessions.
class TcpSession;
class UdpSession;

class Session : public SocketHelper {
public:
    using Ptr = std::shared_ptr<Session>;

    explicit Session(const Socket::Ptr &sock);
    ~Session() override = default;

    // Told the server that accepted the session, before any data arrives.
    virtual void attachServer(const Server &server) { (void)server; }
    virtual int writeDataBuffer(const char *data, size_t len) {
        (void)data;
        (void)len;
        return 0;
    }

    // "<process-wide counter>-<descriptor>", made on first call and kept.
    std::string getIdentifier() const override;

private:
    mutable std::string m_id;
    // Exactly one of them is set, chosen by the socket's type.
    std::unique_ptr<ObjectStatistic<TcpSession>> m_tcpStatistic;
    std::unique_ptr<ObjectStatistic<UdpSession>> m_udpStatistic;
};

} // namespace toolkit
