/*
 * Finds out what kind of NAT lies in front of a UDP socket by sending STUN probes and reading
 * which answers return. start() resolves the server if needed and sends the first probe;
 * onStunPacket matches received answers to probes by transaction id, and onStunRecv picks the next
 * probe or the result. Results of the probe steps pass through finish(), which clears the run
 * before calling the notify. The state belongs to the socket's poller, with only the DNS lookup
 * running elsewhere, and m_started and m_run let late tasks be dropped. After a successful
 * detection keepAlive() reuses the same server to keep the mapping known.
 */
#include "p2p/P2PNatTraversal.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Network/ZVSocketUtil.h"
#include "Network/sockutil.h"
#include "Thread/WorkThreadPool.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "Util/uv_errno.h"

namespace p2sp {

namespace {

using ull = unsigned long long;

// Change requests are answered from a path the NAT may filter: few
// transmissions keep a filtered probe short.
constexpr uint32_t kChangeRequestRetries = 3;
constexpr uint64_t kSlowDetectionMs = 3000;
constexpr uint64_t kHeartbeatLogIntervalMs = 120000;

// Errors of a send that no answer can follow: the path itself is missing.
bool isNoRoute(int err) {
    return err == toolkit::uv_from_errno(ENETUNREACH) || err == toolkit::uv_from_errno(EHOSTUNREACH) ||
           err == toolkit::uv_from_errno(EADDRNOTAVAIL);
}

} // namespace

// The poller and addresses are read from m_socket, since the parameter is empty after the move.
// Until a detection says otherwise, the reported type is NAT_UDP_BLOCKING.
P2PNatTraversal::P2PNatTraversal(uint64_t contextId, std::shared_ptr<toolkit::Socket> socket, bool ipv6)
    : m_context_id(contextId), m_ipv6(ipv6), m_socket(std::move(socket)),
      m_poller(m_socket ? m_socket->getPoller() : nullptr), m_family(ipv6 ? "ipv6" : "ipv4") {
    if (m_socket) {
        m_info.local_ip = m_socket->get_local_ip();
        m_info.local_port = m_socket->get_local_port();
    }
    m_info.nat_type = NAT_UDP_BLOCKING;
}

P2PNatTraversal::~P2PNatTraversal() = default;

// Only a weak reference is kept: once the owner is gone, results are dropped silently.
bool P2PNatTraversal::init(std::weak_ptr<P2PNatNotify> notify) {
    m_notify = std::move(notify);
    return true;
}

// An empty host, or the literal text "null", is replaced by the fallback host; the port is still
// the configured stun_port.
void P2PNatTraversal::setAccessConfig(const P2PStunSettings &settings) {
    m_settings = settings;
    m_stun_host = settings.stun_url;
    m_stun_port = static_cast<uint16_t>(settings.stun_port);
    m_alternate_host = settings.fallback_host;
    if (m_stun_host.empty() || m_stun_host == "null") {
        m_stun_host = m_alternate_host;
    }
}

// This address is compared with the mapped one in the first step: if address and port both match,
// the result is NAT_NONE.
void P2PNatTraversal::setNetworkAddress(const std::string &address) {
    m_network_address = address;
}

// Gives the server directly, so that start() skips the DNS lookup. An empty address or port 0
// leaves the earlier setting untouched.
void P2PNatTraversal::setStunAddress(std::string address, uint16_t port) {
    if (address.empty() || port == 0) {
        return;
    }
    // Copied before the next line moves the string away.
    m_stun_host = address;
    m_stun_ip = std::move(address);
    m_stun_port = port;
}

uint64_t P2PNatTraversal::elapsed() const {
    return toolkit::getCurrentMillisecond() - m_start_time;
}

// A call during a running detection does nothing. The run can be repeated after finish(), a DNS
// failure or destroy(), each of which clears m_started.
void P2PNatTraversal::start() {
    if (m_started) {
        return;
    }
    // A host that is already an IP literal needs no lookup.
    if (toolkit::isIP(m_stun_host.c_str()) && m_stun_port != 0) {
        m_stun_ip = m_stun_host;
    }
    m_step = STEP_IDLE;
    m_probes.clear();
    m_started = true;
    // Numbers the run, so that a no-route task posted by an earlier one is recognised in onNoRoute
    // and ignored.
    ++m_run;
    m_no_route = false;
    m_start_time = toolkit::getCurrentMillisecond();
    if (m_socket) {
        m_local_port = m_socket->get_local_port();
    }
    // An address left by an earlier run or by setStunAddress() is used again without a new lookup.
    if (m_stun_ip.empty()) {
        parseUrl();
    } else {
        onSockConnect();
    }
}

void P2PNatTraversal::parseUrl() {
    // The fourth failed lookup in a row makes the next run switch to the alternate host; a
    // successful lookup sets the count back to 0.
    if (m_dns_failures > 3 && !m_alternate_host.empty()) {
        m_stun_host = m_alternate_host;
    }
    PrintI("Parse stun url:%s ", m_stun_host);
    std::weak_ptr<P2PNatTraversal> weak_self = shared_from_this();
    // The lookup blocks, so it must not run on the socket's poller. Host and port are captured as
    // copies, which spares the worker from reading members that the poller may change, and the
    // weak pointer lets the detector be destroyed while the task waits.
    toolkit::WorkThreadPool::Instance().getPoller()->async(
        [weak_self, host = m_stun_host, port = m_stun_port]() {
            if (auto self = weak_self.lock()) {
                self->getDomain(host, port);
            }
        },
        false);
}

// On a work poller: the blocking lookup; its outcome goes back to the
// socket's poller, where every other member is used.
void P2PNatTraversal::getDomain(const std::string &host, uint16_t port) {
    // ok says that the lookup itself succeeded, usable that its address fits the socket's family.
    // They are kept apart because onDomain treats a failed lookup as NAT_DNS_ERROR and counts it.
    bool ok = false;
    bool usable = false;
    std::string ip;
    uint16_t got_port = 0;
    int len4 = 0;
    int len6 = 0;
    if (m_ipv6) {
        sockaddr_in6 addr{};
        ok = ZVN::ZVSocketUtil::getDomainIPV6(host, port, &addr, &len6);
        if (ok) {
            ZVN::ZVSocketUtil::getIpAndPort(reinterpret_cast<sockaddr *>(&addr), ip, got_port);
            if (len6 == 0) {
                PrintE("Invalid ipv6 stun address");
            } else if (toolkit::SockUtil::is_ipv4(ip.c_str())) {
                PrintE("Invalid ipv6 stun address: %s", ip);
            } else {
                usable = true;
            }
        }
    } else {
        sockaddr_in addr{};
        ok = ZVN::ZVSocketUtil::getDomainIPV4(host, port, &addr, &len4);
        if (ok) {
            ZVN::ZVSocketUtil::getIpAndPort(reinterpret_cast<sockaddr *>(&addr), ip, got_port);
            usable = len4 != 0;
        }
    }
    std::weak_ptr<P2PNatTraversal> weak_self = shared_from_this();
    m_poller->async(
        [weak_self, ok, usable, ip, got_port, len4, len6]() {
            if (auto self = weak_self.lock()) {
                self->onDomain(ok, usable, ip, got_port, len4, len6);
            }
        },
        false);
}

void P2PNatTraversal::onDomain(bool ok, bool usable, const std::string &ip, uint16_t port, int len4,
                               int len6) {
    // destroy() was called during the lookup, so the outcome is no longer wanted.
    if (!m_started) {
        return;
    }
    if (ok) {
        m_dns_failures = 0;
        if (!usable) {
            m_started = false;
            return;
        }
        m_stun_ip = ip;
        m_stun_port = port;
        auto addr = toolkit::SockUtil::make_sockaddr(ip.c_str(), port);
        m_socket->bindPeerAddr(reinterpret_cast<sockaddr *>(&addr), 0, true);
        PrintI("[%llu] DNS resolution succeeded, time:%llu, stun_ip:%s, stun_port:%d addr4_len:%d, "
               "addr6_len:%d \n",
               static_cast<ull>(m_context_id), static_cast<ull>(elapsed()), m_stun_ip,
               static_cast<int>(m_stun_port), len4, len6);
        onSockConnect();
        return;
    }
    PrintE("[%llu] DNS resolution failed, time:%llu, socket:%s. stun_url:%s, stun_port:%hu, addr4_len:%d, "
           "addr6_len:%d",
           static_cast<ull>(m_context_id), static_cast<ull>(elapsed()), m_family, m_stun_host, m_stun_port,
           len4, len6);
    // Cleared before the notify is called, so the owner may call start() again from the callback.
    // No probe exists yet at this point, so nothing else needs resetting.
    m_started = false;
    // Only IPv4 failures move parseUrl() towards the alternate host.
    if (!m_ipv6) {
        ++m_dns_failures;
    }
    m_info.nat_type = NAT_DNS_ERROR;
    PrintE("[%llu] NAT_DNS_ERROR, %s %s time:%llu", static_cast<ull>(m_context_id), m_family, m_stun_host,
           static_cast<ull>(elapsed()));
    if (auto notify = m_notify.lock()) {
        notify->onNatTraversalResult(m_context_id, m_info, "dns error.");
    }
}

void P2PNatTraversal::onSockConnect() {
    m_probes.clear();
    // The target must be set before the probe is sent, because onStunSend addresses packets to
    // m_target_ip and m_target_port.
    m_target_ip = m_stun_ip;
    m_target_port = m_stun_port;
    PrintI("[%llu] stun connect, local:%s:%hu remote:%s:%hu", static_cast<ull>(m_context_id),
           m_network_address, m_local_port, m_target_ip, m_target_port);
    sendStunMessage();
    m_step = STEP_FIRST;
}

// Sends a plain binding request to the current target. shared_from_this() requires the detector to
// be owned by a shared_ptr.
void P2PNatTraversal::sendStunMessage() {
    auto msg = std::make_shared<StunMessage>(m_poller, shared_from_this());
    msg->setTimeout(static_cast<unsigned>(m_settings.retry_interval));
    // One more than the configured retries: with retry_count 3 the limit passed is 4.
    msg->setMaxRetryCount(static_cast<unsigned>(m_settings.retry_count + 1));
    // Stored before sending: onStunPacket looks for the matching probe in this list, and the list
    // keeps the probe alive while it waits.
    m_probes.push_back(msg);
    msg->sendInitBingRequest();
}

// Asks the server to answer from another address or port than the one the request went to. Whether
// the answer arrives shows how strictly the NAT filters, so a timeout here is a normal outcome.
void P2PNatTraversal::sendChangeIpOrPortMessage(bool changeIp, bool changePort) {
    auto msg = std::make_shared<StunMessage>(m_poller, shared_from_this());
    msg->setTimeout(static_cast<unsigned>(m_settings.retry_interval));
    msg->setMaxRetryCount(kChangeRequestRetries);
    m_probes.push_back(msg);
    msg->sendChangeIpOrPortRequest(changeIp, changePort);
}

void P2PNatTraversal::onStunSend(const std::string &, const std::shared_ptr<toolkit::BufferRaw> &packet,
                                 unsigned int) {
    if (m_target_port == 0 || m_target_ip.empty() || !m_socket) {
        return;
    }
    // Large enough for both families and zeroed, so the fields not set below are 0. m_ipv6 alone
    // decides which form is filled in, and a target of the other family fails in inet_pton.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (m_ipv6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&addr);
        if (inet_pton(AF_INET6, m_target_ip.c_str(), &a6->sin6_addr) != 1) {
            PrintE("[%llu] %s Invalid ipv6 address, Address not supported", static_cast<ull>(m_context_id),
                   m_target_ip);
            return;
        }
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(m_target_port);
        len = sizeof(sockaddr_in6);
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&addr);
        if (inet_pton(AF_INET, m_target_ip.c_str(), &a4->sin_addr) != 1) {
            PrintE("[%llu] %s Invalid ipv4 address, Address not supported", static_cast<ull>(m_context_id),
                   m_target_ip);
            return;
        }
        a4->sin_family = AF_INET;
        a4->sin_port = htons(m_target_port);
        len = sizeof(sockaddr_in);
    }
    toolkit::Buffer::Ptr buf = packet;
    // With no route, a second copy would fail in the same way.
    if (!sendToTarget(buf, reinterpret_cast<sockaddr *>(&addr), len)) {
        return;
    }
    // Early probes go out twice against loss.
    if (m_started && m_step <= STEP_CHANGE_IP) {
        // keepAlive() sends while m_started is false, so its request goes out once.
        sendToTarget(buf, reinterpret_cast<sockaddr *>(&addr), len);
    }
}

