// The preferred local address, the interface list and name resolution in
// network namespaces of their own: veth interfaces with chosen addresses, and
// hosts and resolv.conf files that only the namespace sees.
//
// The checks run in a child: this test binary started again inside the
// namespace with ZV_SOCKUTIL_NETNS_CHILD naming what to print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include "LogCapture.h"
#include "Network/SockException.h"
#include "Network/ZVSocketUtil.h"
#include "Network/sockutil.h"
#include "TestSupport.h"

using namespace toolkit;

namespace {

constexpr const char *kChildEnv = "ZV_SOCKUTIL_NETNS_CHILD";
constexpr const char *kHostsEnv = "ZV_SOCKUTIL_NETNS_HOSTS";

std::string join(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &i : items) {
        out += (out.empty() ? "" : ",") + i;
    }
    return out;
}

// --- child side ---

std::string cacheLookup(const char *host, int family, int expire_sec) {
    struct sockaddr_storage addr;
    if (!DnsCache::Instance().getDomainIP(host, addr, family, SOCK_STREAM, IPPROTO_TCP, expire_sec)) {
        return "fail";
    }
    return SockUtil::inet_ntoa(reinterpret_cast<struct sockaddr *>(&addr));
}

// Rewrites the namespace's hosts file in place (the child sees it as
// /etc/hosts through a bind mount; the real /etc/hosts is never written).
void rewriteHosts(const std::string &content) {
    testsupport::writeFile(getenv(kHostsEnv), content);
}

std::string firstLine(const std::string &lines, const std::string &needle) {
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find(needle);
        if (at != std::string::npos) {
            return line.substr(at);
        }
    }
    return "none";
}

void childNames() {
    printf("v4a=%s\n", cacheLookup("cache.test", AF_INET, 60).c_str());
    printf("v6a=%s\n", cacheLookup("cache.test", AF_INET6, 60).c_str());
    rewriteHosts("127.0.0.1 localhost\n10.2.2.2 cache.test\nfd00::22 cache.test\n"
                 "10.0.0.1 multi.test\n10.0.0.2 multi.test\nfd00::1 multi.test\nfd00::2 multi.test\n");
    printf("v4b=%s\n", cacheLookup("cache.test", AF_INET, 60).c_str());
    printf("v6b=%s\n", cacheLookup("cache.test", AF_INET6, 60).c_str());
    printf("v4c=%s\n", cacheLookup("cache.test", AF_INET, -1).c_str());
    rewriteHosts("127.0.0.1 localhost\n10.3.3.3 cache.test\n");
    printf("v4d=%s\n", cacheLookup("cache.test", AF_INET, 60).c_str());
    rewriteHosts("127.0.0.1 localhost\n10.0.0.1 multi.test\n10.0.0.2 multi.test\n"
                 "fd00::1 multi.test\nfd00::2 multi.test\n");

    // Several addresses: the cache takes the first, ZVSocketUtil the last.
    printf("multi_cache=%s\n", cacheLookup("multi.test", AF_INET, 60).c_str());
    struct sockaddr_in in4 {};
    int len = 0;
    std::string ip = "fail";
    uint16_t port = 0;
    if (ZVN::ZVSocketUtil::getDomainIPV4("multi.test", 5349, &in4, &len)) {
        ZVN::ZVSocketUtil::getIpAndPort(reinterpret_cast<struct sockaddr *>(&in4), ip, port);
    }
    printf("multi4=%s:%u len=%d\n", ip.c_str(), port, len);
    struct sockaddr_in6 in6 {};
    len = 0;
    ip = "fail";
    if (ZVN::ZVSocketUtil::getDomainIPV6("multi.test", 5349, &in6, &len)) {
        ZVN::ZVSocketUtil::getIpAndPort(reinterpret_cast<struct sockaddr *>(&in6), ip, port);
    }
    printf("multi6=%s:%u len=%d\n", ip.c_str(), port, len);

    // A name in the reserved .invalid domain fails (the namespace's resolver
    // is 127.0.0.1, where nothing answers: nothing leaves the namespace).
    {
        testsupport::LogCapture log;
        printf("invalid=%s\n", cacheLookup("name.invalid", AF_INET, 60).c_str());
        printf("invalid_log=%s\n", firstLine(log.lines(), "getaddrinfo failed: ").c_str());
    }
    {
        testsupport::LogCapture log;
        printf("connect_invalid=%d\n", SockUtil::connect("name.invalid", 80, false));
        printf("connect_log=%s\n", firstLine(log.lines(), "DNS resolution failed: ").c_str());
    }
    len = 0;
    printf("zv_invalid=%d len=%d\n", ZVN::ZVSocketUtil::getDomainIPV4("name.invalid", 80, &in4, &len) ? 1 : 0,
           len);
}

