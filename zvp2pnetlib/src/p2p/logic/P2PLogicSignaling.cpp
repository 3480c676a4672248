/*
 * Adapts P2PSignalingClient to the interface the logic drives: each call of the returned factory
 * makes one wrapper with a client of its own on the given poller.
 */
#include "p2p/logic/P2PLogicSignaling.h"

namespace p2sp {

namespace {

class ClientSignaling final : public P2PLogicSignaling {
public:
    ClientSignaling(const toolkit::EventPoller::Ptr &poller,
                    const P2PGatewayTransport::Factory &gatewayFactory)
        : m_client(std::make_shared<P2PSignalingClient>(poller)) {
        // Must happen before init, since the client consults this factory when init creates its
        // transport.
        if (gatewayFactory) {
            m_client->setGatewayTransportFactory(gatewayFactory);
        }
    }
    // Covers an owner that never called destroy; a second call is allowed, as the client skips a
    // transport it has already dropped.
    ~ClientSignaling() override { m_client->destroy(); }

    bool init(const P2PLogicConfig &config, bool accessConfigKnown,
              std::weak_ptr<P2PSignalingNotify> notify) override {
        return m_client->init(config, accessConfigKnown, std::move(notify));
    }
    bool start() override { return m_client->start(); }
    void sendSignaling(const P2PSignalingInfo &info) override { m_client->sendSignaling(info); }
    void report(const ReportData &data) override { m_client->report(data); }
    bool isConnected() override { return m_client->isConnected(); }
    P2PGatewayTransport::Ptr gatewayTransport() override { return m_client->gatewayTransport(); }
    void destroy() override { m_client->destroy(); }

private:
    P2PSignalingClient::Ptr m_client;
};

} // namespace

P2PLogicSignaling::Factory P2PLogicSignaling::clientFactory(P2PGatewayTransport::Factory gatewayFactory) {
    // The gateway factory is captured by value, so the returned factory can be kept and called
    // repeatedly.
    return [gatewayFactory](const toolkit::EventPoller::Ptr &poller) -> Ptr {
        return std::make_shared<ClientSignaling>(poller, gatewayFactory);
    };
}

} // namespace p2sp
