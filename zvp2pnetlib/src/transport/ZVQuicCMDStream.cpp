/*
 * Exchanges small commands with the peer as flat JSON objects over one stream, each behind a
 * four-byte length. Outgoing calls build a string map that sendMsg serialises, frames and writes;
 * incoming bytes gather in onRead until parseBuffer can cut out whole frames, which recvMsg then
 * hands to the connection by their cmd_type. One mutex guards the stream, the connection and both
 * buffers, and it is released before the stream or the connection is called. A stream has to be
 * attached with init before anything can be sent, and destroy ends the object for good.
 */
#include "transport/ZVQuicCMDStream.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Util/SpdLogStream.h"
#include "transport/ZVQuicConnection.h"
#include "transport/ZVQuicStream.h"

namespace {

// The text of a message for the log, with the key left out.
std::string logText(const Json::Value &root) {
    // Works on a copy, because the caller still needs the real key in root.
    Json::Value copy = root;
    if (copy.isObject() && copy.isMember("auth_key")) {
        copy["auth_key"] = "***";
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, copy);
}

// Decimal conversions of the message values: leading blanks and a sign are
// allowed, text after the digits is ignored; no digits, or a value out of
// range, throws.
int64_t toSigned(const std::string &text, int64_t min, int64_t max) {
    // The result has to fit both long long and the given range. An empty string, which is what get
    // returns for a missing field, throws as well.
    size_t pos = 0;
    long long v = std::stoll(text, &pos, 10);
    if (v < min || v > max) {
        throw std::out_of_range(text);
    }
    return v;
}

uint64_t toUnsigned(const std::string &text, uint64_t max) {
    // stoull skips blanks by itself; this loop only finds the sign behind them. Without it " -1"
    // would come out as 18446744073709551615.
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    if (i < text.size() && text[i] == '-') {
        throw std::out_of_range(text); // stoull would wrap a negative number
    }
    size_t pos = 0;
    unsigned long long v = std::stoull(text, &pos, 10);
    if (v > max) {
        throw std::out_of_range(text);
    }
    return v;
}

std::string get(const ZVQuicCMDStream::Message &map, const char *key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

} // namespace

ZVQuicCMDStream::ZVQuicCMDStream() : m_recv_buffer(2048, 0), m_send_buffer(2048, 0) {}

ZVQuicCMDStream::~ZVQuicCMDStream() {
    destroy();
    PrintW("~ZVQuicCMDStream()");
}

void ZVQuicCMDStream::init(std::shared_ptr<ZVQuic::ZVQuicStream> stream,
                           std::weak_ptr<ZVQuic::ZVQuicConnection> connection) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_stream = std::move(stream);
    m_connection = std::move(connection);
}

bool ZVQuicCMDStream::isInit() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_stream != nullptr;
}

// Lets go of the stream without closing it. Unlike destroy it leaves the buffers and m_destroyed
// alone, so init can attach another stream later.
void ZVQuicCMDStream::detachStream() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_stream.reset();
    m_connection.reset();
}

// Runs its work once: the destructor calls it again after an explicit call, and the flag ends that
// second pass.
void ZVQuicCMDStream::destroy() {
    std::shared_ptr<ZVQuic::ZVQuicStream> stream;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_destroyed) {
            return;
        }
        m_destroyed = true;
        stream = std::move(m_stream);
        m_connection.reset();
        m_recv_buffer.clear();
        m_recv_buffer.shrink_to_fit();
        m_send_buffer.clear();
        m_send_buffer.shrink_to_fit();
        // The zero capacities, like the flag, make sendMsg and onRead return false from now on.
        m_recv_capacity = m_send_capacity = m_received = 0;
    }
    // Closed outside the lock, since onClose takes the same mutex and would deadlock if the close
    // led to it on this thread.
    if (stream) {
        stream->doClose(true);
    }
}

// The length is big-endian and does not count its own four bytes: a text of 300 bytes gets the
// prefix 00 00 01 2C.
std::string ZVQuicCMDStream::frame(const std::string &text) {
    std::string out(4, '\0');
    uint32_t len = static_cast<uint32_t>(text.size());
    out[0] = static_cast<char>(len >> 24);
    out[1] = static_cast<char>(len >> 16);
    out[2] = static_cast<char>(len >> 8);
    out[3] = static_cast<char>(len);
    return out + text;
}