// An asynchronous connect to an address on the link that nobody answers:
// the descriptor comes back while the connect is still under way.
void childPendingConnect() {
    int fd = SockUtil::connect("10.0.0.6", 80, true);
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLOUT;
    int ready = fd == -1 ? -1 : ::poll(&p, 1, 0);
    auto ex = getSockErr(fd, false);
    printf("fd_ok=%d\nready=%d\npending=%s\n", fd != -1 ? 1 : 0, ready, ex.what());
    closeSocket(fd);
}

// Ephemeral UDP ports in a namespace whose range is 40000-40010, with a
// service holding 40005 with address reuse (as STUN servers do): every bind
// to port 0 must get a port of its own, and the service keeps its datagrams.
void childEphemeralUdp() {
    int service = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(service, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(40005);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::bind(service, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        printf("service=unbound\n");
        return;
    }
    std::vector<int> fds;
    std::vector<uint16_t> ports;
    for (int i = 0; i < 12; ++i) {
        int fd = SockUtil::bindUdpSock(0, "127.0.0.1", true);
        if (fd == -1) {
            continue;
        }
        fds.push_back(fd);
        ports.push_back(SockUtil::get_local_port(fd));
    }
    std::sort(ports.begin(), ports.end());
    const bool distinct = std::adjacent_find(ports.begin(), ports.end()) == ports.end();
    const bool shared = std::find(ports.begin(), ports.end(), 40005) != ports.end();
    // Sent from one of them: the range has no port left for a new socket.
    if (!fds.empty()) {
        ::sendto(fds[0], "x", 1, 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    }
    struct pollfd p {};
    p.fd = service;
    p.events = POLLIN;
    printf("bound=%zu\ndistinct=%d\nshared=%d\nservice_got=%d\n", fds.size(), distinct ? 1 : 0,
           shared ? 1 : 0, ::poll(&p, 1, 500));
    for (int fd : fds) {
        closeSocket(fd);
    }
    ::close(service);
}

int runChild(const std::string &what) {
    if (what == "ephemeral_udp") {
        childEphemeralUdp();
    } else if (what == "local_ip") {
        printf("%s\n", SockUtil::get_local_ip().c_str());
    } else if (what == "interfaces") {
        for (const auto &i : ZVN::ZVSocketUtil::getNetworkInterfaces()) {
            printf("%s|%s|%s\n", i.name.c_str(), join(i.ipv4).c_str(), join(i.ipv6).c_str());
        }
    } else if (what == "pending_connect") {
        childPendingConnect();
    } else if (what == "names") {
        childNames();
    } else {
        return 2;
    }
    return 0;
}

// Runs before the tests when started as the child.
const bool g_child = testsupport::runAsChild(kChildEnv, runChild);

// --- test side ---

class SockUtilNetns : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_NEEDS_ROOT();
        m_ns = std::make_unique<testsupport::NetNamespace>("zvsu");
        ASSERT_TRUE(m_ns->ok());
        // Nothing resolved in the namespace leaves it.
        m_ns->setEtcFile("resolv.conf", "nameserver 127.0.0.1\n");
        m_ns->setEtcFile("hosts", "127.0.0.1 localhost\n10.1.1.1 cache.test\nfd00::11 cache.test\n");
        ASSERT_TRUE(m_ns->ip("link set lo up"));
    }

    std::string child(const std::string &what) {
        auto r = m_ns->exec(std::string(kChildEnv) + "=" + what + " " + kHostsEnv + "=" +
                            m_ns->etcPath("hosts") + " " + testsupport::selfExe());
        EXPECT_EQ(r.status, 0) << what << ": " << r.output;
        return r.output;
    }
    std::string localIp() {
        auto out = child("local_ip");
        return out.substr(0, out.find('\n'));
    }

    // A veth pair inside the namespace, both ends up unless told otherwise.
    void veth(const std::string &a, const std::string &b, bool up = true) {
        ASSERT_TRUE(m_ns->ip("link add " + a + " type veth peer name " + b));
        if (up) {
            ASSERT_TRUE(m_ns->ip("link set " + a + " up"));
            ASSERT_TRUE(m_ns->ip("link set " + b + " up"));
        }
    }
    void addresses(const std::string &dev, const std::vector<std::string> &cidrs) {
        ASSERT_TRUE(m_ns->ip("addr flush dev " + dev + " scope global")); // keeps link-local
        for (const auto &c : cidrs) {
            ASSERT_TRUE(m_ns->ip("addr add " + c + " dev " + dev +
                                 (c.find(':') != std::string::npos ? " nodad" : "")));
        }
    }
    int ifindex(const std::string &dev) {
        auto r = testsupport::run("ip -n " + m_ns->name() + " -o link show dev " + dev);
        return atoi(r.output.c_str());
    }

    std::unique_ptr<testsupport::NetNamespace> m_ns;
};

