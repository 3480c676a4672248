// The forward manager's P2P side against a fake QUIC connection, with the
// real link decision on a poller: taking the connection, the key check's
// outcomes, the P2P heartbeat offering and withdrawing link 4, and the relay
// standing in for a P2P link whose connection is gone.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeP2PLink.h"
#include "Poller/EventPollerPool.h"
#include "TestSupport.h"
#include "httpproxy/HttpForwardMgr.h"
#include "linkdecision/LinkDecision.h"

using namespace ZVN;
using proxytest::FakeQuicConnection;

namespace {

struct Context : HttpProxyContext {
    void linkInitCompleted(ZVLINKTYPE) override {}
    int getZvlinkNodeChangeCnt() override { return 0; }
    void p2pConStatusChange(bool connected, P2P_STATUS_CODE code) override {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(std::to_string(connected) + ":" + std::to_string(code));
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
    std::mutex mutex;
    std::vector<std::string> statuses;
};

class ForwardMgrP2P : public ::testing::Test {
protected:
    void SetUp() override {
        context->agent_port = 40001;
        context->access_config.p2p_sdk_config.p2p_link_strategy = 1;
        context->access_config.p2p_sdk_config.p2p_heart_interval = 200; // raised to 1000
        context->link_info.authKey = proxytest::sealAuthKey("the-p2p-key");
        fresh();
    }
    void TearDown() override {
        mgr->stop();
        decision->release();
    }
    // A new decision and forward manager; what the old ones still had in
    // flight goes nowhere.
    void fresh() {
        if (mgr) {
            TearDown();
        }
        decision = std::make_shared<LinkDecision>();
        LinkDecisionParam param;
        decision->init(context, nullptr, toolkit::EventPollerPool::Instance().getPoller(false), param,
                       [](ZVLINKTYPE, unsigned int) {});
        mgr = std::make_shared<HttpForwardMgr>(context, decision, std::make_shared<ApiHttpRequest>());
        AgentConfig config;
        config.linkType = ZVLINK_NONE; // no link starts on its own
        mgr->init(config);
    }
    bool becomes(ZVLINKTYPE type) {
        return testsupport::waitFor([&] { return decision->getLinkType() == type; });
    }
    std::shared_ptr<HttpProxyClientInterface> create() {
        p2sp::Parser request;
        return mgr->create(request, toolkit::EventPollerPool::Instance().getPoller(false), "t");
    }

