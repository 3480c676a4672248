/*
 * Checks how socket error numbers become SockException values and how those values behave. A
 * number goes through toSockException, which yields a kind, a text and a custom code; getSockErr
 * reaches the same kind of result from a descriptor or from errno. The kind alone decides whether
 * an exception counts as true, so a success may still carry a text.
 */
#include "Network/SockException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include <sys/socket.h>
#include <unistd.h>

using namespace toolkit;

namespace {

std::string printed(const SockException &ex) {
    std::ostringstream os;
    os << ex;
    return os.str();
}

struct MappingCase {
    int error;
    ErrCode code;
    const char *text;
    int custom;
};

TEST(SockException, MapsErrorNumbersToKinds) {
    // Errors without a kind of their own become Err_other but keep their text and number, even an
    // unknown one such as -12345. Both success rows expect custom code 0, so -4088 is not kept.
    const MappingCase cases[] = {
        {0, Err_success, "success", 0},
        {-4088, Err_success, "success", 0}, // would block is no error
        {-4078, Err_refused, "connection refused", -4078},
        {-4077, Err_reset, "connection reset by peer", -4077},
        {-4039, Err_timeout, "connection timed out", -4039},
        {-4092, Err_other, "permission denied", -4092},
        {-4072, Err_other, "interrupted system call", -4072},
        {-3008, Err_other, "unknown node or service", -3008},
        {-12345, Err_other, "Unknown system error -12345", -12345},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        auto ex = toSockException(c.error);
        EXPECT_EQ(ex.getErrCode(), c.code);
        EXPECT_STREQ(ex.what(), c.text);
        EXPECT_EQ(ex.getCustomCode(), c.custom);
        EXPECT_EQ(static_cast<bool>(ex), c.code != Err_success);
    }
}

TEST(SockException, PrintsCodeAndText) {
    // The number printed is the kind, 4, and not the custom code -4077.
    EXPECT_EQ(printed(toSockException(-4077)), "4(connection reset by peer)");
    EXPECT_EQ(printed(SockException(Err_other, "Server shutdown")), "255(Server shutdown)");
    // A default value has an empty text, unlike toSockException(0), whose text is "success".
    EXPECT_EQ(printed(SockException()), "0()");
}

TEST(SockException, TruthIsTheCodeNotTheText) {
    SockException none;
    EXPECT_FALSE(none);
    EXPECT_STREQ(none.what(), "");
    EXPECT_EQ(none.getCustomCode(), 0);

    EXPECT_FALSE(SockException(Err_success, "proxy connected"));
    EXPECT_TRUE(SockException(Err_eof, "end of file"));
    EXPECT_TRUE(SockException(Err_shutdown, "self shutdown"));

    // A plain value: copies keep all three fields.
    SockException ex(Err_dns, "no such host", -3008);
    SockException copy = ex;
    SockException assigned;
    assigned = ex;
    for (const auto *e : {&copy, &assigned}) {
        EXPECT_EQ(e->getErrCode(), Err_dns);
        EXPECT_STREQ(e->what(), "no such host");
        EXPECT_EQ(e->getCustomCode(), -3008);
    }
}

TEST(SockException, PendingErrorOfAQuietSocket) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(fd, -1);
    // A finished connect without a pending error is a success...
    errno = ECONNRESET;
    // errno holds an error on purpose: with false as second argument it must not leak into the
    // result.
    auto ex = getSockErr(fd, false);
    EXPECT_FALSE(ex);
    EXPECT_STREQ(ex.what(), "success");
    // ...while an error event falls back to the thread's last socket error.
    errno = ECONNRESET;
    // errno is set again just before this call because the calls in between may have changed it.
    ex = getSockErr(fd, true);
    EXPECT_EQ(ex.getErrCode(), Err_reset);
    EXPECT_EQ(ex.getCustomCode(), -4077);
    ::close(fd);
}

} // namespace