// Returns false when no stream is attached, after destroy, or when the stream's write returns 0.
// All values travel as JSON strings, numbers included, and recvMsg converts them back.
bool ZVQuicCMDStream::sendMsg(const Message &map) {
    Json::Value root(Json::objectValue);
    for (auto &kv : map) {
        root[kv.first] = kv.second;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, root);
    std::shared_ptr<ZVQuic::ZVQuicStream> stream;
    uint32_t total;
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_destroyed || !m_stream || m_send_capacity == 0) {
            return false;
        }
        total = static_cast<uint32_t>(text.size() + 4);
        // The buffer only grows: a text of 3000 bytes needs 3004, and that size stays for later
        // messages.
        if (m_send_capacity < total) {
            m_send_buffer.assign(total, 0);
            m_send_capacity = total;
        }
        auto f = frame(text);
        memcpy(m_send_buffer.data(), f.data(), f.size());
        // The write below runs without the lock, and another thread's sendMsg may refill
        // m_send_buffer meanwhile, so this message gets its own bytes. The copied shared_ptr keeps
        // the stream alive in the same way.
        bytes.assign(m_send_buffer.begin(), m_send_buffer.begin() + total);
        stream = m_stream;
    }
    PrintI("CMD SEND MSG:%s", logText(root).c_str());
    if (stream->write(reinterpret_cast<char *>(bytes.data()), total) == 0) {
        PrintE("sendMsg error");
        return false;
    }
    return true;
}

bool ZVQuicCMDStream::sendAuthKey(std::string key) {
    return sendMsg({{"cmd_type", "send_authkey"}, {"auth_key", key}});
}

bool ZVQuicCMDStream::sendAuthResult(std::string result) {
    return sendMsg({{"cmd_type", "send_auth_result"}, {"auth_result", result}});
}

bool ZVQuicCMDStream::sendConnectionState(ZVQuicConnectionStats stats) {
    return sendMsg({{"cmd_type", "qos"},
                    {"rtt", std::to_string(stats.rtt)},
                    {"send_bitrate", std::to_string(stats.send_bitrate)},
                    {"recv_bitrate", std::to_string(stats.recv_bitrate)},
                    {"send_pkts", std::to_string(stats.send_pkts)},
                    {"recv_pkts", std::to_string(stats.recv_pkts)},
                    {"sndq_used", std::to_string(stats.sndq_used)},
                    {"sndq_used_max", std::to_string(stats.sndq_used_max)}});
}

bool ZVQuicCMDStream::sendStreamLevel(uint64_t streamId, ZV_STREAM_LEVEL level) {
    return sendMsg({{"cmd_type", "set_stream_level"},
                    {"stream_id", std::to_string(streamId)},
                    {"level", std::to_string(static_cast<int>(level))}});
}

void ZVQuicCMDStream::onCreate(std::shared_ptr<ZVN::ZVUDPStream>) {}

bool ZVQuicCMDStream::onWrite(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) {
    return true;
}

// Frames need not match reads: one call may complete several messages or none, and what is left
// waits in m_recv_buffer for the next call.
bool ZVQuicCMDStream::onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer> buffer) {
    std::vector<Message> messages;
    bool oversized = false;
    std::shared_ptr<ZVQuic::ZVQuicConnection> conn;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_destroyed || m_recv_capacity == 0 || !buffer) {
            return false;
        }
        size_t size = buffer->size();
        // m_received never exceeds the capacity, so the subtraction cannot wrap. With 2000 of 2048
        // bytes filled, a read of 100 grows the buffer to 2100.
        if (m_recv_capacity - m_received < size) {
            m_recv_buffer.resize(m_received + size, 0);
            m_recv_capacity = static_cast<uint32_t>(m_received + size);
        }
        memcpy(m_recv_buffer.data() + m_received, buffer->data(), size);
        m_received += static_cast<uint32_t>(size);
        parseBuffer(messages, oversized);
        conn = m_connection.lock();
    }
    // Handled after the lock is released: recvMsg takes the mutex itself, and so does sendMsg if
    // the connection answers from within its handler.
    for (auto &msg : messages) {
        recvMsg(msg);
    }
    // The messages that came complete before the bad length have been delivered by now; only then
    // is the connection closed.
    if (oversized) {
        PrintE("CMDStream frame too long: connection closed");
        if (conn) {
            conn->close();
        }
        return false;
    }
    return true;
}

void ZVQuicCMDStream::onClose(std::shared_ptr<ZVN::ZVUDPStream>) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_stream.reset();
    m_connection.reset();
}

