/*
 * Turns a byte stream cut at arbitrary points into WebSocket frames, and payloads into frames.
 * decode collects a header, has parseHeader store its fields in the object itself and checkHeader
 * vet them, then unmasks the payload in place and hands it on slice by slice through the
 * callbacks. Its position within header, payload and message survives between calls, so one object
 * must be fed one stream, in order. The first violation goes through fail and stops decoding for
 * good. encode keeps none of that state and emits header and payload as separate buffers.
 */
#include "Http/WebSocketSplitter.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/rand.h>

#include "Util/SpdLogStream.h"

namespace p2sp {

namespace {

// The largest length that fits the 7-bit field without an extended length. It also bounds a close
// payload: 2 bytes of code and 123 of reason.
constexpr size_t kMaxControlPayload = 125;

// XORs n bytes of src with the key, starting at key position offset, into dst
// (dst may be src). Eight bytes at a time: the key repeats every 4 bytes.
void applyMask(uint8_t *dst, const uint8_t *src, size_t n, const uint8_t *key, size_t offset) {
    // The key rotated to the starting position: offset 3 gives key bytes 3, 0, 1, 2, 3, 0, 1, 2.
    uint8_t key8[8];
    for (size_t i = 0; i < sizeof(key8); ++i) {
        key8[i] = key[(offset + i) & 3];
    }
    uint64_t k;
    std::memcpy(&k, key8, sizeof(k));
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // memcpy because neither pointer need be aligned. Key and data are loaded the same way, so
        // the byte order of the machine does not matter.
        uint64_t v;
        std::memcpy(&v, src + i, sizeof(v));
        v ^= k;
        std::memcpy(dst + i, &v, sizeof(v));
    }
    // Here i is a multiple of 8, so key8[i & 7] continues the key without a jump.
    for (; i < n; ++i) {
        dst[i] = src[i] ^ key8[i & 7];
    }
}

// Size of the header that starts at data: 2 while the first two bytes are not
// all there, then the full size they announce.
size_t headerNeed(const uint8_t *data, size_t len) {
    if (len < 2) {
        return 2;
    }
    // A second byte of 0xFE means masked with code 126: 2 + 2 + 4 = 8 bytes.
    uint8_t code = data[1] & 0x7F;
    return 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + ((data[1] & 0x80) ? 4 : 0);
}

bool isControl(uint8_t opcode) {
    return opcode & 0x08;
}

bool isKnownOpcode(uint8_t opcode) {
    switch (opcode) {
    case WebSocketHeader::CONTINUATION:
    case WebSocketHeader::TEXT:
    case WebSocketHeader::BINARY:
    case WebSocketHeader::CLOSE:
    case WebSocketHeader::PING:
    case WebSocketHeader::PONG:
        return true;
    default:
        return false;
    }
}

} // namespace

WebSocketHeader::WebSocketHeader() : mask(4) {
    // BoringSSL aborts the process itself when the system gives it no entropy.
    RAND_bytes(mask.data(), mask.size());
}