TEST_F(SockUtilNetns, LocalIpPrefersTheFirstPrivateAddress) {
    EXPECT_EQ(localIp(), "127.0.0.1"); // only the loopback interface
    veth("x0", "x1");
    struct Case {
        std::vector<std::string> addrs; // on x0, in this order
        const char *expected;
    };
    const Case cases[] = {
        {{}, "127.0.0.1"},
        {{"10.0.0.5/24"}, "10.0.0.5"},
        {{"10.0.0.5/24", "192.168.1.7/24"}, "192.168.1.7"},
        {{"192.168.1.7/24", "10.0.0.5/24"}, "192.168.1.7"},
        {{"10.0.0.5/24", "10.9.0.6/24"}, "10.9.0.6"}, // no private one: the last
        {{"192.168.1.7/24", "172.20.0.1/16"}, "192.168.1.7"},
        {{"10.0.0.5/24", "172.31.255.1/24", "192.168.1.7/24"}, "172.31.255.1"},
        {{"172.16.0.1/24", "192.168.1.7/24"}, "172.16.0.1"},
        {{"172.15.255.1/24", "172.32.0.1/24"}, "172.32.0.1"}, // just outside 172.16/12
        {{"172.32.0.1/24", "172.15.255.1/24"}, "172.15.255.1"},
        {{"0.0.0.0/32", "192.168.255.254/24"}, "192.168.255.254"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.addrs));
        addresses("x0", c.addrs);
        EXPECT_EQ(localIp(), c.expected);
    }
}

TEST_F(SockUtilNetns, LocalIpSkipsDockerDownAndLoopbackInterfaces) {
    veth("x0", "x1");
    addresses("x0", {"10.0.0.5/24"});
    veth("docker0", "dockerp");
    addresses("docker0", {"192.168.9.9/24"});
    veth("y0", "y1", false);
    addresses("y0", {"192.168.1.7/24"});
    ASSERT_TRUE(m_ns->ip("addr add 192.168.50.1/32 dev lo"));
    EXPECT_EQ(localIp(), "10.0.0.5");

    // Once the interface carries traffic its private address wins.
    ASSERT_TRUE(m_ns->ip("link set y1 up"));
    ASSERT_TRUE(m_ns->ip("link set y0 up"));
    EXPECT_EQ(localIp(), "192.168.1.7");
}

