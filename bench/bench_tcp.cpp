// TLS over loopback against nginx: download throughput of the toolkit's TLS
// client next to curl fetching the same file from the same server in the same
// run (ratio printed at the end), and full TLS connections (TCP connect,
// handshake, one small request) per second. nginx and the test CA come from
// the test support library.
#include <benchmark/benchmark.h>

#include "BenchConsole.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Network/SSLInitor.h"
#include "Network/TcpClient.h"
#include "NginxServer.h"
#include "Poller/EventPollerPool.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "Util/SpdLogStream.h"

using namespace toolkit;

namespace {

// One lazily made Peer supplies the CA, the certificate and an nginx that serves both the big file
// and a tiny reply. The toolkit side runs FetchClient over TLS: its callbacks parse the response
// on a poller thread, and the benchmark thread blocks in wait until they record an outcome. The
// curl side runs as a child process and reports its own time. RatioReporter picks the two byte
// rates out of the finished runs and prints their quotient at the end.
constexpr size_t kFileSize = 64u << 20;

// The CA is made by its member initialiser before the constructor body needs it to issue a
// certificate. nginx is declared last and is therefore destroyed first.
struct Peer {
    Peer() {
        cert = ca.issue("localhost", {"localhost"}, {"127.0.0.1"});
        // Has to happen before the first toolkit client connects; curl is given the same CA file
        // on its command line.
        SSL_Initor::Instance().trustCertificate(ca.caCert(), false);
        testsupport::NginxServer::Options o;
        o.certChain = cert.chain;
        o.key = cert.key;
        // Both contenders get the same protocol: the server offers TLS 1.3 alone and curl is told
        // to use it.
        o.protocols = "TLSv1.3";
        o.workers = 4;
        // The two-byte reply is what TlsConnections checks for.
        o.serverExtra = "    location = /info { return 200 \"ok\"; }\n";
        nginx = std::make_unique<testsupport::NginxServer>(o);
        nginx->addFile("big", testsupport::randomBytes(kFileSize, 7));
    }
    testsupport::TestCA ca{"Bench CA"};
    testsupport::TestCA::Cert cert;
    std::unique_ptr<testsupport::NginxServer> nginx;
};

// Made by the first benchmark that needs it; main stops nginx at the end.
std::unique_ptr<Peer> g_peer;

Peer &peer() {
    if (!g_peer) {
        g_peer = std::make_unique<Peer>();
    }
    return *g_peer;
}

// Reads one HTTP response (with Content-Length) and tells when it is complete.
class FetchClient : public TcpClient {
public:
    std::string request;
    std::mutex mtx;
    // Signals done. body is written without the lock, but only before finish takes it, so a thread
    // that returns from wait sees the final value.
    std::condition_variable cv;
    bool done = false;
    bool failed = false;
    size_t body = 0;

    void wait() {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [&] { return done; });
    }

protected:
    void onConnect(const SockException &ex) override {
        if (ex) {
            finish(true);
            return;
        }
        send(request);
    }
    void onRecv(const Buffer::Ptr &buf) override {
        // SIZE_MAX means that the end of the headers has not been seen. Until then the input is
        // collected, because the blank line may be split between two buffers.
        if (m_expected == SIZE_MAX) {
            m_head.append(buf->data(), buf->size());
            auto end = m_head.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            auto pos = m_head.find("Content-Length: ");
            // 16 is the length of the searched text, including the blank. Without such a header
            // the length counts as 0 and the response is complete as soon as its headers are.
            m_expected = pos == std::string::npos ? 0 : std::stoull(m_head.substr(pos + 16));
            // Body bytes can share a buffer with the headers. With 202 bytes collected and the
            // blank line at 196, 202 - 196 - 4 = 2 of them are body.
            body = m_head.size() - end - 4;
        } else {
            body += buf->size();
        }
        if (body >= m_expected) {
            finish(false);
        }
    }
    // A close before the end of the body is a failure; before the headers are complete, body is
    // always below SIZE_MAX. A close after a full response changes nothing, as finish keeps the
    // first outcome.
    void onError(const SockException &) override { finish(body < m_expected); }

private:
    void finish(bool fail) {
        std::lock_guard<std::mutex> lock(mtx);
        if (!done) {
            done = true;
            failed = fail;
            cv.notify_all();
        }
    }
    std::string m_head;
    size_t m_expected = SIZE_MAX;
};

using TlsFetchClient = TcpClientWithSSL<FetchClient>;

