// The gateway clients' crypto beside the same BoringSSL calls made directly,
// in CPU time of the calling thread (the machine is shared with builds):
//  - the account headers of one request (the version-2 token) plus a 1 KiB
//    body sealed under a fresh cipher of the session key, per second;
//  - encryptWSMessage and decryptWSMessage of 64 B, 1 KiB and 16 KiB frames.
// Aim: ours / direct throughput >= 0.8. Prints the ratios and the load.
#include <benchmark/benchmark.h>

#include "BenchTimes.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/aead.h>
#include <openssl/base64.h>
#include <openssl/rand.h>

#include "TestSupport.h"
#include "api/ApiGatewayCenter.h"
#include "crypto/AES256GCM.h"
#include "interface/Config.h"
#include "Util/SpdLogStream.h"

namespace {

// Measures CPU seconds for two jobs, done once through ApiGatewayCenter and once with plain
// BoringSSL calls: building a request's headers with a sealed body, and sealing then opening a
// frame. The four benchmarks share one centre, built on first use with a freshly generated RSA
// key, and both sides use its message key. Each benchmark hands its CPU time to record() under a
// name such as ws/ours/64. After the runs, printRatios() looks up the same names, so a name
// changed in one place has to be changed in the other.
std::shared_ptr<ApiGatewayCenter> makeCenter() {
    static testsupport::TempDir dir("zvgwbench");
    // The two commands are joined by &&, so a failure of either leaves a non-zero status for the
    // check below.
    auto gen = testsupport::run("openssl genrsa -traditional -out " + dir.file("nas.key") +
                                " 2048 2>/dev/null && openssl rsa -in " + dir.file("nas.key") +
                                " -RSAPublicKey_out -out " + dir.file("nas.pub") + " 2>/dev/null");
    if (gen.status != 0) {
        throw std::runtime_error("openssl cannot make the NAS key (install openssl)");
    }
    // Works on a copy and writes it back, so the other deployment settings keep their values. This
    // comes before init() and start(), which then run with the new key in place.
    auto settings = p2sp::Config::Instance().deployment();
    settings.accountIdKey = "00112233445566778899aabbccddeeff";
    p2sp::Config::Instance().setDeployment(settings);
    GatewayCenterConfig config;
    config.platform = "Windows";
    config.sdkVersion = "V2.3.6-2026080718";
    config.rsaPublicKey = testsupport::readFile(dir.file("nas.pub"));
    config.nasId = "nas-0001";
    config.localId = "ZV-bench";
    auto center = std::make_shared<ApiGatewayCenter>();
    if (!center->init(config)) {
        throw std::runtime_error("gateway centre init failed");
    }
    center->start("unused.example", 0, "gw.example", nullptr);
    return center;
}

// The first caller builds the static and later ones share it. If makeCenter() throws, it stays
// unbuilt and the next call tries again. The benchmarks call this before they read the CPU clock,
// so key generation stays out of the recorded time.
ApiGatewayCenter &center() {
    static auto c = makeCenter();
    return *c;
}

using benchtimes::record;
using benchtimes::threadCpu;

const std::string kBody(1024, 'b');

void AuthOurs(benchmark::State &state) {
    auto &c = center();
    auto begin = threadCpu();
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> headers;
        std::string msgId = c.makeMsgId();
        // The qualified name calls the base class's own version even if ApiGatewayCenter overrides
        // it. The default-built config is part of the timed work, like the fresh map above.
        c.ApiGatewayBase::buildAuthHeader(GatewayCenterConfig(), c.getExpireTime(), msgId, headers);
        // Built inside the loop so that setting the key is paid per iteration, just as AuthDirect
        // initialises its body context anew.
        ZVN::AES256GCM cipher;
        cipher.setKey(c.getMessageKey());
        auto sealed = cipher.encryptGoStyle(kBody);
        benchmark::DoNotOptimize(sealed.data());
        benchmark::DoNotOptimize(headers.size());
    }
    record("auth/ours", state, threadCpu() - begin);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

std::string base64(const uint8_t *data, size_t len) {
    // Base64 gives 4 characters per started group of 3 bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. For 36 bytes that is 4 * 12 + 1 = 49; the call returns 48, and the
    // resize drops the NUL.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t *>(out.data()), data, len);
    out.resize(n);
    return out;
}

// Lays the result out as a 12-byte nonce, the ciphertext and a 16-byte tag, so 1024 bytes of plain
// text give 1052. FramesDirect relies on this layout.
std::string sealDirect(const EVP_AEAD_CTX *ctx, const std::string &plain) {
    std::string out(12 + plain.size() + 16, '\0');
    auto *p = reinterpret_cast<uint8_t *>(out.data());
    // AES-GCM must not use a nonce twice under one key, so a random one is drawn per call and kept
    // in front for the opener.
    RAND_bytes(p, 12);
    size_t len = 0;
    EVP_AEAD_CTX_seal(ctx, p + 12, &len, out.size() - 12, p, 12,
                      reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), nullptr, 0);
    return out;
}

