// The cloud client against the cloud service double (tests/peers/cloud_peer.py)
// over HTTPS and plain HTTP: every call, the envelope as the double opens it,
// the faults of the double, many calls at once and what reaches the log.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "CloudDouble.h"
#include "LogCapture.h"
#include "PythonPeer.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "api/ApiHttpRequest.h"
#include "api/CloudJson.h"
#include "crypto/Base64Coder.h"
#include "interface/Config.h"
#include "Network/SSLInitor.h"
#include "Poller/EventPoller.h"

using namespace ZVN;
using testsupport::PythonPeer;
using testsupport::TempDir;
using testsupport::TestCA;

namespace {

// Letters, digits and hyphens need no percent-encoding, so the tests can compare a query with
// "token=" followed by this text as it stands.
const char *const kToken = "nas-token-0123456789";

using Cloud = testsupport::CloudDouble;

// Created once for the whole suite and shared by its tests, so replies, faults and recorded
// requests of one test would be seen by the next if SetUp did not send "reset".
Cloud *g_cloud = nullptr;

const std::string kHeartbeat = "/zenvik/v1/verify/heartbeat";
const std::string kLinkInfo = "/zenvik/v1/connect/zvlink/p2pinfo";
const std::string kCongest = "/zenvik/v1/connect/zvlink/congest/report";
const std::string kNodeInfo = "/api/p2p/v2/ta/nodeInfo/byAlias";

// Marks the calling thread while an operation is being called, so a callback
// can tell whether it runs inside the call.
thread_local bool t_inCall = false;

// Collects what one call reports. Callbacks hold it through a shared_ptr, so one that arrives
// after wait() has given up still writes to a live object. link and node are written before done()
// takes the mutex; a reader may use them once wait() has returned true, because it saw calls above
// zero under that same mutex.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    // A counter and not a flag, so that a second callback for the same call shows up as 2.
    int calls = 0;
    bool inlineCall = false;
    bool offPoller = false;
    ApiResult result;
    LinkInfo link;
    NodeInfo node;
    std::chrono::steady_clock::time_point at;

    // Must be the last thing a callback does: it raises calls and wakes the waiter, which may read
    // the other fields at once. inlineCall and offPoller are or-ed with their old values, so one
    // bad callback stays visible after a later good one. t_inCall is thread-local, so a callback
    // on a poller thread reads that thread's false even while the caller is still inside the call.
    void done(const ApiResult &r) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        inlineCall = inlineCall || t_inCall;
        offPoller = offPoller || !toolkit::EventPoller::getCurrentPoller();
        result = r;
        at = std::chrono::steady_clock::now();
        cv.notify_all();
    }
    // The predicate covers a callback that came before the wait began. Returns false on time-out,
    // and returns at the first callback, so it does not wait to see whether a second one follows.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return calls > 0; });
    }
};

enum class Op { Heartbeat, LinkInfo, NasInfo, Congestion };

const char *opName(Op op) {
    switch (op) {
    case Op::Heartbeat:
        return "checkHeartbeat";
    case Op::LinkInfo:
        return "getLinkInfo";
    case Op::NasInfo:
        return "getNasNetinfo";
    case Op::Congestion:
        return "reportCongestion";
    }
    return "";
}

// Returns a reference to one of the namespace constants, so the result outlives the call. The
// paths serve both as keys for replies and faults and as the expected value of a recorded
// request's path.
const std::string &opPath(Op op) {
    switch (op) {
    case Op::Heartbeat:
        return kHeartbeat;
    case Op::LinkInfo:
        return kLinkInfo;
    case Op::NasInfo:
        return kNodeInfo;
    case Op::Congestion:
        return kCongest;
    }
    return kHeartbeat;
}

