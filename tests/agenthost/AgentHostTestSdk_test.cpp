// The agent host program linked against the test SDK: every reply and event
// byte for byte, the texts handed to the SDK, and every way the program ends.
#include "HostSession.h"

#include <signal.h>

#include <algorithm>
#include <set>

using agenthosttest::HostSession;
using agenthosttest::messages;
using agenthosttest::parse;
using agenthosttest::request;

namespace {

const std::string kHost = ZV_AGENTHOST_TESTSDK;
const std::string kReady = R"({"message":"ZvAgent Ready","type":"ready","version":"V2.3.6-test"})";
const std::string kNoLink = R"(\u5f53\u524d\u6ca1\u6709\u53ef\u7528\u94fe\u8def)";
const std::string kInit =
    R"({"command":"sdk_init","message":"SDK initialized successfully","result":0,"type":"reply"})";

struct Exchange {
    std::string line;  // sent with a line feed
    std::string reply; // expected message on standard output, empty for none
};

// Sends every line, ends input and compares standard output byte for byte.
void expectExchanges(HostSession &host, const std::vector<Exchange> &script) {
    std::string expected;
    for (const auto &x : script) {
        host.line(x.line);
        if (!x.reply.empty()) {
            expected += x.reply + "\n\n";
        }
    }
    EXPECT_EQ(host.finish(), 0);
    std::string out = host.proc().out();
    auto got = messages(out);
    std::vector<std::string> want = messages(expected);
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>") << "reply " << i;
    }
    EXPECT_EQ(out, expected);
}

std::string initLine(const std::string &extra = "") {
    return request("sdk_init",
                   R"({"logPath":"/tmp/agenthost-logs","cloudServer":"127.0.0.1:9")" + extra + "}");
}

} // namespace

TEST(AgentHostTestSdk, ReadyMessageFirstOnStandardError) {
    HostSession host(kHost);
    ASSERT_TRUE(host.proc().waitErrLines(2));
    EXPECT_EQ(host.proc().err(), kReady + "\n\n");
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(host.proc().out(), "");
    EXPECT_EQ(host.proc().err(), kReady + "\n\n");
    EXPECT_EQ(host.calls(), std::vector<std::string>{"sdk_version"});
}

TEST(AgentHostTestSdk, EveryCommandBeforeInit) {
    HostSession host(kHost);
    expectExchanges(
        host,
        {
            {request("sdk_get_link_type", R"({"agentId":1})"),
             R"({"command":"sdk_get_link_type","linkType":0,"linkTypeName":")" + kNoLink +
                 R"(","message":"Success","result":0,"type":"reply"})"},
            {request("sdk_get_agent_port", R"({"agentId":1})"),
             R"({"command":"sdk_get_agent_port","message":"Failed","port":-1,"result":-1,"type":"reply"})"},
            {request("sdk_stop_agent", R"({"agentId":1})"),
             R"({"command":"sdk_stop_agent","message":"Stop failed","result":-1,"type":"reply"})"},
            {request("sdk_set_token", R"({"agentId":1,"token":"t0ken","publicRsa":"k3y"})"),
             R"({"command":"sdk_set_token","message":"Set token failed","result":-1,"type":"reply"})"},
            {request("sdk_start_agent", R"({"address":"nas"})"),
             R"({"command":"sdk_start_agent","message":"SDK not initialized","result":-1,"type":"reply"})"},
            {request("sdk_release"),
             R"({"command":"sdk_release","message":"SDK not initialized","result":-1,"type":"reply"})"},
            {request("sdk_version"),
             R"({"command":"sdk_version","message":"Success","result":0,"type":"reply","version":"V2.3.6-test"})"},
            {request("sdk_set_network", R"({"status":3})"),
             R"({"command":"sdk_set_network","message":"Success","result":0,"type":"reply"})"},
        });
    // The refused start never reached the SDK.
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"sdk_version", "sdk_get_link_type",
                                                      "sdk_get_agent_port", "sdk_stop_agent", "sdk_set_token",
                                                      "sdk_version", "sdk_on_network_change"}));
    // Tokens and keys go to the SDK and nowhere else.
    EXPECT_EQ(host.records()[4]["token"].asString(), "t0ken");
    EXPECT_EQ(host.proc().out().find("t0ken"), std::string::npos);
    EXPECT_EQ(host.proc().err().find("k3y"), std::string::npos);
}

