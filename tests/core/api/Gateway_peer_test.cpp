// The gateway clients against the gateway double (tests/peers/gateway_peer.py)
// over HTTPS and plain HTTP, versions 1 and 2: the access address and clock,
// the P2P configuration, get-nas-config, reports, signalling, the WebSocket
// login and sealed frames, the double's own checks and its faults.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "TestTcpClient.h"
#include "GatewayFixture.h"
#include "GatewayPeer.h"
#include "LogCapture.h"
#include "PythonPeer.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "api/ApiAccessConfig.h"
#include "api/ApiAccessGateway.h"
#include "api/ApiComHttp.h"
#include "api/ApiDataCenter.h"
#include "api/CloudJson.h"
#include "api/GatewayRequest.h"
#include "crypto/AES256GCM.h"
#include "Http/HttpRequester.h"
#include "Http/WebSocketClient.h"
#include "Network/SSLInitor.h"
#include "Poller/EventPollerPool.h"

using namespace gatewaytest;
using namespace ZVN;
using testsupport::PythonPeer;
using testsupport::TestCA;
using testsupport::waitFor;

namespace {

// Holds copies of what the access callback received, so a test can look at them after the call is
// over. An empty text means the reply gave no usable address.
struct AccessOutcome {
    toolkit::SockException ex;
    std::string status;
    std::string text;
};

// The helpers build on each other: setUpPeer picks the double, center() makes a client for it,
// ready() also fetches its access address, and config(), sdkInfo() and report() need such a ready
// centre. They turn asynchronous calls into blocking ones: a callback stores its result and the
// helper waits for it. If nothing arrives, a failure is recorded and an empty result returned, so
// the caller doesn't index an empty list.
class GatewayPeerBase : public ::testing::Test {
protected:
    // v is the protocol version, 1 or 2, and its number also appears in the URLs. The Peer holds a
    // plain pointer to one of the two processes owned by the shared Gateway object.
    void setUpPeer(int v, bool tls) {
        auto &g = Gateway::get();
        version = static_cast<ApiGatewayVersion>(v);
        https = tls;
        peer = Peer{https ? g.tls.get() : g.plain.get(), https};
        // The doubles are shared between tests, so recorded requests, scripted replies and faults
        // of an earlier test must be cleared first.
        peer.cmd("reset");
    }

    // Makes an initialised centre that has not yet contacted the gateway. clientType decides the
    // identity it uses: the tests below see the uuid "ZV-local-0001" for "app" and "nas-0001" for
    // "nas". A failed init is recorded, but the centre is still returned.
    std::shared_ptr<ApiGatewayCenter> center(const char *clientType = "app") {
        setAccountKey();
        auto config = centerConfig(version, https);
        config.clientType = clientType;
        auto c = std::make_shared<ApiGatewayCenter>();
        if (!c->init(config)) {
            ADD_FAILURE() << "init failed";
        }
        c->setAccessTimeout(3);
        return c;
    }

    // Runs the access request, the first step before other gateway calls. It doesn't judge the
    // outcome, so tests of bad replies can use it directly.
    AccessOutcome access(const std::shared_ptr<ApiGatewayCenter> &c) {
        Results<AccessOutcome> r;
        EXPECT_TRUE(
            c->start("127.0.0.1", peer.port(), "",
                     [&](const toolkit::SockException &ex, const p2sp::Parser &response, std::string text) {
                         r.add({ex, response.status(), text});
                     }));
        EXPECT_TRUE(r.wait());
        return r.items.empty() ? AccessOutcome{} : r.at(0);
    }

    // A centre that has its access address.
    std::shared_ptr<ApiGatewayCenter> ready(const char *clientType = "app") {
        // EXPECT is used because an ASSERT can't be placed in a function that returns a value. A
        // centre whose access failed is therefore returned too, with the failure already recorded.
        auto c = center(clientType);
        auto outcome = access(c);
        EXPECT_FALSE(outcome.ex) << outcome.ex.what();
        EXPECT_NE(outcome.text, "");
        return c;
    }

    // Fetches the P2P configuration and copies it out of the callback, which gets it by reference.
    // Tests with a slow double pass a shorter timeout to make the client give up first.
    std::pair<ApiComResult, P2PAccessConfig> config(const std::shared_ptr<ApiGatewayCenter> &c,
                                                    float timeout = 3) {
        auto fetcher = std::make_shared<ApiAccessConfig>();
        fetcher->setTimeout(timeout);
        Results<std::pair<ApiComResult, P2PAccessConfig>> r;
        fetcher->getP2PConfig(c, [&](const ApiComResult &res, P2PAccessConfig &cfg) { r.add({res, cfg}); });
        EXPECT_TRUE(r.wait());
        return r.items.empty() ? std::pair<ApiComResult, P2PAccessConfig>{} : r.at(0);
    }

    // Asks the NAS for its settings through the gateway, as the local id "ZV-local-0001"
    // addressing "nas-0001". These two ids turn up in the recorded requests that the tests
    // compare.
    std::pair<ApiComResult, SDKInfo> sdkInfo(const std::shared_ptr<ApiGatewayCenter> &c, float timeout = 3) {
        auto com = std::make_shared<ApiComHttp>();
        com->setTimeout(timeout);
        com->setGateWayCenter(c);
        Results<std::pair<ApiComResult, SDKInfo>> r;
        std::string local = "ZV-local-0001", nas = "nas-0001";
        com->getSDKVersion(local, nas, [&](const ApiComResult &res, SDKInfo &info) { r.add({res, info}); });
        EXPECT_TRUE(r.wait());
        return r.items.empty() ? std::pair<ApiComResult, SDKInfo>{} : r.at(0);
    }