TEST_F(SockUtilNetns, InterfaceListHasEveryInterfaceWithAddresses) {
    veth("x0", "x1");
    addresses("x0", {"10.0.0.5/24", "192.168.1.7/24", "fd00::5/64"});
    veth("z0", "z1", false); // down, no addresses: left out
    // Link-local addresses come with the link; wait until both ends have one.
    for (const char *dev : {"x0", "x1"}) {
        ASSERT_TRUE(testsupport::waitFor([&] {
            auto r = testsupport::run("ip -n " + m_ns->name() + " -6 addr show dev " + dev);
            return r.output.find("fe80::") != std::string::npos;
        })) << dev;
    }

    std::vector<std::string> names;
    std::map<std::string, std::pair<std::string, std::string>> found;
    std::istringstream in(child("interfaces"));
    std::string line;
    while (std::getline(in, line)) {
        auto bar1 = line.find('|');
        auto bar2 = line.find('|', bar1 + 1);
        ASSERT_NE(bar2, std::string::npos) << line;
        names.push_back(line.substr(0, bar1));
        found[names.back()] = {line.substr(bar1 + 1, bar2 - bar1 - 1), line.substr(bar2 + 1)};
    }

    // In interface order; the pair without addresses is left out.
    std::vector<std::string> expectedNames = {"lo", "x0", "x1"};
    std::sort(expectedNames.begin(), expectedNames.end(),
              [&](const auto &a, const auto &b) { return ifindex(a) < ifindex(b); });
    EXPECT_EQ(names, expectedNames);

    EXPECT_EQ(found["lo"].first, "127.0.0.1");
    EXPECT_EQ(found["lo"].second, "::1");
    EXPECT_EQ(found["x0"].first, "10.0.0.5,192.168.1.7");
    // IPv6: the global address and the link-local one with its zone index.
    const std::string &v6 = found["x0"].second;
    EXPECT_NE(v6.find("fd00::5"), std::string::npos) << v6;
    EXPECT_NE(v6.find("%" + std::to_string(ifindex("x0"))), std::string::npos) << v6;
    EXPECT_EQ(v6.find("fe80::"), v6.find("fe80:")) << v6;
    EXPECT_EQ(found["x1"].first, "");
    EXPECT_EQ(found["x1"].second.rfind("fe80::", 0), 0u) << found["x1"].second;
    EXPECT_NE(found["x1"].second.find("%" + std::to_string(ifindex("x1"))), std::string::npos);
}

TEST_F(SockUtilNetns, AsyncConnectReturnsWhileUnderWay) {
    veth("x0", "x1");
    addresses("x0", {"10.0.0.5/24"});
    auto kv = testsupport::keyValues(child("pending_connect"));
    EXPECT_EQ(kv["fd_ok"], "1");
    EXPECT_EQ(kv["ready"], "0");
    EXPECT_EQ(kv["pending"], "success");
}

// With address reuse Linux hands a port-0 bind a port that another reusing
// socket holds, and the newer socket then takes its datagrams: ephemeral
// binds never ask for reuse.
TEST_F(SockUtilNetns, EphemeralUdpPortsAreNeverShared) {
    ASSERT_EQ(m_ns->exec("sysctl -q -w net.ipv4.ip_local_port_range='40000 40010'").status, 0);
    auto kv = testsupport::keyValues(child("ephemeral_udp"));
    EXPECT_EQ(kv["bound"], "10"); // eleven ports, one the service's
    EXPECT_EQ(kv["distinct"], "1");
    EXPECT_EQ(kv["shared"], "0");
    EXPECT_EQ(kv["service_got"], "1");
}

TEST_F(SockUtilNetns, NameCacheAndResolution) {
    auto kv = testsupport::keyValues(child("names"));
    // IPv4 host names are cached for their expiry; IPv6 lookups never are.
    EXPECT_EQ(kv["v4a"], "10.1.1.1");
    EXPECT_EQ(kv["v6a"], "fd00::11");
    EXPECT_EQ(kv["v4b"], "10.1.1.1");
    EXPECT_EQ(kv["v6b"], "fd00::22");
    // An expired entry is resolved again and replaced...
    EXPECT_EQ(kv["v4c"], "10.2.2.2");
    // ...and the new entry is cached in turn.
    EXPECT_EQ(kv["v4d"], "10.2.2.2");

    EXPECT_EQ(kv["multi_cache"], "10.0.0.1");
    EXPECT_EQ(kv["multi4"], "10.0.0.2:5349 len=16");
    EXPECT_EQ(kv["multi6"], "fd00::2:5349 len=28");

    EXPECT_EQ(kv["invalid"], "fail");
    EXPECT_EQ(kv["invalid_log"], "getaddrinfo failed: name.invalid");
    EXPECT_EQ(kv["connect_invalid"], "-1");
    EXPECT_EQ(kv["connect_log"].rfind("DNS resolution failed: name.invalid 80 failed: ", 0), 0u)
        << kv["connect_log"];
    EXPECT_EQ(kv["zv_invalid"], "0 len=0");
}

} // namespace