TEST(AgentHostTestSdk, BadParamsAreRefusedWithoutCallingTheSdk) {
    const std::string invalid = R"(","message":"Missing or invalid params","result":-1,"type":"reply"})";
    std::vector<Exchange> script;
    for (const char *command :
         {"sdk_stop_agent", "sdk_get_link_type", "sdk_get_agent_port", "sdk_set_token"}) {
        for (const char *params :
             {"", R"([1])", R"("x")", R"({})", R"({"agentId":"1"})", R"({"agentId":1.5})",
              R"({"agentId":2147483648})", R"({"agentId":true})", R"({"agentId":null})"}) {
            script.push_back({request(command, params), std::string(R"({"command":")") + command + invalid});
        }
    }
    for (const char *params :
         {R"({"agentId":1})", R"({"agentId":1,"token":"t"})", R"({"agentId":1,"token":1,"publicRsa":"k"})",
          R"({"agentId":1,"token":"t","publicRsa":null})"}) {
        script.push_back({request("sdk_set_token", params), R"({"command":"sdk_set_token)" + invalid});
    }
    // Integral numbers written as reals are still agent ids.
    script.push_back(
        {request("sdk_get_agent_port", R"({"agentId":1.0})"),
         R"({"command":"sdk_get_agent_port","message":"Failed","port":-1,"result":-1,"type":"reply"})"});
    for (const char *params :
         {"", R"(null)", R"({})", R"({"status":"3"})", R"({"status":2.5})", R"({"status":[]})"}) {
        script.push_back({request("sdk_set_network", params),
                          R"({"command":"sdk_set_network","message":"Success","result":0,"type":"reply"})"});
    }
    for (const char *params : {"", R"([])", R"("x")", R"(3)"}) {
        script.push_back(
            {request("sdk_init", params),
             R"({"command":"sdk_init","message":"SDK initialization failed","result":-1,"type":"reply"})"});
    }
    HostSession host(kHost);
    expectExchanges(host, script);
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"sdk_version", "sdk_get_agent_port"}));
}

TEST(AgentHostTestSdk, BadInputAndUnknownCommands) {
    const std::string parseError = R"({"message":"JSON parse error: ","result":-1,"type":"reply"})";
    const std::string invalidType = R"({"message":"Invalid request type","result":-1,"type":"reply"})";
    const std::string unknown = R"(","message":"Unknown command","result":-1,"type":"reply"})";
    HostSession host(kHost);
    expectExchanges(
        host,
        {
            {"not json", parseError},
            {"[1,2]", parseError},
            {R"("request")", parseError},
            {"{}", parseError},
            {R"({"type":1,"command":"sdk_version"})", parseError},
            {R"({"type":null})", parseError},
            {R"({"type":"request")", parseError},
            {R"({"type":"event","command":"sdk_version"})", invalidType},
            {R"({"type":"Request","command":"sdk_version"})", invalidType},
            {"", ""},
            {"\r", ""},
            {R"({"type":"request"})", R"({"command":")" + unknown},
            {request("SDK_VERSION"), R"({"command":"SDK_VERSION)" + unknown},
            {R"({"type":"request","command":5})", R"({"command":"5)" + unknown},
            {R"({"type":"request","command":true})", R"({"command":"true)" + unknown},
            {request("\\u00e9t\\u00e9"), R"({"command":"\u00e9t\u00e9)" + unknown},
            // Comments are allowed around a request.
            {R"(/* c */ {"type":"request","command":"sdk_version"} // end)",
             R"({"command":"sdk_version","message":"Success","result":0,"type":"reply","version":"V2.3.6-test"})"},
        });
}

