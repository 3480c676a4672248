// The logic's view of the real controller.
#include "p2p/logic/P2PLogicController.h"

namespace p2sp {

namespace {

// Forwards each call of the logic's controller interface to one real P2PController that the
// adapter creates and owns. Arguments and return values pass through unchanged, so the order of
// calls and the meaning of a false result are the controller's own. The adapter adds no lock and
// no switch to the poller: a call runs on the thread that makes it. Code outside gets an adapter
// through the factory at the end, as the class is local to this source.
class ControllerAdapter final : public P2PLogicController {
public:
    // Constructing does not initialise: init() stays a separate call, whose false result the
    // caller has to check.
    explicit ControllerAdapter(const toolkit::EventPoller::Ptr &poller)
        : m_ctl(std::make_shared<P2PController>(poller)) {}
    // Destroys explicitly because releasing m_ctl ends the controller only if no one else shares
    // it. After an earlier destroy() by the logic, this is a second call on the same controller.
    ~ControllerAdapter() override { m_ctl->destroy(); }

    void setAESKey(const std::string &key) override { m_ctl->setAESKey(key); }
    void setNetworkAddress(const std::string &ipv4, const std::string &ipv6) override {
        m_ctl->setNetworkAddress(ipv4, ipv6);
    }
    void setAccessConfig(const P2PAccessSettings &config) override { m_ctl->setAccessConfig(config); }
    bool init(const P2PLogicConfig &config, std::weak_ptr<P2PControllerNotify> notify) override {
        // The adapter keeps no copy of the weak pointer, so it does not prolong the life of the
        // notify target.
        return m_ctl->init(config, std::move(notify));
    }
    bool reInit() override { return m_ctl->reInit(); }
    void destroy() override { m_ctl->destroy(); }
    void setStunAddress(const std::string &ipv4Host, uint16_t ipv4Port, const std::string &ipv6Host,
                        uint16_t ipv6Port) override {
        m_ctl->setStunAddress(ipv4Host, ipv4Port, ipv6Host, ipv6Port);
    }
    bool startNatTraversal() override { return m_ctl->startNatTraversal(); }
    bool isNatTraversalCompleted() override { return m_ctl->isNatTraversalCompleted(); }
    void update() override { m_ctl->update(); }
    bool startHolePunching(const std::string &remoteId, const std::string &sessionId) override {
        return m_ctl->startHolePunching(remoteId, sessionId);
    }
    bool onHolePunching(const std::string &remoteId, const std::string &sessionId,
                        const P2PSignalingInfo &info) override {
        return m_ctl->onHolePunching(remoteId, sessionId, info);
    }
    bool onRemoteHolePunchInfo(const std::string &remoteId, const P2PNatInfo &ipv4,
                               const P2PNatInfo &ipv6) override {
        return m_ctl->onRemoteHolePunchInfo(remoteId, ipv4, ipv6);
    }
    bool startDirectConnect(const std::string &remoteId, bool ipv6) override {
        return m_ctl->startDirectConnect(remoteId, ipv6);
    }
    void sendHolePunchRequest(const std::string &remoteId, unsigned ttl, bool localMultiPort,
                              bool remoteMultiPort) override {
        m_ctl->sendHolePunchRequest(remoteId, ttl, localMultiPort, remoteMultiPort);
    }
    void setRemoteHolePunchingFlag(const std::string &remoteId) override {
        m_ctl->setRemoteHolePunchingFlag(remoteId);
    }
    bool getRemoteHolePunchingFlag(const std::string &remoteId) override {
        return m_ctl->getRemoteHolePunchingFlag(remoteId);
    }
    bool getLocalHolePunchInfo(const std::string &remoteId, P2PHolePunchInfo &ipv4,
                               P2PHolePunchInfo &ipv6) override {
        return m_ctl->getLocalHolePunchInfo(remoteId, ipv4, ipv6);
    }
    std::shared_ptr<toolkit::Session> getSession(const std::string &remoteId) override {
        return m_ctl->getSession(remoteId);
    }
    void getStatus(P2PControllerStatus &status) override { m_ctl->getStatus(status); }

private:
    // Set once in the constructor and not replaced, so the forwarding methods use it without a
    // null check, even after destroy().
    P2PController::Ptr m_ctl;
};

} // namespace

P2PLogicController::Factory P2PLogicController::controllerFactory() {
    // Captures nothing, so the factory can be copied and stored freely. Two calls with the same
    // poller give two adapters with separate controllers.
    return [](const toolkit::EventPoller::Ptr &poller) -> Ptr {
        return std::make_shared<ControllerAdapter>(poller);
    };
}

} // namespace p2sp