    // Sends one congestion report with default data. The tests that use it look at how the reply
    // is handled, not at the report's content.
    ApiComResult report(const std::shared_ptr<ApiGatewayCenter> &c, float timeout = 3) {
        auto com = std::make_shared<ApiComHttp>();
        com->setTimeout(timeout);
        com->setReportCommonInfo("V2.3.6-2026080718", "app", "Windows");
        com->setGateWayCenter(c);
        Results<ApiComResult> r;
        com->reportCongestionInfo(P2PCongestionData(), [&](const ApiComResult &res) { r.add(res); });
        EXPECT_TRUE(r.wait());
        return r.items.empty() ? ApiComResult() : r.at(0);
    }

    // Placeholders until setUpPeer runs from the fixture's SetUp; before that, peer points to no
    // process.
    ApiGatewayVersion version = API_GATEWAY_V2;
    bool https = true;
    Peer peer{nullptr, true};
};

// Versions 1 and 2 over HTTPS and plain HTTP.
class GatewayPeerTest : public GatewayPeerBase, public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
    // The first element of the parameter is the version and the second chooses HTTPS.
    void SetUp() override { setUpPeer(std::get<0>(GetParam()), std::get<1>(GetParam())); }
};

// Versions 1 and 2 over HTTPS: what does not depend on the transport.
class GatewayHttpsTest : public GatewayPeerBase, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override { setUpPeer(GetParam(), true); }
};

// Version 2 over HTTPS: its token carries the fields the double checks.
class GatewayV2Test : public GatewayPeerBase {
protected:
    void SetUp() override { setUpPeer(2, true); }
};

// Gives names such as "v2_http" for (2, false). GoogleTest allows only letters, digits and
// underscores in them.
std::string paramName(const ::testing::TestParamInfo<std::tuple<int, bool>> &info) {
    return "v" + std::to_string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_https" : "_http");
}

} // namespace

// Walks through the normal sequence of a client: access address, configuration by two routes, then
// the settings of the NAS. Afterwards it compares the requests recorded by the double with the
// exact expected form for the version in use.
TEST_P(GatewayPeerTest, AccessConfigurationAndNasConfig) {
    auto c = ready();
    EXPECT_EQ(c->getAccessIp(), "127.0.0.1");
    EXPECT_EQ(c->getAccessPort(), peer.port());
    EXPECT_EQ(c->getRequestUrl(GATEWAY_FORWARD), std::string(https ? "https" : "http") +
                                                     "://127.0.0.1:" + std::to_string(peer.port()) + "/v" +
                                                     std::to_string(version) + "/p2psignal/forward");

    // The values come from the double's configuration. Its STUN port 3479 differs from the
    // client's default of 3478, so the check proves that the reply was read.
    auto [result, cfg] = config(c);
    EXPECT_EQ(result.getCode(), API_COM_SUCCESS) << result.getMessage();
    EXPECT_EQ(result.getMessage(), "parser config param success");
    EXPECT_EQ(cfg.p2p_sdk_config.p2p_start, 1);
    EXPECT_EQ(cfg.p2p_sdk_config.p2p_link_strategy, 1);
    EXPECT_EQ(cfg.p2p_sdk_config.lowest_level, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(cfg.p2p_stun_url, "stun.double.test");
    EXPECT_EQ(cfg.p2p_stun_port, 3479);
    EXPECT_EQ(cfg.p2p_hole_punch_high_ttl, 60);
    EXPECT_GT(cfg.server_time, 0u);

    // The signalling client's form: the opened text, then the record.
    auto fetcher = std::make_shared<ApiAccessConfig>();
    // The second route: start() delivers the opened text, and getConfig() then gives the parsed
    // record from the same fetcher. getConfig() must wait until the callback has run. This is also
    // why two "config" requests are expected further down.
    Results<std::string> started;
    ASSERT_TRUE(
        fetcher->start(c, [&](const toolkit::SockException &ex, const p2sp::Parser &, std::string text) {
            EXPECT_FALSE(ex);
            started.add(text);
        }));
    ASSERT_TRUE(started.wait());
    EXPECT_NE(started.at(0).find("\"p2p_sdk_config\""), std::string::npos);
    P2PAccessConfig fetched;
    ASSERT_TRUE(fetcher->getConfig(fetched));
    EXPECT_EQ(fetched.p2p_sdk_config.high_level, (std::vector<std::string>{"a"}));

    auto [sdkResult, info] = sdkInfo(c);
    EXPECT_EQ(sdkResult.getCode(), API_COM_SUCCESS) << sdkResult.getMessage();
    EXPECT_EQ(sdkResult.getMessage(), "success");
    EXPECT_TRUE(info.enableP2p);
    EXPECT_TRUE(info.enableXquic);
    EXPECT_EQ(info.sdkVersion, "V2.3.6-nas");
    peer.expectClean();

    // The bodies as the double opened them, member for member.
    auto access = peer.of("access");
    // One access request is enough for the calls that follow, as the centre keeps the address it
    // was given.
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0]["text"].asString(),
              "{\"client_type\":\"app\",\"svc_cluster_id\":\"nas-0001\",\"uuid\":\"ZV-local-0001\"}\n");
    auto configs = peer.of("config");
    ASSERT_EQ(configs.size(), 2u);
    const Json::Value &cb = configs[0]["body"];
    // Version 1 sends the configuration request through the general forward endpoint, while
    // version 2 has one of its own.
    EXPECT_EQ(configs[0]["endpoint"].asString(), version == 1 ? "p2psignal/forward" : "p2psignal/getConfig");
    // getMemberNames() returns the names sorted, so the expected list has to be in sorted order
    // too. The id member is spelled "msgid" in version 1 and "msg_id" in version 2.
    EXPECT_EQ(cb.getMemberNames(),
              (std::vector<std::string>{"anti_replay", "message", version == 1 ? "msgid" : "msg_id",
                                        "service_type", "uuid"}));
    EXPECT_EQ(cb["uuid"].asString(), "nas-0001");
    auto nas = peer.of("nas_config");
    ASSERT_EQ(nas.size(), 1u);
    const Json::Value &nb = nas[0]["body"];
    // The message id starts with the sender's id and ends in a generated part. It is read back
    // from the request because the test can't predict it.
    std::string id = nb[version == 1 ? "msgid" : "msg_id"].asString();
    EXPECT_EQ(id.rfind("ZV-local-0001-", 0), 0u) << id;
    std::string signal =
        "{\"data\":{\"control_signaling\":\"get-nas-config\",\"local_id\":\"ZV-local-0001\"},"
        "\"src_id\":\"ZV-local-0001\",\"to_id\":\"nas-0001\",\"type\":\"signal\"}";
    // The two versions wrap the same signal differently. Version 1 puts it under "message" and
    // adds anti_replay to the body; version 2 puts it under "data" and leaves anti_replay out, its
    // expiry and nonce being in the token. The expire time and nonce change with each request, so
    // they are copied from the recorded body; the rest must match byte for byte.
    std::string expected;
    if (version == 1) {
        expected = "{\"anti_replay\":{\"expire_time\":" + nb["anti_replay"]["expire_time"].asString() +
                   ",\"nonce\":\"" + nb["anti_replay"]["nonce"].asString() +
                   "\"},\"directforward\":{\"touuid\":\"nas-0001\"},\"message\":" + signal + ",\"msgid\":\"" +
                   id + "\",\"service_type\":\"p2psignal\",\"uuid\":\"ZV-local-0001\"}\n";
    } else {
        expected = "{\"data\":" + signal + ",\"directforward\":{\"touuid\":\"nas-0001\"},\"msg_id\":\"" + id +
                   "\",\"service_type\":\"p2psignal\",\"uuid\":\"ZV-local-0001\"}\n";
    }
    EXPECT_EQ(nas[0]["text"].asString(), expected);
}

