/*
 * Copies the destination address into the object, so the caller's sockaddr need not outlive the
 * constructor, while the payload stays in the wrapped buffer and is read through it.
 */
#include "Network/BufferSock.h"

#include <cstring>

#include "Network/sockutil.h"

namespace toolkit {

BufferSock::BufferSock(Buffer::Ptr buffer, const struct sockaddr *addr, int addr_len)
    : m_buffer(std::move(buffer)) {
    std::memset(&m_addr, 0, sizeof(m_addr));
    if (addr) {
        if (addr_len <= 0) {
            addr_len = static_cast<int>(SockUtil::get_sock_len(addr));
        }
        // Keeps the copy below inside m_addr: a passed length of 200 becomes 128 on Linux.
        if (addr_len > static_cast<int>(sizeof(m_addr))) {
            addr_len = sizeof(m_addr);
        }
        m_addr_len = addr_len;
        std::memcpy(&m_addr, addr, static_cast<size_t>(addr_len));
    }
}

char *BufferSock::data() const {
    return m_buffer ? m_buffer->data() : nullptr;
}

size_t BufferSock::size() const {
    return m_buffer ? m_buffer->size() : 0;
}

// Length 0 marks a missing address, so null here always pairs with a socklen() of 0.
const struct sockaddr *BufferSock::sockaddr() const {
    return m_addr_len ? reinterpret_cast<const struct sockaddr *>(&m_addr) : nullptr;
}

socklen_t BufferSock::socklen() const {
    return static_cast<socklen_t>(m_addr_len);
}

} // namespace toolkit
