// The relay-tunnel library's process-wide side: the library session, started
// once per process (initSdk) and stopped by destroySdk, its one event
// callback, and the registry of the agents' tunnels by peer id through which
// the callback finds the tunnel an event belongs to.
//
// Threading: initSdk and destroySdk are serialised with each other; the
// library calls back on its own thread, and connection up and down and the
// peer's authentication result are posted from there, in order and without
// waiting, to the tunnel clock. The registry and the clock are guarded by
// mutexes never held across a call into the library, the clock or a tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Poller/EventPoller.h"
#include "linkdecision/LinkClock.h"
#include "pgp2p/PgTunnelConfig.h"
#include "pgp2p/PgTunnelEvents.h"

namespace ZVN {

class PgHttpProxyService;

// This side's NAT type and the tunnel's IP version as the library last
// reported them; 0 while unknown.
extern std::atomic<uint32_t> g_local_nat_type;
extern std::atomic<uint32_t> g_local_ipver;
// Guards the services by peer id.
extern std::mutex mutex_pg_map;

// The library's event callback: applies connection, peer, authentication and
// statistics events to their services, then records the event.
void TfnTunnelEventProc(unsigned int event, const char *paramText);

class PgTunnelSession {
public:
    using ServicePtr = std::shared_ptr<PgHttpProxyService>;

    // Starts the library once per process; true when it is started, now or
    // earlier. Serialised with destroySdk. The domain comes from the
    // "relayTunnelDomain" setting.
    static bool initSdk(const std::string &home, PG_MODE mode, const std::string &svrAddr,
                        const std::string &svrName, const std::string &addr, const std::string &devId,
                        toolkit::EventPoller::Ptr poller);
    // The same on a clock of the caller's (tests).
    static bool initSdk(const std::string &home, PG_MODE mode, const std::string &svrAddr,
                        const std::string &svrName, const std::string &addr, const std::string &devId,
                        LinkClock::Ptr clock);
    // Stops the library when it was started; when it returns, no event of the
    // library arrives any more.
    static void destroySdk();
    static bool isInitialised() { return s_init.load(); }
    static std::string getPGVersion();
    // The clock given to initSdk (empty before); its work runs in order.
    static LinkClock::Ptr tunnelClock();

    static ServicePtr getPgProxyByPeerId(const std::string &peerId);
    // The first service, in peer-id order, whose local address is clientAddr.
    static ServicePtr getPgProxyByClientAddr(const std::string &clientAddr);
    // Applies one parsed event (the callback's body).
    static void pgMsgLogic(PGMsgInfo info);

    // The registry: a tunnel is found by its peer id from its add on.
    static void enter(const std::string &peerId, ServicePtr service);
    static void forget(const std::string &peerId);
    // Forgets peerId only while it still names service.
    static void forget(const std::string &peerId, const PgHttpProxyService *service);

private:
    static bool initSdk_l(const std::string &home, PG_MODE mode, const std::string &svrAddr,
                          const std::string &svrName, const std::string &addr, const std::string &devId,
                          LinkClock::Ptr clock, toolkit::EventPoller::Ptr poller);

    static std::atomic<bool> s_init;
    static std::mutex s_sdk_mutex;   // initSdk and destroySdk
    static std::mutex s_clock_mutex; // the clock and the poller, never held across a call
    static LinkClock::Ptr s_clock;
    static toolkit::EventPoller::Ptr m_async_poll;
    static std::map<std::string, ServicePtr> m_pg_proxy_map;
};

} // namespace ZVN
