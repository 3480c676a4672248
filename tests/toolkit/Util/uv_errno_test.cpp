#include "Util/uv_errno.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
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

TEST(UvStrerror, EveryNumberHasItsText) {
    const std::pair<int, const char *> texts[] = {
        {-4095, "end of file"},
        {-4094, "unknown error"},
        {-4093, "argument list too long"},
        {-4092, "permission denied"},
        {-4091, "address already in use"},
        {-4090, "address not available"},
        {-4089, "address family not supported"},
        {-4088, "resource temporarily unavailable"},
        {-4084, "connection already in progress"},
        {-4083, "bad file descriptor"},
        {-4082, "resource busy or locked"},
        {-4081, "operation canceled"},
        {-4080, "invalid Unicode character"},
        {-4079, "software caused connection abort"},
        {-4078, "connection refused"},
        {-4077, "connection reset by peer"},
        {-4076, "destination address required"},
        {-4075, "file already exists"},
        {-4074, "bad address in system call argument"},
        {-4073, "host is unreachable"},
        {-4072, "interrupted system call"},
        {-4071, "invalid argument"},
        {-4070, "i/o error"},
        {-4069, "socket is already connected"},
        {-4068, "illegal operation on a directory"},
        {-4067, "too many symbolic links encountered"},
        {-4066, "too many open files"},
        {-4065, "message too long"},
        {-4064, "name too long"},
        {-4063, "network is down"},
        {-4062, "network is unreachable"},
        {-4061, "file table overflow"},
        {-4060, "no buffer space available"},
        {-4059, "no such device"},
        {-4058, "no such file or directory"},
        {-4057, "not enough memory"},
        {-4056, "machine is not on the network"},
        {-4055, "no space left on device"},
        {-4054, "function not implemented"},
        {-4053, "socket is not connected"},
        {-4052, "not a directory"},
        {-4051, "directory not empty"},
        {-4050, "socket operation on non-socket"},
        {-4049, "operation not supported on socket"},
        {-4048, "operation not permitted"},
        {-4047, "broken pipe"},
        {-4046, "protocol error"},
        {-4045, "protocol not supported"},
        {-4044, "protocol wrong type for socket"},
        {-4043, "read-only file system"},
        {-4042, "cannot send after transport endpoint shutdown"},
        {-4041, "invalid seek"},
        {-4040, "no such process"},
        {-4039, "connection timed out"},
        {-4038, "text file is busy"},
        {-4037, "cross-device link not permitted"},
        {-4036, "file too large"},
        {-4035, "protocol not available"},
        {-4034, "result too large"},
        {-4033, "no such device or address"},
        {-4032, "too many links"},
        {-4031, "host is down"},
        {-4030, "remote I/O error"},
        {-3000, "address family not supported"},
        {-3001, "temporary failure"},
        {-3002, "bad ai_flags value"},
        {-3003, "request canceled"},
        {-3004, "permanent failure"},
        {-3005, "ai_family not supported"},
        {-3006, "out of memory"},
        {-3007, "no address"},
        {-3008, "unknown node or service"},
        {-3009, "argument buffer overflow"},
        {-3010, "service not available for socket type"},
        {-3011, "socket type not supported"},
        {-3013, "invalid value for hints"},
        {-3014, "resolved protocol is unknown"},
    };
    EXPECT_EQ(std::size(texts), 77u);
    for (auto &[number, text] : texts) {
        EXPECT_STREQ(uv_strerror(number), text) << number;
    }
    EXPECT_STREQ(uv_strerror(-3000), uv_strerror(-4089));
}

TEST(UvStrerror, NumbersWithoutTextAreUnknown) {
    for (int n : {0, 10036, EINPROGRESS, 1, -1, -4096, -4087, -4086, -4085, -4029, -3012, -2999, -3015}) {
        EXPECT_EQ(std::string(uv_strerror(n)), "Unknown system error " + std::to_string(n));
    }
    // The longest number still fits the 32-character buffer, cut short.
    EXPECT_EQ(std::string(uv_strerror(INT_MIN)),
              std::string("Unknown system error -2147483648").substr(0, 31));
}

TEST(UvStrerror, UnknownTextBelongsToTheCallingThread) {
    const char *mine = uv_strerror(1);
    std::string other;
    std::thread([&other] { other = uv_strerror(2); }).join();
    EXPECT_STREQ(mine, "Unknown system error 1");
    EXPECT_EQ(other, "Unknown system error 2");
}

