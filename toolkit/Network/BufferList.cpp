/*
 * Writes a queue of buffers to a socket and reports the outcome for its items through a callback.
 * The stream sender gathers memory into sendmsg calls and passes file ranges to sendfile; the
 * other sender makes one sendto call at a time. Both keep their position between calls, so after a
 * full socket the same object's send() is called again to go on. Items leave the list from the
 * front as they finish, and those left at destruction are reported as failed.
 */
#include "Network/BufferList.h"

#include <algorithm>
#include <cerrno>

#include <sys/sendfile.h>
#include <sys/socket.h>

#include "Network/BufferSock.h"
#include "Util/SpdLogStream.h"
#include "Util/uv_errno.h"

namespace toolkit {

namespace {
// BufferSendTo::send() matches get_uv_error() against these: one stops the loop, one repeats the
// call and one allows a single retry.
constexpr int kWouldBlock = -4088;
constexpr int kInterrupted = -4072;
constexpr int kRefused = -4078;
} // namespace

BufferList::Ptr BufferList::create(List<Item> list, SendResult cb, bool is_udp) {
    if (is_udp) {
        return std::make_shared<BufferSendTo>(std::move(list), std::move(cb), true);
    }
    return std::make_shared<BufferSendMsg>(std::move(list), std::move(cb));
}

// ---- BufferCallBack ----------------------------------------------------------

BufferCallBack::BufferCallBack(List<BufferList::Item> list, BufferList::SendResult cb)
    : m_cb(std::move(cb)), m_pkt_list(std::move(list)) {}

// Items still queued when the sender is dropped, for instance with a closed socket, get their
// callback with false.
BufferCallBack::~BufferCallBack() {
    sendCompleted(false);
}

void BufferCallBack::sendCompleted(bool sent) {
    if (!m_cb) {
        m_pkt_list.clear();
        return;
    }
    while (!m_pkt_list.empty()) {
        // The item stays in the list during the callback, so its buffer is still alive there.
        m_cb(m_pkt_list.front().first, sent);
        m_pkt_list.pop_front();
    }
}

// The list must not be empty here or in sendFrontFailed().
void BufferCallBack::sendFrontSuccess() {
    if (m_cb) {
        m_cb(m_pkt_list.front().first, true);
    }
    m_pkt_list.pop_front();
}

void BufferCallBack::sendFrontFailed() {
    if (m_cb) {
        m_cb(m_pkt_list.front().first, false);
    }
    m_pkt_list.pop_front();
}

// ---- BufferSendMsg -----------------------------------------------------------

BufferSendMsg::BufferSendMsg(List<BufferList::Item> list, SendResult cb)
    : BufferCallBack(std::move(list), std::move(cb)) {
    // Entry i describes list item i, and m_iovec_off always stands for the list's front. The
    // entries point into the buffers' bytes, so an item must stay queued until its bytes are
    // written.
    m_iovec.resize(m_pkt_list.size());
    size_t i = 0;
    for (auto &item : m_pkt_list) {
        auto &iov = m_iovec[i];
        iov.iov_base = item.first->data();
        iov.iov_len = item.first->size();
        m_remain_size += iov.iov_len;
        // The side arrays exist only if the list holds a file range; -1 marks a memory entry.
        // Memory, file, memory gives -1, fd, -1.
        if (const auto *file = item.first->fileRange()) {
            if (m_file_fd.empty()) {
                m_file_fd.assign(m_iovec.size(), -1);
                m_file_pos.assign(m_iovec.size(), 0);
            }
            m_file_fd[i] = file->fd();
            m_file_pos[i] = file->offset();
        }
        ++i;
    }
}

bool BufferSendMsg::empty() {
    return m_remain_size == 0;
}

size_t BufferSendMsg::count() {
    return m_iovec.size() - m_iovec_off;
}

// Makes one successful write at most: part of one file range, or a run of memory entries. Needs an
// unfinished entry at m_iovec_off, which send() ensures by looping only while bytes remain.
ssize_t BufferSendMsg::send_l(int fd, int flags) {
    ssize_t n;
    if (!m_file_fd.empty() && m_file_fd[m_iovec_off] >= 0) {
        // sendfile reads from this position and leaves the descriptor's own offset alone. The
        // stored position moves on in reOffset().
        off_t pos = static_cast<off_t>(m_file_pos[m_iovec_off]);
        do {
            n = ::sendfile(fd, m_file_fd[m_iovec_off], &pos, m_iovec[m_iovec_off].iov_len);
        } while (n == -1 && errno == EINTR);
        if (n == 0) {
            // The file is shorter than its range: nothing more will come.
            errno = EIO;
            return -1;
        }
    } else {
        // One call takes at most kMaxIov entries; the rest go in the next round of send().
        size_t count = std::min(m_iovec.size() - m_iovec_off, kMaxIov);
        int more = 0;
        if (!m_file_fd.empty()) {
            // Memory entries up to the next file range, whose bytes they join
            // in the same segments (a head is not sent alone).
            for (size_t i = 1; i < count; ++i) {
                // With memory, memory, file, the count becomes 2 and MSG_MORE tells the kernel
                // that the file's bytes follow.
                if (m_file_fd[m_iovec_off + i] >= 0) {
                    count = i;
                    more = MSG_MORE;
                    break;
                }
            }
        }
        do {
            struct msghdr msg {};
            msg.msg_iov = &m_iovec[m_iovec_off];
            msg.msg_iovlen = count;
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that could end the process.
            n = ::sendmsg(fd, &msg, flags | more | MSG_NOSIGNAL);
        } while (n == -1 && errno == EINTR);
    }

    if (n <= 0) {
        if (n == 0) {
            // The system took nothing without saying why: wait for writability.
            errno = EAGAIN;
        }
        return -1;
    }
    // The whole remainder went out, so the rest of the list is reported at once without walking
    // the entries.
    if (static_cast<size_t>(n) >= m_remain_size) {
        m_remain_size = 0;
        m_iovec_off = m_iovec.size();
        sendCompleted(true);
        return n;
    }
    m_remain_size -= static_cast<size_t>(n);
    reOffset(static_cast<size_t>(n));
    return n;
}

// Marks n written bytes as done from the front. With lengths 10, 20 and 30 and n 25, the first
// item is reported and popped, and the second keeps its last 5 bytes, starting 15 further on.
void BufferSendMsg::reOffset(size_t n) {
    while (m_iovec_off < m_iovec.size()) {
        auto &iov = m_iovec[m_iovec_off];
        if (n >= iov.iov_len) {
            n -= iov.iov_len;
            ++m_iovec_off;
            sendFrontSuccess();
            if (n == 0) {
                return;
            }
            continue;
        }
        // A file range has no memory pointer to move, so its file position advances instead.
        if (!m_file_fd.empty() && m_file_fd[m_iovec_off] >= 0) {
            m_file_pos[m_iovec_off] += static_cast<int64_t>(n);
        } else {
            iov.iov_base = static_cast<char *>(iov.iov_base) + n;
        }
        iov.iov_len -= n;
        return;
    }
}

// Repeats send_l() until nothing remains or a call fails. Bytes written before a failure are still
// returned as a positive count; -1 means that none went out, which includes a call with nothing
// left.
ssize_t BufferSendMsg::send(int fd, int flags) {
    auto remain_size = m_remain_size;
    while (m_remain_size && send_l(fd, flags) != -1) {
    }
    int saved = errno;
    ssize_t sent = static_cast<ssize_t>(remain_size - m_remain_size);
    errno = saved;
    return sent > 0 ? sent : -1;
}

// ---- BufferSendTo ------------------------------------------------------------

BufferSendTo::BufferSendTo(List<BufferList::Item> list, SendResult cb, bool is_udp)
    : BufferCallBack(std::move(list), std::move(cb)), m_is_udp(is_udp) {}

bool BufferSendTo::empty() {
    return m_pkt_list.empty();
}

size_t BufferSendTo::count() {
    return m_pkt_list.size();
}

ssize_t BufferSendTo::send(int fd, int flags) {
    size_t total = 0;
    int last_errno = 0;
    bool retried = false;
    while (!m_pkt_list.empty()) {
        auto &front = m_pkt_list.front();
        auto &buffer = front.first;
        ssize_t n;
        // The flag promises that the item is a BufferSock with a target address; the cast does not
        // check it. Without the flag the socket must already be connected.
        if (front.second) {
            auto *sock_buf = static_cast<BufferSock *>(buffer.get());
            n = ::sendto(fd, sock_buf->data() + m_offset, sock_buf->size() - m_offset, flags | MSG_NOSIGNAL,
                         sock_buf->sockaddr(), sock_buf->socklen());
        } else {
            n = ::sendto(fd, buffer->data() + m_offset, buffer->size() - m_offset, flags | MSG_NOSIGNAL,
                         nullptr, 0);
        }
        if (n >= 0) {
            retried = false;
            m_offset += static_cast<size_t>(n);
            // For a non-datagram send, m_offset carries a partial write over: if 60 of 100 bytes
            // were taken, the next call starts at byte 60.
            if (m_offset >= buffer->size() || m_is_udp) {
                // A datagram goes whole or not at all.
                m_offset = 0;
                sendFrontSuccess();
            }
            total += static_cast<size_t>(n);
            continue;
        }
        // Kept because logging and callbacks may change errno before the return.
        last_errno = errno;
        int err = get_uv_error(true);
        if (err == kInterrupted) {
            continue;
        }
        // The item stays at the front with its offset, ready for the next send().
        if (err == kWouldBlock) {
            break;
        }
        // Only one retry: a second refusal in a row falls through and drops the item. A success or
        // a drop allows a retry again.
        if (err == kRefused && !retried) {
            // A connected socket's pending ICMP refusal of an earlier datagram:
            // reporting it consumed it, and this datagram was not sent yet.
            retried = true;
            continue;
        }
        retried = false;
        // This datagram alone is lost; the next ones still go.
        WarnL << "Send udp socket[" << fd << "] failed, data ignored: " << uv_strerror(err);
        // The next item must start at its first byte, not at the dropped one's offset.
        m_offset = 0;
        sendFrontFailed();
    }
    errno = last_errno;
    return total ? static_cast<ssize_t>(total) : -1;
}

} // namespace toolkit
