// The relay-tunnel service against the stand-in library on a manual clock:
// its start-up, the tunnel connection, and the link state driven by the
// library's events and by heartbeat results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "LogCapture.h"
#include "PgTunnelStandIn.h"
#include "Poller/EventPollerPool.h"
#include "ManualLinkClock.h"
#include "TestSupport.h"
#include "crypto/AESCoder.h"
#include "crypto/Base64Coder.h"
#include "interface/Config.h"
#include "httpproxy/HttpProxyContext.h"
#include "linkdecision/LinkDecision.h"
#include "pgp2p/PgHttpProxyService.h"
#include "statistics/StatisticsManager.h"

namespace {

using ZVN::PG_LINK_STATE;
using ZVN::PgHttpProxyService;
using ZVN::PgTunnelSession;

// SetUp() hands this key to the configuration and sealedKey() encrypts with it; the two must agree
// for the service to recover the secret.
constexpr const char *kPeerKey = "0123456789abcdef";
constexpr const char *kDomain = "tunnel-account.test";
constexpr const char *kPeer = "nas-peer-1";
constexpr const char *kSecret = "tunnel-secret-1";

std::string sealedKey(const std::string &secret) {
    return ZVN::Base64Coder::encode(ZVN::AESCoder::EcbEncrypt(secret, kPeerKey));
}

// What the statistics callback received.
class Records {
public:
    // Locked because the statistics callback can arrive on the poller's thread while a test reads
    // the records.
    void add(const std::string &name, const std::string &json) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.emplace_back(name, json);
    }
    // Returns copies in order of arrival, so a test can index the result while further records
    // come in.
    std::vector<std::string> named(const std::string &name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (auto &[n, json] : m_records) {
            if (n == name) {
                out.push_back(json);
            }
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_records;
};

class PgService : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZV_PGTUNNEL_LIBRARY", ZV_PGTUNNEL_LIBRARY, 1);
        p2sp::Config::DeploymentSettings settings;
        settings.peerKey = kPeerKey;
        settings.relayTunnelDomain = kDomain;
        p2sp::Config::Instance().setDeployment(settings);
        ASSERT_TRUE(standIn.ok());
        standIn.reset();
        // The callback captures this shared pointer by value and not the fixture, so a late record
        // still has a live object to go to.
        auto records = m_records;
        p2sp::StatisticsManager::getInstance().init(
            [records](std::string name, std::string json) { records->add(name, json); }, 120000,
            toolkit::EventPollerPool::Instance().getPoller());
        clock = std::make_shared<testsupport::ManualLinkClock>();
    }
    // The service is stopped first, then the library, then the statistics that both tests and
    // service report through.
    void TearDown() override {
        if (service) {
            service->stopPgP2P();
        }
        PgTunnelSession::destroySdk();
        p2sp::StatisticsManager::getInstance().release();
        // The NAT type and the IP version are process-wide. Left set, they would satisfy the next
        // test's wait for a non-zero value before its own events had arrived.
        ZVN::g_local_nat_type = 0;
        ZVN::g_local_ipver = 0;
    }

    // Passing the manual clock is what puts the tunnel's work under the test's control. Repeating
    // the call after a successful start returns true without starting again.
    bool init() {
        return PgTunnelSession::initSdk("/tmp/zv-logs", ZVN::PG_MODE_CLIENT, "svr.test:7781", "svr-name",
                                        "relay.test:443", "ZV-0123456789abcdef0123456789abcdef", clock);
    }

