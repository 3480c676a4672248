/*
 * Builds, sends, retransmits and parses STUN-format messages for NAT detection and for hole
 * punching, told apart by the magic in bytes 4 to 7. One object carries one exchange: a send fills
 * the header fields, writes them to a buffer, passes it to the owner's onStunSend, arms a retry
 * timer and enters WAITING. Completion or, for NAT detection, running out of retries changes the
 * state, and setState reports that through onStunRecv. The owner is held weakly, so sends return
 * -1 once it is gone. When parsing, parseHeader must run before parseBody, which relies on its
 * length, magic and transaction id.
 */
#include "p2p/hole/StunMessage.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <openssl/rand.h>

#include "Network/sockutil.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace p2sp {

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;
// These are capacities, not datagram sizes: setSize cuts each packet to header plus attributes, so
// a NAT request leaves as 28 bytes.
constexpr size_t kNatBufferSize = 1500;
constexpr size_t kPunchRequestBufferSize = 1000;
constexpr size_t kPunchResponseBufferSize = 1500;
constexpr uint64_t kMaxRetryDelayMs = 1000;

// Entry i is the result of pushing byte i through eight shift steps of the reflected CRC-32
// polynomial, so stunCrc32 needs one lookup per byte.
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = makeCrcTable();

// The helpers work byte by byte in network order, so they need neither aligned pointers nor a
// given host byte order. They check no bounds.
void put16(uint8_t *out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t *in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}
uint32_t get32(const uint8_t *in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

} // namespace

uint32_t stunCrc32(const uint8_t *data, size_t len) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// Datagrams are told apart by where the magic sits: plain messages have it behind type and length,
// sealed ones at the very start, followed by at least one more byte. The order decides a double
// match: a sealed datagram whose bytes 4 to 7 equal the cookie counts as Stun.
P2PPacketKind classifyPacket(const uint8_t *data, size_t len) {
    if (len >= kStunHeaderSize && get32(data + 4) == kStunMagicCookie) {
        return P2PPacketKind::Stun;
    }
    if (len >= 5 && get32(data) == kHolePunchMagic) {
        return P2PPacketKind::EncryptedHolePunch;
    }
    if (len >= kStunHeaderSize) {
        uint32_t magic = get32(data + 4);
        if (magic == kHolePunchMagic || magic == kHolePunchConfirmMagic) {
            return P2PPacketKind::HolePunch;
        }
    }
    return P2PPacketKind::Other;
}

// Checks only that the four header bytes are there. The caller must compare length with remaining
// before it touches the value.
bool StunAttrHeader::parse(const uint8_t *&cursor, size_t &remaining) {
    if (remaining < 4) {
        return false;
    }
    type = get16(cursor);
    length = get16(cursor + 2);
    cursor += 4;
    remaining -= 4;
    return true;
}

// The caller provides 4 + value.size() bytes, and the value must fit a 16-bit length. No padding
// is added.
size_t StunAttrHeader::build(uint8_t *out, uint16_t type, const std::string &value) {
    put16(out, type);
    put16(out + 2, static_cast<uint16_t>(value.size()));
    std::memcpy(out + 4, value.data(), value.size());
    return 4 + value.size();
}

size_t StunAttrHeader::build(uint8_t *out, uint16_t type, uint32_t value) {
    put16(out, type);
    put16(out + 2, 4);
    put32(out + 4, value);
    return 8;
}

// The length must match the family exactly: 8 for family 1 (IPv4), 20 for family 2 (IPv6). On
// failure the cursor stays put, though some fields may already be filled.
bool StunAttrAddress::parse(const uint8_t *&cursor, size_t &remaining, size_t len) {
    if (len < 4 || remaining < len) {
        return false;
    }
    reserved = cursor[0];
    family = cursor[1];
    // Kept in wire order; parseBody converts it with ntohs.
    std::memcpy(&port, cursor + 2, 2);
    size_t addr_len = family == 1 ? 4 : family == 2 ? 16 : 0;
    if (addr_len == 0 || len != 4 + addr_len) {
        return false;
    }
    std::memset(address, 0, sizeof(address));
    std::memcpy(address, cursor + 4, addr_len);
    cursor += len;
    remaining -= len;
    return true;
}

