// The link decision on a manual clock with fake link objects: the ranking,
// congestion samples and disable times, the switch limit, the thresholds,
// the relay rate reports and the port handed with a change.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "httpproxy/HttpProxyContext.h"
#include "linkdecision/LinkDecision.h"
#include "ManualLinkClock.h"

using namespace ZVN;
using testsupport::ManualLinkClock;

namespace {

// The two ports differ so that a reported change shows whether the agent's port or the tunnel's
// own port was handed over.
constexpr int kAgentPort = 40001;
constexpr uint32_t kTunnelPort = 50002;

// Stands in for the proxy context: it counts the congestion notices it receives and lets a test
// raise node_change_cnt to imitate a move to another relay node.
struct FakeContext : HttpProxyContext {
    void linkInitCompleted(ZVLINKTYPE) override {}
    int getZvlinkNodeChangeCnt() override { return node_change_cnt; }
    void p2pTransportCongestion(bool congested) override { p2p_congestions += congested ? 1 : 0; }
    void pgTransportCongestion(int, int, int, int) override { ++pg_congestions; }
    std::string getRelayHost() override { return "nas1.relay.localhost"; }

    int node_change_cnt = 0;
    int p2p_congestions = 0;
    int pg_congestions = 0;
};

struct FakeLocal : LocalLinkInterface {};
struct FakeDdns : DDNSLinkInterface {};

// Reading a total also sets it to zero, so a sample sees just the bytes put in since the previous
// read. A test must fill send or recv again before each period that should show traffic.
struct FakeRelay : ZVLinkInterface {
    uint64_t getSendTotal() override { return std::exchange(send, 0); }
    uint64_t getRecvTotal() override { return std::exchange(recv, 0); }
    uint64_t send = 0;
    uint64_t recv = 0;
};

struct FakeP2P : XQuicLinkInterface {
    ZVConnectionStats getConStatus() override {
        ++reads;
        return stats;
    }
    // Both conditions of congestion are met with the default thresholds: a queue of 90 is over 80
    // percent, and 12500 bytes/s is under the lowest_bw of 1048576.
    void congest() {
        stats.local_send_queue = 90;
        stats.local_send_bitrate = 100; // 12500 bytes/s
    }
    ZVConnectionStats stats;
    int reads = 0;
};

// Starts out uncongested, with empty buffers and high rates. port_reads lets a test count
// evaluations that kept the tunnel, and stops records the delays passed with stop requests.
struct FakeTunnel : PgLinkInterface {
    uint32_t getLocalSendBufUsageRate() override { return local_use; }
    uint32_t getPeerSendBufUsageRate() override { return peer_use; }
    uint32_t getSendBW() override { return send_bw; }
    uint32_t getRecvBW() override { return recv_bw; }
    uint32_t getListenPort() override {
        ++port_reads;
        return kTunnelPort;
    }
    std::string getPeerId() override { return "peer"; }
    void congestionToStop(unsigned int delayMs) override { stops.push_back(delayMs); }

    uint32_t local_use = 0;
    uint32_t peer_use = 0;
    uint32_t send_bw = 10000000;
    uint32_t recv_bw = 10000000;
    int port_reads = 0;
    std::vector<unsigned int> stops;
};

// Drives one LinkDecision without real time or threads. Calls into the decision are followed by
// runPending on the manual clock, so their effects are in place before a test looks; advance then
// moves the time on and runs the periodic samples. Link changes and relay rate reports are
// collected in two vectors.
class LinkDecisionTest : public ::testing::Test {
protected:
    // The context must be filled before init, which receives it. Strategy 1 lets P2P be chosen,
    // strategy 0 rules it out.
    void start(LinkDecisionParam param = {}, int strategy = 1) {
        context->agent_port = kAgentPort;
        context->access_config.p2p_sdk_config.p2p_link_strategy = strategy;
        context->link_info.zvP2pConfig.startType = 1;
        decision->init(context, nullptr, clock, param,
                       [this](ZVLINKTYPE type, unsigned int port) { changes.emplace_back(type, port); });
        decision->setCongestionReporter([this](const std::string &host, bool https, HttpNetStatus &status) {
            reports.push_back(host + (https ? " https " : " http ") + std::to_string(status.recvRate));
        });
        clock->runPending();
    }
    // The decision does not keep the link alive, so the caller has to hold its shared_ptr for as
    // long as the link should count.
    void offer(const std::shared_ptr<LinkInterface> &link) {
        decision->addLink(link);
        clock->runPending();
    }
    void withdraw(ZVLINKTYPE type) {
        decision->removeLink(type);
        clock->runPending();
    }
    // A fresh decision, clock and context for the next case of a table.
    void reset() {
        clock = std::make_shared<ManualLinkClock>();
        context = std::make_shared<FakeContext>();
        decision = std::make_shared<LinkDecision>();
        changes.clear();
        reports.clear();
    }
    ZVLINKTYPE current() const { return decision->getLinkType(); }

