// The WebSocket frame format (RFC 6455, section 5): one frame header, and a
// codec that turns a received byte stream into frame events and a header plus
// a payload into outgoing bytes. The codec does no I/O and keeps no payload;
// subclasses receive the events and send the encoded bytes. One splitter
// decodes one stream and is used on its connection's poller thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Network/Buffer.h"

namespace p2sp {

class WebSocketHeader {
public:
    // The opcode, 4 bits on the wire; 3 to 7 and 11 to 15 are reserved.
    enum Type : uint8_t {
        CONTINUATION = 0,
        TEXT = 1,
        BINARY = 2,
        CLOSE = 8,
        PING = 9,
        PONG = 10,
    };

    // Status codes of a CLOSE frame that the codec reports.
    static constexpr uint16_t kCloseNormal = 1000;
    static constexpr uint16_t kCloseProtocolError = 1002;
    static constexpr uint16_t kCloseMessageTooBig = 1009;

    // The mask gets 4 fresh bytes from a cryptographically strong source, so
    // every header made for sending carries its own unpredictable key.
    WebSocketHeader();
    virtual ~WebSocketHeader() = default;

    bool fin = false;
    uint8_t reserved = 0; // RSV1 to RSV3 in the low 3 bits
    Type opcode = CONTINUATION;
    bool mask_flag = false;
    uint64_t payload_len = 0; // set by the decoder; the encoder uses the payload's size
    std::vector<uint8_t> mask;
};

class WebSocketSplitter : public WebSocketHeader {
public:
    // Default bound of one frame's payload and of a message reassembled from
    // fragments.
    static constexpr uint64_t kDefaultMaxFrameSize = 64ULL * 1024 * 1024;
    static constexpr uint64_t kDefaultMaxMessageSize = 64ULL * 1024 * 1024;

    WebSocketSplitter() = default;
    ~WebSocketSplitter() override = default;

    // Feeds received bytes, in any split of the stream. Payload is unmasked in
    // place inside data (the caller's bytes change) and handed on without
    // copying; only an unfinished header (at most 13 bytes) is kept between
    // calls. A frame that breaks the protocol or a size limit is reported once
    // through onWebSocketDecodeError, after which the stream is not decoded
    // any more (later calls return at once).
    void decode(uint8_t *data, size_t len);

    // Emits one frame through onWebSocketEncodeData: the header bytes, then
    // (when buffer is not null nor empty) the payload. Masks when
    // header.mask_flag is set and header.mask holds 4 bytes; masking works on
    // a copy, so the caller's buffer is never changed.
    void encode(const WebSocketHeader &header, const toolkit::Buffer::Ptr &buffer);

    // Limits checked on each header, before any payload of it is reported:
    // past them the decoder reports kCloseMessageTooBig. The message limit
    // counts the payload of all fragments of one data message.
    void setMaxFrameSize(uint64_t size) { m_max_frame_size = size; }
    void setMaxMessageSize(uint64_t size) { m_max_message_size = size; }
    uint64_t maxFrameSize() const { return m_max_frame_size; }
    uint64_t maxMessageSize() const { return m_max_message_size; }

protected:
    // The header passed to the decode operations is the splitter itself.
    virtual void onWebSocketDecodeHeader(const WebSocketHeader & /*header*/) {}
    // One piece of payload, already unmasked; recved counts the payload bytes
    // of this frame delivered so far, this piece included.
    virtual void onWebSocketDecodePayload(const WebSocketHeader & /*header*/, const uint8_t * /*data*/,
                                          size_t /*len*/, size_t /*recved*/) {}
    virtual void onWebSocketDecodeComplete(const WebSocketHeader & /*header*/) {}
    // Encoded bytes to send; the base drops them.
    virtual void onWebSocketEncodeData(toolkit::Buffer::Ptr /*buffer*/) {}
    // The peer sent a frame that may not be decoded: code is the CLOSE status
    // the owner should answer with (kCloseProtocolError or
    // kCloseMessageTooBig) before closing the connection. The header holds
    // the offending frame's fields. The base logs a warning.
    virtual void onWebSocketDecodeError(const WebSocketHeader &header, uint16_t code,
                                        const std::string &reason);

private:
    // Reads a header whole from [data, data + len); returns its size, or 0
    // when more bytes are needed.
    size_t parseHeader(const uint8_t *data, size_t len);
    // Checks the header just parsed; false after reporting an error.
    bool checkHeader();
    void fail(uint16_t code, const std::string &reason);
    void completeFrame();

    bool m_got_header = false;
    int m_mask_offset = 0;
    uint64_t m_payload_offset = 0;
    std::string m_remain_data;

    uint64_t m_max_frame_size = kDefaultMaxFrameSize;
    uint64_t m_max_message_size = kDefaultMaxMessageSize;
    // A fragmented data message is open (a data frame without fin was seen)
    // and the payload it has announced so far.
    bool m_in_message = false;
    uint64_t m_message_size = 0;
    bool m_failed = false;
};

// The payload of a CLOSE frame: the status code big-endian, then the reason
// cut to the 123 bytes that fit a control frame.
std::string makeWebSocketClosePayload(uint16_t code, const std::string &reason = std::string());

} // namespace p2sp