// Returns false only when no route exists. Any other failure counts as sent, which leaves the
// outcome to the probe's own retransmissions and timeout.
bool P2PNatTraversal::sendToTarget(const toolkit::Buffer::Ptr &packet, const sockaddr *addr, socklen_t len) {
    // On the descriptor itself: the socket's queue would only log the
    // error of a datagram that found no route.
    ssize_t n =
        ::sendto(m_socket->rawFD(), packet->data(), packet->size(), MSG_DONTWAIT | MSG_NOSIGNAL, addr, len);
    if (n >= 0) {
        return true;
    }
    int err = toolkit::get_uv_error(true);
    if (err == toolkit::uv_from_errno(EAGAIN)) {
        // A full send buffer: the socket's queue sends it when it drains.
        m_socket->send(packet, const_cast<sockaddr *>(addr), len, true);
        return true;
    }
    if (!isNoRoute(err)) {
        PrintW("[%llu] Send stun to %s:%hu failed: %s", static_cast<ull>(m_context_id), m_target_ip,
               m_target_port, toolkit::uv_strerror(err));
        return true;
    }
    // Posted once per run: later transmissions of the probe hit the same error but find m_no_route
    // already set.
    if (m_started && !m_no_route) {
        m_no_route = true;
        PrintE("[%llu] %s no route to stun %s:%hu: %s", static_cast<ull>(m_context_id), m_family, m_target_ip,
               m_target_port, toolkit::uv_strerror(err));
        // Not from inside the probe that is sending: the end drops it.
        std::weak_ptr<P2PNatTraversal> weak_self = shared_from_this();
        m_poller->async(
            [weak_self, run = m_run]() {
                if (auto self = weak_self.lock()) {
                    self->onNoRoute(run);
                }
            },
            false);
    }
    return false;
}

