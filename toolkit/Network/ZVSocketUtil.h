// The SDK's own socket helpers beside toolkit::SockUtil: free local ports,
// one-address name resolution, address texts and the interface list.
// All static, synchronous and stateless; nothing here logs or throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace ZVN {

class ZVSocketUtil {
public:
    struct NetworkInterface {
        std::string name;              // the interface's name, UTF-8
        std::vector<std::string> ipv4; // its IPv4 addresses in the system's order
        std::vector<std::string> ipv6; // its IPv6 addresses; link-local ones carry "%<zone index>"
    };

    // The first port in [max(start, 1024), end] where an IPv4 TCP socket with
    // address reuse binds on host; 0 when none (or host is no IPv4 text).
    static uint16_t getAvailablePort(uint16_t start, uint16_t end, const std::string &host);
    // The same probe for one port.
    static bool isPortAvailable(uint16_t port, const std::string &host);

    // Resolves host to one IPv4 address (the last of the system's list) with
    // port set, and *length to 16. Callers set *length to 0 first; on failure
    // out and length are left as they were.
    static bool getDomainIPV4(const std::string &host, uint16_t port, struct sockaddr_in *out, int *length);
    // The same for IPv6 (length 28).
    static bool getDomainIPV6(const std::string &host, uint16_t port, struct sockaddr_in6 *out, int *length);

    // Address text and port of an IPv4 or IPv6 socket address; "unknown" and
    // port 0 for other families, the empty text and 0 when it cannot be printed.
    static bool getIpAndPort(const struct sockaddr *addr, std::string &ip, uint16_t &port);

    // The machine's interfaces that have at least one address, in the
    // system's order.
    static std::vector<NetworkInterface> getNetworkInterfaces();
};

// UTF-8 text of a wide text; null gives the empty text. Invalid code points
// become U+FFFD.
std::string WideToUTF8(const wchar_t *wide);

} // namespace ZVN
