/*
 * Creates, configures, binds and connects TCP and UDP sockets, converts between socket addresses
 * and text, and resolves host names through a process-wide cache. An outgoing connection resolves
 * the host first, then opens a socket of the family found, sets its options, binds the local side
 * and connects; listening and UDP sockets follow the same order without the lookup. Functions that
 * open a socket for the caller return a descriptor the caller must close, or -1 after closing it
 * themselves. The last resolution error and the last connect error are kept per thread, so they
 * must be read on the thread that made the call. The cache is guarded by a mutex that is not held
 * during a system lookup.
 */
#include "Network/sockutil.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Util/SpdLogStream.h"
#include "Util/uv_errno.h"

namespace toolkit {

namespace {

// Compared with the code from get_uv_error in connect, so it is in that function's numbering and
// not a raw errno value.
constexpr int kWouldBlock = -4088;
// Compared with the result of uv_from_gai_error; getSystemDomainIP repeats the lookup when it sees
// this code.
constexpr int kInterrupted = -4072;

// getaddrinfo does not set errno: the calling thread's last resolution error
// stands in for the "last socket error" in the connect failure record.
thread_local int t_last_gai_error = 0;

// Why the calling thread's last connect failed: taken where it fails, before
// closing the socket or logging can change errno.
thread_local std::string t_connect_error;

// Records the reason and returns -1, so that each failure exit of connect can do both in one
// statement.
int connectFailed(std::string reason) {
    t_connect_error = std::move(reason);
    return -1;
}

// The socket family of listen and bindUdpSock: IPv6 (dual stack) unless the
// local ip is an IPv4 text or IPv6 is missing.
int listenFamily(const char *local_ip) {
    if (SockUtil::support_ipv6() && !SockUtil::is_ipv4(local_ip)) {
        return AF_INET6;
    }
    return AF_INET;
}

bool isPreferredPrivate(const in_addr &addr) {
    uint32_t ip = ntohl(addr.s_addr);
    // 172.16.0.0/12 or 192.168.0.0/16; 10.0.0.0/8 is not preferred.
    return (ip & 0xFFF00000u) == 0xAC100000u || (ip & 0xFFFF0000u) == 0xC0A80000u;
}

} // namespace

// Accepts -1, the value of a descriptor that was never opened, and does nothing then.
void closeSocket(int fd) {
    if (fd != -1) {
        ::close(fd);
    }
}

int set_ipv6_only(int fd, bool flag) {
    int opt = flag ? 1 : 0;
    int ret = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &opt, sizeof(opt));
    if (ret == -1) {
        TraceL << "setsockopt IPV6_V6ONLY failed";
    }
    return ret;
}

// Binds an IPv4 socket. Text that is not an IPv4 address, including null and the empty text, does
// not fail the call: the socket is bound to all local addresses instead, with a warning unless the
// text is "::". Only a failing bind gives -1.
int bind_sock4(int fd, const char *ifr_ip, uint16_t port) {
    if (!ifr_ip) {
        ifr_ip = "";
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ifr_ip, &addr.sin_addr) != 1) {
        // "::" is the any-address text the socket objects pass for either family.
        if (strcmp(ifr_ip, "::") != 0) {
            WarnL << "inet_pton to ipv4 address failed: " << ifr_ip;
        }
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == -1) {
        WarnL << "Bind socket failed: " << get_uv_errmsg(true);
        return -1;
    }
    return 0;
}

int bind_sock6(int fd, const char *ifr_ip, uint16_t port) {
    if (!ifr_ip) {
        ifr_ip = "";
    }
    // Accept IPv4 peers too, whatever the system's default is.
    set_ipv6_only(fd, false);
    struct sockaddr_in6 addr {};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    if (inet_pton(AF_INET6, ifr_ip, &addr.sin6_addr) != 1) {
        if (strcmp(ifr_ip, "0.0.0.0") != 0) {
            WarnL << "inet_pton to ipv6 address failed: " << ifr_ip;
        }
        addr.sin6_addr = in6addr_any;
    }
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == -1) {
        WarnL << "Bind socket failed: " << get_uv_errmsg(true);
        return -1;
    }
    return 0;
}