// Calls op and returns what the call returned; the outcome arrives in out.
bool call(ApiHttpRequest &client, Op op, bool https, const std::shared_ptr<Outcome> &out,
          float heartbeatTimeout = 3, const std::string &host = std::string()) {
    // An empty host selects the double's address for the scheme; the concurrency test passes an
    // address of its own to reach a port with no double behind it.
    std::string to = host.empty() ? g_cloud->host(https) : host;
    // Six different numbers, so a field sent in another's place is noticed: the first test reads
    // back sendStatus as 1 and sendRate as 6.
    HttpNetStatus status{1, 2, 3, 4, 5, 6};
    // Raised just around the client call. A callback that runs on this thread before the flag is
    // lowered again is recorded as inline.
    t_inCall = true;
    bool returned = false;
    switch (op) {
    case Op::Heartbeat:
        returned = client.checkHeartbeat(
            to, https, [out](const ApiResult &r) { out->done(r); }, heartbeatTimeout);
        break;
    case Op::LinkInfo:
        returned = client.getLinkInfo(to, https, [out](const ApiResult &r, LinkInfo &info) {
            // The record is copied before done(), since done() releases the waiter. In the other
            // order the waiter could read link while it is still being assigned.
            out->link = info;
            out->done(r);
        });
        break;
    case Op::NasInfo:
        // This operation takes neither host nor scheme, so the to and https arguments have no
        // effect here; the address comes from the Config set in SetUp.
        returned = client.getNasNetinfo("Nas1", [out](const ApiResult &r, NodeInfo &info) {
            out->node = info;
            out->done(r);
        });
        break;
    case Op::Congestion:
        returned = client.reportCongestion(to, https, status, [out](const ApiResult &r) { out->done(r); });
        break;
    }
    t_inCall = false;
    return returned;
}

class CloudPeerTest : public testing::Test {
protected:
    // A failure to start the double is kept as text instead of being thrown, and SetUp then fails
    // each test with that text as the reason.
    static void SetUpTestSuite() {
        try {
            g_cloud = new Cloud();
        } catch (const std::exception &ex) {
            s_error = ex.what();
        }
    }
    static void TearDownTestSuite() {
        delete g_cloud;
        g_cloud = nullptr;
    }
    // The order matters: g_cloud is checked before its first use, and the double is reset before
    // the test sets its own replies. The client is new for each test, so tokens and time-outs
    // changed by one do not carry over.
    void SetUp() override {
        ASSERT_TRUE(testsupport::haveTool("openssl", "openssl"));
        ASSERT_NE(g_cloud, nullptr) << s_error;
        g_cloud->control(Cloud::cmd("reset"));
        // getNasNetinfo has no host parameter and finds the double through this global setting. It
        // has to be set again here because one test changes the port.
        p2sp::Config::Instance().setServer(g_cloud->host(true), g_cloud->peer->port("https"));
        client = std::make_shared<ApiHttpRequest>();
        client->setToken(kToken, g_cloud->publicKey, "Windows");
        ApiHttpRequest::Timeouts t;
        t.linkInfoSeconds = 3;
        // No resends by default, so a network failure of the link information is reported after a
        // single attempt. The tests about resending raise this value themselves.
        t.linkInfoResends = 0;
        t.linkInfoResendDelayMs = 100;
        t.nasInfoSeconds = 3;
        t.congestionSeconds = 3;
        client->setTimeouts(t);
    }

    // Makes one call, blocks until it is answered and checks the rules common to all operations:
    // one callback, not inside the call, on a poller thread. The checks are EXPECTs, so after a
    // time-out the outcome is still returned, with its default result. heartbeatTimeout affects
    // the heartbeat alone; the others use the client's Timeouts.
    std::shared_ptr<Outcome> run(Op op, bool https, float heartbeatTimeout = 3) {
        auto out = std::make_shared<Outcome>();
        EXPECT_TRUE(call(*client, op, https, out, heartbeatTimeout)) << opName(op);
        EXPECT_TRUE(out->wait()) << opName(op) << " never called back";
        std::lock_guard<std::mutex> lock(out->mutex);
        EXPECT_EQ(out->calls, 1) << opName(op);
        EXPECT_FALSE(out->inlineCall) << opName(op);
        EXPECT_FALSE(out->offPoller) << opName(op);
        return out;
    }

    static inline std::string s_error;
    std::shared_ptr<ApiHttpRequest> client;
};

struct Route {
    Op op;
    bool https;
};

} // namespace

