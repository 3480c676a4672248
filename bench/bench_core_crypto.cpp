// AES-256-GCM nonce-first sealing and opening at the sizes BoringSSL's own
// speed tool uses (bench/crypto_vs_bssl.sh sets the two side by side), with
// the key set once, as the SDK's users hold one object per connection.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/AES256GCM.h"
#include "crypto/Base64Coder.h"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

void BM_GcmSealNonceFirst(benchmark::State &state) {
    ZVN::AES256GCM gcm;
    gcm.setKey(kKey);
    std::vector<uint8_t> plain(state.range(0), 'p');
    for (auto _ : state) {
        auto sealed = gcm.encryptGoStyle(plain);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_GcmOpenNonceFirst(benchmark::State &state) {
    ZVN::AES256GCM gcm;
    gcm.setKey(kKey);
    auto sealed = gcm.encryptGoStyle(std::vector<uint8_t>(state.range(0), 'p'));
    for (auto _ : state) {
        auto plain = gcm.openGoStyle(sealed);
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Base64Decode(benchmark::State &state) {
    std::string text = ZVN::Base64Coder::encode(std::string(state.range(0), 'b'));
    for (auto _ : state) {
        auto bytes = ZVN::Base64Coder::decode(text);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

} // namespace

BENCHMARK(BM_GcmSealNonceFirst)->Arg(16)->Arg(256)->Arg(1350)->Arg(8192)->Arg(16384);
BENCHMARK(BM_GcmOpenNonceFirst)->Arg(16)->Arg(256)->Arg(1350)->Arg(8192)->Arg(16384);
BENCHMARK(BM_Base64Decode)->Arg(1350)->Arg(16384);

BENCHMARK_MAIN();
