// The receive buffer that all sockets of one event poller read into. Used
// only on its poller's thread; no lock.
#pragma once

#include <cstddef>
#include <memory>

#include <sys/socket.h>
#include <sys/types.h>

#include "Network/Buffer.h"

namespace toolkit {

class SocketRecvBuffer {
public:
    using Ptr = std::shared_ptr<SocketRecvBuffer>;

    virtual ~SocketRecvBuffer() = default;

    // Reads once from fd. Returns the bytes read (and sets count to the
    // packets filled), 0 at the end of stream, or -1 (errno tells why).
    virtual ssize_t recvFromSocket(int fd, size_t &count) = 0;
    // The buffer of packet index; a reader may move it out to keep it.
    virtual Buffer::Ptr &getBuffer(size_t index) = 0;
    // The sender's address of packet index.
    virtual struct sockaddr_storage &getAddress(size_t index) = 0;

    // A single-packet buffer of kDefaultSize bytes.
    static Ptr create();

    static constexpr size_t kDefaultSize = 0x20000;
};

// One slot: at most size - 1 bytes per read, and a 0 byte after the data.
class SocketRecvFromBuffer final : public SocketRecvBuffer {
public:
    explicit SocketRecvFromBuffer(size_t size = kDefaultSize);
    ~SocketRecvFromBuffer() override = default;

    ssize_t recvFromSocket(int fd, size_t &count) override;
    Buffer::Ptr &getBuffer(size_t index) override;
    struct sockaddr_storage &getAddress(size_t index) override;

private:
    // A buffer of the configured capacity that nobody else holds.
    BufferRaw *prepare();

    size_t m_size;
    Buffer::Ptr m_buffer;
    struct sockaddr_storage m_address;
};

} // namespace toolkit