// Every call over both schemes: the double opens each envelope, finds it
// byte-exact and its key fresh, and the record of the reply arrives.
TEST_F(CloudPeerTest, EveryOperationOverHttpsAndPlainHttp) {
    g_cloud->setReply(kLinkInfo, R"({"code":200,"data":{"authKey":"lk","bwSamplesTime":3000,
        "nasListenPort":{"httpPort":5000,"httpsPort":5001},"zvP2pConfig":{"p2pId":"p","authKey":"pk"}}})");
    g_cloud->setReply(kNodeInfo, R"({"code":200,"data":{"alias":"NAS1","relayDomain":"relay.test:8443",
        "netInfo":{"ipv4":["192.168.1.2"],"httpPort":5000}}})");
    // Seven routes and not eight, because the NAS information call lets the caller choose no
    // scheme. run() waits for each answer before the next call, so request i in the double's
    // record belongs to routes[i].
    const Route routes[] = {{Op::Heartbeat, true}, {Op::Heartbeat, false}, {Op::LinkInfo, true},
                            {Op::LinkInfo, false}, {Op::Congestion, true}, {Op::Congestion, false},
                            {Op::NasInfo, true}};
    for (const auto &route : routes) {
        SCOPED_TRACE(std::string(opName(route.op)) + (route.https ? " https" : " http"));
        auto out = run(route.op, route.https);
        EXPECT_EQ(out->result.getCode(), API_SUCCESS) << out->result.getMessage();
        if (route.op == Op::LinkInfo) {
            EXPECT_EQ(out->link.authKey, "lk");
            EXPECT_EQ(out->link.bwSamplesTime, 3000);
            EXPECT_EQ(out->link.httpPort, 5000);
            EXPECT_EQ(out->link.zvP2pConfig.authKey, "pk");
        }
        if (route.op == Op::NasInfo) {
            // The reply says "NAS1" and the record holds "nas1": the client lowers the case of the
            // alias it receives, while further down the alias it sends is expected as "Nas1",
            // unchanged.
            EXPECT_EQ(out->node.alias, "nas1");
            EXPECT_EQ(out->node.relayDomain, "relay.test:8443");
            EXPECT_EQ(out->node.netInfo.ipv4, std::vector<std::string>{"192.168.1.2"});
        }
    }
    Json::Value reqs = g_cloud->requests();
    // An ASSERT, because the loop below indexes routes with the request number and a longer record
    // would run past the array.
    ASSERT_EQ(reqs.size(), std::size(routes));
    std::set<std::string> keys;
    for (Json::ArrayIndex i = 0; i < reqs.size(); ++i) {
        const Json::Value &r = reqs[i];
        const Route &route = routes[i];
        SCOPED_TRACE(std::string(opName(route.op)) + (route.https ? " https" : " http"));
        EXPECT_EQ(r["path"].asString(), opPath(route.op));
        EXPECT_EQ(r["scheme"].asString(), route.https ? "https" : "http");
        EXPECT_EQ(r["errors"].size(), 0u) << writeCloudJson(r["errors"]);
        EXPECT_EQ(r["platform"].asString(), "Windows");
        // Of the seven routes two are sealed: link information and congestion over plain HTTP.
        // Over HTTPS these two carry the token in the query instead, and the heartbeat and the NAS
        // information carry none in either place.
        bool envelope = !route.https && route.op != Op::Heartbeat;
        EXPECT_EQ(r["sealed"].asBool(), envelope);
        if (envelope) {
            EXPECT_EQ(r["token"].asString(), kToken);
            EXPECT_TRUE(r["consistent"].asBool());
            // insert() reports false in second when the key is already in the set, so a key used
            // again by a later envelope fails here.
            EXPECT_TRUE(keys.insert(r["key"].asString()).second) << "AES key used twice";
            EXPECT_EQ(r["query"].asString(), "");
        }
        if (route.https && route.op != Op::Heartbeat && route.op != Op::NasInfo) {
            EXPECT_EQ(r["query"].asString(), std::string("token=") + kToken);
        }
        if (route.op == Op::Heartbeat || route.op == Op::NasInfo) {
            EXPECT_EQ(r["query"].asString(), "");
        }
        if (route.op == Op::LinkInfo) {
            EXPECT_EQ(r["method"].asString(), "GET");
            // Over plain HTTP even this GET has a raw body, which is the envelope. What the double
            // finds inside it is empty, hence the check on body after this one.
            EXPECT_EQ(r["raw_body"].asString().empty(), route.https);
            EXPECT_EQ(r["body"].asString(), "");
        }
        if (route.op == Op::Congestion) {
            EXPECT_EQ(r["method"].asString(), "POST");
            EXPECT_EQ(r["congest"]["sendStatus"].asInt(), 1);
            EXPECT_EQ(r["congest"]["sendRate"].asInt(), 6);
        }
        if (route.op == Op::NasInfo) {
            EXPECT_EQ(r["method"].asString(), "POST");
            // Compared byte for byte, including the newline at the end of the JSON text.
            EXPECT_EQ(r["body"].asString(), "{\"alias\":\"Nas1\"}\n");
            EXPECT_FALSE(r["headers"].isMember("zv-sdk-agent"));
        }
    }
}

