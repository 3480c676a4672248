/*
 * Runs the socket helpers against the real kernel over loopback and checks both what they return
 * and what the kernel then reports through getsockopt, fcntl and getsockname-style lookups. Tests
 * hold their descriptors in Fd, ask for port 0 where any port will do, and read the chosen number
 * back before a second socket uses it. Non-blocking steps go through waitEvents first, so accept,
 * receive and pending-error checks happen after the kernel has something to report. Failure tests
 * open a log capture before the failing call and search the captured text. The TCP receive buffer
 * size is a shared setting, so the test that changes it also puts it back.
 */
#include "Network/sockutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include "LogCapture.h"
#include "Network/SockException.h"
#include "TestSupport.h"

using namespace toolkit;

namespace {

// Closes a descriptor at the end of a test, whatever assertion fails first.
struct Fd {
    // The value -1 means that no descriptor is held, which is also what a failed socket call
    // returns.
    int fd = -1;
    Fd(int f = -1) : fd(f) {}
    ~Fd() { reset(); }
    void reset() {
        // Setting fd to -1 after the close matters because the destructor calls reset again.
        // Without it, an early reset would be followed by a second close of a number the kernel
        // may have given to another socket by then.
        closeSocket(fd);
        fd = -1;
    }
    // A copy would leave two owners closing the same descriptor.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Lets an Fd go straight into system calls and comparisons with -1; ownership stays with the
    // Fd.
    operator int() const { return fd; }
};

// Waits for one of the events on fd, with a deadline.
short waitEvents(int fd, short events, int timeout_ms = 10000) {
    // The result is 0 both on a timeout and when poll itself fails. Otherwise it holds all the
    // events poll reported, which can include POLLERR or POLLHUP although nobody asked for them,
    // so callers either mask the result or accept any non-zero value.
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    return ::poll(&p, 1, timeout_ms) == 1 ? p.revents : 0;
}

// The result of getsockopt is not looked at: on failure value keeps its initial -1, and the
// caller's comparison with the expected setting then fails.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(fd, level, name, &value, &len);
    return value;
}

// Expects an open descriptor. The flag is read through fcntl, so the check does not depend on the
// helper that sets it.
bool isNonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// SO_DOMAIN gives the family the socket was created with, so this also works before the socket is
// bound.
int family(int fd) {
    return intOption(fd, SOL_SOCKET, SO_DOMAIN);
}

// A failed lookup gives "?", which matches no address text and so shows up as a mismatch in the
// caller's expectation.
std::string localIp(int fd) {
    struct sockaddr_storage addr;
    if (!SockUtil::get_sock_local_addr(fd, addr)) {
        return "?";
    }
    return SockUtil::inet_ntoa(reinterpret_cast<struct sockaddr *>(&addr));
}

// A port on 127.0.0.1 where nothing listens: bound without listening, so
// nobody else takes it while the test runs and connects to it are refused.
class ClosedPort {
public:
    ClosedPort() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port stays zero from the initialisation, so the kernel picks a free one.
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
        // The number exists only after the bind, so it is read back here and not in the
        // initialiser list.
        m_port = SockUtil::get_local_port(m_fd);
    }
    uint16_t port() const { return m_port; }

private:
    // Keeps the port reserved for as long as the object lives, so a test must hold the ClosedPort
    // until its connect is done.
    Fd m_fd;
    uint16_t m_port = 0;
};

// --- address texts ---

