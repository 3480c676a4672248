// One bidirectional QUIC stream as the service layer sees it, and the
// callbacks of whoever uses it.
#pragma once

#include <cstdint>
#include <memory>

namespace toolkit {
class Buffer;
}

// Priority level of a stream: lower numbers are the more urgent traffic.
enum ZV_STREAM_LEVEL {
    ZV_STREAM_LEVEL_0 = 0,
    ZV_STREAM_LEVEL_1 = 1,
    ZV_STREAM_LEVEL_2 = 2,
    ZV_STREAM_LEVEL_3 = 3,
    ZV_STREAM_LEVEL_4 = 4,
};

namespace ZVN {

class ZVUDPStream {
public:
    // Any thread. The bytes taken (a copy), 0 while an earlier buffer is
    // still being sent.
    virtual uint32_t write(char *data, uint32_t len) = 0;
    virtual uint32_t write(const std::shared_ptr<toolkit::Buffer> &buffer) = 0;
    // Any thread: ends the stream after what was taken.
    virtual void close() = 0;
    virtual void setStreamLevel(ZV_STREAM_LEVEL level) = 0;
    virtual uint64_t getStreamId() = 0;
    // Read gate: while closed, received bytes wait (and hold the peer).
    virtual void setEnableRead(bool enable) = 0;
    // Bytes of the current buffer still waiting: 0 means a write is taken.
    virtual uint32_t getCurBufferSpace() = 0;

protected:
    virtual ~ZVUDPStream() = default;
};

// Callbacks run on the poller of the stream's connection.
class ZVStreamNotify {
public:
    // The stream asked for exists (empty: none was made).
    virtual void onCreate(std::shared_ptr<ZVUDPStream> stream) = 0;
    // The stream can take the next buffer; buffer is the one just sent, or
    // empty.
    virtual bool onWrite(std::shared_ptr<ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer> buffer) = 0;
    // Received bytes, valid during the call only; false ends the read pass.
    virtual bool onRead(std::shared_ptr<ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer> buffer) = 0;
    virtual void onClose(std::shared_ptr<ZVUDPStream> stream) = 0;

protected:
    virtual ~ZVStreamNotify() = default;
};

} // namespace ZVN