// The NAS information goes to the configured host as given, whatever the
// configured port says: a host that names its port is not given another.
TEST_F(CloudPeerTest, NasInfoGoesToTheHostAsConfigured) {
    g_cloud->setReply(kNodeInfo, R"({"code":200,"data":{"alias":"nas1","relayDomain":"relay.test"}})");
    const int port = g_cloud->peer->port("https");
    const struct {
        const char *name;
        int configuredPort;
    } rows[] = {
        {"the same port", port}, {"another port", port == 1 ? 2 : 1}, {"port 443", 443}, {"port 0", 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Empties the record, so the single request expected below is the one of this row.
        g_cloud->control(Cloud::cmd("reset"));
        p2sp::Config::Instance().setServer(g_cloud->host(true), row.configuredPort);
        auto out = run(Op::NasInfo, true);
        EXPECT_EQ(out->result.getCode(), API_SUCCESS) << out->result.getMessage();
        Json::Value reqs = g_cloud->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["path"].asString(), kNodeInfo);
        EXPECT_EQ(reqs[0]["scheme"].asString(), "https");
        // The Host header equals the configured host text in every row, so a configured port of
        // 443 or 0 neither replaces nor adds to the port in it.
        EXPECT_EQ(reqs[0]["headers"]["host"].asString(), g_cloud->host(true));
    }
}

// One table of the double's faults and the result each gives.
TEST_F(CloudPeerTest, FaultTable) {
    // 200000 bytes in all, well below 1 MiB, so this row tests the nesting depth and not the size
    // limit, which has its own row. It is declared before the table because a setup captures it by
    // reference.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char *name;
        Op op;
        bool https;
        // Run in the loop after the reset; a fault set while the table is being built would be
        // wiped before its row is reached.
        std::function<void()> setup;
        API_MSG_CODE code;
        const char *msg; // null: any
    } cases[] = {
        {"slow past the time-out", Op::Heartbeat, true,
         [] {
             // The reply is held for 2.5 seconds while the loop passes a heartbeat time-out of 1
             // second. The callback must come within 2 seconds, so waiting for the late reply
             // cannot pass the check.
             g_cloud->fault(kHeartbeat, "slow", {{"delay", 2.5}});
         },
         API_NETWORK_ERROR, nullptr},
        {"drop before the reply", Op::Heartbeat, false, [] { g_cloud->fault(kHeartbeat, "drop"); },
         API_NETWORK_ERROR, nullptr},
        {"close mid-body", Op::Congestion, true, [] { g_cloud->fault(kCongest, "midbody"); },
         API_NETWORK_ERROR, nullptr},
        {"503 with HTML", Op::Heartbeat, true,
         [] {
             g_cloud->fault(kHeartbeat, "status",
                            {{"status", 503}, {"body", "<html><body>down</body></html>"}});
         },
         API_PARSE_ERROR, "解析json失败"},
        {"500 with a code and msg", Op::LinkInfo, true,
         [] {
             // Together with the 503 row this shows that the body decides and not the HTTP status:
             // HTML gives a parse error, while JSON with a code and msg is a refusal carrying that
             // msg.
             g_cloud->fault(kLinkInfo, "status", {{"status", 500}, {"body", "{\"code\":500,\"msg\":\"m\"}"}});
         },
         API_REFUSED, "m"},
        {"not JSON", Op::Heartbeat, true,
         [] {
             g_cloud->fault(kHeartbeat, "raw", {{"body", "not json"}});
         },
         API_PARSE_ERROR, "解析json失败"},
        {"{}", Op::LinkInfo, true, [] { g_cloud->setReply(kLinkInfo, "{}"); }, API_PARSE_ERROR,
         "解析json失败"},
        {"[]", Op::Heartbeat, true, [] { g_cloud->setReply(kHeartbeat, "[]"); }, API_PARSE_ERROR,
         "解析json失败"},
        {"7", Op::Congestion, true, [] { g_cloud->setReply(kCongest, "7"); }, API_PARSE_ERROR,
         "解析json失败"},
        {"nested 100000 deep", Op::NasInfo, true,
         [&deep] {
             g_cloud->fault(kNodeInfo, "raw", {{"body", deep}});
         },
         API_PARSE_ERROR, "解析json失败"},
        {"over 1 MiB", Op::Heartbeat, true,
         [] {
             // 1100000 bytes is just above 1 MiB, which is 1048576.
             g_cloud->fault(kHeartbeat, "pad", {{"size", 1100000}});
         },
         API_PARSE_ERROR, "解析json失败"},
        {"code absent", Op::Heartbeat, true, [] { g_cloud->setReply(kHeartbeat, R"({"msg":"no code"})"); },
         API_REFUSED, "no code"},
        {"code 200 as text", Op::Congestion, false,
         [] { g_cloud->setReply(kCongest, R"({"code":"200","msg":"text code"})"); }, API_REFUSED,
         "text code"},
        {"token refused as expired", Op::LinkInfo, false,
         [] {
             Json::Value e = Cloud::cmd("tokens");
             // The client's token is not the one listed, so the double refuses a request that is
             // otherwise well formed.
             e["accept"].append("another-token");
             g_cloud->control(e);
         },
         API_REFUSED, "token expired"},
        {"link info without data", Op::LinkInfo, true,
         [] { g_cloud->setReply(kLinkInfo, R"({"code":200})"); }, API_PARSE_ERROR, "解析data失败"},
        {"link info data not an object", Op::LinkInfo, true,
         [] { g_cloud->setReply(kLinkInfo, R"({"code":200,"data":[1]})"); }, API_PARSE_ERROR, "解析data失败"},
        {"NAS info without data", Op::NasInfo, true, [] { g_cloud->setReply(kNodeInfo, R"({"code":200})"); },
         API_PARSE_ERROR, "数据格式错误"},
        {"NAS info data not an object", Op::NasInfo, true,
         [] { g_cloud->setReply(kNodeInfo, R"({"code":200,"data":"x"})"); }, API_PARSE_ERROR, "数据格式错误"},
        {"encrypted reply with a flipped tag", Op::Congestion, false,
         [] { g_cloud->fault(kCongest, "flip"); }, API_PARSE_ERROR, "解析json失败"},
        {"encrypted reply sent plain", Op::Congestion, false, [] { g_cloud->fault(kCongest, "plain"); },
         API_PARSE_ERROR, "解析json失败"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_cloud->control(Cloud::cmd("reset"));
        c.setup();
        auto begin = std::chrono::steady_clock::now();
        auto out = run(c.op, c.https, 1);
        // Measured to the moment the callback ran, as stored by done(), so a delay in waking this
        // thread is not counted.
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(out->at - begin).count();
        EXPECT_EQ(out->result.getCode(), c.code) << out->result.getMessage();
        if (c.msg) {
            EXPECT_EQ(out->result.getMessage(), c.msg);
        }
        // Network failures come within the time-out and one second.
        EXPECT_LT(took, 3000 + 1000);
        // Matched by the row's name: renaming the row means changing this text too, or the tighter
        // bound is silently no longer checked.
        if (std::string(c.name) == "slow past the time-out") {
            EXPECT_LT(took, 1000 + 1000);
        }
    }
}