    std::shared_ptr<ManualLinkClock> clock = std::make_shared<ManualLinkClock>();
    std::shared_ptr<FakeContext> context = std::make_shared<FakeContext>();
    LinkDecision::Ptr decision = std::make_shared<LinkDecision>();
    std::vector<std::pair<ZVLINKTYPE, unsigned int>> changes;
    std::vector<std::string> reports;
};

} // namespace

TEST_F(LinkDecisionTest, RankingOfOfferedLinks) {
    struct Case {
        bool local, ddns, p2p, tunnel, relay;
        int strategy;
        ZVLINKTYPE expected;
        unsigned int port;
    };
    // The order is local, DDNS, P2P, tunnel, relay, with P2P skipped under strategy 0. The fourth
    // row therefore yields the tunnel although P2P is offered, and it is the one row that expects
    // the tunnel's port.
    const Case cases[] = {
        {true, true, true, true, true, 1, ZVLINK_LOCAL, kAgentPort},
        {false, true, true, true, true, 1, ZVLINK_DDNS, kAgentPort},
        {false, false, true, true, true, 1, ZVLINK_P2P, kAgentPort},
        {false, false, true, true, true, 0, ZVLINK_PG_TUNNEL, kTunnelPort},
        {false, false, true, false, true, 0, ZVLINK_RELAY, kAgentPort},
        {false, false, false, false, true, 1, ZVLINK_RELAY, kAgentPort},
        {false, false, true, false, false, 0, ZVLINK_NONE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "expected " << c.expected << " strategy " << c.strategy);
        reset();
        start({}, c.strategy);
        auto local = std::make_shared<FakeLocal>();
        auto ddns = std::make_shared<FakeDdns>();
        auto p2p = std::make_shared<FakeP2P>();
        auto tunnel = std::make_shared<FakeTunnel>();
        auto relay = std::make_shared<FakeRelay>();
        // Offered from the weakest up, so that every offer is judged.
        if (c.relay)
            offer(relay);
        if (c.tunnel)
            offer(tunnel);
        if (c.p2p)
            offer(p2p);
        if (c.ddns)
            offer(ddns);
        if (c.local)
            offer(local);
        EXPECT_EQ(current(), c.expected);
        if (c.expected != ZVLINK_NONE) {
            ASSERT_FALSE(changes.empty());
            EXPECT_EQ(changes.back().first, c.expected);
            EXPECT_EQ(changes.back().second, c.port);
        } else {
            // P2P alone under strategy 0 leaves the type at NONE, and since nothing changed, the
            // callback must not run.
            EXPECT_TRUE(changes.empty());
        }
        // Being live means being offered, not being eligible: P2P counts as live under strategy 0
        // too.
        EXPECT_EQ(decision->isLiveLink(ZVLINK_P2P), c.p2p);
        EXPECT_EQ(decision->isLiveLink(ZVLINK_NONE), false);
        decision->release();
    }
}

TEST_F(LinkDecisionTest, DroppedLinkObjectLeavesTheDecision) {
    start();
    auto relay = std::make_shared<FakeRelay>();
    offer(relay);
    {
        auto local = std::make_shared<FakeLocal>();
        offer(local);
        EXPECT_EQ(current(), ZVLINK_LOCAL);
    }
    // The local link object died with the block above, without removeLink. isLiveLink must notice
    // at once; the fall back to the relay is checked after one timer period.
    EXPECT_FALSE(decision->isLiveLink(ZVLINK_LOCAL));
    clock->advance(10000);
    EXPECT_EQ(current(), ZVLINK_RELAY);
}

