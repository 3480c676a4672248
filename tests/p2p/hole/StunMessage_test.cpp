// STUN and hole-punch messages: the byte images this side builds, the
// parser against RFC 5769's vectors and malformed datagrams, the encrypted
// form against an independent AES-GCM, and the retransmission schedules on
// a fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeTimeline.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "p2p/hole/HolePunchCipher.h"
#include "p2p/hole/StunMessage.h"

using namespace p2sp;

namespace {

// Keeps only the hex digits, so the vectors can be laid out with blanks and split over adjacent
// string literals. A char is converted to unsigned first because isxdigit is undefined for
// negative values other than EOF.
std::string unhex(const std::string &text) {
    std::string out;
    std::string digits;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    // The digits are taken in pairs, and a leftover single digit is dropped because the condition
    // needs i + 1 in range: "00 1" gives one zero byte. Empty text gives an empty string.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Reads a big-endian field at any offset. The memcpy avoids an unaligned load, and there is no
// bounds check, so callers must first make sure that at + 4 lies within the string.
uint32_t be32(const std::string &s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return ntohl(v);
}
uint16_t be16(const std::string &s, size_t at) {
    uint16_t v;
    std::memcpy(&v, s.data() + at, 2);
    return ntohs(v);
}

// Outcome of the two parsing stages. body stays false when the header was refused, so a true body
// also implies a good header. The message is built without an owner, because parsing reports to
// nobody.
struct Parsed {
    bool header = false;
    bool body = false;
    StunMessage::Ptr msg = std::make_shared<StunMessage>();
};

// Runs both stages over one datagram. parseHeader moves cursor past what it consumed and lowers
// remaining, and parseBody picks up from there, so the two calls must share these variables and
// keep this order.
Parsed parse(const std::string &datagram) {
    Parsed p;
    // The parser takes a non-const pointer, but some callers pass const strings such as the RFC
    // vectors. It must therefore only read through it, since writing to a const object is
    // undefined.
    auto *cursor = reinterpret_cast<unsigned char *>(const_cast<char *>(datagram.data()));
    auto remaining = static_cast<unsigned int>(datagram.size());
    p.header = p.msg->parseHeader(cursor, remaining);
    if (p.header) {
        p.body = p.msg->parseBody(cursor, remaining);
    }
    return p;
}

// One transmission as the owner saw it. The time is the fake clock's absolute value, which
// sendTimes turns into an offset.
struct Sent {
    uint64_t at;
    std::string bytes;
    unsigned ttl;
    std::string id;
};

// Stands in for the owner of a StunMessage: it notes each callback with the fake time at which it
// came, so tests can compare whole schedules. The clock is a raw pointer, so it has to outlive the
// callbacks.
class Recorder : public StunInterface {
public:
    explicit Recorder(FakeTimeline *clock) : m_clock(clock) {}
    void onStunSend(const std::string &id, const std::shared_ptr<toolkit::BufferRaw> &packet,
                    unsigned int ttl) override {
        // The bytes are copied out of the packet, so comparing retransmissions later does not
        // depend on what happens to that buffer.
        sent.push_back({m_clock->now(), std::string(packet->data(), packet->size()), ttl, id});
    }
    void onStunRecv(StunMessageState state, const StunMessageInfo &info) override {
        states.push_back({m_clock->now(), state});
        last = info;
    }
    // Gives send times relative to base. base must not be later than the first recorded send,
    // because the unsigned subtraction would wrap around to a huge number.
    std::vector<uint64_t> sendTimes(uint64_t base) const {
        std::vector<uint64_t> out;
        for (auto &s : sent) {
            out.push_back(s.at - base);
        }
        return out;
    }
    std::vector<Sent> sent;
    std::vector<std::pair<uint64_t, StunMessageState>> states;
    StunMessageInfo last;

private:
    FakeTimeline *m_clock;
};

// A clock, an owner and a factory for messages wired to both. clock is declared before owner
// because the Recorder is constructed from clock.get().
struct Fixture {
    std::shared_ptr<FakeTimeline> clock = std::make_shared<FakeTimeline>();
    std::shared_ptr<Recorder> owner = std::make_shared<Recorder>(clock.get());
    StunMessage::Ptr make() {
        auto msg = std::make_shared<StunMessage>(nullptr, owner);
        // The time source has to be in place before the first send, so that the retransmission
        // timers run on the fake clock and tests can step through them without waiting.
        msg->setTimeSource(clock);
        return msg;
    }
};

// RFC 5769 2.1: sample request (SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME
// padded with blanks, MESSAGE-INTEGRITY, FINGERPRINT).
const std::string kRfc5769Request = unhex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
                                          "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
                                          "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
                                          "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
                                          "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49"
                                          "c1 b5 71 a2 80 28 00 04 e5 7a 3b cf");
// 2.2: IPv4 response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const std::string kRfc5769V4 = unhex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
                                     "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
                                     "00 20 00 08 00 01 a1 47 e1 12 a6 43"
                                     "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53"
                                     "f0 6b e7 d7 80 28 00 04 c0 7d 4c 96");
