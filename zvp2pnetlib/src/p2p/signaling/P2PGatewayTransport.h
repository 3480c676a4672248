// What the signalling client needs of the gateway transport (protocol 0).
// The transport itself talks to the maker's gateway clients, which live
// above this library; the SDK hands the client a factory for it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "api/ReportData.h"
#include "p2p/P2PRecords.h"
#include "p2p/signaling/P2PTcpClient.h"

namespace p2sp {

class P2PGatewayTransport : public P2PTcpClient {
public:
    using Ptr = std::shared_ptr<P2PGatewayTransport>;
    // Makes one transport on the poller, in its secure form when https is on.
    using Factory = std::function<Ptr(const toolkit::EventPoller::Ptr &poller, bool https)>;

    using P2PTcpClient::P2PTcpClient;

    virtual bool init(const P2PLogicConfig &config, bool accessKnown) = 0;
    // Asks the gateway for the access address and connects from there.
    virtual void start() = 0;
    // Fills envelope around data; msgId receives the id the message goes
    // under when the transport makes one.
    virtual void buildHeader(const P2PSignalingInfo &info, Json::Value &envelope, Json::Value &data,
                             std::string &msgId) = 0;
    virtual bool onSend(const std::string &message, const std::string &msgId) = 0;
    // One data-centre report through the gateway.
    virtual void report(const ReportData &data) = 0;
};

} // namespace p2sp
