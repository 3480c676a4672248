/*
 * Runs hole-punch attempts from the first request to a finished session. Attempts are filed in a
 * map by remote id, and startConnect or onConnect has to create one before requests can be sent
 * for it. Outgoing datagrams pass through onSocketSend, which seals them once a key is set;
 * incoming ones are opened, parsed and matched to their attempt by session id. onSelectCandidate
 * chooses one path from the requests and responses seen on it, and the candidate's result then
 * reaches onHolePunchingResult, which stops the timers, builds the session if asked to and reports
 * through the callback. The map, the key and the factories each have a mutex of their own.
 */
#include "p2p/hole/P2PHolePuncher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "Network/sockutil.h"
#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "p2p/hole/HolePunchCipher.h"

namespace p2sp {

namespace {

// Must stay equal to the prefix sealHolePunch writes; if the two differed, sealed datagrams would
// be dropped before they are opened.
constexpr unsigned char kSealPrefix[4] = {0x02, 0x12, 0x79, 0xE1};
// Confirmations sent in a row once the app side has chosen. The NAS side chooses only on a
// confirmation and UDP may lose some, so one alone could leave the two sides disagreeing.
constexpr int kConfirmCount = 20;

// Guards the two factories, which are shared by all punchers of the process. createSession copies
// a factory out under the lock and calls the copy after releasing it.
std::mutex g_factory_lock;
P2PHolePuncher::ServerConnectionFactory g_server_factory;
P2PHolePuncher::ClientConnectionFactory g_client_factory;

// What a moved punched socket reads on its new poller before the QUIC
// server's reader replaces this one: the peer's link datagrams, kept for
// the session (the peer's first packet is often waiting already), or, once
// the session exists and still no reader of its own was installed, handed
// to it at once.
struct EarlyReads {
    // Needed because add runs on the new poller's thread while close runs on the hole puncher's.
    std::mutex lock;
    std::vector<toolkit::Buffer::Ptr> packets;
    // Held weakly: the read callback of the moved socket owns this object, and must not keep the
    // session alive through it.
    std::weak_ptr<toolkit::Session> session;
    // True while packets are being kept; close turns it false for good, and from then on add
    // passes datagrams on.
    bool open = true;

    // On the new poller's thread; buf is that poller's read buffer.
    void add(const toolkit::Buffer::Ptr &buf) {
        auto *data = reinterpret_cast<const uint8_t *>(buf->data());
        if (classifyPacket(data, buf->size()) != P2PPacketKind::Other) {
            return; // late punch datagrams
        }
        // The poller reuses its read buffer, so the datagram needs a copy to outlive this call.
        auto copy = toolkit::BufferRaw::create();
        copy->assign(buf->data(), buf->size());
        std::lock_guard<std::mutex> lck(lock);
        if (open) {
            // Beyond the limit new datagrams are dropped and the oldest stay, since the peer's
            // first packet is the one the session needs to begin.
            if (packets.size() < P2PHolePuncher::kEarlyDatagrams) {
                packets.push_back(copy);
            }
            return;
        }
        if (auto to = session.lock()) {
            deliver(to, copy);
        }
    }
    // Hands the session first (what the old poller read), then what was
    // kept here; later datagrams follow. Each is posted under the lock, so
    // the session's poller runs them in the order they were read.
    void close(const std::shared_ptr<toolkit::Session> &to, std::vector<toolkit::Buffer::Ptr> first) {
        std::lock_guard<std::mutex> lck(lock);
        open = false;
        session = to;
        for (auto &packet : first) {
            deliver(to, packet);
        }
        for (auto &packet : packets) {
            deliver(to, packet);
        }
        packets.clear();
    }

    // The false argument asks for the task to be queued even when the caller is already on the
    // session's poller, so a packet cannot overtake ones posted earlier. The task holds the
    // session until it has run.
    static void deliver(const std::shared_ptr<toolkit::Session> &to, const toolkit::Buffer::Ptr &packet) {
        to->getPoller()->async([to, packet]() { to->onRecv(packet); }, false);
    }
};

// Names a path in requests_seen and responses_seen. Local port 5000 and peer port 6000 give
// "5000:<ip>:6000", so a request and a response count as the same path only when all three parts
// agree.
std::string addressKey(unsigned short localPort, const std::string &ip, unsigned short port) {
    return std::to_string(localPort) + ":" + ip + ":" + std::to_string(port);
}

// The result is in host byte order, so the first octet is the top byte and the range checks can
// use plain shifts and masks. out is left untouched when the text does not parse.
bool parseV4(const std::string &ip, uint32_t &out) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
        return false;
    }
    out = ntohl(a.s_addr);
    return true;
}

} // namespace

// Tries the text as IPv4 first, then as IPv6; text that is neither, the empty string included, is
// refused.
bool isScanTarget(const std::string &ip) {
    uint32_t v4 = 0;
    if (parseV4(ip, v4)) {
        bool unspecified = (v4 >> 24) == 0;
        bool loopback = (v4 >> 24) == 127;
        // The top four bits being 0xE covers first octets 224 to 239.
        bool multicast = (v4 >> 28) == 0xE;
        bool broadcast = v4 == 0xFFFFFFFFu;
        return !unspecified && !loopback && !multicast && !broadcast;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) {
        return false;
    }
    return !IN6_IS_ADDR_UNSPECIFIED(&a6) && !IN6_IS_ADDR_LOOPBACK(&a6) && !IN6_IS_ADDR_MULTICAST(&a6);
}

// Knows IPv4 only: IPv6 text gives false, so startDirectConnect refuses it.
bool isPrivateLanAddress(const std::string &ip) {
    uint32_t v4 = 0;
    if (!parseV4(ip, v4)) {
        return false;
    }
    // The mask decides how much of the address is fixed. 0xFFF00000 keeps twelve bits: with first
    // octet 172, a second octet of 20 gives 0xAC14...., which masks to 0xAC100000 and matches,
    // while 32 gives 0xAC20.... and does not. The last range is IPv4 link-local.
    return (v4 >> 24) == 10 || (v4 & 0xFFF00000u) == 0xAC100000u || (v4 & 0xFFFF0000u) == 0xC0A80000u ||
           (v4 & 0xFFFF0000u) == 0xA9FE0000u;
}