// 2.3: IPv6 response, XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const std::string kRfc5769V6 = unhex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
                                     "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
                                     "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
                                     "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75"
                                     "bf e3 ed 41 80 28 00 04 c8 fb 0b 4c");

// FINGERPRINT of a whole message: the CRC of everything before it.
bool fingerprintHolds(const std::string &msg) {
    // FINGERPRINT is the last attribute and takes 8 bytes, 4 of header and 4 of value. For the
    // 108-byte sample request it starts at 100, so the CRC covers bytes 0 to 99. The message must
    // have at least 8 bytes, or the unsigned subtraction wraps.
    size_t at = msg.size() - 8;
    if (be16(msg, at) != STUN_ATTR_FINGERPRINT) {
        return false;
    }
    // The CRC input includes the header's length field, which already counts the fingerprint's own
    // 8 bytes. A builder therefore has to fill in the length before it computes the CRC.
    uint32_t crc = stunCrc32(reinterpret_cast<const uint8_t *>(msg.data()), at) ^ 0x5354554E;
    return crc == be32(msg, at + 4);
}

TEST(StunTables, Crc32CheckValueAndRfc5769Fingerprints) {
    // 0xCBF43926 is the standard check value of CRC-32 for the digits 1 to 9. It pins down the
    // polynomial, the bit order and the final inversion before the vectors are tried.
    EXPECT_EQ(stunCrc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);
    // Empty input gives 0, and a null pointer is fine as long as the length is 0.
    EXPECT_EQ(stunCrc32(nullptr, 0), 0u);
    for (auto *vec : {&kRfc5769Request, &kRfc5769V4, &kRfc5769V6}) {
        EXPECT_TRUE(fingerprintHolds(*vec)) << testsupport::hex(vec->substr(0, 4));
    }
}

TEST(StunTables, Rfc5769VectorsParse) {
    auto req = parse(kRfc5769Request);
    ASSERT_TRUE(req.header && req.body);
    unsigned short type = 0;
    req.msg->getMessageType(type);
    EXPECT_EQ(type, STUN_BINDING_REQUEST);
    // USERNAME is what getSessionId returns. Its length field says 9 while 12 bytes are on the
    // wire, so the three trailing blanks must not show up in the result.
    std::string user;
    req.msg->getSessionId(user);
    EXPECT_EQ(user, "evtj:h6vY");
    unsigned char tid[12];
    req.msg->getTransactionId(tid);
    EXPECT_EQ(testsupport::hex(tid, 12), "b7e7a701bc34d686fa87dfae");
    EXPECT_TRUE(req.msg->isValidId(tid));

    // The expected addresses come from undoing the XOR with the cookie: port a147 ^ 2112 = 8055,
    // which is 32853, and e1 12 a6 43 ^ 21 12 a4 42 = c0 00 02 01, which is 192.0.2.1. In the IPv6
    // form the last 12 address bytes are XORed with the transaction id, so that row also depends
    // on the id being read correctly.
    struct Row {
        const std::string *vec;
        const char *ip;
    } rows[] = {{&kRfc5769V4, "192.0.2.1"}, {&kRfc5769V6, "2001:db8:1234:5678:11:2233:4455:6677"}};
    for (auto &row : rows) {
        auto p = parse(*row.vec);
        ASSERT_TRUE(p.header && p.body) << row.ip;
        std::string ip;
        unsigned short port = 0;
        p.msg->getMappedAddress(ip, port);
        EXPECT_EQ(ip, row.ip);
        EXPECT_EQ(port, 32853);
        // A message without an ERROR-CODE attribute reports 0.
        EXPECT_EQ(p.msg->getErrorCode(), 0);
    }
}

TEST(StunTables, PacketRecognition) {
    std::string stun = kRfc5769V4;
    std::string punch =
        unhex("00 01 00 09 02 12 79 e1") + std::string(12, 'x') + unhex("00 06 00 05") + "abcde";
    std::string confirm = punch;
    // Byte 7 is the last byte of the magic at offset 4, so this turns 021279e1 into 021279e2. Both
    // values have to be recognised as a plain hole punch.
    confirm[7] = '\xe2';
    // The rows sit on the boundaries. 19 bytes are one short of the 20-byte header, so neither
    // STUN nor a plain punch is recognised. The encrypted form has its magic at offset 0 rather
    // than 4 and needs at least one byte after it: 5 bytes match, 4 do not. The last row is long
    // enough but has no known magic at either place.
    struct Row {
        std::string data;
        P2PPacketKind kind;
    } rows[] = {
        {stun, P2PPacketKind::Stun},
        {stun.substr(0, 19), P2PPacketKind::Other},
        {unhex("02 12 79 e1 00"), P2PPacketKind::EncryptedHolePunch},
        {unhex("02 12 79 e1"), P2PPacketKind::Other},
        {punch, P2PPacketKind::HolePunch},
        {confirm, P2PPacketKind::HolePunch},
        {punch.substr(0, 19), P2PPacketKind::Other},
        {unhex("c0 00 00 00 01 08") + std::string(30, 'q'), P2PPacketKind::Other},
    };
    for (auto &row : rows) {
        EXPECT_EQ(classifyPacket(reinterpret_cast<const uint8_t *>(row.data.data()), row.data.size()),
                  row.kind)
            << testsupport::hex(row.data);
    }
}