// The family must be the one the socket was created with, since it decides the layout of the
// address passed to bind; any other family gives -1 without touching the socket.
int bind_sock(int fd, const char *ifr_ip, uint16_t port, int family) {
    switch (family) {
    case AF_INET:
        return bind_sock4(fd, ifr_ip, port);
    case AF_INET6:
        return bind_sock6(fd, ifr_ip, port);
    default:
        return -1;
    }
}

// Returns a connected descriptor or, with async, possibly one whose connect is still running. On
// failure it returns -1 and leaves the reason for last_connect_error on the same thread. The name
// lookup blocks the calling thread even with async.
int SockUtil::connect(const char *host, uint16_t port, bool async, const char *local_ip,
                      uint16_t local_port) {
    if (!host) {
        host = "";
    }
    // Cleared first, so a success does not leave the reason of an earlier failure behind.
    t_connect_error.clear();
    struct sockaddr_storage addr;
    // Names are looked up as IPv4 only, but a numeric IPv6 host is still accepted by the cache and
    // yields an AF_INET6 address. The socket and the bind below therefore take their family from
    // addr.
    if (!getDomainIP(host, port, addr, AF_INET, SOCK_STREAM, IPPROTO_TCP, 60)) {
        std::string reason = std::string("DNS resolution failed: ") + host + " " + std::to_string(port) +
                             " failed: " + uv_strerror(uv_from_gai_error(t_last_gai_error));
        WarnL << reason;
        return connectFailed(std::move(reason));
    }

    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd == -1) {
        std::string reason = get_uv_errmsg(true);
        WarnL << "Create socket failed: " << host << " " << port << " failed: " << reason;
        return connectFailed(std::move(reason));
    }

    // Option failures are logged by the setters and do not stop the connect.
    setReuseable(fd);
    // With async false the socket stays blocking, and the connect below waits for its outcome.
    setNoBlocked(fd, async);
    setNoDelay(fd);
    setSendBuf(fd);
    setTcpRecvBuf(fd);
    setCloseWait(fd);

    // Must come after the address-reuse option, which has an effect only if set before the bind,
    // and before the connect, which would otherwise choose the local address itself.
    if (bind_sock(fd, local_ip, local_port, addr.ss_family) == -1) {
        std::string reason = get_uv_errmsg(true);
        closeSocket(fd);
        WarnL << "Bind Sock Fail: " << host << " " << port << " failed: " << reason;
        return connectFailed(std::move(reason));
    }

    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr),
                  get_sock_len(reinterpret_cast<struct sockaddr *>(&addr))) == 0) {
        return fd;
    }
    // Read at once, because logging and closing below may change errno; the same saved code then
    // serves the log and the recorded reason.
    int err = get_uv_error(true);
    // A non-blocking connect under way (EINPROGRESS) is no failure: the caller
    // waits for writability and reads the outcome from the pending error.
    if (async && (isInProgress(err) || err == kWouldBlock)) {
        return fd;
    }
    WarnL << "Connect socket to " << host << " " << port << " failed: " << uv_strerror(err);
    closeSocket(fd);
    return connectFailed(uv_strerror(err));
}

std::string SockUtil::last_connect_error() {
    return t_connect_error;
}

// Opens a non-blocking listening socket and returns it, or -1. A null local_ip means all local
// addresses: "::" is not IPv4 text, so the socket is IPv6 where the system supports it, and IPv4
// otherwise, with bind_sock4 reading "::" as any address.
int SockUtil::listen(uint16_t port, const char *local_ip, int back_log) {
    if (!local_ip) {
        local_ip = "::";
    }
    int family = listenFamily(local_ip);
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd == -1) {
        WarnL << "Create socket failed: " << get_uv_errmsg(true);
        return -1;
    }
    setReuseable(fd);
    setNoBlocked(fd);
    if (bind_sock(fd, local_ip, port, family) == -1) {
        closeSocket(fd);
        return -1;
    }
    if (::listen(fd, back_log) == -1) {
        WarnL << "Listen socket failed: " << get_uv_errmsg(true);
        closeSocket(fd);
        return -1;
    }
    return fd;
}

