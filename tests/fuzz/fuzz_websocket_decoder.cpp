// Feeds arbitrary bytes to the WebSocket frame decoder once whole and once in
// pieces of pseudo-random sizes, each piece in its own exact-size allocation
// so any access past the caller's bytes is caught. Both runs must report the
// same frames and the same error. Every decoded frame is then encoded again
// (masked) and decoded by a fresh decoder, which must give it back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Http/WebSocketSplitter.h"

namespace {

struct Frame {
    int opcode;
    bool fin;
    std::string payload;
    bool operator==(const Frame &) const = default;
};

struct Result {
    std::vector<Frame> frames;
    int error = 0;
    bool operator==(const Result &) const = default;
};

class Decoder : public p2sp::WebSocketSplitter {
public:
    Result result;
    std::string wire;

protected:
    void onWebSocketDecodeHeader(const p2sp::WebSocketHeader &header) override {
        if (m_open) {
            abort(); // a header inside a frame
        }
        m_open = true;
        m_current = Frame{header.opcode, header.fin, {}};
    }
    void onWebSocketDecodePayload(const p2sp::WebSocketHeader &header, const uint8_t *data, size_t len,
                                  size_t recved) override {
        m_current.payload.append(reinterpret_cast<const char *>(data), len);
        if (!m_open || len == 0 || recved != m_current.payload.size() || recved > header.payload_len) {
            abort();
        }
    }
    void onWebSocketDecodeComplete(const p2sp::WebSocketHeader &header) override {
        if (!m_open || m_current.payload.size() != header.payload_len) {
            abort();
        }
        m_open = false;
        result.frames.push_back(std::move(m_current));
    }
    void onWebSocketEncodeData(toolkit::Buffer::Ptr buffer) override {
        wire.append(buffer->data(), buffer->size());
    }
    void onWebSocketDecodeError(const p2sp::WebSocketHeader &, uint16_t code, const std::string &) override {
        if (result.error) {
            abort(); // reported twice
        }
        result.error = code;
    }

private:
    bool m_open = false;
    Frame m_current{};
};

constexpr uint64_t kFrameLimit = 1 << 16;
constexpr uint64_t kMessageLimit = 1 << 17;

Result run(const uint8_t *data, size_t size, uint32_t seed) {
    Decoder decoder;
    decoder.setMaxFrameSize(kFrameLimit);
    decoder.setMaxMessageSize(kMessageLimit);
    size_t from = 0;
    while (from < size) {
        size_t n = size - from;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<size_t>(n, (seed >> 16) % 32 + 1);
        }
        std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
        memcpy(piece.get(), data + from, n);
        from += n;
        decoder.decode(piece.get(), n);
    }
    return decoder.result;
}

void reencode(const Result &decoded) {
    Decoder encoder;
    for (const auto &f : decoded.frames) {
        p2sp::WebSocketHeader header;
        header.fin = f.fin;
        header.opcode = static_cast<p2sp::WebSocketHeader::Type>(f.opcode);
        header.mask_flag = true;
        auto payload = std::make_shared<toolkit::BufferLikeString>(f.payload);
        encoder.encode(header, payload);
        if (payload->toString() != f.payload) {
            abort(); // the caller's buffer was masked
        }
    }
    Decoder again;
    again.setMaxFrameSize(kFrameLimit);
    again.setMaxMessageSize(kMessageLimit);
    std::vector<uint8_t> bytes(encoder.wire.begin(), encoder.wire.end());
    again.decode(bytes.data(), bytes.size());
    if (again.result.error || again.result.frames != decoded.frames) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t seed = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        seed = (seed ^ data[i]) * 16777619u;
    }
    Result whole = run(data, size, 0);
    if (!(whole == run(data, size, seed | 1))) {
        abort();
    }
    reencode(whole);
    return 0;
}
