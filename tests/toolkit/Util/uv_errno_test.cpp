/*
 * Pins down how errno values and getaddrinfo results become negative error numbers, and how those
 * numbers become text. The first tests feed plain numbers to the translation functions and compare
 * the results with fixed tables; the socket tests provoke the same errors from the kernel on
 * loopback and read them through get_uv_error() and get_uv_errmsg(). Both of these work from
 * errno, so they have to run before another call changes it. A number without a text gives
 * "Unknown system error N", and that prefix is how the tests tell unlisted numbers from listed
 * ones.
 */
#include "Util/uv_errno.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace toolkit;

namespace {

// rfind with position 0 can match only at the very start, so this is a prefix test: "Unknown
// system error 5" matches, a text that merely contains the words does not.
bool isUnknownText(int number) {
    return std::string(uv_strerror(number)).rfind("Unknown system error ", 0) == 0;
}

// The two ranges of numbers have a text each but for four gaps, and no two
// numbers share one but the two "address family not supported".
TEST(UvStrerror, BothRangesHaveTextsButTheGaps) {
    const std::set<int> gaps = {-4087, -4086, -4085, -3012};
    std::map<std::string, int> owners;
    int texts = 0;
    // Both ends are inclusive: 66 numbers in the first range and 15 in the second, 81 in all.
    for (auto [first, last] : {std::pair{-4095, -4030}, std::pair{-3014, -3000}}) {
        for (int n = first; n <= last; ++n) {
            EXPECT_EQ(isUnknownText(n), gaps.count(n) == 1) << n;
            if (isUnknownText(n)) {
                continue;
            }
            ++texts;
            // emplace keeps the first owner of a text. The ranges are walked upwards, so for a
            // shared text the lower number is already stored and the pair below reads as earlier
            // number, then current one.
            auto [it, fresh] = owners.emplace(uv_strerror(n), n);
            if (!fresh) {
                EXPECT_EQ(std::pair(it->second, n), std::pair(-4089, -3000)) << it->first;
            }
        }
    }
    // 81 numbers less the 4 gaps. A text added or removed in either range changes this count.
    EXPECT_EQ(texts, 77);
}

// The ends of each range, both sides of each gap, and the numbers the rest
// of the system names.
TEST(UvStrerror, TextsAtTheEdges) {
    const std::pair<int, const char *> texts[] = {
        {-4095, "end of file"},
        {-4088, "resource temporarily unavailable"},
        {-4084, "connection already in progress"},
        {-4078, "connection refused"},
        {-4077, "connection reset by peer"},
        {-4039, "connection timed out"},
        {-4030, "remote I/O error"},
        {-3000, "address family not supported"},
        {-3011, "socket type not supported"},
        {-3013, "invalid value for hints"},
        {-3014, "resolved protocol is unknown"},
    };
    for (auto &[number, text] : texts) {
        EXPECT_STREQ(uv_strerror(number), text) << number;
    }
}

// The prefix has 21 characters and "-2147483648" has 11, which makes 32; with the terminating zero
// that is one more than the buffer holds, so the last digit is lost and 31 characters remain.
TEST(UvStrerror, NumbersWithoutTextAreUnknown) {
    // Besides the gaps, these are the neighbours just outside each range (-4096, -4029, -3015,
    // -2999), zero, and plain or negated errno values such as 1 and -1, which must not be taken
    // for listed numbers.
    for (int n : {0, 10036, EINPROGRESS, 1, -1, -4096, -4087, -4086, -4085, -4029, -3012, -2999, -3015}) {
        EXPECT_EQ(std::string(uv_strerror(n)), "Unknown system error " + std::to_string(n));
    }
    // The longest number still fits the 32-character buffer, cut short.
    EXPECT_EQ(std::string(uv_strerror(INT_MIN)),
              std::string("Unknown system error -2147483648").substr(0, 31));
}

TEST(UvStrerror, UnknownTextBelongsToTheCallingThread) {
    // The pointer is kept while another thread formats its own unknown number. With one buffer for
    // all threads, this text would end in 2 after the join.
    const char *mine = uv_strerror(1);
    std::string other;
    // The text is copied into a std::string inside the thread, because its buffer belongs to that
    // thread and need not outlive it.
    std::thread([&other] { other = uv_strerror(2); }).join();
    EXPECT_STREQ(mine, "Unknown system error 1");
    EXPECT_EQ(other, "Unknown system error 2");
}

// Every errno of the platform either becomes a number with a text or stays
// as it is; the table maps 63 of them.
TEST(UvFromErrno, EveryErrnoHasANumberWithATextOrStays) {
    int mapped = 0;
    for (int e = 1; e <= EHWPOISON; ++e) {
        int number = uv_from_errno(e);
        // An equal result means the errno is not in the table. This can't be confused with a
        // mapped one, since those are checked below to be negative.
        if (number == e) {
            continue;
        }
        ++mapped;
        EXPECT_LT(number, 0) << std::strerror(e);
        EXPECT_FALSE(isUnknownText(number)) << std::strerror(e);
    }
    EXPECT_EQ(mapped, 63);
}

// The aliases, the protocol families folded into bad arguments, the ends of
// the table and the values that stay positive.
TEST(UvFromErrno, EdgesAndUnlistedValues) {
    // On Linux EAGAIN and EWOULDBLOCK are one value, and so are ENOTSUP and EOPNOTSUPP, so each
    // pair must agree. ESOCKTNOSUPPORT and EPFNOSUPPORT are separate values that share -4071.
    const std::pair<int, int> cases[] = {
        {0, 0},
        {EAGAIN, -4088},
        {EWOULDBLOCK, -4088},
        {ENOTSUP, -4049},
        {EOPNOTSUPP, -4049},
        {ECONNREFUSED, -4078},
        {ECONNRESET, -4077},
        {ETIMEDOUT, -4039},
        {EADDRINUSE, -4091},
        {ESOCKTNOSUPPORT, -4071},
        {EPFNOSUPPORT, -4071},
        {E2BIG, -4093},
        {EREMOTEIO, -4030},
        {EINPROGRESS, EINPROGRESS},
        {EDOM, EDOM},
        {ENOTTY, ENOTTY},
    };
    for (auto &[linux_errno, number] : cases) {
        EXPECT_EQ(uv_from_errno(linux_errno), number) << std::strerror(linux_errno);
    }
}

TEST(GetUvError, ReadsErrnoForBothFlagsAndLeavesIt) {
    errno = EWOULDBLOCK;
    EXPECT_EQ(get_uv_error(true), -4088);
    EXPECT_EQ(get_uv_error(false), -4088);
    EXPECT_STREQ(get_uv_errmsg(), "resource temporarily unavailable");
    // Reading the error leaves errno as it was, so a caller can still ask for the message after
    // taking the number.
    EXPECT_EQ(errno, EWOULDBLOCK);

    errno = 0;
    EXPECT_EQ(get_uv_error(), 0);

    errno = EINPROGRESS;
    // EINPROGRESS is not in the table and stays positive. A connect that is still under way can
    // thus be told from a real failure by its sign as well as by isInProgress().
    int err = get_uv_error();
    EXPECT_GT(err, 0);
    EXPECT_TRUE(isInProgress(err));
    EXPECT_EQ(std::string(get_uv_errmsg()), "Unknown system error " + std::to_string(EINPROGRESS));
    EXPECT_EQ(errno, EINPROGRESS); // formatting the unknown text kept it
    // EALREADY does not count as in progress, neither as the raw errno nor as its number -4084.
    for (int other : {0, -4088, -4084, EALREADY, EAGAIN}) {
        EXPECT_FALSE(isInProgress(other)) << other;
    }
}

TEST(UvTranslatePosixError, WouldBlockFamilyFoldsIntoTryAgain) {
    // This function stays with negated errno values and does not use the -4xxx numbers: ENOENT
    // becomes -ENOENT, not -4058. Zero and values that are already negative pass through
    // unchanged.
    const std::pair<int, int> cases[] = {
        {0, 0},
        {-5, -5},
        {-4088, -4088},
        {EINPROGRESS, -EAGAIN},
        {ENOBUFS, -EAGAIN},
        {EAGAIN, -EAGAIN},
        {EWOULDBLOCK, -EAGAIN},
        {ENOENT, -ENOENT},
        {EINTR, -EINTR},
    };
    for (auto &[in, out] : cases) {
        EXPECT_EQ(uv_translate_posix_error(in), out) << in;
    }
}

TEST(UvFromGaiError, Table) {
    // EAI_SYSTEM means the cause is in errno, so errno is set right before each call and the
    // result is stored before it is set again.
    errno = ECONNREFUSED;
    int systemWithErrno = uv_from_gai_error(EAI_SYSTEM);
    errno = EDOM;
    // EDOM has no number of its own and would stay positive, so the resolver's translation falls
    // back to -4094, the same number that unlisted EAI codes get.
    int systemWithUnlisted = uv_from_gai_error(EAI_SYSTEM);
    EXPECT_EQ(systemWithErrno, -4078);
    EXPECT_EQ(systemWithUnlisted, -4094);

    const std::pair<int, int> cases[] = {
        {0, 0},
        {EAI_NONAME, -4058},
        {EAI_NODATA, -4058},
        {EAI_FAMILY, -4089},
        {EAI_BADFLAGS, -4071},
        {EAI_SOCKTYPE, -4071},
        {EAI_MEMORY, -4057},
        {EAI_AGAIN, -3001},
        {EAI_FAIL, -3004},
        {EAI_SERVICE, -3010},
        {EAI_OVERFLOW, -3009},
        {EAI_ADDRFAMILY, -3000},
        {EAI_CANCELED, -3003},
        {EAI_INTR, -4072},
        {-12345, -4094},
        {EAI_INPROGRESS, -4094},
    };
    for (auto &[eai, number] : cases) {
        EXPECT_EQ(uv_from_gai_error(eai), number) << gai_strerror(eai);
    }
    EXPECT_STREQ(uv_strerror(uv_from_gai_error(EAI_AGAIN)), "temporary failure");
}

// Real name-resolution failures that never leave the machine.
TEST(UvFromGaiError, RealResolverFailures) {
    addrinfo hints{};
    // With AI_NUMERICHOST the resolver only parses the text as an address and never asks a name
    // server, so the failure is the same on a machine without a network.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = ::getaddrinfo("not-an-address", nullptr, &hints, &res);
    EXPECT_EQ(rc, EAI_NONAME);
    EXPECT_EQ(uv_from_gai_error(rc), -4058);
    EXPECT_STREQ(uv_strerror(uv_from_gai_error(rc)), "no such file or directory");

    // The address is valid this time, so only the family can be the reason for the failure.
    hints.ai_family = 12345;
    rc = ::getaddrinfo("127.0.0.1", nullptr, &hints, &res);
    EXPECT_EQ(rc, EAI_FAMILY);
    EXPECT_EQ(uv_from_gai_error(rc), -4089);
}

// ---- real sockets on loopback ----------------------------------------------

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        // A failed ::socket() returns -1, which is held like any other value but not closed.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // one that had since been given the number.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Takes the port in host byte order. Port 0 makes bind() pick a free one, which portOf() then
// reads back.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

uint16_t portOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A port that is bound but not listening: connecting to it is refused for
// certain, and nobody else can take it while the socket lives.
struct ClosedPort {
    Fd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    uint16_t port = 0;
    ClosedPort() {
        auto addr = loopback(0);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        port = portOf(fd.get());
    }
};

int connectTo(int fd, uint16_t port) {
    auto addr = loopback(port);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
}

TEST(SocketErrors, RefusedNonBlockingConnect) {
    ClosedPort closed;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_GE(fd.get(), 0);
    // On loopback the refusal may come back from connect() itself or only after EINPROGRESS, so
    // both outcomes are followed to the same final error.
    int rc = connectTo(fd.get(), closed.port);
    ASSERT_EQ(rc, -1);
    int err = get_uv_error();
    if (isInProgress(err)) {
        EXPECT_GT(err, 0);
        // A pending connect reports its end by becoming writable, also when it failed. The outcome
        // is then in SO_ERROR as a positive errno and not in errno, hence uv_from_errno() instead
        // of get_uv_error().
        pollfd pfd{fd.get(), POLLOUT, 0};
        ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len), 0);
        err = uv_from_errno(soerr);
    }
    EXPECT_EQ(err, -4078);
    EXPECT_STREQ(uv_strerror(err), "connection refused");
}