StunMessage::StunMessage(std::shared_ptr<toolkit::EventPoller> poller, std::weak_ptr<StunInterface> owner)
    : m_poller(std::move(poller)), m_owner(std::move(owner)), m_time(pollerTimeSource(m_poller)) {
    newTransactionId();
}

// Without owner and time source the message can parse, but its sends return -1.
StunMessage::StunMessage() {
    newTransactionId();
}

StunMessage::~StunMessage() {
    cancelRetry();
}

void StunMessage::newTransactionId() {
    if (RAND_bytes(m_transaction_id, sizeof(m_transaction_id)) != 1) {
        // The generator does not fail in practice; a zero id still matches
        // its own answer.
        std::memset(m_transaction_id, 0, sizeof(m_transaction_id));
    }
}

uint64_t StunMessage::now() const {
    return m_time ? m_time->now() : toolkit::getCurrentMillisecond();
}

// The wait after the n-th retry doubles up to the cap. With a timeout of 100 the results for n = 1
// to 5 are 100, 200, 400, 800 and 1000. The shift is tested first because a large n would
// otherwise push the bits out of the 64-bit value or make the shift undefined.
uint64_t StunMessage::retryDelay(uint32_t timeout, uint32_t n) {
    uint32_t shift = n == 0 ? 0 : n - 1;
    if (shift >= 32) {
        return kMaxRetryDelayMs;
    }
    uint64_t delay = static_cast<uint64_t>(timeout) << shift;
    return delay > kMaxRetryDelayMs ? kMaxRetryDelayMs : delay;
}

// Reuses the last buffer if nobody else holds it and its capacity is in range. A 1500-byte NAT
// buffer also serves a punch request (1000 to 2047), but a 1000-byte one is too small for NAT and
// is replaced.
std::shared_ptr<toolkit::BufferRaw> StunMessage::prepareBuffer(size_t nominal, size_t min_cap,
                                                               size_t max_cap) {
    // A buffer still queued in a socket is never rewritten in place.
    if (!m_buffer || m_buffer.use_count() > 1 || m_buffer->getCapacity() < min_cap ||
        m_buffer->getCapacity() > max_cap) {
        m_buffer = toolkit::BufferRaw::create();
        m_buffer->setCapacity(nominal);
    }
    std::memset(m_buffer->data(), 0, m_buffer->getCapacity());
    return m_buffer;
}

// Writes the current fields, so type, length, magic and transaction id must be set before the
// call.
void StunMessage::writeHeader(uint8_t *out) const {
    put16(out, m_type);
    put16(out + 2, m_length);
    put32(out + 4, m_magic);
    std::memcpy(out + 8, m_transaction_id, kStunTransactionIdSize);
}

void StunMessage::cancelRetry() {
    if (m_retry_timer) {
        m_retry_timer->cancel();
        m_retry_timer.reset();
    }
}

void StunMessage::armRetry(const std::shared_ptr<toolkit::BufferRaw> &packet, const std::string &id,
                           bool nat) {
    // Without a time source the datagram goes out once and is not repeated.
    if (!m_time) {
        return;
    }
    // The object holds the timer, so a strong pointer in the task would form a cycle and keep both
    // alive. shared_from_this also requires that a shared_ptr owns this message.
    std::weak_ptr<StunMessage> weak_self = shared_from_this();
    auto delay = static_cast<uint64_t>(m_timeout);
    m_retry_timer = m_time->doDelayTask(delay, [weak_self, packet, id, nat]() -> uint64_t {
        auto self = weak_self.lock();
        if (!self) {
            return 0;
        }
        return self->onRetry(packet, id, nat);
    });
}

