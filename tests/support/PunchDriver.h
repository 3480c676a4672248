// Two P2P controllers, one per end, driven through one punch attempt the
// way the two P2P logics drive them over signalling: "connect-peer",
// "connect-response", the IPv4 strategy from the two NAT types and the data
// messages that ask the other end to send. Signalling is a direct call on
// the other end's poller here; everything else is the real code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Poller/EventPoller.h"
#include "Util/TimeTicker.h"
#include "p2p/controller/P2PController.h"
#include "p2p/hole/P2PHolePuncher.h"

namespace punchdriver {

using namespace p2sp;

class EventRecorder : public P2PControllerNotify {
public:
    void onControllerEvent(P2PControllerEventType type, const P2PHolePunchInfo &,
                           const std::string &text) override {
        std::lock_guard<std::mutex> lck(m_lock);
        m_events.emplace_back(type, text);
        m_cv.notify_all();
    }
    size_t count(P2PControllerEventType type) {
        std::lock_guard<std::mutex> lck(m_lock);
        size_t n = 0;
        for (auto &e : m_events) {
            n += e.first == type;
        }
        return n;
    }
    std::vector<std::pair<P2PControllerEventType, std::string>> events() {
        std::lock_guard<std::mutex> lck(m_lock);
        return m_events;
    }
    void clear() {
        std::lock_guard<std::mutex> lck(m_lock);
        m_events.clear();
    }
    // Waits until one of the types has been seen; the first seen, or -1.
    int waitAny(std::vector<P2PControllerEventType> types, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lck(m_lock);
        int found = -1;
        m_cv.wait_for(lck, timeout, [&] {
            for (auto &e : m_events) {
                for (auto t : types) {
                    if (e.first == t) {
                        found = t;
                        return true;
                    }
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::pair<P2PControllerEventType, std::string>> m_events;
};

struct PunchEnd {
    std::string id;
    P2PClientType side = P2P_CLIENT_APP;
    toolkit::EventPoller::Ptr poller;
    P2PController::Ptr ctl;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();

    void run(const std::function<void()> &f) { poller->sync(f); }
    ~PunchEnd() {
        if (poller && ctl) {
            poller->sync([this] { ctl.reset(); });
        }
    }
};

// A controller for one end on a poller of its own. enter runs first on the
// poller's thread (to enter a namespace); bindIp is the IPv4 bind address.
inline std::unique_ptr<PunchEnd> makeEnd(const std::string &id, P2PClientType side, const std::string &bindIp,
                                         const P2PAccessSettings &settings,
                                         const std::function<bool()> &enter = nullptr) {
    auto end = std::make_unique<PunchEnd>();
    end->id = id;
    end->side = side;
    end->poller = std::make_shared<toolkit::EventPoller>("punch " + id);
    end->poller->runLoop(false, false);
    bool ok = true;
    end->run([&] {
        if (enter && !enter()) {
            ok = false;
            return;
        }
        P2PLogicConfig config;
        config.client_type = side;
        config.local_id = id;
        config.enable_ipv6 = false;
        config.enable_xquic = false;
        end->ctl = std::make_shared<P2PController>(end->poller);
        end->ctl->setNetworkAddress(bindIp, "");
        end->ctl->setAccessConfig(settings);
        ok = end->ctl->init(config, end->events);
    });
    return ok ? std::move(end) : nullptr;
}

struct AttemptResult {
    bool appPunched = false;
    bool nasPunched = false;
    bool appTimedOut = false;
    double ms = 0;     // from the attempt's start to the app's success
    double bothMs = 0; // ... to the later of both ends' successes
    int localNat = 0;
    int remoteNat = 0;
};

// The IPv4 strategy of the initiating end for NAT types L (own) and R
// (peer); "ask" sends the data messages to the other end.
inline void applyStrategy(PunchEnd &app, PunchEnd &nas, int L, int R, const P2PAccessSettings &s) {
    const std::string nasId = nas.id, appId = app.id;
    unsigned high = static_cast<unsigned>(s.p2p_hole_punch_high_ttl);
    unsigned low = static_cast<unsigned>(s.p2p_hole_punch_low_ttl);
    if (L == NAT_UDP_BLOCKING || R == NAT_UDP_BLOCKING) {
        return;
    }
    app.ctl->startDirectConnect(nasId, false);
    // "send-data-to-peer": the peer sends with the TTL; its response makes
    // this end send too when the remote flag is set.
    auto sendToPeer = [&](unsigned ttl) {
        nas.poller->async([&nas, &app, appId, nasId, ttl, high] {
            nas.ctl->sendHolePunchRequest(appId, ttl, false, false);
            app.poller->async([&app, nasId, high] {
                if (app.ctl->getRemoteHolePunchingFlag(nasId)) {
                    app.ctl->sendHolePunchRequest(nasId, high, false, false);
                }
            });
        });
    };
    auto sendToMultiplePeer = [&](unsigned ttl, bool localMulti, bool remoteMulti) {
        nas.poller->async([&nas, &app, appId, nasId, ttl, localMulti, remoteMulti, high] {
            nas.ctl->sendHolePunchRequest(appId, ttl, localMulti, remoteMulti);
            app.poller->async([&app, nasId, high] {
                if (app.ctl->getRemoteHolePunchingFlag(nasId)) {
                    app.ctl->sendHolePunchRequest(nasId, high, false, true);
                }
            });
        });
    };
    auto cone = [](int t) { return t == NAT_NONE || t == NAT_FULL_CONE; };
    auto restricted = [](int t) { return t == NAT_RESTRICTED_CONE || t == NAT_PORT_RESTRICTED_CONE; };
    if (cone(L) || cone(R)) {
        app.ctl->sendHolePunchRequest(nasId, high, false, false);
        sendToPeer(high);
    } else if (restricted(L) && restricted(R)) {
        app.ctl->setRemoteHolePunchingFlag(nasId);
        sendToPeer(low);
    } else if (L == NAT_RESTRICTED_CONE && R == NAT_SYMMETRIC) {
        app.ctl->sendHolePunchRequest(nasId, low, false, false);
        sendToPeer(high);
    } else if (L == NAT_SYMMETRIC && R == NAT_RESTRICTED_CONE) {
        app.ctl->setRemoteHolePunchingFlag(nasId);
        sendToPeer(low);
    } else if (L == NAT_SYMMETRIC && R == NAT_PORT_RESTRICTED_CONE) {
        app.ctl->sendHolePunchRequest(nasId, low, true, false);
        sendToMultiplePeer(high, false, true);
    } else {
        app.ctl->setRemoteHolePunchingFlag(nasId);
        sendToMultiplePeer(low, true, false);
    }
}

// One attempt with this session id; key is the nas's 32-byte session key
// (empty: plain). Waits for both ends' outcome up to the attempt's life.
inline AttemptResult runAttempt(PunchEnd &app, PunchEnd &nas, const std::string &sessionId,
                                const std::string &key, const P2PAccessSettings &s) {
    AttemptResult out;
    app.events->clear();
    nas.events->clear();
    toolkit::Ticker ticker;
    P2PHolePunchInfo appV4, appV6, nasV4, nasV6;
    app.run([&] {
        app.ctl->startHolePunching(nas.id, sessionId);
        app.ctl->getLocalHolePunchInfo(nas.id, appV4, appV6);
    });
    // "connect-peer" at the nas, which answers with "connect-response".
    nas.run([&] {
        P2PSignalingInfo peer;
        peer.type = "connect-peer";
        peer.local_id = app.id;
        peer.remote_id = nas.id;
        peer.session_id = sessionId;
        peer.enable_ipv4 = appV4.local_nat.nat_type > NAT_UDP_BLOCKING;
        peer.ipv4_nat = appV4.local_nat;
        nas.ctl->setAESKey(key);
        nas.ctl->onHolePunching(app.id, sessionId, peer);
        nas.ctl->getLocalHolePunchInfo(app.id, nasV4, nasV6);
        nas.ctl->startDirectConnect(app.id, false);
    });
    app.run([&] {
        app.ctl->setAESKey(key);
        app.ctl->onRemoteHolePunchInfo(nas.id, nasV4.local_nat, nasV6.local_nat);
        app.ctl->getLocalHolePunchInfo(nas.id, appV4, appV6);
        out.localNat = appV4.local_nat.nat_type;
        out.remoteNat = appV4.remote_nat.nat_type;
        applyStrategy(app, nas, out.localNat, out.remoteNat, s);
    });
    auto life = std::chrono::milliseconds(s.p2p_hole_punch_total_timeout + 2000);
    int a = app.events->waitAny({P2P_HOLE_PUNCH_SUCCEED_IPV4, P2P_HOLE_PUNCH_TIMEOUT_IPV4}, life);
    out.ms = static_cast<double>(ticker.elapsedTime());
    out.appPunched = a == P2P_HOLE_PUNCH_SUCCEED_IPV4;
    out.appTimedOut = a == P2P_HOLE_PUNCH_TIMEOUT_IPV4;
    int n = nas.events->waitAny({P2P_HOLE_PUNCH_SUCCEED_IPV4, P2P_HOLE_PUNCH_TIMEOUT_IPV4},
                                out.appPunched ? std::chrono::milliseconds(3000) : life);
    out.nasPunched = n == P2P_HOLE_PUNCH_SUCCEED_IPV4;
    out.bothMs = static_cast<double>(ticker.elapsedTime());
    return out;
}

// The selected path of one end: its socket and its peer.
struct Path {
    int fd = -1;
    std::string remoteIp;
    uint16_t remotePort = 0;
    std::string socketId;
};

inline Path selectedPath(PunchEnd &end, const std::string &remoteId) {
    Path p;
    end.run([&] {
        auto ctx = end.ctl->ipv4Context();
        if (!ctx) {
            return;
        }
        auto c = ctx->puncher->getConnectionByRemoteId(remoteId);
        if (!c || !c->selected) {
            return;
        }
        p.fd = c->selected->getSocket();
        p.remoteIp = c->selected->getRemoteIp();
        p.remotePort = c->selected->getRemotePort();
        p.socketId = c->socket_id;
        // What the QUIC link would do: take the socket's reads over.
        c->selected->socket()->enableRecv(false);
    });
    return p;
}

} // namespace punchdriver
