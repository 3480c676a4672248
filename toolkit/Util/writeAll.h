// Writing a whole text to a descriptor. Inline, so that the programs above
// the SDK, which link the SDK library and not the toolkit, share it.
// Stateless; any thread.
#pragma once

#include <cerrno>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace toolkit {

// Writes all of text to an open descriptor, again after signals; a descriptor
// in non-blocking mode is waited on until it takes more. False when a write
// fails or takes nothing.
inline bool writeAll(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor inherited in non-blocking mode.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace toolkit
