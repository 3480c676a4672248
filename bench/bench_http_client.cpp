// Download throughput of the one-shot requester against curl, both fetching
// the same file from the same nginx in the same run, over HTTP and HTTPS (a
// test CA made at start-up). The requester keeps the whole body in memory
// while curl writes to /dev/null, so the streaming client (body bytes
// counted and dropped) and curl writing into /dev/shm run too. Prints each
// client's throughput over both of curl's.
#include <benchmark/benchmark.h>

#include "BenchConsole.h"

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "Http/HttpRequester.h"
#include "Network/SSLInitor.h"
#include "NginxServer.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "Util/SpdLogStream.h"

namespace {

// Downloads a 256 MiB file once per iteration and turns the transfer rates into ratios. The
// benchmarks take their URL from one shared pair of servers. For the two in-process clients,
// downloads() starts the transfer on the client's poller and blocks the benchmark thread on a
// promise that the completion callback fulfils; curl runs as a child process. The rates reach
// RatioReporter as the bytes_per_second counter, are kept by scheme and client, and are printed in
// Finalize().
constexpr size_t kFileSize = 256u << 20;

struct Servers {
    testsupport::TestCA ca{"HTTP Bench CA"};
    std::unique_ptr<testsupport::NginxServer> http;
    std::unique_ptr<testsupport::NginxServer> https;

    Servers() {
        auto cert = ca.issue("localhost", {"localhost"}, {"127.0.0.1"});
        // Comes before any HTTPS download, so that the in-process clients can accept the
        // certificate; curl gets the same CA through --cacert.
        if (!toolkit::SSL_Initor::Instance().trustCertificate(ca.caCert(), false)) {
            throw std::runtime_error("cannot trust the bench CA");
        }
        http = std::make_unique<testsupport::NginxServer>();
        testsupport::NginxServer::Options tls;
        tls.certChain = cert.chain;
        tls.key = cert.key;
        https = std::make_unique<testsupport::NginxServer>(tls);
        // Both servers get the same bytes, so the two schemes differ in transport and not in
        // content.
        auto data = testsupport::randomBytes(kFileSize, 11);
        http->addFile("file.bin", data);
        https->addFile("file.bin", data);
    }