TEST(AgentHostTestSdk, RequestsTheJsonLibraryRefusesAreAnsweredAndTheLoopGoesOn) {
    const std::string version =
        R"({"command":"sdk_version","message":"Success","result":0,"type":"reply","version":"V2.3.6-test"})";
    HostSession host(kHost);
    expectExchanges(
        host,
        {
            {R"({"type":"request","command":[]})",
             R"({"message":"Exception caught: Type is not convertible to string","result":-1,"type":"reply"})"},
            {request("sdk_version"), version},
            {R"({"type":"request","command":{"a":1}})",
             R"({"message":"Exception caught: Type is not convertible to string","result":-1,"type":"reply"})"},
            {request("sdk_set_network", R"("x")"),
             R"({"message":"Exception caught: in Json::Value::find(begin, end): requires objectValue or nullValue","result":-1,"type":"reply"})"},
            {request("sdk_set_network", R"([3])"),
             R"({"message":"Exception caught: in Json::Value::find(begin, end): requires objectValue or nullValue","result":-1,"type":"reply"})"},
            // Nesting deeper than the reader allows.
            {std::string(2000, '['),
             R"({"message":"Exception caught: Exceeded stackLimit in readValue().","result":-1,"type":"reply"})"},
            {request("sdk_version"), version},
        });
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"sdk_version", "sdk_version", "sdk_version"}));
}

TEST(AgentHostTestSdk, InitStartReleaseAndResultMapping) {
    HostSession host(kHost);
    std::vector<Exchange> script = {
        {initLine(), kInit},
        {initLine(),
         R"({"command":"sdk_init","message":"SDK already initialized","result":-1,"type":"reply"})"},
        {request("sdk_start_agent", R"("nas")"),
         R"({"command":"sdk_start_agent","message":"Missing or invalid param","result":-1,"type":"reply"})"},
        {request("sdk_start_agent", R"({"address":"nas","testStartResult":-5})"),
         R"({"agentId":-5,"command":"sdk_start_agent","message":"Failed to start","result":-1,"type":"reply"})"},
        {request("sdk_start_agent", R"({"address":"nas","testStartResult":0})"),
         R"({"agentId":0,"command":"sdk_start_agent","message":"Agent started","result":0,"type":"reply"})"},
        {request("sdk_start_agent", R"({"address":"nas"})"),
         R"({"agentId":1,"command":"sdk_start_agent","message":"Agent started","result":1,"type":"reply"})"},
    };
    // The test SDK answers the per-agent calls with the id it is given.
    for (int id : {-2, 0, 3}) {
        std::string p = R"({"agentId":)" + std::to_string(id) + "}";
        std::string r = std::to_string(id);
        script.push_back(
            {request("sdk_stop_agent", p), R"({"command":"sdk_stop_agent","message":")" +
                                               std::string(id == 0 ? "Agent stopped" : "Stop failed") +
                                               R"(","result":)" + r + R"(,"type":"reply"})"});
        script.push_back({request("sdk_set_token", R"({"agentId":)" + r + R"(,"token":"t","publicRsa":"k"})"),
                          R"({"command":"sdk_set_token","message":")" +
                              std::string(id == 0 ? "Token set" : "Set token failed") + R"(","result":)" + r +
                              R"(,"type":"reply"})"});
        script.push_back({request("sdk_get_agent_port", p),
                          R"({"command":"sdk_get_agent_port","message":")" +
                              std::string(id < 0 ? "Failed" : "Success") + R"(","port":)" + r +
                              R"(,"result":)" + (id < 0 ? "-1" : "0") + R"(,"type":"reply"})"});
    }
    const char *names[] = {"",
                           R"(\u5c40\u57df\u7f51\u94fe\u8def)",
                           R"(zvlink\u94fe\u8def)",
                           R"(DDNS\u94fe\u8def)",
                           R"(ZVP2P\u94fe\u8def)",
                           R"(\u7a7f\u900fP2P\u94fe\u8def)"};
    for (int t = -1; t <= 6; ++t) {
        std::string name = t >= 1 && t <= 5 ? names[t] : kNoLink;
        script.push_back({request("sdk_get_link_type", R"({"agentId":)" + std::to_string(t) + "}"),
                          R"({"command":"sdk_get_link_type","linkType":)" + std::to_string(t) +
                              R"(,"linkTypeName":")" + name + R"(","message":")" +
                              (t < 0 ? "Failed" : "Success") + R"(","result":)" + (t < 0 ? "-1" : "0") +
                              R"(,"type":"reply"})"});
    }
    script.push_back(
        {request("sdk_release"),
         R"({"command":"sdk_release","message":"SDK released successfully","result":0,"type":"reply"})"});
    script.push_back(
        {request("sdk_release"),
         R"({"command":"sdk_release","message":"SDK not initialized","result":-1,"type":"reply"})"});
    script.push_back(
        {request("sdk_start_agent", R"({"address":"nas"})"),
         R"({"command":"sdk_start_agent","message":"SDK not initialized","result":-1,"type":"reply"})"});
    script.push_back({initLine(), kInit});
    expectExchanges(host, script);

    auto calls = host.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sdk_init"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sdk_start_agent"), 3);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sdk_register_qos_upload_callback"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sdk_register_agent_event_callback"), 2);
    // Released once by the command and once at the end of input (initialised again).
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sdk_release"), 2);
    EXPECT_EQ(calls.back(), "sdk_release");
}

