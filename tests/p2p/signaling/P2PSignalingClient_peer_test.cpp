// The signalling client over a plain signalling relay (tests/peers/
// signal_relay.py): registration after every connection, messages between
// two clients with their ids swapped on receipt, malformed and unknown
// messages dropped, and the reconnect back-off on a fake clock against a
// relay that goes away and comes back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeTimeline.h"
#include "Http/WebSocketClient.h"
#include "LogCapture.h"
#include "Poller/EventPollerPool.h"
#include "PollerSync.h"
#include "PythonPeer.h"
#include "TestSupport.h"
#include "p2p/signaling/P2PSignalingClient.h"

using namespace p2sp;

namespace {

// Runs real signalling clients against a relay process and checks what each one hands to its
// listener. Owner is that listener: its callbacks note which one ran, with the message or the
// event text, while the test thread polls those lists under a mutex. Side ties one client to one
// Owner and one event poller, and makes its client calls on that poller. Tests usually start the
// relay, build a Side on its port, call start() and wait until the relay has counted the
// registration before going further. The back-off test also swaps in a fake clock, so reconnects
// happen only when the test advances it.
class Owner : public P2PSignalingNotify {
public:
    void onConnectPeer(const P2PSignalingInfo &info) override { add("connect-peer", info); }
    void onConnectPeerResponse(const P2PSignalingInfo &info) override { add("connect-response", info); }
    void onSendDataToPeer(const P2PSignalingInfo &info) override { add("send-data-to-peer", info); }
    void onSendDataToPeerResponse(const P2PSignalingInfo &info) override {
        add("send-data-to-peer-response", info);
    }
    void onSendDataToMultiplePeer(const P2PSignalingInfo &info) override {
        add("send-data-to-multiple-peer", info);
    }
    void onSendDataToMultiplePeerResponse(const P2PSignalingInfo &info) override {
        add("send-data-to-multiple-peer-response", info);
    }
    void onGetNasConfig(const P2PSignalingInfo &info) override { add("get-nas-config", info); }
    void onSignalingEvent(P2PEventType type, const std::string &text) override {
        std::lock_guard<std::mutex> lk(m);
        events.push_back(std::to_string(type) + " " + text);
    }
    // Both vectors grow under one lock, so equal indexes belong together and a reader who sees the
    // new count also finds the message in infos.
    void add(const std::string &via, const P2PSignalingInfo &info) {
        std::lock_guard<std::mutex> lk(m);
        calls.push_back(via);
        infos.push_back(info);
    }
    size_t callCount() {
        std::lock_guard<std::mutex> lk(m);
        return calls.size();
    }
    // Returns a copy, so the caller can index into it without holding the mutex while later events
    // arrive.
    std::vector<std::string> eventList() {
        std::lock_guard<std::mutex> lk(m);
        return events;
    }
    // Tests lock this directly to read calls and infos. It is not recursive, so callCount() and
    // eventList() must not be called while it is held.
    std::mutex m;
    std::vector<std::string> calls;
    std::vector<P2PSignalingInfo> infos;
    std::vector<std::string> events;
};

// With the default port 0 the tests ask for the actual one through port("relay"). A fixed number
// brings a relay back where an earlier one listened.
std::unique_ptr<testsupport::PythonPeer> startRelay(int port = 0) {
    return std::make_unique<testsupport::PythonPeer>(
        "signal_relay.py", std::vector<std::string>{"--port", std::to_string(port)}, "python3-websockets");
}

struct Side {
    toolkit::EventPoller::Ptr poller = toolkit::EventPollerPool::Instance().getPoller();
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    P2PSignalingClient::Ptr client;

