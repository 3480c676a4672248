// Batches of queued buffers as a socket writes them: one batch is made from
// the whole waiting queue at one moment and written until it is empty. Each
// buffer's fate (written, or dropped unsent) is told to the send-result
// callback that was set when the batch was made.
//
// A batch is used by one thread at a time (the socket serialises writers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

#include "Network/Buffer.h"
#include "Util/List.h"
#include "Util/ObjectStatistic.h"
#include "Util/noncopyable.h"

namespace toolkit {

class BufferList : public noncopyable {
public:
    using Ptr = std::shared_ptr<BufferList>;
    // Runs on the thread that writes or drops the buffer; must not throw.
    using SendResult = std::function<void(const Buffer::Ptr &buffer, bool sent)>;
    // A buffer and whether it is a BufferSock (a datagram with its address).
    using Item = std::pair<Buffer::Ptr, bool>;

    BufferList() = default;
    virtual ~BufferList() = default;

    // Nothing left to write.
    virtual bool empty() = 0;
    // Buffers not yet completely written.
    virtual size_t count() = 0;
    // Writes as much as the descriptor takes. Returns the bytes written in
    // this call, or -1 when nothing could be written (errno tells why).
    virtual ssize_t send(int fd, int flags) = 0;

    // A datagram batch (one sendto per buffer) when is_udp, else a stream
    // batch (scatter-gather sendmsg).
    static Ptr create(List<Item> list, SendResult cb, bool is_udp);

private:
    ObjectStatistic<BufferList> m_statistic;
};

// The reporting half of both batch forms.
class BufferCallBack {
public:
    BufferCallBack(List<BufferList::Item> list, BufferList::SendResult cb);
    // Every buffer still held is reported as not sent.
    ~BufferCallBack();

    // Reports every remaining buffer with sent and drops it.
    void sendCompleted(bool sent);
    // Reports the first buffer as sent and drops it.
    void sendFrontSuccess();
    // Reports the first buffer as not sent and drops it.
    void sendFrontFailed();

protected:
    BufferList::SendResult m_cb;
    List<BufferList::Item> m_pkt_list;
};

// A TCP batch: one sendmsg over all buffers (at most kMaxIov per call), no
// copying; a file range (BufferFile) goes out with sendfile in its place.
class BufferSendMsg final : public BufferList, public BufferCallBack {
public:
    // The system's limit on scatter entries per call.
    static constexpr size_t kMaxIov = 1024;

    BufferSendMsg(List<BufferList::Item> list, SendResult cb);
    ~BufferSendMsg() override = default;

    bool empty() override;
    size_t count() override;
    ssize_t send(int fd, int flags) override;

private:
    ssize_t send_l(int fd, int flags);
    // Drops the entries covered by n written bytes and moves into a partly
    // written one.
    void reOffset(size_t n);

    size_t m_iovec_off = 0;
    size_t m_remain_size = 0;
    std::vector<struct iovec> m_iovec;
    // Per entry: the file of a file range (-1 for bytes in memory) and the
    // file offset of its unsent rest. Empty when the batch has no range.
    std::vector<int> m_file_fd;
    std::vector<int64_t> m_file_pos;
};

// A UDP batch: one sendto per datagram, never split. A datagram that the
// system refuses is dropped alone (reported as not sent, logged); the rest
// go on.
class BufferSendTo final : public BufferList, public BufferCallBack {
public:
    BufferSendTo(List<BufferList::Item> list, SendResult cb, bool is_udp);
    ~BufferSendTo() override = default;

    bool empty() override;
    size_t count() override;
    ssize_t send(int fd, int flags) override;

private:
    bool m_is_udp = true;
    size_t m_offset = 0;
};

} // namespace toolkit
