/*
 * Puts the P2P logic manager behind the interfaces the transfer service uses. The maker keeps the
 * hooks and optional access settings and builds a new adapter for each poller it is given. init
 * then starts the manager and points the hole puncher at createServerConnection, and create wraps
 * a new logic so that the service can pass reports to it.
 */
#include "transport/server/TransferP2PLogicAdapter.h"

#include "p2p/hole/P2PHolePuncher.h"
#include "p2p/logic/P2PLogicManager.h"
#include "transport/server/ZVTransportServer.h"

namespace ZVN {

namespace {

class LogicAdapter final : public TransferP2PLogic {
public:
    explicit LogicAdapter(p2sp::P2PLogic::Ptr logic) : m_logic(std::move(logic)) {}
    void report(const ReportData &data) override { m_logic->report(data); }

private:
    p2sp::P2PLogic::Ptr m_logic;
};

class ManagerAdapter final : public TransferP2PLogicManager {
public:
    ManagerAdapter(const toolkit::EventPoller::Ptr &poller, const p2sp::P2PLogicHooks &hooks,
                   const std::optional<p2sp::P2PAccessSettings> &access)
        : m_manager(std::make_shared<p2sp::P2PLogicManager>(poller)) {
        m_manager->setHooks(hooks);
        // Without access settings the manager keeps its own. Both settings are in place before
        // init can be called.
        if (access) {
            m_manager->setAccessConfig(*access);
        }
    }
    void init() override {
        m_manager->init();
        // Set through a static function, so the factory is not tied to this manager; the lambda
        // captures nothing and stays valid after the adapter is gone.
        p2sp::P2PHolePuncher::setServerConnectionFactory(
            [](const std::shared_ptr<toolkit::Socket> &socket, const std::string &socketId,
               const std::string &sessionId, const std::string &proxyHost, uint16_t proxyPort) {
                return createServerConnection(socket, socketId, sessionId, proxyHost, proxyPort);
            });
    }
    std::shared_ptr<TransferP2PLogic> create(const p2sp::P2PLogicConfig &config, EventCB onEvent) override {
        auto logic = m_manager->create(config, onEvent);
        // An empty logic must stay empty: wrapped, it would look like a success, and report would
        // then call through a null pointer.
        return logic ? std::make_shared<LogicAdapter>(logic) : nullptr;
    }
    void destroy() override { m_manager->destroy(); }

private:
    p2sp::P2PLogicManager::Ptr m_manager;
};

} // namespace

TransferP2PLogicManagerMaker transferP2PLogicManager(p2sp::P2PLogicHooks hooks,
                                                     std::optional<p2sp::P2PAccessSettings> access) {
    return
        [hooks, access](const toolkit::EventPoller::Ptr &poller) -> std::shared_ptr<TransferP2PLogicManager> {
            return std::make_shared<ManagerAdapter>(poller, hooks, access);
        };
}

} // namespace ZVN