// Passes the TTL as ancillary data of this one sendmsg. Setting it as a socket option would change
// it for everything else sent on the socket, and candidates with different TTLs may share one. The
// call does not block; the result is that of sendmsg, negative on failure.
ssize_t sendDatagramWithTtl(int fd, const void *data, size_t size, const sockaddr *peer, int peerLength,
                            unsigned int ttl) {
    // Zero means no wish and becomes 64; larger values are capped to the one byte the IP header
    // has, so 300 becomes 255.
    int value = ttl == 0 ? 64 : (ttl > 255 ? 255 : static_cast<int>(ttl));
    iovec iov{const_cast<void *>(data), size};
    // CMSG_SPACE includes the trailing padding and so sizes the buffer, while CMSG_LEN below gives
    // the length without it. The alignment is needed because the bytes are accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr *>(peer);
    msg.msg_namelen = static_cast<socklen_t>(peerLength);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    // Level and type have to follow the address family of the peer. Without a peer the IPv4 form
    // is used.
    if (peer && peer->sa_family == AF_INET6) {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_HOPLIMIT;
    } else {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TTL;
    }
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &value, sizeof(int));
    return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The cancel matters most for the remote scan: its task finds the attempt by remote id alone, so a
// timer left over from a replaced attempt would go on sweeping for the newer one.
HolePunchConnection::~HolePunchConnection() {
    for (auto *task : {&timeout_task, &remote_scan_task, &local_scan_task}) {
        if (*task) {
            (*task)->cancel();
        }
    }
}

// The main socket decides the poller on which candidates and timers run. The LAN socket is
// optional; without it startDirectConnect returns false.
P2PHolePuncher::P2PHolePuncher(uint64_t id, const std::shared_ptr<toolkit::Socket> &socket,
                               std::shared_ptr<toolkit::Socket> &lanSocket, bool ipv6)
    : m_id(id), m_ipv6(ipv6), m_socket(socket), m_lan_socket(lanSocket),
      m_poller(socket ? socket->getPoller() : nullptr), m_time(pollerTimeSource(m_poller)) {}

P2PHolePuncher::~P2PHolePuncher() {
    std::lock_guard<std::mutex> lck(m_connection_lock);
    m_connections.clear();
}

// The type decides how a path is chosen: the app side picks it and confirms, the NAS side waits
// for that confirmation. With createSession false a completed path is only reported and no session
// is built.
void P2PHolePuncher::init(P2PClientType type, bool createSession) {
    m_client_type = type;
    m_create_session = createSession;
}

// Settings are read where they are used. A running attempt keeps the total timeout and the scan
// interval it was armed with, but takes a changed TTL with its next request.
void P2PHolePuncher::setAccessConfig(const P2PAccessSettings &config) {
    m_config = config;
}

// An empty key is ignored and leaves an earlier one in force, so sealing cannot be switched off
// here. Until a key has been accepted, datagrams travel plain in both directions.
void P2PHolePuncher::setAESKey(std::string key) {
    if (key.empty()) {
        return;
    }
    if (key.size() != 32) {
        // A shorter key cannot seal anything: taking it would send bare
        // prefixes and drop every answer.
        PrintE("[%llu] refused aes key, %d", static_cast<unsigned long long>(m_id),
               static_cast<int>(key.size()));
        return;
    }
    std::lock_guard<std::mutex> lck(m_key_lock);
    m_aes_key = std::move(key);
    PrintI("[%llu] set aes key, %d", static_cast<unsigned long long>(m_id),
           static_cast<int>(m_aes_key.size()));
}

void P2PHolePuncher::setHolePunchCallback(const HolePunchCallback &callback) {
    m_callback = callback;
}

// Replaces the factory for all punchers of the process. With an empty factory createSession fails
// on that side.
void P2PHolePuncher::setServerConnectionFactory(ServerConnectionFactory factory) {
    std::lock_guard<std::mutex> lck(g_factory_lock);
    g_server_factory = std::move(factory);
}

void P2PHolePuncher::setClientConnectionFactory(ClientConnectionFactory factory) {
    std::lock_guard<std::mutex> lck(g_factory_lock);
    g_client_factory = std::move(factory);
}

// The task's return value steers the timer: 0 ends it, any other value is the delay in
// milliseconds until the next run.
toolkit::EventPoller::DelayTask::Ptr P2PHolePuncher::delay(uint64_t ms, std::function<uint64_t()> task) {
    return m_time->doDelayTask(ms, std::move(task));
}

bool P2PHolePuncher::startConnect(const std::string &remoteId, const std::string &sessionId,
                                  const P2PHolePunchInfo &info) {
    return startAttempt(remoteId, sessionId, info, std::string(), 0, false);
}

// The first argument is not used: the attempt is filed under info.remote_id, and that is the id
// later calls have to pass.
bool P2PHolePuncher::onConnect(const std::string &, const std::string &sessionId,
                               const P2PHolePunchInfo &info, std::string proxyIp, unsigned short proxyPort) {
    return startAttempt(info.remote_id, sessionId, info, proxyIp, proxyPort, true);
}

// Files a new attempt and arms its timeout, but sends nothing; requests follow from
// startDirectConnect, startP2PConnect or sendBindingRequest. An earlier attempt under the same key
// is dropped first, together with its candidates and timers.
bool P2PHolePuncher::startAttempt(const std::string &key, const std::string &sessionId,
                                  const P2PHolePunchInfo &info, const std::string &proxyIp,
                                  unsigned short proxyPort, bool responder) {
    removeConnection(key);
    auto conn = std::make_shared<HolePunchConnection>();
    conn->ipv6 = m_ipv6;
    conn->info = info;
    conn->session_id = sessionId;
    // Kept per attempt because it changes while the attempt runs: scans lower it to 1, and a first
    // request from the peer on a path restores it.
    conn->retry_count = static_cast<uint32_t>(m_config.p2p_hole_punch_retry_count);
    // The proxy address matters to the responder alone, whose session factory receives it. An
    // empty address or a zero port leaves the attempt's default in place.
    if (responder) {
        if (!proxyIp.empty()) {
            conn->proxy_ip = proxyIp;
        }
        if (proxyPort) {
            conn->proxy_port = proxyPort;
        }
    }
    // Both are held weakly, so that a pending timer keeps neither the puncher nor a dropped
    // attempt alive.
    std::weak_ptr<P2PHolePuncher> weak = shared_from_this();
    std::weak_ptr<HolePunchConnection> weakConn = conn;
    conn->timeout_task =
        delay(static_cast<uint64_t>(m_config.p2p_hole_punch_total_timeout), [weak, weakConn, key]() {
            auto self = weak.lock();
            auto c = weakConn.lock();
            // Only the attempt that armed it: a newer one for the key has its own.
            if (self && c && self->getConnectionByRemoteId(key) == c) {
                self->onHolePunchTimeout(key);
            }
            return uint64_t(0);
        });
    {
        std::lock_guard<std::mutex> lck(m_connection_lock);
        m_connections[key] = conn;
    }
    if (responder) {
        PrintI("[%llu] Hole punching info: local:%s:%s:%hu remote:%s:%s:%hu",
               static_cast<unsigned long long>(m_id), info.local_id.c_str(), info.local_nat.map_ip1.c_str(),
               info.local_nat.map_port1, info.remote_id.c_str(), info.remote_nat.map_ip1.c_str(),
               info.remote_nat.map_port1);
    }
    return true;
}