// Uses the default thresholds: one sample per 10000 ms, and four congested ones among the last six
// disable the link for 1800000 ms.
TEST_F(LinkDecisionTest, CongestedP2PDisabledOnFourthSampleAndReenabledAfterDisableTime) {
    start();
    auto relay = std::make_shared<FakeRelay>();
    auto p2p = std::make_shared<FakeP2P>();
    offer(relay);
    offer(p2p);
    ASSERT_EQ(current(), ZVLINK_P2P);
    p2p->congest();
    for (int i = 0; i < 3; ++i) {
        clock->advance(10000);
        EXPECT_EQ(current(), ZVLINK_P2P) << "sample " << i + 1;
    }
    clock->advance(10000);
    EXPECT_EQ(current(), ZVLINK_RELAY);
    EXPECT_TRUE(p2p->getDisableState());
    const int64_t disabled_at = p2p->getDisableTs();
    EXPECT_EQ(disabled_at, clock->nowMs());
    EXPECT_EQ(context->p2p_congestions, 1);

    // Clears the congested readings, so that the elapsed time alone decides when P2P may return.
    p2p->stats = {};
    clock->advance(1800000); // the tick at exactly disable_tm still fails
    EXPECT_EQ(current(), ZVLINK_RELAY);
    EXPECT_TRUE(p2p->getDisableState());
    // One period later, 1810000 ms after the disabling, the time is exceeded; the link is chosen
    // again and its time stamp goes back to 0.
    clock->advance(10000);
    EXPECT_EQ(current(), ZVLINK_P2P);
    EXPECT_FALSE(p2p->getDisableState());
    EXPECT_EQ(p2p->getDisableTs(), 0);
}

TEST_F(LinkDecisionTest, CongestionCountsAmongTheLastSamples) {
    // With cc 4 of mrc 6, congested samples spread over uncongested ones
    // disable the link once four of the last six were congested.
    start();
    auto relay = std::make_shared<FakeRelay>();
    auto p2p = std::make_shared<FakeP2P>();
    offer(relay);
    offer(p2p);
    // A plain running count would reach four at sample 7. The window of six then holds samples 2
    // to 7, f t f t f t, which is three, so the link has to stay enabled.
    const bool samples[] = {true, false, true, false, true, false, true, false, true, true};
    int disabled_after = 0;
    for (bool congested : samples) {
        p2p->stats = {};
        if (congested) {
            p2p->congest();
        }
        clock->advance(10000);
        ++disabled_after;
        if (p2p->getDisableState()) {
            break;
        }
    }
    // Window after sample 9: f t f t f t -> 3; after 10: t f t f t t -> 4.
    EXPECT_EQ(disabled_after, 10);
    EXPECT_EQ(current(), ZVLINK_RELAY);
}

TEST_F(LinkDecisionTest, P2PNeverChosenWithStrategyZero) {
    start({}, 0);
    auto relay = std::make_shared<FakeRelay>();
    auto p2p = std::make_shared<FakeP2P>();
    offer(relay);
    offer(p2p);
    clock->advance(100000);
    EXPECT_EQ(current(), ZVLINK_RELAY);
    // Ten periods have passed without one read of the statistics: a P2P link that cannot be chosen
    // is not sampled either.
    EXPECT_EQ(p2p->reads, 0);
}

