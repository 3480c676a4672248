/*
 * Runs the process's one library session and carries the library's events to the tunnels they
 * concern. An event enters at TfnTunnelEventProc and goes to one of the handlers below, which look
 * the service up in the map and post connection and authentication work to the tunnel clock. Such
 * an event reaches a tunnel only after initSdk has stored a clock and enter() has registered the
 * tunnel. Separate mutexes cover start and stop, the clock, and the map.
 */
#include "pgp2p/PgTunnelSession.h"

#include "Util/SpdLogStream.h"
#include "interface/Config.h"
#include "pgp2p/PgHttpProxyService.h"
#include "pgp2p/PgTunnelLibrary.h"

namespace ZVN {

std::atomic<uint32_t> g_local_nat_type{0};
std::atomic<uint32_t> g_local_ipver{0};
std::mutex mutex_pg_map;

std::atomic<bool> PgTunnelSession::s_init{false};
std::mutex PgTunnelSession::s_sdk_mutex;
std::mutex PgTunnelSession::s_clock_mutex;
LinkClock::Ptr PgTunnelSession::s_clock;
toolkit::EventPoller::Ptr PgTunnelSession::m_async_poll;
std::map<std::string, PgTunnelSession::ServicePtr> PgTunnelSession::m_pg_proxy_map;

namespace {

// Runs fn on the tunnel clock with the service, if it still lives then.
// Posted without waiting: the library's thread never blocks on a poller
// whose work calls into the library.
void postToService(const PgHttpProxyService::Ptr &service, std::function<void(PgHttpProxyService &)> fn) {
    auto clock = PgTunnelSession::tunnelClock();
    // An event whose tunnel is not in the map, or that arrives when initSdk was given no clock, is
    // dropped here.
    if (!service || !clock) {
        return;
    }
    // Work waiting in the queue does not keep a forgotten tunnel alive; lock() then holds it for
    // the length of fn.
    std::weak_ptr<PgHttpProxyService> weak = service;
    clock->post([weak, fn = std::move(fn)]() {
        if (auto self = weak.lock()) {
            fn(*self);
        }
    });
}

const PgEventHandlers &serviceHandlers() {
    static const PgEventHandlers *handlers = [] {
        auto *h = new PgEventHandlers();
        h->onConnectUp = [](const std::string &clientaddr) {
            postToService(PgTunnelSession::getPgProxyByClientAddr(clientaddr),
                          [](PgHttpProxyService &self) { self.onConnected(); });
        };
        h->onConnectDown = [](const std::string &clientaddr) {
            postToService(PgTunnelSession::getPgProxyByClientAddr(clientaddr),
                          [](PgHttpProxyService &self) { self.onDisconnected(); });
        };
        h->onLocalNatType = [](uint32_t natType) { g_local_nat_type = natType; };
        h->onIpVersion = [](uint32_t ipVersion) { g_local_ipver = ipVersion; };
        h->onAuthResult = [](const PgAuthResultParam &p) {
            // The code and param are copied into the closure because it may run after this handler
            // has returned.
            postToService(PgTunnelSession::getPgProxyByPeerId(p.peerid),
                          [code = p.errcode, param = p.param](PgHttpProxyService &self) {
                              self.onAuthResult(code, param);
                          });
        };
        h->onStatistic = [](const PgStatisticParam &p) {
            // Applied at once on the calling thread, not through the clock. The shared pointer
            // keeps the service alive although the map's mutex is already free.
            if (auto service = PgTunnelSession::getPgProxyByPeerId(p.peerid)) {
                service->setTransState(p.lclpend, p.rmtpend, p.sendspeed, p.recvspeed, p.recvbytes,
                                       p.sendbytes);
            }
        };
        return h;
    }();
    return *handlers;
}

} // namespace

void TfnTunnelEventProc(unsigned int event, const char *paramText) {
    dispatchPgEvent(event, paramText, serviceHandlers());
}

void PgTunnelSession::pgMsgLogic(PGMsgInfo info) {
    if (!applyPgEvent(info, serviceHandlers())) {
        ErrorL << "TfnTunnelEventProc json error";
    }
}

// ---- library start-up ----

bool PgTunnelSession::initSdk(const std::string &home, PG_MODE mode, const std::string &svrAddr,
                              const std::string &svrName, const std::string &addr, const std::string &devId,
                              toolkit::EventPoller::Ptr poller) {
    // A null poller gives a null clock: the library can still start, but work for the clock is
    // dropped.
    LinkClock::Ptr clock = poller ? std::make_shared<PollerLinkClock>(poller) : nullptr;
    return initSdk_l(home, mode, svrAddr, svrName, addr, devId, std::move(clock), std::move(poller));
}

bool PgTunnelSession::initSdk(const std::string &home, PG_MODE mode, const std::string &svrAddr,
                              const std::string &svrName, const std::string &addr, const std::string &devId,
                              LinkClock::Ptr clock) {
    return initSdk_l(home, mode, svrAddr, svrName, addr, devId, std::move(clock), nullptr);
}

bool PgTunnelSession::initSdk_l(const std::string &home, PG_MODE mode, const std::string &svrAddr,
                                const std::string &svrName, const std::string &addr, const std::string &devId,
                                LinkClock::Ptr clock, toolkit::EventPoller::Ptr poller) {
    InfoL << "PgHttpProxyService initSdk start";
    // Held through the whole start, so a second caller waits and then sees the outcome. The
    // handlers above lock the clock and map mutexes, not this one, so their lookups do not wait
    // for the start to finish.
    std::lock_guard<std::mutex> lock(s_sdk_mutex);
    // A repeated call ignores its arguments, the clock included.
    if (s_init) {
        return true;
    }
    {
        // Stored before the start, because events may arrive as soon as the library runs. The
        // inner scope frees the mutex before the library is called.
        std::lock_guard<std::mutex> clockLock(s_clock_mutex);
        s_clock = std::move(clock);
        m_async_poll = std::move(poller);
    }
    PgTunnelConfigValues values;
    values.home = home;
    values.svrAddr = svrAddr;
    values.svrName = svrName;
    values.addr = addr;
    values.domain = p2sp::Config::Instance().relayTunnelDomain();
    const std::string cfg = buildTunnelConfig(mode, values);
    // A failed start leaves s_init false, so the next initSdk goes through every step again with
    // its own values and clock.
    s_init = PgTunnelLibrary::Instance().start(&TfnTunnelEventProc, cfg, devId);
    return s_init;
}

void PgTunnelSession::destroySdk() {
    std::lock_guard<std::mutex> lock(s_sdk_mutex);
    if (s_init) {
        PgTunnelLibrary::Instance().stop();
        // Cleared after the library's stop has returned, so isInitialised() stays true until then.
        // The clock and the map are kept.
        s_init = false;
    }
}

std::string PgTunnelSession::getPGVersion() {
    return PgTunnelLibrary::Instance().version();
}

LinkClock::Ptr PgTunnelSession::tunnelClock() {
    std::lock_guard<std::mutex> lock(s_clock_mutex);
    return s_clock;
}

// ---- lookups ----

PgTunnelSession::ServicePtr PgTunnelSession::getPgProxyByPeerId(const std::string &peerId) {
    if (peerId.empty()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_pg_map);
    auto it = m_pg_proxy_map.find(peerId);
    return it == m_pg_proxy_map.end() ? nullptr : it->second;
}

PgTunnelSession::ServicePtr PgTunnelSession::getPgProxyByClientAddr(const std::string &clientAddr) {
    // An empty address would match a service whose own local address is empty.
    if (clientAddr.empty()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_pg_map);
    for (const auto &[peer, service] : m_pg_proxy_map) {
        if (service->getLocalAddress() == clientAddr) {
            return service;
        }
    }
    return nullptr;
}

// A later service for the same peerId replaces the earlier one. The service must not be null,
// since the address lookup dereferences the entries it scans.
void PgTunnelSession::enter(const std::string &peerId, ServicePtr service) {
    std::lock_guard<std::mutex> lock(mutex_pg_map);
    m_pg_proxy_map[peerId] = std::move(service);
}

void PgTunnelSession::forget(const std::string &peerId) {
    std::lock_guard<std::mutex> lock(mutex_pg_map);
    m_pg_proxy_map.erase(peerId);
}

void PgTunnelSession::forget(const std::string &peerId, const PgHttpProxyService *service) {
    std::lock_guard<std::mutex> lock(mutex_pg_map);
    auto it = m_pg_proxy_map.find(peerId);
    // Covers a late cleanup: if tunnel A was replaced by B under the same id, A's call finds B's
    // pointer and leaves the entry in place.
    if (it != m_pg_proxy_map.end() && it->second.get() == service) {
        m_pg_proxy_map.erase(it);
    }
}

} // namespace ZVN
