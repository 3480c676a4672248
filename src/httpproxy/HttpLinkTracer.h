// The link objects that forwarding clients count their bytes on: the relay
// link keeps totals for the link decision, the others count nothing.
#pragma once

#include <memory>

#include "linkdecision/LinkInterface.h"

namespace ZVN {

class ZVLinkInterfaceImpl : public ZVLinkInterface, public ZVLinkStatisticsInterface {
public:
    using Ptr = std::shared_ptr<ZVLinkInterfaceImpl>;
    // POST bytes count as sent, every other method's as received. Any thread.
    int addStatistics(HTTPTYPE type, uint64_t bytes) override;
    uint64_t getSendTotal() override;
    uint64_t getRecvTotal() override;
};

class LocalInterfaceImpl : public LocalLinkInterface, public ZVLinkStatisticsInterface {
public:
    using Ptr = std::shared_ptr<LocalInterfaceImpl>;
    int addStatistics(HTTPTYPE, uint64_t) override { return 0; }
};

class DDNSLinkInterfaceImpl : public DDNSLinkInterface, public ZVLinkStatisticsInterface {
public:
    using Ptr = std::shared_ptr<DDNSLinkInterfaceImpl>;
    int addStatistics(HTTPTYPE, uint64_t) override { return 0; }
};

class XQuicLinkInterfaceImpl : public XQuicLinkInterface, public ZVLinkStatisticsInterface {
public:
    using Ptr = std::shared_ptr<XQuicLinkInterfaceImpl>;
    int addStatistics(HTTPTYPE, uint64_t) override { return 0; }
    ZVConnectionStats getConStatus() override { return {}; }
};

} // namespace ZVN