// Replaces only the peer's NAT data. Later requests and scans aim at the new addresses, while
// candidates already made keep the address they were given. False means that there is no attempt
// for this id.
bool P2PHolePuncher::setHolePunchInfo(const std::string &remoteId, const P2PHolePunchInfo &info) {
    std::lock_guard<std::mutex> lck(m_connection_lock);
    auto it = m_connections.find(remoteId);
    if (it == m_connections.end()) {
        return false;
    }
    it->second->info.remote_nat = info.remote_nat;
    return true;
}

bool P2PHolePuncher::getHolePunchInfo(const std::string &remoteId, P2PHolePunchInfo &out) {
    std::lock_guard<std::mutex> lck(m_connection_lock);
    auto it = m_connections.find(remoteId);
    if (it == m_connections.end()) {
        return false;
    }
    out = it->second->info;
    return true;
}

void P2PHolePuncher::setRemoteHolePunchingFlag(const std::string &remoteId) {
    if (auto c = getConnectionByRemoteId(remoteId)) {
        c->remote_punching = true;
    }
}

// False stands both for a flag that is not set and for an unknown attempt.
bool P2PHolePuncher::getRemoteHolePunchingFlag(const std::string &remoteId) {
    auto c = getConnectionByRemoteId(remoteId);
    return c && c->remote_punching;
}

// The time source is set here because it has to be in place before init, which the callers run
// next.
std::shared_ptr<Candidate> P2PHolePuncher::makeCandidate(const std::shared_ptr<toolkit::Socket> &shared) {
    auto cand = std::make_shared<Candidate>(m_poller, m_ipv6, shared);
    cand->setTimeSource(m_time);
    return cand;
}

// Makes a candidate for one target and sends its first request. A zero localPort uses a socket the
// puncher already has; any other value makes the candidate bind a socket of its own on that port.
// False means that the attempt is missing or finished, or that init failed, for example because
// the port was taken; the result of the send itself is not looked at.
bool P2PHolePuncher::sendBindingRequest(const std::string &remoteId, std::string ip, unsigned short port,
                                        unsigned char ttl, unsigned short localPort) {
    auto conn = getConnectionByRemoteId(remoteId);
    if (!conn || conn->done) {
        return false;
    }
    const auto &local = conn->info.local_nat;
    std::shared_ptr<toolkit::Socket> shared;
    unsigned short bindPort = localPort;
    if (localPort == 0) {
        bindPort = local.local_port;
        const auto &remote = conn->info.remote_nat;
        // The LAN socket is used only when the target is exactly the peer's LAN address and port;
        // any other target leaves from the main socket.
        shared = (m_lan_socket && ip == remote.lan_local_ip && port == remote.lan_local_port) ? m_lan_socket
                                                                                              : m_socket;
    }
    auto cand = makeCandidate(shared);
    if (!cand->init(local.local_ip, bindPort, ip, port, shared_from_this())) {
        return false;
    }
    cand->setTimeout(static_cast<unsigned int>(m_config.p2p_hole_punch_retry_interval));
    // Takes the attempt's present count, so a scan sets retry_count before calling this method.
    cand->setMaxRetryCount(conn->retry_count);
    cand->setTTL(ttl);
    cand->sendHolePunchingRequest(conn->session_id, kHolePunchMagic);
    // The attempt's list owns the candidate. Socket callbacks hold it only weakly, so without this
    // entry it would be gone on return and no answer could be matched to it.
    conn->candidates.push_back(std::move(cand));
    return true;
}

bool P2PHolePuncher::startDirectConnect(const std::string &remoteId) {
    auto conn = getConnectionByRemoteId(remoteId);
    if (!conn || !m_lan_socket) {
        return false;
    }
    const auto &remote = conn->info.remote_nat;
    if (remote.lan_local_ip.empty() || remote.lan_local_ip == "0.0.0.0") {
        return false;
    }
    // Only a LAN can be reached directly: anything else named as one is
    // either wrong or aimed at a third party.
    if (!isPrivateLanAddress(remote.lan_local_ip)) {
        PrintE("[%llu] Direct connect refused, lan_addr:%s", static_cast<unsigned long long>(m_id),
               remote.lan_local_ip.c_str());
        return false;
    }
    // Passing the peer's LAN address and port with localPort 0 is what makes sendBindingRequest
    // pick the LAN socket.
    return sendBindingRequest(remoteId, remote.lan_local_ip, remote.lan_local_port,
                              static_cast<unsigned char>(m_config.p2p_hole_punch_high_ttl), 0);
}

// Lets an attempt scan once, whichever of the two kinds comes first. A new attempt for the same id
// may scan again.
bool P2PHolePuncher::mayScan(const std::shared_ptr<HolePunchConnection> &conn, const std::string &remoteId) {
    if (conn->scanned) {
        PrintE("[%llu] Port scanning already done, remote_id:%s", static_cast<unsigned long long>(m_id),
               remoteId.c_str());
        return false;
    }
    // Hundreds of datagrams per scan: never towards an address that is not
    // one peer's public mapping.
    if (!isScanTarget(conn->info.remote_nat.map_ip1)) {
        PrintE("[%llu] Port scanning refused, remote_id:%s, remote_addr:%s",
               static_cast<unsigned long long>(m_id), remoteId.c_str(),
               conn->info.remote_nat.map_ip1.c_str());
        return false;
    }
    // Set only after the address check, so a refused scan can still run once setHolePunchInfo has
    // brought a usable address.
    conn->scanned = true;
    return true;
}

