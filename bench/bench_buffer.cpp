// Cost of a pooled raw buffer against a fresh one, and of consuming a
// BufferLikeString from the front.
#include "Network/Buffer.h"

#include <benchmark/benchmark.h>

static void BM_BufferRawCreate(benchmark::State &state) {
    for (auto _ : state) {
        auto buf = toolkit::BufferRaw::create();
        buf->setCapacity(1400);
        buf->setSize(1400);
        benchmark::DoNotOptimize(buf->data());
    }
}
BENCHMARK(BM_BufferRawCreate);

static void BM_BufferRawPooled(benchmark::State &state) {
    toolkit::ResourcePool<toolkit::BufferRaw> pool;
    for (auto _ : state) {
        auto buf = pool.obtain2();
        buf->setCapacity(1400);
        buf->setSize(1400);
        benchmark::DoNotOptimize(buf->data());
    }
}
BENCHMARK(BM_BufferRawPooled);

// Appends 1 KiB and consumes 1 KiB from the front, as a splitter's cache does.
static void BM_BufferLikeStringConsume(benchmark::State &state) {
    std::string chunk(1024, 'x');
    toolkit::BufferLikeString buf;
    buf.append(chunk.data(), chunk.size());
    for (auto _ : state) {
        buf.append(chunk.data(), chunk.size());
        buf.assign(buf.data() + chunk.size(), buf.size() - chunk.size());
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_BufferLikeStringConsume);

BENCHMARK_MAIN();