// Overwrites masked payload in the caller's buffer, so the bytes must be writable and are changed
// afterwards. Returns once the input is used up or a frame is refused; one call may complete
// several frames.
void WebSocketSplitter::decode(uint8_t *data, size_t len) {
    if (m_failed) {
        return;
    }
    uint8_t *ptr = data;
    uint8_t *const end = data + len;
    while (true) {
        if (!m_got_header) {
            if (!m_remain_data.empty()) {
                // Complete the kept header with only the bytes it lacks, so the
                // payload after it is still unmasked in the caller's bytes.
                while (true) {
                    auto kept = reinterpret_cast<const uint8_t *>(m_remain_data.data());
                    // Worked out anew each round, because the need grows once the second byte is
                    // there: with one byte kept it is 2, and a second byte of 0xFE raises it to 8,
                    // so 6 more are taken.
                    size_t need = headerNeed(kept, m_remain_data.size());
                    if (m_remain_data.size() >= need) {
                        break;
                    }
                    size_t take = std::min(need - m_remain_data.size(), static_cast<size_t>(end - ptr));
                    // The input ran out inside the header; what was gathered stays for the next
                    // call.
                    if (take == 0) {
                        return;
                    }
                    m_remain_data.append(reinterpret_cast<const char *>(ptr), take);
                    ptr += take;
                }
                parseHeader(reinterpret_cast<const uint8_t *>(m_remain_data.data()), m_remain_data.size());
                m_remain_data.clear();
            } else {
                // Zero means an incomplete header, whose bytes are kept. With no input left this
                // stores an empty string and returns, which is how the loop ends at a frame
                // boundary.
                size_t used = parseHeader(ptr, static_cast<size_t>(end - ptr));
                if (used == 0) {
                    m_remain_data.assign(reinterpret_cast<const char *>(ptr), static_cast<size_t>(end - ptr));
                    return;
                }
                ptr += used;
            }
            if (!checkHeader()) {
                return;
            }
            m_got_header = true;
            m_mask_offset = 0;
            m_payload_offset = 0;
            onWebSocketDecodeHeader(*this);
            // Completed at once, without a payload callback. Going on to the check below would
            // hold an empty frame back until more bytes arrived.
            if (payload_len == 0) {
                completeFrame();
                continue;
            }
        }
        // m_got_header stays set, so the next call resumes inside this payload.
        if (ptr == end) {
            return;
        }
        // Compared in 64 bits, so a large announced length is not cut down before the minimum is
        // taken.
        size_t slice = static_cast<size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(end - ptr), payload_len - m_payload_offset));
        if (mask_flag) {
            applyMask(ptr, ptr, slice, mask.data(), static_cast<size_t>(m_mask_offset));
            // The key position carries over to the next slice: after a first slice of 5 bytes it
            // is 1.
            m_mask_offset = static_cast<int>((static_cast<size_t>(m_mask_offset) + slice) % 4);
        }
        m_payload_offset += slice;
        onWebSocketDecodePayload(*this, ptr, slice, static_cast<size_t>(m_payload_offset));
        ptr += slice;
        if (m_payload_offset == payload_len) {
            completeFrame();
        }
    }
}

// Returns the header's size, or 0 with no field touched when it is incomplete. For an unmasked
// frame, mask keeps its old bytes.
size_t WebSocketSplitter::parseHeader(const uint8_t *data, size_t len) {
    size_t need = headerNeed(data, len);
    if (len < need) {
        return 0;
    }
    fin = data[0] & 0x80;
    reserved = (data[0] >> 4) & 0x07;
    opcode = static_cast<Type>(data[0] & 0x0F);
    mask_flag = data[1] & 0x80;
    uint8_t code = data[1] & 0x7F;
    const uint8_t *p = data + 2;
    if (code == 126) {
        // Lengths come most significant byte first: 0x01 0x00 is 256.
        payload_len = (static_cast<uint64_t>(p[0]) << 8) | p[1];
        p += 2;
    } else if (code == 127) {
        payload_len = 0;
        for (int i = 0; i < 8; ++i) {
            payload_len = (payload_len << 8) | p[i];
        }
        p += 8;
    } else {
        payload_len = code;
    }
    if (mask_flag) {
        mask.assign(p, p + 4);
    }
    return need;
}

// Each false return has already reported through fail. Control frames leave before the message
// checks, so a PING between two fragments changes neither m_in_message nor m_message_size.
bool WebSocketSplitter::checkHeader() {
    // No extension is ever negotiated, so no reserved bit may be set.
    if (reserved) {
        fail(kCloseProtocolError, "websocket frame with reserved bits set: " + std::to_string(reserved));
        return false;
    }
    if (!isKnownOpcode(opcode)) {
        fail(kCloseProtocolError, "websocket frame with reserved opcode: " + std::to_string(opcode));
        return false;
    }
    if (payload_len >> 63) {
        fail(kCloseProtocolError, "websocket frame length with the top bit set");
        return false;
    }
    if (isControl(opcode)) {
        if (!fin) {
            fail(kCloseProtocolError, "websocket control frame is fragmented");
            return false;
        }
        if (payload_len > kMaxControlPayload) {
            fail(kCloseProtocolError, "websocket control frame too long: " + std::to_string(payload_len));
            return false;
        }
        return true;
    }
    if (opcode == CONTINUATION && !m_in_message) {
        fail(kCloseProtocolError, "websocket continuation frame outside a message");
        return false;
    }
    if (opcode != CONTINUATION && m_in_message) {
        fail(kCloseProtocolError, "websocket new message inside a fragmented message");
        return false;
    }
    if (opcode != CONTINUATION) {
        m_message_size = 0;
    }
    if (payload_len > m_max_frame_size) {
        fail(kCloseMessageTooBig, "websocket frame too big: " + std::to_string(payload_len) + " > " +
                                      std::to_string(m_max_frame_size));
        return false;
    }
    // Written as a subtraction because the sum could overflow; the first test keeps the
    // subtraction from wrapping. With a limit of 100 and 70 counted, a frame of 31 is refused
    // since 31 > 30.
    if (m_message_size > m_max_message_size || payload_len > m_max_message_size - m_message_size) {
        fail(kCloseMessageTooBig, "websocket message too big: " + std::to_string(m_message_size) + " + " +
                                      std::to_string(payload_len) + " > " +
                                      std::to_string(m_max_message_size));
        return false;
    }
    m_message_size += payload_len;
    // Without fin the message stays open, and the next data frame must be a CONTINUATION.
    m_in_message = !fin;
    return true;
}

