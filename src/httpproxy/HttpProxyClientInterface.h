// One forwarded request, over whatever link carries it, and the callbacks
// that the proxy session hands it. Every client calls them on its poller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Http/Parser.h"
#include "Network/Buffer.h"
#include "Network/SockException.h"
#include "interface/ZVLinkType.h"

namespace ZVN {

struct ProxyParam {
    // A redirect head (status "302" with a Location): the receiver may change
    // the headers and writes the head itself.
    std::function<void(const std::string &status, p2sp::StrCaseMap &headers)> onResponseHeader;
    // Every response byte meant for the desktop client, in order.
    std::function<void(const char *data, size_t len)> onResponseBody;
    // Optional: a received buffer that goes to the client whole, handed over
    // as it is so that it is queued without a copy (the receive side never
    // writes into a buffer that is still held). Without it, onResponseBody.
    std::function<void(const std::shared_ptr<toolkit::Buffer> &buf)> onResponseBuffer;
    // Once per request: code 0 when the response ended at its own framing and
    // the connection stays usable; any other code ends the exchange with the
    // connection (1 end of stream, failures).
    std::function<void(const toolkit::SockException &ex)> onResponseCompleted;
    // Once per request, when the connection is up and the head handed over.
    std::function<void(const toolkit::SockException &ex)> onConnect;
    // false: stop giving body bytes; true: give them again.
    std::function<void(bool enable)> onWriteAble;
};

class HttpProxyClientInterface {
public:
    virtual void startRequester(const p2sp::Parser &request, const ProxyParam &param) = 0;
    // Request body bytes (0: a NUL-terminated text); bytes accepted, or
    // negative when the socket refused them.
    virtual int64_t sendData(const char *data, int64_t len) = 0;
    // Request bytes accepted and not yet written to the network.
    virtual uint64_t getSendQueueSize() = 0;
    virtual void enableRecv(bool enable) = 0;
    virtual ZVLINKTYPE getLinkType() = 0;

protected:
    // Owned by shared pointers made for the concrete type.
    ~HttpProxyClientInterface() = default;
};

} // namespace ZVN
