// Agents with a relay tunnel, through the service manager: the cloud double
// hands out link information with start type 0, nginx is the NAS (its plain
// port behind the tunnel, its TLS port as the relay) and the stand-in library
// carries the tunnel.
//
// The tunnels' loopback ports count up from 9444 per process; the one test
// that names them is the only test that takes ports from that counter while
// the relay stays live, so its numbers hold under ctest -j.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "CloudDouble.h"
#include "NginxServer.h"
#include "PgTunnelStandIn.h"
#include "TestSupport.h"
#include "agentservice/ZVAgentServiceMgr.h"
#include "crypto/AESCoder.h"
#include "interface/Config.h"

namespace {

constexpr const char *kPeerKey = "a1b2c3d4e5f6a7b8";

// What the host's two callbacks received.
struct HostRecord {
    std::mutex mutex;
    std::vector<std::tuple<int, int, std::string>> events;
    std::vector<std::pair<std::string, std::string>> qos;

    static HostRecord &get() {
        static HostRecord *r = new HostRecord();
        return *r;
    }
    static void onEvent(int agent, int code, const char *json) {
        std::lock_guard<std::mutex> lock(get().mutex);
        get().events.emplace_back(agent, code, json ? json : "");
    }
    static void onQos(const char *name, const char *json) {
        std::lock_guard<std::mutex> lock(get().mutex);
        get().qos.emplace_back(name ? name : "", json ? json : "");
    }
    size_t eventCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    size_t qosCount(const std::string &name = std::string()) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto &[q, json] : qos) {
            n += name.empty() || q == name ? 1 : 0;
        }
        return n;
    }
    // Event 6 of agent with this type and port, after the first `from` events.
    bool hasLink(int agent, int type, int port, size_t from = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string t = "\"type\":" + std::to_string(type);
        const std::string p = "\"port\":" + std::to_string(port);
        for (size_t i = from; i < events.size(); ++i) {
            auto &[a, code, json] = events[i];
            if (a == agent && code == 6 && json.find(t) != std::string::npos &&
                json.find(p) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

struct Lab {
    testsupport::CloudDouble cloud;
    std::unique_ptr<testsupport::NginxServer> plain;
    std::unique_ptr<testsupport::NginxServer> relay;
    std::string body;
    std::string sha256;

    Lab() {
        auto cert = cloud.ca->issue("nas1.localhost", {"nas1.localhost", "localhost"}, {"127.0.0.1"});
        // The NAS passes the cloud's paths on (heartbeats and link information).
        const std::string extra =
            "    location /zenvik/ { proxy_pass https://127.0.0.1:" +
            std::to_string(cloud.peer->port("https")) +
            "; }\n"
            "    location = /whoami { default_type text/plain; return 200 \"$server_port\\n\"; }\n";
        testsupport::NginxServer::Options options;
        options.serverExtra = extra;
        plain = std::make_unique<testsupport::NginxServer>(options);
        options.certChain = cert.chain;
        options.key = cert.key;
        relay = std::make_unique<testsupport::NginxServer>(options);
        body = testsupport::randomBytes(2 << 20, 7);
        plain->addFile("big.bin", body);
        sha256 = testsupport::runOnData("sha256sum", body).output.substr(0, 64);
    }

    // The NAS information (relay nas1.localhost:<TLS port>) and the link
    // information of a tunnel to peer with the NAS's plain port.
    void serve(const std::string &peer, const std::string &secret) {
        Json::Value set = testsupport::CloudDouble::cmd("set");
        set["path"] = "/api/p2p/v2/ta/nodeInfo/byAlias";
        ZVN::parseCloudJson(
            "{\"code\":200,\"msg\":\"ok\",\"data\":{\"alias\":\"nas1\",\"relayDomain\":\"localhost:" +
                std::to_string(relay->port()) + "\"}}",
            set["reply"]);
        cloud.control(set);
        Json::Value tunnel = testsupport::CloudDouble::cmd("tunnel");
        tunnel["peerKey"] = kPeerKey;
        tunnel["key"] = secret;
        tunnel["clientId"] = peer;
        tunnel["httpPort"] = plain->port();
        tunnel["svrAddr"] = "198.51.100.9:7781";
        tunnel["svrName"] = "pg-svr.test";
        tunnel["relayAddr"] = "203.0.113.5:443";
        cloud.control(tunnel);
    }
};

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
        const std::string init = "{\"logPath\":\"" + logs.path() +
                                 "\",\"cloudServer\":{\"serverHost\":\"127.0.0.1\",\"serverPort\":" +
                                 std::to_string(s_lab->cloud.peer->port("https")) + "},\"peerKey\":\"" +
                                 kPeerKey + "\",\"relayTunnelDomain\":\"tunnel-account.test\"}";
        ASSERT_EQ(mgr->init(init.c_str()), 0);
        mgr->regAgentEventCallback(&HostRecord::onEvent);
        mgr->regQosUploadCallback(&HostRecord::onQos);
    }
    void TearDown() override {
        if (mgr) {
            mgr->release();
        }
    }
    int startAgent(const std::string &address) {
        return mgr->startAgent("{\"address\":\"" + address +
                               "\",\"nasToken\":\"token-1\",\"nasPublicRsa\":\"" + s_lab->cloud.publicKey +
                               "\"}");
    }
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

TEST_F(PgTunnelAgent, TunnelFromPort9444ToTheNasThenTheRelayWhenItGoesDown) {
    auto &host = HostRecord::get();
    s_lab->serve("nas-peer-A", "secret-A");
    standIn.setPeerKey("nas-peer-A", "secret-A");
    const int a = startAgent("nas1");
    ASSERT_GT(a, 0);
    // The heartbeat through the tunnel offers it: event 6 type 5 on 9444.
    ASSERT_TRUE(testsupport::waitFor([&] { return host.hasLink(a, 5, 9444); }, std::chrono::seconds(20)));
    const std::string cfg = standIn.lastCfg();
    for (const std::string &item :
         {"(Home){" + logs.path() + "}", std::string("(SvrAddr){198.51.100.9:7781}"),
          std::string("(Addr){203.0.113.5:443}"), std::string("(SvrName){pg-svr.test}"),
          std::string("(Domain){tunnel-account.test}")}) {
        EXPECT_NE(cfg.find(item), std::string::npos) << item << " in " << cfg;
    }
    EXPECT_NE(standIn.lastSysInfo().find("(DevID){ZV-"), std::string::npos) << standIn.lastSysInfo();
    EXPECT_EQ(mgr->getAgentPort(a), 9444);
    EXPECT_EQ(mgr->getPgAgentPort(a), 9444);
    // 127.0.0.1:9444 is nginx's plain port.
    EXPECT_EQ(testsupport::run("curl -s --max-time 10 http://127.0.0.1:9444/whoami").output,
              std::to_string(s_lab->plain->port()) + "\n");
    EXPECT_EQ(sha256Through(9444), s_lab->sha256);
    ASSERT_TRUE(testsupport::waitFor([&] { return host.qosCount("zv_agent_p_hole") == 1; }))
        << "the hole report follows the first check";
    EXPECT_EQ(host.qosCount("zv_agent_p_launch"), 1u);

    // A second agent takes 9445; a third, whose first add is refused for its
    // port, moves on to the next free one.
    s_lab->serve("nas-peer-B", "secret-B");
    const int b = startAgent("nas2");
    ASSERT_TRUE(testsupport::waitFor([&] { return host.hasLink(b, 5, 9445); }, std::chrono::seconds(20)));
    EXPECT_EQ(mgr->getPgAgentPort(b), 9445);
    s_lab->serve("nas-peer-C", "secret-C");
    standIn.forceResult("pgTunnelConnectAdd", PG_TUNNEL_ERR_ADDR_IN_USE, 1);
    const int c = startAgent("nas3");
    ASSERT_TRUE(
        testsupport::waitFor([&] { return mgr->getPgAgentPort(c) > 9446; }, std::chrono::seconds(20)));
    const int moved = mgr->getPgAgentPort(c);
    ASSERT_TRUE(testsupport::waitFor([&] { return host.hasLink(c, 5, moved); }, std::chrono::seconds(20)));
    EXPECT_EQ(sha256Through(moved), s_lab->sha256);

    // The library reports the tunnel down: the relay takes over and the host
    // is handed the proxy's port, through which requests reach the NAS.
    size_t mark = host.eventCount();
    standIn.injectEvent(11, "{\"clientaddr\":\"127.0.0.1:9444\"}");
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return mgr->getAgentPort(a) != 9444 && host.hasLink(a, 2, mgr->getAgentPort(a), mark); }));
    EXPECT_EQ(mgr->getPgAgentPort(a), 9444) << "the tunnel itself stays";
    EXPECT_EQ(testsupport::run("curl -s --max-time 10 http://127.0.0.1:" +
                               std::to_string(mgr->getAgentPort(a)) + "/whoami")
                  .output,
              std::to_string(s_lab->relay->port()) + "\n");

    // A network change reconnects the tunnels; the heartbeat offers agent a's
    // tunnel again.
    mark = host.eventCount();
    mgr->onNetworkChange(static_cast<NETWORKTYPE>(1));
    EXPECT_EQ(standIn.callCount("pgTunnelReconnect"), 3u);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return host.hasLink(a, 5, 9444, mark); }, std::chrono::seconds(20)));

    // Release: every tunnel deleted, the library stopped once, then silence.
    mgr->release();
    EXPECT_EQ(standIn.callCount("pgTunnelConnectDelete"), 3u);
    EXPECT_EQ(standIn.callCount("pgTunnelStop"), 1u);
    const size_t events = host.eventCount(), records = host.qosCount();
    standIn.injectEvent(11, "{\"clientaddr\":\"127.0.0.1:9445\"}");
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
    ASSERT_TRUE(ZVN::AgentConfig::configParse(
        "{\"address\":\"nas4\",\"nasToken\":\"token-1\",\"nasPublicRsa\":\"" + s_lab->cloud.publicKey + "\"}",
        config));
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
