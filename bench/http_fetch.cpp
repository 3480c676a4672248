// One download with the streaming HTTP client (body bytes counted and
// dropped), for the benchmark scripts that run it beside curl, for example
// inside a network namespace. Prints "bytes=N seconds=S" on standard output.
//
//   http_fetch URL [--fixed-rcvbuf] [--max-seconds S]
//
// --fixed-rcvbuf fixes the TCP receive buffer at SOCKET_DEFAULT_BUF_SIZE, as
// sockets once did, for the comparison with the kernel's auto-tuning.
// --max-seconds ends the download after S seconds and reports what came.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "Http/HttpClient.h"
#include "Network/sockutil.h"
#include "Util/SpdLogStream.h"

namespace {

class CountingClient : public p2sp::HttpClientImp {
public:
    std::promise<std::string> done;
    std::atomic<uint64_t> bytes{0};

protected:
    void onResponseHeader(const std::string &status, const p2sp::StrCaseMap &) override {
        if (status != "200") {
            m_status = status;
        }
    }
    void onResponseBody(const char *, size_t len) override { bytes += len; }
    void onResponseCompleted(const toolkit::SockException &ex) override {
        done.set_value(ex ? std::string(ex.what()) : m_status.empty() ? std::string() : "status " + m_status);
    }

private:
    std::string m_status;
};

} // namespace

int main(int argc, char **argv) {
    std::string url;
    double maxSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fixed-rcvbuf") == 0) {
            toolkit::SockUtil::setTcpRecvBufSize(toolkit::SOCKET_DEFAULT_BUF_SIZE);
        } else if (std::strcmp(argv[i], "--max-seconds") == 0 && i + 1 < argc) {
            maxSeconds = std::atof(argv[++i]);
        } else if (url.empty() && argv[i][0] != '-') {
            url = argv[i];
        } else {
            std::fprintf(stderr, "usage: %s URL [--fixed-rcvbuf] [--max-seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (url.empty()) {
        std::fprintf(stderr, "usage: %s URL [--fixed-rcvbuf] [--max-seconds S]\n", argv[0]);
        return 2;
    }
    if (auto logger = toolkit::getDefaultLogger()) {
        logger->set_level(spdlog::level::err);
    }
    auto client = std::make_shared<CountingClient>();
    auto future = client->done.get_future();
    auto begin = std::chrono::steady_clock::now();
    client->getPoller()->async([&] {
        client->setMethod("GET");
        client->setBodyTimeout(60000);
        client->sendRequest(url);
    });
    std::string err;
    if (maxSeconds > 0 &&
        future.wait_for(std::chrono::duration<double>(maxSeconds)) != std::future_status::ready) {
        err = ""; // cut short on purpose
    } else {
        err = future.get();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("bytes=%llu seconds=%.3f\n", static_cast<unsigned long long>(client->bytes.load()), seconds);
    std::fflush(stdout);
    if (!err.empty()) {
        std::fprintf(stderr, "http_fetch: %s\n", err.c_str());
    }
    // The client may still be receiving: leave without tearing it down.
    std::_Exit(err.empty() ? 0 : 1);
}
