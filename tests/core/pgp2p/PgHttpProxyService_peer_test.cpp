// The relay tunnel end to end: the stand-in library carrying the tunnel to
// nginx (the NAS's plain HTTP port), heartbeats through it, curl through it,
// and the key refresh from the cloud double after a failed authentication.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "CloudDouble.h"
#include "LogCapture.h"
#include "NginxServer.h"
#include "PgTunnelStandIn.h"
#include "Poller/EventPollerPool.h"
#include "TestSupport.h"
#include "crypto/AESCoder.h"
#include "interface/Config.h"
#include "pgp2p/PgHttpProxyService.h"
#include "statistics/StatisticsManager.h"

namespace {

using ZVN::PG_LINK_STATE;
using ZVN::PgHttpProxyService;
using ZVN::PgTunnelSession;

// SetUp() puts this same key into the deployment settings, so the service works with the key that
// sealedKey() seals with. Its sixteen characters are the length of an AES-128 key.
constexpr const char *kPeerKey = "fedcba9876543210";
constexpr const char *kPeer = "nas-peer-7";

// Encryption yields raw bytes, so Base64 follows to give the text form that startPgP2P() takes as
// its key argument.
std::string sealedKey(const std::string &secret) {
    return ZVN::Base64Coder::encode(ZVN::AESCoder::EcbEncrypt(secret, kPeerKey));
}

// nginx as the NAS, with the heartbeat path and a file to fetch.
struct Nas {
    Nas() {
        testsupport::NginxServer::Options options;
        options.serverExtra = "    location = /zenvik/v1/verify/heartbeat {\n"
                              "        default_type application/json;\n"
                              "        return 200 '{\"code\":200,\"msg\":\"ok\"}';\n"
                              "    }\n";
        nginx = std::make_unique<testsupport::NginxServer>(options);
        // 3 << 20 is 3145728 bytes, so a matching digest shows that a long transfer arrived whole
        // and in order.
        body = testsupport::randomBytes(3 << 20, 22);
        nginx->addFile("big.bin", body);
        // sha256sum prints 64 hex digits and then a name; only the digits are kept, so they
        // compare directly with sha256Through().
        sha256 = testsupport::runOnData("sha256sum", body).output.substr(0, 64);
    }
    std::unique_ptr<testsupport::NginxServer> nginx;
    std::string body;
    std::string sha256;
};

class PgTunnelPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(testsupport::NginxServer::available());
        ASSERT_TRUE(testsupport::haveTool("curl", "curl"));
        s_nas = new Nas();
        s_cloud = new testsupport::CloudDouble();
    }
    static void TearDownTestSuite() {
        delete s_nas;
        delete s_cloud;
        s_nas = nullptr;
        s_cloud = nullptr;
    }
    void SetUp() override {
        setenv("ZV_PGTUNNEL_LIBRARY", ZV_PGTUNNEL_LIBRARY, 1);
        p2sp::Config::DeploymentSettings settings;
        settings.peerKey = kPeerKey;
        settings.relayTunnelDomain = "tunnel-account.test";
        p2sp::Config::Instance().setDeployment(settings);
        ASSERT_TRUE(standIn.ok());
        standIn.reset();
        // The cloud double outlives a single test, so anything an earlier test commanded has to be
        // cleared here.
        s_cloud->control(testsupport::CloudDouble::cmd("reset"));
        api = std::make_shared<ZVN::ApiHttpRequest>();
        api->setToken("nas-token-1", s_cloud->publicKey, "Windows");
        ASSERT_TRUE(PgTunnelSession::initSdk("/tmp", ZVN::PG_MODE_CLIENT, "svr.test:7781", "svr", "relay:443",
                                             "ZV-0123", toolkit::EventPollerPool::Instance().getPoller()));
    }
    // The service stops before the library is shut down under it, and while the fixture that its
    // callback points to still exists. It is null when a test ended before start().
    void TearDown() override {
        if (service) {
            service->stopPgP2P();
        }
        PgTunnelSession::destroySdk();
    }

    bool start(const std::string &secret) {
        service = std::make_shared<PgHttpProxyService>();
        std::string peer = kPeer, key = sealedKey(secret);
        std::string remote = "127.0.0.1:" + std::to_string(s_nas->nginx->port());
        local = "127.0.0.1:" + std::to_string(testsupport::freePort());
        return service->startPgP2P(peer, key, remote, local, s_cloud->host(true), api,
                                   [this](PG_LINK_STATE state, PgHttpProxyService::Ptr) {
                                       // Pairs with the lock in states(), so a callback on the
                                       // poller's thread cannot grow the vector while the test's
                                       // thread copies it.
                                       std::lock_guard<std::mutex> lock(m_mutex);
                                       told.push_back(state);
                                   });
    }
    std::vector<PG_LINK_STATE> states() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return told;
    }
    // Checks the count-th state told, counting from 1, and accepts later ones: with UP, DOWN, UP
    // recorded, waitState(2, PG_LINK_DOWN) still holds. A different state in that place can never
    // be corrected, so the wait then runs to its timeout.
    bool waitState(size_t count, PG_LINK_STATE state,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return testsupport::waitFor(
            [&] {
                auto s = states();
                return s.size() >= count && s[count - 1] == state;
            },
            timeout);
    }
    // If curl fails or stops early, sha256sum still hashes whatever it was given, so the result is
    // a differing digest and the caller's comparison fails.
    std::string sha256Through(int port) {
        return testsupport::run("curl -s --max-time 30 http://127.0.0.1:" + std::to_string(port) +
                                "/big.bin | sha256sum")
            .output.substr(0, 64);
    }

    static Nas *s_nas;
    static testsupport::CloudDouble *s_cloud;
    testsupport::PgTunnelStandIn standIn{ZV_PGTUNNEL_LIBRARY};
    std::shared_ptr<ZVN::ApiHttpRequest> api;
    PgHttpProxyService::Ptr service;
    std::string local;
    std::mutex m_mutex;
    std::vector<PG_LINK_STATE> told;
};