// One retransmission step; the result is the wait before the next one.
uint64_t StunMessage::onRetry(const std::shared_ptr<toolkit::BufferRaw> &packet, const std::string &id,
                              bool nat) {
    auto owner = m_owner.lock();
    if (!owner || m_state != STUN_STATE_WAITING) {
        return 0;
    }
    ++m_retry_count;
    // The two kinds count differently. With m_max_retry 3, NAT detection sends three datagrams in
    // all, the first included, and times out on the third tick; hole punching sends the first plus
    // three repeats and stops on the fourth.
    if (nat) {
        if (m_retry_count >= m_max_retry) {
            // Dropped before setState, because the owner may start a new request from the
            // callback, and a later reset would discard that request's timer. From here on packet
            // and id must not be used: they belong to the task, which may be gone.
            m_retry_timer.reset();
            setState(STUN_STATE_TIMEOUT);
            return 0;
        }
        owner->onStunSend(m_session_id, packet, m_ttl);
    } else {
        if (m_retry_count > m_max_retry) {
            PrintI("Hole punching timeout, ttl:%d  retry:%d", static_cast<int>(m_ttl),
                   static_cast<int>(m_retry_count));
            // Unlike the NAT branch this reports nothing and the state stays WAITING, so an owner
            // that needs an end to the attempt must keep its own time limit.
            m_retry_timer.reset();
            return 0;
        }
        owner->onStunSend(id, packet, m_ttl);
    }
    return retryDelay(m_timeout, m_retry_count);
}

// FINGERPRINT is the only attribute, so the CRC covers just the header in front of it.
int StunMessage::sendInitBingRequest() {
    return sendBindingRequest([](uint8_t *out) {
        // The length already counts FINGERPRINT when the CRC is taken.
        uint32_t crc = stunCrc32(out, kStunHeaderSize) ^ kFingerprintXor;
        StunAttrHeader::build(out + kStunHeaderSize, STUN_ATTR_FINGERPRINT, crc);
    });
}

// Asks the server to answer from another address, port or both: 4 stands for the IP and 2 for the
// port, so both give 6. If no answer gets through, the retries end in STUN_STATE_TIMEOUT.
int StunMessage::sendChangeIpOrPortRequest(bool changeIp, bool changePort) {
    uint32_t flags = (changeIp ? 4u : 0u) | (changePort ? 2u : 0u);
    return sendBindingRequest([flags](uint8_t *out) {
        StunAttrHeader::build(out + kStunHeaderSize, STUN_ATTR_CHANGE_REQUEST, flags);
    });
}

// A fresh binding request with one 8-byte attribute, which addAttribute writes
// behind the header; each send restarts the retransmission count.
int StunMessage::sendBindingRequest(const std::function<void(uint8_t *)> &addAttribute) {
    auto owner = m_owner.lock();
    if (!owner) {
        return -1;
    }
    // The old timer has to stop first; otherwise it would go on sending the previous request and
    // advance the shared retry count.
    cancelRetry();
    m_retry_count = 0;
    m_send_time = now();
    m_type = STUN_BINDING_REQUEST;
    m_magic = kStunMagicCookie;
    // With a new id, a late answer to an earlier request no longer passes isValidId.
    newTransactionId();
    // Set before writeHeader, and binding for addAttribute, which must write exactly these 8
    // bytes.
    m_length = 8;
    auto packet = prepareBuffer(kNatBufferSize, kNatBufferSize, 2 * kNatBufferSize - 1);
    auto *out = reinterpret_cast<uint8_t *>(packet->data());
    writeHeader(out);
    // Must follow writeHeader, since the fingerprint is computed from the finished header.
    addAttribute(out);
    packet->setSize(kStunHeaderSize + m_length);
    owner->onStunSend(m_session_id, packet, m_ttl);
    // Armed before the state change: setState calls the owner, and if that ends the exchange at
    // once, cancelRetry must find this timer.
    armRetry(packet, m_session_id, true);
    setState(STUN_STATE_WAITING);
    return 0;
}

