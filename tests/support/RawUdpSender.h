// UDP datagrams with a source address and port of the test's choosing, as a
// host off the path can send them: a raw IPv4 socket writes the IP and UDP
// headers itself. Needs root (CAP_NET_RAW); the socket belongs to the
// network namespace of the thread that makes it.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

class RawUdpSender {
public:
    RawUdpSender(const std::string &srcIp, uint16_t srcPort, const std::string &dstIp, uint16_t dstPort);
    ~RawUdpSender();
    RawUdpSender(const RawUdpSender &) = delete;
    RawUdpSender &operator=(const RawUdpSender &) = delete;

    bool ok() const { return m_fd >= 0; }
    // True when the kernel took the whole datagram.
    bool send(const std::string &payload);

private:
    int m_fd = -1;
    uint32_t m_src = 0, m_dst = 0; // network order
    uint16_t m_sport = 0, m_dport = 0;
};

} // namespace testsupport