    // A service with its tunnel added on a free port, states recorded.
    bool start(std::string secretOnWire = kSecret) {
        service = std::make_shared<PgHttpProxyService>();
        std::string peer = kPeer, key = sealedKey(secretOnWire), remote = "127.0.0.1:1";
        local = "127.0.0.1:" + std::to_string(testsupport::freePort());
        // The null argument is the cloud client: without it a failed authentication cannot fetch
        // another key. The address in local is passed by name because the service writes back the
        // port it finally used.
        return service->startPgP2P(peer, key, remote, local, "relay.test", nullptr,
                                   [this](PG_LINK_STATE state, PgHttpProxyService::Ptr) {
                                       // The same mutex guards states(), which copies the vector
                                       // out so that no test holds the lock while it compares.
                                       std::lock_guard<std::mutex> lock(m_mutex);
                                       told.push_back(state);
                                   });
    }
    std::vector<PG_LINK_STATE> states() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return told;
    }
    // Events 10 and 11 report a connection up and down and name it by clientaddr; 20 is an
    // authentication result and 22 the traffic figures, both naming a peerid.
    void inject(unsigned event, const std::string &param) { standIn.injectEvent(event, param.c_str()); }
    // Built from local at the time of the call, so it must be used after start(), which chooses
    // the address.
    std::string addrParam() const { return "{\"clientaddr\":\"" + local + "\"}"; }
    // Uses the current generation, so such a result is judged by its id and code alone. Tests of
    // results from before a disconnection call checkStateResult() directly with a saved
    // generation.
    void heartbeat(ZVN::API_MSG_CODE code, uint64_t id) {
        service->checkStateResult(ZVN::ApiResult(code, ""), id, service->generation());
    }

    testsupport::PgTunnelStandIn standIn{ZV_PGTUNNEL_LIBRARY};
    std::shared_ptr<testsupport::ManualLinkClock> clock;
    std::shared_ptr<Records> m_records = std::make_shared<Records>();
    PgHttpProxyService::Ptr service;
    std::string local;
    std::mutex m_mutex;
    std::vector<PG_LINK_STATE> told;
};

TEST(PgLinkState, Texts) {
    // The values are written as numbers, so a reordering of the enum shows up here. 4 and -1 lie
    // outside the four states and give an empty text.
    const std::pair<int, const char *> cases[] = {
        {0, "PG_LINK_DISABLED"}, {1, "PG_LINK_UP"}, {2, "PG_LINK_DOWN"},
        {3, "PG_LINK_CHECKING"}, {4, ""},           {-1, ""}};
    for (auto &[value, text] : cases) {
        EXPECT_EQ(ZVN::pg_link_state_to_string(static_cast<PG_LINK_STATE>(value)), text) << value;
    }
}

TEST_F(PgService, InitSdkConfiguresOnceWithoutLoggingTheDomain) {
    testsupport::LogCapture log;
    ASSERT_TRUE(init());
    const std::string cfg = standIn.lastCfg();
    // The configuration is one string of (Key){value} items, so each search covers the key and its
    // value together and a swapped pair of arguments is noticed.
    for (const char *item : {"(Home){/tmp/zv-logs}", "(SvrAddr){svr.test:7781}", "(Addr){relay.test:443}",
                             "(SvrName){svr-name}", "(Domain){tunnel-account.test}"}) {
        EXPECT_NE(cfg.find(item), std::string::npos) << item << " in " << cfg;
    }
    // The device id goes to the library as system information, apart from the configuration
    // string.
    EXPECT_NE(standIn.lastSysInfo().find("(DevID){ZV-0123456789abcdef0123456789abcdef}"), std::string::npos)
        << standIn.lastSysInfo();
    EXPECT_TRUE(log.contains("info", "PgHttpProxyService cfg:"));
    // The configuration sent to the library holds the domain, and a cfg line is logged, so the
    // logged text has to differ from the one sent.
    EXPECT_EQ(log.lines().find(kDomain), std::string::npos) << "the domain setting was logged";

    // Started: a second call calls nothing in the library.
    const unsigned starts = standIn.callCount("pgTunnelStart");
    EXPECT_TRUE(init());
    EXPECT_EQ(standIn.callCount("pgTunnelStart"), starts);
    EXPECT_EQ(standIn.callCount("pgTunnelSetCfgParam"), 1u);

    // Stopping is idempotent: the first call stops the library and clears the initialised state,
    // and the second finds nothing to stop and leaves the count at 1.
    PgTunnelSession::destroySdk();
    EXPECT_FALSE(PgTunnelSession::isInitialised());
    EXPECT_EQ(standIn.callCount("pgTunnelStop"), 1u);
    PgTunnelSession::destroySdk();
    EXPECT_EQ(standIn.callCount("pgTunnelStop"), 1u);
}

