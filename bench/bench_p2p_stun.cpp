// STUN and hole-punch messages: building and parsing a binding request and
// its answer, and sealing, opening and parsing a hole-punch request, with
// the heap allocations each takes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "p2p/hole/HolePunchCipher.h"
#include "p2p/hole/StunMessage.h"

namespace {
// Static storage with constant initialisation, so allocations made by static constructors before
// main can already be counted. Readers use differences between two loads; the absolute value means
// nothing to them.
std::atomic<uint64_t> g_allocs{0};
} // namespace

// Every allocation of the program is counted; the pairing of malloc and
// free below is ours, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) {
    // Relaxed order is enough because the counter orders no other data. The default array and
    // nothrow forms of new end up here too.
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so a request for zero
    // bytes asks for one.
    if (void *p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
// The sized form is replaced as well, since the compiler may call either one and both must pair
// with malloc.
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace p2sp;

class Sink : public StunInterface {
public:
    void onStunSend(const std::string &, const std::shared_ptr<toolkit::BufferRaw> &packet,
                    unsigned) override {
        // Only the latest packet is kept. assign reuses the string's capacity, so repeated packets
        // of one size stop adding allocations of the sink's own after the first.
        last.assign(packet->data(), packet->size());
    }
    void onStunRecv(StunMessageState, const StunMessageInfo &) override {}
    std::string last;
};

// Divides the growth since before by the iterations: 3000 allocations over 1000 iterations show as
// 3. Callers load before after their set-up, which keeps the set-up out of the figure. Allocations
// by other threads would count too.
void countAllocs(benchmark::State &state, uint64_t before) {
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

// Builds a fresh message on each call, so its construction is part of the measured cost. The body
// is tried only when the header was accepted.
bool parse(const std::string &datagram) {
    StunMessage msg;
    auto *cursor = reinterpret_cast<unsigned char *>(const_cast<char *>(datagram.data()));
    auto remaining = static_cast<unsigned>(datagram.size());
    return msg.parseHeader(cursor, remaining) && msg.parseBody(cursor, remaining);
}

// A coturn-like answer: XOR-MAPPED, MAPPED, RESPONSE-ORIGIN, OTHER-ADDRESS.
std::string answer() {
    const unsigned char bytes[] = {
        0x01, 0x01, 0x00, 0x30, 0x21, 0x12, 0xa4, 0x42, 1,    2,    3,    4,    5,    6,    7,    8,    9,
        10,   11,   12,   0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x01,
        0x00, 0x08, 0x00, 0x01, 0x80, 0x55, 0xc0, 0x00, 0x02, 0x01, 0x80, 0x2b, 0x00, 0x08, 0x00, 0x01, 0x0d,
        0x96, 0xc6, 0x33, 0x64, 0x01, 0x80, 0x2c, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x97, 0xc6, 0x33, 0x64, 0x02};
    // The explicit length is needed because the array contains zero bytes, at which a C string
    // would end.
    return std::string(reinterpret_cast<const char *>(bytes), sizeof(bytes));
}

void BM_BindingRequestBuild(benchmark::State &state) {
    auto sink = std::make_shared<Sink>();
    auto msg = std::make_shared<StunMessage>(nullptr, sink);
    auto before = g_allocs.load();
    for (auto _ : state) {
        msg->sendInitBingRequest();
        benchmark::DoNotOptimize(sink->last.data());
    }
    countAllocs(state, before);
}
BENCHMARK(BM_BindingRequestBuild);

void BM_BindingRequestParse(benchmark::State &state) {
    auto sink = std::make_shared<Sink>();
    auto msg = std::make_shared<StunMessage>(nullptr, sink);
    // One request is built ahead of the loop to serve as input, before the allocation count
    // starts.
    msg->sendInitBingRequest();
    std::string datagram = sink->last;
    auto before = g_allocs.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse(datagram));
    }
    countAllocs(state, before);
}
BENCHMARK(BM_BindingRequestParse);

void BM_BindingAnswerParse(benchmark::State &state) {
    std::string datagram = answer();
    // One trial parse up front, so that a rejected answer reports an error instead of a figure for
    // the early exit.
    if (!parse(datagram)) {
        state.SkipWithError("answer does not parse");
        return;
    }
    auto before = g_allocs.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse(datagram));
    }
    countAllocs(state, before);
}
BENCHMARK(BM_BindingAnswerParse);

void BM_HolePunchSealOpenParse(benchmark::State &state) {
    auto sink = std::make_shared<Sink>();
    auto msg = std::make_shared<StunMessage>(nullptr, sink);
    msg->setMaxRetryCount(1);
    // The sink captures the request in the clear; the loop seals this same plaintext every time.
    msg->sendHolePunchingRequest(std::string(36, 'a'), 0);
    std::string plain = sink->last;
    std::string key(32, 'k');
    auto before = g_allocs.load();
    for (auto _ : state) {
        auto sealed = sealHolePunch(key, reinterpret_cast<const uint8_t *>(plain.data()), plain.size());
        auto opened = openHolePunch(key, reinterpret_cast<const uint8_t *>(sealed.data()), sealed.size());
        // The test of opened comes first, so a failed open is never dereferenced.
        benchmark::DoNotOptimize(opened && parse(*opened));
    }
    countAllocs(state, before);
}
BENCHMARK(BM_HolePunchSealOpenParse);

} // namespace

BENCHMARK_MAIN();