TEST(AgentHostTestSdk, TextsHandedToTheSdkParseToTheParams) {
    const std::string initParams =
        R"({"logPath":"/tmp/l","cloudServer":"127.0.0.1:9","nested":{"list":[1,2.5,"x\ny",null,true]},"u":"\u94fe\ud83d\ude00","tab":"a\tb"})";
    const std::string agentParams =
        R"({"address":"nas.local","nasToken":"tok\n","port":[80,443],"sw":{"p2p":false}})";
    HostSession host(kHost);
    expectExchanges(
        host,
        {
            {request("sdk_init", initParams), kInit},
            {request("sdk_start_agent", agentParams),
             R"({"agentId":1,"command":"sdk_start_agent","message":"Agent started","result":1,"type":"reply"})"},
        });
    auto records = host.records();
    const Json::Value *init = nullptr;
    const Json::Value *start = nullptr;
    for (const auto &r : records) {
        if (r["call"] == "sdk_init") {
            init = &r;
        } else if (r["call"] == "sdk_start_agent") {
            start = &r;
        }
    }
    ASSERT_TRUE(init && start);
    std::string initText = (*init)["text"].asString();
    EXPECT_EQ(initText.find('\n'), std::string::npos) << initText;
    EXPECT_NE(initText.find('\t'), std::string::npos) << "indented: " << initText;
    EXPECT_EQ(parse(initText), parse(initParams));
    std::string startText = (*start)["text"].asString();
    EXPECT_NE(startText.find('\n'), std::string::npos) << "line feeds kept: " << startText;
    EXPECT_EQ(parse(startText), parse(agentParams));
}

