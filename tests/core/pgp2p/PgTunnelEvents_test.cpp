/*
 * Follows a tunnel library event from its raw code and JSON text to a handler call. The first
 * tests cover the steps apart: code to text, parsing, reading the parameters into a typed struct,
 * and the log line. The dispatch tests then run them together, with a Recorder turning handler
 * calls into strings and a LogCapture showing what was logged. Two rules run through it all: a
 * malformed parameter must not reach a handler, and authentication parameters must not reach the
 * log.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "LogCapture.h"
#include "pgp2p/PgTunnelEvents.h"

namespace {

using namespace ZVN;

// Codes 0 to 23 are known; from 24 on the text carries the number itself. UINT_MAX must print as
// 4294967295, which a conversion through a signed int would turn into -1.
TEST(PgTunnelEvents, EventTexts) {
    EXPECT_EQ(PGEventtoString(0), "PG_TUNNEL_EVENT_EXIT (Tunnel SDK 退出)");
    EXPECT_EQ(PGEventtoString(10), "PG_TUNNEL_EVENT_CONNECT_UP (隧道映射已连接)");
    EXPECT_EQ(PGEventtoString(11), "PG_TUNNEL_EVENT_CONNECT_DOWN (隧道映射已断开)");
    EXPECT_EQ(PGEventtoString(13), "PG_TUNNEL_EVENT_PEER_INFO (P2P连接通道信息)");
    EXPECT_EQ(PGEventtoString(20), "PG_TUNNEL_EVENT_PEER_AUTH_RESULT (对端连接认证结果)");
    EXPECT_EQ(PGEventtoString(22), "PG_TUNNEL_EVENT_PEER_STATISTIC (P2P通道统计信息)");
    EXPECT_EQ(PGEventtoString(23), "PG_TUNNEL_EVENT_RELAY_ERROR (中继连接错误)");
    EXPECT_EQ(PGEventtoString(24), "PG_TUNNEL_EVENT_UNKNOWN (未知事件类型: 24)");
    EXPECT_EQ(PGEventtoString(99), "PG_TUNNEL_EVENT_UNKNOWN (未知事件类型: 99)");
    EXPECT_EQ(PGEventtoString(UINT_MAX), "PG_TUNNEL_EVENT_UNKNOWN (未知事件类型: 4294967295)");
    // Every known code has a text of its own.
    std::set<std::string> seen;
    // rfind with position 0 can match only at the start, so it is a prefix check. The insert
    // reports false for a text already seen, which catches two codes sharing one.
    for (unsigned code = 0; code <= 23; ++code) {
        const std::string text = PGEventtoString(code);
        EXPECT_EQ(text.rfind("PG_TUNNEL_EVENT_", 0), 0u) << code;
        EXPECT_EQ(text.find("UNKNOWN"), std::string::npos) << code;
        EXPECT_TRUE(seen.insert(text).second) << code;
    }
}

// The known codes are sparse, so the unknown cases sit right beside known ones: 3 before 4, 9
// after 8, 132 after 131 and 65534 before 65535.
TEST(PgTunnelEvents, ConnectionTypeTexts) {
    struct Case {
        unsigned code;
        const char *text;
    } cases[] = {
        {0, "PG_TUNNEL_CNNT_Unknown (未知连接类型)"},
        {4, "PG_TUNNEL_CNNT_IPV4_Pub (公网IPv4地址)"},
        {8, "PG_TUNNEL_CNNT_IPV4_NATSymmet (对称NAT)"},
        {12, "PG_TUNNEL_CNNT_IPV4_Private (私网直连)"},
        {24, "PG_TUNNEL_CNNT_IPV4_PeerFwd (借助P2P节点转发)"},
        {41, "PG_TUNNEL_CNNT_IPV6_TunnelHTTP (HTTPv6转发)"},
        {128, "PG_TUNNEL_CNNT_P2P (P2P连接)"},
        {131, "PG_TUNNEL_CNNT_RelayForward (中继转发连接)"},
        {65535, "PG_TUNNEL_CNNT_Offline (对端不在线)"},
        {3, "PG_TUNNEL_CNNT_UNKNOWN (未知连接类型: 3)"},
        {9, "PG_TUNNEL_CNNT_UNKNOWN (未知连接类型: 9)"},
        {132, "PG_TUNNEL_CNNT_UNKNOWN (未知连接类型: 132)"},
        {65534, "PG_TUNNEL_CNNT_UNKNOWN (未知连接类型: 65534)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PGCnnttoString(c.code), c.text) << c.code;
    }
    std::set<std::string> seen;
    // Code 0 belongs in this list although its text says "Unknown": the search is case-sensitive,
    // and only the fallback text spells it "UNKNOWN". A new connection type has to be added here
    // by hand, as the gaps rule out a plain range.
    for (unsigned code : {0u,  4u,  5u,  6u,  7u,  8u,   12u,  13u,  16u,  17u,
                          24u, 32u, 36u, 40u, 41u, 128u, 129u, 130u, 131u, 65535u}) {
        const std::string text = PGCnnttoString(code);
        EXPECT_EQ(text.find("UNKNOWN"), std::string::npos) << code;
        EXPECT_TRUE(seen.insert(text).second) << code;
    }
}

// Parsing yields a result for five events, 10, 11, 13, 20 and 22, and needs text that is complete
// JSON. Null, empty, plain and truncated text all give no result instead of throwing.
TEST(PgTunnelEvents, OnlyAppliedEventsWithJsonAreParsed) {
    for (unsigned event : {10u, 11u, 13u, 20u, 22u}) {
        auto info = parsePgEvent(event, "{\"peerid\":\"p\"}");
        ASSERT_TRUE(info) << event;
        EXPECT_EQ(info->event, event);
        EXPECT_EQ(info->param["peerid"].asString(), "p");
    }
    // The text is the same valid JSON as above, so these refusals come from the event code alone.
    for (unsigned event : {0u, 2u, 5u, 8u, 9u, 19u, 21u, 23u, 99u}) {
        EXPECT_FALSE(parsePgEvent(event, "{\"peerid\":\"p\"}")) << event;
    }
    EXPECT_FALSE(parsePgEvent(10, nullptr));
    EXPECT_FALSE(parsePgEvent(10, ""));
    EXPECT_FALSE(parsePgEvent(10, "clientaddr=127.0.0.1:9444"));
    EXPECT_FALSE(parsePgEvent(10, "{\"clientaddr\":"));
    EXPECT_TRUE(PGMsgInfo().param.isNull());
}

// Event 10 serves for every parameter test, since the parser is the same and the reader is chosen
// by the struct passed to it. Values such as "5" or an array parse here too, so a later refusal is
// the reader's. A parse failure is recorded and yields a null value, letting the test go on.
Json::Value json(const char *text) {
    auto info = parsePgEvent(10, text);
    EXPECT_TRUE(info) << text;
    return info ? info->param : Json::Value();
}

TEST(PgTunnelEvents, ConnectParameters) {
    PgConnectParam p;
    EXPECT_TRUE(readPgEventParam(json("{\"clientaddr\":\"127.0.0.1:9444\",\"peerid\":\"x\"}"), p));
    EXPECT_EQ(p.clientaddr, "127.0.0.1:9444");
    EXPECT_TRUE(readPgEventParam(json("{}"), p));
    EXPECT_EQ(p.clientaddr, "");
    // An object or array has no string form, so the read fails; the two lines after the array case
    // show that the outer value must be an object as well.
    EXPECT_FALSE(readPgEventParam(json("{\"clientaddr\":{\"a\":1}}"), p));
    EXPECT_FALSE(readPgEventParam(json("{\"clientaddr\":[1]}"), p));
    EXPECT_FALSE(readPgEventParam(json("[\"clientaddr\"]"), p));
    EXPECT_FALSE(readPgEventParam(json("5"), p));
}

// Numbers may arrive as JSON numbers or as decimal strings. A missing or empty one is read as
// nullopt, which keeps "not reported" apart from 0. The string must be a whole uint32: 4294967295
// is accepted, while 4294967296, "-1" and "4 " with its trailing space make the entire read fail.
TEST(PgTunnelEvents, PeerInfoParameters) {
    struct Case {
        const char *text;
        bool ok;
        std::string peer;
        std::optional<uint32_t> nat, ipver;
    } cases[] = {
        {"{\"peerid\":\"pgTunnelSvr0\",\"type\":\"5\",\"ipver\":\"4\"}", true, "pgTunnelSvr0", 5, 4},
        {"{\"peerid\":\"nas\",\"type\":\"\",\"ipver\":\"6\"}", true, "nas", std::nullopt, 6},
        {"{\"peerid\":\"nas\",\"type\":7,\"ipver\":4}", true, "nas", 7, 4},
        {"{\"peerid\":\"nas\"}", true, "nas", std::nullopt, std::nullopt},
        {"{\"peerid\":\"nas\",\"type\":\"4294967295\"}", true, "nas", 4294967295u, std::nullopt},
        {"{\"peerid\":\"nas\",\"type\":\"4294967296\"}", false, "", std::nullopt, std::nullopt},
        {"{\"peerid\":\"nas\",\"type\":\"abc\"}", false, "", std::nullopt, std::nullopt},
        {"{\"peerid\":\"nas\",\"type\":\"-1\"}", false, "", std::nullopt, std::nullopt},
        {"{\"peerid\":\"nas\",\"ipver\":\"4 \"}", false, "", std::nullopt, std::nullopt},
        {"{\"peerid\":{},\"type\":\"1\"}", false, "", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        PgPeerInfoParam p;
        ASSERT_EQ(readPgEventParam(json(c.text), p), c.ok) << c.text;
        // The fields are compared after a successful read alone; a caller should not rely on their
        // content when the read returns false.
        if (c.ok) {
            EXPECT_EQ(p.peerid, c.peer) << c.text;
            EXPECT_EQ(p.natType, c.nat) << c.text;
            EXPECT_EQ(p.ipVersion, c.ipver) << c.text;
        }
    }
}

// Unlike the peer information, errcode must be a JSON number within signed int range: the string
// "0" and 4294967295 are both refused.
TEST(PgTunnelEvents, AuthResultParameters) {
    PgAuthResultParam p;
    EXPECT_TRUE(readPgEventParam(json("{\"peerid\":\"nas\",\"errcode\":0,\"param\":\"success\"}"), p));
    EXPECT_EQ(p.peerid, "nas");
    EXPECT_EQ(p.errcode, 0);
    EXPECT_EQ(p.param, "success");
    EXPECT_TRUE(readPgEventParam(json("{\"peerid\":\"nas\",\"errcode\":-3,\"param\":\"failed\"}"), p));
    EXPECT_EQ(p.errcode, -3);
    EXPECT_EQ(p.param, "failed");
    // After the failed result with -3, a text without errcode reads as 0 and an empty param. A
    // code of 0 by itself therefore doesn't show that the peer reported success; param tells the
    // two apart.
    EXPECT_TRUE(readPgEventParam(json("{\"peerid\":\"nas\"}"), p));
    EXPECT_EQ(p.errcode, 0);
    EXPECT_EQ(p.param, "");
    EXPECT_FALSE(readPgEventParam(json("{\"errcode\":\"0\"}"), p));
    EXPECT_FALSE(readPgEventParam(json("{\"errcode\":4294967295}"), p));
    EXPECT_FALSE(readPgEventParam(json("{\"param\":[\"success\"]}"), p));
}

// Counters must be JSON integers from 0 to 4294967295. A negative, fractional, quoted, larger or
// nested value fails the read, whereas a missing counter is simply 0.
TEST(PgTunnelEvents, StatisticParameters) {
    PgStatisticParam p;
    EXPECT_TRUE(readPgEventParam(json("{\"peerid\":\"nas\",\"lclpend\":95,\"rmtpend\":3,\"sendspeed\":1000,"
                                      "\"recvspeed\":2000,\"recvbytes\":17,\"sendbytes\":16}"),
                                 p));
    EXPECT_EQ(p.peerid, "nas");
    EXPECT_EQ(p.lclpend, 95u);
    EXPECT_EQ(p.rmtpend, 3u);
    EXPECT_EQ(p.sendspeed, 1000u);
    EXPECT_EQ(p.recvspeed, 2000u);
    EXPECT_EQ(p.recvbytes, 17u);
    EXPECT_EQ(p.sendbytes, 16u);
    // The struct still holds the counters from the first read, so a sum of 0 shows that they were
    // reset.
    EXPECT_TRUE(readPgEventParam(json("{\"peerid\":\"nas\"}"), p));
    EXPECT_EQ(p.lclpend + p.rmtpend + p.sendspeed + p.recvspeed + p.recvbytes + p.sendbytes, 0u);
    for (const char *bad : {"{\"lclpend\":-1}", "{\"sendspeed\":2.5}", "{\"recvbytes\":\"17\"}",
                            "{\"sendbytes\":4294967296}", "{\"rmtpend\":{}}"}) {
        EXPECT_FALSE(readPgEventParam(json(bad), p)) << bad;
    }
}

TEST(PgTunnelEvents, LogLineWithholdsAuthenticationParameters) {
    EXPECT_EQ(pgEventLogLine(10, "{\"clientaddr\":\"127.0.0.1:9444\"}"),
              "pgProxy Callback: uEvent=PG_TUNNEL_EVENT_CONNECT_UP (隧道映射已连接), "
              "sParam={\"clientaddr\":\"127.0.0.1:9444\"}");
    // A null parameter is logged as empty text; building a std::string straight from the null
    // pointer would be undefined behaviour.
    EXPECT_EQ(pgEventLogLine(2, nullptr),
              "pgProxy Callback: uEvent=PG_TUNNEL_EVENT_LOGIN (登录结果), sParam=");
    // For these two events the whole parameter is left out, not just the key, so even the harmless
    // peerid doesn't appear. Comparing the full line proves that nothing follows "sParam=".
    for (unsigned event : {19u, 20u}) {
        const std::string line = pgEventLogLine(event, "{\"peerid\":\"nas\",\"param\":\"KEYMATERIAL\"}");
        EXPECT_EQ(line, "pgProxy Callback: uEvent=" + PGEventtoString(event) + ", sParam=");
    }
}

// Every handler call as one line of text.
struct Recorder {
    // Calls are kept in order of arrival, so comparing the vector checks their number and order
    // along with their arguments.
    std::vector<std::string> calls;
    // The lambdas capture this, so the Recorder must outlive the handlers it returns and must not
    // be moved or copied while they are in use.
    PgEventHandlers handlers() {
        PgEventHandlers h;
        h.onConnectUp = [this](const std::string &a) { calls.push_back("up " + a); };
        h.onConnectDown = [this](const std::string &a) { calls.push_back("down " + a); };
        h.onLocalNatType = [this](uint32_t v) { calls.push_back("nat " + std::to_string(v)); };
        h.onIpVersion = [this](uint32_t v) { calls.push_back("ipver " + std::to_string(v)); };
        h.onAuthResult = [this](const PgAuthResultParam &p) {
            calls.push_back("auth " + p.peerid + " " + std::to_string(p.errcode) + " " + p.param);
        };
        // Two of the six counters are enough to show that the struct arrived; the reader's own
        // test covers the others.
        h.onStatistic = [this](const PgStatisticParam &p) {
            calls.push_back("stat " + p.peerid + " " + std::to_string(p.lclpend) + " " +
                            std::to_string(p.recvbytes));
        };
        return h;
    }
};

// For event 13 the peer decides what is used: with pgTunnelSvr0 the type becomes the local NAT
// type and ipver is ignored, while with another peer, even an empty one, ipver is passed on and
// type is ignored. Events 20 and 22 need a peerid, and 10 and 11 an address, or no handler runs.
TEST(PgTunnelEvents, DispatchTable) {
    struct Case {
        unsigned event;
        const char *param;
        std::vector<std::string> calls;
        // An error is logged when the JSON parsed but its content has the wrong shape. Text that
        // isn't JSON is dropped without one, and so is a bad field in event 23, whose parameters
        // are not read.
        bool jsonError;
    } cases[] = {
        {10, "{\"clientaddr\":\"127.0.0.1:9444\"}", {"up 127.0.0.1:9444"}, false},
        {11, "{\"clientaddr\":\"127.0.0.1:9444\"}", {"down 127.0.0.1:9444"}, false},
        {10, "{\"clientaddr\":\"\"}", {}, false},
        {10, "{}", {}, false},
        {10, "not json", {}, false},
        {11, nullptr, {}, false},
        {10, "{\"clientaddr\":{}}", {}, true},
        {13, "{\"peerid\":\"pgTunnelSvr0\",\"type\":\"5\",\"ipver\":\"4\"}", {"nat 5"}, false},
        {13, "{\"peerid\":\"pgTunnelSvr0\",\"type\":\"\"}", {}, false},
        {13, "{\"peerid\":\"nas\",\"type\":\"7\",\"ipver\":\"6\"}", {"ipver 6"}, false},
        {13, "{\"peerid\":\"nas\",\"type\":\"7\",\"ipver\":\"\"}", {}, false},
        {13, "{\"peerid\":\"\",\"ipver\":\"4\"}", {"ipver 4"}, false},
        {13, "{\"peerid\":\"nas\",\"ipver\":\"four\"}", {}, true},
        {20, "{\"peerid\":\"nas\",\"errcode\":0,\"param\":\"success\"}", {"auth nas 0 success"}, false},
        {20, "{\"peerid\":\"\",\"errcode\":0,\"param\":\"success\"}", {}, false},
        {20, "{\"peerid\":\"nas\",\"errcode\":\"x\"}", {}, true},
        {22, "{\"peerid\":\"nas\",\"lclpend\":95,\"recvbytes\":16}", {"stat nas 95 16"}, false},
        {22, "{\"lclpend\":95}", {}, false},
        {22, "[1,2]", {}, true},
        {5, "{\"peerid\":\"nas\"}", {}, false},
        {23, "{\"clientaddr\":{}}", {}, false},
    };
    for (const auto &c : cases) {
        // A new capture and recorder for each case keep calls and log lines from one row out of
        // the next row's counts.
        testsupport::LogCapture log;
        Recorder recorder;
        dispatchPgEvent(c.event, c.param, recorder.handlers());
        const std::string what = std::to_string(c.event) + " " + (c.param ? c.param : "null");
        EXPECT_EQ(recorder.calls, c.calls) << what;
        EXPECT_EQ(log.contains("error", "TfnTunnelEventProc json error"), c.jsonError) << what;
        // The callback line is expected exactly once per event, including events that are ignored
        // or fail to be read, so the log shows everything the library reported.
        EXPECT_EQ(log.count("info", "pgProxy Callback: uEvent=" + PGEventtoString(c.event)), 1u) << what;
    }
}

// Dispatch must not let an exception escape to its caller. A throwing handler is logged with the
// same error text as bad JSON, so that message alone doesn't tell which of the two happened.
TEST(PgTunnelEvents, DispatchSurvivesThrowingHandlersAndEmptyOnes) {
    testsupport::LogCapture log;
    PgEventHandlers throwing;
    throwing.onConnectUp = [](const std::string &) { throw std::runtime_error("boom"); };
    dispatchPgEvent(10, "{\"clientaddr\":\"127.0.0.1:9444\"}", throwing);
    EXPECT_TRUE(log.contains("error", "TfnTunnelEventProc json error"));
    EXPECT_TRUE(log.contains("info", "pgProxy Callback: uEvent=PG_TUNNEL_EVENT_CONNECT_UP"));

    // Without this, the error from the throwing handler would still be in the capture and fail the
    // check at the end.
    log.clear();
    // One parameter text fits all five events, so each gets as far as choosing a handler. As the
    // peer is "nas", event 13 takes the IP version branch, not the NAT type one.
    for (unsigned event : {10u, 11u, 13u, 20u, 22u}) {
        dispatchPgEvent(event, "{\"peerid\":\"nas\",\"clientaddr\":\"a\",\"ipver\":\"4\"}",
                        PgEventHandlers{});
    }
    EXPECT_FALSE(log.contains("error", ""));
}

// Withholding concerns the log alone: event 20 still hands its result to the handler. Event 19 has
// no handler but would expose its key through the callback line, so it's covered too.
TEST(PgTunnelEvents, DispatchRecordsAuthenticationEventsWithoutTheirParameters) {
    testsupport::LogCapture log;
    Recorder recorder;
    dispatchPgEvent(20, "{\"peerid\":\"nas\",\"errcode\":0,\"param\":\"success\",\"key\":\"KEYMATERIAL\"}",
                    recorder.handlers());
    dispatchPgEvent(19, "{\"peerid\":\"nas\",\"key\":\"KEYMATERIAL\"}", recorder.handlers());
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"auth nas 0 success"});
    EXPECT_EQ(log.lines().find("KEYMATERIAL"), std::string::npos) << log.lines();
    // Both events still leave their line, so the missing key isn't explained by a missing log
    // entry.
    EXPECT_EQ(log.count("info", "pgProxy Callback"), 2u);
}

} // namespace