// Wrong types inside "data" keep the record's defaults and still succeed.
TEST_F(CloudPeerTest, WrongTypesInDataKeepDefaults) {
    // Text that looks like a number is not converted: "maxRecordCount":"9" leaves the default and
    // not 9, and "stunServerPort":"2" leaves 0.
    g_cloud->setReply(kLinkInfo, R"({"code":200,"data":{"authKey":{},"bwSamplesTime":"fast",
        "maxRecordCount":"9","congestionCount":null,"bufUsePercent":"x","pathWhitelist":"/a",
        "nasListenPort":[1],"zvP2pConfig":{"stunServerHost":1,"stunServerPort":"2"}}})");
    auto out = run(Op::LinkInfo, true);
    EXPECT_EQ(out->result.getCode(), API_SUCCESS);
    // A default-constructed record supplies the expected values, so a change of defaults needs no
    // change here.
    LinkInfo d;
    EXPECT_EQ(out->link.authKey, d.authKey);
    EXPECT_EQ(out->link.bwSamplesTime, d.bwSamplesTime);
    EXPECT_EQ(out->link.maxRecordCount, d.maxRecordCount);
    EXPECT_EQ(out->link.congestionCount, d.congestionCount);
    EXPECT_DOUBLE_EQ(out->link.bufUsePercent, d.bufUsePercent);
    EXPECT_TRUE(out->link.pathWhitelist.empty());
    EXPECT_EQ(out->link.httpPort, 0);
    EXPECT_EQ(out->link.zvP2pConfig.stunServerPort, 0);

    // alias and relayDomain stay valid, as a reply whose alias is unusable is refused as a whole;
    // just the netInfo fields have wrong types.
    g_cloud->setReply(kNodeInfo, R"({"code":200,"data":{"alias":"n","relayDomain":"r",
        "netInfo":{"ipv4":"x","httpPort":"80","smartdns":[]}}})");
    out = run(Op::NasInfo, true);
    EXPECT_EQ(out->result.getCode(), API_SUCCESS);
    EXPECT_TRUE(out->node.netInfo.ipv4.empty());
    EXPECT_EQ(out->node.netInfo.httpPort, 0);
}

