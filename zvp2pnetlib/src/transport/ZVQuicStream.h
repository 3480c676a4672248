// One bidirectional stream of a ZVQuicConnection.
//
// Threading rule: every library call and every notify callback runs on the
// poller of the connection's socket. The ZVN::ZVUDPStream operations may be
// called from any thread: they copy what they need and post the work there.
// The stream takes one buffer at a time; the next is offered on onWrite.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Network/Buffer.h"
#include "transport/XqcAdapter.h"
#include "transport/ZVQuicDefine.h"
#include "link/ZVUDPStream.h"

namespace ZVQuic {

class ZVQuicSocket;
class ZVQuicConnection;

class ZVQuicStream : public ZVN::ZVUDPStream, public std::enable_shared_from_this<ZVQuicStream> {
public:
    using Ptr = std::shared_ptr<ZVQuicStream>;
    static constexpr uint64_t kReadBufferSize = 4096;
    // A stream whose end was sent is let go this long after.
    static constexpr uint64_t kFinLingerMs = 30000;

    explicit ZVQuicStream(std::shared_ptr<ZVQuicSocket> socket);
    ~ZVQuicStream();

    uint32_t write(char *data, uint32_t len) override;
    uint32_t write(const std::shared_ptr<toolkit::Buffer> &buffer) override;
    void close() override;
    void setStreamLevel(ZV_STREAM_LEVEL level) override;
    uint64_t getStreamId() override;
    void setEnableRead(bool enable) override;
    uint32_t getCurBufferSpace() override;

    bool init(std::weak_ptr<ZVN::ZVStreamNotify> notify, std::weak_ptr<ZVQuicConnection> connection);
    // Opens a new library stream (own streams and the client's command stream).
    bool create();
    // Adopts a stream the peer opened.
    bool accept(xqc_stream_t *stream);

    // Library events (poller).
    int quicReadNotify();
    int quicWriteNotify();
    int quicCloseNotify();

    // Poller-side work.
    int doWrite();
    void doClose(bool force);
    void doSetLevel(ZV_STREAM_LEVEL level, bool notifyPeer);
    void destroy();
    bool isClosed();
    ZV_STREAM_LEVEL getLevel() const { return m_level; }

private:
    uint32_t takeBuffer(std::shared_ptr<toolkit::Buffer> buffer);
    void sendFin();

    std::shared_ptr<toolkit::Buffer> m_cur_buffer;
    uint64_t m_sent = 0;
    std::mutex m_buffer_mtx;
    std::atomic<bool> m_enable_read{true};
    bool m_fin_sent = false;
    bool m_fin_pending = false; // a graceful close waits for the current buffer
    bool m_close_notified = false;
    bool m_closed = false;
    uint64_t m_fin_retries = 0;
    uint64_t m_fin_time = 0;
    std::unique_ptr<uint8_t[]> m_read_buffer;
    uint64_t m_read_buffer_size = kReadBufferSize;
    std::atomic<uint64_t> m_stream_id{ZVQUIC_ERROR_ID};
    xqc_stream_t *m_stream = nullptr;
    std::atomic<bool> m_has_stream{false};
    ZV_STREAM_LEVEL m_level = ZV_STREAM_LEVEL_2;
    std::weak_ptr<ZVQuicConnection> m_connection;
    std::shared_ptr<ZVQuicStream> *m_user_data = nullptr;
    std::shared_ptr<ZVQuicSocket> m_socket;
    std::weak_ptr<ZVN::ZVStreamNotify> m_notify;
};

} // namespace ZVQuic
