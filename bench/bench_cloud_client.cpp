// The cloud client's cost beside what it is built on, in one run:
//  - relay heartbeats (checkHeartbeat) per second against nginx serving the
//    heartbeat JSON over HTTPS, beside a bare HttpRequester making the same
//    GETs (one fresh request at a time for both; aim: ratio >= 0.9);
//  - building the plain-HTTP envelope of a 0 B, 1 KiB and 64 KiB body, beside
//    the two RSA-2048 encryptions and the AES-256-GCM seal made directly with
//    BoringSSL (aim: ratio <= 1.3).
// Prints the ratios and the machine's load (uptime) at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/aead.h>
#include <openssl/base64.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "Http/HttpRequester.h"
#include "Network/SSLInitor.h"
#include "NginxServer.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "Util/SpdLogStream.h"
#include "api/ApiHttpRequest.h"
#include "api/CloudEnvelope.h"
#include "crypto/Base64Coder.h"

namespace {

// The nginx location and the bare requester's URL both take the path from here. checkHeartbeat is
// given only a host, so the path it asks for has to agree with this one on its own.
const char *const kHeartbeatPath = "/zenvik/v1/verify/heartbeat";

// Member order matters: the CA is built before nginx starts with a certificate it issued, and is
// destroyed after nginx has gone.
struct Server {
    testsupport::TestCA ca{"Cloud Bench CA"};
    std::unique_ptr<testsupport::NginxServer> https;

