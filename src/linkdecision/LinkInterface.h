// Link objects: what the link decision knows of a link (its type, the
// congestion disable flag) and the figures it judges the link by.
//
// Threading: the disable fields are touched on the link decision's poller
// only; the relay totals (ZVLinkInterface) are guarded by their own mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "interface/ZVLinkType.h"
// ZVN::ZVConnectionStats: the figures of a QUIC link, as its connection gives them.
#include "link/ZVUDPConnection.h"

class LinkInterface {
public:
    explicit LinkInterface(ZVLINKTYPE type) : m_link_type(type) {}
    virtual ~LinkInterface() = default;

    ZVLINKTYPE getLinkType() const { return m_link_type; }
    bool getDisableState() const { return m_disable_state; }
    void setDisableState(bool disabled) { m_disable_state = disabled; }
    // Steady-clock milliseconds of the disabling; 0 when never disabled.
    int64_t getDisableTs() const { return m_disable_ts; }
    void setDisableTs(int64_t ts) { m_disable_ts = ts; }

private:
    const ZVLINKTYPE m_link_type;
    bool m_disable_state = false;
    int64_t m_disable_ts = 0;
};

class LocalLinkInterface : public LinkInterface {
public:
    LocalLinkInterface() : LinkInterface(ZVLINK_LOCAL) {}
};

class DDNSLinkInterface : public LinkInterface {
public:
    DDNSLinkInterface() : LinkInterface(ZVLINK_DDNS) {}
};

// The relay link: byte totals since the last read, and the decision's own
// counting state.
class ZVLinkInterface : public LinkInterface {
public:
    ZVLinkInterface() : LinkInterface(ZVLINK_RELAY) {}
    // Each read returns the total and clears it.
    virtual uint64_t getSendTotal() = 0;
    virtual uint64_t getRecvTotal() = 0;

    uint64_t m_low_rate_count = 0;
    int m_reported_node_change_cnt = -1;

protected:
    uint64_t m_recv_total = 0;
    uint64_t m_send_total = 0;
    std::mutex m_mutex; // the two totals
};

namespace ZVN {

// How a forwarding client counts its bytes for the link decision.
class ZVLinkStatisticsInterface {
public:
    enum HTTPTYPE { HTTP_OTHER = 0, HTTP_POST = 1, HTTP_GET = 2 };
    virtual ~ZVLinkStatisticsInterface() = default;
    virtual int addStatistics(HTTPTYPE type, uint64_t bytes) = 0;
};

} // namespace ZVN

class XQuicLinkInterface : public LinkInterface {
public:
    XQuicLinkInterface() : LinkInterface(ZVLINK_P2P) {}
    virtual ZVN::ZVConnectionStats getConStatus() = 0;
};

// The relay tunnel: its buffer use and rates as the tunnel library reports
// them, its local port, its peer, and a close with a delayed reopening.
class PgLinkInterface : public LinkInterface {
public:
    PgLinkInterface() : LinkInterface(ZVLINK_PG_TUNNEL) {}
    virtual uint32_t getLocalSendBufUsageRate() = 0;
    virtual uint32_t getPeerSendBufUsageRate() = 0;
    virtual uint32_t getSendBW() = 0;
    virtual uint32_t getRecvBW() = 0;
    virtual uint32_t getListenPort() = 0;
    virtual std::string getPeerId() = 0;
    virtual void congestionToStop(unsigned int delayMs) = 0;
};