    Side(const std::string &id, int port, int protocol = P2P_SIGNALING_WEBSOCKET,
         const P2PTimeSource::Ptr &time = nullptr) {
        P2PLogicConfig cfg;
        cfg.local_id = id;
        cfg.signaling_protocol = protocol;
        cfg.signaling_host = "127.0.0.1";
        cfg.signaling_port = static_cast<uint16_t>(port);
        // The lambda captures locals by reference, and the methods below read their result
        // straight after such a call, so this relies on onPoller returning only once the lambda
        // has run.
        onPoller(poller, [&] {
            client = std::make_shared<P2PSignalingClient>(poller);
            // The clock goes in before init() and start(), so every delay the client schedules is
            // measured on it. With null the client keeps its own time source.
            if (time) {
                client->setTimeSource(time);
            }
            client->init(cfg, false, owner);
        });
    }
    // Releases this reference on the poller thread, where the client is used, and before the owner
    // member is destroyed.
    ~Side() {
        onPoller(poller, [&] { client.reset(); });
    }
    bool start() {
        bool ok = false;
        onPoller(poller, [&] { ok = client->start(); });
        return ok;
    }
    bool connected() {
        bool ok = false;
        onPoller(poller, [&] { ok = client->isConnected(); });
        return ok;
    }
    void send(const P2PSignalingInfo &info) {
        onPoller(poller, [&] { client->sendSignaling(info); });
    }
};

// Compares for equality, so it waits for exactly this many registrations: if the relay already
// answers "count 2", waiting for 1 times out and returns false.
bool registered(testsupport::PythonPeer &relay, const std::string &id, int times) {
    return testsupport::waitFor(
        [&] { return relay.control("count " + id) == "count " + std::to_string(times); });
}

TEST(SignalingRelay, TwoClientsExchangeMessagesWithTheirIdsSwapped) {
    auto relay = startRelay();
    Side app("app-1", relay->port("relay"));
    Side nas("nas-1", relay->port("relay"));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(nas.start());
    ASSERT_TRUE(registered(*relay, "app-1", 1)) << relay->log();
    ASSERT_TRUE(registered(*relay, "nas-1", 1));
    EXPECT_TRUE(app.connected());

    // type is what is sent and via is the label of the callback expected to run, so a message
    // dispatched to the wrong callback fails even though it arrived.
    struct Row {
        const char *type;
        const char *via;
    } rows[] = {{"connect-peer", "connect-peer"},
                {"connect-response", "connect-response"},
                {"send-data-to-peer", "send-data-to-peer"},
                {"send-data-to-peer-response", "send-data-to-peer-response"},
                {"send-data-to-multiple-peer", "send-data-to-multiple-peer"},
                {"send-data-to-multiple-peer-response", "send-data-to-multiple-peer-response"},
                {"get-nas-config", "get-nas-config"}};
    for (auto &row : rows) {
        P2PSignalingInfo info;
        info.type = row.type;
        info.local_id = "app-1";
        info.remote_id = "nas-1";
        info.session_id = std::string("s-") + row.type;
        info.enable_ipv4 = true;
        info.ipv4_nat.nat_type = 5;
        info.ipv4_nat.map_ip1 = "203.0.113.1";
        info.ipv4_nat.map_port1 = 4242;
        // Filled in so that the empty key seen by the receiver shows it was left out on the way,
        // not that it was never set.
        info.aes_key = std::string(32, 'K');
        // Read before sending; read afterwards, it could already include this message and the wait
        // for one more would time out.
        size_t before = nas.owner->callCount();
        app.send(info);
        ASSERT_TRUE(testsupport::waitFor([&] { return nas.owner->callCount() == before + 1; })) << row.type;
        // Held to the end of the loop body because got refers into the vector, which a further
        // push_back could reallocate. It is released before the next row calls callCount().
        std::lock_guard<std::mutex> lk(nas.owner->m);
        EXPECT_EQ(nas.owner->calls.back(), row.via);
        const auto &got = nas.owner->infos.back();
        EXPECT_EQ(got.local_id, "nas-1");
        EXPECT_EQ(got.remote_id, "app-1");
        EXPECT_EQ(got.session_id, info.session_id);
        EXPECT_EQ(got.ipv4_nat.map_port1, 4242);
        // Not over a plain WebSocket.
        EXPECT_EQ(got.aes_key, "");
    }
    EXPECT_TRUE(app.owner->eventList().empty());
}

TEST(SignalingRelay, MalformedUnknownAndGatewayMessagesAreDropped) {
    auto relay = startRelay();
    Side nas("nas-2", relay->port("relay"));
    ASSERT_TRUE(nas.start());
    ASSERT_TRUE(registered(*relay, "nas-2", 1));

    // A hand-made sender on the same relay.
    using Raw = WebSocketClient<P2PTcpClient, WebSocketHeader::TEXT, false>;
    auto poller = toolkit::EventPollerPool::Instance().getPoller();
    std::shared_ptr<Raw> raw;
    // Written by the connect callback on the poller thread and polled by the test thread. A
    // SockException is true on error, so a failed connect leaves this false and the wait below
    // fails.
    std::atomic<bool> up{false};
    onPoller(poller, [&] {
        raw = std::make_shared<Raw>(poller);
        raw->setConnectCallback([&](const toolkit::SockException &ex) { up = !ex; });
        raw->startConnect("127.0.0.1", static_cast<uint16_t>(relay->port("relay")), 5.0f, 0);
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return up.load(); }));
    auto rawSend = [&](const std::string &text) { onPoller(poller, [&] { raw->SockSender::send(text); }); };
    rawSend(R"({"type":"register","id":"evil"})");
    ASSERT_TRUE(registered(*relay, "evil", 1));