TEST(StunBuild, BindingRequestIs28BytesWithFingerprintOverTheHeader) {
    Fixture f;
    auto msg = f.make();
    ASSERT_EQ(msg->sendInitBingRequest(), 0);
    ASSERT_EQ(f.owner->sent.size(), 1u);
    const auto b = f.owner->sent[0].bytes;
    ASSERT_EQ(b.size(), 28u);
    EXPECT_EQ(be16(b, 0), 0x0001);
    // The length field counts what follows the 20-byte header, here one attribute of 4 + 4 bytes,
    // which gives the 28 bytes in total.
    EXPECT_EQ(be16(b, 2), 8);
    EXPECT_EQ(be32(b, 4), kStunMagicCookie);
    EXPECT_EQ(be16(b, 20), 0x8028);
    EXPECT_EQ(be16(b, 22), 4);
    // The CRC runs over the 20 header bytes with the length already set to 8, not 0.
    EXPECT_EQ(be32(b, 24), stunCrc32(reinterpret_cast<const uint8_t *>(b.data()), 20) ^ 0x5354554E);
    EXPECT_EQ(f.owner->sent[0].ttl, 64u);
    // A binding request belongs to no session, so the owner gets an empty id with it.
    EXPECT_TRUE(f.owner->sent[0].id.empty());
    EXPECT_EQ(msg->getState(), STUN_STATE_WAITING);
    // The id on the wire at bytes 8 to 19 is the one the message remembers, which is how an answer
    // can be matched to its request.
    EXPECT_TRUE(msg->isValidId(reinterpret_cast<const unsigned char *>(b.data() + 8)));

    // Each binding request gets a fresh transaction id.
    msg->sendInitBingRequest();
    EXPECT_NE(b.substr(8, 12), f.owner->sent[1].bytes.substr(8, 12));
}

// The two flags are separate bits, 4 for the address and 2 for the port, so asking for both gives
// 6. With neither set the attribute is still sent, with value 0. It fills the 8 bytes after the
// header, so this request carries no fingerprint.
TEST(StunBuild, ChangeRequestFlags) {
    struct Row {
        bool ip, port;
        uint32_t value;
    } rows[] = {{true, false, 4}, {false, true, 2}, {true, true, 6}, {false, false, 0}};
    for (auto &row : rows) {
        Fixture f;
        auto msg = f.make();
        ASSERT_EQ(msg->sendChangeIpOrPortRequest(row.ip, row.port), 0);
        const auto b = f.owner->sent.at(0).bytes;
        ASSERT_EQ(b.size(), 28u);
        EXPECT_EQ(be16(b, 0), 0x0001);
        EXPECT_EQ(be16(b, 2), 8);
        EXPECT_EQ(be32(b, 4), kStunMagicCookie);
        EXPECT_EQ(be16(b, 20), 0x0003);
        EXPECT_EQ(be16(b, 22), 4);
        EXPECT_EQ(be32(b, 24), row.value);
    }
}

