/*
 * Drives the WebSocket frame codec in both directions and compares the outcome with known bytes.
 * Recorder derives from the splitter and turns its callbacks into lists of frames, events, errors
 * and encoded buffers. Wire bytes, mostly written as hex, go through feed, which cuts them at
 * chosen offsets so that one input can arrive whole, byte by byte or in random pieces. A splitter
 * keeps its decoding state between calls, so each split gets a new Recorder. The round trips join
 * the output of one Recorder and decode it with another.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Http/WebSocketSplitter.h"
#include "LogCapture.h"
#include "TestSupport.h"

using p2sp::WebSocketHeader;
using p2sp::WebSocketSplitter;

namespace {

// Spaces are skipped one at a time and digits are then taken in pairs, so a space may stand only
// between whole bytes. The i + 1 bound drops a single digit left at the end.
std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable has to be unsigned: a plain char holding 0x81 can be negative, and c >> 4
    // would then index before the start of digits.
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

struct Frame {
    int opcode;
    bool fin;
    std::string payload;
    bool operator==(const Frame &) const = default;
};

// Gives the payload's length in place of its bytes, so a failed comparison of a 64 KiB frame stays
// readable.
std::ostream &operator<<(std::ostream &os, const Frame &f) {
    return os << "{op " << f.opcode << " fin " << f.fin << " len " << f.payload.size() << "}";
}

struct DecodeError {
    uint16_t code;
    std::string reason;
};

// Records every decode event and keeps every encoded buffer.
class Recorder : public WebSocketSplitter {
public:
    bool traceEvents = true;         // off for large payloads
    std::vector<std::string> events; // "H<op>,<fin>,<len>", "P<len>@<recved>", "C"
    std::vector<Frame> frames;       // completed frames
    std::vector<DecodeError> errors;
    std::vector<toolkit::Buffer::Ptr> sent;

    std::string sentBytes() const {
        std::string out;
        for (auto &b : sent) {
            out += b->toString();
        }
        return out;
    }

protected:
    void onWebSocketDecodeHeader(const WebSocketHeader &header) override {
        // The header handed to the callbacks must be the splitter's own base object and not a
        // copy. This is also why a test can read r.mask after decoding.
        EXPECT_EQ(&header, static_cast<const WebSocketHeader *>(this));
        if (traceEvents) {
            events.push_back("H" + std::to_string(header.opcode) + "," + std::to_string(header.fin) + "," +
                             std::to_string(header.payload_len));
        }
        // Starts a new frame. Payload pieces gather in m_current until the complete event moves it
        // to frames, so a frame that is cut short by an error never appears in that list.
        m_current = Frame{header.opcode, header.fin, {}};
        m_current.payload.reserve(header.payload_len);
    }
    void onWebSocketDecodePayload(const WebSocketHeader &, const uint8_t *data, size_t len,
                                  size_t recved) override {
        if (traceEvents) {
            events.push_back("P" + std::to_string(len) + "@" + std::to_string(recved));
        }
        m_current.payload.append(reinterpret_cast<const char *>(data), len);
        // recved is the running total with this piece included, so it has to match what has been
        // gathered so far.
        EXPECT_EQ(recved, m_current.payload.size());
    }
    void onWebSocketDecodeComplete(const WebSocketHeader &header) override {
        if (traceEvents) {
            events.push_back("C");
        }
        // The size has to be compared before the move below, which leaves the payload of m_current
        // unspecified. The next header event assigns a whole new Frame, so the moved-from state is
        // not reused.
        EXPECT_EQ(m_current.payload.size(), header.payload_len);
        frames.push_back(std::move(m_current));
    }
    void onWebSocketEncodeData(toolkit::Buffer::Ptr buffer) override { sent.push_back(std::move(buffer)); }
    void onWebSocketDecodeError(const WebSocketHeader &, uint16_t code, const std::string &reason) override {
        errors.push_back({code, reason});
    }

private:
    Frame m_current{};
};

// Feeds bytes in pieces cut at the given offsets, each piece from its own heap
// copy so a read past it is caught by the sanitizers.
void feed(WebSocketSplitter &splitter, const std::string &bytes, const std::vector<size_t> &cuts) {
    // The cuts must rise and stay within the input. The last call delivers whatever remains, so an
    // empty list feeds everything in one piece.
    size_t from = 0;
    auto one = [&](size_t to) {
        std::vector<uint8_t> piece(bytes.begin() + from, bytes.begin() + to);
        // decode unmasks in the memory it is given. Working on the copy leaves the caller's string
        // as it was, so the same wire bytes can be fed again with other cuts.
        splitter.decode(piece.data(), piece.size());
        from = to;
    };
    for (size_t cut : cuts) {
        one(cut);
    }
    one(bytes.size());
}

// Gives the offsets 1 to n - 1; feed's closing call delivers the last byte. Seven bytes make six
// cuts and seven pieces, and an n of 0 or 1 makes none.
std::vector<size_t> everyByte(size_t n) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i) {
        cuts.push_back(i);
    }
    return cuts;
}

// Each step is 1 to max_piece bytes long, so the offsets strictly rise, and a step that reaches n
// ends the list. The sequence depends only on the seed, so a failing split can be repeated.
std::vector<size_t> randomCuts(size_t n, uint32_t seed, size_t max_piece = 64) {
    std::mt19937 rng(seed);
    std::vector<size_t> cuts;
    for (size_t at = 0; n > 0;) {
        at += 1 + rng() % max_piece;
        if (at >= n) {
            break;
        }
        cuts.push_back(at);
    }
    return cuts;
}

const std::string kHello = "Hello";

// RFC 6455 section 5.7, plus frames in one input and empty frames.
struct DecodeCase {
    // Becomes part of the generated test name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char *name;
    std::string wire;
    std::vector<Frame> frames;
};

std::vector<DecodeCase> decodeCases() {
    // The same string goes into the wire bytes and the expected frame, so its content does not
    // matter. The sizes do: 256 is written in the 16-bit length form as 01 00, and 65536 is the
    // first length that needs the 64-bit form.
    std::string b256 = testsupport::randomBytes(256, 1);
    std::string b64k = testsupport::randomBytes(65536, 2);
    // The masked rows XOR the payload with the key 37 fa 21 3d in a cycle: 7f ^ 37 = 48 ('H'), and
    // the fifth byte uses 37 again, 58 ^ 37 = 6f ('o'). Fragments are expected one by one and not
    // joined into a message, so a continuation shows up as a frame with opcode 0.
    return {
        {"unmasked_text", unhex("81 05 48 65 6c 6c 6f"), {{1, true, kHello}}},
        {"masked_text", unhex("81 85 37 fa 21 3d 7f 9f 4d 51 58"), {{1, true, kHello}}},
        {"fragmented_text", unhex("01 03 48 65 6c 80 02 6c 6f"), {{1, false, "Hel"}, {0, true, "lo"}}},
        {"ping_and_masked_pong",
         unhex("89 05 48 65 6c 6c 6f 8a 85 37 fa 21 3d 7f 9f 4d 51 58"),
         {{9, true, kHello}, {10, true, kHello}}},
        {"binary_256", unhex("82 7e 01 00") + b256, {{2, true, b256}}},
        {"binary_64k", unhex("82 7f 00 00 00 00 00 01 00 00") + b64k, {{2, true, b64k}}},
        {"empty_ping_then_text", unhex("89 00 81 05 48 65 6c 6c 6f"), {{9, true, ""}, {1, true, kHello}}},
        {"control_inside_fragments",
         unhex("01 03 48 65 6c 89 00 80 02 6c 6f"),
         {{1, false, "Hel"}, {9, true, ""}, {0, true, "lo"}}},
        {"empty_text_masked", unhex("81 80 01 02 03 04"), {{1, true, ""}}},
        {"ping_125_is_the_largest_control",
         unhex("89 7d") + std::string(125, 'p'),
         {{9, true, std::string(125, 'p')}}},
    };
}

void PrintTo(const DecodeCase &c, std::ostream *os) {
    *os << c.name;
}

class DecodeVectors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeVectors, SameFramesInEverySplit) {
    const auto &c = GetParam();
    std::vector<std::pair<std::string, std::vector<size_t>>> splits = {
        {"whole", {}},
        {"byte by byte", everyByte(c.wire.size())},
    };
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        // Odd seeds cut pieces of at most 7 bytes, which often end inside a header. Even seeds
        // allow up to 300, enough for a header and its payload, or several small frames, in one
        // piece.
        splits.push_back(
            {"random " + std::to_string(seed), randomCuts(c.wire.size(), seed, seed % 2 ? 7 : 300)});
    }
    for (auto &[label, cuts] : splits) {
        SCOPED_TRACE(label);
        Recorder r;
        feed(r, c.wire, cuts);
        EXPECT_EQ(r.frames, c.frames);
        EXPECT_TRUE(r.errors.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc6455, DecodeVectors, ::testing::ValuesIn(decodeCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WebSocketDecode, HelloEventsWholeAndByteByByte) {
    std::string wire = unhex("81 05 48 65 6c 6c 6f");
    Recorder whole;
    feed(whole, wire, {});
    // Payload is passed on as it arrives and is not held back until the frame is complete, so one
    // input gives a single P event.
    EXPECT_EQ(whole.events, (std::vector<std::string>{"H1,1,5", "P5@5", "C"}));

    Recorder bytes;
    feed(bytes, wire, everyByte(wire.size()));
    // The first of the seven bytes produces no event, as the header is not complete until the
    // second. The five payload bytes then come out one at a time.
    EXPECT_EQ(bytes.events,
              (std::vector<std::string>{"H1,1,5", "P1@1", "P1@2", "P1@3", "P1@4", "P1@5", "C"}));
}

TEST(WebSocketDecode, UnmasksInPlaceAndCarriesMaskPositionAcrossPieces) {
    std::string wire = unhex("81 85 37 fa 21 3d 7f 9f 4d 51 58");
    std::vector<uint8_t> buf(wire.begin(), wire.end());
    Recorder r;
    r.decode(buf.data(), buf.size());
    // Two header bytes and four key bytes come first, so the payload starts at offset 6. The
    // caller's own buffer now holds the clear text.
    EXPECT_EQ(std::string(buf.begin() + 6, buf.end()), kHello);
    ASSERT_EQ(r.frames.size(), 1u);
    // Unmasking must leave the key as it was received, not rotated, even though five payload bytes
    // have moved the position in it past one full cycle.
    EXPECT_EQ(r.mask, (std::vector<uint8_t>{0x37, 0xfa, 0x21, 0x3d}));

    // Header in one piece, payload cut at 1 and 3: the key position carries on.
    Recorder split;
    // These cuts make payload pieces of 1, 3 and 1 bytes. The last one is payload byte 4 and so
    // needs key byte 4 % 4 = 0; a position restarted or miscounted at either cut would garble the
    // text.
    feed(split, wire, {6, 7, 10});
    EXPECT_EQ(split.events, (std::vector<std::string>{"H1,1,5", "P1@1", "P3@4", "P1@5", "C"}));
    EXPECT_EQ(split.frames, (std::vector<Frame>{{1, true, kHello}}));
}

TEST(WebSocketDecode, PayloadAfterKeptHeaderIsUnmaskedInCallersBytes) {
    // The header arrives in two pieces; the second also carries the payload,
    // which must be decoded where it lies, not from a copy.
    std::string wire = unhex("81 85 37 fa 21 3d 7f 9f 4d 51 58");
    Recorder r;
    std::vector<uint8_t> first(wire.begin(), wire.begin() + 3);
    std::vector<uint8_t> rest(wire.begin() + 3, wire.end());
    r.decode(first.data(), first.size());
    // Three bytes hold the two fixed header bytes and only one byte of the key, so the header
    // cannot be reported yet.
    EXPECT_TRUE(r.events.empty());
    r.decode(rest.data(), rest.size());
    // rest opens with the other three key bytes, so the payload starts at its offset 3.
    EXPECT_EQ(std::string(rest.begin() + 3, rest.end()), kHello);
    EXPECT_EQ(r.events, (std::vector<std::string>{"H1,1,5", "P5@5", "C"}));
}

// Encoding: the RFC vectors and each length form.
struct EncodeCase {
    const char *name;
    WebSocketHeader::Type opcode;
    bool fin;
    bool masked;
    size_t len;
    std::string head; // expected header bytes, hex
};

void PrintTo(const EncodeCase &c, std::ostream *os) {
    *os << c.name;
}

class EncodeForms : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeForms, HeaderBytes) {
    const auto &c = GetParam();
    WebSocketHeader h;
    h.fin = c.fin;
    h.opcode = c.opcode;
    h.mask_flag = c.masked;
    // A new header carries a random key, so a fixed one is needed to compare header bytes exactly.
    h.mask = {0x37, 0xfa, 0x21, 0x3d};
    h.payload_len = 999; // not read by the encoder
    auto payload = std::make_shared<toolkit::BufferLikeString>(std::string(c.len, 'x'));
    Recorder r;
    // An empty payload is passed as a null buffer and yields the header alone. Otherwise the
    // header and the payload leave as two separate buffers, in that order.
    r.encode(h, c.len ? payload : nullptr);
    ASSERT_EQ(r.sent.size(), c.len ? 2u : 1u);
    EXPECT_EQ(hex(r.sent[0]->toString()), c.head);
    if (c.len) {
        EXPECT_EQ(r.sent[1]->size(), c.len);
    }
}

// The lengths lie on both sides of each change of form: 125 still fits the 7-bit field, 126 needs
// 7e and two bytes, 65535 is the last that fits those, and 65536 needs 7f and eight bytes. Masking
// adds 80 to the second byte, turning 7f into ff and an empty frame's 00 into 80, and puts the key
// at the end of the header.
INSTANTIATE_TEST_SUITE_P(
    Lengths, EncodeForms,
    ::testing::Values(EncodeCase{"empty", WebSocketHeader::PING, true, false, 0, "89 00"},
                      EncodeCase{"empty_masked", WebSocketHeader::CLOSE, true, true, 0, "88 80 37 fa 21 3d"},
                      EncodeCase{"len125", WebSocketHeader::TEXT, true, false, 125, "81 7d"},
                      EncodeCase{"len126", WebSocketHeader::TEXT, true, false, 126, "81 7e 00 7e"},
                      EncodeCase{"len256", WebSocketHeader::BINARY, true, false, 256, "82 7e 01 00"},
                      EncodeCase{"len65535", WebSocketHeader::BINARY, false, false, 65535, "02 7e ff ff"},
                      EncodeCase{"len65536", WebSocketHeader::BINARY, true, false, 65536,
                                 "82 7f 00 00 00 00 00 01 00 00"},
                      EncodeCase{"len65536_masked", WebSocketHeader::BINARY, true, true, 65536,
                                 "82 ff 00 00 00 00 00 01 00 00 37 fa 21 3d"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WebSocketEncode, RfcMaskedHelloAndCallersBufferUnchanged) {
    WebSocketHeader h;
    h.fin = true;
    h.opcode = WebSocketHeader::TEXT;
    h.mask_flag = true;
    h.mask = {0x37, 0xfa, 0x21, 0x3d};
    auto payload = std::make_shared<toolkit::BufferLikeString>(kHello);
    Recorder r;
    r.encode(h, payload);
    EXPECT_EQ(hex(r.sentBytes()), "81 85 37 fa 21 3d 7f 9f 4d 51 58");
    EXPECT_EQ(payload->toString(), kHello);
    // Buffers are held by shared pointers, so masking in place would change the text for every
    // other holder. The masked payload must therefore travel in a buffer of its own.
    EXPECT_NE(r.sent.back(), payload);

    // Unmasked, the caller's buffer itself is sent.
    h.mask_flag = false;
    Recorder plain;
    plain.encode(h, payload);
    EXPECT_EQ(hex(plain.sentBytes()), "81 05 48 65 6c 6c 6f");
    EXPECT_EQ(plain.sent.back(), payload);
}

TEST(WebSocketEncode, ShortMaskSendsUnmaskedAndReservedBitsAreEncoded) {
    WebSocketHeader h;
    h.fin = true;
    h.reserved = 0x5;
    h.opcode = WebSocketHeader::TEXT;
    h.mask_flag = true;
    // A key of three bytes cannot be used, so the encoder has to clear the mask bit as well as
    // leave the payload plain. With the bit set, the receiver would take the first four payload
    // bytes for the key.
    h.mask = {1, 2, 3};
    Recorder r;
    r.encode(h, std::make_shared<toolkit::BufferLikeString>(kHello));
    // The first byte is 80 for fin, 5 << 4 = 50 for the reserved bits and 01 for text, together
    // d1.
    EXPECT_EQ(hex(r.sentBytes()), "d1 05 48 65 6c 6c 6f");
}

TEST(WebSocketHeader, FreshRandomKeys) {
    std::vector<std::vector<uint8_t>> keys;
    for (int i = 0; i < 8; ++i) {
        WebSocketHeader h;
        // The default constructor already supplies a full key. The round trips below depend on
        // that, as they set mask_flag without setting mask.
        ASSERT_EQ(h.mask.size(), 4u);
        keys.push_back(h.mask);
    }
    // Eight equal 32-bit random keys would mean the key is not fresh.
    bool allSame = true;
    for (auto &k : keys) {
        allSame = allSame && k == keys[0];
    }
    EXPECT_FALSE(allSame);
}

// Round trips of every length form, masked and unmasked, in random splits.
class RoundTrip : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(RoundTrip, EncodeThenDecode) {
    auto [len, masked] = GetParam();
    std::string data = testsupport::randomBytes(len, static_cast<uint32_t>(len + masked));
    auto payload = std::make_shared<toolkit::BufferLikeString>(data);

    Recorder enc;
    WebSocketHeader h;
    h.fin = true;
    h.opcode = WebSocketHeader::BINARY;
    h.mask_flag = masked;
    enc.encode(h, payload);
    EXPECT_EQ(payload->toString(), data) << "caller's buffer was changed";
    // Follow with a small frame to check the stream stays in step.
    WebSocketHeader ping;
    ping.fin = true;
    ping.opcode = WebSocketHeader::PING;
    ping.mask_flag = masked;
    enc.encode(ping, std::make_shared<toolkit::BufferLikeString>(std::string("p")));
    // Joins the header and payload buffers of both frames in the order they were emitted, which
    // makes one continuous stream.
    std::string wire = enc.sentBytes();
    // The empty payload has to be left out, because searching for an empty string succeeds at
    // offset 0.
    if (masked && len >= 4) {
        EXPECT_EQ(wire.find(data.substr(0, 16)), std::string::npos) << "payload left unmasked";
    }

    std::vector<std::vector<size_t>> splits = {{}, randomCuts(wire.size(), 7, 70000)};
    // With pieces of three bytes on average, the 10 MB payload would take more than three million
    // decode calls, so it is tested only whole and in large pieces.
    if (wire.size() < 200000) {
        splits.push_back(randomCuts(wire.size(), 8, 5));
    }
    for (auto &cuts : splits) {
        Recorder dec;
        dec.traceEvents = false;
        feed(dec, wire, cuts);
        ASSERT_EQ(dec.frames.size(), 2u);
        EXPECT_TRUE(dec.frames[0] == (Frame{2, true, data}));
        EXPECT_EQ(dec.frames[1], (Frame{9, true, "p"}));
        EXPECT_TRUE(dec.errors.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RoundTrip,
                         ::testing::Combine(::testing::Values(0, 125, 126, 65535, 65536, 10 * 1000 * 1000),
                                            ::testing::Bool()));

// Frames a peer may not send: one error with a close code, then nothing more
// is decoded from the stream, in whatever split.
struct BadCase {
    const char *name;
    std::string wire;    // the bad frame, possibly after good ones
    size_t framesBefore; // frames completed before it
    // RFC 6455 close code: 1002 for a protocol error, 1009 for a message that is too big.
    uint16_t code;
    const char *reasonPart; // expected in the reason text
};

void PrintTo(const BadCase &c, std::ostream *os) {
    *os << c.name;
}

class BadFrames : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFrames, ReportedOnceThenStreamStops) {
    const auto &c = GetParam();
    // A valid frame follows the bad one. If the decoder picked up the stream again, that frame
    // would raise the count above framesBefore.
    std::string wire = c.wire + unhex("81 05 48 65 6c 6c 6f");
    for (auto cuts : {std::vector<size_t>{}, everyByte(wire.size()), randomCuts(wire.size(), 3, 4)}) {
        Recorder r;
        // The table's lengths are chosen around these two limits: 03 e9 is 1001, one more than a
        // frame may hold, while 1000 + 500 + 1 exceeds the message limit with no single frame too
        // big.
        r.setMaxFrameSize(1000);
        r.setMaxMessageSize(1500);
        feed(r, wire, cuts);
        EXPECT_EQ(r.frames.size(), c.framesBefore);
        // In the split cases feed goes on calling decode after the failure, and none of those
        // calls may report a second error.
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].code, c.code);
        EXPECT_NE(r.errors[0].reason.find(c.reasonPart), std::string::npos) << r.errors[0].reason;

        // Later input is ignored, even a valid frame.
        std::string more = unhex("81 01 41");
        std::vector<uint8_t> buf(more.begin(), more.end());
        r.decode(buf.data(), buf.size());
        EXPECT_EQ(r.frames.size(), c.framesBefore);
        EXPECT_EQ(r.errors.size(), 1u);
    }
}

// Builds a header in the 64-bit length form: 127 marks the form, and the shifts from 56 down to 0
// write the length with its highest byte first. A length of 0x4000001 becomes 00 00 00 00 04 00 00
// 01. No payload is added, so a huge length can be announced cheaply.
std::string frameHead(const char *first, uint64_t len) {
    std::string out = unhex(first);
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((len >> shift) & 0xFF));
    }
    return out;
}

// An opening fragment counts as a completed frame, so message_inside_message expects one frame
// before the error. Size limits apply to the announced length: frame_over_limit_masked and
// huge_64bit_length carry no payload of their own and must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Peer, BadFrames,
    ::testing::Values(
        BadCase{"rsv1", unhex("c1 01 41"), 0, 1002, "reserved bits"},
        BadCase{"rsv3_after_good", unhex("81 01 41 91 01 41"), 1, 1002, "reserved bits"},
        BadCase{"data_opcode_3", unhex("83 00"), 0, 1002, "reserved opcode: 3"},
        BadCase{"control_opcode_11", unhex("8b 00"), 0, 1002, "reserved opcode: 11"},
        BadCase{"length_top_bit", frameHead("82", 0x8000000000000000ULL), 0, 1002, "top bit"},
        BadCase{"control_126", unhex("89 7e 00 7e") + std::string(126, 'x'), 0, 1002,
                "control frame too long"},
        BadCase{"fragmented_ping", unhex("09 00"), 0, 1002, "fragmented"},
        BadCase{"stray_continuation", unhex("80 01 41"), 0, 1002, "continuation"},
        BadCase{"message_inside_message", unhex("01 01 41 82 01 42"), 1, 1002, "inside a fragmented"},
        BadCase{"frame_over_limit", unhex("82 7e 03 e9") + std::string(1001, 'x'), 0, 1009, "frame too big"},
        BadCase{"frame_over_limit_masked", unhex("82 fe 03 e9 01 02 03 04"), 0, 1009, "frame too big"},
        BadCase{"huge_64bit_length", frameHead("82", 0x7fffffffffffffffULL), 0, 1009, "frame too big"},
        // 1000 + 500 fits the message limit of 1500, one byte more does not.
        BadCase{"message_over_limit",
                unhex("02 7e 03 e8") + std::string(1000, 'a') + unhex("00 7e 01 f4") + std::string(500, 'b') +
                    unhex("80 01 63"),
                2, 1009, "message too big"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WebSocketLimits, ExactlyAtTheLimitsIsAccepted) {
    Recorder r;
    r.traceEvents = false;
    r.setMaxFrameSize(1000);
    r.setMaxMessageSize(1500);
    // The two fragments add up to exactly 1500 bytes, with an empty ping between them that must
    // not end the message. The last frame opens a new message of 1000 bytes and passes only if the
    // count starts again, since 2500 would be too much.
    std::string wire = unhex("02 7e 03 e8") + std::string(1000, 'a') + unhex("89 00") + unhex("80 7e 01 f4") +
                       std::string(500, 'b') + unhex("82 7e 03 e8") + std::string(1000, 'c');
    feed(r, wire, randomCuts(wire.size(), 5, 100));
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.frames.size(), 4u);
    EXPECT_EQ(r.frames[3], (Frame{2, true, std::string(1000, 'c')}));
}

TEST(WebSocketLimits, DefaultsAndLoweringMidMessage) {
    Recorder r;
    EXPECT_EQ(r.maxFrameSize(), 64u * 1024 * 1024);
    EXPECT_EQ(r.maxMessageSize(), 64u * 1024 * 1024);

    // A header announcing one byte past the default limit is refused before
    // any payload arrives.
    Recorder big;
    std::string head = frameHead("82", 64ULL * 1024 * 1024 + 1);
    feed(big, head, {});
    ASSERT_EQ(big.errors.size(), 1u);
    EXPECT_EQ(big.errors[0].code, 1009);
    // Not even a header event may come, so the size check has to precede that callback. Code that
    // reserves memory from payload_len, as Recorder does, then never sees the refused length.
    EXPECT_TRUE(big.events.empty());

    // A limit lowered below what the open message already holds.
    Recorder low;
    std::string first = unhex("01 03 48 65 6c");
    feed(low, first, {});
    // The open message already holds 3 bytes. Room computed as 2 - 3 in unsigned arithmetic would
    // wrap to a huge number, so this order of calls must still end in 1009.
    low.setMaxMessageSize(2);
    feed(low, unhex("80 02 6c 6f"), {});
    EXPECT_EQ(low.frames.size(), 1u);
    ASSERT_EQ(low.errors.size(), 1u);
    EXPECT_EQ(low.errors[0].code, 1009);
}

TEST(WebSocketDecodeError, BaseLogsAWarning) {
    testsupport::LogCapture log;
    // A plain splitter is used because Recorder overrides onWebSocketDecodeError, which would keep
    // the base version from running.
    WebSocketSplitter s;
    std::string wire = unhex("c1 00");
    std::vector<uint8_t> buf(wire.begin(), wire.end());
    s.decode(buf.data(), buf.size());
    EXPECT_NE(log.lines().find("close code 1002"), std::string::npos) << log.lines();
}

TEST(WebSocketClosePayload, CodeAndReasonCutOnCharacterBoundary) {
    // The code takes two bytes, high byte first: 3 * 256 + 241 = 1009. Without a reason nothing
    // follows it.
    EXPECT_EQ(hex(p2sp::makeWebSocketClosePayload(1009)), "03 f1");
    EXPECT_EQ(p2sp::makeWebSocketClosePayload(1000, "bye"), unhex("03 e8") + "bye");
    // 61 two-byte characters (122 bytes) and one more: the last is dropped
    // whole rather than cut at byte 123.
    std::string reason;
    // A control frame holds at most 125 bytes, and the code takes two of them, leaving 123 for the
    // reason. These 62 characters take 124 bytes, so the limit falls in the middle of the last
    // one.
    for (int i = 0; i < 62; ++i) {
        reason += "\xc3\xa9";
    }
    auto out = p2sp::makeWebSocketClosePayload(1002, reason);
    EXPECT_EQ(out.size(), 2u + 122u);
    EXPECT_EQ(out.substr(2), reason.substr(0, 122));
}

} // namespace
