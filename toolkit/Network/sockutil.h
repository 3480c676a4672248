// Raw socket descriptors: creation, options, binding and connecting, address
// texts, and name resolution through the process-wide name cache.
//
// Everything here is static, synchronous and safe to call from any thread.
// Name resolution blocks the calling thread. A descriptor is a plain int;
// -1 means none or failure (0 is a valid descriptor). Failures are logged and
// reported as -1 or false; only make_sockaddr throws.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace toolkit {

// Send and receive buffer size set on new sockets.
constexpr int SOCKET_DEFAULT_BUF_SIZE = 256 * 1024;

// Closes a descriptor (nothing for -1).
void closeSocket(int fd);

// Sets IPV6_V6ONLY; the toolkit always passes false (dual stack).
int set_ipv6_only(int fd, bool flag);

// Binds to ip (IPv4 text; "::" or an unparsable text means any-address) and port.
int bind_sock4(int fd, const char *ifr_ip, uint16_t port);
// Binds to ip (IPv6 text; "0.0.0.0" or an unparsable text means any-address)
// and port, dual stack.
int bind_sock6(int fd, const char *ifr_ip, uint16_t port);
// bind_sock4 for AF_INET, bind_sock6 for AF_INET6, else -1.
int bind_sock(int fd, const char *ifr_ip, uint16_t port, int family);

class SockUtil {
public:
    // Creates a TCP socket and connects it to host:port (host names resolved
    // through the name cache, IPv4). In async mode the descriptor is returned
    // while the connection is under way; wait for writability.
    static int connect(const char *host, uint16_t port, bool async = true,
                       const char *local_ip = "::", uint16_t local_port = 0);
    // Why the calling thread's last connect returned -1: "DNS resolution
    // failed: " with the host, port and resolver's text when the name did not
    // resolve, else the system's error text. Empty after a success.
    static std::string last_connect_error();

    // A non-blocking listening TCP socket. "::" gives a dual-stack socket
    // where IPv6 is available, an IPv4 one elsewhere.
    static int listen(uint16_t port, const char *local_ip = "::", int back_log = 1024);

    // A non-blocking bound UDP socket; family chosen as for listen. Address
    // reuse applies to a chosen port only (never to port 0).
    static int bindUdpSock(uint16_t port, const char *local_ip = "::", bool enable_reuse = true);

    // Option setters: the system call's result (0, or -1 after logging).
    static int setReuseable(int fd, bool on = true);
    static int setNoBlocked(int fd, bool noblock = true);
    static int setNoDelay(int fd, bool on = true);
    // A size below 1 sets nothing and returns 0.
    static int setSendBuf(int fd, int size = SOCKET_DEFAULT_BUF_SIZE);
    static int setRecvBuf(int fd, int size = SOCKET_DEFAULT_BUF_SIZE);

    // Receive buffer of the TCP sockets that connect makes and the toolkit's
    // listeners accept. 0, the default, leaves it to the kernel: a fixed
    // SO_RCVBUF turns off Linux's receive auto-tuning and caps what a
    // download can have in flight (about 12 MB/s at a 40 ms round trip with
    // SOCKET_DEFAULT_BUF_SIZE). Any thread; applies to later sockets.
    static void setTcpRecvBufSize(int size);
    static int tcpRecvBufSize();
    // setRecvBuf with tcpRecvBufSize (nothing when it is 0).
    static int setTcpRecvBuf(int fd) { return setRecvBuf(fd, tcpRecvBufSize()); }
    // Linger on for second > 0 seconds, off otherwise.
    static int setCloseWait(int fd, int second = 0);
    // IPv4 time-to-live.
    static int setTTL(int fd, int ttl);

    // Resolves host into addr with the port set. IP literals are stored
    // directly; host names of family AF_INET go through the cache, whose
    // entries live expire_sec seconds.
    static bool getDomainIP(const char *host, uint16_t port, struct sockaddr_storage &addr,
                            int ai_family = AF_INET, int ai_socktype = SOCK_STREAM,
                            int ai_protocol = IPPROTO_TCP, int expire_sec = 60);

    // Socket address of an IPv4 or IPv6 address text; throws
    // std::invalid_argument "Not ip address: <text>" for anything else.
    static struct sockaddr_storage make_sockaddr(const char *ip, uint16_t port);

    // 16 for IPv4, 28 for IPv6, 0 for other families.
    static socklen_t get_sock_len(const struct sockaddr *addr);

    // Address texts; empty on failure or for other families. An IPv4-mapped
    // IPv6 socket address is shown as dotted IPv4 text.
    static std::string inet_ntoa(const struct in_addr &addr);
    static std::string inet_ntoa(const struct in6_addr &addr);
    static std::string inet_ntoa(const struct sockaddr *addr);
    // Port in host order, 0 for other families.
    static uint16_t inet_port(const struct sockaddr *addr);

    // Port of the descriptor's local address, 0 on failure.
    static uint16_t get_local_port(int fd);
    static bool get_sock_local_addr(int fd, struct sockaddr_storage &addr);
    static bool get_sock_peer_addr(int fd, struct sockaddr_storage &addr);

    static bool is_ipv4(const char *str);
    static bool is_ipv6(const char *str);

    // The machine's preferred local IPv4 address: the first one in
    // 172.16.0.0/12 or 192.168.0.0/16, else the last usable one seen, else
    // "127.0.0.1". Interfaces named "docker..." are skipped.
    static std::string get_local_ip();

    // Whether IPv6 sockets can be made (probed once per process).
    static bool support_ipv6();
};

// Process-wide cache of IPv4 host name resolutions. The map is guarded by its
// mutex only for a lookup or an insertion, never during resolution.
class DnsCache {
public:
    static DnsCache &Instance();

    bool getDomainIP(const char *host, struct sockaddr_storage &storage, int ai_family = AF_INET,
                     int ai_socktype = SOCK_STREAM, int ai_protocol = IPPROTO_TCP, int expire_sec = 60);

private:
    struct DnsItem {
        std::shared_ptr<struct addrinfo> addr_info;
        time_t create_time;
    };

    DnsCache() = default;
    std::shared_ptr<struct addrinfo> getCacheDomainIP(const char *host, int expire_sec);
    void setCacheDomainIP(const char *host, std::shared_ptr<struct addrinfo> addr);
    std::shared_ptr<struct addrinfo> getSystemDomainIP(const char *host, int ai_family);
    static struct addrinfo *getPerferredAddress(struct addrinfo *answer, int ai_family, int ai_socktype,
                                                int ai_protocol);

    std::mutex m_mtx;
    std::unordered_map<std::string, DnsItem> m_dns_cache;
};

} // namespace toolkit