// Sends two kinds of report at once and checks that their data arrives unchanged under version 2.
// Under version 1 both must fail locally, without a request.
TEST_P(GatewayPeerTest, ReportsDecodedKeyForKey) {
    auto c = ready();
    auto com = std::make_shared<ApiComHttp>();
    com->setReportCommonInfo("V2.3.6-2026080718", "app", "Windows");
    com->setGateWayCenter(c);
    std::vector<P2PHolePunchingData> rows(3);
    // The rows differ in several fields, so a lost, repeated or reordered row is noticed.
    for (int i = 0; i < 3; ++i) {
        rows[i].id = "ZV-local-0001";
        rows[i].pid = "nas-0001";
        rows[i].nat = i;
        rows[i].holeTime = 100 * i;
        rows[i].errcode = "e" + std::to_string(i);
        rows[i].ipPair = "10.0.0." + std::to_string(i) + "-10.0.1." + std::to_string(i);
    }
    P2PCongestionData congestion;
    congestion.id = "ZV-local-0001";
    congestion.linkReason = "rtt";
    congestion.rtt = 77;
    // A negative bandwidth must arrive as it is, so the comparison covers signed values.
    congestion.recvBw = -1;
    Results<ApiComResult> r;
    // Two reports in flight on one object: both call back.
    com->reportP2PHoleInfo(rows, [&](const ApiComResult &res) { r.add(res); });
    com->reportCongestionInfo(congestion, [&](const ApiComResult &res) { r.add(res); });
    // Both callbacks must still run, with an error, so a caller waiting for them isn't left
    // hanging. The empty list of "events" shows that nothing was sent.
    if (version == 1) {
        // No data-centre endpoint under version 1.
        ASSERT_TRUE(r.wait(2));
        EXPECT_EQ(r.at(0).getMessage(), "request create fail");
        EXPECT_EQ(r.at(1).getCode(), API_COM_NETWORK_ERROR);
        EXPECT_TRUE(peer.of("events").empty());
        return;
    }
    ASSERT_TRUE(r.wait(2));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r.at(i).getCode(), API_COM_SUCCESS) << r.at(i).getMessage();
        EXPECT_EQ(r.at(i).getMessage(), "success");
    }
    peer.expectClean();
    auto events = peer.of("events");
    ASSERT_EQ(events.size(), 2u);
    // The two reports may arrive in either order, so they are told apart by their number of
    // events: three for the hole-punching rows and one for the congestion record.
    for (const auto &e : events) {
        const Json::Value &common = e["body"]["common"];
        EXPECT_EQ(common["device_type"].asString(), "app");
        EXPECT_EQ(common["platform"].asString(), "Windows");
        EXPECT_EQ(common["sdk_version"].asString(), "V2.3.6-2026080718");
        // The build number is derived from the version text: 2.3.6 gives 2 * 10000 + 3 * 100 + 6 =
        // 20306. The part after the dash doesn't enter into it.
        EXPECT_EQ(common["build"].asInt(), 20306);
        EXPECT_EQ(common["os_version"].asString(), "");
        const Json::Value &list = e["body"]["events"];
        if (list.size() == 3) {
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(list[i]["event_type"].asString(), "zv_agent_p_hole");
                // The expected value comes from the client's own builder. This proves that the
                // event survives sealing and transport, but says nothing about whether the builder
                // picks the right member names.
                EXPECT_EQ(list[i]["data"], ApiComHttp::holeEvent(rows[i])) << i;
            }
        } else {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]["event_type"].asString(), "zv_agent_link_change");
            EXPECT_EQ(list[0]["data"], ApiComHttp::congestionEvent(congestion));
        }
    }
    // A "message" text comes back as the message.
    peer.set("events", "{\"code\":0,\"message\":\"stored\"}");
    // Without such a member the message on success is "success", as checked above.
    EXPECT_EQ(report(c).getMessage(), "stored");
}