TEST_F(PgService, InitSdkRefusals) {
    // Another mode: no configuration, but the callback and the clock are kept.
    EXPECT_FALSE(
        PgTunnelSession::initSdk("/tmp", static_cast<ZVN::PG_MODE>(0), "a", "b", "c", "ZV-1", clock));
    EXPECT_EQ(standIn.callCount("pgTunnelEventProcSet"), 1u);
    EXPECT_EQ(standIn.callCount("pgTunnelSetCfgParam"), 0u);
    // The clock is recorded before the mode is judged, so a refused call still replaces it.
    EXPECT_EQ(PgTunnelSession::tunnelClock(), clock);
    {
        // A value that would open items of its own fails, logged by its key.
        testsupport::LogCapture log;
        // Put into its item unchecked, this value would read (SvrAddr){svr}(Debug){1}, which is
        // two items instead of one.
        EXPECT_FALSE(
            PgTunnelSession::initSdk("/tmp", ZVN::PG_MODE_CLIENT, "svr}(Debug){1", "b", "c", "ZV-1", clock));
        EXPECT_TRUE(log.contains("error", "the value of SvrAddr holds a bracket")) << log.lines();
        EXPECT_EQ(log.lines().find("svr}(Debug)"), std::string::npos);
    }
    EXPECT_EQ(standIn.callCount("pgTunnelSetCfgParam"), 0u);
    // The last argument is how many calls get the forced result. The first init() meets the
    // failure and the second the normal result, so a failed start must leave the session
    // uninitialised for a retry to work.
    standIn.forceResult("pgTunnelStart", 1, 1);
    EXPECT_FALSE(init());
    EXPECT_TRUE(init());
}

TEST_F(PgService, StartRefusals) {
    {
        // Before the library is started: false, and an earlier entry goes.
        EXPECT_FALSE(start());
        EXPECT_FALSE(PgTunnelSession::getPgProxyByPeerId(kPeer));
    }
    ASSERT_TRUE(init());
    {
        testsupport::LogCapture log;
        service = std::make_shared<PgHttpProxyService>();
        // An empty key decodes to nothing, and the start ends there, before any authentication is
        // handed to the library.
        std::string peer = kPeer, key = "", remote = "127.0.0.1:1", localAddr = "127.0.0.1:9";
        EXPECT_FALSE(service->startPgP2P(peer, key, remote, localAddr, "relay.test", nullptr, nullptr));
        EXPECT_TRUE(log.contains("error", "PgHttpProxyService Base64Coder empty")) << log.lines();
        EXPECT_EQ(standIn.callCount("pgTunnelPeerAuthSet"), 0u);
    }
    {
        // The add fails: registered, then removed; the launch record is out.
        standIn.forceResult("pgTunnelConnectAdd", 1, 1);
        EXPECT_FALSE(start());
        // The lookup finds nothing although the service registered itself before the add; a
        // leftover entry would send later events to a service without a tunnel.
        EXPECT_FALSE(PgTunnelSession::getPgProxyByPeerId(kPeer));
        EXPECT_FALSE(service->hasTunnel());
        // Exactly one record in the whole test so far: the two refusals above ended before the
        // launch was reported.
        EXPECT_EQ(m_records->named("zv_agent_p_launch").size(), 1u);
    }
    {
        // Port 0 is refused before the library is asked.
        service = std::make_shared<PgHttpProxyService>();
        std::string peer = kPeer, key = sealedKey(kSecret), remote = "127.0.0.1:1", localAddr = "127.0.0.1:0";
        // The count is taken first because the failed add above has already raised it; only the
        // difference matters.
        const unsigned adds = standIn.callCount("pgTunnelConnectAdd");
        EXPECT_FALSE(service->startPgP2P(peer, key, remote, localAddr, "relay.test", nullptr, nullptr));
        EXPECT_EQ(standIn.callCount("pgTunnelConnectAdd"), adds);
    }
}

TEST_F(PgService, AddRefusedForItsPortMovesToTheNextFreePort) {
    ASSERT_TRUE(init());
    // Only the first add is refused as in use, so the second succeeds on another port and the
    // count below is 2.
    standIn.forceResult("pgTunnelConnectAdd", PG_TUNNEL_ERR_ADDR_IN_USE, 1);
    const std::string first = "127.0.0.1:" + std::to_string(testsupport::freePort());
    service = std::make_shared<PgHttpProxyService>();
    std::string peer = kPeer, key = sealedKey(kSecret), remote = "127.0.0.1:1";
    local = first;
    ASSERT_TRUE(service->startPgP2P(peer, key, remote, local, "relay.test", nullptr, nullptr));
    // The caller's string is changed by the call, which is how the owner learns the port that was
    // really used.
    EXPECT_NE(local, first);
    EXPECT_EQ(service->getLocalAddress(), local);
    EXPECT_GT(service->getListenPort(), std::stoul(first.substr(10)));
    // The lookup by address must follow the move, since connection events name the client address
    // and would otherwise miss the service.
    EXPECT_EQ(PgTunnelSession::getPgProxyByClientAddr(local), service);
    EXPECT_EQ(standIn.callCount("pgTunnelConnectAdd"), 2u);

    // Refused every time: ten tries, then failure.
    service->stopPgP2P();
    // A count of -1 forces the result on every call, so only the service's own limit ends the
    // search.
    standIn.forceResult("pgTunnelConnectAdd", PG_TUNNEL_ERR_ADDR_IN_USE, -1);
    EXPECT_FALSE(start());
    // Two adds from the first half and ten refused ones make 12.
    EXPECT_EQ(standIn.callCount("pgTunnelConnectAdd"), 12u);
}

