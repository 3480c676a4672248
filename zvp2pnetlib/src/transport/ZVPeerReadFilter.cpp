/*
 * Ties a punched UDP socket to one link by putting callbacks on the socket that sort each datagram
 * before the link sees it. The expected peer's id is decoded from hex once, and every sender
 * address is then turned into the same 18-byte form, so the check per datagram is a plain array
 * comparison. The callbacks hold the link weakly and do nothing for it once it is gone.
 */
#include "transport/ZVPeerReadFilter.h"

#include <array>
#include <cstring>

#include <netinet/in.h>

#include "Network/sockutil.h"
#include "Util/SpdLogStream.h"

namespace ZVN {

namespace {

// The bytes are read as unsigned: a plain char of 0xE1 could be negative and its sign would spill
// over the upper bytes.
uint32_t readBe32(const char *p) {
    auto u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

// A peer address in the binary form of its socket id (toolkit::makeSockIdHex):
// the port's two bytes swapped, then the IPv6 (or IPv4-mapped) address.
using SockIdBytes = std::array<uint8_t, 18>;

bool sockIdOf(const sockaddr *addr, SockIdBytes &out) {
    if (!addr) {
        return false;
    }
    if (addr->sa_family == AF_INET) {
        auto in = reinterpret_cast<const sockaddr_in *>(addr);
        auto port = reinterpret_cast<const uint8_t *>(&in->sin_port);
        // The caller's array may be uninitialised and all 18 bytes are compared, so the gap before
        // the mapped address has to be zeroed.
        out.fill(0);
        out[0] = port[1];
        out[1] = port[0];
        out[12] = out[13] = 0xFF;
        memcpy(out.data() + 14, &in->sin_addr, 4);
        return true;
    }
    if (addr->sa_family == AF_INET6) {
        auto in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        auto port = reinterpret_cast<const uint8_t *>(&in6->sin6_port);
        out[0] = port[1];
        out[1] = port[0];
        memcpy(out.data() + 2, &in6->sin6_addr, 16);
        return true;
    }
    return false;
}

// Takes exactly 36 hex digits in either case, two per byte: "4F" gives 4 << 4 | 15 = 79. On false,
// out may be partly written.
bool sockIdFromHex(const std::string &hex, SockIdBytes &out) {
    if (hex.size() != out.size() * 2) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(hex[2 * i]);
        int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

} // namespace

// The marker is looked for at offset 0, or at offset 4 when there are at least 20 bytes, the
// length of a STUN header. The size tests come first, so short or empty datagrams are never read
// past their end.
bool isHolePunchPacket(const char *data, size_t size) {
    if (size > 4 && readBe32(data) == 0x021279E1) {
        return true;
    }
    if (size > 19) {
        uint32_t word = readBe32(data + 4);
        return word == 0x021279E1 || word == 0x021279E2;
    }
    return false;
}

void setPeerReadFilter(const std::shared_ptr<toolkit::Socket> &socket,
                       const std::shared_ptr<toolkit::SocketHelper> &link, std::string peerKey) {
    std::weak_ptr<toolkit::SocketHelper> weak = link;
    // Senders are compared in binary form; the text is for logs only.
    SockIdBytes peer{};
    bool known = sockIdFromHex(peerKey, peer);
    if (!known) {
        PrintE("peer read filter: bad socket id %s, every datagram dropped", peerKey.c_str());
    }
    socket->enableRecv(true);
    socket->setOnRead([weak, peer, known](toolkit::Buffer::Ptr &buf, sockaddr *addr, int) {
        if (!buf) {
            return;
        }
        // This comes before the sender check, so such datagrams are logged and dropped whoever
        // sent them.
        if (isHolePunchPacket(buf->data(), buf->size())) {
            PrintW("Recv external stun data, peer_ip:%s, peer_port:%d, size:%d",
                   addr ? toolkit::SockUtil::inet_ntoa(addr).c_str() : "",
                   addr ? toolkit::SockUtil::inet_port(addr) : 0, static_cast<int>(buf->size()));
            return;
        }
        SockIdBytes sender;
        // The order matters: sender holds a value only after sockIdOf succeeded. With a bad
        // peerKey known is false and nothing passes.
        if (!known || !sockIdOf(addr, sender) || sender != peer) {
            return;
        }
        // The lock keeps the link alive for the length of the call.
        if (auto strong = weak.lock()) {
            strong->onRecv(buf);
        }
    });
    socket->setOnErr([weak](const toolkit::SockException &err) {
        if (auto strong = weak.lock()) {
            strong->onError(err);
        }
    });
}

} // namespace ZVN