int StunMessage::sendHolePunchingRequest(const std::string &id, unsigned int magic) {
    auto owner = m_owner.lock();
    if (!owner) {
        return -1;
    }
    // The USERNAME must fit the 1000-byte buffer and the 16-bit length.
    std::string name =
        id.size() > kPunchRequestBufferSize - 24 ? id.substr(0, kPunchRequestBufferSize - 24) : id;
    // A magic of 0 selects the default. The transaction id is not renewed here, so answers to
    // earlier sends of this message still match.
    m_magic = magic ? magic : kHolePunchMagic;
    m_send_time = now();
    m_type = STUN_BINDING_REQUEST;
    // Attribute header plus name: a 10-character id gives length 14 and a datagram of 34 bytes.
    m_length = static_cast<uint16_t>(name.size() + 4);
    cancelRetry();
    auto packet = prepareBuffer(kPunchRequestBufferSize, kPunchRequestBufferSize, 2 * 1024 - 1);
    auto *out = reinterpret_cast<uint8_t *>(packet->data());
    writeHeader(out);
    StunAttrHeader::build(out + kStunHeaderSize, STUN_ATTR_USERNAME, name);
    packet->setSize(kStunHeaderSize + m_length);
    owner->onStunSend(name, packet, m_ttl);
    m_retry_count = 0;
    // With a limit of 0 or 1 a single datagram goes out, and the message waits without a timer.
    if (m_max_retry > 1) {
        armRetry(packet, name, false);
    }
    setState(STUN_STATE_WAITING);
    return 0;
}

// Answers a peer's request without touching this message's own type, magic, transaction id, state
// or timer, so a request under way continues undisturbed. The response is sent once; a lost one is
// replaced only when the peer asks again.
int StunMessage::sendHolePunchingResponse(const std::string &id, unsigned char *transactionId,
                                          unsigned int magic) {
    auto owner = m_owner.lock();
    if (!owner) {
        return -1;
    }
    std::string name =
        id.size() > kPunchResponseBufferSize - 24 ? id.substr(0, kPunchResponseBufferSize - 24) : id;
    // A buffer of its own: a pending request retransmission keeps its bytes.
    auto packet = toolkit::BufferRaw::create();
    packet->setCapacity(kPunchResponseBufferSize);
    std::memset(packet->data(), 0, packet->getCapacity());
    auto *out = reinterpret_cast<uint8_t *>(packet->data());
    put16(out, STUN_BINDING_RESPONSE);
    put16(out + 2, static_cast<uint16_t>(name.size() + 4));
    put32(out + 4, magic ? magic : kHolePunchMagic);
    // The requester recognises the answer by its own id, so 12 readable bytes are echoed; null
    // leaves zeros.
    if (transactionId) {
        std::memcpy(out + 8, transactionId, kStunTransactionIdSize);
    }
    StunAttrHeader::build(out + kStunHeaderSize, STUN_ATTR_USERNAME, name);
    packet->setSize(kStunHeaderSize + 4 + name.size());
    // The owner gets this message's session id; the id passed in travels only as USERNAME.
    owner->onStunSend(m_session_id, packet, m_ttl);
    return 0;
}

// Overwrites this object's transaction id. Parse an answer into a separate message, or the id of
// the request that isValidId compares with is lost.
bool StunMessage::parseHeader(unsigned char *&cursor, unsigned int &remaining) {
    if (remaining < kStunHeaderSize) {
        return false;
    }
    m_type = get16(cursor);
    m_length = get16(cursor + 2);
    m_magic = get32(cursor + 4);
    std::memcpy(m_transaction_id, cursor + 8, kStunTransactionIdSize);
    cursor += kStunHeaderSize;
    remaining -= kStunHeaderSize;
    return true;
}

// XOR-MAPPED-ADDRESS is the one a NAT's application gateway cannot rewrite:
// it wins over MAPPED-ADDRESS whatever their order.
bool StunMessage::storeMapped(const std::string &ip, uint16_t port, bool xored) {
    // Example: plain A then XOR B ends with B, and XOR B then plain A returns early and keeps B.
    // Of two differing plain addresses the later one stays.
    if (!m_mapped_ip.empty() && (m_mapped_ip != ip || m_mapped_port != port)) {
        if (xored) {
            PrintE("Stun parse attr xor mapped_address error: %s:%hu", ip, port);
        } else {
            PrintE("Stun parse attr mapped_address error: %s:%hu", m_mapped_ip, m_mapped_port);
            if (m_mapped_from_xor) {
                return true;
            }
        }
    }
    m_mapped_ip = ip;
    m_mapped_port = port;
    m_mapped_from_xor = m_mapped_from_xor || xored;
    return true;
}

