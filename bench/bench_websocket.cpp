// WebSocket frame encode and decode throughput, masked (client to server) and
// unmasked (server to client), for a small, a medium and a large payload.
#include "Http/WebSocketSplitter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Counts what it sees and keeps nothing.
class Sink : public p2sp::WebSocketSplitter {
public:
    size_t bytes = 0;
    std::string wire;
    bool keep = false;

protected:
    void onWebSocketDecodePayload(const p2sp::WebSocketHeader &, const uint8_t *data, size_t len,
                                  size_t) override {
        benchmark::DoNotOptimize(data);
        bytes += len;
    }
    void onWebSocketEncodeData(toolkit::Buffer::Ptr buffer) override {
        bytes += buffer->size();
        if (keep) {
            wire.append(buffer->data(), buffer->size());
        }
    }
};

p2sp::WebSocketHeader dataHeader(bool masked) {
    p2sp::WebSocketHeader h;
    h.fin = true;
    h.opcode = p2sp::WebSocketHeader::BINARY;
    h.mask_flag = masked;
    return h;
}

void BM_Encode(benchmark::State &state) {
    size_t len = static_cast<size_t>(state.range(0));
    bool masked = state.range(1) != 0;
    auto payload = std::make_shared<toolkit::BufferLikeString>(std::string(len, 'x'));
    auto h = dataHeader(masked);
    Sink sink;
    for (auto _ : state) {
        sink.encode(h, payload);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_Encode)->ArgsProduct({{125, 64 * 1024, 1024 * 1024}, {0, 1}})->ArgNames({"len", "masked"});

// Decodes a stream of back-to-back frames fed in 64 KiB reads, as a socket
// would deliver it. Masked frames are unmasked in place, so each masked pass
// works on a fresh copy of the stream (the copy is outside the timing).
void BM_Decode(benchmark::State &state) {
    size_t len = static_cast<size_t>(state.range(0));
    bool masked = state.range(1) != 0;
    Sink enc;
    enc.keep = true;
    auto payload = std::make_shared<toolkit::BufferLikeString>(std::string(len, 'x'));
    size_t frames = std::max<size_t>(1, (4 * 1024 * 1024) / (len + 14));
    for (size_t i = 0; i < frames; ++i) {
        enc.encode(dataHeader(masked), payload);
    }
    std::vector<uint8_t> work(enc.wire.begin(), enc.wire.end());
    constexpr size_t kRead = 64 * 1024;
    Sink dec;
    for (auto _ : state) {
        if (masked) {
            state.PauseTiming();
            work.assign(enc.wire.begin(), enc.wire.end());
            state.ResumeTiming();
        }
        for (size_t at = 0; at < work.size(); at += kRead) {
            dec.decode(work.data() + at, std::min(kRead, work.size() - at));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * len));
}
BENCHMARK(BM_Decode)->ArgsProduct({{125, 64 * 1024, 1024 * 1024}, {0, 1}})->ArgNames({"len", "masked"});

} // namespace

BENCHMARK_MAIN();