    std::string url(bool tls) const {
        return std::string(tls ? "https" : "http") +
               "://127.0.0.1:" + std::to_string((tls ? https : http)->port()) + "/file.bin";
    }
};

Servers &servers() {
    static Servers s;
    return s;
}

// Runs one download per iteration: start(owner, done) is posted to the owner's
// poller and sets done to "" on success or to the error text. The last
// reference to the owner is dropped on its poller, as the toolkit's objects expect.
template <typename Owner, typename Start>
void downloads(benchmark::State &state, std::shared_ptr<Owner> owner, Start start) {
    for (auto _ : state) {
        // A promise can be fulfilled once, so each iteration has its own.
        std::promise<std::string> done;
        auto future = done.get_future();
        // Capturing by reference works because get() below holds the iteration open until done is
        // set. A start function must therefore see to it that done is set on failure too, or the
        // benchmark would wait for ever.
        owner->getPoller()->async([&] { start(*owner, done); });
        auto err = future.get();
        // SkipWithError() does not leave the loop by itself, hence the break. The release of the
        // owner below still runs.
        if (!err.empty()) {
            state.SkipWithError(err.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    std::promise<void> released;
    // The lambda uses locals of this function, so the wait below has to stay. The callers pass
    // their shared pointer as a temporary and keep no reference of their own.
    owner->getPoller()->async([&] {
        owner.reset();
        released.set_value();
    });
    released.get_future().wait();
}

void Requester(benchmark::State &state) {
    auto url = servers().url(state.range(0) != 0);
    downloads(state, std::make_shared<p2sp::HttpRequester>(), [&](p2sp::HttpRequester &req, auto &done) {
        req.setMethod("GET");
        // The limit equals the file size, so the whole body just fits.
        req.setMaxBodySize(kFileSize);
        req.startRequester(
            url,
            [&](const toolkit::SockException &ex, const p2sp::Parser &res) {
                // Empty text means success, so a transfer without a socket error still has to pass
                // the size check; a body that ends early is reported and not counted as a fast
                // run.
                done.set_value(ex                                  ? std::string(ex.what())
                               : res.content().size() == kFileSize ? std::string()
                                                                   : "short body");
            },
            60);
    });
}

// The HTTP client with the body dropped as it arrives.
class StreamingClient : public p2sp::HttpClientImp {
public:
    // Not owned: it points at the promise of the current iteration, so it has to be replaced
    // before each request.
    std::promise<std::string> *done = nullptr;
    size_t bytes = 0;

protected:
    // One client object serves all iterations, so the count restarts with each response head;
    // otherwise a second download would end at 512 MiB and fail the size check.
    void onResponseHeader(const std::string &, const p2sp::StrCaseMap &) override { bytes = 0; }
    void onResponseBody(const char *, size_t len) override { bytes += len; }
    void onResponseCompleted(const toolkit::SockException &ex) override {
        done->set_value(ex ? std::string(ex.what()) : bytes == kFileSize ? std::string() : "short body");
    }
};

void Client(benchmark::State &state) {
    auto url = servers().url(state.range(0) != 0);
    downloads(state, std::make_shared<StreamingClient>(), [&](StreamingClient &client, auto &done) {
        client.done = &done;
        client.setMethod("GET");
        client.sendRequest(url);
    });
}

// curl writing to /dev/null, and (curl-memory) to a file in /dev/shm, which,
// like the requester's body, lands in fresh memory.
void Curl(benchmark::State &state) {
    bool tls = state.range(0) != 0;
    bool memory = state.range(1) != 0;
    // The process id keeps two runs at the same time from writing to one file.
    std::string out = memory ? "/dev/shm/zvbench-http-" + std::to_string(::getpid()) : "/dev/null";
    // -f makes curl exit non-zero on an HTTP error status; without it an error page would count as
    // a download.
    auto cmd =
        "curl -s -f -o '" + out + "' --cacert '" + servers().ca.caCert() + "' '" + servers().url(tls) + "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("curl failed (apt-get install curl)");
            break;
        }
    }
    // A failure breaks out of the loop and still gets here, so the file does not stay behind in
    // shared memory.
    if (memory) {
        ::unlink(out.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(benchconsole::options()) {}
    void ReportRuns(const std::vector<Run> &reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (auto &run : reports) {
            // With repetitions, the aggregates arrive after the single runs and the median
            // overwrites their entry; without them the plain run stays.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
                continue;
            }
            // "Download/<who>"
            auto name = run.run_name.function_name;
            // For Download/curl the slash is at index 8, so who becomes curl. Args of 1/1 then
            // give https, and the part from index 2 turns who into curl-memory.
            auto who = name.substr(name.find('/') + 1);
            auto &args = run.run_name.args; // "<tls>" or "<tls>/<memory>"
            auto scheme = args.compare(0, 1, "1") == 0 ? "https" : "http";
            if (who == "curl" && args.size() > 2 && args.substr(2) == "1") {
                who = "curl-memory";
            }
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) {
                m_rates[scheme][who] = it->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\ndownload throughput over curl's (higher is better)\n");
        std::printf("  %-6s %-10s %12s %14s %12s\n", "scheme", "who", "MiB/s", "/ curl", "/ curl-memory");
        for (auto &[scheme, rates] : m_rates) {
            // operator[] adds a zero entry for a curl variant that did not run, and its ratio then
            // prints as 0.
            auto curl = rates["curl"];
            auto curl_memory = rates["curl-memory"];
            for (auto &[who, rate] : rates) {
                if (who.rfind("curl", 0) == 0) {
                    continue;
                }
                // A client at 900 MiB/s against curl's 1200 gives 0.750.
                std::printf("  %-6s %-10s %12.1f %14.3f %12.3f\n", scheme.c_str(), who.c_str(),
                            rate / (1 << 20), curl > 0 ? rate / curl : 0.0,
                            curl_memory > 0 ? rate / curl_memory : 0.0);
            }
            std::printf("  %-6s %-10s %12.1f\n  %-6s %-10s %12.1f\n", scheme.c_str(), "curl",
                        curl / (1 << 20), scheme.c_str(), "curl-memory", curl_memory / (1 << 20));
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> m_rates;
};

} // namespace

// Wall-clock time is used because the benchmark thread mostly waits while the poller does the
// transfer.
BENCHMARK(Requester)
    ->Name("Download/requester")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Client)->Name("Download/client")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Curl)
    ->Name("Download/curl")
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (auto logger = toolkit::getDefaultLogger()) {
        logger->set_level(spdlog::level::warn);
    }
    // Starts both servers before the first benchmark, so their start-up is not timed and a failure
    // shows before any run.
    servers();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