TEST(StunBuild, HolePunchRequestAndResponseCarryTheIdWithoutPadding) {
    // Size is 20 + 4 + the id's length, and the length field is 4 + the id's length. For "abcde"
    // that is 29 and 9, where padding to a multiple of 4 would give 32 and 12. An empty id still
    // produces the attribute header.
    struct Row {
        std::string id;
        size_t size;
        uint16_t length;
    } rows[] = {{std::string(36, 'a'), 60, 40}, {"abcde", 29, 9}, {"", 24, 4}};
    for (auto &row : rows) {
        Fixture f;
        auto msg = f.make();
        // A magic of 0 selects the default, kHolePunchMagic, as the check at offset 4 confirms.
        ASSERT_EQ(msg->sendHolePunchingRequest(row.id, 0), 0);
        const auto b = f.owner->sent.at(0).bytes;
        ASSERT_EQ(b.size(), row.size) << row.id;
        EXPECT_EQ(be16(b, 2), row.length);
        EXPECT_EQ(be32(b, 4), kHolePunchMagic);
        EXPECT_EQ(be16(b, 20), 0x0006);
        EXPECT_EQ(be16(b, 22), row.id.size());
        EXPECT_EQ(b.substr(24), row.id);
        EXPECT_EQ(f.owner->sent[0].id, row.id);

        // The request's own id stays across requests of the same message.
        msg->sendHolePunchingRequest(row.id, 0);
        EXPECT_EQ(f.owner->sent.at(1).bytes.substr(8, 12), b.substr(8, 12));

        // Feeding the built bytes back shows that builder and parser agree on the missing padding:
        // a parser that insisted on it would run past the end of the 29-byte message.
        auto parsed = parse(b);
        ASSERT_TRUE(parsed.header && parsed.body);
        std::string got;
        parsed.msg->getSessionId(got);
        EXPECT_EQ(got, row.id);
    }

    Fixture f;
    auto msg = f.make();
    unsigned char tid[12];
    for (int i = 0; i < 12; ++i) {
        tid[i] = static_cast<unsigned char>(0xA0 + i);
    }
    // A response takes the transaction id from its caller, namely the one of the request being
    // answered, instead of using the message's own. That is what lets the other side recognise it.
    ASSERT_EQ(msg->sendHolePunchingResponse("abcde", tid, kHolePunchConfirmMagic), 0);
    const auto b = f.owner->sent.at(0).bytes;
    ASSERT_EQ(b.size(), 29u);
    EXPECT_EQ(be16(b, 0), 0x0101);
    EXPECT_EQ(be32(b, 4), kHolePunchConfirmMagic);
    EXPECT_EQ(b.substr(8, 12), std::string(reinterpret_cast<char *>(tid), 12));
    // A response is sent once and expects no answer, so the state does not move to waiting and no
    // timer is armed.
    EXPECT_EQ(msg->getState(), STUN_STATE_IDLE);
    EXPECT_EQ(f.clock->pending(), 0u);
    // Another non-zero magic is taken as given.
    msg->sendHolePunchingRequest("x", 0x01020304);
    EXPECT_EQ(be32(f.owner->sent.at(1).bytes, 4), 0x01020304u);
}

TEST(StunBuild, EncryptedHolePunchOpensWithAnIndependentAesGcm) {
    Fixture f;
    auto msg = f.make();
    msg->sendHolePunchingRequest(std::string(36, 'k'), 0);
    const auto plain = f.owner->sent.at(0).bytes;
    std::string key = testsupport::randomBytes(32, 7);
    auto sealed = sealHolePunch(key, reinterpret_cast<const uint8_t *>(plain.data()), plain.size());
    // The 32 extra bytes are the 4-byte magic, a 12-byte nonce and the 16-byte GCM tag. The
    // 60-byte request becomes 92 bytes.
    ASSERT_EQ(sealed.size(), plain.size() + 32);
    EXPECT_EQ(testsupport::hex(sealed.substr(0, 4)), "021279e1");
    EXPECT_EQ(classifyPacket(reinterpret_cast<const uint8_t *>(sealed.data()), sealed.size()),
              P2PPacketKind::EncryptedHolePunch);
    // Two seals of one message differ by their nonce.
    auto again = sealHolePunch(key, reinterpret_cast<const uint8_t *>(plain.data()), plain.size());
    // The nonce sits at bytes 4 to 15. It has to differ between seals because reusing one under
    // the same key breaks AES-GCM.
    EXPECT_NE(sealed.substr(4, 12), again.substr(4, 12));

    auto opened = openHolePunch(key, reinterpret_cast<const uint8_t *>(sealed.data()), sealed.size());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    std::string tampered = sealed;
    // Byte 20 lies past the magic and the nonce, so flipping one bit there must make
    // authentication fail. No partial plaintext is returned in that case.
    tampered[20] ^= 1;
    EXPECT_FALSE(openHolePunch(key, reinterpret_cast<const uint8_t *>(tampered.data()), tampered.size()));
    // 31 bytes cannot even hold the magic, nonce and tag, so the length has to be rejected before
    // any of them is used.
    EXPECT_FALSE(openHolePunch(key, reinterpret_cast<const uint8_t *>(sealed.data()), 31));
    // A key of the wrong length is reported by an empty result, so callers have to check for that
    // before sending.
    EXPECT_TRUE(
        sealHolePunch("short", reinterpret_cast<const uint8_t *>(plain.data()), plain.size()).empty());

    testsupport::TempDir dir;
    // The peer gets the sealed bytes without the 4-byte magic, so its input starts at the nonce.
    // Everything is passed as hex, which keeps arbitrary bytes valid inside JSON.
    testsupport::writeFile(dir.file("req.json"), "{\"gcm_open\":[{\"key\":\"" + testsupport::hex(key) +
                                                     "\",\"sealed\":\"" + testsupport::hex(sealed.substr(4)) +
                                                     "\"}]}");
    auto r = testsupport::run("/usr/bin/python3 " ZV_TESTS_DIR "/peers/crypto_peer.py " +
                              dir.file("req.json") + " " + dir.file("reply.json") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output << " (needs python3-cryptography)";
    // A seal and open that shared the same mistake would still round-trip, so the plaintext must
    // also turn up in the reply of the other implementation.
    EXPECT_NE(testsupport::readFile(dir.file("reply.json")).find(testsupport::hex(plain)), std::string::npos);
}

// Attribute helpers for hand-made datagrams.
std::string attr(uint16_t type, const std::string &value, bool pad = true) {
    std::string out;
    out += static_cast<char>(type >> 8);
    out += static_cast<char>(type);
    // The length field holds the unpadded size, as STUN requires. The padding below is not counted
    // here, but it does count towards the message length, because message() measures the finished
    // body.
    out += static_cast<char>(value.size() >> 8);
    out += static_cast<char>(value.size());
    out += value;
    if (pad) {
        // The outer modulo turns 4 into 0 for values that already fit: 5 bytes get 3 of padding, 8
        // bytes get none.
        out.append((4 - value.size() % 4) % 4, '\0');
    }
    return out;
}
const std::string kTid = unhex("0102030405060708090a0b0c");
// Wraps a body in a binding success response with the fixed id kTid. A negative length means the
// body's real size; another value goes into the header as given, so that it can disagree with the
// body.
std::string message(const std::string &body, uint32_t magic = kStunMagicCookie, int length = -1) {
    std::string out = unhex("01 01");
    uint16_t len = length < 0 ? static_cast<uint16_t>(body.size()) : static_cast<uint16_t>(length);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len);
    for (int s = 24; s >= 0; s -= 8) {
        out += static_cast<char>(magic >> s);
    }
    return out + kTid + body;
}
// Builds the 8-byte value of an IPv4 address attribute: a zero byte, family 1, the port in
// big-endian order, then the address. inet_pton already writes network order, so its bytes are
// copied unchanged. ip must be a valid dotted address.
std::string v4(uint16_t port, const std::string &ip) {
    in_addr a;
    inet_pton(AF_INET, ip.c_str(), &a);
    std::string out = unhex("00 01");
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port);
    return out + std::string(reinterpret_cast<char *>(&a), 4);
}
// The port is XORed with the upper half of the cookie and the address with all of it. Port 5000 is
// 0x1388, and 0x1388 ^ 0x2112 = 0x329a goes on the wire. The address starts at byte 4 of the
// value, hence the 4 + i.
std::string xorV4(uint16_t port, const std::string &ip) {
    std::string out = v4(port ^ 0x2112, ip);
    const uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
    for (int i = 0; i < 4; ++i) {
        out[4 + i] ^= cookie[i];
    }
    return out;
}