// Needs m_mtx held by the caller. It takes frames from the front of m_recv_buffer until less than
// a whole one is left, and reports through out and oversized.
bool ZVQuicCMDStream::parseBuffer(std::vector<Message> &out, bool &oversized) {
    for (;;) {
        if (m_received < 4) {
            return false;
        }
        const uint8_t *p = m_recv_buffer.data();
        uint32_t len =
            (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        // Checked before waiting for the body, so a huge length cannot make the buffer grow
        // towards it. The place of the next frame is unknown after this, hence all received bytes
        // are dropped.
        if (len > kMaxFrameLength) {
            oversized = true;
            m_received = 0;
            std::fill(m_recv_buffer.begin(), m_recv_buffer.end(), 0);
            return true;
        }
        // The sum is made in 64 bits because 4 + len could wrap in 32. The bytes of the unfinished
        // frame stay where they are.
        if (uint64_t(m_received) < 4 + uint64_t(len)) {
            return true;
        }
        std::string text(reinterpret_cast<const char *>(p + 4), len);
        // A body that does not parse costs only its own frame: the error is logged and the frame
        // is removed below like a good one.
        try {
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            Json::Value root;
            std::string errs;
            if (reader->parse(text.data(), text.data() + text.size(), &root, &errs)) {
                PrintI("CMD RECV MSG:%s", logText(root).c_str());
                out.push_back(jsonToSimpleMap(root));
            } else {
                PrintE("CMDStream parseBuffer error %s", text.c_str());
            }
        } catch (const std::exception &ex) {
            PrintE("CMDStream parseBuffer error %s", ex.what());
        }
        // The whole frame is known to be here, so used is at most m_received and rest cannot wrap.
        // With 20 bytes received and a length of 10, used is 14 and the last 6 bytes move to the
        // front; they may overlap their target, hence memmove.
        uint32_t used = 4 + len;
        uint32_t rest = m_received - used;
        if (rest > 0) {
            memmove(m_recv_buffer.data(), m_recv_buffer.data() + used, rest);
        }
        std::fill(m_recv_buffer.begin() + rest, m_recv_buffer.end(), 0);
        m_received = rest;
        if (rest == 0) {
            return true;
        }
    }
}

// Returns true even for unknown types and bad values, so one odd message does not stop the stream.
// Without a living connection nothing is applied.
bool ZVQuicCMDStream::recvMsg(const Message &map) {
    std::shared_ptr<ZVQuic::ZVQuicConnection> conn;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        conn = m_connection.lock();
    }
    auto type = get(map, "cmd_type");
    try {
        // The stats are passed on only after every field converted. One missing or malformed field
        // throws, and the whole report is dropped.
        if (type == "qos") {
            ZVQuicConnectionStats stats;
            stats.rtt = static_cast<uint32_t>(toSigned(get(map, "rtt"), INT32_MIN, INT32_MAX));
            stats.send_bitrate =
                static_cast<uint32_t>(toSigned(get(map, "send_bitrate"), INT32_MIN, INT32_MAX));
            // A negative value passes the range check and wraps in the cast: -1 is stored as
            // 4294967295.
            stats.recv_bitrate =
                static_cast<uint32_t>(toSigned(get(map, "recv_bitrate"), INT32_MIN, INT32_MAX));
            stats.send_pkts = static_cast<uint32_t>(toSigned(get(map, "send_pkts"), INT32_MIN, INT32_MAX));
            stats.recv_pkts = static_cast<uint32_t>(toSigned(get(map, "recv_pkts"), INT32_MIN, INT32_MAX));
            stats.sndq_used = static_cast<uint64_t>(toSigned(get(map, "sndq_used"), INT64_MIN, INT64_MAX));
            stats.sndq_used_max =
                static_cast<uint64_t>(toSigned(get(map, "sndq_used_max"), INT64_MIN, INT64_MAX));
            if (conn) {
                conn->setPeerConnStats(stats);
            }
        } else if (type == "set_stream_level") {
            if (conn) {
                // Both numbers are converted before the call, so a bad level leaves the stream's
                // level as it was.
                uint64_t id = toUnsigned(get(map, "stream_id"), UINT64_MAX);
                uint64_t level = toUnsigned(get(map, "level"), UINT32_MAX);
                conn->setStreamLevel(id, static_cast<int>(level), false);
            }
        } else if (type == "send_authkey") {
            if (conn) {
                conn->checkAuthKey(get(map, "auth_key"));
            }
        } else if (type == "send_auth_result") {
            if (conn) {
                conn->checkAuthResult(get(map, "auth_result"));
            }
        }
    } catch (const std::exception &) {
        PrintE("recvMsg error");
    }
    return true;
}

// Anything but an object gives an empty map; recvMsg then finds no cmd_type and does nothing.
// Nested values are kept as JSON text.
ZVQuicCMDStream::Message ZVQuicCMDStream::jsonToSimpleMap(const Json::Value &value) {
    Message out;
    if (!value.isObject()) {
        return out;
    }
    for (auto &name : value.getMemberNames()) {
        out[name] = jsonValueToString(value[name]);
    }
    return out;
}

std::string ZVQuicCMDStream::jsonValueToString(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    switch (value.type()) {
    case Json::nullValue:
        return "";
    case Json::booleanValue:
        return value.asBool() ? "true" : "false";
    case Json::stringValue:
        return value.asString();
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        // The test is on the value, not the stored type: 5.0 counts as an int and gives "5".
        if (value.isInt()) {
            return std::to_string(value.asInt());
        }
        if (value.isUInt()) {
            return std::to_string(value.asUInt());
        }
        break;
    case Json::arrayValue:
    case Json::objectValue:
        return Json::writeString(builder, value);
    }
    char buf[512];
    // Reached by fractions and by integers beyond 32 bits. 5000000000 becomes "5000000000.000000",
    // which toSigned and toUnsigned still read, as they stop at the point. The buffer holds even
    // the largest double, which has 309 digits before the point.
    snprintf(buf, sizeof(buf), "%f", value.asDouble());
    return buf;
}