// Ends the detection at once instead of waiting for the probe to time out. If run 1 posted this
// and destroy() and start() came first, m_run is 2 and the task does nothing.
void P2PNatTraversal::onNoRoute(uint64_t run) {
    if (!m_started || run != m_run || !m_no_route) {
        return;
    }
    onStunResult(NAT_UDP_BLOCKING);
}

void P2PNatTraversal::onStunRecv(StunMessageState state, const StunMessageInfo &info) {
    // Intermediate states of a probe do not move the detection; only an answer or the final
    // timeout does.
    if (state != STUN_STATE_COMPLETED && state != STUN_STATE_TIMEOUT) {
        return;
    }
    bool answered = state == STUN_STATE_COMPLETED;
    switch (m_step) {
    case STEP_FIRST:
        // Not even the plain request was answered, so UDP is taken as blocked.
        if (!answered) {
            onStunResult(NAT_UDP_BLOCKING);
            return;
        }
        m_map_ip1 = info.mapped_ip;
        m_map_port1 = info.mapped_port;
        PrintI("[%llu] ND_DETECT_SRLX_1 local_ip:%s, local_port=%d, mapped_ip1:%s, mapped_port1:%d",
               static_cast<ull>(m_context_id), m_network_address, static_cast<int>(m_local_port), m_map_ip1,
               static_cast<int>(m_map_port1));
        // The server saw the socket's own address and port, so nothing translates between them.
        if (m_map_ip1 == m_network_address && m_map_port1 == m_local_port) {
            onStunResult(NAT_NONE);
            return;
        }
        // IPv6 detection stops after the first answer: a mapped address that differs is reported
        // as full cone without testing the filter.
        if (m_ipv6) {
            onStunResult(NAT_FULL_CONE);
            return;
        }
        if (info.changed_ip.empty() || info.changed_port == 0) {
            // A server of one address cannot tell the cone kinds apart.
            m_result = NAT_UDP_BLOCKING;
            // The owner is told symmetric, while m_result stays NAT_UDP_BLOCKING, which makes
            // keepAlive() do nothing after this outcome.
            m_info.nat_type = NAT_SYMMETRIC;
            m_info.map_ip1 = m_map_ip1;
            m_info.map_port1 = m_map_port1;
            PrintE("[%llu] NAT_STUN_NO_CHANGED_ADDR, %s mapped:%s:%hu stun:%s:%hu time:%llu ",
                   static_cast<ull>(m_context_id), m_family, m_map_ip1, m_map_port1, m_stun_ip, m_stun_port,
                   static_cast<ull>(elapsed()));
            finish("stun changed-address missing|stun:" + m_stun_ip);
            return;
        }
        // Kept for STEP_OTHER_ADDR, which probes this second address if the change request stays
        // unanswered.
        m_changed_ip = info.changed_ip;
        m_changed_port = info.changed_port;
        m_target_ip = m_stun_ip;
        m_target_port = m_stun_port;
        sendChangeIpOrPortMessage(true, false);
        m_step = STEP_CHANGE_IP;
        return;
    case STEP_CHANGE_IP:
        // An answer came through from an address this socket had not sent to in this run, so the
        // NAT does not filter by sender.
        if (answered) {
            PrintW("[%llu] NAT:全锥形, %s", static_cast<ull>(m_context_id), m_family);
            onStunResult(NAT_FULL_CONE);
            return;
        }
        // The NAT filters, so the next question is whether its mapping depends on the destination:
        // the same socket now asks the server's other address.
        m_target_ip = m_changed_ip;
        m_target_port = m_changed_port;
        sendStunMessage();
        m_step = STEP_OTHER_ADDR;
        return;
    case STEP_OTHER_ADDR:
        if (!answered) {
            onStunResult(NAT_UDP_BLOCKING);
            return;
        }
        m_map_ip2 = info.mapped_ip;
        m_map_port2 = info.mapped_port;
        // Different mappings for different destinations mean symmetric. With port 40000 seen by
        // the first address and 40001 by the second, the result is NAT_SYMMETRIC; with 40000 seen
        // by both, the port test follows.
        if (m_map_ip2 != m_map_ip1 || m_map_port2 != m_map_port1) {
            onStunResult(NAT_SYMMETRIC);
            return;
        }
        // Back to the first address, asking for an answer from another port only, which separates
        // the two restricted kinds.
        m_target_ip = m_stun_ip;
        m_target_port = m_stun_port;
        sendChangeIpOrPortMessage(false, true);
        m_step = STEP_CHANGE_PORT;
        return;
    case STEP_CHANGE_PORT:
        // An answer from the same address but a new port passes a filter that checks the address
        // alone; silence means that the port is checked too.
        onStunResult(answered ? NAT_RESTRICTED_CONE : NAT_PORT_RESTRICTED_CONE);
        return;
    // finish() and destroy() leave the step at STEP_IDLE, so results that arrive with no detection
    // running change nothing.
    default:
        return;
    }
}