// The same work by hand: a UUID nonce, the token text, its seal and Base64,
// the static headers copied, a key schedule for the body and its seal.
void AuthDirect(benchmark::State &state) {
    // The context setups below read 32 bytes from this string, so the message key must be at least
    // that long.
    std::string key = center().getMessageKey();
    EVP_AEAD_CTX session;
    EVP_AEAD_CTX_init(&session, EVP_aead_aes_256_gcm(), reinterpret_cast<const uint8_t *>(key.data()), 32, 16,
                      nullptr);
    // Made before the clock is read, so the loop pays for copying them into the map and not for
    // building them.
    const std::string authId(68, 'i'), rand(16, 'r'), encKey(344, 'k');
    auto begin = threadCpu();
    for (auto _ : state) {
        uint8_t uuid[16];
        RAND_bytes(uuid, sizeof(uuid));
        char text[40];
        // Writes 36 characters plus the NUL, which fits the 40 bytes. The fixed 4 marks a
        // version-4 UUID, and the variant digit runs from 8 to b: uuid[8] = 0xa7 gives 8 | 3 = b,
        // followed by its high half, a.
        std::snprintf(text, sizeof(text),
                      "%02x%02x%02x%02x-%02x%02x-4%x%02x-%x%x%02x-%02x%02x%02x%02x%02x%02x", uuid[0], uuid[1],
                      uuid[2], uuid[3], uuid[4], uuid[5], uuid[6] & 15, uuid[7], 8 | (uuid[8] & 3),
                      uuid[8] >> 4, uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
        std::string nonce = base64(reinterpret_cast<const uint8_t *>(text), 36);
        std::string token = "{\"build\":22,\"expire_time\":1700000300000,\"msg_id\":\"ZV-bench-" +
                            std::string(text) + "\",\"nonce\":\"" + nonce +
                            "\",\"platform\":\"Windows\",\"sdk_version\":\"V2.3.6-2026080718\"}\n";
        std::string sealedToken = sealDirect(&session, token);
        std::unordered_map<std::string, std::string> headers;
        headers["ACCOUNT_AUTH_ID"] = authId;
        headers["ACCOUNT_AUTH_RAND"] = rand;
        headers["ACCOUNT_ENCRY_KEY"] = encKey;
        headers["ACCOUNT_AUTH_TOKEN"] =
            base64(reinterpret_cast<const uint8_t *>(sealedToken.data()), sealedToken.size());
        EVP_AEAD_CTX body;
        EVP_AEAD_CTX_init(&body, EVP_aead_aes_256_gcm(), reinterpret_cast<const uint8_t *>(key.data()), 32,
                          16, nullptr);
        std::string sealed = sealDirect(&body, kBody);
        EVP_AEAD_CTX_cleanup(&body);
        benchmark::DoNotOptimize(sealed.data());
        benchmark::DoNotOptimize(headers.size());
    }
    record("auth/direct", state, threadCpu() - begin);
    EVP_AEAD_CTX_cleanup(&session);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void FramesOurs(benchmark::State &state) {
    auto &c = center();
    std::string plain(static_cast<size_t>(state.range(0)), 'f');
    auto begin = threadCpu();
    for (auto _ : state) {
        // A fresh copy per iteration, so sealing starts from the plain text whatever the two calls
        // leave in the string. The copy counts towards our time.
        std::string frame = plain;
        c.encryptWSMessage(frame);
        c.decryptWSMessage(frame);
        benchmark::DoNotOptimize(frame.data());
    }
    record("ws/ours/" + std::to_string(state.range(0)), state, threadCpu() - begin);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void FramesDirect(benchmark::State &state) {
    std::string key = center().getMessageKey();
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), reinterpret_cast<const uint8_t *>(key.data()), 32, 16,
                      nullptr);
    std::string plain(static_cast<size_t>(state.range(0)), 'f');
    auto begin = threadCpu();
    for (auto _ : state) {
        std::string frame = sealDirect(&ctx, plain);
        // 28 is the nonce plus the tag: a 64-byte frame is sealed into 92 bytes and opens into 64
        // again.
        std::string opened(frame.size() - 28, '\0');
        size_t len = 0;
        auto *p = reinterpret_cast<const uint8_t *>(frame.data());
        EVP_AEAD_CTX_open(&ctx, reinterpret_cast<uint8_t *>(opened.data()), &len, opened.size(), p, 12,
                          p + 12, frame.size() - 12, nullptr, 0);
        benchmark::DoNotOptimize(opened.data());
    }
    record("ws/direct/" + std::to_string(state.range(0)), state, threadCpu() - begin);
    EVP_AEAD_CTX_cleanup(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void printRatios() {
    std::lock_guard<std::mutex> lock(benchtimes::mutex);
    auto &g_seconds = benchtimes::seconds;
    // The inputs are times, so the throughput ratio is the inverse: 5 us for ours against 4.5 us
    // direct gives 0.90.
    auto ratio = [](double ours, double direct) { return ours > 0 ? direct / ours : 0.0; };
    std::printf("\nratios, ours / direct throughput (aim >= 0.8)\n");
    // A command-line filter can leave out either side; count() tests for that without inserting an
    // entry, as operator[] would.
    if (g_seconds.count("auth/ours") && g_seconds.count("auth/direct")) {
        std::printf("  headers + sealed 1 KiB body per second (CPU): ours %.0f, direct %.0f, ratio %.2f\n",
                    1 / g_seconds["auth/ours"], 1 / g_seconds["auth/direct"],
                    ratio(g_seconds["auth/ours"], g_seconds["auth/direct"]));
    }
    // These texts must match the Arg() values registered below, since the benchmarks build their
    // names from state.range(0).
    for (const char *size : {"64", "1024", "16384"}) {
        std::string ours = std::string("ws/ours/") + size, direct = std::string("ws/direct/") + size;
        if (g_seconds.count(ours) && g_seconds.count(direct)) {
            std::printf("  frame %5s B seal + open (CPU): ours %.2f us, direct %.2f us, ratio %.2f\n", size,
                        g_seconds[ours] * 1e6, g_seconds[direct] * 1e6,
                        ratio(g_seconds[ours], g_seconds[direct]));
        }
    }
    std::printf("load: %s", testsupport::run("uptime").output.c_str());
}

} // namespace

BENCHMARK(AuthOurs)->Name("Auth/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(AuthDirect)->Name("Auth/direct")->Unit(benchmark::kMicrosecond);
BENCHMARK(FramesOurs)->Name("Frames/ours")->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);
BENCHMARK(FramesDirect)->Name("Frames/direct")->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}