TEST_F(PgService, ListenPortAndLookups) {
    auto idle = std::make_shared<PgHttpProxyService>();
    // 4294967295 is -1 as an unsigned 32-bit number, the answer while there is no tunnel; callers
    // must not take it for a port.
    EXPECT_EQ(idle->getListenPort(), 4294967295u);
    EXPECT_FALSE(idle->hasTunnel());
    idle->stopPgP2P(); // never started: only clears the running flag
    EXPECT_FALSE(idle->isRunning());
    ASSERT_TRUE(init());
    ASSERT_TRUE(start());
    EXPECT_EQ(service->getListenPort(), std::stoul(local.substr(10)));
    EXPECT_EQ(service->getPeerId(), kPeer);
    // One service is found by two keys, because the library names a peer in some events and a
    // client address in others.
    EXPECT_EQ(PgTunnelSession::getPgProxyByPeerId(kPeer), service);
    EXPECT_EQ(PgTunnelSession::getPgProxyByClientAddr(local), service);
    EXPECT_FALSE(PgTunnelSession::getPgProxyByClientAddr("127.0.0.1:1"));
    EXPECT_FALSE(PgTunnelSession::getPgProxyByPeerId("other"));
    service->stopPgP2P();
    EXPECT_FALSE(PgTunnelSession::getPgProxyByPeerId(kPeer));
    // Only the started service deletes a connection; stopping the idle one above adds nothing to
    // the count.
    EXPECT_EQ(standIn.callCount("pgTunnelConnectDelete"), 1u);
}