// A NAS alias or relay domain that cannot be a URL host is refused.
TEST_F(CloudPeerTest, AliasThatIsNoHost) {
    // Each alias would change the meaning of a URL or request built from it: a slash ends the
    // host, an at sign turns the text before it into user information, and a line break ends the
    // header line.
    for (const char *alias : {"a/b", "a@b", "a b", "a\r\nb"}) {
        SCOPED_TRACE(alias);
        Json::Value reply;
        parseCloudJson(R"({"code":200,"data":{"relayDomain":"relay.test"}})", reply);
        // Set through the JSON value so that the writer escapes the line break; pasted raw into
        // the text it would make the reply itself invalid JSON.
        reply["data"]["alias"] = alias;
        std::string text = writeCloudJson(reply);
        g_cloud->setReply(kNodeInfo, text);
        auto out = run(Op::NasInfo, true);
        EXPECT_EQ(out->result.getCode(), API_PARSE_ERROR);
        EXPECT_EQ(out->result.getMessage(), "缺少或无效的alias or relayDomain字段");
        // The refused alias must not reach the callback's record either.
        EXPECT_EQ(out->node.alias, "");
    }
}

// Network failures of the link information are sent again after the delay,
// answers are not.
TEST_F(CloudPeerTest, LinkInfoResentAfterNetworkFailures) {
    ApiHttpRequest::Timeouts t = client->timeouts();
    t.linkInfoResends = 10;
    t.linkInfoResendDelayMs = 300;
    client->setTimeouts(t);
    // Three drops with ten resends allowed: attempts one to three fail, the fourth is answered,
    // and the other seven resends stay unused. This gives the four requests expected below.
    g_cloud->fault(kLinkInfo, "drop", {{"count", 3}});
    auto out = run(Op::LinkInfo, true);
    EXPECT_EQ(out->result.getCode(), API_SUCCESS) << out->result.getMessage();
    EXPECT_EQ(out->link.authKey, "double-auth");
    Json::Value reqs = g_cloud->requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (Json::ArrayIndex i = 1; i < reqs.size(); ++i) {
        double gap = reqs[i]["time"].asDouble() - reqs[i - 1]["time"].asDouble();
        // Gaps are in seconds between arrivals at the double. The delay is 0.3; the lower bound
        // leaves 20 ms of slack for timing, and the upper one allows for a slow connection.
        EXPECT_GE(gap, 0.28) << "attempt " << i;
        EXPECT_LT(gap, 1.5) << "attempt " << i;
    }

    // A refusal is an answer: not sent again.
    g_cloud->control(Cloud::cmd("reset"));
    g_cloud->setReply(kLinkInfo, R"({"code":500,"msg":"no"})");
    out = run(Op::LinkInfo, true);
    EXPECT_EQ(out->result.getCode(), API_REFUSED);
    // Ten resends are still allowed at this point, so a single request shows that the refusal
    // itself ended the call.
    EXPECT_EQ(g_cloud->requests().size(), 1u);
}

// A token with URL syntax in it reaches the double as it was set.
TEST_F(CloudPeerTest, TokenWithUrlSyntaxArrivesUnchanged) {
    // Unencoded, the plus could be read as a space, the ampersand would start another parameter
    // and the hash would end the query.
    const std::string token = "a+b&c#d=";
    client->setToken(token, g_cloud->publicKey, "Windows");
    EXPECT_EQ(run(Op::LinkInfo, true)->result.getCode(), API_SUCCESS);
    EXPECT_EQ(run(Op::LinkInfo, false)->result.getCode(), API_SUCCESS);
    Json::Value reqs = g_cloud->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["token"].asString(), token);
    // The encoding applies to the query alone: plus becomes %2B, ampersand %26, hash %23 and
    // equals %3D. Over plain HTTP the token travels in the envelope.
    EXPECT_EQ(reqs[0]["query"].asString(), "token=a%2Bb%26c%23d%3D");
    EXPECT_EQ(reqs[1]["token"].asString(), token);
}

