/*
 * Finds free local TCP ports by test binds, resolves a host name to one IPv4 or IPv6 address,
 * prints socket addresses as text and lists the machine's interfaces. The port functions share one
 * probe, and the two resolvers share one getaddrinfo wrapper whose list they free themselves. No
 * state is kept between calls, so an answer describes the system only at the moment of the call.
 * The wide-text converter at the end stands apart and relies only on the local UTF-8 encoder.
 */
#include "Network/ZVSocketUtil.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

namespace ZVN {

namespace {

// The probe of getAvailablePort and isPortAvailable: whether an IPv4 TCP
// socket with address reuse binds host:port. The socket is always closed.
bool probePort(uint16_t port, const std::string &host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return false;
    }
    bool ok = false;
    int on = 1;
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The host must be numeric IPv4 text: inet_pton does no name lookup, so "localhost" leaves ok
    // false without a bind being tried.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
        inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) {
        ok = ::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    ::close(fd);
    return ok;
}

// getaddrinfo with the port as service text; the list is freed by the caller.
struct addrinfo *resolve(const std::string &host, uint16_t port, int family) {
    // Five digits and the terminator: the largest port, 65535, just fits.
    char service[6];
    snprintf(service, sizeof(service), "%hu", port);
    struct addrinfo hints {};
    hints.ai_family = family;
    // Fixing the socket type and protocol keeps getaddrinfo from listing the same address once per
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), service, &hints, &list) != 0) {
        return nullptr;
    }
    return list;
}

// Text of one interface address; IPv6 zones are shown as their index, as the
// address-to-text conversion of socket addresses does.
bool addressText(const struct sockaddr *addr, std::string &text) {
    char buf[65] = {0};
    if (addr->sa_family == AF_INET) {
        const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(addr);
        if (!inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof(buf))) {
            return false;
        }
        text = buf;
        return true;
    }
    // Anything not AF_INET is read as IPv6 here, so the caller must filter out other families
    // first, as getNetworkInterfaces does.
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf))) {
        return false;
    }
    text = buf;
    // The scope id tells apart equal link-local addresses on different links: fe80::1 with scope
    // id 2 becomes "fe80::1%2".
    if (in6->sin6_scope_id != 0) {
        text += "%" + std::to_string(in6->sin6_scope_id);
    }
    return true;
}

// Appends one code point as one to four bytes; surrogates and values above 0x10FFFF are replaced
// first, so the branches below see only encodable values. For example 0x20AC takes the three-byte
// branch: 0xE0 | 0x2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void appendUtf8(std::string &out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

// Tries the ports in ascending order and stops at the first that binds. With start 80 and end 1025
// it probes 1024, then 1025; a start above end probes nothing and gives 0. The probe socket is
// already closed on return, so the port is not reserved for the caller.
uint16_t ZVSocketUtil::getAvailablePort(uint16_t start, uint16_t end, const std::string &host) {
    // A 32-bit counter, so an end of 65535 ends the walk instead of wrapping.
    for (uint32_t port = start < 1024 ? 1024 : start; port <= end; ++port) {
        if (probePort(static_cast<uint16_t>(port), host)) {
            return static_cast<uint16_t>(port);
        }
    }
    return 0;
}

bool ZVSocketUtil::isPortAvailable(uint16_t port, const std::string &host) {
    return probePort(port, host);
}

bool ZVSocketUtil::getDomainIPV4(const std::string &host, uint16_t port, struct sockaddr_in *out,
                                 int *length) {
    if (!out || !length) {
        return false;
    }
    struct addrinfo *list = resolve(host, port, AF_INET);
    if (!list) {
        return false;
    }
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    // The whole list is walked: the last IPv4 entry wins.
    for (auto *ai = list; ai; ai = ai->ai_next) {
        // The length check guards the fixed-size copy below; an entry of another family or with a
        // shorter address is passed over.
        if (ai->ai_family != AF_INET || !ai->ai_addr || ai->ai_addrlen < sizeof(struct sockaddr_in)) {
            continue;
        }
        memcpy(out, ai->ai_addr, sizeof(struct sockaddr_in));
        out->sin_family = AF_INET;
        // The caller's port is written in network byte order, whatever the copied entry held.
        out->sin_port = htons(port);
        *length = sizeof(struct sockaddr_in);
    }
    freeaddrinfo(list);
    // *length is written only when an entry was copied, so it doubles as the success flag; this is
    // why it has to be 0 on entry.
    return *length != 0;
}

