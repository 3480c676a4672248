// Agents with a relay tunnel, through the service manager: the cloud double
// hands out link information with start type 0, nginx is the NAS (its plain
// port behind the tunnel, its TLS port as the relay) and the stand-in library
// carries the tunnel.
//
// The tunnels' loopback ports count up from 9444, skipping ports that are
// taken. The test that follows them checks the ports the service reports,
// since another program (a demo beside the tests) may hold 9444.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "PgTunnelLab.h"
#include "PgTunnelStandIn.h"
#include "TestSupport.h"
#include "agentservice/ZVAgentServiceMgr.h"

namespace {

using testsupport::HostRecord;
using Lab = testsupport::PgTunnelLab;

class PgTunnelAgent : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(testsupport::NginxServer::available());
        ASSERT_TRUE(testsupport::haveTool("curl", "curl"));
        s_lab = new Lab();
    }
    static void TearDownTestSuite() {
        delete s_lab;
        s_lab = nullptr;
    }
    void SetUp() override {
        setenv("ZV_PGTUNNEL_LIBRARY", ZV_PGTUNNEL_LIBRARY, 1);
        ASSERT_TRUE(standIn.ok());
        standIn.reset();
        s_lab->cloud.control(testsupport::CloudDouble::cmd("reset"));
        mgr = std::make_shared<ZVN::ZVAgentServiceMgr>();
        const std::string init = s_lab->initJson(logs.path());
        ASSERT_EQ(mgr->init(init.c_str()), 0);
        mgr->regAgentEventCallback(&HostRecord::onEvent);
        mgr->regQosUploadCallback(&HostRecord::onQos);
    }
    void TearDown() override {
        if (mgr) {
            mgr->release();
        }
    }
    int startAgent(const std::string &address) { return mgr->startAgent(s_lab->agentJson(address)); }
    std::string sha256Through(int port) {
        return testsupport::run("curl -s --max-time 30 http://127.0.0.1:" + std::to_string(port) +
                                "/big.bin | sha256sum")
            .output.substr(0, 64);
    }

    static Lab *s_lab;
    testsupport::TempDir logs{"zvpglogs"};
    testsupport::PgTunnelStandIn standIn{ZV_PGTUNNEL_LIBRARY};
    std::shared_ptr<ZVN::ZVAgentServiceMgr> mgr;
};

Lab *PgTunnelAgent::s_lab = nullptr;

// True when a TCP listener could take 127.0.0.1:port now.
bool loopbackPortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return free;
}

