/*
 * Makes each logic object in a fixed order (hooks, access configuration if known, then init) and
 * records it by local id through a weak reference, so an entry blocks its id only while the object
 * lives.
 */
#include "p2p/logic/P2PLogicManager.h"

#include "Util/SpdLogStream.h"

namespace p2sp {

P2PLogicManager::P2PLogicManager(const toolkit::EventPoller::Ptr &poller) : m_poller(poller) {}

P2PLogic::Ptr P2PLogicManager::create(const P2PLogicConfig &config, const EventHandler &handler) {
    auto it = m_logics.find(config.local_id);
    if (it != m_logics.end() && !it->second.expired()) {
        PrintE("Create p2p logic failed, client already exist!");
        return nullptr;
    }
    auto logic = std::make_shared<P2PLogicImpl>(m_poller);
    logic->setHooks(m_hooks);
    if (m_access_known) {
        logic->setAccessConfig(m_access_config);
    }
    if (!logic->init(config, handler)) {
        return nullptr;
    }
    // Recorded only after init has succeeded: a failed create leaves the map as it was, and an
    // expired entry is overwritten.
    m_logics[config.local_id] = logic;
    return logic;
}

void P2PLogicManager::setAccessConfig(const P2PAccessSettings &config) {
    m_access_config = config;
    m_access_known = true;
}

void P2PLogicManager::destroy() {
    m_logics.clear();
    m_access_known = false;
}

} // namespace p2sp
