// The gateway transport of the signalling client against the gateway double:
// the "app" side over forward requests, the "nas" side over the sealed
// WebSocket, the double carrying messages between them, and the gateway's
// refusals and failures.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "FakeTimeline.h"
#include "GatewayFixture.h"
#include "GatewayPeer.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "api/P2PSignaling.h"
#include "p2p/signaling/P2PSignalingClient.h"
#include "Poller/EventPollerPool.h"

using namespace gatewaytest;
using testsupport::LogCapture;
using testsupport::waitFor;

namespace {

// Runs real signalling clients on pool pollers and compares what they notify with what the gateway
// double recorded. A test scripts the double with faults, a hold time or canned answers, builds
// clients through the fixture, sends messages and polls with waitFor, since the results come from
// poller threads. The Recorder turns each notification into a named Event, so a test can wait for
// a name or count it. Clients are created, driven and released inside poller->sync, and the
// fixture's peer has to be in place before a Side is built from it.
struct Event {
    std::string what; // the notify operation, or "event<N>"
    std::string text;
    p2sp::P2PSignalingInfo info;
};

// Events stay in arrival order and are never removed. A second wait for the same name therefore
// returns the same first event at once, and count covers everything since the recorder was made.
class Recorder : public p2sp::P2PSignalingNotify {
public:
    void onConnectPeer(const p2sp::P2PSignalingInfo &i) override { add("connect-peer", i); }
    void onConnectPeerResponse(const p2sp::P2PSignalingInfo &i) override { add("connect-response", i); }
    void onSendDataToPeer(const p2sp::P2PSignalingInfo &i) override { add("send-data-to-peer", i); }
    void onSendDataToPeerResponse(const p2sp::P2PSignalingInfo &i) override { add("send-data-response", i); }
    void onSendDataToMultiplePeer(const p2sp::P2PSignalingInfo &i) override { add("multiple", i); }
    void onSendDataToMultiplePeerResponse(const p2sp::P2PSignalingInfo &i) override { add("multiple-r", i); }
    void onGetNasConfig(const p2sp::P2PSignalingInfo &i) override { add("get-nas-config", i); }
    void onAccessConfig() override { add("access-config", {}); }
    // The numeric value of the type becomes part of the name, so a type of value 5 is found under
    // "event5". The text is kept here because add stores an empty one.
    void onSignalingEvent(p2sp::P2PEventType type, const std::string &text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({"event" + std::to_string(static_cast<int>(type)), text, {}});
    }