// Opens a non-blocking UDP socket bound to port, chosen by the system when port is 0;
// get_local_port then tells which one it got. The family is picked as in listen.
int SockUtil::bindUdpSock(uint16_t port, const char *local_ip, bool enable_reuse) {
    if (!local_ip) {
        local_ip = "::";
    }
    int family = listenFamily(local_ip);
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd == -1) {
        WarnL << "Create socket failed: " << get_uv_errmsg(true);
        return -1;
    }
    // Reuse only for a chosen port: for port 0 Linux may then hand out a port
    // that another reusing socket holds, and the newer socket takes its
    // datagrams.
    if (enable_reuse && port != 0) {
        setReuseable(fd);
    }
    setNoBlocked(fd);
    setSendBuf(fd);
    setRecvBuf(fd);
    setCloseWait(fd);
    if (bind_sock(fd, local_ip, port, family) == -1) {
        closeSocket(fd);
        return -1;
    }
    return fd;
}

int SockUtil::setReuseable(int fd, bool on) {
    int opt = on ? 1 : 0;
    int ret = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &opt, sizeof(opt));
    if (ret == -1) {
        TraceL << "setsockopt SO_REUSEADDR failed";
    }
    return ret;
}

// FIONBIO sets or clears non-blocking mode in one call, without reading the descriptor's other
// flags first.
int SockUtil::setNoBlocked(int fd, bool noblock) {
    int opt = noblock ? 1 : 0;
    int ret = ioctl(fd, FIONBIO, &opt);
    if (ret == -1) {
        TraceL << "ioctl FIONBIO failed";
    }
    return ret;
}

// Turning this on disables Nagle's algorithm, so small writes go out without waiting for earlier
// data to be acknowledged.
int SockUtil::setNoDelay(int fd, bool on) {
    int opt = on ? 1 : 0;
    int ret = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &opt, sizeof(opt));
    if (ret == -1) {
        TraceL << "setsockopt TCP_NODELAY failed";
    }
    return ret;
}

// A size of 0 or less means "leave the system's setting" and counts as success; setRecvBuf keeps
// the same rule.
int SockUtil::setSendBuf(int fd, int size) {
    if (size <= 0) {
        return 0;
    }
    int ret = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (ret == -1) {
        TraceL << "setsockopt SO_SNDBUF failed";
    }
    return ret;
}

int SockUtil::setRecvBuf(int fd, int size) {
    if (size <= 0) {
        return 0;
    }
    int ret = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (ret == -1) {
        TraceL << "setsockopt SO_RCVBUF failed";
    }
    return ret;
}

namespace {
// Process-wide setting, where 0 stands for no size chosen. It is atomic because it may be set and
// read on different threads.
std::atomic<int> g_tcpRecvBufSize{0};
} // namespace

void SockUtil::setTcpRecvBufSize(int size) {
    // Negative sizes are stored as 0, so readers never see one. Relaxed order is enough because no
    // other data is published along with this number.
    g_tcpRecvBufSize.store(size > 0 ? size : 0, std::memory_order_relaxed);
}

int SockUtil::tcpRecvBufSize() {
    return g_tcpRecvBufSize.load(std::memory_order_relaxed);
}

// A positive second makes close wait up to that many seconds for unsent data. Zero or less
// switches lingering off, so close returns at once and the system goes on sending in the
// background; it does not request a reset.
int SockUtil::setCloseWait(int fd, int second) {
    struct linger opt {};
    opt.l_onoff = second > 0 ? 1 : 0;
    opt.l_linger = second > 0 ? second : 0;
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &opt, sizeof(opt));
}

int SockUtil::setTTL(int fd, int ttl) {
    int ret = setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    if (ret == -1) {
        PrintE("setsockopt TTL failed");
    }
    return ret;
}