bool StunMessage::parseBody(unsigned char *&cursor_io, unsigned int &remaining_io) {
    m_error_code = 0;
    // The body ends where the header's length says, or with the datagram.
    size_t remaining = std::min<size_t>(remaining_io, m_length);
    const uint8_t *cursor = cursor_io;
    const uint8_t *begin = cursor;
    bool ok = true;
    // A value needs at least one byte after the 4-byte attribute header, so a rest of four bytes
    // or fewer is left unread and is no error.
    while (remaining >= 5) {
        StunAttrHeader attr;
        attr.parse(cursor, remaining);
        // Every case below relies on this check when it reads attr.length bytes at the cursor.
        if (attr.length > remaining) {
            PrintE("Parse stun attr failed, remain_size:%d, attr_size:%d", static_cast<int>(remaining),
                   static_cast<int>(attr.length));
            ok = false;
            break;
        }
        switch (attr.type) {
        case STUN_ATTR_MAPPED_ADDRESS:
        case STUN_ATTR_SOURCE_ADDRESS:
        case STUN_ATTR_CHANGED_ADDRESS:
        case STUN_ATTR_OTHER_ADDRESS:
        case STUN_ATTR_XOR_MAPPED_ADDRESS: {
            StunAttrAddress addr;
            // The length test keeps cursor[1] inside the attribute; shorter ones fall through to
            // addr.parse, which rejects them.
            if (attr.length >= 2 && cursor[1] != 1 && cursor[1] != 2) {
                PrintE("Stun attr family:%d", static_cast<int>(cursor[1]));
                ok = false;
                break;
            }
            if (!addr.parse(cursor, remaining, attr.length)) {
                PrintE("Stun attr length:%d does not fit its family", static_cast<int>(attr.length));
                ok = false;
                break;
            }
            uint16_t port = ntohs(addr.port);
            if (attr.type == STUN_ATTR_XOR_MAPPED_ADDRESS) {
                // Undoes the XOR with the magic's upper half: under the standard cookie
                // 0x2112A442, wire port 0x329A becomes 0x1388, which is 5000. The address is
                // masked with the magic followed by the transaction id, so IPv4 uses the magic
                // alone and IPv6 needs the id too.
                port ^= static_cast<uint16_t>(m_magic >> 16);
                uint8_t mask[16];
                put32(mask, m_magic);
                std::memcpy(mask + 4, m_transaction_id, kStunTransactionIdSize);
                for (size_t i = 0; i < (addr.family == 1 ? 4u : 16u); ++i) {
                    addr.address[i] ^= mask[i];
                }
            }
            std::string ip;
            if (addr.family == 1) {
                in_addr a4;
                std::memcpy(&a4, addr.address, 4);
                ip = toolkit::SockUtil::inet_ntoa(a4);
            } else {
                in6_addr a6;
                std::memcpy(&a6, addr.address, 16);
                ip = toolkit::SockUtil::inet_ntoa(a6);
            }
            if (attr.type == STUN_ATTR_MAPPED_ADDRESS || attr.type == STUN_ATTR_XOR_MAPPED_ADDRESS) {
                storeMapped(ip, port, attr.type == STUN_ATTR_XOR_MAPPED_ADDRESS);
            } else if (attr.type == STUN_ATTR_SOURCE_ADDRESS) {
                m_source_ip = ip;
                m_source_port = port;
            } else {
                // CHANGED-ADDRESS and OTHER-ADDRESS share these fields; if both are present, the
                // later one stays.
                m_changed_ip = ip;
                m_changed_port = port;
            }
            break;
        }
        case STUN_ATTR_ERROR_CODE: {
            if (attr.length < 4) {
                PrintE("Stun error code attr too short:%d", static_cast<int>(attr.length));
                ok = false;
                break;
            }
            // The hundreds digit is in the low three bits of the third byte and the rest in the
            // fourth: 4 and 1 give 401.
            m_error_code = static_cast<uint16_t>((cursor[2] & 0x07) * 100 + cursor[3]);
            std::string reason(reinterpret_cast<const char *>(cursor + 4), attr.length - 4);
            PrintI("Stun error code:%hu reason:%s", m_error_code, reason);
            cursor += attr.length;
            remaining -= attr.length;
            break;
        }
        case STUN_ATTR_REALM:
        case STUN_ATTR_NONCE: {
            std::string text(reinterpret_cast<const char *>(cursor), attr.length);
            (attr.type == STUN_ATTR_REALM ? m_realm : m_nonce) = text;
            PrintI("Stun attr:%s", text);
            cursor += attr.length;
            remaining -= attr.length;
            break;
        }
        case STUN_ATTR_USERNAME:
            // The sender's id becomes this message's session id, replacing any earlier one.
            m_session_id.assign(reinterpret_cast<const char *>(cursor), attr.length);
            cursor += attr.length;
            remaining -= attr.length;
            break;
        default:
            cursor += attr.length;
            remaining -= attr.length;
            break;
        }
        // The breaks above leave only the switch; this one ends the loop. What earlier attributes
        // stored stays, so the caller must check the result.
        if (!ok) {
            break;
        }
        // Hole-punch messages carry no padding.
        if (m_magic == kStunMagicCookie && attr.length % 4 != 0) {
            // The attribute length excludes the padding: length 5 is followed by 3 bytes. If fewer
            // are left, the loop ends anyway.
            size_t pad = 4 - attr.length % 4;
            if (pad <= remaining) {
                cursor += pad;
                remaining -= pad;
            }
        }
    }
    // Both caller values move by the bytes consumed, so data beyond the header's length remains
    // for the caller.
    size_t used = static_cast<size_t>(cursor - begin);
    cursor_io += used;
    remaining_io -= static_cast<unsigned int>(used);
    return ok;
}

