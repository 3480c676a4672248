// In-memory TLS: bulk throughput through an established client/server pair of
// engines, and full handshakes per second (TLS 1.3 and 1.2, EC and RSA keys).
// The certificates are made once with the openssl tool in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/ssl.h>

#include "Network/Buffer.h"
#include "Network/SSLBox.h"
#include "Network/SSLInitor.h"

using toolkit::Buffer;
using toolkit::BufferRaw;
using toolkit::SSL_Box;
using toolkit::SSL_Initor;

namespace {

// Drives client and server engines against each other without sockets. Self-signed certificates
// are made once and registered with SSL_Initor, then each Pair feeds one engine's encrypted output
// straight into the other, so a whole handshake runs inside a single onSend call. The throughput
// benchmark keeps one Pair for all its iterations, the handshake benchmark builds a new one each
// time. ClientMaxVersion must be in force before a Pair is made, since it changes the shared
// context and not a single connection.
struct Certificates {
    Certificates() {
        // Under the run's temporary folder ($TMPDIR).
        std::string templ = (std::filesystem::temp_directory_path() / "zvbench-tls-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the final name can be copied to dir only
        // afterwards.
        if (!mkdtemp(templ.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = templ;
        make("ec.bench.test", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
        make("rsa.bench.test", "-newkey rsa:2048");
    }
    ~Certificates() { std::system(("rm -rf '" + dir + "'").c_str()); }

    void make(const std::string &name, const std::string &keyArgs) {
        std::string base = dir + "/" + name;
        std::string cmd = "openssl req -x509 " + keyArgs + " -nodes -days 2 -subj /CN=" + name +
                          " -addext subjectAltName=DNS:" + name + " -keyout '" + base + ".key' -out '" +
                          base + ".pem' >/dev/null 2>&1 && cat '" + base + ".pem' '" + base + ".key' > '" +
                          base + ".all'";
        if (std::system(cmd.c_str()) != 0) {
            throw std::runtime_error("openssl failed (apt-get install openssl): " + cmd);
        }
        // The .all file with certificate and key is loaded for the server, and the bare
        // certificate is trusted for the client: being self-signed, it is its own root.
        auto &reg = SSL_Initor::Instance();
        if (!reg.loadCertificate(base + ".all", true, "", true, false) ||
            !reg.trustCertificate(base + ".pem", false)) {
            throw std::runtime_error("cannot load " + base + ".all");
        }
    }

    std::string dir;
};

void ensureCertificates() {
    // Built by the first benchmark that asks, then kept until exit, when the folder is removed. If
    // the constructor throws, the next call tries again.
    static Certificates certs;
}

Buffer::Ptr makeBuf(size_t size, char fill) {
    auto b = BufferRaw::create();
    b->setCapacity(size + 1);
    memset(b->data(), fill, size);
    b->setSize(size);
    return b;
}

// Two engines wired directly: each one's cipher output is the other's input.
struct Pair {
    explicit Pair(const char *host) {
        client = std::make_shared<SSL_Box>(false);
        server = std::make_shared<SSL_Box>(true);
        // The callbacks hold a raw this, so a Pair has to stay where it was built and must not be
        // copied or moved.
        client->setOnEncData([this](const Buffer::Ptr &b) { server->onRecv(b); });
        server->setOnEncData([this](const Buffer::Ptr &b) { client->onRecv(b); });
        // Only what the server decrypts is counted, so the measured direction is client to server.
        server->setOnDecData([this](const Buffer::Ptr &b) { received += b->size(); });
        client->setOnError([this](const std::string &e) { error = e; });
        server->setOnError([this](const std::string &e) { error = e; });
        client->setHost(host);
    }
    std::shared_ptr<SSL_Box> client;
    std::shared_ptr<SSL_Box> server;
    size_t received = 0;
    std::string error;
};

// Limits the TLS version for as long as it lives. An SSL object takes the limit from its context
// when it is created. Setting 0 afterwards restores the highest version the library supports, so
// the cap does not leak into the next benchmark.
class ClientMaxVersion {
public:
    explicit ClientMaxVersion(uint16_t v) { set(v); }
    ~ClientMaxVersion() { set(0); }

private:
    static void set(uint16_t v) {
        SSL_CTX_set_max_proto_version(SSL_Initor::Instance().getSSLCtx_l("", false).get(), v);
    }
};

const char *hostFor(int64_t rsa) {
    return rsa ? "rsa.bench.test" : "ec.bench.test";
}

// Args: chunk size handed to onSend, TLS version (13 or 12).
void BM_TlsThroughput(benchmark::State &state) {
    ensureCertificates();
    ClientMaxVersion cap(state.range(1) == 12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    Pair p("ec.bench.test");
    // Sending one byte forces the handshake outside the timed loop. If it has not arrived when
    // onSend returns, the two engines did not come to an agreement.
    p.client->onSend(makeBuf(1, 'h'));
    if (!p.error.empty() || p.received != 1) {
        state.SkipWithError(("handshake failed: " + p.error).c_str());
        return;
    }
    auto chunk = makeBuf(static_cast<size_t>(state.range(0)), 'd');
    for (auto _ : state) {
        p.client->onSend(chunk);
    }
    // Checked once after the loop to keep the test out of the measured work.
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
    }
    // Leaves out the byte used for the handshake.
    state.SetBytesProcessed(static_cast<int64_t>(p.received - 1));
}
// 16 KiB is the largest plaintext of one TLS record; a 256 KiB chunk needs at least 16 of them.
BENCHMARK(BM_TlsThroughput)
    ->ArgNames({"chunk", "tls"})
    ->Args({16 * 1024, 13})
    ->Args({256 * 1024, 13})
    ->Args({256 * 1024, 12});

// Args: TLS version (13 or 12), RSA key (1) or EC P-256 (0).
void BM_TlsHandshake(benchmark::State &state) {
    ensureCertificates();
    ClientMaxVersion cap(state.range(0) == 12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    auto one = makeBuf(1, 'h');
    for (auto _ : state) {
        // Each iteration covers creating both engines, the handshake, one byte of data and the
        // clean-up.
        Pair p(hostFor(state.range(1)));
        p.client->onSend(one);
        // The byte can be decrypted only after a completed handshake, so its arrival proves that
        // one took place.
        if (p.received != 1) {
            state.SkipWithError(("handshake failed: " + p.error).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshake)
    ->ArgNames({"tls", "rsa"})
    ->Args({13, 0})
    ->Args({12, 0})
    ->Args({13, 1})
    ->Args({12, 1});

} // namespace

BENCHMARK_MAIN();