// The lookup itself knows no port, so one cached address can serve connections to many ports; the
// port is written into this call's own copy afterwards. On failure addr holds no usable address.
bool SockUtil::getDomainIP(const char *host, uint16_t port, struct sockaddr_storage &addr, int ai_family,
                           int ai_socktype, int ai_protocol, int expire_sec) {
    bool ok = DnsCache::Instance().getDomainIP(host, addr, ai_family, ai_socktype, ai_protocol, expire_sec);
    if (ok) {
        switch (addr.ss_family) {
        case AF_INET:
            reinterpret_cast<struct sockaddr_in &>(addr).sin_port = htons(port);
            break;
        case AF_INET6:
            reinterpret_cast<struct sockaddr_in6 &>(addr).sin6_port = htons(port);
            break;
        default:
            break;
        }
    }
    return ok;
}

// Builds an address from numeric text only, trying IPv4 before IPv6. Null, host names and
// malformed text throw std::invalid_argument, so callers with unchecked input must be ready to
// catch it.
struct sockaddr_storage SockUtil::make_sockaddr(const char *ip, uint16_t port) {
    struct sockaddr_storage storage {};
    if (!ip) {
        throw std::invalid_argument("Not ip address: ");
    }
    auto &in4 = reinterpret_cast<struct sockaddr_in &>(storage);
    auto &in6 = reinterpret_cast<struct sockaddr_in6 &>(storage);
    if (inet_pton(AF_INET, ip, &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        return storage;
    }
    if (inet_pton(AF_INET6, ip, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        return storage;
    }
    throw std::invalid_argument(std::string("Not ip address: ") + ip);
}

// The exact length for the address's family, as connect needs it: the storage struct is larger
// than either address. A null address or another family gives 0.
socklen_t SockUtil::get_sock_len(const struct sockaddr *addr) {
    if (!addr) {
        return 0;
    }
    switch (addr->sa_family) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    default:
        return 0;
    }
}

std::string SockUtil::inet_ntoa(const struct in_addr &addr) {
    char buf[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &addr, buf, sizeof(buf))) {
        return std::string();
    }
    return buf;
}

std::string SockUtil::inet_ntoa(const struct in6_addr &addr) {
    char buf[128] = {0};
    if (!inet_ntop(AF_INET6, &addr, buf, sizeof(buf))) {
        return std::string();
    }
    return buf;
}

// Picks the overload for the address's family; null and other families give the empty text.
std::string SockUtil::inet_ntoa(const struct sockaddr *addr) {
    if (!addr) {
        return std::string();
    }
    switch (addr->sa_family) {
    case AF_INET:
        return inet_ntoa(reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr);
    case AF_INET6: {
        const auto &in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) {
            // Peers of a dual-stack socket: show them as the IPv4 address they are.
            struct in_addr in4;
            memcpy(&in4, in6.s6_addr + 12, sizeof(in4));
            return inet_ntoa(in4);
        }
        return inet_ntoa(in6);
    }
    default:
        return std::string();
    }
}

// The port in host byte order; 0 covers null, other families and a port that is not set.
uint16_t SockUtil::inet_port(const struct sockaddr *addr) {
    if (!addr) {
        return 0;
    }
    switch (addr->sa_family) {
    case AF_INET:
        return ntohs(reinterpret_cast<const struct sockaddr_in *>(addr)->sin_port);
    case AF_INET6:
        return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_port);
    default:
        return 0;
    }
}

uint16_t SockUtil::get_local_port(int fd) {
    struct sockaddr_storage addr;
    if (!get_sock_local_addr(fd, addr)) {
        return 0;
    }
    return inet_port(reinterpret_cast<struct sockaddr *>(&addr));
}

// The storage is big enough for both families, so one call works without knowing which family the
// socket has. The contents of addr count only when the result is true.
bool SockUtil::get_sock_local_addr(int fd, struct sockaddr_storage &addr) {
    socklen_t len = sizeof(addr);
    return getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0;
}