// Each step: an injected event or a heartbeat result, then the state and what
// the owner was told. The rows after the first heartbeat failure are where
// the heartbeat generation and the withdrawal of an offered link matter.
TEST_F(PgService, StateTransitions) {
    ASSERT_TRUE(init());
    ASSERT_TRUE(start());
    // The stand-in's own CONNECT_UP and authentication after the add.
    ASSERT_TRUE(clock->runUntil([&] { return service->getLinkState() == ZVN::PG_LINK_CHECKING; }));
    EXPECT_TRUE(states().empty()) << "CONNECT_UP alone never brings the link up";

    // The ids rise through this test as those of successive heartbeats would. This first success
    // moves CHECKING to UP and is the first thing the owner hears.
    heartbeat(ZVN::API_SUCCESS, 10);
    EXPECT_EQ(service->getLinkState(), ZVN::PG_LINK_UP);
    EXPECT_EQ(states(), std::vector<PG_LINK_STATE>{ZVN::PG_LINK_UP});
    heartbeat(ZVN::API_SUCCESS, 11);
    EXPECT_EQ(states().size(), 1u) << "a success while up tells nothing";

    {
        // An older heartbeat's failure only warns.
        testsupport::LogCapture log;
        // Heartbeat 11 has already succeeded, so a failure of number 5 says nothing about the link
        // now and must not take it down.
        heartbeat(ZVN::API_NETWORK_ERROR, 5);
        EXPECT_EQ(service->getLinkState(), ZVN::PG_LINK_UP);
        EXPECT_TRUE(log.contains("warning", "旧心跳探测返回超时"));
    }
    // Codes 2 and 3 change nothing.
    heartbeat(ZVN::API_REFUSED, 12);
    // The id 12 is newer than the last success, so it is the code and not its age that leaves the
    // link up.
    heartbeat(ZVN::API_PARSE_ERROR, 12);
    EXPECT_EQ(service->getLinkState(), ZVN::PG_LINK_UP);

    // Authenticated again while up: CHECKING and still offered; a failed
    // heartbeat now withdraws it.
    inject(20, std::string("{\"peerid\":\"") + kPeer + "\",\"errcode\":0,\"param\":\"success\"}");
    ASSERT_TRUE(clock->runUntil([&] { return service->getLinkState() == ZVN::PG_LINK_CHECKING; }));
    // The state has gone back to CHECKING, yet the owner still holds the link from the first UP,
    // so there is nothing new to tell.
    EXPECT_EQ(states().size(), 1u);
    heartbeat(ZVN::API_NETWORK_ERROR, 20);
    // Whether DOWN is told depends on the link being offered, not on the state being UP: here it
    // was CHECKING when the heartbeat failed.
    EXPECT_EQ(states(), (std::vector<PG_LINK_STATE>{ZVN::PG_LINK_UP, ZVN::PG_LINK_DOWN}));
    EXPECT_EQ(service->getLinkState(), ZVN::PG_LINK_CHECKING);
    // Not offered any more: a further failure calls nothing.
    heartbeat(ZVN::API_NETWORK_ERROR, 21);
    EXPECT_EQ(states().size(), 2u);

    heartbeat(ZVN::API_SUCCESS, 30);
    EXPECT_EQ(states().back(), ZVN::PG_LINK_UP);

    // CONNECT_DOWN withdraws it; a success of a heartbeat sent before the
    // down never revives it.
    const uint64_t before = service->generation();
    inject(11, addrParam());
    ASSERT_TRUE(clock->runUntil([&] { return service->getLinkState() == ZVN::PG_LINK_DOWN; }));
    EXPECT_EQ(states().back(), ZVN::PG_LINK_DOWN);
    // The id 40 is the newest of all and the code is a success, so only the old generation can
    // reject this result. Without that check a dead connection would be offered again.
    service->checkStateResult(ZVN::ApiResult::success(), 40, before);
    EXPECT_EQ(service->getLinkState(), ZVN::PG_LINK_DOWN);
    // The four are UP, DOWN, UP, DOWN; the rejected success added none.
    EXPECT_EQ(states().size(), 4u);

    // Events for another address or peer change nothing.
    inject(10, "{\"clientaddr\":\"127.0.0.1:1\"}");
    inject(20, "{\"peerid\":\"other\",\"errcode\":0,\"param\":\"success\"}");
    // The condition is never true, so this uses up its whole 200 ms and gives the two foreign
    // events time to arrive before the state is checked.
    clock->runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(service->getLinkState(), ZVN::PG_LINK_DOWN);
}

TEST_F(PgService, StatisticsAndPeerInformation) {
    ASSERT_TRUE(init());
    ASSERT_TRUE(start());
    inject(22, std::string("{\"peerid\":\"") + kPeer +
                   "\",\"lclpend\":95,\"rmtpend\":12,\"sendspeed\":1000,\"recvspeed\":2000,\"recvbytes\":16,"
                   "\"sendbytes\":16}");
    // Waits without driving the manual clock, as the figures are applied when the event arrives.
    // The other three values are read afterwards because they come in the same event.
    ASSERT_TRUE(testsupport::waitFor([&] { return service->getSendBW() == 1000; }));
    EXPECT_EQ(service->getLocalSendBufUsageRate(), 95u);
    EXPECT_EQ(service->getPeerSendBufUsageRate(), 12u);
    EXPECT_EQ(service->getRecvBW(), 2000u);

    // The NAT type comes from the entry of the library's server. The empty type in the second
    // event must not clear it, and the peer's own type 3 in the third must not replace it, so 7 is
    // left at the end. The IP version 6 is taken from the peer's event.
    inject(13, "{\"peerid\":\"pgTunnelSvr0\",\"type\":\"7\",\"ipver\":\"9\"}");
    inject(13, "{\"peerid\":\"pgTunnelSvr0\",\"type\":\"\"}");
    inject(13, std::string("{\"peerid\":\"") + kPeer + "\",\"type\":\"3\",\"ipver\":\"6\"}");
    // In order: once the last is applied, so are the others.
    ASSERT_TRUE(testsupport::waitFor([] { return ZVN::g_local_ipver == 6; }));
    EXPECT_EQ(ZVN::g_local_nat_type, 7u);
}

