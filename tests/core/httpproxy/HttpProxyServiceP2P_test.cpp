// The agent's P2P start-up on the manual clock: the gateway chain, connect
// scheduling with its pauses, the QUIC hand-over, the refresh after a
// refused key and the data-centre reports.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ManualLinkClock.h"
#include "FakeP2PLink.h"
#include "httpproxy/HttpProxyServiceP2P.h"

using namespace ZVN;
using testsupport::ManualLinkClock;

namespace {

// connect() records the id and reports success without ending the attempt, so an attempt stays
// open until a test feeds its result through Rig::event. The rig keeps its own pointer to this
// object, which is why the counts can still be read after stop() has let go of the logic.
class FakeLogic : public p2sp::P2PLogic {
public:
    bool connect(const std::string &remoteId) override {
        connects.push_back(remoteId);
        return true;
    }
    void disconnect(const std::string &) override { ++disconnects; }
    void setNetworkAddress(const std::string &ipv4, const std::string &ipv6) override {
        addresses.push_back(ipv4 + " " + ipv6);
    }
    std::shared_ptr<ZVUDPConnection> getConnection(const std::string &) override { return connection; }
    bool report(const ReportData &) override { return true; }

    std::vector<std::string> connects;
    std::vector<std::string> addresses;
    int disconnects = 0;
    std::shared_ptr<ZVUDPConnection> connection;
};

// Holds the answers the start-up asks for and records the calls it makes. Startup and Host keep a
// reference to the rig, so it must not be copied or moved once built. They are declared after the
// recorded data and are therefore destroyed before it.
struct Rig {
    std::shared_ptr<ManualLinkClock> clock = std::make_shared<ManualLinkClock>();
    std::shared_ptr<FakeLogic> logic = std::make_shared<FakeLogic>();
    P2PAccessConfig access;
    SDKInfo sdk;
    int failCount = 0;
    bool acceptQuic = true;
    bool hasPg = true;
    int configCalls = 0;
    int configFailures = 0; // the first n fetches fail
    int gatewayInits = 0;
    int logicsMade = 0;
    int cancels = 0;
    int restarts = 0;
    std::vector<std::weak_ptr<ZVUDPConnection>> handed;
    // The clock's time at the call, then the rows, so a test can subtract the time of its event
    // and pin the delay exactly.
    std::vector<std::pair<int64_t, std::vector<P2PHolePunchingData>>> holeReports;
    std::vector<std::pair<P2PCongestionData, bool>> congestion;
    std::vector<P2PAccessConfig> accessGiven;

    // Replaces the steps that would leave the process. fetchConfig calls done before it returns,
    // so no reply has to be awaited, and the expectations inside the hooks check what the chain
    // made of linkInfo().
    class Startup : public HttpProxyServiceP2P {
    public:
        Startup(Rig &rig, std::weak_ptr<P2PStartupHost> host)
            : HttpProxyServiceP2P(rig.clock, std::move(host)), m_rig(rig) {}

    protected:
        bool initGateway(const GatewayCenterConfig &config) override {
            ++m_rig.gatewayInits;
            EXPECT_EQ(config.clientType, "app");
            EXPECT_EQ(config.platform, "Windows");
            EXPECT_EQ(config.rsaPublicKey, "nas-rsa");
            EXPECT_EQ(config.nasId, "nas-id");
            return true;
        }
        void fetchConfig(std::function<void(bool, const P2PAccessConfig &, const SDKInfo &)> done) override {
            // The count is raised first: with configFailures 2, calls 1 and 2 give false (1 > 2, 2
            // > 2) and call 3 gives true. With 0 the first fetch succeeds.
            const bool ok = ++m_rig.configCalls > m_rig.configFailures;
            done(ok, m_rig.access, m_rig.sdk);
        }
        p2sp::P2PLogic::Ptr createLogic(const p2sp::P2PLogicConfig &config, const P2PAccessConfig &,
                                        EventHandler) override {
            // The same logic object is returned for each creation, so after a stop and a new start
            // its recorded connects and disconnects go on from the earlier values.
            ++m_rig.logicsMade;
            EXPECT_EQ(config.remote_id, "nas-id");
            EXPECT_EQ(config.proxy_host, "127.0.0.1");
            EXPECT_EQ(config.proxy_port, 8080);
            return m_rig.logic;
        }
        void sendHoleReport(const std::vector<P2PHolePunchingData> &rows) override {
            m_rig.holeReports.emplace_back(m_rig.clock->nowMs(), rows);
        }
        void sendCongestion(const P2PCongestionData &data, bool pg) override {
            m_rig.congestion.emplace_back(data, pg);
        }

