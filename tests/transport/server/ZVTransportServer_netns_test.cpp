// The NAS end of a P2P link when the UDP path dies mid-download: a punched
// pair, the transfer service and nginx inside a network namespace of the
// test, and nftables dropping every datagram once the download runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "NasTestKit.h"
#include "NginxServer.h"
#include "Util/SpdLogStream.h"

using namespace quictest;
using namespace std::chrono_literals;

namespace {

// When this variable is set, the test binary runs a scenario instead of the tests; its value names
// the scenario.
constexpr const char *kChildEnv = "ZV_TRANSPORT_SERVER_NETNS_CHILD";
// The parent derives its limits from this: the server's close is expected between 2500 and 5000 ms
// after the cut, the client's before 5000 ms.
constexpr uint32_t kIdleTimeoutMs = 3000;

// A slow reader of one download: counts the bytes and sleeps a little per
// chunk, so that the transfer is still running when the path is cut.
class SlowDownload : public ZVN::ZVStreamNotify {
public:
    explicit SlowDownload(std::string request) : m_request(std::move(request)) {}
    std::atomic<uint64_t> received{0};
    std::atomic<bool> closed{false};
    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
        // A null stream sends no request, so received stays 0 and the wait for a running download
        // fails.
        if (s) {
            s->write(m_request.data(), static_cast<uint32_t>(m_request.size()));
        }
    }
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override {
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer> buf) override {
        received += buf->size();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return true;
    }
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override { closed = true; }

private:
    std::string m_request;
};

// TCP connections established to the port, as the kernel sees them.
int established(int port) {
    // On loopback a connection has a socket at each end. Filtering on the source port picks
    // nginx's end, so one bridge counts as 1 and not 2. A failed command gives -1, which cannot
    // pass for "no connections".
    auto r =
        testsupport::run("ss -Htn state established '( sport = :" + std::to_string(port) + " )' | wc -l");
    return r.status == 0 ? std::atoi(r.output.c_str()) : -1;
}

long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

// Runs inside the namespace and reports through key=value lines on stdout, which the parent
// checks. A step that times out therefore prints 0 and the run goes on, so the parent sees the
// state of the later steps as well.
int childDropMidDownload() {
    toolkit::getDefaultLogger()->set_level(spdlog::level::err);
    testsupport::NginxServer nginx;
    // 64 MiB against a slow reader: the cut comes once 4 MiB have arrived, a sixteenth of the
    // file, which leaves plenty still to transfer.
    nginx.addFile("big.bin", std::string(64u << 20, 'z'));
    NasOptions opt(static_cast<uint16_t>(nginx.port()));
    opt.engine.idleTimeoutMs = kIdleTimeoutMs;
    int result = 0;
    {
        Nas nas(opt);
        nas.connect("the-key");
        bool auth = testsupport::waitFor([&] { return nas.events->auth == 1; });
        printf("auth=%d\n", auth ? 1 : 0);
        auto download = std::make_shared<SlowDownload>(
            "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        nas.open(download);
        bool running = testsupport::waitFor([&] { return download->received >= (4u << 20); }, 20s);
        // Taken before the cut, as the baseline: one bridge and one TCP connection must exist, or
        // their later absence would prove nothing.
        printf("running=%d\nbridges_before=%zu\ntcp_before=%d\n", running ? 1 : 0, nas.link->bridgeCount(),
               established(nginx.port()));
        // Only UDP is dropped. The TCP connection between bridge and nginx keeps working, so its
        // end has to come from the bridge being closed and not from the cut itself. "ok" is
        // printed when all three commands have succeeded.
        auto r = testsupport::run("nft add table inet zvs && "
                                  "nft add chain inet zvs out '{ type filter hook output priority 0; }' && "
                                  "nft add rule inet zvs out meta l4proto udp counter drop && echo ok");
        // Read after the rule is in force, so the time nft takes does not count towards the
        // time-outs.
        auto cut = std::chrono::steady_clock::now();
        printf("nft=%s", r.output.c_str());
        bool clientClosed = testsupport::waitFor([&] { return nas.events->closes >= 1; }, 15s);
        printf("client_closed=%d\nclient_ms=%lld\n", clientClosed ? 1 : 0, msSince(cut));
        // This wait starts after the one for the client, so server_ms is the moment the close was
        // noticed and can be later than the close itself.
        bool serverClosed = testsupport::waitFor([&] { return nas.link->isClosed(); }, 15s);
        printf("server_closed=%d\nserver_ms=%lld\n", serverClosed ? 1 : 0, msSince(cut));
        bool bridgesGone = testsupport::waitFor([&] { return nas.link->bridgeCount() == 0; }, 5s);
        bool tcpGone = testsupport::waitFor([&] { return established(nginx.port()) == 0; }, 5s);
        printf("bridges_gone=%d\ntcp_gone=%d\nstream_closed=%d\ncomplete=%d\n", bridgesGone ? 1 : 0,
               tcpGone ? 1 : 0, download->closed ? 1 : 0, download->received >= (64u << 20) ? 1 : 0);
        // The link leaves the service at the next update and is destroyed.
        TransferServiceImpl::Instance()->update();
        printf("links=%zu\n", TransferServiceImpl::Instance()->linkCount());
        // A count of 1 means that nas.link is the last owner, so neither the service nor a pending
        // task holds the link any longer.
        bool destroyed = testsupport::waitFor([&] { return nas.link.use_count() == 1; }, 5s);
        printf("destroyed=%d\n", destroyed ? 1 : 0);
    }
    testsupport::run("nft delete table inet zvs");
    return result;
}

int runChild(const std::string &what) {
    if (what == "drop") {
        return childDropMidDownload();
    }
    // An unknown scenario ends with a status other than 0, which the parent's check turns into a
    // failure.
    return 2;
}

// Initialised before main, so a child process runs its scenario before GoogleTest starts.
const bool g_child = testsupport::runAsChild(kChildEnv, runChild);

} // namespace