void StunMessage::getTransactionId(unsigned char *out12) const {
    std::memcpy(out12, m_transaction_id, kStunTransactionIdSize);
}

bool StunMessage::isValidId(const unsigned char *id12) const {
    return std::memcmp(id12, m_transaction_id, kStunTransactionIdSize) == 0;
}

// Counts from the send call, not from the last retransmission, so waits between retries are
// included. nowMs must come from the same clock as now() and not lie before the send, as the
// subtraction is unsigned. Gives 0 if nothing was sent.
uint64_t StunMessage::calcRTT(uint64_t nowMs) const {
    return m_send_time == 0 ? 0 : nowMs - m_send_time;
}

int StunMessage::onHolePunchingComplete(const std::string &sessionId) {
    cancelRetry();
    // Set before setState, whose report carries it.
    m_session_id = sessionId;
    setState(STUN_STATE_COMPLETED);
    return 0;
}

int StunMessage::onNatTraversalComplete(const std::shared_ptr<StunMessage> &answer) {
    cancelRetry();
    // Without an answer the message still completes, with the addresses it already had. They are
    // copied first because setState reports them.
    if (answer) {
        m_mapped_ip = answer->m_mapped_ip;
        m_mapped_port = answer->m_mapped_port;
        m_changed_ip = answer->m_changed_ip;
        m_changed_port = answer->m_changed_port;
    }
    setState(STUN_STATE_COMPLETED);
    return 0;
}

void StunMessage::setState(StunMessageState state) {
    auto owner = m_owner.lock();
    if (!owner) {
        PrintE("stun interface was empty!!!");
        return;
    }
    // Only real changes are reported, so a resend while WAITING or a second completion does not
    // call the owner again.
    if (state == m_state) {
        return;
    }
    // Stored before the callback, so an owner that sends or completes from inside it sees the new
    // state, and its own change is not overwritten afterwards.
    m_state = state;
    owner->onStunRecv(state, {m_session_id, m_mapped_ip, m_mapped_port, m_changed_ip, m_changed_port});
}

} // namespace p2sp