// The state is set before the callback, so a decode call made from inside it returns at once.
void WebSocketSplitter::fail(uint16_t code, const std::string &reason) {
    m_failed = true;
    m_got_header = false;
    m_remain_data.clear();
    onWebSocketDecodeError(*this, code, reason);
}

void WebSocketSplitter::completeFrame() {
    // Back at a frame boundary first, so a callback that throws leaves the
    // splitter in a state that decodes the next frame.
    m_got_header = false;
    onWebSocketDecodeComplete(*this);
}

void WebSocketSplitter::onWebSocketDecodeError(const WebSocketHeader & /*header*/, uint16_t code,
                                               const std::string &reason) {
    WarnL << "websocket stream not decodable, close code " << code << ": " << reason;
}

// Calls onWebSocketEncodeData once for the header and, unless the payload is empty, once more for
// the payload. Nothing else may be written to the stream between the two.
void WebSocketSplitter::encode(const WebSocketHeader &header, const toolkit::Buffer::Ptr &buffer) {
    size_t n = buffer ? buffer->size() : 0;
    // A mask shorter than four bytes turns masking off, and the mask bit with it.
    bool masking = header.mask_flag && header.mask.size() >= 4;

    std::string head;
    // The longest header: 2 bytes, 8 of extended length and 4 of mask.
    head.reserve(14);
    head.push_back(static_cast<char>((header.fin ? 0x80 : 0) | ((header.reserved & 0x07) << 4) |
                                     (header.opcode & 0x0F)));
    uint8_t mask_bit = masking ? 0x80 : 0;
    // Picks the shortest form: 125 fits the second byte, 126 to 65535 take two more bytes, and
    // 65536 upwards take eight.
    if (n <= 125) {
        head.push_back(static_cast<char>(mask_bit | n));
    } else if (n <= 0xFFFF) {
        head.push_back(static_cast<char>(mask_bit | 126));
        head.push_back(static_cast<char>(n >> 8));
        head.push_back(static_cast<char>(n & 0xFF));
    } else {
        head.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            head.push_back(static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF));
        }
    }
    if (masking) {
        head.append(reinterpret_cast<const char *>(header.mask.data()), 4);
    }
    onWebSocketEncodeData(std::make_shared<toolkit::BufferOffset<std::string>>(std::move(head)));
    if (n == 0) {
        return;
    }
    if (!masking) {
        onWebSocketEncodeData(buffer);
        return;
    }
    // The caller may still hold or resend its buffer: mask a copy.
    auto masked = toolkit::BufferRaw::create();
    masked->setCapacity(n);
    applyMask(reinterpret_cast<uint8_t *>(masked->data()), reinterpret_cast<const uint8_t *>(buffer->data()),
              n, header.mask.data(), 0);
    masked->setSize(n);
    onWebSocketEncodeData(std::move(masked));
}

// The code goes first, high byte leading: 1002 becomes 0x03 0xEA.
std::string makeWebSocketClosePayload(uint16_t code, const std::string &reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    size_t len = std::min(reason.size(), kMaxControlPayload - 2);
    // Never cut a UTF-8 sequence: back off to the start of a character.
    if (len < reason.size()) {
        // reason[len] is the first byte dropped; a continuation byte there means the cut splits a
        // character. If a three-byte character starts at 122, len goes from 123 to 122 and the
        // whole character is left out.
        while (len > 0 && (static_cast<uint8_t>(reason[len]) & 0xC0) == 0x80) {
            --len;
        }
    }
    out.append(reason, 0, len);
    return out;
}

} // namespace p2sp
