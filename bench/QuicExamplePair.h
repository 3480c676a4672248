// ngtcp2's example pair (gtlsclient fetching from gtlsserver, both BBRv2) on
// loopback, for the QUIC benchmarks' ratios. Needs test_support.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TestCA.h"
#include "TestSupport.h"

namespace benchquic {

// Downloads dir/name (bytes long) once; GB/s, or 0 with why set.
inline double examplePairGBps(const std::string &dir, const std::string &name, uint64_t bytes,
                              std::string &why) {
    using namespace std::chrono_literals;
    if (!testsupport::haveTool("gtlsserver", "ngtcp2-server") ||
        !testsupport::haveTool("gtlsclient", "ngtcp2-client")) {
        why = "example peers missing";
        return 0;
    }
    testsupport::TestCA ca;
    auto cert = ca.issue("127.0.0.1", {}, {"127.0.0.1"});
    testsupport::TempDir logs, down;
    auto port = std::to_string(testsupport::freePort(true));
    testsupport::ChildProcess server({"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "--cc=bbr2",
                                      "-d", dir, "127.0.0.1", port, cert.key, cert.cert},
                                     logs.file("server.log"));
    std::this_thread::sleep_for(200ms); // the server binds; its client retries anyway
    auto t0 = std::chrono::steady_clock::now();
    auto r =
        testsupport::run("gtlsclient -q --no-quic-dump --no-http-dump --cc=bbr2 --exit-on-all-streams-close "
                         "--download=" +
                         down.path() + " 127.0.0.1 " + port + " https://127.0.0.1:" + port + "/" + name);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto size = testsupport::run("stat -c %s " + down.file(name)).output;
    if (r.status != 0 || size.empty() || std::stoull(size) != bytes) {
        why = "example download failed";
        return 0;
    }
    return bytes / secs / 1e9;
}

} // namespace benchquic