    // The first event named what, waiting for it.
    bool wait(const std::string &what, Event &out, std::chrono::milliseconds timeout = kWait) {
        return waitFor(
            [&] {
                // The lock is taken anew on each try and not held across the wait, otherwise the
                // client could not add the event being waited for.
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const auto &e : m_events) {
                    if (e.what == what) {
                        // Copied out under the lock, because a later push_back may move the
                        // vector's storage. On a timeout the caller's out keeps its old value.
                        out = e;
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }
    size_t count(const std::string &what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto &e : m_events) {
            // The comparison adds 1 for a match and 0 otherwise.
            n += e.what == what;
        }
        return n;
    }

private:
    // Takes the mutex itself, and std::mutex is not recursive, so it must not be called with
    // m_mutex already held.
    void add(const char *what, const p2sp::P2PSignalingInfo &info) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({what, "", info});
    }
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// One signalling client on the gateway double, with its owner.
struct Side {
    toolkit::EventPoller::Ptr poller = toolkit::EventPollerPool::Instance().getPoller();
    std::shared_ptr<Recorder> notify = std::make_shared<Recorder>();
    // Touched only inside poller->sync, which keeps the test thread from reaching into the client
    // while its poller is using it.
    p2sp::P2PSignalingClient::Ptr client;

    // The factory and the optional fake timeline are set before init and start, so the first
    // connection attempt already uses them. A null timeline leaves the client's own time source in
    // place. Because sync blocks, the references captured by the lambda stay valid until the
    // client has started.
    Side(Peer &peer, int clientType, const std::string &localId, bool accessKnown = false,
         std::shared_ptr<FakeTimeline> timeline = nullptr) {
        auto config = logicConfig(peer, clientType, localId);
        poller->sync([&] {
            client = std::make_shared<p2sp::P2PSignalingClient>(poller);
            client->setGatewayTransportFactory(p2sp::P2PSignaling::makeFactory());
            if (timeline) {
                client->setTimeSource(timeline);
            }
            client->init(config, accessKnown, notify);
            client->start();
        });
    }
    // Releases the client on its own poller, and sync returns only after that. The members are
    // destroyed afterwards, so the recorder held by this Side outlives this reset.
    ~Side() {
        poller->sync([&] { client.reset(); });
    }
    // A snapshot taken on the poller; tests that expect a change poll it through waitFor.
    bool connected() {
        bool up = false;
        poller->sync([&] { up = client->isConnected(); });
        return up;
    }
    // The local id comes from m_local_id and not from the configuration, so a Side has to come
    // from the fixture's side() before it can send under its own name. No result is returned:
    // answers and refusals show up in the recorder.
    void send(const std::string &type, const std::string &remoteId, const std::string &sessionId) {
        p2sp::P2PSignalingInfo info;
        info.type = type;
        poller->sync([&] {
            info.local_id = localId();
            info.remote_id = remoteId;
            info.session_id = sessionId;
            client->sendSignaling(info);
        });
    }
    std::string localId() { return m_local_id; }
    // Empty after the constructor; side() fills it in. The client itself got its id through the
    // configuration.
    std::string m_local_id;
};

class P2PSignalingPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces the null peer made with the fixture. The reset has to come before any client
        // starts, since the tests compare exact request counts and a leftover fault or record
        // would shift them.
        peer = Peer{Gateway::get().tls.get(), true};
        peer.cmd("reset");
    }
    // The client is already started when this returns, but it need not be connected yet, so
    // callers wait on connected() where that matters.
    std::unique_ptr<Side> side(int clientType, const std::string &localId, bool accessKnown = false,
                               std::shared_ptr<FakeTimeline> timeline = nullptr) {
        auto s = std::make_unique<Side>(peer, clientType, localId, accessKnown, std::move(timeline));
        s->m_local_id = localId;
        return s;
    }
    // A "nas" over the WebSocket and two apps: the later message is answered
    // first, then the earlier one, each answer under the id of the message
    // it answers.
    void pairing() {
        // Both app requests must still be open when the nas answers. Five seconds leaves room for
        // that, while UnansweredAppMessageEndsAtTheHoldTime uses 0.3 to get the opposite.
        peer.cmd("hold", {{"seconds", 5}});
        auto nas = side(p2sp::P2P_CLIENT_NAS, "nas-0001", true);
        ASSERT_TRUE(waitFor([&] { return nas->connected(); }, kWait));
        EXPECT_EQ(peer.of("ws").size(), 1u);
        auto app1 = side(p2sp::P2P_CLIENT_APP, "ZV-app-1", true);
        auto app2 = side(p2sp::P2P_CLIENT_APP, "ZV-app-2", true);
        ASSERT_TRUE(waitFor([&] { return app1->connected() && app2->connected(); }, kWait));
        app1->send("connect-peer", "nas-0001", "S-1");
        // Waiting here fixes the arrival order: S-1 has reached the nas before S-2 is sent.
        // Without it the reversed answers below would prove nothing about pairing.
        ASSERT_TRUE(waitFor([&] { return nas->notify->count("connect-peer") == 1; }, kWait));
        app2->send("connect-peer", "nas-0001", "S-2");
        ASSERT_TRUE(waitFor([&] { return nas->notify->count("connect-peer") == 2; }, kWait));
        // The later message is answered first, then the earlier one: each answer
        // goes under the id of the message it answers.
        nas->send("connect-response", "ZV-app-2", "S-2");
        nas->send("connect-response", "ZV-app-1", "S-1");
        Event e1, e2;
        ASSERT_TRUE(app1->notify->wait("connect-response", e1));
        ASSERT_TRUE(app2->notify->wait("connect-response", e2));
        EXPECT_EQ(e1.info.session_id, "S-1");
        EXPECT_EQ(e2.info.session_id, "S-2");
        // The ends are seen from the receiver. The nas sent this answer with local id "nas-0001"
        // and remote id "ZV-app-1", and the app receives it with the two swapped.
        EXPECT_EQ(e1.info.remote_id, "nas-0001");
        EXPECT_EQ(e1.info.local_id, "ZV-app-1");
        auto all = peer.cmd("requests");
        // An answer that matched no open request would be listed here, as the late answer in
        // UnansweredAppMessageEndsAtTheHoldTime is.
        EXPECT_EQ(all["unpaired"].size(), 0u);
        peer.expectClean();
    }

