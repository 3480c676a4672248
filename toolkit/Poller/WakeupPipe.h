// The wake-up channel of an event loop: an eventfd behind a pipe-shaped
// interface (a read end and a write end, each its own descriptor).
//
// Writing any bytes adds one to the eventfd counter; reading drains it. The
// read end reports end of stream never, so the reopen path of the loop runs
// only when a read fails with anything but "would block".
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "Util/noncopyable.h"

namespace toolkit {

class WakeupPipe : public noncopyable {
public:
    // Opens the channel; throws std::runtime_error when it cannot.
    WakeupPipe();
    ~WakeupPipe();

    // Replaces the channel by a new one. An open channel keeps its descriptor
    // numbers (the new channel takes them over), so threads that signal it
    // meanwhile never write to a closed or reused descriptor. Throws
    // std::runtime_error ("Create windows pipe failed: " and the error text)
    // on failure, with both ends closed.
    void reopen();
    void close();

    // Signals the read end. Returns len, or -1 with errno set.
    ssize_t write(const void *buf, size_t len);
    // Drains the signal into buf (at least 8 bytes). Returns the bytes read,
    // or -1 with errno set (EAGAIN when nothing is pending).
    ssize_t read(void *buf, size_t len);

    int readFD() const { return m_read_fd; }
    int writeFD() const { return m_write_fd; }

private:
    int m_read_fd = -1;
    int m_write_fd = -1;
};

} // namespace toolkit
