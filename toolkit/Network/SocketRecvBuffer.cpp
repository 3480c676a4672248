#include "Network/SocketRecvBuffer.h"

#include <cerrno>
#include <cstring>

namespace toolkit {

SocketRecvBuffer::Ptr SocketRecvBuffer::create() {
    return std::make_shared<SocketRecvFromBuffer>(kDefaultSize);
}

SocketRecvFromBuffer::SocketRecvFromBuffer(size_t size) : m_size(size < 2 ? 2 : size) {
    std::memset(&m_address, 0, sizeof(m_address));
}

BufferRaw *SocketRecvFromBuffer::prepare() {
    // A reader that kept a copy of the pointer (queued it for sending, say)
    // must not see its bytes overwritten by the next read: it gets a new
    // buffer then, as does a reader that moved the buffer out.
    auto *raw = m_buffer.use_count() == 1 ? dynamic_cast<BufferRaw *>(m_buffer.get()) : nullptr;
    if (!raw) {
        auto fresh = BufferRaw::create();
        fresh->setCapacity(m_size);
        raw = fresh.get();
        m_buffer = std::move(fresh);
    }
    return raw;
}

ssize_t SocketRecvFromBuffer::recvFromSocket(int fd, size_t &count) {
    auto *raw = prepare();
    ssize_t n;
    socklen_t len = sizeof(m_address);
    do {
        len = sizeof(m_address);
        n = ::recvfrom(fd, raw->data(), raw->getCapacity() - 1, 0,
                       reinterpret_cast<struct sockaddr *>(&m_address), &len);
    } while (n == -1 && errno == EINTR);
    if (n > 0) {
        count = 1;
        raw->data()[n] = '\0';
        raw->setSize(static_cast<size_t>(n));
    }
    return n;
}

Buffer::Ptr &SocketRecvFromBuffer::getBuffer(size_t) {
    return m_buffer;
}

struct sockaddr_storage &SocketRecvFromBuffer::getAddress(size_t) {
    return m_address;
}

} // namespace toolkit