TEST(AgentHostTestSdk, FailedInitLeavesNothingBehind) {
    // The SDK keeps a half-made instance after a failed init and answers a
    // later sdk_init with 0 unread; the host releases it, so the next init is
    // read and applied.
    HostSession host(kHost);
    expectExchanges(
        host,
        {
            {initLine(R"(,"testInitResult":-1)"),
             R"({"command":"sdk_init","message":"SDK initialization failed","result":-1,"type":"reply"})"},
            {request("sdk_start_agent", R"({"address":"nas"})"),
             R"({"command":"sdk_start_agent","message":"SDK not initialized","result":-1,"type":"reply"})"},
            {initLine(R"(,"second":1)"), kInit},
        });
    auto records = host.records();
    std::vector<std::string> calls = host.calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"sdk_version", "sdk_init", "sdk_release", "sdk_init",
                                               "sdk_register_qos_upload_callback",
                                               "sdk_register_agent_event_callback", "sdk_release"}));
    ASSERT_EQ(records.size(), 7u);
    EXPECT_TRUE(records[3]["read"].asBool());
    EXPECT_NE(records[3]["text"].asString().find("second"), std::string::npos);
}

TEST(AgentHostTestSdk, LineLengthLimit) {
    const std::string tooLong = R"({"message":"Request line too long","result":-1,"type":"reply"})";
    const std::string version =
        R"({"command":"sdk_version","message":"Success","result":0,"type":"reply","version":"V2.3.6-test"})";
    auto padded = [](size_t len) {
        std::string r = request("sdk_version");
        r.insert(r.size() - 1, len - r.size(), ' ');
        return r;
    };
    ASSERT_EQ(padded(4096).size(), 4096u);
    HostSession host(kHost);
    host.send(padded(4096) + "\n");
    host.send(padded(4097) + "\n");
    host.send(padded(4096) + "\r\n");
    host.send(padded(4097) + "\r\n");
    host.send(std::string(3 << 20, ' ') + "\n"); // read away without being kept
    host.send(request("sdk_version"));           // last line, no line feed
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(host.proc().out(), version + "\n\n" + tooLong + "\n\n" + version + "\n\n" + tooLong + "\n\n" +
                                     tooLong + "\n\n" + version + "\n\n");
}

TEST(AgentHostTestSdk, EveryWayOutReleasesTheSdkAndExitsWithZero) {
    enum class Way { EndOfInput, Exit, Term, Int, ClosedOutput, TermWhileBusy };
    for (Way way : {Way::EndOfInput, Way::Exit, Way::Term, Way::Int, Way::ClosedOutput, Way::TermWhileBusy}) {
        SCOPED_TRACE(static_cast<int>(way));
        HostSession host(kHost);
        EXPECT_EQ(host.ask(initLine()), kInit);
        switch (way) {
        case Way::EndOfInput:
            host.proc().closeStdin();
            break;
        case Way::Exit:
            // Lines after sdk_exit are not looked at, even when already read.
            host.send(request("sdk_exit") + "\n" + request("sdk_version") + "\n");
            break;
        case Way::Term:
            host.proc().signal(SIGTERM);
            break;
        case Way::Int:
            host.proc().signal(SIGINT);
            break;
        case Way::ClosedOutput:
            host.proc().closeStdout();
            host.line(request("sdk_version"));
            break;
        case Way::TermWhileBusy: {
            std::string batch;
            for (int i = 0; i < 20000; ++i) {
                batch += request("sdk_get_agent_port", R"({"agentId":1})") + "\n";
            }
            host.send(batch.substr(0, 60000)); // fits the pipe: never blocks once the host stops reading
            host.proc().signal(SIGTERM);
            break;
        }
        }
        EXPECT_EQ(host.proc().exitCode(), 0);
        auto calls = host.calls();
        if (way == Way::TermWhileBusy) {
            EXPECT_EQ(calls.back(), "sdk_release");
            continue;
        }
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "sdk_release");
        // The ready message's, and the request whose reply could not be written.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "sdk_version"), way == Way::ClosedOutput ? 2 : 1)
            << "nothing after sdk_exit";
        if (way != Way::ClosedOutput) {
            EXPECT_EQ(host.proc().out(), kInit + "\n\n");
        }
    }
    // Not initialised: nothing to release.
    HostSession host(kHost);
    host.line(request("sdk_exit"));
    EXPECT_EQ(host.proc().exitCode(), 0);
    EXPECT_EQ(host.calls(), std::vector<std::string>{"sdk_version"});
    EXPECT_EQ(host.proc().out(), "");
}