// Copies the mappings into m_info, chooses the log line and error text, and ends the run. The
// error text stays empty unless the result is NAT_UDP_BLOCKING.
void P2PNatTraversal::onStunResult(int result) {
    m_result = result;
    m_info.nat_type = result;
    m_info.map_ip1 = m_map_ip1;
    m_info.map_port1 = m_map_port1;
    m_info.map_ip2 = m_map_ip2;
    m_info.map_port2 = m_map_port2;
    auto took = static_cast<ull>(elapsed());
    if (took > kSlowDetectionMs) {
        PrintE("[%llu] NAT traversal use time:%llu  %s %s", static_cast<ull>(m_context_id), took, m_family,
               m_stun_host);
    }
    auto ctx = static_cast<ull>(m_context_id);
    std::string error;
    switch (result) {
    case NAT_UDP_BLOCKING:
        // The first address did answer, so UDP is not blocked; only the server's second address
        // stayed silent. The owner gets NAT_SYMMETRIC with an error text, while m_result keeps the
        // blocking value that keepAlive() checks.
        if (m_step == STEP_OTHER_ADDR) {
            m_info.nat_type = NAT_SYMMETRIC;
            error = "stun changed-address error|stun:" + m_target_ip;
            PrintE("[%llu] NAT_STUN_CHANGED_ADDR_ERROR, %s mapped:%s:%hu time:%llu ", ctx, m_family,
                   m_map_ip1, m_map_port1, took);
        } else {
            error = "udp blocking|stun:" + m_target_ip;
            PrintE("[%llu] NAT_UDP_BLOCKING, %s local:%s:%hu time:%llu", ctx, m_family, m_info.local_ip,
                   m_info.local_port, took);
        }
        break;
    case NAT_NONE:
        PrintI("[%llu] NAT_NONE, %s mapped:%s:%hu time:%llu", ctx, m_family, m_map_ip1, m_map_port1, took);
        break;
    case NAT_FULL_CONE:
        PrintI("[%llu] NAT_FULL_CONE, %s mapped:%s:%hu time:%llu", ctx, m_family, m_map_ip1, m_map_port1,
               took);
        break;
    case NAT_RESTRICTED_CONE:
        PrintW("[%llu] 限制锥型, %s mapped:%s:%hu time:%llu", ctx, m_family, m_map_ip1, m_map_port1, took);
        break;
    case NAT_PORT_RESTRICTED_CONE:
        PrintW("[%llu] 端口限制锥型, %s mapped:%s:%hu time:%llu", ctx, m_family, m_map_ip1, m_map_port1,
               took);
        break;
    case NAT_SYMMETRIC:
        PrintW("[%llu] 对称型, %s mapped:%s:%hu time:%llu ", ctx, m_family, m_map_ip1, m_map_port1, took);
        break;
    default:
        break;
    }
    finish(error);
}

