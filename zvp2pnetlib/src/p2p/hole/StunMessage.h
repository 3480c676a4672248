// The two UDP message formats of the P2P link and the class that builds,
// sends, retransmits and parses them.
//
// STUN: RFC 5389 header with the cookie 0x2112A442 and RFC 3489 attributes,
// for learning mapped addresses and the NAT type. Hole punch: the same
// header with a magic of its own (0x021279E1; 0x021279E2 for the confirming
// response) and a single USERNAME attribute without padding.
//
// A sending message never touches a socket: it hands each finished datagram
// to its owner (StunInterface::onStunSend), runs its retransmission timer on
// its poller and reports completion or time-out back (onStunRecv). It is
// used on its poller's thread only. A parsing message has neither owner nor
// poller and lives inside the receiving call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Network/Buffer.h"
#include "Poller/EventPoller.h"
#include "p2p/P2PTimeSource.h"

namespace p2sp {

constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr uint32_t kHolePunchMagic = 0x021279E1;
constexpr uint32_t kHolePunchConfirmMagic = 0x021279E2;
constexpr size_t kStunHeaderSize = 20;
constexpr size_t kStunTransactionIdSize = 12;

enum StunMessageType : uint16_t {
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_RESPONSE = 0x0101,
};

enum StunAttrType : uint16_t {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_REALM = 0x0014,
    STUN_ATTR_NONCE = 0x0015,
    STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
    STUN_ATTR_FINGERPRINT = 0x8028,
    STUN_ATTR_OTHER_ADDRESS = 0x802C,
};

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and
// final XOR 0xFFFFFFFF), as FINGERPRINT uses it before its own XOR.
uint32_t stunCrc32(const uint8_t *data, size_t len);

// Recognition of a received datagram by its first bytes, in the order the
// P2P demultiplexer applies them.
enum class P2PPacketKind {
    Stun,               // >= 20 bytes, bytes 4-7 the STUN cookie
    EncryptedHolePunch, // >= 5 bytes, bytes 0-3 02 12 79 E1
    HolePunch,          // >= 20 bytes, bytes 4-7 one of the hole-punch magics
    Other,              // QUIC
};
P2PPacketKind classifyPacket(const uint8_t *data, size_t len);

enum StunMessageState : int {
    STUN_STATE_IDLE = 0,
    STUN_STATE_WAITING = 1,
    STUN_STATE_COMPLETED = 2,
    STUN_STATE_TIMEOUT = 3,
};

// What the owner receives with a state change.
struct StunMessageInfo {
    std::string session_id;
    std::string mapped_ip;
    uint16_t mapped_port = 0;
    std::string changed_ip;
    uint16_t changed_port = 0;
};

class StunInterface {
public:
    virtual ~StunInterface() = default;
    // Sends this datagram with this IP time-to-live. id is the USERNAME of a
    // hole-punch request, else the message's session id.
    virtual void onStunSend(const std::string &id, const std::shared_ptr<toolkit::BufferRaw> &packet,
                            unsigned int ttl) = 0;
    virtual void onStunRecv(StunMessageState state, const StunMessageInfo &info) = 0;
};

// Attribute header as on the wire.
struct StunAttrHeader {
    uint16_t type = 0;
    uint16_t length = 0;
    // Reads four bytes at the cursor; false when fewer remain.
    bool parse(const uint8_t *&cursor, size_t &remaining);
    // Writes the header and the value (no padding); returns the bytes written.
    static size_t build(uint8_t *out, uint16_t type, const std::string &value);
    static size_t build(uint8_t *out, uint16_t type, uint32_t value);
};

// Address attribute value: reserved, family (1 IPv4, 2 IPv6), port in
// network order, 4 or 16 address bytes.
struct StunAttrAddress {
    uint8_t reserved = 0;
    uint8_t family = 0;
    uint16_t port = 0; // as on the wire
    uint8_t address[16] = {};
    // Reads a value of exactly len bytes: 8 for IPv4, 20 for IPv6.
    bool parse(const uint8_t *&cursor, size_t &remaining, size_t len);
};

class StunMessage : public std::enable_shared_from_this<StunMessage> {
public:
    using Ptr = std::shared_ptr<StunMessage>;

    // A message that will be sent.
    StunMessage(std::shared_ptr<toolkit::EventPoller> poller, std::weak_ptr<StunInterface> owner);
    // A message that a received datagram is parsed into.
    StunMessage();
    virtual ~StunMessage();