    Server() {
        auto cert = ca.issue("localhost", {"localhost"}, {"127.0.0.1"});
        // The CA is made for this run, so the process must be told to accept it before a TLS
        // client connects. A refusal throws out of server(), which main calls without a catch, so
        // the program ends before it measures anything.
        if (!toolkit::SSL_Initor::Instance().trustCertificate(ca.caCert(), false)) {
            throw std::runtime_error("cannot trust the bench CA");
        }
        testsupport::NginxServer::Options tls;
        tls.certChain = cert.chain;
        tls.key = cert.key;
        // nginx answers from its configuration alone, with no file or upstream, which keeps the
        // server's share of each request small. The doubled backslash leaves \n for nginx to turn
        // into a newline.
        tls.serverExtra =
            std::string("    location = ") + kHeartbeatPath +
            " { default_type application/json; return 200 '{\"code\":200,\"msg\":\"ok\"}\\n'; }\n";
        https = std::make_unique<testsupport::NginxServer>(tls);
    }
    // The numeric address needs no name lookup and is one the certificate was issued for.
    std::string host() const { return "127.0.0.1:" + std::to_string(https->port()); }
};

Server &server() {
    static Server s;
    return s;
}

// Seconds per iteration of each named benchmark, for the ratios.
std::mutex g_mutex;
// Keys look like "heartbeat/client" or "envelope/ours/1024", and printRatios rebuilds the same
// strings. Google Benchmark may call a function several times while it looks for an iteration
// count; each call overwrites the entry, so the last run counts.
std::map<std::string, double> g_seconds;

// CPU time of the calling thread: the envelope is built on one thread, and
// the machine is shared with other builds.
std::chrono::nanoseconds threadCpu() {
    // Only the difference of two readings on the same thread has a meaning. Time spent waiting, or
    // work done on another thread, is not in it.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Stores the mean: 2 ms over 1000 iterations becomes 0.000002 s. Call it after the loop, when the
// iteration count is final.
void record(const std::string &name, benchmark::State &state, std::chrono::nanoseconds took) {
    // Avoids a division by zero; the name stays absent and printRatios leaves out its line.
    if (state.iterations() == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seconds[name] = std::chrono::duration<double>(took).count() / static_cast<double>(state.iterations());
}

void HeartbeatClient(benchmark::State &state) {
    auto client = std::make_shared<ZVN::ApiHttpRequest>();
    client->setToken("bench-token", "key", "Windows");
    std::string host = server().host();
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A promise can be set only once, so each iteration needs a new one. The callback holds it
        // by reference, so the wait for the result must stay inside the same iteration.
        std::promise<int> done;
        client->checkHeartbeat(
            host, true, [&](const ZVN::ApiResult &r) { done.set_value(r.getCode()); }, 5);
        // Success is 0 here, although the JSON that nginx returns carries code 200.
        if (done.get_future().get() != 0) {
            state.SkipWithError("heartbeat failed");
            break;
        }
    }
    // Wall time, unlike the envelope figures: this thread sleeps while the request is under way.
    record("heartbeat/client", state, std::chrono::steady_clock::now() - begin);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void HeartbeatRequester(benchmark::State &state) {
    std::string url = "https://" + server().host() + kHeartbeatPath;
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::promise<bool> done;
        auto req = std::make_shared<p2sp::HttpRequester>();
        // The request is set up and started on the requester's own poller thread. Copies of req
        // keep the object alive there, while done and url are references that rely on the wait
        // below.
        req->getPoller()->async([&, req]() mutable {
            req->setMethod("GET");
            req->addHeader("Content-Type", "application/json");
            req->addHeader("sec-ch-ua-platform", "Windows");
            req->addHeader("Zv-SDK-Agent", "zvlinkAgent");
            req->startRequester(
                url,
                [&, req](const toolkit::SockException &ex, const p2sp::Parser &response) {
                    done.set_value(!ex && !response.content().empty());
                    // Released on a later turn, outside the requester's frames.
                    req->getPoller()->async([req]() {}, false);
                },
                5);
        });
        if (!done.get_future().get()) {
            state.SkipWithError("request failed");
            break;
        }
    }
    record("heartbeat/requester", state, std::chrono::steady_clock::now() - begin);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The NAS key pair, and its public half as the cloud hands it out.
struct Keys {
    // The direct runs encrypt with this object and our own run with the text made from it, so both
    // pay for the same key size and exponent.
    RSA *rsa = RSA_new();
    std::string publicKeyText;
    Keys() {
        BIGNUM *e = BN_new();
        BN_set_word(e, RSA_F4);
        RSA_generate_key_ex(rsa, 2048, e, nullptr);
        BN_free(e);
        BIO *b = BIO_new(BIO_s_mem());
        PEM_write_bio_RSA_PUBKEY(b, rsa);
        const uint8_t *data = nullptr;
        size_t len = 0;
        // The pointer leads into the BIO's own buffer, so the PEM text must be encoded before
        // BIO_free. The result is Base64 around a whole PEM block, which itself holds Base64.
        BIO_mem_contents(b, &data, &len);
        publicKeyText = ZVN::Base64Coder::encode(data, len);
        BIO_free(b);
    }
};

Keys &keys() {
    static Keys k;
    return k;
}

// 48 bytes, well inside the 245 that PKCS#1 v1.5 padding leaves of a 256-byte RSA-2048 block.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

void EnvelopeOurs(benchmark::State &state) {
    std::string body(static_cast<size_t>(state.range(0)), 'b');
    std::string pub = keys().publicKeyText;
    auto begin = threadCpu();
    for (auto _ : state) {
        // A new result object each time, so whatever it allocates is in our figure; envelopeDirect
        // reuses its buffers.
        ZVN::SealedCloudRequest sealed;
        if (!ZVN::sealCloudRequest(kToken, pub, body, sealed)) {
            state.SkipWithError("seal failed");
            break;
        }
        benchmark::DoNotOptimize(sealed.body.data());
    }
    record("envelope/ours/" + std::to_string(state.range(0)), state, threadCpu() - begin);
}

// The raw crypto of the envelope; with full set, also the rest of what the
// protocol asks: the SHA-256 of the body and the Base64 of the sealed bytes.
void envelopeDirect(benchmark::State &state, bool full) {
    std::string body(static_cast<size_t>(state.range(0)), 'b');
    RSA *rsa = keys().rsa;
    // The sealed buffer holds a 12-byte nonce, the ciphertext and a 16-byte tag: 1052 bytes for a
    // 1024-byte body.
    std::vector<uint8_t> c1(RSA_size(rsa)), c2(RSA_size(rsa)), sealed(12 + body.size() + 16);
    // Room for Base64 with padding and the final NUL that EVP_EncodeBlock writes: 1052 bytes need
    // 1405, and 1052 / 3 * 4 + 8 gives 1408.
    std::vector<uint8_t> text(sealed.size() / 3 * 4 + 8);
    uint8_t key[32], digest[SHA256_DIGEST_LENGTH];
    auto begin = threadCpu();
    for (auto _ : state) {
        RAND_bytes(key, sizeof(key));
        RSA_public_encrypt(32, key, c1.data(), rsa, RSA_PKCS1_PADDING);
        RSA_public_encrypt(static_cast<int>(kToken.size()), reinterpret_cast<const uint8_t *>(kToken.data()),
                           c2.data(), rsa, RSA_PKCS1_PADDING);
        EVP_AEAD_CTX ctx;
        // The AES key is new in each iteration, so the key setup belongs inside the timed loop
        // too.
        EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), key, sizeof(key), 16, nullptr);
        RAND_bytes(sealed.data(), 12);
        size_t outLen = 0;
        // Output starts behind the nonce, and the capacity left is exactly body plus tag, 1040
        // bytes for a 1 KiB body. Sealing into a shorter buffer would fail.
        EVP_AEAD_CTX_seal(&ctx, sealed.data() + 12, &outLen, sealed.size() - 12, sealed.data(), 12,
                          reinterpret_cast<const uint8_t *>(body.data()), body.size(), nullptr, 0);
        EVP_AEAD_CTX_cleanup(&ctx);
        if (full) {
            SHA256(reinterpret_cast<const uint8_t *>(body.data()), body.size(), digest);
            EVP_EncodeBlock(text.data(), sealed.data(), sealed.size());
            benchmark::DoNotOptimize(text.data());
        }
        benchmark::DoNotOptimize(sealed.data());
    }
    record(std::string(full ? "envelope/protocol/" : "envelope/direct/") + std::to_string(state.range(0)),
           state, threadCpu() - begin);
}

void EnvelopeDirect(benchmark::State &state) {
    envelopeDirect(state, false);
}
void EnvelopeProtocol(benchmark::State &state) {
    envelopeDirect(state, true);
}

void printRatios() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The heartbeat ratio divides rates, so higher is better; the envelope ratio divides times, so
    // lower is better.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nratios (aims: heartbeat >= 0.9, envelope <= 1.3)\n");
    if (g_seconds.count("heartbeat/client") && g_seconds.count("heartbeat/requester")) {
        // Seconds per call become calls per second: 0.0005 s gives 2000.
        double client = 1 / g_seconds["heartbeat/client"], bare = 1 / g_seconds["heartbeat/requester"];
        std::printf("  heartbeat calls/s: client %.0f, bare requester %.0f, ratio %.2f\n", client, bare,
                    ratio(client, bare));
    }
    // These texts must match the Arg values registered below, since they complete the map keys.
    for (const char *size : {"0", "1024", "65536"}) {
        std::string ours = std::string("envelope/ours/") + size,
                    direct = std::string("envelope/direct/") + size;
        std::string protocol = std::string("envelope/protocol/") + size;
        // A benchmark filter can leave some runs out. Checking first also keeps operator[] from
        // inserting zeros for them.
        if (g_seconds.count(ours) && g_seconds.count(direct) && g_seconds.count(protocol)) {
            std::printf(
                "  envelope %6s B (CPU): ours %.1f us, direct %.1f us, ratio %.2f; direct with SHA-256 "
                "and Base64 %.1f us, ratio %.2f\n",
                size, g_seconds[ours] * 1e6, g_seconds[direct] * 1e6,
                ratio(g_seconds[ours], g_seconds[direct]), g_seconds[protocol] * 1e6,
                ratio(g_seconds[ours], g_seconds[protocol]));
        }
    }
    std::printf("load: %s", testsupport::run("uptime").output.c_str());
}

} // namespace

// The work happens on other threads, so CPU time of the waiting benchmark thread would say little
// and would mislead the choice of iteration count.
BENCHMARK(HeartbeatClient)->Name("Heartbeat/client")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(HeartbeatRequester)->Name("Heartbeat/requester")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(EnvelopeOurs)->Name("Envelope/ours")->Arg(0)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(EnvelopeDirect)
    ->Name("Envelope/direct")
    ->Arg(0)
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(EnvelopeProtocol)
    ->Name("Envelope/protocol")
    ->Arg(0)
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Keeps log lines below warning level out of the timed requests.
    if (auto logger = toolkit::getDefaultLogger()) {
        logger->set_level(spdlog::level::warn);
    }
    // Both singletons are built here, so that neither the nginx start nor the RSA key generation
    // falls into a benchmark.
    server();
    keys();
    benchmark::RunSpecifiedBenchmarks();
    // Has to follow the runs, which fill the map it reads.
    printRatios();
    benchmark::Shutdown();
    return 0;
}