    // Created before the bad messages are sent, so that the lines they cause are captured.
    testsupport::LogCapture logs;
    // The port is a JSON string where a number is expected, so parsing the whole message fails and
    // connect-peer is not delivered.
    rawSend(
        R"({"type":"x","remote_id":"nas-2","data":{"control_signaling":"connect-peer","proxy_ip":"h","proxy_port":"80"}})");
    rawSend(R"({"type":"x","remote_id":"nas-2","data":{"control_signaling":"hello"}})");
    rawSend(
        R"({"type":"x","remote_id":"nas-2","p2p_message_type":"p2p_signaling","data":{"control_signaling":"connect-peer"}})");
    rawSend(R"({"type":"x","remote_id":"nas-2",)");
    // The one valid message goes last and serves as a marker: once it arrives, the earlier ones
    // have had their turn. Had one of them been delivered, either the count would pass 1 or the
    // session_id check below would not find "ok".
    rawSend(
        R"({"type":"x","remote_id":"nas-2","data":{"control_signaling":"connect-peer","session_id":"ok"}})");
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.owner->callCount() == 1; })) << logs.lines();
    EXPECT_TRUE(logs.waitFor("error", "Parse signaling error: bad value of \"proxy_port\""));
    EXPECT_TRUE(logs.contains("error", "Unknown signaling type:hello"));
    // A gateway-typed message over this transport is only logged (the record
    // starts with a line feed).
    EXPECT_NE(logs.lines().find("\n recv signaling: {"), std::string::npos);
    // The cut-off text is dropped by the relay's own JSON reader.
    std::lock_guard<std::mutex> lk(nas.owner->m);
    EXPECT_EQ(nas.owner->infos.back().session_id, "ok");
    // The connect callback holds a reference to the local flag up, so the client is released here,
    // on its poller, while that flag still exists.
    onPoller(poller, [&] { raw.reset(); });
}

TEST(SignalingRelay, NoTransportForOtherProtocols) {
    // Building the Side succeeds for these values; it is start() that reports failure. The send
    // afterwards checks that a client without a transport tolerates the call.
    for (int protocol : {1, 3}) {
        Side side("x", 1, protocol);
        EXPECT_FALSE(side.start());
        P2PSignalingInfo info;
        info.type = "connect-peer";
        side.send(info); // nothing to send it on
        EXPECT_FALSE(side.connected());
    }
}