    private:
        Rig &m_rig;
    };

    // The agent as the start-up sees it, answering from the rig.
    class Host : public P2PStartupHost {
    public:
        explicit Host(Rig &rig) : m_rig(rig) {}
        std::string p2pLinkHost() override { return "127.0.0.1:8080"; }
        int p2pFailCount() override { return m_rig.failCount; }
        bool setQuicConnect(std::weak_ptr<ZVUDPConnection> con) override {
            // Recorded before the answer, so a refused hand-over counts in handed too.
            m_rig.handed.push_back(con);
            return m_rig.acceptQuic;
        }
        // The five values differ from each other, so a report that mixes two of them up fails in
        // the congestion checks.
        ZVConnectionStats conStatus() override {
            ZVConnectionStats s;
            s.rtt = 42;
            s.local_send_queue = 10;
            s.peer_send_queue = 20;
            s.local_send_bitrate = 300;
            s.local_recv_bitrate = 400;
            return s;
        }
        // The 77 and the 6 come back as hole time and IP version of the tunnel's row in the hole
        // report; hasPg false stands for an agent without a tunnel.
        TunnelState tunnelState() override { return {m_rig.hasPg, true, 77, 6}; }
        void startPGP2PServer(const LinkInfo &) override {}
        void cancelCloudConfig() override { ++m_rig.cancels; }
        void restartCloudConfig() override { ++m_rig.restarts; }
        void setAccessConfig(const P2PAccessConfig &c) override { m_rig.accessGiven.push_back(c); }

    private:
        Rig &m_rig;
    };

    std::shared_ptr<Host> host;
    std::shared_ptr<Startup> startup;

    // The defaults let P2P run: both switches on, QUIC on, 7000 ms between later attempts and a
    // failure maximum of 3. fetchConfig reads access and sdk when it is called, so a test changes
    // them before start(). The host is made first because Startup takes only a weak pointer to it;
    // the rig's shared pointer keeps it alive.
    Rig() {
        access.p2p_sdk_config.p2p_start = 1;
        access.p2p_sdk_config.p2p_hole_check_interval = 7000;
        access.p2p_sdk_config.p2p_heart_fail_max = 3;
        sdk.enableP2p = true;
        sdk.enableXquic = true;
        host = std::make_shared<Host>(*this);
        startup = std::make_shared<Startup>(*this, host);
    }

    // The p2pId and the inner authKey must reappear as nasId and rsaPublicKey in initGateway, and
    // the signal server's host as signaling_host in the logic's configuration. The outer authKey
    // has a different value, so taking the wrong one of the two keys would show.
    static LinkInfo linkInfo() {
        LinkInfo info;
        info.authKey = "link-key";
        info.zvP2pConfig.p2pId = "nas-id";
        info.zvP2pConfig.authKey = "nas-rsa";
        info.zvP2pConfig.signalServerHost = "gw.example";
        info.zvP2pConfig.signalServerPort = 443;
        info.zvP2pConfig.startType = 1;
        return info;
    }