TEST_F(LinkDecisionTest, TunnelCongestedOnlyWhenBothRatesLow) {
    struct Case {
        uint32_t local_use, peer_use, send_bw, recv_bw;
        int close_tunnel;
        bool congested;
    };
    // High buffer use on either side is enough, and 80 already counts while 79 does not. Both
    // rates must also be under lowest_bw: 2000000 in one direction clears the tunnel even with
    // both buffers at 90.
    const Case cases[] = {
        {80, 0, 1000, 1000, 0, true},      {0, 95, 1000, 1000, 0, true},      {79, 79, 1000, 1000, 0, false},
        {90, 90, 2000000, 1000, 0, false}, {90, 90, 1000, 2000000, 0, false}, {90, 0, 1000, 1000, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.local_use << "/" << c.peer_use << " " << c.send_bw << "/"
                                          << c.recv_bw << " close " << c.close_tunnel);
        reset();
        LinkDecisionParam param;
        // With a window of one sample, a single congested reading decides, so one period per row
        // is enough.
        param.congestion_count = 1;
        param.max_record_count = 1;
        param.congestion_close_tunnel = c.close_tunnel;
        start(param, 0);
        auto relay = std::make_shared<FakeRelay>();
        auto tunnel = std::make_shared<FakeTunnel>();
        offer(relay);
        offer(tunnel);
        ASSERT_EQ(current(), ZVLINK_PG_TUNNEL);
        tunnel->local_use = c.local_use;
        tunnel->peer_use = c.peer_use;
        tunnel->send_bw = c.send_bw;
        tunnel->recv_bw = c.recv_bw;
        clock->advance(10000);
        EXPECT_EQ(current(), c.congested ? ZVLINK_RELAY : ZVLINK_PG_TUNNEL);
        EXPECT_EQ(context->pg_congestions, c.congested ? 1 : 0);
        // With congestion_close_tunnel set, the tunnel is asked to stop, with the default
        // disable_tm as delay, and its disable flag stays untouched. Otherwise the flag is set and
        // no stop is requested. The relay takes over in both cases.
        if (c.close_tunnel) {
            EXPECT_EQ(tunnel->stops, std::vector<unsigned int>{1800000});
            EXPECT_FALSE(tunnel->getDisableState());
        } else {
            EXPECT_TRUE(tunnel->stops.empty());
            EXPECT_EQ(tunnel->getDisableState(), c.congested);
        }
        decision->release();
    }
}

// P2P is offered at t0, t0 + 1000 and t0 + 2000. The first two offers are accepted; the third
// comes too soon after them, so the relay stays current although P2P ranks higher.
TEST_F(LinkDecisionTest, SwitchLimitAfterThreeOffersInFiveMinutes) {
    start();
    auto relay = std::make_shared<FakeRelay>();
    auto p2p = std::make_shared<FakeP2P>();
    offer(relay);
    ASSERT_EQ(current(), ZVLINK_RELAY);
    const int64_t t0 = clock->nowMs();
    offer(p2p);
    EXPECT_EQ(current(), ZVLINK_P2P);
    withdraw(ZVLINK_P2P);
    EXPECT_EQ(current(), ZVLINK_RELAY);
    clock->advance(1000);
    offer(p2p);
    EXPECT_EQ(current(), ZVLINK_P2P);
    withdraw(ZVLINK_P2P);
    clock->advance(1000);
    const int64_t third = clock->nowMs();
    offer(p2p);
    EXPECT_EQ(current(), ZVLINK_RELAY);

    // Timer runs fall every 10000 ms from t0; the records are t0 + 1000 and
    // t0 + 2000, so the first tick at least 300000 ms after both is t0 + 310000.
    clock->advance(t0 + 300000 - clock->nowMs());
    // This tick is 299000 ms after the second offer and 298000 ms after the third, so both still
    // count against P2P.
    EXPECT_EQ(current(), ZVLINK_RELAY);
    clock->advance(10000);
    // The refused link did not have to be offered again: the timer run picks it up once the limit
    // has lapsed.
    EXPECT_EQ(current(), ZVLINK_P2P);
    EXPECT_GE(clock->nowMs() - third, 300000);
}

TEST_F(LinkDecisionTest, NetworkChangeForgetsSwitchTimes) {
    start();
    auto relay = std::make_shared<FakeRelay>();
    auto p2p = std::make_shared<FakeP2P>();
    offer(relay);
    offer(p2p);
    withdraw(ZVLINK_P2P);
    offer(p2p);
    withdraw(ZVLINK_P2P);
    // Without this call the third offer would be refused, as in the switch limit test, since no
    // time passes between the offers.
    decision->netWorkChange();
    clock->runPending();
    offer(p2p);
    EXPECT_EQ(current(), ZVLINK_P2P);
}