TEST_F(PgService, HoleReportOnceBothFiguresAndAConnectionTimeAreKnown) {
    // Set before init(), because the server's information can arrive as soon as the library starts
    // and would already supply a NAT type.
    standIn.setNatType(0); // the library's server reports no NAT type yet
    ASSERT_TRUE(init());
    standIn.setCnntType(131);
    ASSERT_TRUE(start());
    // The add happened at the clock's present time; 120 ms then pass before the connection event
    // is handled, so the pole time below is exactly 120.
    clock->skip(120); // before the CONNECT_UP is applied
    ASSERT_TRUE(clock->runUntil([&] { return service->getLinkState() == ZVN::PG_LINK_CHECKING; }));
    EXPECT_EQ(service->getPoleTime(), 120);
    clock->advance(3000); // a check: no NAT type yet
    // The connection time is known by now, but the report waits for a NAT type as well and a later
    // check tries again.
    EXPECT_TRUE(m_records->named("zv_agent_p_hole").empty());
    inject(13, "{\"peerid\":\"pgTunnelSvr0\",\"type\":\"5\"}");
    // Both globals are awaited before the clock moves, otherwise the next check could run with one
    // figure still unknown.
    ASSERT_TRUE(testsupport::waitFor([] { return ZVN::g_local_nat_type == 5 && ZVN::g_local_ipver != 0; }));
    clock->advance(3000);
    auto holes = m_records->named("zv_agent_p_hole");
    ASSERT_EQ(holes.size(), 1u);
    EXPECT_NE(holes[0].find("\"zv_agent_link_type\":131"), std::string::npos) << holes[0];
    EXPECT_NE(holes[0].find("\"zv_agent_nat\":5"), std::string::npos) << holes[0];
    EXPECT_NE(holes[0].find("\"zv_agent_hole_time\":120"), std::string::npos) << holes[0];
    EXPECT_NE(holes[0].find("\"zv_agent_pid\":\"nas-peer-1\""), std::string::npos) << holes[0];
    // Once per service, even after another connection time.
    inject(11, addrParam());
    // After the injected down, the reconnect brings a fresh connection and so a new connection
    // time, which is what could cause a second report.
    service->statusChange();
    ASSERT_TRUE(clock->runUntil([&] { return service->getLinkState() == ZVN::PG_LINK_CHECKING; }));
    clock->advance(3000);
    EXPECT_EQ(m_records->named("zv_agent_p_hole").size(), 1u);
    // The launch record too belongs to the service's start, so reconnecting writes no other.
    EXPECT_EQ(m_records->named("zv_agent_p_launch").size(), 1u);
}

TEST_F(PgService, ConnectionUpInTheMillisecondOfItsAddIsReported) {
    ASSERT_TRUE(init()); // the stand-in reports NAT type 1 and IP version 4
    ASSERT_TRUE(start());
    // The clock is not moved between the add and the connection, so the measured time is 0.
    ASSERT_TRUE(clock->runUntil([&] { return service->getLinkState() == ZVN::PG_LINK_CHECKING; }));
    ASSERT_TRUE(testsupport::waitFor([] { return ZVN::g_local_nat_type != 0 && ZVN::g_local_ipver != 0; }));
    clock->advance(3000);
    auto holes = m_records->named("zv_agent_p_hole");
    ASSERT_EQ(holes.size(), 1u);
    // Zero is a valid connection time. If it also stood for "not known yet", this connection would
    // never be reported.
    EXPECT_NE(holes[0].find("\"zv_agent_hole_time\":0"), std::string::npos) << holes[0];
}

TEST_F(PgService, CongestionDeletesAndAddsAgainAfterTheDelay) {
    ASSERT_TRUE(init());
    ASSERT_TRUE(start());
    // The delay is 1800000 ms, or 30 minutes. The connection is deleted at once, and the adding
    // again is left to a timer on the manual clock.
    service->congestionToStop(1800000);
    EXPECT_EQ(standIn.callCount("pgTunnelConnectDelete"), 1u);
    EXPECT_FALSE(service->isRunning());
    EXPECT_EQ(PgTunnelSession::getPgProxyByPeerId(kPeer), service) << "the peer and its entry stay";
    // One millisecond short of the delay: 1799999 + 1 = 1800000, so the two steps pin the moment
    // of the second add exactly.
    clock->advance(1799999);
    EXPECT_EQ(standIn.callCount("pgTunnelConnectAdd"), 1u);
    clock->advance(1);
    EXPECT_EQ(standIn.callCount("pgTunnelConnectAdd"), 2u);
    EXPECT_TRUE(service->isRunning());
    {
        // While added: only the error line.
        testsupport::LogCapture log;
        // Starting twice would add a second connection for the same peer, so the call is refused
        // while the service is running.
        service->congestionToStart();
        EXPECT_TRUE(log.contains("error", "congestionToChangeState error")) << log.lines();
        EXPECT_EQ(standIn.callCount("pgTunnelConnectAdd"), 2u);
    }
}