// Covers the object that forwards signalling messages: two at once, a reply that can't be opened,
// and a call without a message id.
TEST_P(GatewayPeerTest, SignallingThroughTheAccessGateway) {
    auto c = ready();
    Json::Value answers(Json::arrayValue);
    // Two numbered answers are scripted so the replies have different texts. If one reply reached
    // both callbacks, the set below would hold one entry instead of two.
    for (int i = 1; i <= 2; ++i) {
        Json::Value a(Json::objectValue);
        a["code"] = 0;
        a["answer"] = i;
        answers.append(a);
    }
    peer.cmd("signal", {{"answers", answers}});
    auto forward = std::make_shared<ApiAccessGateway>();
    forward->setTimeout(3);
    Results<std::string> texts;
    for (int i = 0; i < 2; ++i) {
        Json::Value root(Json::objectValue), payload(Json::objectValue);
        payload["candidate"] = i;
        // The same id goes into the body and into start(). Under version 2 the double compares the
        // body's id with the one in the token and refuses a mismatch.
        std::string msgId = c->makeMsgId();
        c->buildP2PSignaling("ZV-local-0001", "nas-0001", msgId, root, payload);
        // Two messages in flight on one object: neither reply is lost.
        ASSERT_TRUE(forward->start(
            c, writeCloudJson(root), msgId,
            [&](const toolkit::SockException &ex, const p2sp::Parser &response, std::string text) {
                EXPECT_FALSE(ex) << ex.what();
                EXPECT_EQ(response.status(), "200");
                texts.add(text);
            }));
    }
    ASSERT_TRUE(texts.wait(2));
    // A set, because the replies may come back in either order.
    std::set<std::string> got{texts.at(0), texts.at(1)};
    for (const auto &text : got) {
        Json::Value v;
        ASSERT_TRUE(parseCloudJson(text, v)) << text;
        EXPECT_EQ(v["code"].asInt(), 0);
    }
    EXPECT_EQ(got.size(), 2u);
    peer.expectClean();
    EXPECT_EQ(peer.of("signal").size(), 2u);

    // A reply that does not open reaches the callback as an empty text with its status.
    peer.cmd("fault", {{"kind", "signal"}, {"fault", "plain"}, {"count", 1}});
    // The status is kept next to the text, since together they show the case: the transport worked
    // with 200, yet there is no text to use.
    Results<std::pair<std::string, std::string>> unsealed;
    {
        Json::Value root(Json::objectValue), payload(Json::objectValue);
        std::string msgId = c->makeMsgId();
        c->buildP2PSignaling("ZV-local-0001", "nas-0001", msgId, root, payload);
        ASSERT_TRUE(forward->start(
            c, writeCloudJson(root), msgId,
            [&](const toolkit::SockException &, const p2sp::Parser &response, std::string text) {
                unsealed.add({response.status(), text});
            }));
    }
    ASSERT_TRUE(unsealed.wait());
    EXPECT_EQ(unsealed.at(0).first, "200");
    EXPECT_EQ(unsealed.at(0).second, "");

    // An empty message id gets a generated one.
    Results<std::string> one;
    // The body isn't a signalling message, so the double records an error for it. That doesn't
    // matter here: the request is still recorded with its token, which is where the generated id
    // is looked up.
    ASSERT_TRUE(forward->start(c, "{\"x\":1}\n", "", [&](auto &&, auto &&, std::string t) { one.add(t); }));
    ASSERT_TRUE(one.wait());
    auto all = peer.requests();
    // The double lists requests in order of arrival, and this one was answered before the list was
    // fetched, so it is the last.
    const Json::Value &last = all[all.size() - 1];
    EXPECT_FALSE(last["error"].isNull());
    // The generated id is checked under version 2, whose token carries it: the sender's id with a
    // dash, then 36 more characters.
    if (version == 2) {
        EXPECT_EQ(last["token"]["msg_id"].asString().rfind("ZV-local-0001-", 0), 0u);
        EXPECT_EQ(last["token"]["msg_id"].asString().size(), std::string("ZV-local-0001-").size() + 36);
    }
}