TEST(StunParse, Rows) {
    // Some sizes behind the rows: an IPv6 value needs 20 bytes but gets 8; the oversized attribute
    // claims 0x40 = 64 bytes where 8 follow; and a header length of 12 covers just the first
    // attribute, 4 + 8 bytes, so the XOR address with port 81 must stay unseen.
    struct Row {
        const char *name;
        std::string datagram;
        bool ok;
        std::string mapped; // "ip:port", or "" for none
        // nullptr means the log is not looked at for this row. It does not claim that nothing was
        // logged.
        const char *log;    // an error log line expected, or nullptr
    } rows[] = {
        {"realm of 5 skips 3 padding bytes",
         message(attr(STUN_ATTR_REALM, "realm") + attr(STUN_ATTR_MAPPED_ADDRESS, v4(1000, "198.51.100.9"))),
         true, "198.51.100.9:1000", nullptr},
        {"punch username of 5 has no padding",
         message(attr(STUN_ATTR_USERNAME, "abcde", false) +
                     attr(STUN_ATTR_MAPPED_ADDRESS, v4(7, "192.0.2.7")),
                 kHolePunchMagic),
         true, "192.0.2.7:7", nullptr},
        {"mapped then xor, same",
         message(attr(1, v4(5000, "203.0.113.1")) + attr(0x20, xorV4(5000, "203.0.113.1"))), true,
         "203.0.113.1:5000", nullptr},
        {"mapped rewritten, xor wins",
         message(attr(1, v4(5000, "192.0.2.2")) + attr(0x20, xorV4(6000, "203.0.113.1"))), true,
         "203.0.113.1:6000", "xor mapped_address error"},
        {"xor first, a later mapped does not override",
         message(attr(0x20, xorV4(6000, "203.0.113.1")) + attr(1, v4(5000, "192.0.2.2"))), true,
         "203.0.113.1:6000", "mapped_address error"},
        {"truncated address (IPv6 family in 8 bytes)", message(attr(1, unhex("00 02 13 88 01 02 03 04"))),
         false, "", "does not fit"},
        {"address attribute of 6 bytes", message(attr(1, unhex("00 01 13 88 01 02"))), false, "",
         "does not fit"},
        {"oversized attribute", message(unhex("00 01 00 40") + v4(1, "192.0.2.1")), false, "",
         "Parse stun attr failed"},
        {"family 3", message(attr(1, unhex("00 03 13 88 01 02 03 04"))), false, "", "Stun attr family:3"},
        {"short tail is ignored", message(attr(1, v4(80, "192.0.2.80")) + unhex("00 01 00")), true,
         "192.0.2.80:80", nullptr},
        {"body ends at the header's length",
         message(attr(1, v4(80, "192.0.2.80")) + attr(0x20, xorV4(81, "192.0.2.81")), kStunMagicCookie, 12),
         true, "192.0.2.80:80", nullptr},
        {"error code shorter than 4", message(attr(STUN_ATTR_ERROR_CODE, unhex("00 00 04"))), false, "",
         "too short"},
    };
    for (auto &row : rows) {
        // A new capture for each row keeps a line logged by one row from satisfying the next.
        testsupport::LogCapture logs;
        auto p = parse(row.datagram);
        // The header is sound in all of these rows, so a refusal has to come from the body stage.
        ASSERT_TRUE(p.header) << row.name;
        EXPECT_EQ(p.body, row.ok) << row.name;
        if (!row.mapped.empty()) {
            std::string ip;
            unsigned short port = 0;
            p.msg->getMappedAddress(ip, port);
            EXPECT_EQ(ip + ":" + std::to_string(port), row.mapped) << row.name;
        }
        if (row.log) {
            EXPECT_TRUE(logs.contains("error", row.log)) << row.name << "\n" << logs.lines();
        }
    }
    EXPECT_FALSE(parse(kRfc5769V4.substr(0, 19)).header);
}