TEST(TransportServerNetns, PathDroppedMidDownloadClosesBothEndsAndTheBridges) {
    ZV_NEEDS_ROOT();
    ASSERT_TRUE(testsupport::haveTool("nft", "nftables"));
    ASSERT_TRUE(testsupport::haveTool("ss", "iproute2"));
    testsupport::NetNamespace ns("zvs");
    ASSERT_TRUE(ns.ok());
    // The loopback interface of a new network namespace is down, and the whole scenario talks over
    // 127.0.0.1.
    ASSERT_TRUE(ns.ip("link set lo up"));
    // The assignment in front of the command sets the variable for the child alone. Its stderr is
    // discarded so that just the key=value output gets parsed.
    auto r = ns.exec(std::string(kChildEnv) + "=drop " + testsupport::selfExe() + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    auto kv = testsupport::keyValues(r.output);
    EXPECT_EQ(kv["auth"], "1");
    EXPECT_EQ(kv["running"], "1");
    EXPECT_EQ(kv["bridges_before"], "1");
    EXPECT_EQ(kv["tcp_before"], "1");
    EXPECT_EQ(kv["nft"], "ok");
    EXPECT_EQ(kv["complete"], "0") << "the download ended before the path was cut";
    EXPECT_EQ(kv["client_closed"], "1");
    EXPECT_EQ(kv["server_closed"], "1");
    // Within the idle time-out (and its retransmission slack), not later.
    EXPECT_LT(std::stoll(kv["client_ms"]), kIdleTimeoutMs + 2000);
    EXPECT_LT(std::stoll(kv["server_ms"]), kIdleTimeoutMs + 2000);
    // The lower limit shows that the idle time-out ended the link: a close well before 2500 ms
    // would have another cause.
    EXPECT_GE(std::stoll(kv["server_ms"]), kIdleTimeoutMs - 500);
    EXPECT_EQ(kv["bridges_gone"], "1");
    EXPECT_EQ(kv["tcp_gone"], "1");
    EXPECT_EQ(kv["stream_closed"], "1");
    EXPECT_EQ(kv["links"], "0");
    EXPECT_EQ(kv["destroyed"], "1");
    printf("path cut: client closed after %s ms, server after %s ms\n", kv["client_ms"].c_str(),
           kv["server_ms"].c_str());
}