namespace {

using WsClient = p2sp::WebSocketClient<testsupport::TestTcpClient, p2sp::WebSocketHeader::BINARY, true>;
using WsPlainClient = p2sp::WebSocketClient<testsupport::TestTcpClient, p2sp::WebSocketHeader::BINARY, false>;

// Owns one WebSocket client for the length of a scope. The client is used from its own poller
// thread, so starting, sending and releasing it go through sync(), which returns once the work is
// done. C selects the TLS or the plain client.
template <typename C> struct WsSession {
    std::shared_ptr<C> client;

    WsSession(const std::string &url, const std::unordered_map<std::string, std::string> &headers) {
        client = std::make_shared<C>(toolkit::EventPollerPool::Instance().getPoller());
        client->getPoller()->sync([&] {
            // The headers carry the login and belong to the opening handshake, so they must be set
            // before startWebSocket.
            for (const auto &h : headers) {
                client->setWSHeader(h.first, h.second);
            }
            client->startWebSocket(url, 5);
        });
    }
    ~WsSession() {
        // The poller is held in a local variable first, because it was obtained through the
        // client, which the next line releases. Releasing on the poller thread keeps the client's
        // teardown on the thread that runs its callbacks.
        auto poller = client->getPoller();
        poller->sync([&] { client.reset(); });
    }
    // Waits for the first connection result, good or bad. The recorded SockException is true for
    // an error, so its negation means connected. A refused login therefore returns false without
    // failing the test, while no result at all also records a failure.
    bool connected() {
        EXPECT_TRUE(waitFor([&] { return !client->connects().empty(); }, kWait));
        return !client->connects().empty() && !client->connects()[0];
    }
    ssize_t send(std::string data) {
        // Stays at -1 unless the client reports a count. sync() has finished before the return, so
        // capturing n and data by reference is sound here.
        ssize_t n = -1;
        client->getPoller()->sync(
            [&] { n = client->send(std::make_shared<toolkit::BufferOffset<std::string>>(std::move(data))); });
        return n;
    }
};

// Logs in and sends sealed frames of 0 B, 1 KiB and 1 MiB; the double echoes
// each one sealed.
template <typename C>
void exchangeFrames(ApiGatewayCenter &c, const std::string &url,
                    const std::unordered_map<std::string, std::string> &headers) {
    // The session must outlive the wait below, since the echoes are collected in its client.
    WsSession<C> s(url, headers);
    ASSERT_TRUE(s.connected());
    const size_t sizes[] = {0, 1024, 1 << 20};
    for (size_t size : sizes) {
        // The bytes follow from the size and the seed, so the same call can recreate the original
        // for the comparison and the frames needn't be kept. The + 1 gives the empty frame a seed
        // of 1.
        std::string frame = testsupport::randomBytes(size, static_cast<uint32_t>(size) + 1);
        // Seals the frame in place, adding 28 bytes: 0 becomes 28, 1024 becomes 1052 and 1048576
        // becomes 1048604.
        c.encryptWSMessage(frame);
        ASSERT_EQ(s.send(frame), static_cast<ssize_t>(size + 28));
    }
    // The echoes arrive on another thread. One connection keeps the order of messages, so index i
    // below belongs to sizes[i].
    ASSERT_TRUE(waitFor([&] { return s.client->messageCount() >= 3; }, kWait));
    auto messages = s.client->messages();
    for (size_t i = 0; i < 3; ++i) {
        // A copy, because decryption replaces the text in place. Its sealed length has to be
        // checked before that.
        std::string text = messages[i].data;
        EXPECT_EQ(text.size(), sizes[i] + 28);
        c.decryptWSMessage(text);
        EXPECT_EQ(text, testsupport::randomBytes(sizes[i], static_cast<uint32_t>(sizes[i]) + 1)) << sizes[i];
    }
}

} // namespace

// Logs in as the NAS and exchanges sealed frames, with the client type matched to the transport.
TEST_P(GatewayPeerTest, WebSocketLoginAndSealedFrames) {
    auto c = ready("nas");
    std::string url;
    c->getWSUrl(url);
    EXPECT_EQ(url, "127.0.0.1:" + std::to_string(peer.port()) + "/v" + std::to_string(version) + "/ws");
    // getWSUrl returns host, port and path without a scheme, so the caller chooses wss or ws.
    url = std::string(https ? "wss://" : "ws://") + url;
    std::unordered_map<std::string, std::string> headers;
    c->getWSHeader(headers, "");
    if (https) {
        exchangeFrames<WsClient>(*c, url, headers);
    } else {
        exchangeFrames<WsPlainClient>(*c, url, headers);
    }
    peer.expectClean();
    auto ws = peer.of("ws");
    ASSERT_EQ(ws.size(), 1u);
    // The double's own record: one session with three frames. It shows that the frames arrived
    // there and weren't just echoed back by something in between.
    EXPECT_EQ(ws[0]["frames"].size(), 3u);
    // The text after "replay_nonce=" changes with each login, so only the fixed beginning is
    // compared.
    EXPECT_EQ(ws[0]["login"].asString().rfind("uuid=nas-0001&svc_cluster_id=nas-0001&replay_nonce=", 0), 0u);
}

// Four logins in a fixed order: refused, accepted and then dropped, replayed, and fresh. The
// checks at the end rely on this order, so a login added in between would shift the indexes.
TEST_P(GatewayHttpsTest, WebSocketRefusedDroppedAndReplayed) {
    auto c = ready("nas");
    std::string url;
    c->getWSUrl(url);
    url = "wss://" + url;
    // Refused login: the client hears of it.
    peer.cmd("ws", {{"refuse", 1}});
    std::unordered_map<std::string, std::string> headers;
    c->getWSHeader(headers, "");
    {
        WsSession<WsClient> s(url, headers);
        EXPECT_FALSE(s.connected());
    }
    // Dropped after three frames: an error reaches the client.
    peer.cmd("ws", {{"drop_after", 3}});
    // A second call puts a new login into the same map; the first one was used up by the refused
    // attempt.
    c->getWSHeader(headers, "");
    // The copy has to be taken now, because the map is overwritten with a fresh login further
    // down.
    auto replayed = headers;
    {
        WsSession<WsClient> s(url, headers);
        ASSERT_TRUE(s.connected());
        for (int i = 0; i < 3; ++i) {
            std::string frame = "frame " + std::to_string(i);
            c->encryptWSMessage(frame);
            // The return value is ignored on purpose of the scenario: the double may already be
            // closing the connection, and what counts is the error the client reports.
            s.send(frame);
        }
        EXPECT_TRUE(waitFor([&] { return !s.client->errors().empty(); }, kWait));
    }
    // Switches the drop off again for the sessions that follow.
    peer.cmd("ws", {{"drop_after", 0}});
    // The same login again is a replay; a fresh one is accepted.
    {
        WsSession<WsClient> s(url, replayed);
        EXPECT_FALSE(s.connected());
    }
    c->getWSHeader(headers, "");
    {
        WsSession<WsClient> s(url, headers);
        EXPECT_TRUE(s.connected());
    }
    auto ws = peer.of("ws");
    ASSERT_EQ(ws.size(), 4u);
    EXPECT_EQ(ws[0]["error"].asString(), "login refused by the test");
    // The dropped session has no error on the double's side, as its login was accepted and the
    // drop was ordered by the test.
    EXPECT_TRUE(ws[1]["error"].isNull());
    // A replayed login repeats both the nonce and the session id, so the double may name either as
    // the reason.
    EXPECT_EQ(ws[2]["error"].asString().find("nonce used before") != std::string::npos ||
                  ws[2]["error"].asString().find("session id") != std::string::npos,
              true)
        << ws[2]["error"].asString();
    EXPECT_TRUE(ws[3]["error"].isNull());
}