// Starts a local port scan, a remote port scan or a single request; the local scan wins when both
// flags are set. type and ttl count only for the single request, since scans take their TTLs from
// the settings. True says that the attempt exists and the scan was admitted, not that a datagram
// has left.
bool P2PHolePuncher::startP2PConnect(const std::string &remoteId, IPAddressType type, unsigned char ttl,
                                     bool localMultiPort, bool remoteMultiPort) {
    auto conn = getConnectionByRemoteId(remoteId);
    if (!conn) {
        return false;
    }
    if (localMultiPort) {
        if (!mayScan(conn, remoteId)) {
            return false;
        }
        onLocalPortScan(remoteId);
    } else if (remoteMultiPort) {
        if (!mayScan(conn, remoteId)) {
            return false;
        }
        std::weak_ptr<P2PHolePuncher> weak = shared_from_this();
        auto interval = static_cast<uint64_t>(m_config.p2p_port_scan_remote_interval);
        // The short delay moves the first sweep onto the poller. Each further sweep comes after
        // the interval, until onRemotePortScan returns false and the 0 ends the timer.
        conn->remote_scan_task = delay(1, [weak, remoteId, interval]() {
            auto self = weak.lock();
            return self && self->onRemotePortScan(remoteId) ? interval : uint64_t(0);
        });
    } else {
        const auto &remote = conn->info.remote_nat;
        // The types differ in the target address alone. IP_ADDRESS_NONE matches neither branch and
        // sends nothing.
        if (type == IP_ADDRESS_LOCAL) {
            sendBindingRequest(remoteId, remote.local_ip, remote.local_port, ttl, 0);
        } else if (type == IP_ADDRESS_IPV4 || type == IP_ADDRESS_IPV6) {
            sendBindingRequest(remoteId, remote.map_ip1, remote.map_port1, ttl, 0);
        }
    }
    return true;
}

// Sends from many local ports to the one mapped address of the peer, in two rounds. The first uses
// the low TTL: a datagram can open a mapping in the own NAT even if it expires before it reaches
// the peer. After the configured interval the second round repeats the requests with the high TTL.
bool P2PHolePuncher::onLocalPortScan(const std::string &remoteId) {
    auto conn = getConnectionByRemoteId(remoteId);
    if (!conn) {
        return false;
    }
    const auto &remote = conn->info.remote_nat;
    auto low = static_cast<unsigned char>(m_config.p2p_hole_punch_low_ttl);
    sendBindingRequest(remoteId, remote.map_ip1, remote.map_port1, low, 0);
    int num = m_config.p2p_port_scan_local_num < 0 ? 0 : m_config.p2p_port_scan_local_num;
    // The cap keeps start at 1 or more when the window is moved below. Port 0 would make
    // sendBindingRequest use the shared socket instead of binding one.
    num = num > 65534 ? 65534 : num;
    // The window begins just above the main local port: port 5000 with num 300 tries 5001 to 5301.
    // If it would run past the last port it is moved down instead of cut: port 65000 with num 1000
    // gives an end of 66001, so 64535 to 65535 are tried.
    int start = conn->info.local_nat.local_port + 1;
    int end = start + num;
    if (end > 65535) {
        start = 65535 - num;
        end = 65535;
    }
    unsigned short failures = 0;
    for (int port = start; port <= end; ++port) {
        // Scan candidates get a retry count of 1, as there may be hundreds of them. The request to
        // the main mapping went out before this and kept the full count.
        conn->retry_count = 1;
        if (!sendBindingRequest(remoteId, remote.map_ip1, remote.map_port1, low,
                                static_cast<unsigned short>(port))) {
            // A port that cannot be bound is counted for the log and the scan goes on with the
            // next.
            ++failures;
        }
    }
    PrintI("[%llu] Local port scanning, remote_id:%s, remote_addr:%s:%hu, ttl:%hu, start:%hu, total:%u, "
           "error:%hu",
           static_cast<unsigned long long>(m_id), remoteId.c_str(), remote.map_ip1.c_str(), remote.map_port1,
           static_cast<unsigned short>(low), static_cast<unsigned short>(start),
           static_cast<unsigned>(end - start), failures);
    std::weak_ptr<P2PHolePuncher> weak = shared_from_this();
    std::weak_ptr<HolePunchConnection> weakConn = conn;
    conn->local_scan_task =
        delay(static_cast<uint64_t>(m_config.p2p_port_scan_local_interval), [weak, weakConn, remoteId]() {
            auto self = weak.lock();
            auto c = weakConn.lock();
            // The second round is for the attempt that began the scan. If that one has completed,
            // was removed or was replaced under the same id, nothing is sent.
            if (!self || !c || c->done || self->getConnectionByRemoteId(remoteId) != c) {
                return uint64_t(0);
            }
            auto high = static_cast<unsigned char>(self->m_config.p2p_hole_punch_high_ttl);
            // Covers the whole list, so candidates added in the meantime for the peer's own
            // requests send again as well.
            for (auto &cand : c->candidates) {
                cand->setTTL(high);
                cand->sendHolePunchingRequest(c->session_id, kHolePunchMagic);
            }
            PrintI("[%llu] Local port scanning, remote_id:%s, remote_addr:%s:%hu, ttl:%hu, total:%u",
                   static_cast<unsigned long long>(self->m_id), remoteId.c_str(),
                   c->info.remote_nat.map_ip1.c_str(), c->info.remote_nat.map_port1,
                   static_cast<unsigned short>(high), static_cast<unsigned>(c->candidates.size()));
            return uint64_t(0);
        });
    return true;
}

// Does one sweep over the peer's possible mapped ports and returns whether the timer should come
// back for another. It stops when the attempt is gone or done, or when the configured number of
// sweeps has been reached.
bool P2PHolePuncher::onRemotePortScan(const std::string &remoteId) {
    auto conn = getConnectionByRemoteId(remoteId);
    if (!conn || conn->done) {
        return false;
    }
    const auto &remote = conn->info.remote_nat;
    if (conn->remote_sweeps >= m_config.p2p_port_scan_remote_count) {
        PrintE("[%llu] Remote port scanning more than %u count, remote_id:%s",
               static_cast<unsigned long long>(m_id),
               static_cast<unsigned>(m_config.p2p_port_scan_remote_count), remoteId.c_str());
        return false;
    }
    auto high = static_cast<unsigned char>(m_config.p2p_hole_punch_high_ttl);
    std::string ip = remote.map_ip1;
    // The known mapped port and three fixed ports are tried again in every sweep, whatever the
    // stepping below covers.
    for (unsigned short port : {remote.map_port1, static_cast<unsigned short>(3725),
                                static_cast<unsigned short>(3312), static_cast<unsigned short>(5172)}) {
        sendBindingRequest(remoteId, ip, port, high, 0);
    }
    // Each sweep starts a little further on, so the sweeps fill in each other's gaps. With start
    // 1000, start step 7 and step 100, the first sweep tries 1000, 1100, 1200 and so on, the
    // second 1007, 1107, and the third 1014, 1114.
    int first =
        m_config.p2p_port_scan_remote_start_step * conn->remote_sweeps + m_config.p2p_port_scan_remote_start;
    // A step of zero or less would keep the loop from ending; 65536 makes it stop after one port.
    int step = m_config.p2p_port_scan_remote_step > 0 ? m_config.p2p_port_scan_remote_step : 65536;
    unsigned count = 0;
    for (int port = first < 1 ? 1 : first; port < 65536; port += step) {
        conn->retry_count = 1;
        // A localPort of 0 sends all probes from the shared socket, so whichever port answers, the
        // path belongs to the same local port.
        sendBindingRequest(remoteId, ip, static_cast<unsigned short>(port), high, 0);
        ++count;
    }
    // Moves the start of the next sweep and counts towards the limit checked above.
    conn->remote_sweeps += 1;
    PrintI("[%llu] Remote port scanning, remote_id:%s, remote_ip:%s, start:%u, step:%u, count:%u",
           static_cast<unsigned long long>(m_id), remoteId.c_str(), ip.c_str(), static_cast<unsigned>(first),
           static_cast<unsigned>(step), count);
    return true;
}

