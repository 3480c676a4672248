// The agent's P2P start-up with its real gateway clients against the
// gateway double over HTTPS: the centre, the access configuration and the
// NAS's SDK information in a chain, then the logic and its first connect,
// and the hole-punch report as a data-centre event.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GatewayPeer.h"
#include "Poller/EventPollerPool.h"
#include "TestSupport.h"
#include "api/ApiComHttp.h"
#include "httpproxy/HttpProxyServiceP2P.h"

using namespace gatewaytest;
using namespace ZVN;
using testsupport::waitFor;

namespace {

// Drives the start-up service through its real gateway requests and checks what reaches the host,
// the logic and the double. The link information is handed over first and onStartTypeP2P then
// starts the chain; createLogic supplies this recorder in place of a real logic, so no punching
// takes place. Host and recorder collect calls under a mutex, because the service works on a
// poller while the test thread polls. The hole event is injected by the test through onP2PEvent.
class RecordingLogic : public p2sp::P2PLogic {
public:
    bool connect(const std::string &remoteId) override {
        std::lock_guard<std::mutex> lock(mutex);
        connects.push_back(remoteId);
        return true;
    }
    void disconnect(const std::string &) override {}
    void setNetworkAddress(const std::string &, const std::string &) override {}
    std::shared_ptr<ZVUDPConnection> getConnection(const std::string &) override { return nullptr; }
    bool report(const ReportData &) override { return true; }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return connects.size();
    }

    std::mutex mutex;
    std::vector<std::string> connects;
};

// The agent as far as the chain needs one: the link host, and the access
// configuration it is given.
class Host : public P2PStartupHost {
public:
    std::string p2pLinkHost() override { return "127.0.0.1:8080"; }
    int p2pFailCount() override { return 0; }
    bool setQuicConnect(std::weak_ptr<ZVUDPConnection>) override { return false; }
    ZVConnectionStats conStatus() override { return {}; }
    TunnelState tunnelState() override { return {}; }
    void startPGP2PServer(const LinkInfo &) override {}
    void cancelCloudConfig() override {}
    void restartCloudConfig() override {}
    // Keeps every configuration handed over, so the test can tell one delivery from a repeated
    // one.
    void setAccessConfig(const P2PAccessConfig &c) override {
        std::lock_guard<std::mutex> lock(mutex);
        given.push_back(c);
    }

    std::mutex mutex;
    std::vector<P2PAccessConfig> given;
};

// The real clients; only the logic is a recorder.
class Startup : public HttpProxyServiceP2P {
public:
    using HttpProxyServiceP2P::HttpProxyServiceP2P;
    // Created with the service, so the test can watch it before the chain has reached createLogic.
    std::shared_ptr<RecordingLogic> logic = std::make_shared<RecordingLogic>();
    std::atomic<int> made{0};

protected:
    // The event handler is dropped, so this logic never reports anything by itself.
    p2sp::P2PLogic::Ptr createLogic(const p2sp::P2PLogicConfig &, const P2PAccessConfig &,
                                    EventHandler) override {
        // Atomic, since the test thread polls the counter while the service increments it.
        ++made;
        return logic;
    }
};

} // namespace

TEST(P2PStartupGateway, ChainThenConnectThenHoleReport) {
    Peer peer{Gateway::get().tls.get(), true};
    peer.cmd("reset");
    setAccountKey();

    auto host = std::make_shared<Host>();
    // The service takes its time from this poller clock, so the delays in this test are real ones.
    auto clock = std::make_shared<PollerLinkClock>(toolkit::EventPollerPool::Instance().getPoller());
    auto startup = std::make_shared<Startup>(clock, host);

    LinkInfo info;
    info.authKey = "link-key";
    info.zvP2pConfig.p2pId = "nas-0001";
    // The same public key that the signalling tests pass as gateway_public_key.
    info.zvP2pConfig.authKey = NasKeys::instance().publicPkcs1;
    info.zvP2pConfig.signalServerHost = "127.0.0.1";
    info.zvP2pConfig.signalServerPort = peer.port();
    info.zvP2pConfig.startType = 1;
    // Only hands over the link information and returns false here; the call below sets the chain
    // going.
    EXPECT_FALSE(startup->onLinkInfo(info, "ZV-local-0001"));
    startup->onStartTypeP2P();

    // A created logic marks the end of the chain. The configuration must have reached the host by
    // then, which is why it is checked without another wait.
    ASSERT_TRUE(waitFor([&] { return startup->made == 1; }, kWait));
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        ASSERT_EQ(host->given.size(), 1u);
        EXPECT_EQ(host->given[0].p2p_sdk_config.p2p_link_strategy, 1);
        EXPECT_EQ(host->given[0].p2p_sdk_config.data_report_mute, 1);
    }
    // The first 2000 ms check connects to the NAS.
    ASSERT_TRUE(waitFor([&] { return startup->logic->count() == 1; }, kWait));
    EXPECT_EQ(startup->logic->connects[0], "nas-0001");
    // One request of each kind shows that the chain ran once and repeated no step.
    EXPECT_EQ(peer.of("access").size(), 1u);
    EXPECT_EQ(peer.of("config").size(), 1u);
    EXPECT_EQ(peer.of("nas_config").size(), 1u);

    p2sp::P2PLogicEvent event;
    event.type = 2;
    event.message = "p2p hole punch timeout.";
    event.local_id = "ZV-local-0001";
    event.remote_id = "nas-0001";
    event.hole_time = 8000;
    // Type 2 comes out as zv_agent_ptype, the message as zv_agent_errcode and the remote id as
    // zv_agent_pid in the event body checked below.
    startup->onP2PEvent(event);
    ASSERT_TRUE(waitFor([&] { return peer.of("events").size() == 1; }, kWait));
    const auto events = peer.of("events");
    const Json::Value &list = events[0]["body"]["events"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["event_type"].asString(), "zv_agent_p_hole");
    EXPECT_EQ(list[0]["data"]["zv_agent_ptype"].asInt(), 2);
    EXPECT_EQ(list[0]["data"]["zv_agent_errcode"].asString(), "p2p hole punch timeout.");
    EXPECT_EQ(list[0]["data"]["zv_agent_pid"].asString(), "nas-0001");
    peer.expectClean();
    // Ends the service while host, clock and peer still exist.
    startup->stop();
}