// One TLS connection and request; false when it failed.
bool fetchOnce(const std::string &path, size_t &body) {
    auto client = std::make_shared<TlsFetchClient>();
    client->request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // Kept in a variable of its own because client is null once the reset below has run.
    auto poller = client->getPoller();
    poller->sync([&] { client->startConnect("127.0.0.1", static_cast<uint16_t>(peer().nginx->port()), 10); });
    client->wait();
    body = client->body;
    bool ok = !client->failed;
    // The last reference is dropped on the client's own poller, after the results have been read.
    poller->sync([&] { client.reset(); });
    return ok;
}

void TlsDownloadToolkit(benchmark::State &state) {
    // Starts nginx and writes the file before the clock runs.
    peer();
    for (auto _ : state) {
        // The time includes connecting and the handshake, as curl's total time does.
        auto start = std::chrono::steady_clock::now();
        size_t body = 0;
        // A length other than the file's counts as a failure, so a cut-off response cannot pass as
        // a fast one.
        if (!fetchOnce("/big", body) || body != kFileSize) {
            state.SkipWithError("download failed");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void TlsDownloadCurl(benchmark::State &state) {
    auto &p = peer();
    std::string cmd = "curl -s -o /dev/null --tlsv1.3 -w '%{size_download} %{time_total}' --cacert " +
                      p.ca.caCert() + " https://127.0.0.1:" + std::to_string(p.nginx->port()) + "/big";
    for (auto _ : state) {
        auto result = testsupport::run(cmd);
        size_t size = 0;
        double seconds = 0;
        // The size is checked as for the toolkit, so both rates stand for the same bytes.
        if (result.status != 0 || std::sscanf(result.output.c_str(), "%zu %lf", &size, &seconds) != 2 ||
            size != kFileSize) {
            state.SkipWithError(("curl failed: " + result.output).c_str());
            return;
        }
        // curl's own clock, from name lookup to the last byte: its start-up
        // is not counted against it.
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// state.range(0) connections at a time, each on its own thread's turn.
void TlsConnections(benchmark::State &state) {
    // The tasks below call peer from poller threads and its creation has no lock, so the object
    // must exist before they are posted.
    peer();
    const auto parallel = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // Every connection is started before the first is waited for, so they overlap.
        std::vector<std::shared_ptr<TlsFetchClient>> clients;
        for (size_t i = 0; i < parallel; ++i) {
            auto client = std::make_shared<TlsFetchClient>();
            client->request = "GET /info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
            // The task holds its own reference, which keeps the client alive until it has started
            // connecting.
            client->getPoller()->async([client] {
                client->startConnect("127.0.0.1", static_cast<uint16_t>(peer().nginx->port()), 10);
            });
            clients.push_back(std::move(client));
        }
        bool ok = true;
        for (auto &client : clients) {
            client->wait();
            // Failures are only noted here, so that the remaining clients are still awaited and
            // released before the benchmark gives up.
            ok = ok && !client->failed && client->body == 2;
            auto poller = client->getPoller();
            poller->sync([&] { client.reset(); });
        }
        if (!ok) {
            state.SkipWithError("request failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * parallel));
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(benchconsole::options()) {}
    void ReportRuns(const std::vector<Run> &reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (auto &run : reports) {
            // With repetitions the library also reports aggregates. Of those the median is used,
            // and because aggregates are reported after the single runs it replaces their values.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
                continue;
            }
            // Present only in runs that called SetBytesProcessed.
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) {
                continue;
            }
            auto name = run.benchmark_name();
            // Compared as a prefix because the library appends suffixes such as /manual_time to
            // the name.
            if (name.find("TlsDownload/toolkit") == 0) {
                m_ours = it->second.value;
            } else if (name.find("TlsDownload/curl") == 0) {
                m_curl = it->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A filtered or failed side leaves its rate at 0, and the ratio is then left out.
        if (m_ours > 0 && m_curl > 0) {
            std::printf(
                "\nTLS download from nginx, toolkit / curl: %.3f (toolkit %.1f MiB/s, curl %.1f MiB/s)\n",
                m_ours / m_curl, m_ours / (1 << 20), m_curl / (1 << 20));
        }
    }

private:
    double m_ours = 0;
    double m_curl = 0;
};

} // namespace

// RatioReporter looks for this name and for curl's below; renaming either here alone would
// silently drop the ratio.
BENCHMARK(TlsDownloadToolkit)->Name("TlsDownload/toolkit")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TlsDownloadCurl)->Name("TlsDownload/curl")->UseManualTime()->Unit(benchmark::kMillisecond);
// Real time is used because the work happens on poller threads while the benchmark thread mostly
// sleeps in wait.
BENCHMARK(TlsConnections)
    ->Name("TlsConnections/toolkit")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so whatever is left is a mistyped option.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (auto logger = getDefaultLogger()) {
        logger->set_level(spdlog::level::warn);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Destroys the server and the CA here, before static objects are torn down at exit.
    g_peer.reset();
    return 0;
}