void P2PHolePuncher::onHolePunchTimeout(const std::string &remoteId) {
    auto conn = getConnectionByRemoteId(remoteId);
    if (conn && m_callback) {
        PrintE("[%llu] P2P:打洞超时, nat:%d:%d  %s hole punching more than 10 seconds, remote_id:%s",
               static_cast<unsigned long long>(m_id), conn->info.local_nat.nat_type,
               conn->info.remote_nat.nat_type, family(), remoteId.c_str());
        // The data is copied and the attempt removed before the callback runs. The callback may
        // then start a new attempt for the same id without this method erasing it afterwards.
        auto info = conn->info;
        removeConnection(remoteId);
        m_callback(m_id, m_ipv6 ? P2P_HOLE_PUNCH_TIMEOUT_IPV6 : P2P_HOLE_PUNCH_TIMEOUT_IPV4, info);
        return;
    }
    removeConnection(remoteId);
}

void P2PHolePuncher::removeConnection(const std::string &remoteId) {
    std::shared_ptr<HolePunchConnection> gone;
    {
        std::lock_guard<std::mutex> lck(m_connection_lock);
        auto it = m_connections.find(remoteId);
        if (it == m_connections.end()) {
            return;
        }
        gone = std::move(it->second);
        m_connections.erase(it);
    }
    // Released outside the lock: candidates and timers go with it.
}

// The returned pointer keeps the attempt alive for the caller even if it is removed from the map
// meanwhile. Methods that wait between steps therefore check again that it is still the one filed.
std::shared_ptr<HolePunchConnection> P2PHolePuncher::getConnectionByRemoteId(const std::string &remoteId) {
    std::lock_guard<std::mutex> lck(m_connection_lock);
    auto it = m_connections.find(remoteId);
    return it == m_connections.end() ? nullptr : it->second;
}

// Incoming datagrams carry the session id but not the remote id that keys the map, hence the walk
// over all attempts.
std::shared_ptr<HolePunchConnection> P2PHolePuncher::getConnectionBySessionId(const std::string &sessionId) {
    std::lock_guard<std::mutex> lck(m_connection_lock);
    for (auto &pr : m_connections) {
        if (pr.second->session_id == sessionId) {
            return pr.second;
        }
    }
    return nullptr;
}

// An empty id matches nothing. Otherwise it would find an attempt whose socket_id has not been set
// yet.
std::shared_ptr<HolePunchConnection> P2PHolePuncher::getConnectionBySocketId(const std::string &socketId) {
    std::lock_guard<std::mutex> lck(m_connection_lock);
    for (auto &pr : m_connections) {
        if (!socketId.empty() && pr.second->socket_id == socketId) {
            return pr.second;
        }
    }
    return nullptr;
}

// The session is read under the lock: the logic asks from other threads
// while the poller files it.
std::weak_ptr<toolkit::Session> P2PHolePuncher::getSessionByRemoteId(const std::string &remoteId) {
    std::lock_guard<std::mutex> lck(m_connection_lock);
    auto it = m_connections.find(remoteId);
    return it == m_connections.end() ? nullptr : it->second->session;
}

// An empty pointer covers an unknown id as well as an attempt that has no session yet. Callers
// have to lock the result and check it.
std::weak_ptr<toolkit::Session> P2PHolePuncher::getSessionBySocketId(const std::string &socketId) {
    std::lock_guard<std::mutex> lck(m_connection_lock);
    for (auto &pr : m_connections) {
        if (!socketId.empty() && pr.second->socket_id == socketId) {
            return pr.second->session;
        }
    }
    return std::weak_ptr<toolkit::Session>();
}

// The last step of each hole-punch datagram: it is sealed when there is a key and sent with the
// TTL of its candidate. A missing socket or packet, or a closed descriptor, drops it silently.
void P2PHolePuncher::onSocketSend(const std::shared_ptr<toolkit::Socket> &socket,
                                  const std::shared_ptr<toolkit::Buffer> &packet, sockaddr *peer,
                                  int peerLength, unsigned int ttl) {
    if (!socket || !packet) {
        return;
    }
    std::string sealed;
    {
        std::lock_guard<std::mutex> lck(m_key_lock);
        if (!m_aes_key.empty()) {
            sealed =
                sealHolePunch(m_aes_key, reinterpret_cast<const uint8_t *>(packet->data()), packet->size());
            // A failed seal has to drop the datagram here. Further down an empty string means that
            // no key is set, and the plain packet would go out instead.
            if (sealed.empty()) {
                return;
            }
        }
    }
    // The descriptor is used directly because the TTL has to travel with this one sendmsg call.
    int fd = socket->rawFD();
    if (fd < 0) {
        return;
    }
    const void *data = sealed.empty() ? static_cast<const void *>(packet->data()) : sealed.data();
    size_t size = sealed.empty() ? packet->size() : sealed.size();
    // A failure is only counted: the candidate's message retransmits its requests, so a single
    // lost datagram does not end the attempt.
    if (sendDatagramWithTtl(fd, data, size, peer, peerLength, ttl) < 0) {
        ++m_send_failed;
    } else {
        ++m_sent;
    }
}

void P2PHolePuncher::onSocketRead(const std::shared_ptr<toolkit::Buffer> &packet, int descriptor,
                                  sockaddr *peer, int) {
    if (!packet || !peer) {
        return;
    }
    onHolePunchingPacket(reinterpret_cast<unsigned char *>(packet->data()),
                         static_cast<unsigned int>(packet->size()), descriptor,
                         toolkit::SockUtil::inet_ntoa(peer), toolkit::SockUtil::inet_port(peer));
}