TEST(SockUtilAddress, TextAndPortRoundTrip) {
    struct Case {
        const char *ip;
        uint16_t port;
        int family;
        const char *text; // what inet_ntoa shows
    };
    const Case cases[] = {
        {"127.0.0.1", 80, AF_INET, "127.0.0.1"},
        {"0.0.0.0", 0, AF_INET, "0.0.0.0"},
        {"255.255.255.255", 65535, AF_INET, "255.255.255.255"},
        {"::1", 1, AF_INET6, "::1"},
        {"::", 443, AF_INET6, "::"},
        {"2001:DB8:0:0:0:0:0:1", 8080, AF_INET6, "2001:db8::1"},
        {"fe80::1", 5000, AF_INET6, "fe80::1"},
        // IPv4-mapped addresses are shown as the IPv4 address they carry.
        {"::ffff:10.1.2.3", 1234, AF_INET6, "10.1.2.3"},
        {"::ffff:127.0.0.1", 65535, AF_INET6, "127.0.0.1"},
        // IPv4-compatible (no 0xFFFF) is an IPv6 address.
        {"::10.1.2.3", 1, AF_INET6, "::10.1.2.3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        auto addr = SockUtil::make_sockaddr(c.ip, c.port);
        auto *sa = reinterpret_cast<struct sockaddr *>(&addr);
        EXPECT_EQ(addr.ss_family, c.family);
        // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6; a mapped address counts as IPv6
        // here although its text is IPv4.
        EXPECT_EQ(SockUtil::get_sock_len(sa), c.family == AF_INET ? 16u : 28u);
        // The text is the normalised form, not the input: 2001:DB8:0:0:0:0:0:1 comes back in lower
        // case with its zeros folded, as 2001:db8::1.
        EXPECT_EQ(SockUtil::inet_ntoa(sa), c.text);
        EXPECT_EQ(SockUtil::inet_port(sa), c.port);
    }
}

TEST(SockUtilAddress, FamilyFormsOfInetNtoa) {
    struct in_addr in4;
    ASSERT_EQ(inet_pton(AF_INET, "192.168.1.7", &in4), 1);
    EXPECT_EQ(SockUtil::inet_ntoa(in4), "192.168.1.7");
    struct in6_addr in6;
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.1.2.3", &in6), 1);
    // The address form prints the IPv6 text as it is; only the socket
    // address form unwraps a mapped address.
    EXPECT_EQ(SockUtil::inet_ntoa(in6), "::ffff:10.1.2.3");
}

TEST(SockUtilAddress, OtherFamiliesHaveNoTextOrPort) {
    // A Unix socket address stands for any family that is neither IPv4 nor IPv6. The helpers
    // answer it with an empty text, port 0 and length 0 and do not throw.
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    auto *sa = reinterpret_cast<struct sockaddr *>(&un);
    EXPECT_EQ(SockUtil::inet_ntoa(sa), "");
    EXPECT_EQ(SockUtil::inet_port(sa), 0);
    EXPECT_EQ(SockUtil::get_sock_len(sa), 0u);
    // The cast selects the socket address overload of inet_ntoa for the null pointer.
    EXPECT_EQ(SockUtil::inet_ntoa(static_cast<const struct sockaddr *>(nullptr)), "");
    EXPECT_EQ(SockUtil::inet_port(nullptr), 0);
}

TEST(SockUtilAddress, MakeSockaddrRejectsNonAddresses) {
    // Most entries are near misses: too few or too many parts, a part above 255, a trailing
    // letter, a zone suffix, a leading space. A host name is refused as well, so this function
    // does no lookup.
    for (const char *text : {"localhost", "", "1.2.3", "1.2.3.256", "01.2.3.4x", "::ffff:1.2.3.4.5",
                             "fe80::1%1", " 127.0.0.1"}) {
        SCOPED_TRACE(text);
        try {
            SockUtil::make_sockaddr(text, 80);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            // The message repeats the input unchanged, so 1.2.3 gives "Not ip address: 1.2.3".
            EXPECT_EQ(std::string(e.what()), std::string("Not ip address: ") + text);
        }
    }
}

TEST(SockUtilAddress, AddressTextKinds) {
    struct Case {
        const char *text;
        bool v4;
        bool v6;
    };
    const Case cases[] = {
        {"10.0.0.1", true, false},       {"0.0.0.0", true, false},     {"::", false, true},
        {"::ffff:1.2.3.4", false, true}, {"2001:db8::1", false, true}, {"localhost", false, false},
        {"1.2.3", false, false},         {"256.1.1.1", false, false},  {"", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SockUtil::is_ipv4(c.text), c.v4);
        EXPECT_EQ(SockUtil::is_ipv6(c.text), c.v6);
    }
    // Null is a permitted argument and is simply not an address.
    EXPECT_FALSE(SockUtil::is_ipv4(nullptr));
    EXPECT_FALSE(SockUtil::is_ipv6(nullptr));
}

// --- options ---

TEST(SockUtilOptions, FailuresAreLoggedAndReturned) {
    struct Case {
        const char *name;
        // The lambdas capture nothing, so they convert to a plain function pointer; each one fixes
        // the extra arguments of its setter.
        int (*set)(int);
        const char *text; // nullptr: no record
    };
    const Case cases[] = {
        {"reuse", [](int fd) { return SockUtil::setReuseable(fd); }, "setsockopt SO_REUSEADDR failed"},
        {"nonblock", [](int fd) { return SockUtil::setNoBlocked(fd); }, "ioctl FIONBIO failed"},
        {"nodelay", [](int fd) { return SockUtil::setNoDelay(fd); }, "setsockopt TCP_NODELAY failed"},
        {"sndbuf", [](int fd) { return SockUtil::setSendBuf(fd, 4096); }, "setsockopt SO_SNDBUF failed"},
        {"rcvbuf", [](int fd) { return SockUtil::setRecvBuf(fd, 4096); }, "setsockopt SO_RCVBUF failed"},
        {"ttl", [](int fd) { return SockUtil::setTTL(fd, 5); }, "setsockopt TTL failed"},
        {"v6only", [](int fd) { return set_ipv6_only(fd, false); }, "setsockopt IPV6_V6ONLY failed"},
        {"linger", [](int fd) { return SockUtil::setCloseWait(fd, 1); }, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so a record from an earlier row cannot satisfy the search.
        testsupport::LogCapture log;
        // Descriptor -1 makes the kernel refuse every one of these options, which gives all the
        // setters a failure without any setup.
        EXPECT_EQ(c.set(-1), -1);
        if (c.text) {
            EXPECT_NE(log.lines().find(c.text), std::string::npos) << log.lines();
        } else {
            // The linger setter reports its failure through the return value alone.
            EXPECT_EQ(log.lines(), "");
        }
    }
    testsupport::LogCapture log;
    SockUtil::setTTL(-1, 5);
    // Searching backwards from position 0 is a prefix test: the captured text has to start with an
    // error-level record.
    EXPECT_EQ(log.lines().rfind("error|", 0), 0u) << log.lines();
}

TEST(SockUtilOptions, ValuesReachTheSocket) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_NE(fd, -1);
    EXPECT_EQ(SockUtil::setTTL(fd, 7), 0);
    EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_TTL), 7);
    // Both directions are tried, because a new socket is blocking and clearing the flag proves
    // something only after it has been set.
    EXPECT_EQ(SockUtil::setNoBlocked(fd, true), 0);
    EXPECT_TRUE(isNonBlocking(fd));
    EXPECT_EQ(SockUtil::setNoBlocked(fd, false), 0);
    EXPECT_FALSE(isNonBlocking(fd));

    struct linger lg {};
    socklen_t len = sizeof(lg);
    // A positive value turns lingering on with that many seconds, and 0 further down turns it off
    // again.
    EXPECT_EQ(SockUtil::setCloseWait(fd, 5), 0);
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 5);
    EXPECT_EQ(SockUtil::setCloseWait(fd, 0), 0);
    // The length can be used again as it is: the first call wrote back the size of the same
    // structure.
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len);
    EXPECT_EQ(lg.l_onoff, 0);

    // A size below 1 leaves the buffers alone and is no failure.
    int snd = intOption(fd, SOL_SOCKET, SO_SNDBUF);
    int rcv = intOption(fd, SOL_SOCKET, SO_RCVBUF);
    EXPECT_EQ(SockUtil::setSendBuf(fd, 0), 0);
    EXPECT_EQ(SockUtil::setRecvBuf(fd, -5), 0);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_SNDBUF), snd);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_RCVBUF), rcv);
    // The size is judged before the descriptor is used: with size 0 even -1 gives success, while
    // the same setter with 4096 fails on -1 in the test above.
    EXPECT_EQ(SockUtil::setSendBuf(-1, 0), 0);
}

