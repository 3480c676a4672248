#include "Network/ZVSocketUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <sys/un.h>
#include <unistd.h>

using ZVN::ZVSocketUtil;

namespace {

// A socket on 127.0.0.1:port (0: any), listening or only bound with address
// reuse, closed at the end of the test. port() is 0 when it could not bind.
class Holder {
public:
    Holder(uint16_t port, bool listening) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        int on = 1;
        if (!listening) {
            setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        }
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(m_fd, reinterpret_cast<struct sockaddr *>(&addr), len) == 0 &&
            (!listening || ::listen(m_fd, 4) == 0) &&
            getsockname(m_fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
        }
    }
    ~Holder() { ::close(m_fd); }
    uint16_t port() const { return m_port; }

private:
    int m_fd;
    uint16_t m_port = 0;
};

TEST(ZVSocketUtilPorts, ProbeFindsFreePortsOnly) {
    Holder held(0, true);
    ASSERT_NE(held.port(), 0);
    EXPECT_FALSE(ZVSocketUtil::isPortAvailable(held.port(), "127.0.0.1"));
    EXPECT_EQ(ZVSocketUtil::getAvailablePort(held.port(), held.port(), "127.0.0.1"), 0);

    // The probe uses address reuse: a port only bound that way still counts
    // as available, the caller binds it itself.
    Holder bound(0, false);
    ASSERT_NE(bound.port(), 0);
    EXPECT_TRUE(ZVSocketUtil::isPortAvailable(bound.port(), "127.0.0.1"));

    // Hosts that are no IPv4 address text give nothing.
    for (const char *host : {"localhost", "::1", "", "127.0.0"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(ZVSocketUtil::isPortAvailable(bound.port(), host));
        EXPECT_EQ(ZVSocketUtil::getAvailablePort(bound.port(), bound.port(), host), 0);
    }
}

TEST(ZVSocketUtilPorts, WalksTheRangeUpwards) {
    // Two ports held in a row are skipped; the walk answers a later one.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Holder first(0, true);
        if (first.port() == 0 || first.port() > 65000) {
            continue;
        }
        Holder second(static_cast<uint16_t>(first.port() + 1), true);
        if (second.port() == 0) {
            continue;
        }
        uint16_t found = ZVSocketUtil::getAvailablePort(first.port(), 65535, "127.0.0.1");
        EXPECT_GT(found, second.port());
        EXPECT_TRUE(ZVSocketUtil::isPortAvailable(found, "127.0.0.1"));
        return;
    }
    FAIL() << "found no two free ports in a row";
}

TEST(ZVSocketUtilPorts, RangeEdges) {
    // Start is raised to 1024: a range ending below it is empty.
    EXPECT_EQ(ZVSocketUtil::getAvailablePort(80, 1023, "127.0.0.1"), 0);
    EXPECT_EQ(ZVSocketUtil::getAvailablePort(0, 0, "127.0.0.1"), 0);
    // Start 80 begins at 1024.
    EXPECT_EQ(ZVSocketUtil::getAvailablePort(80, 1024, "127.0.0.1"),
              ZVSocketUtil::isPortAvailable(1024, "127.0.0.1") ? 1024 : 0);
    EXPECT_EQ(ZVSocketUtil::getAvailablePort(5000, 4999, "127.0.0.1"), 0);
    // The walk ends after 65535 instead of wrapping around.
    Holder top(65535, true);
    if (top.port() == 65535 || !ZVSocketUtil::isPortAvailable(65535, "127.0.0.1")) {
        EXPECT_EQ(ZVSocketUtil::getAvailablePort(65535, 65535, "127.0.0.1"), 0);
    } else {
        EXPECT_EQ(ZVSocketUtil::getAvailablePort(65535, 65535, "127.0.0.1"), 65535);
    }
}