// Takes a datagram from any of the sockets: opens it when a key is set, parses it and passes it on
// by message type. descriptor tells on which socket it arrived, which onBindingRequest needs in
// order to answer from there.
void P2PHolePuncher::onHolePunchingPacket(unsigned char *data, unsigned int length, int descriptor,
                                          std::string peerIp, unsigned short peerPort) {
    std::string plain;
    {
        std::lock_guard<std::mutex> lck(m_key_lock);
        if (!m_aes_key.empty()) {
            // With a key only sealed datagrams that open count: anything else
            // could be forged by whoever sees the addresses.
            if (length < 4 || std::memcmp(data, kSealPrefix, 4) != 0) {
                return;
            }
            auto opened = openHolePunch(m_aes_key, data, length);
            // An empty message is dropped as well, because an empty plain means below that there
            // was no key and the raw bytes are to be parsed.
            if (!opened || opened->empty()) {
                return;
            }
            plain = std::move(*opened);
        }
    }
    unsigned char *cursor = data;
    unsigned int remaining = length;
    // cursor may point into plain from here on, so plain must stay unchanged until parsing is
    // over.
    if (!plain.empty()) {
        cursor = reinterpret_cast<unsigned char *>(plain.data());
        remaining = static_cast<unsigned int>(plain.size());
    }
    auto msg = std::make_shared<StunMessage>();
    // The header comes first; if it is refused, the body is not tried.
    if (!msg->parseHeader(cursor, remaining) || !msg->parseBody(cursor, remaining)) {
        return;
    }
    unsigned short type = 0;
    msg->getMessageType(type);
    if (type == STUN_BINDING_RESPONSE) {
        PrintI("[%llu] Recv hole punching packet, type:response, address:%s:%hu",
               static_cast<unsigned long long>(m_id), peerIp.c_str(), peerPort);
        onBindingResponse(msg, peerIp, peerPort);
    } else if (type == STUN_BINDING_REQUEST) {
        PrintI("[%llu] Recv hole punching packet, type:request, address:%s:%hu",
               static_cast<unsigned long long>(m_id), peerIp.c_str(), peerPort);
        onBindingRequest(msg, descriptor, peerIp, peerPort);
    } else {
        PrintE("[%llu] Recv hole punching packet, unsupport type:%d", static_cast<unsigned long long>(m_id),
               type);
    }
}

// Handles a request from the peer: finds or makes the candidate for the path, answers it, sends a
// request of its own if this is the first one seen there, and lets onSelectCandidate judge the
// path.
void P2PHolePuncher::onBindingRequest(std::shared_ptr<StunMessage> request, int descriptor,
                                      std::string peerIp, unsigned short peerPort) {
    std::string sessionId;
    request->getSessionId(sessionId);
    if (sessionId.empty()) {
        return;
    }
    auto conn = getConnectionBySessionId(sessionId);
    // Once a path is chosen further requests go unanswered, so a late one cannot add candidates or
    // restart sending.
    if (!conn || conn->selected || conn->done) {
        return;
    }
    unsigned char txid[kStunTransactionIdSize];
    request->getTransactionId(txid);
    unsigned int magic = 0;
    request->getMagicCookie(magic);

    // A path is its socket and its peer's address and port: X:p is not Y:p.
    std::shared_ptr<Candidate> cand;
    std::shared_ptr<toolkit::Socket> arrivedOn;
    for (auto &c : conn->candidates) {
        if (c->getSocket() != descriptor) {
            continue;
        }
        // Remembered even when the peer's address differs from the candidate's. A peer may show up
        // from another port than the one asked, and the answer then has to leave from the scan
        // socket whose mapping let the request in.
        arrivedOn = c->socket();
        if (c->getRemoteIp() == peerIp && c->getRemotePort() == peerPort) {
            // Every twin of the path echoes the peer's id when confirming.
            c->setRemoteTransactionId(txid);
            if (!cand) {
                cand = c;
            }
        }
    }
    if (cand) {
        PrintI("[%llu] Recv stun request magic:%u local:%hu remote:%s:%hu",
               static_cast<unsigned long long>(m_id), magic, cand->getLocalPort(),
               cand->getRemoteIp().c_str(), cand->getRemotePort());
    } else {
        // Answer from the socket the request came in on.
        if (m_lan_socket && descriptor == m_lan_socket->rawFD()) {
            arrivedOn = m_lan_socket;
        } else if (!arrivedOn || descriptor == m_socket->rawFD()) {
            // The main socket is the fallback when no candidate uses the descriptor. A scan socket
            // found in the loop above is kept.
            arrivedOn = m_socket;
        }
        cand = makeCandidate(arrivedOn);
        cand->setRemoteTransactionId(txid);
        if (!cand->init(conn->info.local_nat.local_ip, conn->info.local_nat.local_port, peerIp, peerPort,
                        shared_from_this())) {
            return;
        }
        // Listed like the candidates made by sendBindingRequest, so the peer's response to the
        // request sent below finds it.
        conn->candidates.push_back(cand);
    }
    if (m_lan_socket && cand->socket() == m_lan_socket) {
        cand->setRemoteAddr(peerIp, peerPort);
    }
    // A candidate from the first round of a local scan still has the low TTL, with which the
    // answer might not reach the peer.
    cand->setTTL(static_cast<unsigned char>(m_config.p2p_hole_punch_high_ttl));
    // The response echoes the transaction id of the request, which is how the peer's isValidId
    // check recognises it. It is repeated because any single copy may be lost.
    cand->sendHolePunchingResponse(sessionId, txid, m_config.p2p_hole_punch_retry_count, kHolePunchMagic);
    std::string key = addressKey(cand->getLocalPort(), peerIp, peerPort);
    // Only the first request on a path is met with a request of our own; duplicates get responses
    // alone. The retry count is restored first, since a scan may have left it at 1.
    if (!conn->requests_seen.count(key)) {
        conn->retry_count = static_cast<uint32_t>(m_config.p2p_hole_punch_retry_count);
        cand->setTimeout(static_cast<unsigned int>(m_config.p2p_hole_punch_retry_interval));
        cand->setMaxRetryCount(conn->retry_count);
        cand->sendHolePunchingRequest(sessionId, kHolePunchMagic);
    }
    // Has to come last: it enters the key in requests_seen, and the test above would otherwise
    // take every request for a repeated one.
    onSelectCandidate(request, conn, cand, key);
}

