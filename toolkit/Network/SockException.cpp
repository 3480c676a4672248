#include "Network/SockException.h"

#include <sys/socket.h>

#include "Util/uv_errno.h"

namespace toolkit {

namespace {
constexpr int kWouldBlock = -4088;
constexpr int kRefused = -4078;
constexpr int kReset = -4077;
constexpr int kTimedOut = -4039;
} // namespace

std::ostream &operator<<(std::ostream &os, const SockException &err) {
    return os << static_cast<int>(err.getErrCode()) << "(" << err.what() << ")";
}

SockException toSockException(int error) {
    switch (error) {
    case 0:
    case kWouldBlock:
        return SockException(Err_success, "success");
    case kRefused:
        return SockException(Err_refused, uv_strerror(error), error);
    case kReset:
        return SockException(Err_reset, uv_strerror(error), error);
    case kTimedOut:
        return SockException(Err_timeout, uv_strerror(error), error);
    default:
        return SockException(Err_other, uv_strerror(error), error);
    }
}

SockException getSockErr(int fd, bool try_errno) {
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        // No pending error can be read (a bad descriptor): that is the error.
        error = get_uv_error(true);
    } else if (error != 0) {
        // The pending error is a system errno: translate it through the error
        // table, so a refused, reset or timed-out connect keeps its kind.
        error = uv_from_errno(error);
    } else if (try_errno) {
        error = get_uv_error(true);
    }
    return toSockException(error);
}

} // namespace toolkit
