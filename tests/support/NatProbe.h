// Runs NAT-type detections the way the P2P controller drives them: a UDP
// socket of its own on a pool poller, every STUN datagram it receives handed
// to the detector, and the result awaited with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Network/Socket.h"
#include "PollerSync.h"
#include "Network/sockutil.h"
#include "Poller/EventPollerPool.h"
#include "Util/util.h"
#include "p2p/P2PNatTraversal.h"

// Outcome of one detection. The defaults (reported false, type -1, reports 0) are what detect
// returns when its deadline passes without a report.
struct NatOutcome {
    bool reported = false;
    int type = -1;
    p2sp::P2PNatInfo info;
    std::string error;
    uint64_t elapsed_ms = 0;
    int reports = 0;
};

// Obtain it through create: a bare constructor leaves the poller, socket and detector empty.
// Results come in through onNatTraversalResult, and m_mutex guards m_outcome between that callback
// and the waiting test.
class NatProbe : public p2sp::P2PNatNotify, public std::enable_shared_from_this<NatProbe> {
public:
    using Ptr = std::shared_ptr<NatProbe>;

    // bindIp "0.0.0.0" for IPv4, "::" for IPv6.
    static Ptr create(const std::string &bindIp = "0.0.0.0", uint64_t contextId = 1) {
        auto probe = std::make_shared<NatProbe>();
        probe->m_poller = toolkit::EventPollerPool::Instance().getPoller();
        probe->m_socket = toolkit::Socket::createSocket(probe->m_poller, true);
        // Port 0 lets the kernel choose a free port, which localPort reads back.
        if (!probe->m_socket->bindUdpSock(0, bindIp, true)) {
            return nullptr;
        }
        bool v6 = bindIp.find(':') != std::string::npos;
        probe->m_detector = std::make_shared<p2sp::P2PNatTraversal>(contextId, probe->m_socket, v6);
        probe->m_detector->init(probe);
        // The read callback holds a weak reference, so the socket does not prolong the detector's
        // life. A datagram that comes after the detector has gone fails the lock and is dropped.
        std::weak_ptr<p2sp::P2PNatTraversal> weak = probe->m_detector;
        probe->m_socket->setOnRead([weak](toolkit::Buffer::Ptr &buf, struct sockaddr *addr, int) {
            auto det = weak.lock();
            auto *data = reinterpret_cast<uint8_t *>(buf->data());
            if (det && p2sp::classifyPacket(data, buf->size()) == p2sp::P2PPacketKind::Stun) {
                det->onStunPacket(data, static_cast<unsigned>(buf->size()),
                                  toolkit::SockUtil::inet_ntoa(addr), toolkit::SockUtil::inet_port(addr));
            }
        });
        return probe;
    }

    ~NatProbe() override {
        auto det = m_detector;
        auto sock = m_socket;
        // The detector and the socket go on their own poller.
        if (m_poller) {
            // sync waits, so destroy has finished before the members are released.
            sync([det] { det->destroy(); });
            sock->setOnRead(nullptr);
        }
    }

    // Runs fn on the detector's poller and waits for it.
    void sync(const std::function<void()> &fn) { onPoller(m_poller, fn); }

    // Both setters run in one poller task, so a detection cannot start on that poller between
    // them.
    void configure(const p2sp::P2PStunSettings &settings, const std::string &networkAddress) {
        sync([&] {
            m_detector->setAccessConfig(settings);
            m_detector->setNetworkAddress(networkAddress);
        });
    }

    // One detection; nothing when no result came within the deadline.
    NatOutcome detect(std::chrono::milliseconds deadline = std::chrono::seconds(10), int starts = 1) {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            // Cleared before the start, so that an earlier detection's result cannot satisfy the
            // wait below.
            m_outcome = NatOutcome();
        }
        m_started_at = toolkit::getCurrentMillisecond();
        // With starts at 2, both calls run back to back in one poller task. reportsAfter can then
        // tell whether they led to one report or two.
        sync([&] {
            for (int i = 0; i < starts; ++i) {
                m_detector->start();
            }
        });
        std::unique_lock<std::mutex> lk(m_mutex);
        // The predicate also catches a result that arrived before this wait began. The deadline
        // counts from here, while elapsed_ms counts from before the start was handed to the
        // poller.
        m_cv.wait_for(lk, deadline, [&] { return m_outcome.reported; });
        return m_outcome;
    }

    // Waits a little longer for a second report that must not come.
    int reportsAfter(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lk(m_mutex);
        // Returns at once on a second report and otherwise takes the whole wait. One report gives
        // 1, none gives 0.
        m_cv.wait_for(lk, wait, [&] { return m_outcome.reports > 1; });
        return m_outcome.reports;
    }

    // A second report overwrites the first one's values while reports goes to 2, so the count is
    // what reveals a duplicate.
    void onNatTraversalResult(uint64_t, const p2sp::P2PNatInfo &info, std::string errorText) override {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_outcome.reported = true;
        m_outcome.type = info.nat_type;
        m_outcome.info = info;
        m_outcome.error = errorText;
        m_outcome.elapsed_ms = toolkit::getCurrentMillisecond() - m_started_at;
        ++m_outcome.reports;
        m_cv.notify_all();
    }

    const p2sp::P2PNatTraversal::Ptr &detector() const { return m_detector; }
    uint16_t localPort() const { return m_socket->get_local_port(); }

private:
    toolkit::EventPoller::Ptr m_poller;
    toolkit::Socket::Ptr m_socket;
    p2sp::P2PNatTraversal::Ptr m_detector;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    NatOutcome m_outcome;
    uint64_t m_started_at = 0;
};

// Settings for configure. Fields not assigned here keep the defaults of P2PStunSettings.
inline p2sp::P2PStunSettings stunSettings(const std::string &host, int port, int retryInterval = 100,
                                          int retryCount = 5, const std::string &fallback = "") {
    p2sp::P2PStunSettings s;
    s.stun_url = host;
    s.stun_port = port;
    s.retry_interval = retryInterval;
    s.retry_count = retryCount;
    s.fallback_host = fallback;
    return s;
}