    // Goes through the full request list and compares the endpoint name, so an endpoint that was
    // never called gives 0.
    size_t countOf(const std::string &endpoint) {
        size_t n = 0;
        for (const auto &r : peer.requests()) {
            n += r["endpoint"].asString() == endpoint;
        }
        return n;
    }
    Peer peer{nullptr, true};
};

TEST_F(P2PSignalingPeer, AppIsConnectedAfterTheAccessAnswerWithoutAWebSocket) {
    // The configuration answer comes late: the connection does not wait.
    peer.cmd("fault", {{"kind", "config"}, {"fault", "slow"}, {"delay", 3}, {"count", 1}});
    auto app = side(p2sp::P2P_CLIENT_APP, "ZV-app-1");
    // The limit of 2500 ms is shorter than the 3 second delay of the configuration answer, so a
    // client that waited for the configuration would fail here.
    ASSERT_TRUE(waitFor([&] { return app->connected(); }, std::chrono::milliseconds(2500)));
    EXPECT_EQ(countOf("access"), 1u);
    EXPECT_EQ(countOf("ws"), 0u);
    // A scripted forward answer is the incoming message, in either form.
    Json::Value answers(Json::arrayValue);
    std::string inner =
        R"({"control_signaling":"connect-response","local_id":"nas-0001","remote_id":"ZV-app-1",)"
        R"("session_id":"S-1","aes_key":"","enable_ipv4":false,"enable_ipv6":false})";
    // The same inner message is wrapped once under "data" and once under "message". The two
    // closing braces appended below end the wrapper object and the whole answer.
    for (const char *form : {R"({"code":0,"data":{"data":)", R"({"code":0,"message":{"data":)"}) {
        Json::Value a;
        ASSERT_TRUE(parseCloudJson(std::string(form) + inner + "}}", a));
        answers.append(a);
    }
    Json::Value cmd(Json::objectValue);
    cmd["cmd"] = "signal";
    cmd["answers"] = answers;
    peer.control(cmd);
    // Both sends carry identical fields, so the differing msg_id values checked below cannot come
    // from the message contents.
    app->send("connect-peer", "nas-0001", "S-1");
    app->send("connect-peer", "nas-0001", "S-1");
    ASSERT_TRUE(waitFor([&] { return app->notify->count("connect-response") == 2; }, kWait));
    Event e;
    ASSERT_TRUE(app->notify->wait("connect-response", e));
    EXPECT_EQ(e.info.session_id, "S-1");
    EXPECT_EQ(e.info.remote_id, "nas-0001");
    EXPECT_EQ(e.info.local_id, "ZV-app-1");
    // A fresh message id per message, all under the local id.
    auto signals = peer.of("signal");
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_NE(signals[0]["msg_id"].asString(), signals[1]["msg_id"].asString());
    // rfind with position 0 can match only at the start, which makes this a prefix test: the id
    // must begin with "ZV-app-1-".
    EXPECT_EQ(signals[0]["msg_id"].asString().rfind("ZV-app-1-", 0), 0u);
    // The configuration arrives later and is read from the transport.
    ASSERT_TRUE(app->notify->wait("access-config", e));
    EXPECT_EQ(peer.of("config").size(), 1u);
    P2PAccessConfig access;
    // The transport belongs to the client, so it is read on the client's poller. A failed ASSERT
    // inside the lambda leaves only the lambda, and the checks after sync still run.
    app->poller->sync([&] {
        auto gateway = std::dynamic_pointer_cast<p2sp::P2PSignaling>(app->client->gatewayTransport());
        ASSERT_TRUE(gateway);
        EXPECT_TRUE(gateway->getAccessConfig(access));
    });
    EXPECT_EQ(access.p2p_stun_url, "stun.double.test");
    EXPECT_EQ(access.p2p_stun_port, 3479);
    EXPECT_EQ(countOf("ws"), 0u);
    peer.expectClean();
}

TEST_F(P2PSignalingPeer, GatewayAnswersTakeTheirPaths) {
    // 2050 refuses one message: event 5, still connected.
    auto app = side(p2sp::P2P_CLIENT_APP, "ZV-app-1", true);
    ASSERT_TRUE(waitFor([&] { return app->connected(); }, kWait));
    Json::Value cmd(Json::objectValue);
    cmd["cmd"] = "signal";
    Json::Value refused, other;
    ASSERT_TRUE(parseCloudJson(R"({"code":2050,"message":"peer offline"})", refused));
    ASSERT_TRUE(parseCloudJson(R"({"code":7,"message":"dropped"})", other));
    // The answers are scripted in order: code 7 first, then 2050. Code 7 raises neither event 4
    // nor event 5, so exactly one event 5 is left from the two sends.
    cmd["answers"].append(other);
    cmd["answers"].append(refused);
    peer.control(cmd);
    app->send("connect-peer", "nas-0001", "S-1");
    app->send("connect-peer", "nas-0001", "S-1");
    Event e;
    ASSERT_TRUE(app->notify->wait("event5", e));
    EXPECT_EQ(e.text, "peer offline");
    EXPECT_TRUE(app->connected());
    // Event 4 is what a failed access request raises in the tests below; a refused message must
    // not be treated as a lost connection.
    EXPECT_EQ(app->notify->count("event4"), 0u);
    EXPECT_EQ(app->notify->count("event5"), 1u);
    // Access already known: no configuration request.
    EXPECT_EQ(peer.of("config").size(), 0u);
}

TEST_F(P2PSignalingPeer, ForwardAnswersThatCarryNoMessage) {
    // Each answer is dropped, or refuses its message; only the last one
    // delivers.
    const char *inner =
        R"({"control_signaling":"connect-response","local_id":"nas-0001","session_id":"S-9"})";
    struct Row {
        std::string answer;
        bool refuses;
    } rows[] = {
        {R"({"code":0})", false},
        {R"({"code":0,"data":{}})", false},
        {R"({"code":0,"data":{"data":7}})", false},
        {R"({"code":"0","data":{"data":)" + std::string(inner) + "}}", false},
        {R"({"code":1,"data":{"data":)" + std::string(inner) + "}}", false},
        {R"({"rescode":2050,"errmsg":"refused in the old form"})", true},
        {R"({"rescode":0,"msgid":"m-1","message":{"data":)" + std::string(inner) + "}}", false},
    };
    // Access is given as known, so no configuration request mixes with the signal answers scripted
    // here.
    auto app = side(p2sp::P2P_CLIENT_APP, "ZV-app-1", true);
    ASSERT_TRUE(waitFor([&] { return app->connected(); }, kWait));
    Json::Value cmd(Json::objectValue);
    cmd["cmd"] = "signal";
    for (const auto &row : rows) {
        Json::Value a;
        ASSERT_TRUE(parseCloudJson(row.answer, a)) << row.answer;
        cmd["answers"].append(a);
    }
    // First an answer nested too deeply to read.
    LogCapture logs;
    peer.cmd("fault", {{"kind", "signal"}, {"fault", "deep"}, {"count", 1}});
    app->send("connect-peer", "nas-0001", "S-9");
    // The fault has to be used up before the rows are scripted. Once the parse error is logged,
    // the sends in the loop below have the seven rows to themselves, one send for each.
    ASSERT_TRUE(
        waitFor([&] { return logs.lines().find("Parse signaling error, ") != std::string::npos; }, kWait));
    peer.control(cmd);
    for (size_t i = 0; i < std::size(rows); ++i) {
        app->send("connect-peer", "nas-0001", "S-9");
    }
    Event e;
    // The delivering row is the last of the seven. The string "0" and the number 1 as codes both
    // keep a complete message from being delivered, while a "rescode" of 0 lets it through.
    ASSERT_TRUE(app->notify->wait("connect-response", e));
    EXPECT_EQ(e.info.session_id, "S-9");
    ASSERT_TRUE(app->notify->wait("event5", e));
    EXPECT_EQ(e.text, "refused in the old form");
    // Seven sends give one delivery and one refusal; the other five answers leave no event behind.
    EXPECT_EQ(app->notify->count("connect-response"), 1u);
    EXPECT_EQ(app->notify->count("event5"), 1u);
    EXPECT_EQ(app->notify->count("event4"), 0u);
    EXPECT_TRUE(app->connected());
}

TEST_F(P2PSignalingPeer, ConfigurationAnswerWithoutData) {
    // Still delivered as a configuration message; the record is not taken.
    peer.set("config", R"({"code":0})");
    auto app = side(p2sp::P2P_CLIENT_APP, "ZV-app-1");
    Event e;
    ASSERT_TRUE(app->notify->wait("access-config", e));
    // Starts as true, so the expected false has to come from the lambda.
    bool have = true;
    P2PAccessConfig access;
    app->poller->sync([&] {
        auto gateway = std::dynamic_pointer_cast<p2sp::P2PSignaling>(app->client->gatewayTransport());
        have = gateway && gateway->getAccessConfig(access);
    });
    EXPECT_FALSE(have);
}

TEST_F(P2PSignalingPeer, FailedAccessReconnectsWithAFreshTransport) {
    // With a count of 1 only the first access request gets the 502; the retry is answered
    // normally.
    peer.cmd("fault", {{"kind", "access"}, {"fault", "status"}, {"status", 502}, {"count", 1}});
    auto timeline = std::make_shared<FakeTimeline>();
    auto app = side(p2sp::P2P_CLIENT_APP, "ZV-app-1", false, timeline);
    Event e;
    ASSERT_TRUE(app->notify->wait("event4", e));
    std::vector<uint64_t> due;
    uint64_t now = 0;
    // The fake timeline is read and advanced on the app's poller, where the client uses it.
    app->poller->sync([&] {
        due = timeline->dueTimes();
        now = timeline->now();
    });
    // A single pending timer means that one failure schedules one retry and nothing else is
    // waiting.
    ASSERT_EQ(due.size(), 1u);
    // Due times are absolute, so the delay is the difference: with now at 0 and a due time of 3500
    // the wait is 3500, inside the accepted 2000 to 6000 ms. Advancing by exactly this amount
    // fires the retry without real waiting.
    uint64_t wait = due[0] - now;
    EXPECT_GE(wait, 2000u);
    EXPECT_LE(wait, 6000u);
    app->poller->sync([&] { timeline->advance(wait); });
    ASSERT_TRUE(waitFor([&] { return app->connected(); }, kWait));
    EXPECT_EQ(peer.of("access").size(), 2u);
    // The configuration is fetched by the transport that connected.
    ASSERT_TRUE(app->notify->wait("access-config", e));
    // The attempt counter is back at zero after the successful connection, so a later failure
    // starts counting afresh.
    app->poller->sync([&] { EXPECT_EQ(app->client->attempts(), 0u); });
    EXPECT_EQ(app->notify->count("event4"), 1u);
}

TEST_F(P2PSignalingPeer, AccessAndConfigurationFailures) {
    {
        // 10200: the configuration fails, the connection stands.
        peer.cmd("fault", {{"kind", "config"}, {"fault", "status"}, {"status", 503}, {"count", 1}});
        // The capture starts before the client does, so the failure line cannot be logged before
        // anyone listens. The inner scope also ends this client before the next fault is scripted.
        LogCapture logs;
        auto app = side(p2sp::P2P_CLIENT_APP, "ZV-app-1");
        ASSERT_TRUE(
            waitFor([&] { return logs.lines().find("OnAccessConfig:") != std::string::npos; }, kWait));
        EXPECT_TRUE(app->connected());
        EXPECT_EQ(app->notify->count("event4"), 0u);
    }
    {
        // 10101: the access request fails with its status: event 4.
        peer.cmd("fault", {{"kind", "access"}, {"fault", "status"}, {"status", 503}, {"count", 1}});
        auto app = side(p2sp::P2P_CLIENT_APP, "ZV-app-1");
        Event e;
        ASSERT_TRUE(app->notify->wait("event4", e));
        // The HTTP status of the fault is carried through to the end of the event text.
        EXPECT_EQ(e.text, "Signaling request error, reason:OnGatewayCenter:503");
        EXPECT_FALSE(app->connected());
        EXPECT_EQ(app->notify->count("event4"), 1u);
    }
}

TEST_F(P2PSignalingPeer, NasAnswersEachAppUnderItsMessageId) {
    pairing();
}

TEST_F(P2PSignalingPeer, NasAnswersEachAppOverPlainHttp) {
    // Has to happen before pairing() builds its clients, because they take their configuration
    // from peer. The reset in SetUp went to the TLS double, so this one needs its own.
    peer = Peer{Gateway::get().plain.get(), false};
    peer.cmd("reset");
    pairing();
}

TEST_F(P2PSignalingPeer, UnansweredAppMessageEndsAtTheHoldTime) {
    peer.cmd("hold", {{"seconds", 0.3}});
    auto nas = side(p2sp::P2P_CLIENT_NAS, "nas-0001", true);
    ASSERT_TRUE(waitFor([&] { return nas->connected(); }, kWait));
    auto app = side(p2sp::P2P_CLIENT_APP, "ZV-app-1", true);
    ASSERT_TRUE(waitFor([&] { return app->connected(); }, kWait));
    LogCapture logs;
    app->send("connect-peer", "nas-0001", "S-1");
    ASSERT_TRUE(waitFor([&] { return nas->notify->count("connect-peer") == 1; }, kWait));
    // The request ends with an empty body once 0.3 seconds have passed. The nas may answer only
    // after this line is seen, otherwise its answer could still pair with the open request.
    ASSERT_TRUE(waitFor(
        [&] { return logs.lines().find("Parse signaling error, 0 bytes") != std::string::npos; }, kWait));
    // A late answer pairs with nothing.
    nas->send("connect-response", "ZV-app-1", "S-1");
    ASSERT_TRUE(waitFor([&] { return peer.cmd("requests")["unpaired"].size() == 1; }, kWait));
    EXPECT_EQ(app->notify->count("connect-response"), 0u);
}

TEST_F(P2PSignalingPeer, ReportIsSentAndItsReporterHeld) {
    setAccountKey();
    auto poller = toolkit::EventPollerPool::Instance().getPoller();
    auto transport =
        std::dynamic_pointer_cast<p2sp::P2PSignaling>(p2sp::P2PSignaling::makeFactory()(poller, true));
    ASSERT_TRUE(transport);
    p2sp::P2PLogicConfig config;
    config.local_id = "ZV-app-1";
    config.remote_id = "nas-0001";
    config.signaling_host = "127.0.0.1";
    config.signaling_port = peer.port();
    config.gateway_public_key = NasKeys::instance().publicPkcs1;
    std::atomic<int> connects{0};
    LogCapture logs;
    poller->sync([&] {
        ASSERT_TRUE(transport->init(config, true));
        // A success adds 1 and an error adds 100, so the wait for exactly 1 below cannot pass
        // after an error: an error followed by a success gives 101.
        transport->setConnectCallback([&](const toolkit::SockException &ex) { connects += ex ? 100 : 1; });
        transport->start();
    });
    ASSERT_TRUE(waitFor([&] { return connects.load() == 1; }, kWait));
    ReportData data;
    data.events.push_back({"p2p_test", Json::Value("held")});
    // The transport reports and is let go at once; the reporter lives on.
    poller->sync([&] {
        // The hold time is set before report, and the reset follows in the same poller task. The
        // success line awaited below is therefore logged although the test has already let go of
        // its transport.
        transport->setReportHoldMs(1000);
        transport->report(data);
        transport.reset();
    });
    ASSERT_TRUE(
        waitFor([&] { return logs.lines().find("Report data succeed. 200") != std::string::npos; }, kWait));
    EXPECT_EQ(peer.of("events").size(), 1u);
}

} // namespace