TEST_F(LinkDecisionTest, RefusedThresholdsKeepThePreviousValues) {
    struct Case {
        int bw_samples_time, congestion_count, max_record_count;
        int expect_period, expect_cc, expect_mrc;
    };
    // A period under 500 ms is refused, and 500 is the smallest accepted. The two counts are
    // judged as a pair: a congestion_count of 0, or one above max_record_count as in 5 of 4, keeps
    // both old values, while 2 of 3 replaces both.
    const Case cases[] = {
        {499, 4, 6, 10000, 4, 6},   {0, 4, 6, 10000, 4, 6},     {500, 4, 6, 500, 4, 6},
        {10000, 0, 6, 10000, 4, 6}, {10000, 5, 4, 10000, 4, 6}, {10000, 2, 3, 10000, 2, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.bw_samples_time << " " << c.congestion_count << " " << c.max_record_count);
        reset();
        start();
        auto relay = std::make_shared<FakeRelay>();
        auto p2p = std::make_shared<FakeP2P>();
        offer(relay);
        offer(p2p);
        LinkDecisionParam param;
        param.bw_samples_time = c.bw_samples_time;
        param.congestion_count = c.congestion_count;
        param.max_record_count = c.max_record_count;
        param.lowest_bw = 1;
        decision->updateParam(param);
        clock->runPending();
        EXPECT_EQ(decision->getParam().bw_samples_time, c.expect_period);
        EXPECT_EQ(decision->getParam().congestion_count, c.expect_cc);
        EXPECT_EQ(decision->getParam().max_record_count, c.expect_mrc);
        EXPECT_EQ(decision->getParam().lowest_bw, 1); // the valid fields are taken

        // The timer keeps its period: the first tick (set with the old
        // period) and then one per period.
        clock->advance(10000);
        // Taken after the first tick, so that the difference below covers three whole periods of
        // the expected length, for example 1500 ms for a period of 500.
        const int reads = p2p->reads;
        clock->advance(c.expect_period * 3);
        EXPECT_EQ(p2p->reads - reads, 3);
        // A changed period must not leave a second timer running beside the first.
        EXPECT_EQ(clock->timers(), 1u);
        decision->release();
    }
}

TEST_F(LinkDecisionTest, ReleaseEndsTheTimer) {
    start();
    EXPECT_EQ(clock->timers(), 1u);
    decision->release();
    // The timer count is read after one more period, not directly after release.
    clock->advance(10000);
    EXPECT_EQ(clock->timers(), 0u);
}