TEST_F(PgService, FailedAuthenticationLogsNoKey) {
    // The key refresh from the cloud double is in the peer tests; without a
    // cloud client the failure is only logged, without either key.
    ASSERT_TRUE(init());
    standIn.setPeerKey(kPeer, "the-right-key");
    testsupport::LogCapture log;
    ASSERT_TRUE(start("a-wrong-key"));
    ASSERT_TRUE(testsupport::waitFor([&] {
        // The result is handled by work posted to the manual clock, so the condition has to run
        // that work on each try or the log line would never appear.
        clock->runPending();
        return log.contains("error", "PgHttpProxyService onAuthResult error code=");
    })) << log.lines();
    EXPECT_EQ(log.lines().find("a-wrong-key"), std::string::npos) << "the key was logged";
    EXPECT_EQ(log.lines().find("the-right-key"), std::string::npos);
}

TEST_F(PgService, NothingReachesAStoppedService) {
    ASSERT_TRUE(init());
    ASSERT_TRUE(start());
    ASSERT_TRUE(clock->runUntil([&] { return service->getLinkState() == ZVN::PG_LINK_CHECKING; }));
    heartbeat(ZVN::API_SUCCESS, 10);
    // Taken while the service still runs, so the late result below carries the generation it would
    // have had if sent just before the stop.
    const uint64_t generation = service->generation();
    service->stopPgP2P();
    inject(11, addrParam());
    // Gives the down event its full 200 ms to arrive; returning at once would prove nothing about
    // it.
    clock->runUntil([] { return false; }, std::chrono::milliseconds(200));
    service->checkStateResult(ZVN::ApiResult(ZVN::API_NETWORK_ERROR, ""), 20, generation);
    // Ten seconds let any periodic check or heartbeat timer left behind by the stop fall due and
    // show itself.
    clock->advance(10000);
    service->statusChange(); // deleted: not even the reconnect
    // The one UP is from before the stop. Stopping does not tell the owner DOWN either, so an
    // owner that stops a service must drop the link itself.
    EXPECT_EQ(states(), std::vector<PG_LINK_STATE>{ZVN::PG_LINK_UP});
    EXPECT_EQ(standIn.callCount("pgTunnelReconnect"), 0u);
}

} // namespace