Nas *PgTunnelPeer::s_nas = nullptr;
testsupport::CloudDouble *PgTunnelPeer::s_cloud = nullptr;

TEST_F(PgTunnelPeer, HeartbeatThroughTheTunnelBringsItUpAndAStallWithdrawsIt) {
    ASSERT_TRUE(start("secret-1"));
    // The authentication's heartbeat goes through the tunnel to nginx.
    ASSERT_TRUE(waitState(1, ZVN::PG_LINK_UP)) << testing::PrintToString(states());
    // The port is asked of the service and not taken from the request, because starting can move
    // to another port when the first is in use.
    EXPECT_EQ(sha256Through(static_cast<int>(service->getListenPort())), s_nas->sha256);

    // Forwarding stalls: the periodic heartbeat times out and the link goes.
    standIn.stallForward(kPeer, 1);
    // The longer limit has to cover both the wait for the next periodic heartbeat and that
    // heartbeat's own timeout.
    ASSERT_TRUE(waitState(2, ZVN::PG_LINK_DOWN, std::chrono::seconds(20)))
        << testing::PrintToString(states());
    // The owner was told DOWN, but the service itself is at CHECKING: only the heartbeat failed,
    // so later heartbeats can bring the link up again.
    EXPECT_EQ(service->getLinkState(), ZVN::PG_LINK_CHECKING);
    // Forwarding again: the next heartbeat offers it once more.
    standIn.stallForward(kPeer, 0);
    ASSERT_TRUE(waitState(3, ZVN::PG_LINK_UP, std::chrono::seconds(20))) << testing::PrintToString(states());
}

TEST_F(PgTunnelPeer, WrongKeyIsReplacedFromTheLinkInformation) {
    // The library accepts only this key for the peer, while the service starts with another. The
    // cloud double is given the right one under the same peer id and key, which makes it the only
    // source of the cure.
    standIn.setPeerKey(kPeer, "the-right-key");
    Json::Value cmd = testsupport::CloudDouble::cmd("tunnel");
    cmd["peerKey"] = kPeerKey;
    cmd["key"] = "the-right-key";
    cmd["clientId"] = kPeer;
    s_cloud->control(cmd);
    testsupport::LogCapture log;
    ASSERT_TRUE(start("a-wrong-key"));
    ASSERT_TRUE(waitState(1, ZVN::PG_LINK_UP)) << log.lines();
    EXPECT_TRUE(log.contains("error", "PgHttpProxyService onAuthResult error code="));
    // One call with the wrong key and one with the fetched key; a third would mean that the
    // refresh had repeated.
    EXPECT_EQ(standIn.callCount("pgTunnelPeerAuthSet"), 2u);
    const auto requests = s_cloud->requests();
    bool fetched = false;
    for (const auto &r : requests) {
        fetched = fetched || (r["path"].asString() == "/zenvik/v1/connect/zvlink/p2pinfo" &&
                              r["scheme"].asString() == "https");
    }
    EXPECT_TRUE(fetched);
    // The sealing key is checked as well as both secrets, since either stage of the refresh could
    // write it to the log.
    for (const char *secret : {"the-right-key", "a-wrong-key", kPeerKey}) {
        EXPECT_EQ(log.lines().find(secret), std::string::npos) << secret << " was logged";
    }
}

TEST_F(PgTunnelPeer, NetworkChangeReconnects) {
    ASSERT_TRUE(start("secret-2"));
    ASSERT_TRUE(waitState(1, ZVN::PG_LINK_UP));
    service->statusChange();
    // Read without waiting, so statusChange() must have called the library by the time it returns.
    EXPECT_EQ(standIn.callCount("pgTunnelReconnect"), 1u);
    // The library reports the connection down and up again; the heartbeat
    // after its authentication offers the link again.
    ASSERT_TRUE(waitState(2, ZVN::PG_LINK_DOWN));
    ASSERT_TRUE(waitState(3, ZVN::PG_LINK_UP));
    // A second download shows that the listening port carries data after the reconnect, not merely
    // that the state is UP.
    EXPECT_EQ(sha256Through(static_cast<int>(service->getListenPort())), s_nas->sha256);
}

} // namespace