// Matches a response to the candidate that asked and hands the path on for selection. Responses
// without a session id, or for an unknown session, are ignored.
void P2PHolePuncher::onBindingResponse(std::shared_ptr<StunMessage> response, std::string peerIp,
                                       unsigned short peerPort) {
    std::string sessionId;
    response->getSessionId(sessionId);
    if (sessionId.empty()) {
        return;
    }
    auto conn = getConnectionBySessionId(sessionId);
    if (!conn) {
        return;
    }
    unsigned char txid[kStunTransactionIdSize];
    response->getTransactionId(txid);
    unsigned int magic = 0;
    response->getMagicCookie(magic);
    std::shared_ptr<Candidate> cand;
    for (auto &c : conn->candidates) {
        // The transaction id shows that the response belongs to a request of this candidate;
        // address and port show that it came from where the request was sent. A response that
        // fails either test is not counted.
        if (c->isValidId(txid) && c->getRemotePort() == peerPort && c->getRemoteIp() == peerIp) {
            cand = c;
            break;
        }
    }
    if (!cand) {
        PrintE("[%llu] candidate not found!", static_cast<unsigned long long>(m_id));
        return;
    }
    // Until a path is chosen, socket_id follows the latest path that answered, so the attempt can
    // already be found by it. Afterwards late responses must not move it away from the chosen
    // peer.
    if (!conn->selected) {
        sockaddr_storage addr;
        int len = 0;
        if (makeP2PSockaddr(m_ipv6, peerIp, peerPort, addr, len)) {
            conn->socket_id = toolkit::makeSockIdHex(reinterpret_cast<sockaddr *>(&addr));
        }
    }
    PrintI("[%llu] Recv stun response  magic:%u local:%hu remote:%s:%hu",
           static_cast<unsigned long long>(m_id), magic, cand->getLocalPort(), cand->getRemoteIp().c_str(),
           cand->getRemotePort());
    onSelectCandidate(response, conn, cand, addressKey(cand->getLocalPort(), peerIp, peerPort));
}

// Records the message for its path and decides whether that path wins. The app side needs both a
// request and a response with the same key, in either order. If the peer's request comes first,
// requests_seen holds the key and nothing is chosen; the response then completes the pair, the app
// side selects and sends its confirmations, and the NAS side selects the same path when one of
// them arrives.
void P2PHolePuncher::onSelectCandidate(std::shared_ptr<StunMessage> message,
                                       std::shared_ptr<HolePunchConnection> connection,
                                       std::shared_ptr<Candidate> candidate, std::string key) {
    if (connection->selected) {
        return;
    }
    unsigned short type = 0;
    message->getMessageType(type);
    unsigned int magic = 0;
    message->getMagicCookie(magic);
    bool select = false;
    if (type == STUN_BINDING_REQUEST) {
        connection->requests_seen.insert(key);
        // A request can complete the pair on the app side only; on the NAS side it is just
        // recorded.
        select = m_client_type == P2P_CLIENT_APP && connection->responses_seen.count(key);
    } else if (type == STUN_BINDING_RESPONSE) {
        connection->responses_seen.insert(key);
        if (m_client_type == P2P_CLIENT_NAS) {
            // Ordinary responses are not enough for the NAS side. Several paths may work, and
            // choosing one itself could give a different path from the app side's.
            if (magic == kHolePunchConfirmMagic) {
                PrintI("[%llu] Recv select candidate, magic:%u status:send%d:recv%d remote:%s:%hu",
                       static_cast<unsigned long long>(m_id), magic,
                       connection->responses_seen.count(key) ? 1 : 0,
                       connection->requests_seen.count(key) ? 1 : 0, candidate->getRemoteIp().c_str(),
                       candidate->getRemotePort());
                select = true;
            }
        } else {
            select = connection->requests_seen.count(key) > 0;
        }
    }
    if (!select) {
        return;
    }
    PrintI("[%llu] Hole punching succeed, %u remote:%s:%hu", static_cast<unsigned long long>(m_id), magic,
           candidate->getRemoteIp().c_str(), candidate->getRemotePort());
    // Set before the candidate is told to complete, because onHolePunchingResult reads it to
    // decide which candidate to keep. It also makes later calls return at the top, so the first
    // path that qualifies stays.
    connection->selected = candidate;
    // The QUIC link's peer is the chosen path's, whatever answered last.
    sockaddr_storage addr;
    int len = 0;
    if (makeP2PSockaddr(m_ipv6, candidate->getRemoteIp(), candidate->getRemotePort(), addr, len)) {
        connection->socket_id = toolkit::makeSockIdHex(reinterpret_cast<sockaddr *>(&addr));
    }
    if (m_client_type == P2P_CLIENT_APP) {
        unsigned char txid[kStunTransactionIdSize];
        candidate->getRemoteTransactionId(txid);
        // A scan path may still carry the low TTL: confirmations must arrive.
        candidate->setTTL(static_cast<unsigned char>(m_config.p2p_hole_punch_high_ttl));
        candidate->sendHolePunchingResponse(connection->session_id, txid, kConfirmCount,
                                            kHolePunchConfirmMagic);
        PrintI("[%llu] Select candidate, local:%hu remote:%s:%hu", static_cast<unsigned long long>(m_id),
               candidate->getLocalPort(), candidate->getRemoteIp().c_str(), candidate->getRemotePort());
    }
    // Reached on both sides; the candidate then reports the path through onHolePunchingResult.
    candidate->onHolePunchingComplete(connection->session_id);
}

