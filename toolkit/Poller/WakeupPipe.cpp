#include "Poller/WakeupPipe.h"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Util/uv_errno.h"

namespace toolkit {

WakeupPipe::WakeupPipe() {
    reopen();
}

WakeupPipe::~WakeupPipe() {
    close();
}

void WakeupPipe::close() {
    if (m_read_fd != -1) {
        ::close(m_read_fd);
        m_read_fd = -1;
    }
    if (m_write_fd != -1) {
        ::close(m_write_fd);
        m_write_fd = -1;
    }
}

void WakeupPipe::reopen() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd == -1) {
        std::string err = get_uv_errmsg(true);
        close();
        throw std::runtime_error("Create windows pipe failed: " + err);
    }
    if (m_read_fd != -1 && m_write_fd != -1) {
        // Replace the channel under the same descriptor numbers: writers on
        // other threads never see a closed or reused number.
        // A closed end may have handed its number to the new descriptor.
        bool ok = (fd == m_read_fd || ::dup3(fd, m_read_fd, O_CLOEXEC) != -1) &&
                  (fd == m_write_fd || ::dup3(fd, m_write_fd, O_CLOEXEC) != -1);
        if (ok) {
            if (fd != m_read_fd && fd != m_write_fd) {
                ::close(fd);
            }
            return;
        }
        std::string err = get_uv_errmsg(true);
        if (fd != m_read_fd && fd != m_write_fd) {
            ::close(fd);
        }
        close();
        throw std::runtime_error("Create windows pipe failed: " + err);
    }
    close();
    // A second descriptor on the same counter keeps the two ends apart, so
    // each can be closed on its own.
    int wfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (wfd == -1) {
        std::string err = get_uv_errmsg(true);
        ::close(fd);
        throw std::runtime_error("Create windows pipe failed: " + err);
    }
    m_read_fd = fd;
    m_write_fd = wfd;
}

ssize_t WakeupPipe::write(const void *, size_t len) {
    uint64_t one = 1;
    ssize_t ret;
    do {
        ret = ::write(m_write_fd, &one, sizeof(one));
    } while (ret == -1 && errno == EINTR);
    return ret == -1 ? -1 : static_cast<ssize_t>(len);
}

ssize_t WakeupPipe::read(void *buf, size_t len) {
    if (len < sizeof(uint64_t)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t ret;
    do {
        ret = ::read(m_read_fd, buf, sizeof(uint64_t));
    } while (ret == -1 && errno == EINTR);
    return ret;
}

} // namespace toolkit