// Requests that cannot be built are answered, later, with code 1.
TEST_F(CloudPeerTest, RequestsThatCannotBeBuilt) {
    // Empty credentials are refused over HTTPS too, where no envelope is made. The bad key and the
    // long token use plain HTTP, where the token has to be sealed; the bad key is valid Base64
    // whose content is no key, so decoding alone does not reveal it.
    struct Case {
        const char *name;
        std::string token, key, platform;
        bool https;
    } cases[] = {
        {"empty token", "", g_cloud->publicKey, "Windows", true},
        {"empty key", kToken, "", "Windows", true},
        {"empty platform", kToken, g_cloud->publicKey, "", false},
        {"bad key", kToken, Base64Coder::encode(std::string("not a key")), "Windows", false},
        {"246-byte token", std::string(246, 't'), g_cloud->publicKey, "Windows", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        client->setToken(c.token, c.key, c.platform);
        // The two operations that carry the token. The heartbeat still succeeds with empty
        // credentials, as the last test shows.
        for (Op op : {Op::LinkInfo, Op::Congestion}) {
            auto out = run(op, c.https);
            EXPECT_EQ(out->result.getCode(), API_NETWORK_ERROR);
            EXPECT_EQ(out->result.getMessage(), "request create fail");
        }
    }
    // A host the URL cannot carry.
    client->setToken(kToken, g_cloud->publicKey, "Windows");
    auto out = std::make_shared<Outcome>();
    // run() takes no host, so the flag is set by hand here to keep the inline check working.
    t_inCall = true;
    // The call still returns true: a request that cannot be built is reported through the callback
    // and not through the return value.
    EXPECT_TRUE(client->checkHeartbeat(
        "127.0.0.1\r\nX: y", true, [out](const ApiResult &r) { out->done(r); }, 1));
    t_inCall = false;
    ASSERT_TRUE(out->wait());
    EXPECT_FALSE(out->inlineCall);
    EXPECT_EQ(out->result.getCode(), API_NETWORK_ERROR);
    // Nothing has reset the record since SetUp, so this also covers the ten calls of the loop
    // above: none of them reached the double.
    EXPECT_EQ(g_cloud->requests().size(), 0u);
}

// Many calls from many threads while the credentials change: every call
// answers once, never inline, and no request mixes two tokens.
TEST_F(CloudPeerTest, ConcurrentCallsWhileTokensChange) {
    const int kThreads = 8, kCalls = 500;
    ApiHttpRequest::Timeouts t = client->timeouts();
    t.linkInfoResends = 1;
    t.linkInfoResendDelayMs = 10;
    client->setTimeouts(t);
    // Every fifth request of these paths fails.
    g_cloud->fault(kHeartbeat, "drop", {{"p", 0.2}});
    g_cloud->fault(kLinkInfo, "drop", {{"p", 0.2}});
    g_cloud->fault(kCongest, "flip", {{"p", 0.2}});
    std::string dead = "127.0.0.1:" + std::to_string(testsupport::freePort());

    std::vector<std::shared_ptr<Outcome>> outs(kCalls);
    for (auto &o : outs) {
        o = std::make_shared<Outcome>();
    }
    std::atomic<bool> stop{false};
    // Swaps the token without pause until every call is answered or the wait gives up. The two
    // tokens differ in length and content, so a mixture of them would match neither.
    std::thread tokens([&] {
        for (int i = 0; !stop.load(); ++i) {
            client->setToken(i % 2 ? "token-odd-1111" : "token-even-22222222", g_cloud->publicKey, "Windows");
        }
    });
    std::vector<std::thread> callers;
    for (int n = 0; n < kThreads; ++n) {
        callers.emplace_back([&, n] {
            // Seeded with the thread number, so each thread picks the same operations and schemes
            // on every run, though the interleaving still varies.
            std::mt19937 rng(n);
            // Thread n takes n, n + 8, n + 16 and so on. The first four threads make 63 calls and
            // the others 62, 500 in all, and no two share an index, so outs needs no lock.
            for (int i = n; i < kCalls; i += kThreads) {
                auto &out = outs[i];
                // Relies on Op having four values numbered from 0; a new operation needs the 4
                // changed to be picked.
                Op op = static_cast<Op>(rng() % 4);
                bool https = rng() % 2;
                bool toDead = rng() % 10 == 0 && op != Op::NasInfo;
                // call() and not run(), which would wait for each answer and keep at most eight
                // calls in flight.
                EXPECT_TRUE(call(*client, op, https, out, 3, toDead ? dead : std::string()));
            }
        });
    }
    for (auto &c : callers) {
        c.join();
    }
    bool all = testsupport::waitFor(
        [&] {
            for (auto &o : outs) {
                std::lock_guard<std::mutex> lock(o->mutex);
                if (o->calls == 0) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    // The thread is stopped and joined before the result is checked, since destroying a thread
    // that is still joinable ends the program.
    stop = true;
    tokens.join();
    EXPECT_TRUE(all);
    int total = 0;
    for (auto &o : outs) {
        std::lock_guard<std::mutex> lock(o->mutex);
        // The result codes are not checked, because which calls fail depends on random faults and
        // the dead port; one answer for each call holds regardless.
        EXPECT_EQ(o->calls, 1);
        EXPECT_FALSE(o->inlineCall);
        EXPECT_FALSE(o->offPoller);
        total += o->calls;
    }
    EXPECT_EQ(total, kCalls);
    Json::Value reqs = g_cloud->requests();
    int sealed = 0;
    for (const auto &r : reqs) {
        EXPECT_EQ(r["errors"].size(), 0u) << writeCloudJson(r["errors"]);
        if (r["sealed"].asBool()) {
            ++sealed;
            EXPECT_TRUE(r["consistent"].asBool());
        }
        if (r.isMember("token")) {
            std::string token = r["token"].asString();
            // kToken from SetUp is also allowed, as callers may run before the other thread has
            // set its first token.
            EXPECT_TRUE(token == kToken || token == "token-odd-1111" || token == "token-even-22222222")
                << token;
        }
    }
    // Without a sealed request the consistency check above would have passed without testing
    // anything.
    EXPECT_GT(sealed, 0);
}

// Neither the token, the request keys, the link's keys nor a decrypted body
// reaches the log.
TEST_F(CloudPeerTest, SecretsStayOutOfTheLog) {
    // Starts before the first call so that the lines of all of them are captured.
    testsupport::LogCapture capture;
    g_cloud->setReply(kLinkInfo, R"({"code":200,"data":{"authKey":"link-auth-secret",
        "zvP2pConfig":{"p2pId":"p","authKey":"p2p-auth-secret"}}})");
    for (bool https : {true, false}) {
        run(Op::LinkInfo, https);
        run(Op::Congestion, https);
        run(Op::Heartbeat, https);
    }
    run(Op::NasInfo, true);
    // From here on the failing paths are driven, since they write log lines of their own: a
    // refusal, a dropped connection, an empty token and an empty key.
    g_cloud->setReply(kLinkInfo, R"({"code":401,"msg":"refused"})");
    run(Op::LinkInfo, true);
    g_cloud->fault(kCongest, "drop", {{"count", 1}});
    run(Op::Congestion, false);
    client->setToken("", g_cloud->publicKey, "Windows");
    run(Op::LinkInfo, false);
    client->setToken(kToken, "", "Windows");
    run(Op::LinkInfo, false);

    // The double's own log is searched together with the client's, so a secret that shows up in
    // either one fails the test.
    std::string log = capture.lines() + g_cloud->peer->log();
    // The error line shows an empty token place, or the mask, and the key.
    EXPECT_TRUE(capture.contains("error",
                                 "createRequester error token= rsa=" + g_cloud->publicKey + " type=Windows"));
    EXPECT_TRUE(capture.contains("error", "createRequester error token=*** rsa= type=Windows"));
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find("link-auth-secret"), std::string::npos);
    EXPECT_EQ(log.find("p2p-auth-secret"), std::string::npos);
    EXPECT_EQ(log.find("recvStatus"), std::string::npos);
    Json::Value reqs = g_cloud->requests();
    int keys = 0;
    for (const auto &r : reqs) {
        if (r.isMember("key")) {
            ++keys;
            EXPECT_EQ(log.find(r["key"].asString()), std::string::npos);
        }
    }
    // Only requests with an envelope have a key in the record, so this makes sure the loop really
    // searched for some.
    EXPECT_GT(keys, 0);
}

// Calls without a callback still send their request, and one that cannot be
// built does nothing else.
TEST_F(CloudPeerTest, EmptyCallbacksAreSkipped) {
    HttpNetStatus status;
    EXPECT_TRUE(client->checkHeartbeat(g_cloud->host(true), true, nullptr, 2));
    EXPECT_TRUE(client->getLinkInfo(g_cloud->host(false), false, nullptr));
    EXPECT_TRUE(client->getNasNetinfo("nas1", nullptr));
    EXPECT_TRUE(client->reportCongestion(g_cloud->host(false), false, status, nullptr));
    // There is no callback to wait for, so the double's record is polled until all four requests
    // have arrived.
    EXPECT_TRUE(testsupport::waitFor([] { return g_cloud->requests().size() == 4; }));
    client->setToken("", "", "");
    EXPECT_TRUE(client->reportCongestion(g_cloud->host(false), false, status, nullptr));
    // A request sent after it shows the poller went on.
    auto out = run(Op::Heartbeat, true);
    EXPECT_EQ(out->result.getCode(), API_SUCCESS);
    // Four from the calls above and one heartbeat: the call with empty credentials sent nothing.
    EXPECT_EQ(g_cloud->requests().size(), 5u);
}