TEST_F(PgTunnelAgent, TunnelFromPort9444ToTheNasThenTheRelayWhenItGoesDown) {
    auto &host = HostRecord::get();
    s_lab->serve("nas-peer-A", "secret-A");
    standIn.setPeerKey("nas-peer-A", "secret-A");
    const bool firstPortFree = loopbackPortFree(9444);
    const int a = startAgent("nas1");
    ASSERT_GT(a, 0);
    // The heartbeat through the tunnel offers it: event 6 type 5 on its port,
    // 9444 unless another program holds that.
    ASSERT_TRUE(testsupport::waitFor([&] { return mgr->getPgAgentPort(a) > 0; }, std::chrono::seconds(20)));
    const int pa = mgr->getPgAgentPort(a);
    if (firstPortFree) {
        EXPECT_EQ(pa, 9444);
    } else {
        EXPECT_GT(pa, 9444) << "127.0.0.1:9444 is held by another program";
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return host.hasLink(a, 5, pa); }, std::chrono::seconds(20)));
    const std::string cfg = standIn.lastCfg();
    for (const std::string &item :
         {"(Home){" + logs.path() + "}", std::string("(SvrAddr){198.51.100.9:7781}"),
          std::string("(Addr){203.0.113.5:443}"), std::string("(SvrName){pg-svr.test}"),
          std::string("(Domain){tunnel-account.test}")}) {
        EXPECT_NE(cfg.find(item), std::string::npos) << item << " in " << cfg;
    }
    EXPECT_NE(standIn.lastSysInfo().find("(DevID){ZV-"), std::string::npos) << standIn.lastSysInfo();
    EXPECT_EQ(mgr->getAgentPort(a), pa);
    // The tunnel's port is nginx's plain port.
    EXPECT_EQ(
        testsupport::run("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(pa) + "/whoami").output,
        std::to_string(s_lab->plain->port()) + "\n");
    EXPECT_EQ(sha256Through(pa), s_lab->sha256);
    ASSERT_TRUE(testsupport::waitFor([&] { return host.qosCount("zv_agent_p_hole") == 1; }))
        << "the hole report follows the first check";
    EXPECT_EQ(host.qosCount("zv_agent_p_launch"), 1u);

    // A second agent takes a later port (9445 when free); a third, whose first
    // add is refused for its port, moves on to the next free one after that.
    s_lab->serve("nas-peer-B", "secret-B");
    const bool nextPortFree = loopbackPortFree(pa + 1);
    const int b = startAgent("nas2");
    ASSERT_TRUE(testsupport::waitFor([&] { return mgr->getPgAgentPort(b) > 0; }, std::chrono::seconds(20)));
    const int pb = mgr->getPgAgentPort(b);
    if (nextPortFree) {
        EXPECT_EQ(pb, pa + 1);
    } else {
        EXPECT_GT(pb, pa + 1);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return host.hasLink(b, 5, pb); }, std::chrono::seconds(20)));
    s_lab->serve("nas-peer-C", "secret-C");
    standIn.forceResult("pgTunnelConnectAdd", PG_TUNNEL_ERR_ADDR_IN_USE, 1);
    const int c = startAgent("nas3");
    ASSERT_TRUE(
        testsupport::waitFor([&] { return mgr->getPgAgentPort(c) > pb + 1; }, std::chrono::seconds(20)));
    const int moved = mgr->getPgAgentPort(c);
    ASSERT_TRUE(testsupport::waitFor([&] { return host.hasLink(c, 5, moved); }, std::chrono::seconds(20)));
    EXPECT_EQ(sha256Through(moved), s_lab->sha256);

    // The library reports the tunnel down: the relay takes over and the host
    // is handed the proxy's port, through which requests reach the NAS.
    size_t mark = host.eventCount();
    standIn.injectEvent(11, ("{\"clientaddr\":\"127.0.0.1:" + std::to_string(pa) + "\"}").c_str());
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return mgr->getAgentPort(a) != pa && host.hasLink(a, 2, mgr->getAgentPort(a), mark); }));
    EXPECT_EQ(mgr->getPgAgentPort(a), pa) << "the tunnel itself stays";
    EXPECT_EQ(testsupport::run("curl -s --max-time 10 http://127.0.0.1:" +
                               std::to_string(mgr->getAgentPort(a)) + "/whoami")
                  .output,
              std::to_string(s_lab->relay->port()) + "\n");

    // A network change reconnects the tunnels; the heartbeat offers agent a's
    // tunnel again.
    mark = host.eventCount();
    mgr->onNetworkChange(static_cast<NETWORKTYPE>(1));
    EXPECT_EQ(standIn.callCount("pgTunnelReconnect"), 3u);
    ASSERT_TRUE(testsupport::waitFor([&] { return host.hasLink(a, 5, pa, mark); }, std::chrono::seconds(20)));

    // Release: every tunnel deleted, the library stopped once, then silence.
    mgr->release();
    EXPECT_EQ(standIn.callCount("pgTunnelConnectDelete"), 3u);
    EXPECT_EQ(standIn.callCount("pgTunnelStop"), 1u);
    const size_t events = host.eventCount(), records = host.qosCount();
    standIn.injectEvent(11, ("{\"clientaddr\":\"127.0.0.1:" + std::to_string(pb) + "\"}").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // nothing may arrive: no event to wait for
    EXPECT_EQ(host.eventCount(), events);
    EXPECT_EQ(host.qosCount(), records);
    mgr.reset();
}

TEST_F(PgTunnelAgent, FiveFailedLinkInformationRequestsEndTheTask) {
    s_lab->serve("nas-peer-D", "secret-D");
    Json::Value fault = testsupport::CloudDouble::cmd("fault");
    fault["path"] = "/zenvik/v1/connect/zvlink/p2pinfo";
    fault["fault"] = "status";
    fault["status"] = 500;
    s_lab->cloud.control(fault);
    // The service itself, to shorten the pause between attempts before the
    // first one.
    auto service = std::make_shared<ZVN::HttpProxyServiceImp>();
    service->init();
    service->setCloudConfigRetryMs(50);
    ZVN::AgentConfig config;
    ASSERT_TRUE(ZVN::AgentConfig::configParse(s_lab->agentJson("nas4"), config));
    ASSERT_GT(service->startAgent(config), 0);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return service->isCloudConfigRunning(); }, std::chrono::seconds(20)));
    auto linkInfoRequests = [&] {
        int n = 0;
        for (const auto &r : s_lab->cloud.requests()) {
            n += r["path"].asString() == "/zenvik/v1/connect/zvlink/p2pinfo" ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(
        testsupport::waitFor([&] { return !service->isCloudConfigRunning(); }, std::chrono::seconds(90)));
    EXPECT_EQ(linkInfoRequests(), 5);
    EXPECT_EQ(standIn.callCount("pgTunnelConnectAdd"), 0u);
    EXPECT_EQ(service->getPgAgentPort(), 0);
    service->stopAgent();
}

} // namespace
