#include "transport/ZVPeerReadFilter.h"

#include "Network/sockutil.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace ZVN {

namespace {

uint32_t readBe32(const char *p) {
    auto u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

} // namespace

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
    socket->enableRecv(true);
    socket->setOnRead([weak, peerKey](toolkit::Buffer::Ptr &buf, sockaddr *addr, int) {
        if (!buf) {
            return;
        }
        if (isHolePunchPacket(buf->data(), buf->size())) {
            PrintW("Recv external stun data, peer_ip:%s, peer_port:%d, size:%d",
                   addr ? toolkit::SockUtil::inet_ntoa(addr).c_str() : "",
                   addr ? toolkit::SockUtil::inet_port(addr) : 0, static_cast<int>(buf->size()));
            return;
        }
        if (!addr || toolkit::makeSockIdHex(addr) != peerKey) {
            return;
        }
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