TEST(AgentHostTestSdk, StandardOutputCarriesOnlyProtocolLines) {
    // Whatever the library prints on descriptor 1 lands on standard error.
    HostSession host(kHost);
    EXPECT_EQ(host.ask(initLine(R"(,"testPrintStdout":"library noise\n")")), kInit);
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(host.proc().out(), kInit + "\n\n");
    EXPECT_NE(host.proc().err().find("library noise\n"), std::string::npos);
}

TEST(AgentHostTestSdk, EventsFromManyThreadsWhileRequestsAreAnswered) {
    // 4 statistics threads of 2750 events and one agent-event thread of 2200,
    // every 11th text not a JSON object: 10000 and 2000 events to write.
    constexpr int kThreads = 4, kPerThread = 2750, kAgentEvents = 2200, kBadEvery = 11, kRequests = 10000;
    HostSession host(kHost);
    EXPECT_EQ(host.ask(initLine(
                  R"(,"testQosThreads":4,"testQosEvents":2750,"testAgentEvents":2200,"testBadEvery":11)")),
              kInit);
    std::string batch;
    for (int i = 0; i < kRequests; ++i) {
        batch += request("sdk_get_link_type", R"({"agentId":)" + std::to_string(i % 7) + "}") + "\n";
    }
    host.send(batch); // the first request starts the events
    const size_t goodQos = kThreads * (kPerThread - kPerThread / kBadEvery);
    const size_t goodAgent = kAgentEvents - kAgentEvents / kBadEvery;
    ASSERT_TRUE(host.proc().waitOutLines(2 * (1 + kRequests + goodQos), std::chrono::seconds(60)));
    ASSERT_TRUE(host.proc().waitErrLines(2 * (1 + goodAgent), std::chrono::seconds(60)));
    host.line(request("sdk_exit"));
    EXPECT_EQ(host.proc().exitCode(), 0);

    auto out = messages(host.proc().out());
    ASSERT_EQ(out.size(), 1 + kRequests + goodQos);
    int replies = 0;
    std::set<std::pair<int, int>> qosSeen;
    for (size_t i = 1; i < out.size(); ++i) {
        Json::Value m = parse(out[i]);
        if (m["type"] == "reply") {
            std::string want = R"({"command":"sdk_get_link_type","linkType":)" + std::to_string(replies % 7);
            EXPECT_EQ(out[i].substr(0, want.size()), want) << "replies stay in request order";
            ++replies;
            continue;
        }
        ASSERT_EQ(m["event_type"], "qos") << out[i];
        ASSERT_EQ(m["data"]["id"], "zv_agent_link_change");
        const Json::Value &p = m["data"]["param"];
        EXPECT_EQ(p["kind"], "qos");
        EXPECT_NE(p["seq"].asInt() % kBadEvery, kBadEvery - 1);
        EXPECT_TRUE(qosSeen.emplace(p["producer"].asInt(), p["seq"].asInt()).second)
            << "duplicate " << out[i];
    }
    EXPECT_EQ(replies, kRequests);
    EXPECT_EQ(qosSeen.size(), goodQos);

    auto err = messages(host.proc().err());
    ASSERT_EQ(err.size(), 1 + goodAgent);
    EXPECT_EQ(err[0], kReady);
    int expectSeq = 0;
    for (size_t i = 1; i < err.size(); ++i, ++expectSeq) {
        if (expectSeq % kBadEvery == kBadEvery - 1) {
            ++expectSeq;
        }
        std::string s = std::to_string(expectSeq);
        EXPECT_EQ(err[i], R"({"data":{"agentId":1,"eventCode":)" + s +
                              R"(,"param":{"msg":"\u94fe\u8def","producer":100,"seq":)" + s +
                              R"(}},"event_type":"agent","type":"event"})");
    }
}