// --- bind ---

TEST(SockUtilBind, AnyAddressTextsAndFallbacks) {
    struct Case {
        int family;
        const char *ip;
        const char *bound;   // local address afterwards
        const char *warning; // nullptr: no record
    };
    // The any-address of the other family is quietly turned into that of the socket's own family.
    // Text that is no address also falls back to the any-address but leaves a warning, and the
    // bind still succeeds.
    const Case cases[] = {
        {AF_INET, "127.0.0.1", "127.0.0.1", nullptr},
        {AF_INET, "::", "0.0.0.0", nullptr},
        {AF_INET, "localhost", "0.0.0.0", "inet_pton to ipv4 address failed: localhost"},
        {AF_INET6, "::1", "::1", nullptr},
        {AF_INET6, "0.0.0.0", "::", nullptr},
        {AF_INET6, "not-an-ip", "::", "inet_pton to ipv6 address failed: not-an-ip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        Fd fd(::socket(c.family, SOCK_STREAM, 0));
        ASSERT_NE(fd, -1);
        testsupport::LogCapture log;
        // Port 0 keeps the rows from colliding with each other or with other programs.
        EXPECT_EQ(bind_sock(fd, c.ip, 0, c.family), 0);
        EXPECT_EQ(localIp(fd), c.bound);
        if (c.warning) {
            EXPECT_NE(log.lines().find(c.warning), std::string::npos) << log.lines();
        } else {
            EXPECT_EQ(log.lines(), "");
        }
        // Dual stack on the any-address (a bound IPv6 address is IPv6 only anyway).
        if (c.family == AF_INET6 && std::string(c.bound) == "::") {
            EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
        }
    }
    EXPECT_EQ(bind_sock(-1, "127.0.0.1", 0, AF_UNIX), -1);
}

TEST(SockUtilBind, FailureIsLogged) {
    // The holder is listening, so on Linux its port refuses a second bind to the same address
    // whether or not address reuse is set.
    Fd holder(SockUtil::listen(0, "127.0.0.1", 16));
    ASSERT_NE(holder, -1);
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    testsupport::LogCapture log;
    EXPECT_EQ(bind_sock4(fd, "127.0.0.1", SockUtil::get_local_port(holder)), -1);
    EXPECT_NE(log.lines().find("Bind socket failed: address already in use"), std::string::npos)
        << log.lines();
}

// --- listen and connect on loopback ---

TEST(SockUtilTcp, ListenFamilies) {
    // The dual-stack half needs IPv6 on the host, so a machine without it stops here with a clear
    // reason.
    ASSERT_TRUE(SockUtil::support_ipv6());
    Fd v4(SockUtil::listen(0, "0.0.0.0", 16));
    ASSERT_NE(v4, -1);
    EXPECT_EQ(family(v4), AF_INET);
    EXPECT_TRUE(isNonBlocking(v4));
    EXPECT_EQ(intOption(v4, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_NE(SockUtil::get_local_port(v4), 0);

    Fd dual(SockUtil::listen(0, "::", 16));
    ASSERT_NE(dual, -1);
    EXPECT_EQ(family(dual), AF_INET6);
    EXPECT_EQ(intOption(dual, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    EXPECT_EQ(localIp(dual), "::");

    // The dual-stack listener takes an IPv4 client, seen as its IPv4 address.
    uint16_t port = SockUtil::get_local_port(dual);
    Fd client(SockUtil::connect("127.0.0.1", port, false));
    ASSERT_NE(client, -1);
    // The listener is non-blocking, so accept would return -1 if it ran before the connection was
    // queued.
    ASSERT_TRUE(waitEvents(dual, POLLIN) & POLLIN);
    struct sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    Fd accepted(::accept(dual, reinterpret_cast<struct sockaddr *>(&peer), &len));
    ASSERT_NE(accepted, -1);
    EXPECT_EQ(peer.ss_family, AF_INET6);
    EXPECT_EQ(SockUtil::inet_ntoa(reinterpret_cast<struct sockaddr *>(&peer)), "127.0.0.1");
    // The port the listener sees must be the client's own local port, which shows that the
    // accepted connection is the one opened above.
    EXPECT_EQ(SockUtil::inet_port(reinterpret_cast<struct sockaddr *>(&peer)),
              SockUtil::get_local_port(client));
}

TEST(SockUtilTcp, ListenFailureClosesAndReturnsMinusOne) {
    Fd holder(SockUtil::listen(0, "127.0.0.1", 16));
    ASSERT_NE(holder, -1);
    testsupport::LogCapture log;
    // Listening sockets have SO_REUSEADDR set, but on Linux that does not let two of them listen
    // on the same address and port.
    EXPECT_EQ(SockUtil::listen(SockUtil::get_local_port(holder), "127.0.0.1", 16), -1);
    EXPECT_NE(log.lines().find("Bind socket failed: "), std::string::npos) << log.lines();
}

TEST(SockUtilTcp, BlockingConnectAndSocketOptions) {
    Fd server(SockUtil::listen(0, "127.0.0.1", 16));
    ASSERT_NE(server, -1);
    uint16_t port = SockUtil::get_local_port(server);
    // A specific free port is needed here, since the test checks that connect binds exactly the
    // local port it was given.
    uint16_t local = static_cast<uint16_t>(testsupport::freePort());

    Fd client(SockUtil::connect("127.0.0.1", port, false, "127.0.0.1", local));
    ASSERT_NE(client, -1);
    EXPECT_EQ(family(client), AF_INET);
    EXPECT_FALSE(isNonBlocking(client));
    EXPECT_EQ(SockUtil::get_local_port(client), local);
    EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(client, SOL_SOCKET, SO_REUSEADDR), 1);
    // A lower bound and not an exact match, because Linux reports twice the size that was set.
    EXPECT_GE(intOption(client, SOL_SOCKET, SO_SNDBUF), SOCKET_DEFAULT_BUF_SIZE);

    struct sockaddr_storage peer;
    ASSERT_TRUE(SockUtil::get_sock_peer_addr(client, peer));
    EXPECT_EQ(SockUtil::inet_ntoa(reinterpret_cast<struct sockaddr *>(&peer)), "127.0.0.1");
    EXPECT_EQ(SockUtil::inet_port(reinterpret_cast<struct sockaddr *>(&peer)), port);

    // "::" as local address binds the IPv4 any-address of the resolved family.
    Fd any(SockUtil::connect("127.0.0.1", port, false, "::", 0));
    ASSERT_NE(any, -1);
    EXPECT_EQ(localIp(any), "127.0.0.1");
}

TEST(SockUtilTcp, AsyncConnectCompletesWithoutPendingError) {
    Fd server(SockUtil::listen(0, "127.0.0.1", 16));
    ASSERT_NE(server, -1);
    Fd client(SockUtil::connect("127.0.0.1", SockUtil::get_local_port(server), true));
    ASSERT_NE(client, -1);
    EXPECT_TRUE(isNonBlocking(client));
    // A socket that is still connecting becomes writable once the attempt has ended, well or
    // badly; only then does the pending error say which.
    ASSERT_TRUE(waitEvents(client, POLLOUT) & POLLOUT);
    auto ex = getSockErr(client, false);
    // An exception object that converts to false means no error, and its text is then "success".
    EXPECT_FALSE(ex) << ex;
    EXPECT_STREQ(ex.what(), "success");
}

TEST(SockUtilTcp, BlockingConnectRefused) {
    ClosedPort closed;
    testsupport::LogCapture log;
    EXPECT_EQ(SockUtil::connect("127.0.0.1", closed.port(), false), -1);
    std::string expected =
        "Connect socket to 127.0.0.1 " + std::to_string(closed.port()) + " failed: connection refused";
    EXPECT_NE(log.lines().find(expected), std::string::npos) << log.lines();
}

TEST(SockUtilTcp, AsyncConnectRefusedIsReportedAsRefused) {
    ClosedPort closed;
    Fd client(SockUtil::connect("127.0.0.1", closed.port(), true));
    ASSERT_NE(client, -1); // under way: the outcome comes as the pending error
    // Any event will do here: a refused attempt also raises error and hang-up flags, and the cause
    // is read from the socket afterwards.
    ASSERT_NE(waitEvents(client, POLLOUT), 0);
    auto ex = getSockErr(client, false);
    EXPECT_EQ(ex.getErrCode(), Err_refused);
    EXPECT_EQ(ex.getCustomCode(), -4078);
    EXPECT_STREQ(ex.what(), "connection refused");
    std::ostringstream os;
    os << ex;
    EXPECT_EQ(os.str(), "3(connection refused)");
}

TEST(SockUtilTcp, PeerResetIsReportedAsReset) {
    Fd server(SockUtil::listen(0, "127.0.0.1", 16));
    ASSERT_NE(server, -1);
    Fd client(SockUtil::connect("127.0.0.1", SockUtil::get_local_port(server), false));
    ASSERT_NE(client, -1);
    ASSERT_TRUE(waitEvents(server, POLLIN) & POLLIN);
    {
        // The inner scope closes the accepted socket before the client is examined.
        Fd accepted(::accept(server, nullptr, nullptr));
        ASSERT_NE(accepted, -1);
        // Lingering switched on with a time of 0 makes close drop the connection with a reset. An
        // ordinary close would show the client an end of stream and leave no error to report.
        struct linger abort {
            1, 0
        }; // close sends a reset
        setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    ASSERT_NE(waitEvents(client, POLLIN), 0);
    auto ex = getSockErr(client, true);
    EXPECT_EQ(ex.getErrCode(), Err_reset) << ex;
    EXPECT_EQ(ex.getCustomCode(), -4077);
}

TEST(SockUtilTcp, BindFailureOfConnect) {
    Fd holder(SockUtil::listen(0, "127.0.0.1", 16));
    ASSERT_NE(holder, -1);
    uint16_t held = SockUtil::get_local_port(holder);
    testsupport::LogCapture log;
    // The listener's port serves as both target and local port. The target would accept, so the
    // failure can come only from binding the local side, as the log text confirms.
    EXPECT_EQ(SockUtil::connect("127.0.0.1", held, false, "127.0.0.1", held), -1);
    std::string expected =
        "Bind Sock Fail: 127.0.0.1 " + std::to_string(held) + " failed: address already in use";
    EXPECT_NE(log.lines().find(expected), std::string::npos) << log.lines();
}

// Each failure keeps its reason for the caller, and a success clears it.
TEST(SockUtilTcp, FailedConnectKeepsItsReason) {
    ClosedPort closed;
    Fd holder(SockUtil::listen(0, "127.0.0.1", 16));
    ASSERT_NE(holder, -1);
    const uint16_t held = SockUtil::get_local_port(holder);
    // The reason for a failed lookup names the host and the port asked for, here 80, ahead of the
    // system's error text.
    const std::string dns = "DNS resolution failed: " + testsupport::kUnresolvableHost + " 80 failed: ";
    const struct {
        const char *name;
        std::string host;
        uint16_t port;
        const char *localIp;
        uint16_t localPort;
        std::string reason;
    } rows[] = {
        {"refused", "127.0.0.1", closed.port(), "::", 0, "connection refused"},
        {"local port taken", "127.0.0.1", held, "127.0.0.1", held, "address already in use"},
        {"name without address", testsupport::kUnresolvableHost, 80, "::", 0,
         dns + "no such file or directory"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::LogCapture log;
        // Clears what earlier calls left in errno, so a row's reason cannot be shaped by an old
        // value.
        errno = 0;
        EXPECT_EQ(SockUtil::connect(row.host.c_str(), row.port, false, row.localIp, row.localPort), -1);
        EXPECT_EQ(SockUtil::last_connect_error(), row.reason);
        EXPECT_NE(log.lines().find(row.reason), std::string::npos) << log.lines();
    }
    // The port that refused the second row as a local port is a live listener, so connecting to it
    // succeeds and must empty the stored reason.
    Fd client(SockUtil::connect("127.0.0.1", held, false));
    ASSERT_NE(client, -1);
    EXPECT_EQ(SockUtil::last_connect_error(), "");
}

// --- UDP ---

TEST(SockUtilUdp, DualStackSocketBindsAndConnectsToIPv4Peers) {
    Fd dual(SockUtil::bindUdpSock(0, "::", true));
    ASSERT_NE(dual, -1);
    EXPECT_EQ(family(dual), AF_INET6);
    EXPECT_EQ(intOption(dual, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    EXPECT_TRUE(isNonBlocking(dual));
    uint16_t port = SockUtil::get_local_port(dual);

    Fd peer(SockUtil::bindUdpSock(0, "127.0.0.1", false));
    ASSERT_NE(peer, -1);
    EXPECT_EQ(family(peer), AF_INET);
    auto dst = SockUtil::make_sockaddr("127.0.0.1", port);
    // The length comes from the address itself: 16 bytes for this IPv4 destination.
    ASSERT_EQ(::sendto(peer, "ping", 4, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&dst),
                       SockUtil::get_sock_len(reinterpret_cast<struct sockaddr *>(&dst))),
              4);

    ASSERT_TRUE(waitEvents(dual, POLLIN) & POLLIN);
    char buf[16];
    struct sockaddr_storage from;
    // Goes in as the room available and comes back as the size of the sender's address, which the
    // connect below passes on.
    socklen_t len = sizeof(from);
    ASSERT_EQ(::recvfrom(dual, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len), 4);
    auto *sa = reinterpret_cast<struct sockaddr *>(&from);
    EXPECT_EQ(from.ss_family, AF_INET6); // mapped
    EXPECT_EQ(SockUtil::inet_ntoa(sa), "127.0.0.1");
    EXPECT_EQ(SockUtil::inet_port(sa), SockUtil::get_local_port(peer));

    // Connect the dual-stack socket to the sender, by its mapped address as
    // received and by a plain IPv4 address, as the QUIC and P2P layers do.
    ASSERT_EQ(::connect(dual, sa, len), 0);
    auto v4 = SockUtil::make_sockaddr("127.0.0.1", SockUtil::get_local_port(peer));
    // Connecting a UDP socket again only replaces its peer. After this call, send without an
    // address goes to the IPv4 peer.
    ASSERT_EQ(::connect(dual, reinterpret_cast<struct sockaddr *>(&v4), sizeof(struct sockaddr_in)), 0);
    ASSERT_EQ(::send(dual, "pong", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(waitEvents(peer, POLLIN) & POLLIN);
    ASSERT_EQ(::recv(peer, buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
}

// A TCP receive buffer left to the kernel keeps its auto-tuning: the socket
// starts at the kernel's default (tcp_rmem's middle value). The fixed size
// stays available as a setting.
TEST(SockUtilTcp, ReceiveBufferIsTheKernelsUnlessFixed) {
    // The file holds the minimum, default and maximum in that order; only the first two are read.
    std::istringstream rmem(testsupport::readFile("/proc/sys/net/ipv4/tcp_rmem"));
    int rmemMin = 0, rmemDefault = 0;
    rmem >> rmemMin >> rmemDefault;
    // An unreadable or empty file leaves the default at 0, which is caught here before it is
    // compared with anything.
    ASSERT_GT(rmemDefault, 0);
    Fd server(SockUtil::listen(0, "127.0.0.1", 16));
    ASSERT_NE(server, -1);
    uint16_t port = SockUtil::get_local_port(server);
    {
        Fd client(SockUtil::connect("127.0.0.1", port, false));
        ASSERT_NE(client, -1);
        EXPECT_EQ(intOption(client, SOL_SOCKET, SO_RCVBUF), rmemDefault);
    }
    // Confirms that 0, meaning the kernel's choice, is the setting in force, so that writing 0
    // back below restores it.
    ASSERT_EQ(SockUtil::tcpRecvBufSize(), 0);
    SockUtil::setTcpRecvBufSize(SOCKET_DEFAULT_BUF_SIZE);
    Fd fixed(SockUtil::connect("127.0.0.1", port, false));
    // Restored before the assertion on the connection, because a failed ASSERT leaves the function
    // and later tests would then run with the fixed size.
    SockUtil::setTcpRecvBufSize(0);
    ASSERT_NE(fixed, -1);
    // Linux doubles the value asked for.
    EXPECT_EQ(intOption(fixed, SOL_SOCKET, SO_RCVBUF), 2 * SOCKET_DEFAULT_BUF_SIZE);
    // UDP keeps its fixed size.
    Fd udp(SockUtil::bindUdpSock(0, "127.0.0.1"));
    ASSERT_NE(udp, -1);
    EXPECT_GE(intOption(udp, SOL_SOCKET, SO_RCVBUF), SOCKET_DEFAULT_BUF_SIZE);
}

// Reuse is for chosen ports: an ephemeral port asked with reuse gets none
// (the kernel could otherwise hand it a port another reusing socket holds).
TEST(SockUtilUdp, AddressReuseOnlyWhenAskedForAChosenPort) {
    Fd ephemeral(SockUtil::bindUdpSock(0, "127.0.0.1", true));
    ASSERT_NE(ephemeral, -1);
    EXPECT_EQ(intOption(ephemeral, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_GE(intOption(ephemeral, SOL_SOCKET, SO_RCVBUF), SOCKET_DEFAULT_BUF_SIZE);
    uint16_t port = SockUtil::get_local_port(ephemeral);
    {
        testsupport::LogCapture log;
        // Linux lets UDP sockets share a port only if both have SO_REUSEADDR. The holder has none,
        // so asking for reuse on this side alone is not enough.
        EXPECT_EQ(SockUtil::bindUdpSock(port, "127.0.0.1", true), -1);
    }
    // Frees the port so the same number can now be asked for as a chosen one.
    ephemeral.reset();

    Fd first(SockUtil::bindUdpSock(port, "127.0.0.1", true));
    ASSERT_NE(first, -1);
    EXPECT_EQ(intOption(first, SOL_SOCKET, SO_REUSEADDR), 1);
    // Both sockets name the port and ask for reuse, so the second bind succeeds while the first is
    // still open.
    Fd second(SockUtil::bindUdpSock(port, "127.0.0.1", true));
    EXPECT_NE(second, -1);

    Fd plain(SockUtil::bindUdpSock(0, "127.0.0.1", false));
    ASSERT_NE(plain, -1);
    EXPECT_EQ(intOption(plain, SOL_SOCKET, SO_REUSEADDR), 0);
    testsupport::LogCapture log;
    EXPECT_EQ(SockUtil::bindUdpSock(SockUtil::get_local_port(plain), "127.0.0.1", false), -1);
}

TEST(SockUtilUdp, LookupsOfDescriptorsWithoutAddresses) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    struct sockaddr_storage addr;
    // A UDP socket that was never connected has no peer to report.
    EXPECT_FALSE(SockUtil::get_sock_peer_addr(fd, addr));
    EXPECT_FALSE(SockUtil::get_sock_local_addr(-1, addr));
    // Port 0 doubles as the failure value, which works because a bound socket never has port 0.
    EXPECT_EQ(SockUtil::get_local_port(-1), 0);
}

// --- names ---

TEST(DnsCache, ResolvesLocalhostAndLiterals) {
    struct Case {
        const char *host;
        // Matters for names only: in the rows below the literals keep their own family even when
        // the other one is requested.
        int ask; // requested family
        int family;
        const char *text;
    };
    const Case cases[] = {
        {"localhost", AF_INET, AF_INET, "127.0.0.1"},
        {"10.1.2.3", AF_INET, AF_INET, "10.1.2.3"},
        // Literals are taken as they are, whatever family is asked for.
        {"::1", AF_INET, AF_INET6, "::1"},
        {"192.168.0.1", AF_INET6, AF_INET, "192.168.0.1"},
        {"::ffff:10.0.0.1", AF_INET, AF_INET6, "10.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        struct sockaddr_storage addr;
        // Fills the storage with non-zero bytes, so any byte the lookup leaves untouched is found
        // by the loop at the end.
        memset(&addr, 0xAB, sizeof(addr));
        ASSERT_TRUE(SockUtil::getDomainIP(c.host, 8443, addr, c.ask));
        auto *sa = reinterpret_cast<struct sockaddr *>(&addr);
        EXPECT_EQ(addr.ss_family, c.family);
        EXPECT_EQ(SockUtil::inet_ntoa(sa), c.text);
        EXPECT_EQ(SockUtil::inet_port(sa), 8443);
        // The rest of the storage is zeroed.
        auto *bytes = reinterpret_cast<unsigned char *>(&addr);
        // Starts just past the address proper: with the usual 128-byte storage, that is bytes 16
        // to 127 for IPv4 and 28 to 127 for IPv6.
        for (size_t i = SockUtil::get_sock_len(sa); i < sizeof(addr); ++i) {
            ASSERT_EQ(bytes[i], 0) << i;
        }
    }
}

TEST(DnsCache, ConcurrentLookupsOfOneName) {
    // Expired at once: every lookup resolves and replaces the entry while
    // others read it.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop variable changes while the threads run; the
        // shared counter is taken by reference and outlives them thanks to the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                struct sockaddr_storage addr;
                // Odd threads pass -1 as the last argument and even ones 60, so four threads of
                // each kind work on the same name at once.
                if (SockUtil::getDomainIP("localhost", 80, addr, AF_INET, SOCK_STREAM, IPPROTO_TCP,
                                          t % 2 ? -1 : 60) &&
                    SockUtil::inet_ntoa(reinterpret_cast<struct sockaddr *>(&addr)) == "127.0.0.1") {
                    ++good;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // Read only after all the joins: 8 threads with 50 lookups each must give 400 correct answers,
    // so one failed or garbled lookup is enough to fail the test.
    EXPECT_EQ(good, 8 * 50);
}

TEST(DnsCache, ConnectByHostName) {
    Fd server(SockUtil::listen(0, "127.0.0.1", 16));
    ASSERT_NE(server, -1);
    Fd client(SockUtil::connect("localhost", SockUtil::get_local_port(server), false));
    ASSERT_NE(client, -1);
    EXPECT_EQ(family(client), AF_INET);
}

TEST(SockUtilHost, LocalIpIsAnIPv4Address) {
    // The address differs from machine to machine, so only its form is checked.
    EXPECT_TRUE(SockUtil::is_ipv4(SockUtil::get_local_ip().c_str()));
}

} // namespace