TEST_F(LinkDecisionTest, RelayRateReportedOncePerRelayNode) {
    start(); // cc 4, period 10000 ms: 10 s divisor
    auto relay = std::make_shared<FakeRelay>();
    offer(relay);
    // 1000000 bytes in 10 s give 100000 bytes/s. The total has to be set anew each time because
    // the sample empties it.
    auto slow_period = [&] {
        relay->recv = 1000000; // 100000 bytes/s, under lowest_bw
        clock->advance(10000);
    };
    for (int i = 0; i < 4; ++i) {
        slow_period();
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(relay->m_low_rate_count, 4u);
    // The count must exceed congestion_count, not just reach it: four slow periods stay silent,
    // the fifth reports and resets the count.
    slow_period();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "nas1.relay.localhost https 100000");
    EXPECT_EQ(relay->m_low_rate_count, 0u);
    for (int i = 0; i < 5; ++i) {
        slow_period();
    }
    EXPECT_EQ(reports.size(), 1u); // same relay node
    // A changed node count marks a new relay node, for which one more report is allowed.
    context->node_change_cnt = 1;
    for (int i = 0; i < 5; ++i) {
        slow_period();
    }
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(LinkDecisionTest, QuietOrFastPeriodResetsTheLowRateCount) {
    start();
    auto relay = std::make_shared<FakeRelay>();
    offer(relay);
    relay->recv = 1000;
    clock->advance(10000);
    relay->recv = 1000;
    clock->advance(10000);
    EXPECT_EQ(relay->m_low_rate_count, 2u);
    // A period without traffic says nothing about the speed of the relay, so it clears the count
    // instead of raising it.
    clock->advance(10000); // nothing moved
    EXPECT_EQ(relay->m_low_rate_count, 0u);
    relay->recv = 1000;
    // Both directions are slow in this period and each adds one, so a single sample brings the
    // count to 2.
    relay->send = 1000;
    clock->advance(10000);
    EXPECT_EQ(relay->m_low_rate_count, 2u);
    relay->recv = 100000000;
    clock->advance(10000);
    EXPECT_EQ(relay->m_low_rate_count, 0u);
}

TEST_F(LinkDecisionTest, RelayRatePerElapsedMilliseconds) {
    struct Case {
        int period;
        uint64_t recv;
        bool low;
    };
    // The limit is 1048576 bytes/s. At 500 ms the bytes count double: 600000 make 1200000 and
    // pass, 500000 make 1000000 and are low. Dividing by whole seconds would fail here, as 500 ms
    // would round down to 0.
    const Case cases[] = {
        {500, 600000, false}, // 1.2 MB/s
        {500, 500000, true},  // 1 000 000 bytes/s
        {10000, 10000000, true},
        {10000, 11000000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.period << " ms " << c.recv << " bytes");
        reset();
        LinkDecisionParam param;
        param.bw_samples_time = c.period;
        start(param);
        auto relay = std::make_shared<FakeRelay>();
        offer(relay);
        relay->recv = c.recv;
        clock->advance(c.period);
        EXPECT_EQ(relay->m_low_rate_count, c.low ? 1u : 0u);
        decision->release();
    }
}

TEST_F(LinkDecisionTest, RelayTotalsClearedWhileAnotherLinkIsCurrent) {
    start();
    auto relay = std::make_shared<FakeRelay>();
    auto p2p = std::make_shared<FakeP2P>();
    offer(relay);
    offer(p2p);
    ASSERT_EQ(current(), ZVLINK_P2P);
    // These bytes must not pile up until the relay becomes current and then distort its first
    // rate. The sample reads and drops them, leaving the count alone.
    relay->recv = 5000;
    clock->advance(10000);
    EXPECT_EQ(relay->recv, 0u);
    EXPECT_EQ(relay->m_low_rate_count, 0u);
}

TEST_F(LinkDecisionTest, RemovingAnEmptySlotDoesNotReevaluate) {
    start({}, 0);
    auto tunnel = std::make_shared<FakeTunnel>();
    offer(tunnel);
    // The tunnel's port is read once per evaluation that keeps the tunnel, so an unchanged number
    // means that none took place.
    const int reads = tunnel->port_reads;
    withdraw(ZVLINK_P2P);
    EXPECT_EQ(tunnel->port_reads, reads);
    withdraw(ZVLINK_NONE); // any other type re-evaluates
    EXPECT_EQ(tunnel->port_reads, reads + 1);
}

TEST_F(LinkDecisionTest, TunnelPortOnlyWhenTheTunnelIsKept) {
    start({}, 0);
    auto tunnel = std::make_shared<FakeTunnel>();
    offer(tunnel);
    withdraw(ZVLINK_PG_TUNNEL);
    offer(tunnel);
    withdraw(ZVLINK_PG_TUNNEL);
    offer(tunnel); // refused by the switch limit: the relay is taken
    // No time passes, so the third offer falls under the switch limit. The relay is then reported
    // although none was offered, and like NONE it comes with the agent's port.
    const std::vector<std::pair<ZVLINKTYPE, unsigned int>> expected = {
        {ZVLINK_PG_TUNNEL, kTunnelPort}, {ZVLINK_NONE, kAgentPort},  {ZVLINK_PG_TUNNEL, kTunnelPort},
        {ZVLINK_NONE, kAgentPort},       {ZVLINK_RELAY, kAgentPort},
    };
    EXPECT_EQ(changes, expected);
}

TEST(LinkDecisionParamText, OneLineWithEveryField) {
    // Apart from the path list these are the default values, on which the other tests rely when
    // they pass no parameters.
    LinkDecisionParam param;
    param.path_white_list = {"/a", "/b"};
    EXPECT_EQ(param.toString(),
              "LinkDecisionParam { congestion_close_tunnel=0 max_record_count=6 congestion_count=4, "
              "bw_samples_time=10000ms, lowest_bw=1048576bps, buffer_usage_percentage=80.00%, "
              "disable_tm=1800000ms, file_min_size=2097152, path_white_list=[/a, /b] }");
}