TEST(SignalingRelay, BackOffOnAFakeClockAndRegistrationAfterEveryConnect) {
    auto relay = startRelay();
    int port = relay->port("relay");
    auto clock = std::make_shared<FakeTimeline>();
    Side app("app-3", port, P2P_SIGNALING_WEBSOCKET, clock);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(registered(*relay, "app-3", 1));

    // The next pending reconnect, relative to the fake now; 0 when none.
    auto pendingDelay = [&](uint64_t &delay) {
        bool one = false;
        onPoller(app.poller, [&] {
            auto due = clock->dueTimes();
            one = due.size() == 1;
            delay = one ? due[0] - clock->now() : 0;
        });
        return one;
    };
    // The expected random-looking part of the delay, 0 to 4000, taken from the fake clock. At now
    // = 10000 it is 10000 - 2 * 4001 = 1998, giving a first delay of 3998.
    auto jitter = [&] {
        uint64_t j = 0;
        onPoller(app.poller, [&] { j = clock->now() % 4001; });
        return j;
    };
    auto fire = [&](uint64_t delay) { onPoller(app.poller, [&] { clock->advance(delay); }); };

    // Only fire() moves the clock, so the value read here still holds when the client schedules
    // its reconnect after the drop.
    uint64_t j = jitter();
    EXPECT_EQ(relay->control("drop"), "ok 1");
    uint64_t delay = 0;
    ASSERT_TRUE(testsupport::waitFor([&] { return pendingDelay(delay); }));
    EXPECT_EQ(delay, 2000 + j);
    ASSERT_TRUE(testsupport::waitFor([&] { return app.owner->eventList().size() == 1; }));
    EXPECT_EQ(app.owner->eventList()[0].rfind("4 Signaling request error, reason:", 0), 0u)
        << app.owner->eventList()[0];
    EXPECT_FALSE(app.connected());

    // The relay is gone: every attempt is refused and waits longer.
    relay.reset();
    // The base doubles from 2000 to 4000, 8000 and 16000, with up to 4000 added, so attempt 3 lies
    // between 8000 and 12000. The next base, 32000, exceeds the 30000 cap, which is why the last
    // two rows have equal bounds.
    uint64_t expectLow[] = {4000, 8000, 16000, 30000, 30000};
    uint64_t expectHigh[] = {8000, 12000, 20000, 30000, 30000};
    // Starts at 2 because the dropped connection was the first failure and already left one event;
    // hence also the index attempt - 2 and the event count equal to attempt.
    for (int attempt = 2; attempt <= 6; ++attempt) {
        fire(delay);
        ASSERT_TRUE(testsupport::waitFor([&] {
            uint64_t d = 0;
            uint64_t n = 0;
            // The counter is checked along with the timer so that the delay is read only after
            // this attempt has failed and the next one is scheduled.
            onPoller(app.poller, [&] { n = app.client->attempts(); });
            return pendingDelay(d) && n == static_cast<uint64_t>(attempt);
        })) << "attempt "
            << attempt;
        pendingDelay(delay);
        EXPECT_GE(delay, expectLow[attempt - 2]) << "attempt " << attempt;
        EXPECT_LE(delay, expectHigh[attempt - 2]) << "attempt " << attempt;
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return app.owner->eventList().size() == static_cast<size_t>(attempt); }));
        EXPECT_EQ(app.owner->eventList().back().rfind("4 Signaling connect failed, reason:", 0), 0u);
    }

    // Back on the same port: the next attempt connects, registers again and
    // starts the count afresh.
    relay = startRelay(port);
    // delay still holds the wait scheduled after attempt 6, so this advance makes exactly that
    // reconnect due.
    fire(delay);
    // The count is 1 again because this is a new relay process that has not seen the earlier
    // registration.
    ASSERT_TRUE(registered(*relay, "app-3", 1)) << relay->log();
    ASSERT_TRUE(testsupport::waitFor([&] { return app.connected(); }));
    // Starts at a wrong value so that the check for 0 depends on what the client reports.
    uint64_t attempts = 1;
    onPoller(app.poller, [&] { attempts = app.client->attempts(); });
    EXPECT_EQ(attempts, 0u);
    // Read again because the clock has moved since the first drop. A delay back at 2000 + j, not
    // the 30000 cap, shows that the successful connect reset the back-off.
    j = jitter();
    EXPECT_EQ(relay->control("drop"), "ok 1");
    ASSERT_TRUE(testsupport::waitFor([&] { return pendingDelay(delay); }));
    EXPECT_EQ(delay, 2000 + j);
    fire(delay);
    ASSERT_TRUE(registered(*relay, "app-3", 2));
}

} // namespace
