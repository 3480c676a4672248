// Creates the P2P logic objects of one owner (the proxy service of an agent,
// or the transfer service on the NAS), one per local id, all on the owner's
// poller, and hands each the access configuration known at its creation.
// The manager does not own the objects: it forgets one when it dies.
//
// Threading: no lock; called on the owner's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "Poller/EventPoller.h"
#include "p2p/P2PRecords.h"
#include "p2p/logic/P2PLogic.h"
#include "p2p/controller/P2PAccessSettings.h"
#include "p2p/logic/P2PLogicImpl.h"

namespace p2sp {

class P2PLogicManager : public std::enable_shared_from_this<P2PLogicManager> {
public:
    using Ptr = std::shared_ptr<P2PLogicManager>;
    using EventHandler = std::function<void(const P2PLogicEvent &)>;

    explicit P2PLogicManager(const toolkit::EventPoller::Ptr &poller);
    virtual ~P2PLogicManager() = default;

    // Nothing to prepare: the objects are made by create. Always true.
    bool init() { return true; }
    // Empty when a live object has the configuration's local id or its init
    // fails.
    P2PLogic::Ptr create(const P2PLogicConfig &config, const EventHandler &handler);
    // For objects created from now on; existing ones are not told.
    void setAccessConfig(const P2PAccessSettings &config);
    // Any record with the access configuration's field names; fallbackHost
    // is the built-in STUN host.
    template <typename AccessConfig>
    void setAccessConfig(const AccessConfig &config, const std::string &fallbackHost = std::string()) {
        setAccessConfig(P2PAccessSettings::from(config, fallbackHost));
    }
    // Forgets every object and counts the access configuration as unknown
    // (its last value is kept).
    void destroy();

    // Given to every object created from now on.
    void setHooks(const P2PLogicHooks &hooks) { m_hooks = hooks; }

    bool accessConfigKnown() const { return m_access_known; }
    const P2PAccessSettings &accessConfig() const { return m_access_config; }

private:
    toolkit::EventPoller::Ptr m_poller;
    std::unordered_map<std::string, std::weak_ptr<P2PLogic>> m_logics;
    bool m_access_known = false;
    P2PAccessSettings m_access_config;
    P2PLogicHooks m_hooks;
};

} // namespace p2sp