// Random and mutated datagrams: the parser stays inside them and keeps its
// cursor and remaining count in step.
TEST(StunParse, ArbitraryBytesStayInBounds) {
    // Held for the whole loop, so thousands of malformed inputs do not flood the test output.
    testsupport::LogCapture logs; // the parser logs what it finds
    std::vector<std::string> seeds = {kRfc5769Request, kRfc5769V4, kRfc5769V6,
                                      message(attr(STUN_ATTR_USERNAME, "abcde", false), kHolePunchMagic)};
    for (uint32_t i = 0; i < 3000; ++i) {
        std::string d;
        if (i % 2 == 0) {
            d = testsupport::randomBytes(i % 97, i);
            // Random bytes would almost never hit the magic by chance. Writing the cookie at
            // offset 4 lets more of them get past the header check and into the attribute loop.
            // Inputs under 8 bytes have no room for it and stay as they are.
            if (d.size() >= 8) {
                d.replace(4, 4, unhex("21 12 a4 42"));
            }
        } else {
            d = seeds[i % seeds.size()];
            auto noise = testsupport::randomBytes(3, i);
            // One byte is overwritten at a random place and then 0 to 8 bytes are cut from the
            // end. The shortest seed has 29 bytes, so at least 21 remain and the size subtraction
            // cannot wrap. The casts to uint8_t keep the noise from being negative.
            d[static_cast<uint8_t>(noise[0]) % d.size()] = noise[1];
            d.resize(d.size() - static_cast<uint8_t>(noise[2]) % 9);
        }
        // The parser works on a mutable copy, which leaves d untouched for the decryption check
        // below.
        std::string copy = d;
        auto *begin = reinterpret_cast<unsigned char *>(copy.data());
        auto *cursor = begin;
        auto remaining = static_cast<unsigned int>(copy.size());
        StunMessage msg;
        if (msg.parseHeader(cursor, remaining)) {
            msg.parseBody(cursor, remaining);
        }
        // A cursor that moved in front of the buffer would fail here too, since the negative
        // difference becomes a huge size_t.
        ASSERT_LE(static_cast<size_t>(cursor - begin), copy.size());
        // Cursor and remaining must add up to the datagram's size after a refusal as well as after
        // success. Otherwise a later read could trust a count that reaches past the end.
        ASSERT_EQ(remaining, copy.size() - static_cast<size_t>(cursor - begin));
        EXPECT_FALSE(
            openHolePunch(std::string(32, 'k'), reinterpret_cast<const uint8_t *>(d.data()), d.size()));
    }
}

TEST(StunParse, ErrorCodeRealmNonceAndAddresses) {
    testsupport::LogCapture logs;
    // The class is the low three bits of its byte.
    auto p = parse(message(attr(STUN_ATTR_ERROR_CODE, unhex("00 00 fc 14") + "Stale Nonce") +
                           attr(STUN_ATTR_REALM, "example.org") + attr(STUN_ATTR_NONCE, "f//499k954d6OL34") +
                           attr(STUN_ATTR_SOURCE_ADDRESS, v4(3478, "198.51.100.1")) +
                           attr(STUN_ATTR_OTHER_ADDRESS, v4(3479, "198.51.100.2"))));
    ASSERT_TRUE(p.body);
    // The class byte 0xfc keeps only its low three bits, 4, and the number byte 0x14 is 20, so the
    // code is 4 * 100 + 20 = 420. Without the mask the upper bits would spoil it.
    EXPECT_EQ(p.msg->getErrorCode(), 420);
    EXPECT_TRUE(logs.contains("info", "Stun error code:420 reason:Stale Nonce"));
    EXPECT_EQ(p.msg->getRealm(), "example.org");
    EXPECT_EQ(p.msg->getNonce(), "f//499k954d6OL34");
    std::string ip;
    unsigned short port = 0;
    p.msg->getSourceAddress(ip, port);
    EXPECT_EQ(ip + ":" + std::to_string(port), "198.51.100.1:3478");
    // OTHER-ADDRESS is returned by the same getter as the older CHANGED-ADDRESS, which the second
    // message below uses on its own. Callers need not know which of the two a server sent.
    p.msg->getChangedAddress(ip, port);
    EXPECT_EQ(ip + ":" + std::to_string(port), "198.51.100.2:3479");

    auto c = parse(message(attr(STUN_ATTR_CHANGED_ADDRESS, v4(3479, "127.0.0.2"))));
    ASSERT_TRUE(c.body);
    c.msg->getChangedAddress(ip, port);
    EXPECT_EQ(ip + ":" + std::to_string(port), "127.0.0.2:3479");
}