namespace {

// The agent as the link decision sees it: start type 0 (the relay tunnel).
struct TunnelContext : ZVN::HttpProxyContext {
    void linkInitCompleted(ZVLINKTYPE) override {}
    int getZvlinkNodeChangeCnt() override { return 0; }
    // Only counts the calls; the congestion test expects none for start type 0.
    void pgTransportCongestion(int, int, int, int) override { ++reports; }
    int reports = 0;
};

// The tunnel offered to a link decision on the same manual clock; the stand-in
// reports congested figures (95 % send buffer, low rates) on demand.
class PgCongestion : public PgService {
protected:
    // Wires the service to the decision as an owner would: UP adds the link and DOWN removes it.
    // On return the tunnel is the chosen link, so the samples that follow act on it. The argument
    // selects whether congestion also deletes the connection.
    void offerTunnel(int closeTunnel) {
        ASSERT_TRUE(init());
        context->link_info.zvP2pConfig.startType = 0;
        context->agent_port = 40001;
        LinkDecisionParam param;
        param.congestion_close_tunnel = closeTunnel;
        // 600000 ms is ten minutes, the time after which the closed tunnel is added again in the
        // last test.
        param.disable_tm = 600000;
        decision->init(context, nullptr, clock, param,
                       [this](ZVLINKTYPE type, unsigned int) { changes.push_back(type); });
        service = std::make_shared<PgHttpProxyService>();
        std::string peer = kPeer, key = sealedKey(kSecret), remote = "127.0.0.1:1";
        local = "127.0.0.1:" + std::to_string(testsupport::freePort());
        // The decision receives the service as a shared pointer, so a strong capture here could
        // make the two keep each other alive. After the decision is gone, lock() gives null and
        // events are dropped.
        std::weak_ptr<ZVN::LinkDecision> weak = decision;
        ASSERT_TRUE(service->startPgP2P(peer, key, remote, local, "relay.test", nullptr,
                                        [weak](PG_LINK_STATE state, PgHttpProxyService::Ptr s) {
                                            if (auto d = weak.lock(); d && state == ZVN::PG_LINK_UP) {
                                                d->addLink(s);
                                            } else if (d && state == ZVN::PG_LINK_DOWN) {
                                                d->removeLink(std::static_pointer_cast<LinkInterface>(s));
                                            }
                                        }));
        ASSERT_TRUE(clock->runUntil([&] { return service->getLinkState() == ZVN::PG_LINK_CHECKING; }));
        // This success tells the owner UP, which calls addLink(); the decision's work is then on
        // the clock, so runPending() must follow before the link type is read.
        heartbeat(ZVN::API_SUCCESS, 1);
        clock->runPending();
        ASSERT_EQ(decision->getLinkType(), ZVLINK_PG_TUNNEL);
    }
    // One statistics report, then the decision's next sample.
    void sample(bool congested) {
        const uint32_t use = congested ? 95 : 10;
        standIn.fixStatistic(kPeer, 1, use, use, 1000, 1000, 4096, 4096);
        standIn.statisticNow();
        // The figure must have reached the service before the clock moves, because the decision
        // reads it when its sample falls due.
        ASSERT_TRUE(testsupport::waitFor([&] { return service->getLocalSendBufUsageRate() == use; }));
        // Moves by one sampling period exactly, so each call to sample() adds one sample to the
        // decision's window.
        clock->advance(decision->getParam().bw_samples_time);
    }

    std::shared_ptr<TunnelContext> context = std::make_shared<TunnelContext>();
    ZVN::LinkDecision::Ptr decision = std::make_shared<ZVN::LinkDecision>();
    std::vector<ZVLINKTYPE> changes;
};

TEST_F(PgCongestion, FourCongestedSamplesOfSixDisableTheTunnel) {
    offerTunnel(0);
    // After these four the window holds three congested samples, one below the limit. The quiet
    // one in the middle shows that they need not be consecutive.
    for (bool congested : {true, true, false, true}) {
        sample(congested);
    }
    EXPECT_EQ(decision->getLinkType(), ZVLINK_PG_TUNNEL);
    EXPECT_TRUE(m_records->named("zv_agent_link_change").empty());
    // The fifth sample is the fourth congested one, all within the last six, and this is the one
    // that disables the tunnel.
    sample(true);
    EXPECT_NE(decision->getLinkType(), ZVLINK_PG_TUNNEL);
    // The service is marked as disabled but still has its connection, which is why no delete is
    // counted below.
    EXPECT_TRUE(service->getDisableState());
    const auto changes = m_records->named("zv_agent_link_change");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_NE(changes[0].find(kPeer), std::string::npos) << changes[0];
    EXPECT_EQ(context->reports, 0) << "start type 0 reports through the statistics record";
    EXPECT_EQ(standIn.callCount("pgTunnelConnectDelete"), 0u);
}

TEST_F(PgCongestion, CloseTunnelDeletesTheConnectionAndAddsItAgainAfterTheDisableTime) {
    offerTunnel(1);
    // Four in a row reach the limit without waiting for a window of six to fill.
    for (bool congested : {true, true, true, true}) {
        sample(congested);
    }
    // With closing switched on, the same decision goes on to delete the connection through the
    // service.
    EXPECT_EQ(standIn.callCount("pgTunnelConnectDelete"), 1u);
    EXPECT_FALSE(service->isRunning());
    // Only the original add so far; the second has to wait for the disable time.
    EXPECT_EQ(standIn.callCount("pgTunnelConnectAdd"), 1u);
    // Equal to disable_tm, so the timer set when the tunnel was closed falls due within this step.
    clock->advance(600000);
    EXPECT_EQ(standIn.callCount("pgTunnelConnectAdd"), 2u);
    EXPECT_TRUE(service->isRunning());
    // The library reports the connection again; a heartbeat offers it.
    ASSERT_TRUE(clock->runUntil([&] { return service->getLinkState() == ZVN::PG_LINK_CHECKING; }));
}

} // namespace