// Ends the attempt for the chosen path. done lets a second result for the same session pass
// without effect, so neither the session nor the report is made twice.
void P2PHolePuncher::onHolePunchingResult(std::string sessionId, const P2PHolePunchResult &result) {
    auto conn = getConnectionBySessionId(sessionId);
    if (!conn || conn->done) {
        return;
    }
    if (conn->selected) {
        // Releases the candidates that lost, along with the sockets only they held. The result is
        // posted to the poller, so no loop over the list is running at this moment.
        conn->candidates = {conn->selected};
    }
    conn->done = true;
    // Without this the timeout could still report a failure after the success, and a scan could go
    // on sending.
    for (auto *task : {&conn->timeout_task, &conn->remote_scan_task, &conn->local_scan_task}) {
        if (*task) {
            (*task)->cancel();
            task->reset();
        }
    }
    sockaddr_storage peer;
    int peerLength = 0;
    if (!makeP2PSockaddr(m_ipv6, result.remote_ip, result.remote_port, peer, peerLength)) {
        if (m_ipv6) {
            PrintE("[%llu] Invalid ipv6 address/ Address not supported",
                   static_cast<unsigned long long>(m_id));
        } else {
            PrintE("[%llu] Invalid ipv4 address/Address not supported",
                   static_cast<unsigned long long>(m_id));
        }
        return;
    }
    // A reference into conn. The local shared pointer keeps it valid even if the callback removes
    // the attempt.
    const auto &info = conn->info;
    PrintI("[%llu] Create p2p session: %s local:%s:%s:%hu, remote:%s:%s:%hu",
           static_cast<unsigned long long>(m_id), family(), info.local_id.c_str(), result.local_ip.c_str(),
           result.local_port, sessionId.c_str(), result.remote_ip.c_str(), result.remote_port);
    // A session that cannot be built is reported with the timeout code, so the callback's owner
    // sees one kind of failure per address family.
    if (m_create_session &&
        createSession(conn->socket_id, result.socket, sessionId, result.local_ip, result.local_port,
                      reinterpret_cast<sockaddr *>(&peer), peerLength) < 0) {
        if (m_callback) {
            m_callback(m_id, m_ipv6 ? P2P_HOLE_PUNCH_TIMEOUT_IPV6 : P2P_HOLE_PUNCH_TIMEOUT_IPV4, info);
        }
        return;
    }
    PrintW("[%llu] P2P:打洞成功 nat:%d:%d  p2p_session: %s %d local:%s:%s:%hu, remote:%s:%s:%hu proxy:%s:%hu",
           static_cast<unsigned long long>(m_id), info.local_nat.nat_type, info.remote_nat.nat_type, family(),
           static_cast<int>(result.address_type), info.local_id.c_str(), result.local_ip.c_str(),
           result.local_port, sessionId.c_str(), result.remote_ip.c_str(), result.remote_port,
           conn->proxy_ip.c_str(), conn->proxy_port);
    // The attempt stays in the map after success, which is what lets the session be looked up by
    // remote id or socket id until the attempt is removed or replaced.
    if (m_callback) {
        m_callback(m_id, m_ipv6 ? P2P_HOLE_PUNCH_SUCCEED_IPV6 : P2P_HOLE_PUNCH_SUCCEED_IPV4, info);
    }
}

// Turns the punched socket into a session and returns 0, or -1 on failure. The order is fixed:
// stop reading, connect to the peer, move to another poller on the NAS side, build the session,
// then deliver what arrived in the meantime.
int P2PHolePuncher::createSession(const std::string &socketId, std::shared_ptr<toolkit::Socket> socket,
                                  const std::string &sessionId, const std::string &localIp,
                                  unsigned short localPort, const sockaddr *peer, int peerLength) {
    auto conn = getConnectionBySocketId(socketId);
    if (!conn) {
        return -1;
    }
    if (!socket) {
        // Without a socket from the candidate a new one is bound to the same local address and
        // port, since the peer's NAT expects datagrams from that mapping.
        socket = toolkit::Socket::createSocket(m_poller, true);
        if (!socket->bindUdpSock(localPort, localIp, false)) {
            PrintE("bind local_addr(%s:%hu) socket failed.", localIp.c_str(), localPort);
            return -1;
        }
    }
    // Pauses reading here, so that datagrams arriving during the change wait on the descriptor for
    // the next reader.
    socket->enableRecv(false);
    // Connected before a move, so the descriptor is settled before another
    // poller's thread registers it.
    if (!socket->bindPeerAddr(peer, static_cast<socklen_t>(peerLength), false)) {
        PrintE("Bind peer_addr failed.");
        return -1;
    }
    std::shared_ptr<EarlyReads> reads;
    if (m_client_type == P2P_CLIENT_NAS) {
        // The false argument asks the pool not to prefer the current thread, so the NAS side's
        // sessions spread over the pollers. If the pool returns the socket's own poller, no move
        // is needed.
        auto poller = toolkit::EventPollerPool::Instance().getPoller(false);
        if (poller && poller != socket->getPoller()) {
            auto moved = toolkit::Socket::createSocket(poller, true);
            // The new poller reads as soon as the descriptor is registered,
            // before the server has a reader there: keep what it reads.
            reads = std::make_shared<EarlyReads>();
            moved->setOnRead([reads](toolkit::Buffer::Ptr &buf, struct sockaddr *, int) { reads->add(buf); });
            // The new object registers the descriptor with its poller; the
            // old one then gives up its registration but not the descriptor.
            if (moved->cloneSocket(*socket)) {
                socket->closeSock(false);
                PrintW("Clone socket, change thread:%llu --> thread:%llu",
                       static_cast<unsigned long long>(m_poller->getThreadId()),
                       static_cast<unsigned long long>(poller->getThreadId()));
                socket = moved;
            } else {
                // Not fatal: socket still names the original, and the session is built on it and
                // its present poller.
                PrintE("Clone p2p socket failed.");
            }
        }
    }
    std::shared_ptr<toolkit::Session> session;
    if (m_client_type == P2P_CLIENT_APP) {
        PrintW("[%llu] Create xquic client", static_cast<unsigned long long>(m_id));
        ClientConnectionFactory factory;
        {
            std::lock_guard<std::mutex> lck(g_factory_lock);
            // Copied so that the factory runs without the lock and may take its time, or set a
            // factory itself.
            factory = g_client_factory;
        }
        if (factory) {
            session = factory(socket, socketId);
        }
    } else {
        PrintW("[%llu] Create xquic server", static_cast<unsigned long long>(m_id));
        ServerConnectionFactory factory;
        {
            std::lock_guard<std::mutex> lck(g_factory_lock);
            factory = g_server_factory;
        }
        if (factory) {
            session = factory(socket, socketId, sessionId, conn->proxy_ip, conn->proxy_port);
        }
    }
    // A missing factory ends here too, as session was never assigned.
    if (!session) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lck(m_connection_lock);
        // Written under the map's lock because other threads read it through the session getters.
        // From now on holdForSession refuses packets, so the early list below is final.
        conn->session = session;
    }
    // Read by this poller first, then by the new one: in that order.
    auto early = std::move(conn->early);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
    conn->early.clear();
    if (reads) {
        reads->close(session, std::move(early));
    } else {
        // Without a move there was one reader, so the kept packets are simply queued in the order
        // they came.
        for (auto &packet : early) {
            EarlyReads::deliver(session, packet);
        }
    }
    return 0;
}

// Keeps a link datagram that arrives between the choice of the path and the creation of its
// session. True means it was taken and createSession will deliver it; false leaves it to the
// caller, which is also the answer when the list is full.
bool P2PHolePuncher::holdForSession(const std::string &socketId, const toolkit::Buffer::Ptr &packet) {
    if (!m_create_session || !packet) {
        return false;
    }
    auto conn = getConnectionBySocketId(socketId);
    if (!conn || !conn->selected || conn->session || conn->early.size() >= kEarlyDatagrams) {
        return false;
    }
    // Stored as given, without a copy, so the caller must not pass a buffer it will fill again.
    conn->early.push_back(packet);
    return true;
}

} // namespace p2sp