bool ZVSocketUtil::getDomainIPV6(const std::string &host, uint16_t port, struct sockaddr_in6 *out,
                                 int *length) {
    if (!out || !length) {
        return false;
    }
    struct addrinfo *list = resolve(host, port, AF_INET6);
    if (!list) {
        return false;
    }
    memset(out, 0, sizeof(*out));
    out->sin6_family = AF_INET6;
    // As in getDomainIPV4, each usable entry overwrites the one before, so the last one is
    // returned.
    for (auto *ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6 || !ai->ai_addr || ai->ai_addrlen < sizeof(struct sockaddr_in6)) {
            continue;
        }
        memcpy(out, ai->ai_addr, sizeof(struct sockaddr_in6));
        out->sin6_family = AF_INET6;
        out->sin6_port = htons(port);
        *length = sizeof(struct sockaddr_in6);
    }
    freeaddrinfo(list);
    return *length != 0;
}

// Both outputs are written on every path, so a caller that ignores the result still reads defined
// values. Unlike addressText, it leaves out the IPv6 scope id.
bool ZVSocketUtil::getIpAndPort(const struct sockaddr *addr, std::string &ip, uint16_t &port) {
    if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) {
        ip = "unknown";
        port = 0;
        return false;
    }
    char buf[65] = {0};
    const char *text;
    uint16_t netPort;
    if (addr->sa_family == AF_INET) {
        const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(addr);
        text = inet_ntop(AF_INET, &in4->sin_addr, buf, 22);
        netPort = in4->sin_port;
    } else {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        text = inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        netPort = in6->sin6_port;
    }
    if (!text) {
        ip.clear();
        port = 0;
        return false;
    }
    ip = text;
    port = ntohs(netPort);
    return true;
}

std::vector<ZVSocketUtil::NetworkInterface> ZVSocketUtil::getNetworkInterfaces() {
    std::vector<NetworkInterface> answer;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return answer;
    }
    // Every interface in the order of its first entry (the link entries come
    // first, in interface order), with its addresses family by family.
    std::vector<NetworkInterface> all;
    for (auto *ifa = list; ifa; ifa = ifa->ifa_next) {
        std::string name = ifa->ifa_name ? ifa->ifa_name : "";
        // Points into the vector all, which may move its elements when it grows; it is therefore
        // looked up again for each list entry and not kept across iterations.
        NetworkInterface *entry = nullptr;
        for (auto &e : all) {
            if (e.name == name) {
                entry = &e;
                break;
            }
        }
        if (!entry) {
            all.push_back(NetworkInterface{name, {}, {}});
            entry = &all.back();
        }
        // An entry without an address still registers its interface above, which fixes the
        // interface's place in the order.
        if (!ifa->ifa_addr) {
            continue;
        }
        int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        std::string text;
        if (!addressText(ifa->ifa_addr, text)) {
            continue;
        }
        (family == AF_INET ? entry->ipv4 : entry->ipv6).push_back(std::move(text));
    }
    freeifaddrs(list);
    // Interfaces that gathered no address are dropped only now, after the whole list has been
    // seen, because their addresses may come late in it.
    for (auto &e : all) {
        if (!e.ipv4.empty() || !e.ipv6.empty()) {
            answer.push_back(std::move(e));
        }
    }
    return answer;
}

std::string WideToUTF8(const wchar_t *wide) {
    std::string out;
    if (!wide) {
        return out;
    }
    for (; *wide; ++wide) {
        // Each wchar_t is taken as one whole code point. A negative value becomes a huge unsigned
        // one in the cast and so ends up as U+FFFD.
        appendUtf8(out, static_cast<uint32_t>(*wide));
    }
    return out;
}

} // namespace ZVN