void P2PNatTraversal::finish(const std::string &errorText) {
    // Reset before telling the owner: it may start again from its callback.
    m_step = STEP_IDLE;
    // finish() can run inside a call made by one of these probes, so they are held here until the
    // notify returns. A new run started from the callback fills m_probes without touching them.
    auto probes = std::move(m_probes);
    m_probes.clear();
    m_started = false;
    if (auto notify = m_notify.lock()) {
        notify->onNatTraversalResult(m_context_id, m_info, errorText);
    }
}

// Sends one request to the server that the detection used. It does nothing during a detection,
// without a resolved server, or after a result of NAT_UDP_BLOCKING.
void P2PNatTraversal::keepAlive() {
    if (m_started || m_stun_ip.empty() || m_stun_port == 0 || m_result == NAT_UDP_BLOCKING) {
        return;
    }
    // The target may still be the server's second address from STEP_OTHER_ADDR, so it is set back
    // to the main one. The message object is then reused until destroy() drops it.
    if (!m_keepalive) {
        m_target_ip = m_stun_ip;
        m_target_port = m_stun_port;
        m_keepalive = std::make_shared<StunMessage>(m_poller, shared_from_this());
    }
    m_keepalive->sendInitBingRequest();
}

// The sender's address is ignored on purpose of the protocol: answers to change requests come from
// a different address or port, so only the transaction id ties an answer to its request. Packets
// that do not parse as STUN are dropped.
void P2PNatTraversal::onStunPacket(uint8_t *data, unsigned int length, std::string, uint16_t) {
    auto answer = std::make_shared<StunMessage>();
    unsigned char *cursor = data;
    unsigned int remaining = length;
    if (!answer->parseHeader(cursor, remaining) || !answer->parseBody(cursor, remaining)) {
        return;
    }
    unsigned char tid[kStunTransactionIdSize];
    answer->getTransactionId(tid);
    uint64_t now = toolkit::getCurrentMillisecond();
    if (m_keepalive && m_keepalive->isValidId(tid)) {
        std::string ip;
        unsigned short port = 0;
        answer->getMappedAddress(ip, port);
        // A changed mapping is logged and stored in m_info, but the notify is not called for it.
        if (!ip.empty() && (ip != m_info.map_ip1 || port != m_info.map_port1)) {
            PrintE("Recv stun heartbeat, map address changed: %s:%u --> %s:%u", m_info.map_ip1,
                   static_cast<unsigned>(m_info.map_port1), ip, static_cast<unsigned>(port));
            m_info.map_ip1 = ip;
            m_info.map_port1 = port;
        }
        // Limits the log to one line per interval: after a line at 0 ms, a heartbeat at 120000 ms
        // is silent and one at 120001 ms is logged.
        if (now - m_last_heartbeat_log > kHeartbeatLogIntervalMs) {
            PrintI("Recv stun heartbeat, rtt:%llu, map_address:%s:%u",
                   static_cast<ull>(m_keepalive->calcRTT(now)), m_info.map_ip1,
                   static_cast<unsigned>(m_info.map_port1));
            m_last_heartbeat_log = now;
        }
    }
    for (auto &probe : m_probes) {
        if (!probe->isValidId(tid)) {
            continue;
        }
        auto rtt = probe->calcRTT(now);
        if (rtt > 500) {
            PrintI("stun nat rtt: %llu", static_cast<ull>(rtt));
        }
        // An error answer does not complete the probe, which goes on waiting for a later answer or
        // its timeout.
        if (answer->getErrorCode() == 0) {
            // Completion may end the detection and clear the probes: keep
            // this one alive through the call.
            auto keep = probe;
            keep->onNatTraversalComplete(answer);
        }
        // The loop must end here, because completion may have emptied m_probes or added a new
        // probe, and either can invalidate the iterator.
        break;
    }
}

// Stops without calling the notify. Lookup and no-route tasks still queued find m_started false
// and return. The resolved server address is kept, so a later start() can use it directly.
void P2PNatTraversal::destroy() {
    m_started = false;
    m_keepalive.reset();
    m_probes.clear();
    m_step = STEP_IDLE;
}

} // namespace p2sp
