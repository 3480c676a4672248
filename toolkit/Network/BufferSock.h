#pragma once

#include <sys/socket.h>

#include "Network/Buffer.h"

namespace toolkit {

// A buffer travelling with its UDP destination. Its bytes are the wrapped
// buffer's; the address is read when the datagram is sent.
class BufferSock : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferSock>;

    // With an address, a length of 0 means the length of its family (16 for
    // IPv4, 28 for IPv6); a length beyond a sockaddr_storage is cut to it.
    // Without one the length stays 0 and the datagram goes to the connected
    // peer.
    BufferSock(Buffer::Ptr buffer, const struct sockaddr *addr = nullptr, int addr_len = 0);
    ~BufferSock() override = default;

    char *data() const override;
    size_t size() const override;

    // Null when there is no address.
    const struct sockaddr *sockaddr() const;
    socklen_t socklen() const;

private:
    int m_addr_len = 0;
    struct sockaddr_storage m_addr;
    Buffer::Ptr m_buffer;
};

} // namespace toolkit