TEST(UvFromErrno, Table) {
    const std::pair<int, int> cases[] = {
        {0, 0},
        {EAGAIN, -4088},
        {EWOULDBLOCK, -4088},
        {ECONNREFUSED, -4078},
        {ECONNRESET, -4077},
        {ETIMEDOUT, -4039},
        {EADDRINUSE, -4091},
        {EADDRNOTAVAIL, -4090},
        {EAFNOSUPPORT, -4089},
        {EACCES, -4092},
        {EALREADY, -4084},
        {EBADF, -4083},
        {EBUSY, -4082},
        {ECANCELED, -4081},
        {ECONNABORTED, -4079},
        {EEXIST, -4075},
        {EFAULT, -4074},
        {EHOSTUNREACH, -4073},
        {EINVAL, -4071},
        {EIO, -4070},
        {EISCONN, -4069},
        {EISDIR, -4068},
        {ELOOP, -4067},
        {EMFILE, -4066},
        {EMSGSIZE, -4065},
        {ENAMETOOLONG, -4064},
        {ENETUNREACH, -4062},
        {ENOBUFS, -4060},
        {ENOENT, -4058},
        {ENOMEM, -4057},
        {ENOSPC, -4055},
        {ENOTCONN, -4053},
        {ENOTEMPTY, -4051},
        {ENOTSOCK, -4050},
        {ENOTSUP, -4049},
        {EOPNOTSUPP, -4049},
        {EPERM, -4048},
        {EPIPE, -4047},
        {EPROTONOSUPPORT, -4045},
        {EROFS, -4043},
        {EXDEV, -4037},
        {E2BIG, -4093},
        {EILSEQ, -4080},
        {EINTR, -4072},
        {ENETDOWN, -4063},
        {ENFILE, -4061},
        {ENODEV, -4059},
        {ENONET, -4056},
        {ENOSYS, -4054},
        {ENOTDIR, -4052},
        {EPROTO, -4046},
        {EPROTOTYPE, -4044},
        {ESHUTDOWN, -4042},
        {ESPIPE, -4041},
        {ESRCH, -4040},
        {ETXTBSY, -4038},
        {EFBIG, -4036},
        {ENOPROTOOPT, -4035},
        {ERANGE, -4034},
        {ENXIO, -4033},
        {EMLINK, -4032},
        {EHOSTDOWN, -4031},
        {EREMOTEIO, -4030},
        {EDESTADDRREQ, -4076},
        {ESOCKTNOSUPPORT, -4071},
        {EPFNOSUPPORT, -4071},
        // In progress and unlisted values stay positive.
        {EINPROGRESS, EINPROGRESS},
        {EDOM, EDOM},
        {ENOTTY, ENOTTY},
    };
    for (auto &[linux_errno, number] : cases) {
        EXPECT_EQ(uv_from_errno(linux_errno), number) << std::strerror(linux_errno);
        if (number < 0) {
            EXPECT_EQ(std::string(uv_strerror(number)).find("Unknown"), std::string::npos) << number;
        }
    }
}

TEST(GetUvError, ReadsErrnoForBothFlagsAndLeavesIt) {
    errno = EWOULDBLOCK;
    EXPECT_EQ(get_uv_error(true), -4088);
    EXPECT_EQ(get_uv_error(false), -4088);
    EXPECT_STREQ(get_uv_errmsg(), "resource temporarily unavailable");
    EXPECT_EQ(errno, EWOULDBLOCK);

    errno = 0;
    EXPECT_EQ(get_uv_error(), 0);

    errno = EINPROGRESS;
    int err = get_uv_error();
    EXPECT_GT(err, 0);
    EXPECT_TRUE(isInProgress(err));
    EXPECT_EQ(std::string(get_uv_errmsg()), "Unknown system error " + std::to_string(EINPROGRESS));
    EXPECT_EQ(errno, EINPROGRESS); // formatting the unknown text kept it
    for (int other : {0, -4088, -4084, EALREADY, EAGAIN}) {
        EXPECT_FALSE(isInProgress(other)) << other;
    }
}

TEST(UvTranslatePosixError, WouldBlockFamilyFoldsIntoTryAgain) {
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
    errno = ECONNREFUSED;
    int systemWithErrno = uv_from_gai_error(EAI_SYSTEM);
    errno = EDOM;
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
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = ::getaddrinfo("not-an-address", nullptr, &hints, &res);
    EXPECT_EQ(rc, EAI_NONAME);
    EXPECT_EQ(uv_from_gai_error(rc), -4058);
    EXPECT_STREQ(uv_strerror(uv_from_gai_error(rc)), "no such file or directory");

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
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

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
    int rc = connectTo(fd.get(), closed.port);
    ASSERT_EQ(rc, -1);
    int err = get_uv_error();
    if (isInProgress(err)) {
        EXPECT_GT(err, 0);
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
    ASSERT_EQ(connectTo(client.get(), portOf(listener.get())), 0);

    char byte;
    ASSERT_EQ(::recv(client.get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(get_uv_error(), -4088);
    EXPECT_STREQ(get_uv_errmsg(), "resource temporarily unavailable");

    {
        // An abortive close of the accepted side resets the client.
        Fd peer(::accept(listener.get(), nullptr, nullptr));
        ASSERT_GE(peer.get(), 0);
        linger lg{1, 0};
        ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    }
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
