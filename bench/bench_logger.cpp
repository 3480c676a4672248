// Cost of a record that the level filter drops, and of a brace-format conversion.
#include "Util/SpdLogStream.h"

#include <benchmark/benchmark.h>

static void BM_FilteredStreamRecord(benchmark::State &state) {
    auto logger = toolkit::getDefaultLogger();
    logger->set_level(spdlog::level::err);
    for (auto _ : state) {
        DebugL << "dropped " << 42;
    }
    logger->set_level(spdlog::level::info);
}
BENCHMARK(BM_FilteredStreamRecord);

BENCHMARK_MAIN();