TEST(SocketErrors, RefusedBlockingConnect) {
    ClosedPort closed;
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connectTo(fd.get(), closed.port), -1);
    EXPECT_EQ(get_uv_error(), -4078);
    EXPECT_STREQ(get_uv_errmsg(), "connection refused");
}

TEST(SocketErrors, BindingATakenPortIsAddressInUse) {
    Fd taken(::socket(AF_INET, SOCK_STREAM, 0));
    auto addr = loopback(0);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);

    Fd second(::socket(AF_INET, SOCK_STREAM, 0));
    // SO_REUSEADDR does not let a second socket bind a port on which another one listens, so the
    // bind below still fails.
    int one = 1;
    ::setsockopt(second.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    addr = loopback(portOf(taken.get()));
    ASSERT_EQ(::bind(second.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), -1);
    EXPECT_EQ(get_uv_error(), -4091);
    EXPECT_STREQ(get_uv_errmsg(), "address already in use");
}

TEST(SocketErrors, WouldBlockResetAndNotConnected) {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    auto addr = loopback(0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    // The kernel completes the handshake from the listen backlog, so a blocking connect returns
    // before accept() is called.
    ASSERT_EQ(connectTo(client.get(), portOf(listener.get())), 0);

    char byte;
    // MSG_DONTWAIT applies to this one call. The socket stays blocking, and as the other side has
    // sent nothing, the call fails with EAGAIN.
    ASSERT_EQ(::recv(client.get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(get_uv_error(), -4088);
    EXPECT_STREQ(get_uv_errmsg(), "resource temporarily unavailable");

    {
        // An abortive close of the accepted side resets the client.
        Fd peer(::accept(listener.get(), nullptr, nullptr));
        ASSERT_GE(peer.get(), 0);
        // Linger switched on with a time of zero makes close() send a reset instead of an orderly
        // end. The close happens when peer leaves this block.
        linger lg{1, 0};
        ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    }
    // Waits until the reset has arrived, so that the recv() below reports it.
    pollfd pfd{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    ASSERT_EQ(::recv(client.get(), &byte, 1, 0), -1);
    EXPECT_EQ(get_uv_error(), -4077);
    EXPECT_STREQ(get_uv_errmsg(), "connection reset by peer");

    Fd unconnected(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::recv(unconnected.get(), &byte, 1, 0), -1);
    EXPECT_EQ(get_uv_error(), -4053);
    EXPECT_STREQ(get_uv_errmsg(), "socket is not connected");
}

} // namespace