namespace {

// On a transport error, status holds "error: " and the reason in place of an HTTP status, so a
// failed comparison with "200" or "403" shows what happened.
struct Raw {
    std::string status;
    std::string body;
};

// Sends one request as given, headers and sealed body included.
Raw rawPost(const std::string &url, const std::unordered_map<std::string, std::string> &headers,
            const std::string &body) {
    // Uses the client's own requester, but bypasses the centre's sealing and header code. That
    // lets a test send requests the centre itself would not build.
    auto requester = ZVN::gateway::newRequester();
    requester->setMethod("POST");
    requester->addHeader("Content-Type", "application/json");
    for (const auto &h : headers) {
        requester->addHeader(h.first, h.second);
    }
    requester->setBody(body);
    Results<Raw> r;
    ZVN::gateway::start(
        requester, url, 5, [&](const toolkit::SockException &ex, const p2sp::Parser &response) {
            r.add({ex ? std::string("error: ") + ex.what() : response.status(), response.content()});
        });
    EXPECT_TRUE(r.wait());
    return r.items.empty() ? Raw{} : r.at(0);
}

// Returns the raw sealed bytes, which are the HTTP body as it stands. There is no Base64 or JSON
// envelope around them, unlike in the cloud client's requests.
std::string sealUnder(const std::string &key, const std::string &text) {
    AES256GCM cipher;
    cipher.setKey(key);
    auto sealed = cipher.encryptGoStyle(text);
    return std::string(sealed.begin(), sealed.end());
}

} // namespace

// Proves that the double refuses bad requests; without this, a passing expectClean() in the other
// tests would mean little.
TEST_F(GatewayV2Test, TheDoublesChecksBite) {
    auto c = ready();
    std::string url = c->getRequestUrl(GATEWAY_FORWARD);
    // Builds headers and a plain body with separate ids for the token and the body, so that a row
    // can make them disagree. Sealing is left to the caller, who may pick a wrong key.
    auto request = [&](const std::string &tokenMsgId, const std::string &bodyMsgId, uint64_t expire) {
        std::unordered_map<std::string, std::string> h;
        // The qualified name calls the base class's version directly. It takes the expire time and
        // message id as arguments, which the bad rows need to set themselves.
        c->ApiGatewayBase::buildAuthHeader(GatewayCenterConfig(), expire, tokenMsgId, h);
        Json::Value body(Json::objectValue), payload(Json::objectValue);
        c->buildP2PSignaling("ZV-local-0001", "nas-0001", bodyMsgId, body, payload);
        return std::make_pair(h, writeCloudJson(body));
    };
    // Sound: accepted.
    auto [h, body] = request("m-1", "m-1", c->getExpireTime());
    EXPECT_EQ(rawPost(url, h, sealUnder(c->getMessageKey(), body)).status, "200");
    // The same request again: a replay.
    auto replay = rawPost(url, h, sealUnder(c->getMessageKey(), body));
    EXPECT_EQ(replay.status, "403");
    EXPECT_EQ(replay.body, "check failed: token nonce used before");
    // A row breaks one rule and keeps the others, so the double's answer must name exactly that
    // check. Ids aren't reused between rows. Taking 301000 off a normal expire time puts it in the
    // double's past, and adding 600000 puts it beyond the furthest time it accepts.
    struct Row {
        const char *name;
        std::string tokenId, bodyId;
        uint64_t expire;
        bool otherKey;
        const char *check;
    } rows[] = {
        {"body under another key", "m-2", "m-2", c->getExpireTime(), true,
         "body does not open under the session key"},
        {"token with another msg_id", "m-3", "m-4", c->getExpireTime(), false,
         "token msg_id is not the body's"},
        {"late expire time", "m-5", "m-5", c->getExpireTime() - 301000, false,
         "token expire_time has passed"},
        {"expire time too far ahead", "m-6", "m-6", c->getExpireTime() + 600000, false,
         "token expire_time too far ahead"},
    };
    for (const auto &row : rows) {
        auto [headers, text] = request(row.tokenId, row.bodyId, row.expire);
        // The wrong key still has the right length of 32 bytes, so the sealing works and the
        // failure happens when the double opens the body.
        std::string key = row.otherKey ? std::string(32, 'k') : c->getMessageKey();
        auto reply = rawPost(url, headers, sealUnder(key, text));
        EXPECT_EQ(reply.status, "403") << row.name;
        EXPECT_EQ(reply.body, std::string("check failed: ") + row.check) << row.name;
    }
}

