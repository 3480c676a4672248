// The command stream: stream 0 of every connection, carrying length-prefixed
// JSON messages (a 4-byte big-endian length, then a compact JSON object whose
// values are strings): the key check, link statistics and stream levels.
//
// Threading rule: the lock covers the stream, the connection, both buffers
// and the destroyed flag, so sends may come from any thread; onRead and
// onClose come from the stream's poller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "transport/ZVQuicDefine.h"
#include "link/ZVUDPStream.h"

namespace ZVQuic {
class ZVQuicStream;
class ZVQuicConnection;
} // namespace ZVQuic

class ZVQuicCMDStream : public ZVN::ZVStreamNotify {
public:
    using Ptr = std::shared_ptr<ZVQuicCMDStream>;
    using Message = std::map<std::string, std::string>;
    // A frame longer than this is refused and the connection closed: the
    // messages are short, and a peer must not make us hold gigabytes.
    static constexpr uint32_t kMaxFrameLength = 64 * 1024;

    ZVQuicCMDStream();
    ~ZVQuicCMDStream();

    void init(std::shared_ptr<ZVQuic::ZVQuicStream> stream,
              std::weak_ptr<ZVQuic::ZVQuicConnection> connection);
    bool isInit();
    void detachStream();
    void destroy();

    bool sendAuthKey(std::string key);
    bool sendAuthResult(std::string result);
    bool sendConnectionState(ZVQuicConnectionStats stats);
    bool sendStreamLevel(uint64_t streamId, ZV_STREAM_LEVEL level);

    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> stream) override;
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer> buffer) override;
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer> buffer) override;
    void onClose(std::shared_ptr<ZVN::ZVUDPStream> stream) override;

    // Frame encoding, also for tests: 4-byte big-endian length, then the text.
    static std::string frame(const std::string &text);
    static Message jsonToSimpleMap(const Json::Value &value);
    static std::string jsonValueToString(const Json::Value &value);

private:
    bool sendMsg(const Message &map);
    // Lock held. Parses the frames held; the messages are collected, so they
    // are dispatched outside the lock.
    bool parseBuffer(std::vector<Message> &out, bool &oversized);
    bool recvMsg(const Message &map);

    std::shared_ptr<ZVQuic::ZVQuicStream> m_stream;
    std::weak_ptr<ZVQuic::ZVQuicConnection> m_connection;
    std::vector<uint8_t> m_recv_buffer;
    uint32_t m_recv_capacity = 2048;
    uint32_t m_received = 0;
    std::vector<uint8_t> m_send_buffer;
    uint32_t m_send_capacity = 2048;
    std::mutex m_mtx;
    bool m_destroyed = false;
};