bool SockUtil::get_sock_peer_addr(int fd, struct sockaddr_storage &addr) {
    socklen_t len = sizeof(addr);
    return getpeername(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0;
}

// True for complete dotted-quad text only; null, host names and text with a port attached give
// false.
bool SockUtil::is_ipv4(const char *str) {
    struct in_addr addr;
    return str && inet_pton(AF_INET, str, &addr) == 1;
}

bool SockUtil::is_ipv6(const char *str) {
    struct in6_addr addr;
    return str && inet_pton(AF_INET6, str, &addr) == 1;
}

std::string SockUtil::get_local_ip() {
    std::string answer = "127.0.0.1";
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return answer;
    }
    // getifaddrs lists the addresses of all interfaces family by family; walk
    // the interfaces in their own order and each one's IPv4 addresses in order.
    std::vector<std::string> names;
    for (auto *ifa = list; ifa; ifa = ifa->ifa_next) {
        std::string name = ifa->ifa_name ? ifa->ifa_name : "";
        bool seen = false;
        for (const auto &n : names) {
            seen = seen || n == name;
        }
        if (!seen) {
            names.push_back(std::move(name));
        }
    }
    bool done = false;
    for (const auto &name : names) {
        if (done) {
            break;
        }
        // Interfaces such as "docker0" often have a 172.17.x.x address, which would count as
        // preferred and end the search too early.
        if (name.find("docker") != std::string::npos) {
            continue;
        }
        for (auto *ifa = list; ifa && !done; ifa = ifa->ifa_next) {
            if (!ifa->ifa_name || name != ifa->ifa_name || !ifa->ifa_addr ||
                ifa->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            // Only interfaces that carry traffic, as the adapter list of a
            // disconnected or disabled adapter carries no address; loopback is
            // not an adapter.
            if ((ifa->ifa_flags & IFF_LOOPBACK) || !(ifa->ifa_flags & IFF_UP) ||
                !(ifa->ifa_flags & IFF_RUNNING)) {
                continue;
            }
            const auto &in4 = reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr)->sin_addr;
            std::string ip = inet_ntoa(in4);
            if (ip.empty() || ip == "127.0.0.1" || ip == "0.0.0.0") {
                continue;
            }
            // Each usable address replaces the one before until a preferred one sets done, which
            // ends both loops.
            answer = ip;
            done = isPreferredPrivate(in4);
        }
    }
    // The names were copied, but the loops above read addresses straight from the list, so it can
    // be freed only here.
    freeifaddrs(list);
    return answer;
}

bool SockUtil::support_ipv6() {
    // Tested once per process by opening an IPv6 socket; the initialization of a local static is
    // thread-safe. Later changes to the system's IPv6 support are not noticed.
    static const bool supported = [] {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd == -1) {
            return false;
        }
        closeSocket(fd);
        return true;
    }();
    return supported;
}