// The headers are built twice on one requester, and the values of the first call must win. The
// body carries "first-id", so if the second token were sent, the double would refuse the request
// for a mismatched id.
TEST_F(GatewayV2Test, HeadersAddedTwiceKeepTheFirst) {
    auto c = ready();
    auto requester = ZVN::gateway::newRequester();
    requester->setMethod("POST");
    requester->addHeader("Content-Type", "application/json");
    EXPECT_EQ(c->buildAuthHeader(requester, "first-id"), "first-id");
    // The call returns the id it was given, although the header already there keeps the first one.
    // The returned id is therefore no proof of what is sent.
    EXPECT_EQ(c->buildAuthHeader(requester, "second-id"), "second-id");
    Json::Value body(Json::objectValue), payload(Json::objectValue);
    c->buildP2PSignaling("ZV-local-0001", "nas-0001", "first-id", body, payload);
    requester->setBody(sealUnder(c->getMessageKey(), writeCloudJson(body)));
    Results<std::string> r;
    ZVN::gateway::start(
        requester, c->getRequestUrl(GATEWAY_FORWARD), 5,
        [&](const toolkit::SockException &, const p2sp::Parser &response) { r.add(response.status()); });
    ASSERT_TRUE(r.wait());
    // The token of the first call went out: the double finds its msg_id in the body.
    EXPECT_EQ(r.at(0), "200");
    peer.expectClean();
}

// One centre goes through a table of faults, so it also has to stay usable after each of them. The
// codes follow how far a reply got: none in time or a broken connection is a network error, one
// that can't be opened or parsed is a parse error, and one whose code is missing or not the number
// 0 is refused.
TEST_P(GatewayHttpsTest, FaultsOfTheDouble) {
    auto c = ready();
    // A row has either a fault or a scripted reply; an empty fault selects the reply. An HTTP 503
    // with an HTML body counts as a parse error, because a reply did arrive.
    struct Row {
        const char *kind;  // config, nas_config or events
        const char *fault; // "" for a scripted reply
        const char *reply; // scripted reply
        API_COM_MSG_CODE code;
    } rows[] = {
        {"config", "slow", "", API_COM_NETWORK_ERROR},
        {"nas_config", "slow", "", API_COM_NETWORK_ERROR},
        {"events", "slow", "", API_COM_NETWORK_ERROR},
        {"config", "drop", "", API_COM_NETWORK_ERROR},
        {"nas_config", "midbody", "", API_COM_NETWORK_ERROR},
        {"events", "drop", "", API_COM_NETWORK_ERROR},
        {"config", "status", "", API_COM_PARSE_ERROR},
        {"nas_config", "status", "", API_COM_PARSE_ERROR},
        {"events", "status", "", API_COM_PARSE_ERROR},
        {"config", "plain", "", API_COM_PARSE_ERROR},
        {"nas_config", "flip", "", API_COM_PARSE_ERROR},
        {"events", "otherkey", "", API_COM_PARSE_ERROR},
        {"config", "notjson", "", API_COM_PARSE_ERROR},
        {"nas_config", "deep", "", API_COM_PARSE_ERROR},
        {"config", "deep", "", API_COM_PARSE_ERROR},
        {"config", "", "{\"code\":5,\"data\":{\"p2p_config\":{}}}", API_COM_REFUSED},
        {"nas_config", "", "{\"code\":5}", API_COM_REFUSED},
        {"nas_config", "", "{\"data\":{}}", API_COM_REFUSED},
        {"events", "", "{\"code\":\"0\"}", API_COM_REFUSED},
        {"config", "", "{\"code\":0,\"message\":[1]}", API_COM_PARSE_ERROR},
        // Wrong types are refused or skipped, never thrown.
        {"config", "",
         "{\"code\":0,\"server_time\":\"x\",\"message\":{\"p2p_sdk_config\":[],\"p2p_hole_punch_config\":"
         "{\"p2p_stun_url\":7,\"p2p_stun_port\":{}}}}",
         API_COM_SUCCESS},
        {"nas_config", "",
         "{\"code\":0,\"data\":{\"data\":{\"enable_p2p\":\"yes\",\"enable_xquic\":1,\"sdk_version\":5}}}",
         API_COM_SUCCESS},
    };
    for (const auto &row : rows) {
        // Clears the fault or reply of the previous row, which could otherwise affect this one.
        peer.cmd("reset");
        // The same parameters go along with each fault. The delay of 2.5 is longer than the
        // timeout of 1 used below, so "slow" makes the client give up first.
        if (row.fault[0]) {
            peer.cmd("fault", {{"kind", row.kind},
                               {"fault", row.fault},
                               {"delay", 2.5},
                               {"status", 503},
                               {"body", "<html>busy</html>"}});
        } else {
            peer.set(row.kind, row.reply);
        }
        ApiComResult result;
        if (std::string(row.kind) == "config") {
            auto [r, cfg] = config(c, 1);
            result = r;
            if (row.code == API_COM_SUCCESS) {
                // The reply has an object in place of the port, so the default 3478 must remain.
                // The double's usual 3479 would mean that the scripted reply was not used.
                EXPECT_EQ(cfg.p2p_stun_port, 3478);
            }
        } else if (std::string(row.kind) == "nas_config") {
            auto [r, info] = sdkInfo(c, 1);
            result = r;
            if (row.code == API_COM_SUCCESS) {
                // The text "yes" isn't taken as true, while the number 1 is. The numeric version
                // is dropped and not turned into "5".
                EXPECT_FALSE(info.enableP2p);
                EXPECT_TRUE(info.enableXquic);
                EXPECT_EQ(info.sdkVersion, "");
            }
        } else {
            result = report(c, 1);
        }
        if (version == 1 && std::string(row.kind) == "events") {
            // No data-centre endpoint under version 1: nothing is sent.
            EXPECT_EQ(result.getCode(), API_COM_NETWORK_ERROR);
            // The failure is local, so the code listed in the row, which describes a reply,
            // doesn't apply and the row ends here.
            EXPECT_EQ(result.getMessage(), "request create fail");
            continue;
        }
        EXPECT_EQ(result.getCode(), row.code)
            << row.kind << " " << row.fault << row.reply << ": " << result.getMessage();
        if (row.code == API_COM_REFUSED) {
            EXPECT_EQ(result.getMessage(), "http response fail");
        }
    }
}

