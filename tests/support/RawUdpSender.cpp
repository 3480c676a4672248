#include "RawUdpSender.h"

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

RawUdpSender::RawUdpSender(const std::string &srcIp, uint16_t srcPort, const std::string &dstIp,
                           uint16_t dstPort)
    : m_sport(htons(srcPort)), m_dport(htons(dstPort)) {
    if (inet_pton(AF_INET, srcIp.c_str(), &m_src) != 1 || inet_pton(AF_INET, dstIp.c_str(), &m_dst) != 1) {
        return;
    }
    // IPPROTO_RAW: the header is ours (IP_HDRINCL); the kernel fills in the
    // total length and the header checksum.
    m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
}

RawUdpSender::~RawUdpSender() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool RawUdpSender::send(const std::string &payload) {
    if (m_fd < 0 || payload.size() > 65000) {
        return false;
    }
    std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto *ip = reinterpret_cast<iphdr *>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->saddr = m_src;
    ip->daddr = m_dst;
    ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
    auto *udp = reinterpret_cast<udphdr *>(packet.data() + sizeof(iphdr));
    udp->source = m_sport;
    udp->dest = m_dport;
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0; // none: allowed for UDP over IPv4
    memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = m_dst;
    auto n = ::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    return n == static_cast<ssize_t>(packet.size());
}

} // namespace testsupport