TEST(StunRetransmit, NatRequestTimesOutAt1600AfterFiveTransmissions) {
    Fixture f;
    auto msg = f.make();
    uint64_t base = f.clock->now();
    msg->sendInitBingRequest();
    // Runs far past the expected timeout, so a stray extra transmission or a second report would
    // be caught.
    f.clock->advance(5000);
    // The gaps are 100, 100, 200, 400 and 800 ms. After the fifth transmission at 800 the message
    // still waits the last 800 ms for an answer, which puts the timeout at 1600.
    EXPECT_EQ(f.owner->sendTimes(base), (std::vector<uint64_t>{0, 100, 200, 400, 800}));
    ASSERT_EQ(f.owner->states.size(), 2u);
    EXPECT_EQ(f.owner->states[0].second, STUN_STATE_WAITING);
    EXPECT_EQ(f.owner->states[1], std::make_pair(base + 1600, STUN_STATE_TIMEOUT));
    // Every retransmission repeats the same bytes.
    for (auto &s : f.owner->sent) {
        EXPECT_EQ(s.bytes, f.owner->sent[0].bytes);
    }

    // The detector's change-IP probe: three transmissions, timed out at 400.
    Fixture g;
    auto change = g.make();
    // The maximum counts the first transmission too: 3 means one send and two repeats. The wait
    // after the third is 200 ms, so the timeout falls at 200 + 200 = 400.
    change->setMaxRetryCount(3);
    base = g.clock->now();
    change->sendChangeIpOrPortRequest(true, false);
    g.clock->advance(5000);
    EXPECT_EQ(g.owner->sendTimes(base), (std::vector<uint64_t>{0, 100, 200}));
    EXPECT_EQ(g.owner->states.back(), std::make_pair(base + 400, STUN_STATE_TIMEOUT));
}

TEST(StunRetransmit, HolePunchRequestMakesSixTransmissionsThenFallsSilent) {
    testsupport::LogCapture logs;
    Fixture f;
    auto msg = f.make();
    msg->setTTL(4);
    uint64_t base = f.clock->now();
    msg->sendHolePunchingRequest("sess", 0);
    // Stops one millisecond short of the end. The sixth transmission goes out at 1600, and the
    // wait after it would double to 1600 but is capped at 1000, which gives 2600.
    f.clock->advanceTo(base + 2599);
    EXPECT_EQ(f.owner->sendTimes(base), (std::vector<uint64_t>{0, 100, 200, 400, 800, 1600}));
    EXPECT_FALSE(logs.contains("info", "Hole punching timeout"));
    f.clock->advanceTo(base + 2600);
    EXPECT_TRUE(logs.contains("info", "Hole punching timeout, ttl:4  retry:6"));
    f.clock->advance(10000);
    EXPECT_EQ(f.owner->sent.size(), 6u);
    // Unlike a NAT request, an unanswered punch reports no timeout to its owner: the state stays
    // at waiting, and that is the single state callback. An owner that needs a deadline has to
    // keep its own.
    EXPECT_EQ(msg->getState(), STUN_STATE_WAITING);
    ASSERT_EQ(f.owner->states.size(), 1u);
    EXPECT_EQ(f.owner->sent[0].ttl, 4u);

    // With at most one transmission there is no timer at all.
    Fixture g;
    auto once = g.make();
    once->setMaxRetryCount(1);
    once->sendHolePunchingRequest("sess", 0);
    EXPECT_EQ(g.clock->pending(), 0u);
}