TEST(ZVSocketUtilNames, ResolvesLocalhostAndLiterals) {
    struct sockaddr_in in4;
    int len = 0;
    ASSERT_TRUE(ZVSocketUtil::getDomainIPV4("localhost", 9443, &in4, &len));
    EXPECT_EQ(len, 16);
    EXPECT_EQ(in4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in4.sin_port), 9443);
    EXPECT_EQ(ntohl(in4.sin_addr.s_addr), INADDR_LOOPBACK);

    struct sockaddr_in6 in6;
    len = 0;
    ASSERT_TRUE(ZVSocketUtil::getDomainIPV6("::1", 3478, &in6, &len));
    EXPECT_EQ(len, 28);
    EXPECT_EQ(in6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6.sin6_port), 3478);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr));

    // A literal of the other family does not resolve; out and length stay.
    memset(&in6, 0xAB, sizeof(in6));
    struct sockaddr_in6 before = in6;
    len = 0;
    EXPECT_FALSE(ZVSocketUtil::getDomainIPV6("127.0.0.1", 1, &in6, &len));
    EXPECT_EQ(len, 0);
    EXPECT_EQ(memcmp(&in6, &before, sizeof(in6)), 0);

    EXPECT_FALSE(ZVSocketUtil::getDomainIPV4("localhost", 1, nullptr, &len));
    EXPECT_FALSE(ZVSocketUtil::getDomainIPV4("localhost", 1, &in4, nullptr));
}

TEST(ZVSocketUtilNames, IpAndPortTexts) {
    std::string ip = "x";
    uint16_t port = 7;

    struct sockaddr_in in4 {};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(65535);
    inet_pton(AF_INET, "255.255.255.255", &in4.sin_addr);
    EXPECT_TRUE(ZVSocketUtil::getIpAndPort(reinterpret_cast<struct sockaddr *>(&in4), ip, port));
    EXPECT_EQ(ip, "255.255.255.255");
    EXPECT_EQ(port, 65535);

    struct sockaddr_in6 in6 {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8:1:2:3:4:5:6", &in6.sin6_addr);
    EXPECT_TRUE(ZVSocketUtil::getIpAndPort(reinterpret_cast<struct sockaddr *>(&in6), ip, port));
    EXPECT_EQ(ip, "2001:db8:1:2:3:4:5:6");
    EXPECT_EQ(port, 443);

    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    EXPECT_FALSE(ZVSocketUtil::getIpAndPort(reinterpret_cast<struct sockaddr *>(&un), ip, port));
    EXPECT_EQ(ip, "unknown");
    EXPECT_EQ(port, 0);
    ip = "x";
    port = 7;
    EXPECT_FALSE(ZVSocketUtil::getIpAndPort(nullptr, ip, port));
    EXPECT_EQ(ip, "unknown");
    EXPECT_EQ(port, 0);
}

TEST(ZVSocketUtilInterfaces, LoopbackIsListedWithItsAddresses) {
    auto list = ZVSocketUtil::getNetworkInterfaces();
    auto lo = std::find_if(list.begin(), list.end(), [](const auto &i) { return i.name == "lo"; });
    ASSERT_NE(lo, list.end());
    EXPECT_NE(std::find(lo->ipv4.begin(), lo->ipv4.end(), "127.0.0.1"), lo->ipv4.end());
    for (const auto &i : list) {
        EXPECT_FALSE(i.ipv4.empty() && i.ipv6.empty()) << i.name;
        EXPECT_EQ(i.name.find('\0'), std::string::npos);
    }
}

TEST(ZVSocketUtilText, WideToUTF8) {
    EXPECT_EQ(ZVN::WideToUTF8(nullptr), "");
    EXPECT_EQ(ZVN::WideToUTF8(L""), "");
    EXPECT_EQ(ZVN::WideToUTF8(L"Ethernet 2"), "Ethernet 2");
    // Two, three and four bytes; the text ends at its terminating NUL.
    auto text = ZVN::WideToUTF8(L"\u00e9\u4e2d\U0001F600");
    EXPECT_EQ(text, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(text.size(), 9u);
    // A lone surrogate or a value beyond Unicode becomes U+FFFD.
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b', 0};
    EXPECT_EQ(ZVN::WideToUTF8(bad), "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                    "b");
}

} // namespace