// Covers what the access reply teaches the centre: first the clock, then which addresses it
// accepts, and last what happens when the request itself fails. The log is captured during the
// whole run and searched at the end.
TEST_P(GatewayHttpsTest, AccessRepliesAndTheClock) {
    testsupport::LogCapture log;
    // The gateway's clock an hour ahead: the access reply teaches it.
    peer.cmd("clock", {{"ahead", 3600}});
    auto c = ready();
    // The offset is local time minus gateway time: an hour ahead gives 0 - 3600 s = -3600000 ms.
    // The tolerance of 5000 ms covers the time the request takes.
    EXPECT_NEAR(static_cast<double>(c->getTimeOffsetMs()), -3600000.0, 5000.0);
    // Works despite the clock difference, because the expire time is corrected by the offset.
    EXPECT_EQ(config(c).first.getCode(), API_COM_SUCCESS);
    // Without a server time, or with 0, requests come too late.
    for (const char *mode : {"zero", "omit"}) {
        peer.cmd("server_time", {{"mode", mode}});
        // The offset is learned per centre, so a new one is needed. With an offset of 0 it stamps
        // requests by the local clock, an hour behind the double, and their expire time has
        // already passed on arrival.
        auto late = ready();
        EXPECT_EQ(late->getTimeOffsetMs(), 0);
        auto [result, cfg] = config(late);
        // To the client the double's refusal is a reply it can't open, hence a parse error. The
        // real reason is in the double's record, and it names the body under version 1 and the
        // token under version 2.
        EXPECT_EQ(result.getCode(), API_COM_PARSE_ERROR) << mode;
        auto refused = peer.requests();
        EXPECT_EQ(refused[refused.size() - 1]["error"].asString(),
                  version == 1 ? "body anti_replay expire_time has passed" : "token expire_time has passed")
            << mode;
    }
    peer.cmd("reset");

    // stored tells whether the centre may keep the address. A url is enough without ip and port,
    // and may stand inside "data" or beside "code". An ip needs a numeric port from 1 to 65535, so
    // 0, 70000 and the text "80" fail. A bad server_time, -5 or a text, rejects the reply even
    // though its url is good.
    struct Row {
        const char *reply;
        bool stored;
    } rows[] = {
        {"{\"code\":0,\"data\":{\"url\":\"https://127.0.0.1:1\",\"ip\":\"\",\"port\":0}}", true},
        {"{\"code\":0,\"url\":\"127.0.0.1:2\"}", true},
        {"{\"code\":0,\"data\":{\"url\":5}}", false},
        {"{\"code\":0,\"data\":{\"url\":\"https://u@evil\"}}", false},
        {"{\"code\":0,\"data\":{\"ip\":\"not-an-ip\",\"port\":80}}", false},
        {"{\"code\":0,\"data\":{\"ip\":\"127.0.0.1\",\"port\":70000}}", false},
        {"{\"code\":0,\"data\":{\"ip\":\"127.0.0.1\",\"port\":\"80\"}}", false},
        {"{\"code\":0,\"data\":{\"ip\":\"127.0.0.1\",\"port\":0}}", false},
        {"{\"code\":0,\"data\":{\"url\":\"a.b\",\"server_time\":-5}}", false},
        {"{\"code\":0,\"data\":{\"url\":\"a.b\",\"server_time\":\"1\"}}", false},
        {"{\"code\":0,\"data\":[1]}", false},
    };
    for (const auto &row : rows) {
        peer.set("access", row.reply);
        // A new centre for each row, as an address kept from an earlier row would hide a refusal.
        // center() is used and not ready(), which would record a failure for the refused rows.
        auto fresh = center();
        auto outcome = access(fresh);
        // The two signs must agree: the callback gets a text exactly when the centre has stored a
        // url or an ip.
        EXPECT_EQ(outcome.text.empty(), !row.stored) << row.reply;
        EXPECT_EQ(fresh->getAccessUrl().empty() && fresh->getAccessIp().empty(), !row.stored) << row.reply;
    }
    peer.cmd("reset");
    // Faults on the access request: the callback gets an empty text.
    for (const char *fault : {"drop", "status", "flip", "deep", "slow"}) {
        peer.cmd("fault", {{"kind", "access"}, {"fault", fault}, {"delay", 4}, {"status", 503}});
        auto fresh = center();
        // Replaces the 3 set by center(), so the client gives up well before the delay of 4 in the
        // "slow" case ends.
        fresh->setAccessTimeout(1);
        auto outcome = access(fresh);
        EXPECT_EQ(outcome.text, "") << fault;
        EXPECT_EQ(fresh->getAccessUrl(), "") << fault;
    }
    // Neither the session key, the account-id key nor a token reaches the log.
    std::string lines = log.lines();
    EXPECT_EQ(lines.find(kAccountIdKey), std::string::npos);
    EXPECT_EQ(lines.find("ACCOUNT_AUTH_TOKEN"), std::string::npos);
    // This name occurs in the configuration the double sends sealed. Finding it in the log would
    // mean that opened replies are written there.
    EXPECT_EQ(lines.find("stun.double.test"), std::string::npos);
}

// Two versions times two transports make four runs of each GatewayPeerTest, named by paramName.
INSTANTIATE_TEST_SUITE_P(Transports, GatewayPeerTest,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::Values(true, false)),
                         paramName);
// The tests of this fixture run twice, as "v1" and "v2", always over HTTPS. GatewayV2Test takes no
// parameter and needs no entry here.
INSTANTIATE_TEST_SUITE_P(Versions, GatewayHttpsTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "v" + std::to_string(info.param);
                         });