TEST(StunRetransmit, EverySendRestartsTheScheduleWithOneTimer) {
    Fixture f;
    auto msg = f.make();
    uint64_t base = f.clock->now();
    msg->sendInitBingRequest();
    f.clock->advanceTo(base + 450); // 0, 100, 200, 400 sent
    msg->sendInitBingRequest();     // again: a fresh count, one timer
    // The second send has to replace the pending step of the first, which was due at 800. If both
    // timers lived on, 800 would appear among the send times below.
    EXPECT_EQ(f.clock->pending(), 1u);
    f.clock->advance(5000);
    // After the restart the usual offsets are added to 450: 450, 550, 650, 850 and 1250. The
    // timeout moves likewise to 450 + 1600 = 2050.
    EXPECT_EQ(f.owner->sendTimes(base), (std::vector<uint64_t>{0, 100, 200, 400, 450, 550, 650, 850, 1250}));
    EXPECT_EQ(f.owner->states.back(), std::make_pair(base + 450 + 1600, STUN_STATE_TIMEOUT));
}

TEST(StunRetransmit, CompletionStopsRetransmissionAndReportsOnce) {
    Fixture f;
    auto msg = f.make();
    uint64_t base = f.clock->now();
    msg->sendInitBingRequest();
    f.clock->advanceTo(base + 150);
    // By now the request has gone out at 0 and again at 100. The result is 150 and not 50, so the
    // time is measured from the first transmission, not the latest repeat.
    EXPECT_EQ(msg->calcRTT(f.clock->now()), 150u);
    auto answer = parse(message(attr(0x20, xorV4(4000, "203.0.113.1")) + attr(5, v4(3479, "198.51.100.2"))));
    ASSERT_TRUE(answer.body);
    msg->onNatTraversalComplete(answer.msg);
    // A server may answer both the request and its repeat, so completion can arrive twice. The
    // second call must not produce another callback, which the count of two states below confirms.
    msg->onNatTraversalComplete(answer.msg);
    f.clock->advance(5000);
    // Just the sends at 0 and 100 remain. The step due at 200 was cancelled by the completion.
    EXPECT_EQ(f.owner->sent.size(), 2u);
    ASSERT_EQ(f.owner->states.size(), 2u);
    EXPECT_EQ(f.owner->states[1].second, STUN_STATE_COMPLETED);
    EXPECT_EQ(f.owner->last.mapped_ip, "203.0.113.1");
    EXPECT_EQ(f.owner->last.mapped_port, 4000);
    EXPECT_EQ(f.owner->last.changed_ip, "198.51.100.2");
    EXPECT_EQ(f.owner->last.changed_port, 3479);

    auto punch = f.make();
    punch->sendHolePunchingRequest("sid", 0);
    punch->onHolePunchingComplete("attempt-7");
    // The owner is told the id passed to onHolePunchingComplete, not the "sid" that was sent with
    // the request.
    EXPECT_EQ(f.owner->last.session_id, "attempt-7");
    EXPECT_EQ(f.clock->pending(), 0u);
}

TEST(StunRetransmit, OwnerGoneAndNeverSent) {
    testsupport::LogCapture logs;
    Fixture f;
    auto msg = f.make();
    // Before the first send there is no start time to measure from, so the result is 0 and not the
    // clock value.
    EXPECT_EQ(msg->calcRTT(12345), 0u);
    msg->sendInitBingRequest();
    // This drops the owner while a retransmission is still due. The message must not keep its
    // owner alive, so the next step finds it gone and ends the schedule.
    f.owner.reset();
    f.clock->advance(5000); // the steps stop silently
    // With no owner there is nobody to hand the packet to, so each kind of send returns -1. The
    // null transaction id in the response call is acceptable here because that call fails as well.
    EXPECT_EQ(msg->sendInitBingRequest(), -1);
    EXPECT_EQ(msg->sendHolePunchingRequest("x", 0), -1);
    EXPECT_EQ(msg->sendHolePunchingResponse("x", nullptr, 0), -1);
    msg->onHolePunchingComplete("x");
    EXPECT_TRUE(logs.contains("error", "stun interface was empty!!!"));

    // A destroyed message leaves no step behind.
    Fixture g;
    auto gone = g.make();
    gone->sendInitBingRequest();
    // Releasing the last reference must stop the pending timer or make it harmless. The one
    // recorded send is the immediate one from before.
    gone.reset();
    g.clock->advance(5000);
    EXPECT_EQ(g.owner->sent.size(), 1u);
}

TEST(StunRetransmit, DelayCapsAtOneSecond) {
    // The delay is timeout * 2^(n - 1), capped at 1000: 100 with n = 4 gives 800, while n = 5
    // would give 1600 and becomes 1000. The large rows guard against overflow: 1 with n = 33 means
    // a shift by 32, which in 32-bit arithmetic would be undefined, and a product that wrapped
    // could slip under the cap.
    struct Row {
        uint32_t timeout, n;
        uint64_t delay;
    } rows[] = {{100, 1, 100},         {100, 2, 200}, {100, 4, 800}, {100, 5, 1000}, {100, 40, 1000},
                {0xFFFFFFFF, 1, 1000}, {1, 32, 1000}, {1, 33, 1000}, {3, 2, 6}};
    for (auto &row : rows) {
        EXPECT_EQ(StunMessage::retryDelay(row.timeout, row.n), row.delay) << row.timeout << " " << row.n;
    }
}

} // namespace