    // Sending: 0 sent, -1 when the owner is gone (nothing happens then).
    // Every send cancels a pending retransmission and counts afresh.
    int sendInitBingRequest();
    int sendChangeIpOrPortRequest(bool changeIp, bool changePort);
    // magic 0 means 0x021279E1.
    int sendHolePunchingRequest(const std::string &id, unsigned int magic);
    // With the request's 12-byte transaction id; no retransmission, no state
    // change.
    int sendHolePunchingResponse(const std::string &id, unsigned char *transactionId, unsigned int magic);

    // Parsing: both advance the cursor and decrease remaining. parseBody
    // reads no further than the header's length field.
    bool parseHeader(unsigned char *&cursor, unsigned int &remaining);
    bool parseBody(unsigned char *&cursor, unsigned int &remaining);

    void getMessageType(unsigned short &type) const { type = m_type; }
    void getMagicCookie(unsigned int &magic) const { magic = m_magic; }
    void getTransactionId(unsigned char *out12) const;
    bool isValidId(const unsigned char *id12) const;
    void getSessionId(std::string &id) const { id = m_session_id; }
    void getMappedAddress(std::string &ip, unsigned short &port) const {
        ip = m_mapped_ip;
        port = m_mapped_port;
    }
    void getChangedAddress(std::string &ip, unsigned short &port) const {
        ip = m_changed_ip;
        port = m_changed_port;
    }
    void getSourceAddress(std::string &ip, unsigned short &port) const {
        ip = m_source_ip;
        port = m_source_port;
    }
    const std::string &getRealm() const { return m_realm; }
    const std::string &getNonce() const { return m_nonce; }
    unsigned short getErrorCode() const { return m_error_code; }
    uint16_t getMessageLength() const { return m_length; }
    // Now minus the send time; 0 when nothing was sent.
    uint64_t calcRTT(uint64_t nowMs) const;
    StunMessageState getState() const { return m_state; }

    // Completion: cancels the retransmission, sets state 2. Always 0.
    int onHolePunchingComplete(const std::string &sessionId);
    int onNatTraversalComplete(const std::shared_ptr<StunMessage> &answer);

    void setTimeout(unsigned int ms) { m_timeout = ms; }
    void setMaxRetryCount(unsigned int count) { m_max_retry = count; }
    void setTTL(unsigned char ttl) { m_ttl = ttl; }
    // Replaces the poller's clock and timers (tests).
    void setTimeSource(P2PTimeSource::Ptr source) { m_time = std::move(source); }

    // The wait after the n-th retransmission: min(timeout << (n-1), 1000) ms.
    static uint64_t retryDelay(uint32_t timeout, uint32_t n);

private:
    int sendBindingRequest(const std::function<void(uint8_t *)> &addAttribute);
    void newTransactionId();
    uint64_t now() const;
    std::shared_ptr<toolkit::BufferRaw> prepareBuffer(size_t nominal, size_t min_cap, size_t max_cap);
    void writeHeader(uint8_t *out) const;
    void armRetry(const std::shared_ptr<toolkit::BufferRaw> &packet, const std::string &id, bool nat);
    uint64_t onRetry(const std::shared_ptr<toolkit::BufferRaw> &packet, const std::string &id, bool nat);
    void cancelRetry();
    void setState(StunMessageState state);
    bool storeMapped(const std::string &ip, uint16_t port, bool xored);

    toolkit::EventPoller::DelayTask::Ptr m_retry_timer;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    std::weak_ptr<StunInterface> m_owner;
    P2PTimeSource::Ptr m_time;
    StunMessageState m_state = STUN_STATE_IDLE;
    uint16_t m_type = 0;
    uint16_t m_length = 0;
    uint32_t m_magic = kStunMagicCookie;
    uint8_t m_transaction_id[kStunTransactionIdSize] = {};
    uint64_t m_send_time = 0;
    std::string m_session_id;
    std::string m_realm;
    std::string m_nonce;
    uint16_t m_error_code = 0;
    std::string m_source_ip;
    uint16_t m_source_port = 0;
    std::string m_mapped_ip;
    uint16_t m_mapped_port = 0;
    bool m_mapped_from_xor = false;
    std::string m_changed_ip;
    uint16_t m_changed_port = 0;
    uint32_t m_timeout = 100;
    uint32_t m_max_retry = 5;
    uint32_t m_retry_count = 0;
    uint8_t m_ttl = 64;
    std::shared_ptr<toolkit::BufferRaw> m_buffer;
};

} // namespace p2sp