    std::shared_ptr<Context> context = std::make_shared<Context>();
    LinkDecision::Ptr decision;
    HttpForwardMgr::Ptr mgr;
};

} // namespace

TEST_F(ForwardMgrP2P, TakingTheConnection) {
    struct Case {
        const char *name;
        bool gone, initOk, connectOk;
        std::string authKey;
        bool taken;
    } cases[] = {
        {"connection gone", true, true, true, proxytest::sealAuthKey("k"), false},
        {"init fails", false, false, true, proxytest::sealAuthKey("k"), false},
        {"no key", false, true, true, "", false},
        {"key does not open", false, true, true, "bm90IGEgc2VhbGVkIGtleQ==", false},
        {"connect fails", false, true, false, proxytest::sealAuthKey("k"), false},
        {"taken", false, true, true, proxytest::sealAuthKey("the-p2p-key"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(context->context_mutex);
            context->link_info.authKey = c.authKey;
        }
        auto con = std::make_shared<FakeQuicConnection>();
        con->initOk = c.initOk;
        con->connectOk = c.connectOk;
        con->stats.rtt = 17;
        std::weak_ptr<ZVUDPConnection> weak = con;
        if (c.gone) {
            con.reset();
        }
        EXPECT_EQ(mgr->setQuicConnect(weak), c.taken);
        // Held only when taken: its figures are what the decision reads.
        EXPECT_EQ(mgr->getConStatus().rtt, c.taken ? 17u : 0u);
        if (c.taken) {
            EXPECT_EQ(con->authKey, "the-p2p-key");
            EXPECT_EQ(con->notify.lock().get(), static_cast<ZVUDPConnectionNotify *>(mgr.get()));
        }
    }
}

TEST_F(ForwardMgrP2P, RefusedKeyChecksReportTheirCodeAndStartNoHeartbeat) {
    auto con = std::make_shared<FakeQuicConnection>();
    ASSERT_TRUE(mgr->setQuicConnect(con));
    mgr->onConnect();
    mgr->onAuth(P2P_AUTH_FAILED);
    mgr->onAuth(static_cast<P2PAuthResult>(0));
    mgr->onAuth(P2P_AUTH_TIMEOUT);
    EXPECT_EQ(context->seen(), (std::vector<std::string>{"0:2", "0:3", "0:3"}));
    EXPECT_FALSE(mgr->isTaskRunning("p2p_heart_loop_task"));
    EXPECT_EQ(con->hearts, 0);
}

TEST_F(ForwardMgrP2P, HeartbeatOffersLinkFourAndAFailureWithdrawsIt) {
    auto con = std::make_shared<FakeQuicConnection>();
    ASSERT_TRUE(mgr->setQuicConnect(con));
    mgr->onAuth(P2P_AUTH_SUCCEED);
    ASSERT_TRUE(becomes(ZVLINK_P2P));
    EXPECT_TRUE(mgr->isTaskRunning("p2p_heart_loop_task"));
    EXPECT_TRUE(decision->isLiveLink(ZVLINK_P2P));

    con->heartOk = false;
    ASSERT_TRUE(becomes(ZVLINK_NONE));
    EXPECT_TRUE(testsupport::waitFor([&] { return !mgr->isTaskRunning("p2p_heart_loop_task"); }));
    EXPECT_EQ(context->seen(), (std::vector<std::string>{"0:3"}));
    // The relay host does not answer (there is none): not counted.
    EXPECT_EQ(mgr->getP2PFailCnt(), 0);

    // The next successful key check starts it again.
    con->heartOk = true;
    mgr->onAuth(P2P_AUTH_SUCCEED);
    ASSERT_TRUE(becomes(ZVLINK_P2P));
}

TEST_F(ForwardMgrP2P, HeartbeatIntervalAndTimeoutHaveFloors) {
    {
        std::lock_guard<std::mutex> lock(context->context_mutex);
        context->access_config.p2p_sdk_config.check_heart_timeout = 1500;
    }
    auto con = std::make_shared<FakeQuicConnection>();
    ASSERT_TRUE(mgr->setQuicConnect(con));
    mgr->onAuth(P2P_AUTH_SUCCEED);
    ASSERT_TRUE(testsupport::waitFor([&] { return con->hearts >= 2; }));
    std::lock_guard<std::mutex> lock(con->mutex);
    EXPECT_FLOAT_EQ(con->heartTimeout, 2.0f);
    // An interval of 200 ms is raised to 1000 ms.
    EXPECT_GE(con->heartTimes[1] - con->heartTimes[0], std::chrono::milliseconds(1000));
}

TEST_F(ForwardMgrP2P, ALostConnectionWithdrawsLinkFour) {
    struct Case {
        const char *name;
        int how; // 0 not live, 1 gone, 2 closed
    } cases[] = {{"not live", 0}, {"gone", 1}, {"closed", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier moves to link 4 would count towards the switch limit.
        fresh();
        auto con = std::make_shared<FakeQuicConnection>();
        ASSERT_TRUE(mgr->setQuicConnect(con));
        mgr->onAuth(P2P_AUTH_SUCCEED);
        ASSERT_TRUE(becomes(ZVLINK_P2P));
        if (c.how == 0) {
            con->live = false;
        } else if (c.how == 1) {
            con.reset();
        } else {
            mgr->onClose();
        }
        // The heartbeat's next step, or the close itself, withdraws it.
        EXPECT_TRUE(becomes(ZVLINK_NONE));
        EXPECT_EQ(mgr->getConStatus().rtt, 0u);
    }
}

TEST_F(ForwardMgrP2P, TheRelayStandsInForADeadP2PLink) {
    auto con = std::make_shared<FakeQuicConnection>();
    ASSERT_TRUE(mgr->setQuicConnect(con));
    std::shared_ptr<ZVLinkStatisticsInterface> counted;
    mgr->setP2PClientMaker(
        [&counted](const std::weak_ptr<ZVUDPConnection> &con, const std::string &tag, const std::string &host,
                   const std::weak_ptr<ZVLinkStatisticsInterface> &stats,
                   const std::weak_ptr<HttpProxyContext> &ctx, const toolkit::EventPoller::Ptr &poller) {
            counted = stats.lock();
            return proxytest::plainP2PClients()(con, tag, host, stats, ctx, poller);
        });
    mgr->onAuth(P2P_AUTH_SUCCEED);
    ASSERT_TRUE(becomes(ZVLINK_P2P));
    auto client = create();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->getLinkType(), ZVLINK_P2P);
    EXPECT_FALSE(context->getLinkHttps());
    // Its bytes do not count as the relay's.
    ASSERT_TRUE(counted);
    EXPECT_EQ(dynamic_cast<ZVLinkInterface *>(counted.get()), nullptr);
    EXPECT_NE(dynamic_cast<XQuicLinkInterface *>(counted.get()), nullptr);

    // Dead before the decision heard of it: no relay host, no client.
    con->live = false;
    EXPECT_FALSE(create());
    ASSERT_TRUE(becomes(ZVLINK_NONE));

    // With the relay host known, the relay serves at once.
    mgr->setLinkHost(ZVLINK_RELAY, "nas1.localhost:1");
    con->live = true;
    mgr->onAuth(P2P_AUTH_SUCCEED);
    ASSERT_TRUE(becomes(ZVLINK_P2P));
    con->live = false;
    client = create();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->getLinkType(), ZVLINK_RELAY);
    EXPECT_TRUE(context->getLinkHttps());
    EXPECT_EQ(context->getLinkHost(), "nas1.localhost:1");
}

TEST_F(ForwardMgrP2P, LinkChecks) {
    // No connection counts as a dead one: link 4 is withdrawn.
    auto con = std::make_shared<FakeQuicConnection>();
    ASSERT_TRUE(mgr->setQuicConnect(con));
    mgr->onAuth(P2P_AUTH_SUCCEED);
    ASSERT_TRUE(becomes(ZVLINK_P2P));
    mgr->startLinkCheck(ZVLINK_P2P, 1000);
    EXPECT_EQ(decision->getLinkType(), ZVLINK_P2P) << "a live connection stays";
    con->live = false;
    mgr->startLinkCheck(ZVLINK_P2P, 1000);
    EXPECT_TRUE(becomes(ZVLINK_NONE));

    // Types without a task only log.
    mgr->startLinkCheck(ZVLINK_LOCAL, 1000);
    mgr->startLinkCheck(ZVLINK_DDNS, 1000);
    EXPECT_FALSE(mgr->isTaskRunning("zvlink_heart_loop_task"));
    EXPECT_FALSE(mgr->isTaskRunning("vlan_heart_loop_task"));
}