    // Link information with start type 1, and the chain's answer.
    void start() {
        // The link information comes before the start type because the gateway is prepared from
        // it. The result is false here, as no server has to be restarted yet; after a refused key
        // the same call gives true.
        EXPECT_FALSE(startup->onLinkInfo(linkInfo(), "ZV-local"));
        startup->onStartTypeP2P();
        clock->runPending();
    }
    size_t connects() const { return logic->connects.size(); }
    // Advances until one more connect, at most limit ms; the time it took.
    int64_t untilConnect(int64_t limit) {
        const size_t before = connects();
        int64_t spent = 0;
        // The clock moves in steps of 100 ms, so the result is rounded up to a multiple of 100: a
        // connect due at 30050 gives 30100. A connect on the very last step still counts and gives
        // the limit, not -1.
        while (connects() == before && spent < limit) {
            clock->advance(100);
            spent += 100;
        }
        return connects() > before ? spent : -1;
    }
    void event(int type) {
        p2sp::P2PLogicEvent e;
        e.type = type;
        // Type 1 is the punched link and the other type used here, 2, the failed attempt. The
        // message and the hole time of 321 are looked for again in the hole report.
        e.message = type == 1 ? "ok" : "p2p hole punch timeout.";
        e.local_id = "ZV-local";
        e.remote_id = "nas-id";
        e.hole_time = 321;
        startup->onP2PEvent(e);
    }
};

// Each failed attempt (event 2) opens the way for the next one, after 30000 ms the first time and
// after the 7000 ms set in Rig() from then on.
TEST(HttpProxyServiceP2P, ConnectsAtOnceThenAfter30000ThenAfterTheCheckInterval) {
    Rig rig;
    rig.start();
    EXPECT_EQ(rig.gatewayInits, 1);
    ASSERT_EQ(rig.logicsMade, 1);
    ASSERT_EQ(rig.accessGiven.size(), 1u);
    EXPECT_EQ(rig.startup->logicConfig().local_id, "ZV-local");
    EXPECT_EQ(rig.startup->logicConfig().signaling_host, "gw.example");

    // The first check, 2000 ms on, connects.
    EXPECT_LE(rig.untilConnect(2000), 2000);
    EXPECT_EQ(rig.logic->connects.back(), "nas-id");
    // Nothing more while the attempt runs.
    EXPECT_EQ(rig.untilConnect(60000), -1);

    rig.event(2);
    const int64_t first = rig.untilConnect(40000);
    EXPECT_GE(first, 30000);
    // The upper bound leaves 2000 ms beyond the pause, the same time the first check takes,
    // because a pause may run out between two checks.
    EXPECT_LE(first, 32000);
    rig.event(2);
    const int64_t later = rig.untilConnect(40000);
    EXPECT_GE(later, 7000);
    EXPECT_LE(later, 9000);
    EXPECT_EQ(rig.startup->failCount(), 2);

    // A second start type 1 prepares nothing again.
    rig.startup->onStartTypeP2P();
    EXPECT_EQ(rig.gatewayInits, 1);
}

// With two failures the fetches fall at 0, 30000 and 60000 ms; the third succeeds and only then is
// a logic made.
TEST(HttpProxyServiceP2P, FailedConfigChainRetriedEvery30000) {
    Rig rig;
    rig.configFailures = 2;
    rig.start();
    EXPECT_EQ(rig.configCalls, 1);
    // Stopping at 29999 and then adding 1 pins the retry to the exact millisecond.
    rig.clock->advance(29999);
    EXPECT_EQ(rig.configCalls, 1);
    rig.clock->advance(1);
    EXPECT_EQ(rig.configCalls, 2);
    rig.clock->advance(30000);
    EXPECT_EQ(rig.configCalls, 3);
    EXPECT_EQ(rig.logicsMade, 1);
    // Four more retry periods pass without a fetch: success ends the retrying.
    rig.clock->advance(120000);
    EXPECT_EQ(rig.configCalls, 3);
}

TEST(HttpProxyServiceP2P, SuspendedAtTheFailureMaximumUntilANetworkChange) {
    Rig rig;
    // Equal to p2p_heart_fail_max in Rig(), so reaching the maximum is already enough to suspend;
    // it need not be exceeded.
    rig.failCount = 3;
    rig.start();
    // Suspended for 3000000 ms: no connect on the way.
    EXPECT_EQ(rig.untilConnect(2999000), -1);
    // The suspension is itself a connect waiting for its time, not a stopped state, which is why a
    // later re-arm can bring it forward.
    EXPECT_TRUE(rig.startup->isConnectPending());
    // A network change resets the count and connects 5000 ms on.
    rig.failCount = 0;
    rig.startup->rearmConnect(5000);
    const int64_t after = rig.untilConnect(10000);
    EXPECT_GE(after, 5000);
    EXPECT_LE(after, 7000);
}

// Network and application status changes re-arm the connect only while the
// P2P link is not in use.
TEST(HttpProxyServiceP2P, UnusedUntilItsConnectionCarriesTheCurrentLink) {
    Rig rig;
    // Without a logic there is nothing to re-arm, so the answer is false although no connection is
    // held either.
    EXPECT_FALSE(rig.startup->isUnused(ZVLINK_RELAY)); // no logic yet
    rig.startup->setNetworkAddress("192.168.1.9", "::");
    rig.start();
    rig.untilConnect(2000);
    EXPECT_TRUE(rig.startup->isUnused(ZVLINK_P2P)); // no connection held
    rig.logic->connection = std::make_shared<proxytest::FakeQuicConnection>();
    rig.event(1);
    ASSERT_TRUE(rig.startup->quicConnection());
    EXPECT_FALSE(rig.startup->isUnused(ZVLINK_P2P));
    // Holding a connection is not enough: with the relay as current link the P2P link counts as
    // unused.
    EXPECT_TRUE(rig.startup->isUnused(ZVLINK_RELAY));
    rig.startup->setNetworkAddress("192.168.1.9", "::");
    // Two calls with the same address, one before the logic exists and one after, reach the logic
    // as a single entry.
    EXPECT_EQ(rig.logic->addresses, std::vector<std::string>{"192.168.1.9 ::"});
}

// Follows one connection after another: punched, replaced, refused, fetched again. The refusal
// closes the connection and cancels the cloud configuration at once, but restarts that only after
// 60000 ms.
TEST(HttpProxyServiceP2P, RefusedKeyFetchesTheLinkInformationAgain60000Later) {
    Rig rig;
    rig.start();
    rig.untilConnect(2000);
    auto old = std::make_shared<proxytest::FakeQuicConnection>();
    rig.logic->connection = old;
    rig.event(1);
    ASSERT_EQ(rig.handed.size(), 1u);
    EXPECT_EQ(rig.handed[0].lock(), old);
    // A new punched link replaces the held connection, which is closed.
    auto con = std::make_shared<proxytest::FakeQuicConnection>();
    rig.logic->connection = con;
    rig.event(1);
    ASSERT_EQ(rig.startup->quicConnection(), con);
    EXPECT_FALSE(old->live);
    EXPECT_TRUE(con->live);

    rig.startup->p2pConStatusChange(false, P2P_STATUS_KEY_REFUSED);
    EXPECT_FALSE(con->live);
    EXPECT_EQ(rig.startup->quicConnection(), nullptr);
    EXPECT_EQ(rig.cancels, 1);
    rig.clock->advance(59999);
    EXPECT_EQ(rig.restarts, 0);
    rig.clock->advance(1);
    EXPECT_EQ(rig.restarts, 1);
    // The fresh information restarts the server: a connect at once.
    EXPECT_TRUE(rig.startup->onLinkInfo(Rig::linkInfo(), "ZV-local"));
    EXPECT_LE(rig.untilConnect(2000), 2000);
    // The logic made at the start is kept through the refusal and the fresh information; only the
    // connect is scheduled anew.
    EXPECT_EQ(rig.logicsMade, 1);

    // Another code: a connect after 30000 ms.
    rig.startup->p2pConStatusChange(false, P2P_STATUS_LOST);
    const int64_t after = rig.untilConnect(40000);
    EXPECT_GE(after, 30000);
    EXPECT_LE(after, 32000);
}

// The refused key has a refresh waiting at 60000 ms and the start has a first connect waiting. The
// 200000 ms after stop() are long enough for both to come due if either were left behind.
TEST(HttpProxyServiceP2P, StopCancelsTheRefreshAndTheConnects) {
    Rig rig;
    rig.start();
    rig.startup->p2pConStatusChange(false, P2P_STATUS_KEY_REFUSED);
    rig.startup->stop();
    rig.clock->advance(200000);
    EXPECT_EQ(rig.restarts, 0);
    EXPECT_EQ(rig.connects(), 0u);
    EXPECT_FALSE(rig.startup->isPrepared());
    EXPECT_FALSE(rig.startup->hasLogic());
    // The logic is told to disconnect even though no connect had been made yet.
    EXPECT_EQ(rig.logic->disconnects, 1);

    // Started again, it prepares again and connects.
    rig.startup->onStartTypeP2P();
    rig.clock->runPending();
    // Unlike a second start type without a stop, which leaves the count at 1, starting after
    // stop() goes through the gateway again.
    EXPECT_EQ(rig.gatewayInits, 2);
    EXPECT_LE(rig.untilConnect(2000), 2000);
}

TEST(HttpProxyServiceP2P, QuicConnectionTakenOnlyWithXquic) {
    struct Case {
        bool xquic;
        bool accept;
        size_t handed;
        bool held;
    };
    // In order: without QUIC nothing is handed over and the connection stays live; accepted, it is
    // handed over, held and live; refused, it is handed over once, not held, and closed.
    for (const Case &c :
         {Case{false, true, 0, false}, Case{true, true, 1, true}, Case{true, false, 1, false}}) {
        Rig rig;
        rig.sdk.enableXquic = c.xquic;
        rig.acceptQuic = c.accept;
        auto con = std::make_shared<proxytest::FakeQuicConnection>();
        rig.logic->connection = con;
        rig.start();
        rig.untilConnect(2000);
        rig.event(1);
        EXPECT_EQ(rig.handed.size(), c.handed) << c.xquic << c.accept;
        EXPECT_EQ(rig.startup->quicConnection() != nullptr, c.held);
        // A refused hand-over closes the connection; without QUIC it is
        // left to the logic.
        EXPECT_EQ(con->live.load(), c.held || !c.xquic);
    }
}

TEST(HttpProxyServiceP2P, HoleAndCongestionReportsOnlyWhenNotMuted) {
    struct Case {
        int mute;
        int pgStart;
        int pgDelay;
        bool hasPg;
        size_t rows;      // 0: no report
        int64_t minDelay; // from the event
    };
    // The wait applies only when pgStart is 1 and is at least 10000 ms: 25000 is taken as it is,
    // 3000 becomes 10000. Without a tunnel (hasPg false) the wait stays and just the second row is
    // missing. Mute values 0 and 2 both silence the report; of the three values tried, 1 lets it
    // through.
    const Case cases[] = {
        {0, 0, 25000, true, 0, 0},     {2, 1, 25000, true, 0, 0},    {1, 0, 25000, true, 1, 0},
        {1, 1, 25000, true, 2, 25000}, {1, 1, 3000, true, 2, 10000}, {1, 1, 3000, false, 1, 10000},
    };
    for (const Case &c : cases) {
        Rig rig;
        rig.access.p2p_sdk_config.data_report_mute = c.mute;
        rig.access.p2p_sdk_config.pg_p2p_start = c.pgStart;
        rig.access.p2p_sdk_config.pg_p2p_start_delay = c.pgDelay;
        rig.hasPg = c.hasPg;
        rig.start();
        rig.untilConnect(2000);
        const int64_t at = rig.clock->nowMs();
        rig.event(2);
        // Goes to one millisecond before the report is due, so that the next step of 1 shows it
        // was not sent early. With no delay the clock stays where it is.
        rig.clock->advance(c.minDelay > 0 ? c.minDelay - 1 : 0);
        if (c.minDelay > 0) {
            EXPECT_TRUE(rig.holeReports.empty()) << "mute " << c.mute << " pg " << c.pgStart;
            rig.clock->advance(1);
        }
        // A second result never makes a second report.
        rig.event(2);
        // Longer than the longest wait of 25000 ms, so a second report would have been sent by
        // now.
        rig.clock->advance(60000);
        if (c.rows == 0) {
            EXPECT_TRUE(rig.holeReports.empty());
        } else {
            ASSERT_EQ(rig.holeReports.size(), 1u) << "mute " << c.mute << " pg " << c.pgStart;
            const auto &[when, rows] = rig.holeReports[0];
            EXPECT_EQ(when - at, c.minDelay);
            ASSERT_EQ(rows.size(), c.rows);
            EXPECT_EQ(rows[0].ptype, 2);
            EXPECT_EQ(rows[0].flag, 0);
            EXPECT_EQ(rows[0].event, 2);
            EXPECT_EQ(rows[0].holeTime, 321);
            EXPECT_EQ(rows[0].errcode, "p2p hole punch timeout.");
            EXPECT_EQ(rows[0].ipVersion, 4);
            if (c.rows == 2) {
                EXPECT_EQ(rows[1].ptype, 1);
                EXPECT_EQ(rows[1].flag, 1);
                EXPECT_EQ(rows[1].holeTime, 77);
                EXPECT_EQ(rows[1].ipVersion, 6);
                // The tunnel's row carries no event number, while the P2P row has the 2 of the
                // failed attempt.
                EXPECT_EQ(rows[1].event, 0);
            }
        }

        rig.startup->p2pTransportCongestion(false);
        rig.startup->p2pTransportCongestion(true);
        rig.startup->pgTransportCongestion(1, 2, 3, 4);
        if (c.mute != 1) {
            EXPECT_TRUE(rig.congestion.empty());
            continue;
        }
        // Three calls give at most two reports: the two P2P calls yield one between them, and the
        // tunnel's call yields one only when there is a tunnel.
        ASSERT_EQ(rig.congestion.size(), c.hasPg ? 2u : 1u);
        const auto &p2p = rig.congestion[0].first;
        EXPECT_FALSE(rig.congestion[0].second);
        EXPECT_EQ(p2p.ptype, 2);
        EXPECT_EQ(p2p.id, "ZV-local");
        EXPECT_EQ(p2p.pid, "nas-id");
        EXPECT_EQ(p2p.rtt, 42);
        // The rates are the queue values of Host::conStatus, 10 local and 20 peer, while the
        // bandwidths below are its local bitrates, 300 and 400.
        EXPECT_EQ(p2p.appSendRate, 10);
        EXPECT_EQ(p2p.nasSendRate, 20);
        EXPECT_EQ(p2p.sendBw, 300);
        EXPECT_EQ(p2p.recvBw, 400);
        if (c.hasPg) {
            const auto &pg = rig.congestion[1].first;
            EXPECT_TRUE(rig.congestion[1].second);
            EXPECT_EQ(pg.ptype, 1);
            EXPECT_EQ(pg.sendBw, 1);
            EXPECT_EQ(pg.recvBw, 2);
            EXPECT_EQ(pg.appSendRate, 3);
            EXPECT_EQ(pg.nasSendRate, 4);
            // pgTransportCongestion is given four numbers and no round-trip time, so this field
            // stays 0.
            EXPECT_EQ(pg.rtt, 0);
        }
    }
}

// Either switch alone is enough to prevent the logic: the NAS's enableP2p or the configuration's
// p2p_start.
TEST(HttpProxyServiceP2P, NoLogicWithoutP2PAtTheNasOrInTheConfiguration) {
    for (int variant = 0; variant < 2; ++variant) {
        Rig rig;
        if (variant == 0) {
            rig.sdk.enableP2p = false;
        } else {
            rig.access.p2p_sdk_config.p2p_start = 0;
        }
        rig.start();
        // Covers three retry periods of 30000 ms, so a chain wrongly taken as failed would have
        // fetched again.
        rig.clock->advance(100000);
        EXPECT_EQ(rig.logicsMade, 0);
        EXPECT_EQ(rig.connects(), 0u);
        // Both are a finished chain: no retry.
        EXPECT_EQ(rig.configCalls, 1);
    }
}

} // namespace
