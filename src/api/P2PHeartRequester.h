// What the P2P heartbeat needs of a P2P link: an HTTP requester whose
// requests travel over the link's connection. The QUIC connection implements
// P2PHeartConnection; tests use a fake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Http/Parser.h"
#include "Network/SockException.h"
#include "Poller/EventPoller.h"

namespace ZVN {

// One HTTP requester over a P2P connection; serves successive requests.
// Its work and callbacks run on the poller it was made with.
class P2PHeartRequester {
public:
    using Result = std::function<void(const toolkit::SockException &ex, const p2sp::Parser &response)>;
    virtual ~P2PHeartRequester() = default;

    virtual void setMethod(std::string method) = 0;
    virtual void addHeader(std::string key, std::string value, bool force = false) = 0;
    // The callback gets the error (code 0 on success) and the reply once.
    virtual void startRequester(const std::string &url, const Result &callback, float timeoutSeconds) = 0;
};

class P2PHeartConnection {
public:
    virtual ~P2PHeartConnection() = default;

    // True while the connection is established and usable.
    virtual bool isLive() = 0;
    // A new requester on this connection, working on poller.
    virtual std::shared_ptr<P2PHeartRequester> createRequester(const toolkit::EventPoller::Ptr &poller) = 0;
};

} // namespace ZVN