namespace {

// "localhost" and any name ending in ".localhost", case ignored, one final
// dot allowed.
bool isLocalhostName(const char *host) {
    std::string name(host);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    for (auto &c : name) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    static const std::string kSuffix = ".localhost";
    // The size test demands at least one character before the suffix: "Foo.LOCALHOST." is lowered
    // and trimmed to "foo.localhost" and matches, while ".localhost" and "mylocalhost" do not.
    return name == "localhost" || (name.size() > kSuffix.size() &&
                                   name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

} // namespace

DnsCache &DnsCache::Instance() {
    // Never destroyed: resolutions may still run on pool threads at exit.
    static DnsCache *instance = new DnsCache();
    return *instance;
}

// Fills storage with an address, port 0, from the cheapest source that can answer: numeric text,
// loopback names, the cache, then the system resolver. Numeric text is accepted whatever ai_family
// asks for, so callers must look at the family of the result.
bool DnsCache::getDomainIP(const char *host, struct sockaddr_storage &storage, int ai_family, int ai_socktype,
                           int ai_protocol, int expire_sec) {
    memset(&storage, 0, sizeof(storage));
    if (!host) {
        return false;
    }
    auto &in4 = reinterpret_cast<struct sockaddr_in &>(storage);
    auto &in6 = reinterpret_cast<struct sockaddr_in6 &>(storage);
    if (inet_pton(AF_INET, host, &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, host, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        return true;
    }
    // Names under "localhost" are loopback names (RFC 6761 6.3): answered
    // here, never asked of a resolver.
    if (isLocalhostName(host)) {
        if (ai_family == AF_INET6) {
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
        } else {
            in4.sin_family = AF_INET;
            in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        return true;
    }

    std::shared_ptr<struct addrinfo> item;
    // The cache is keyed by the host name alone, so it may hold results of one family only. IPv6
    // lookups go to the system every time and are not stored.
    if (ai_family == AF_INET) {
        item = getCacheDomainIP(host, expire_sec);
    }
    if (!item) {
        // No lock is held here, so a slow lookup does not block other threads. Two threads missing
        // the same name may both ask the system, and the later result replaces the earlier one.
        item = getSystemDomainIP(host, ai_family);
        if (!item) {
            WarnL << "getaddrinfo failed: " << host;
            return false;
        }
        if (ai_family == AF_INET) {
            setCacheDomainIP(host, item);
        }
    }
    // Points into the list owned by item, so the address is copied out before item goes out of
    // scope.
    auto *best = getPerferredAddress(item.get(), ai_family, ai_socktype, ai_protocol);
    if (!best->ai_addr || best->ai_addrlen > sizeof(storage)) {
        return false;
    }
    memcpy(&storage, best->ai_addr, best->ai_addrlen);
    return true;
}

// Expired entries are removed only when their name is asked for again. With expire_sec 60, an
// entry created at second 1000 is still served at 1060 and dropped at 1061. The returned shared
// pointer keeps the list alive even if another thread replaces or erases the entry meanwhile.
std::shared_ptr<struct addrinfo> DnsCache::getCacheDomainIP(const char *host, int expire_sec) {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_dns_cache.find(host);
    if (it == m_dns_cache.end()) {
        return nullptr;
    }
    if (it->second.create_time + expire_sec < time(nullptr)) {
        m_dns_cache.erase(it);
        return nullptr;
    }
    return it->second.addr_info;
}

void DnsCache::setCacheDomainIP(const char *host, std::shared_ptr<struct addrinfo> addr) {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto &item = m_dns_cache[host];
    item.addr_info = std::move(addr);
    // The age counts from the moment of storing and is not renewed by cache hits.
    item.create_time = time(nullptr);
}

// Asks the system resolver and wraps the list so that freeaddrinfo runs when its last user lets
// go. The error code is kept for the calling thread, since connect builds its failure text from
// it; a success resets it to 0.
std::shared_ptr<struct addrinfo> DnsCache::getSystemDomainIP(const char *host, int ai_family) {
    struct addrinfo hints {};
    hints.ai_family = ai_family;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *answer = nullptr;
    int ret;
    do {
        ret = getaddrinfo(host, nullptr, &hints, &answer);
    } while (ret != 0 && uv_from_gai_error(ret) == kInterrupted);
    if (ret != 0 || !answer) {
        t_last_gai_error = ret;
        return nullptr;
    }
    t_last_gai_error = 0;
    return std::shared_ptr<struct addrinfo>(answer, freeaddrinfo);
}

// Returns the first entry that matches family, type and protocol, or else the head of the list.
// The system lookup asks for stream entries only, so a datagram request takes the fallback; the
// address in the entry serves either protocol. The result belongs to the list and must not be
// freed separately.
struct addrinfo *DnsCache::getPerferredAddress(struct addrinfo *answer, int ai_family, int ai_socktype,
                                               int ai_protocol) {
    for (auto *ptr = answer; ptr; ptr = ptr->ai_next) {
        if (ptr->ai_family == ai_family && ptr->ai_socktype == ai_socktype &&
            ptr->ai_protocol == ai_protocol) {
            return ptr;
        }
    }
    return answer;
}

} // namespace toolkit
