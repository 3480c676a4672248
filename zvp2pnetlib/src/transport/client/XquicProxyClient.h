// One QUIC stream of a P2P link as a client's transport: asks the link for a
// stream or reuses the one it holds, queues outgoing buffers with flow
// control, moves received bytes to its own poller and reports an error once.
//
// Threading rule: the stream callbacks (onCreate, onWrite, onRead, onClose)
// come on the link's poller; they only copy and post. Everything else, and
// every subclass callback, runs on the client's poller, and the public
// operations are called there. Owned by shared pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <memory>
#include <string>

#include "Network/Buffer.h"
#include "Network/SockException.h"
#include "Poller/EventPoller.h"
#include "transport/ZVQuicDefine.h"
#include "link/ZVUDPConnection.h"
#include "link/ZVUDPStream.h"

namespace ZVN {

// Error code of a link that made no stream (beside the toolkit's 0 to 6).
constexpr int kXquicErrConnect = 8;

class XquicProxyClient : public ZVStreamNotify, public std::enable_shared_from_this<XquicProxyClient> {
public:
    // Pause the feeder above this many queued bytes; resume at the second.
    static constexpr uint64_t kStopQueue = 0x4000;
    static constexpr uint64_t kResumeQueue = 1024;
    // A held stream serves this many start-ups, for this long, then a new one.
    static constexpr int32_t kMaxReuse = 59;
    static constexpr uint64_t kMaxStreamAgeSec = 180;

    XquicProxyClient(std::weak_ptr<ZVUDPConnection> connection, std::shared_ptr<toolkit::EventPoller> poller,
                     std::string tag);

    // Moves the clock of the stream-age rule (tests). Any thread.
    static void setClockSkewMs(int64_t skew) { s_clock_skew_ms = skew; }

    // ZVStreamNotify (the link's poller)
    void onCreate(std::shared_ptr<ZVUDPStream> stream) override;
    bool onWrite(std::shared_ptr<ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer> buffer) override;
    bool onRead(std::shared_ptr<ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer> buffer) override;
    void onClose(std::shared_ptr<ZVUDPStream> stream) override;

    virtual ~XquicProxyClient();

    // A stream, new or reused; the outcome arrives as onConnect or onError.
    virtual void startConnect(ZV_STREAM_LEVEL level);
    virtual void shutdown(const toolkit::SockException &ex);
    virtual void enableRecv(bool enable);
    virtual bool isEnableRecv() { return m_enable_recv; }
    // A stream is held and no error was emitted.
    virtual bool alive();

    // The size taken (copied), -1 once an error was emitted.
    int64_t send(const std::shared_ptr<toolkit::Buffer> &buffer);
    uint64_t getSendBufferSize() const { return m_queued; }
    bool errorAlreadyReported() const { return m_error_emitted; }
    const std::shared_ptr<toolkit::EventPoller> &getPoller() const { return m_poller; }

protected:
    virtual void onRecv(const std::shared_ptr<toolkit::Buffer> &buffer) = 0;
    virtual void onError(const toolkit::SockException &ex) = 0;
    virtual void onConnect(const toolkit::SockException &ex) = 0;
    virtual void onWriteAble(bool writable) = 0;

    // Reports ex once (on the poller); always true.
    bool emitErr(const toolkit::SockException &ex);
    // Ends the held stream after what it took and gives it back to the link.
    void closeStream();
    bool holdsStream() const { return m_stream != nullptr; }

private:
    std::weak_ptr<XquicProxyClient> weakSelf() { return weak_from_this(); }
    void flushAll();
    void takeStream(const std::shared_ptr<ZVUDPStream> &stream);
    void streamClosed(const std::shared_ptr<ZVUDPStream> &stream);

    std::shared_ptr<toolkit::EventPoller> m_poller;
    std::string m_tag;
    int32_t m_use_count = 0;
    bool m_enable_recv = true;
    std::shared_ptr<ZVUDPStream> m_stream;
    std::weak_ptr<ZVUDPConnection> m_connection;
    std::list<std::shared_ptr<toolkit::Buffer>> m_send_queue;
    uint64_t m_queued = 0;
    std::atomic<uint64_t> m_stream_time_ms{0}; // read by the link's poller's log line
    ZV_STREAM_LEVEL m_level = ZV_STREAM_LEVEL_2;
    bool m_error_emitted = false;
    uint64_t m_stream_birth_s = 0;
    static inline std::atomic<int64_t> s_clock_skew_ms{0};
    // Streams asked for and not yet arrived: all but the last are stale.
    uint32_t m_pending_creates = 0;
    // Received bytes on their way to the client's poller (the link's poller
    // adds, the client's takes).
    std::mutex m_recv_mtx;
    std::shared_ptr<toolkit::BufferLikeString> m_recv_pending;
    std::shared_ptr<ZVUDPStream> m_recv_stream;
};

} // namespace ZVN
