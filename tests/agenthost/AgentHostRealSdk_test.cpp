// The agent host program over the SDK library itself: the protocol on both
// streams, the SDK's answers passed on, and every way the program ends.
#ifdef ZV_AGENTHOST

#include "HostSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

using agenthosttest::HostSession;
using agenthosttest::messages;
using agenthosttest::parse;
using agenthosttest::request;

namespace {

const std::string kHost = ZV_AGENTHOST;
const std::string kReady = R"({"message":"ZvAgent Ready","type":"ready","version":"V2.3.6-2026080718"})";
const std::string kNoLink = R"(\u5f53\u524d\u6ca1\u6709\u53ef\u7528\u94fe\u8def)";
const std::string kInit =
    R"({"command":"sdk_init","message":"SDK initialized successfully","result":0,"type":"reply"})";
const std::string kStarted =
    R"({"data":{"agentId":1,"eventCode":0,"param":{"msg":"success"}},"event_type":"agent","type":"event"})";
const std::string kVersion =
    R"({"command":"sdk_version","message":"Success","result":0,"type":"reply","version":"V2.3.6-2026080718"})";

// A cloud server that refuses connections: nothing leaves the loopback.
std::string initParams(const std::string &logDir, const std::string &extra = "") {
    const std::string port = std::to_string(testsupport::freePort());
    return R"({"logPath":")" + logDir + R"(","logConsole":false,"cloudServer":{"serverHost":"127.0.0.1:)" +
           port + R"(","serverPort":)" + port + "}" + extra + "}";
}

std::string agentParams(const std::string &extra = "") {
    return R"({"address":"127.0.0.1:)" + std::to_string(testsupport::freePort()) +
           R"(","localAgent":true,"nasToken":"secret-token","nasPublicRsa":"secret-key")" + extra + "}";
}

bool listens(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Standard output holds replies and statistics events only, standard error
// the ready message first and agent events only; every message whole.
void expectOnlyProtocol(HostSession &host) {
    for (const auto &m : messages(host.proc().out())) {
        Json::Value v = parse(m);
        EXPECT_TRUE(v["type"] == "reply" || (v["type"] == "event" && v["event_type"] == "qos")) << m;
    }
    auto err = messages(host.proc().err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], kReady);
    for (size_t i = 1; i < err.size(); ++i) {
        Json::Value v = parse(err[i]);
        EXPECT_TRUE(v["type"] == "event" && v["event_type"] == "agent" && v["data"]["param"].isObject())
            << err[i];
    }
    for (const char *secret : {"secret-token", "secret-key"}) {
        EXPECT_EQ(host.proc().out().find(secret), std::string::npos);
        EXPECT_EQ(host.proc().err().find(secret), std::string::npos);
    }
}

} // namespace

TEST(AgentHostRealSdk, ReadyMessageFirst) {
    HostSession host(kHost);
    ASSERT_TRUE(host.proc().waitErrLines(2));
    EXPECT_EQ(host.proc().err(), kReady + "\n\n");
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(host.proc().out(), "");
}

TEST(AgentHostRealSdk, ImportsExactlyTheElevenSdkFunctions) {
    ASSERT_TRUE(testsupport::haveTool("nm", "binutils"));
    auto r =
        testsupport::run("nm -D --undefined-only " + kHost + " | awk '{print $NF}' | grep '^sdk_' | sort");
    EXPECT_EQ(r.output, "sdk_get_agent_port\nsdk_get_link_type\nsdk_init\nsdk_on_network_change\n"
                        "sdk_register_agent_event_callback\nsdk_register_qos_upload_callback\nsdk_release\n"
                        "sdk_set_token\nsdk_start_agent\nsdk_stop_agent\nsdk_version\n");
}

TEST(AgentHostRealSdk, RequestsBeforeInitAndBadInput) {
    auto padded = [](size_t len, const std::string &eol) {
        std::string r = request("sdk_version");
        r.insert(r.size() - 1, len - r.size(), ' ');
        return r + eol;
    };
    const std::string tooLong = R"({"message":"Request line too long","result":-1,"type":"reply"})";
    const std::string invalid = R"(","message":"Missing or invalid params","result":-1,"type":"reply"})";
    struct Exchange {
        std::string bytes;
        std::string reply;
    } script[] = {
        {request("sdk_get_link_type", R"({"agentId":1})") + "\n",
         R"({"command":"sdk_get_link_type","linkType":0,"linkTypeName":")" + kNoLink +
             R"(","message":"Success","result":0,"type":"reply"})"},
        {request("sdk_get_agent_port", R"({"agentId":1})") + "\n",
         R"({"command":"sdk_get_agent_port","message":"Failed","port":-1,"result":-1,"type":"reply"})"},
        {request("sdk_stop_agent", R"({"agentId":1})") + "\n",
         R"({"command":"sdk_stop_agent","message":"Stop failed","result":-1,"type":"reply"})"},
        {request("sdk_set_token", R"({"agentId":1,"token":"t","publicRsa":"k"})") + "\n",
         R"({"command":"sdk_set_token","message":"Set token failed","result":-1,"type":"reply"})"},
        {request("sdk_start_agent", agentParams()) + "\n",
         R"({"command":"sdk_start_agent","message":"SDK not initialized","result":-1,"type":"reply"})"},
        {request("sdk_release") + "\n",
         R"({"command":"sdk_release","message":"SDK not initialized","result":-1,"type":"reply"})"},
        {request("sdk_version") + "\n", kVersion},
        {request("sdk_set_network", R"({"status":1})") + "\n",
         R"({"command":"sdk_set_network","message":"Success","result":0,"type":"reply"})"},
        {request("sdk_set_network") + "\n",
         R"({"command":"sdk_set_network","message":"Success","result":0,"type":"reply"})"},
        {request("sdk_stop_agent", R"({"agentId":"1"})") + "\n", R"({"command":"sdk_stop_agent)" + invalid},
        {request("sdk_get_link_type") + "\n", R"({"command":"sdk_get_link_type)" + invalid},
        {request("sdk_get_agent_port", R"({"agentId":1.5})") + "\n",
         R"({"command":"sdk_get_agent_port)" + invalid},
        {request("sdk_set_token", R"({"agentId":1,"token":"t"})") + "\n",
         R"({"command":"sdk_set_token)" + invalid},
        {request("sdk_init", R"("x")") + "\n",
         R"({"command":"sdk_init","message":"SDK initialization failed","result":-1,"type":"reply"})"},
        {request("no_such") + "\n",
         R"({"command":"no_such","message":"Unknown command","result":-1,"type":"reply"})"},
        {R"({"type":"request"})"
         "\n",
         R"({"command":"","message":"Unknown command","result":-1,"type":"reply"})"},
        {"[1,2]\n", R"({"message":"JSON parse error: ","result":-1,"type":"reply"})"},
        {R"({"type":"event"})"
         "\n",
         R"({"message":"Invalid request type","result":-1,"type":"reply"})"},
        {R"({"type":"request","command":[]})"
         "\n",
         R"({"message":"Exception caught: Type is not convertible to string","result":-1,"type":"reply"})"},
        {request("sdk_set_network", R"("x")") + "\n",
         R"({"message":"Exception caught: in Json::Value::find(begin, end): requires objectValue or nullValue","result":-1,"type":"reply"})"},
        {request("sdk_version") + "\n", kVersion},
        {padded(4096, "\n"), kVersion},
        {padded(4097, "\n"), tooLong},
        {padded(4096, "\r\n"), kVersion},
        {padded(4097, "\r\n"), tooLong},
        {"\n\r\n", ""},
    };
    HostSession host(kHost);
    std::string expected;
    for (const auto &x : script) {
        host.send(x.bytes);
        if (!x.reply.empty()) {
            expected += x.reply + "\n\n";
        }
    }
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(host.proc().out(), expected);
    EXPECT_EQ(host.proc().err(), kReady + "\n\n");
}

TEST(AgentHostRealSdk, AgentLifecycle) {
    HostSession host(kHost);
    const std::string logs = host.dir().file("logs");
    EXPECT_EQ(host.ask(request("sdk_init", initParams(logs))), kInit);
    EXPECT_EQ(host.ask(request("sdk_init", initParams(logs))),
              R"({"command":"sdk_init","message":"SDK already initialized","result":-1,"type":"reply"})");
    EXPECT_EQ(
        host.ask(request("sdk_start_agent", "[]")),
        R"({"command":"sdk_start_agent","message":"Missing or invalid param","result":-1,"type":"reply"})");
    EXPECT_EQ(
        host.ask(request("sdk_start_agent", R"({"address":"127.0.0.1:1"})")),
        R"({"agentId":-1,"command":"sdk_start_agent","message":"Failed to start","result":-1,"type":"reply"})");

    EXPECT_EQ(
        host.ask(request("sdk_start_agent", agentParams())),
        R"({"agentId":1,"command":"sdk_start_agent","message":"Agent started","result":1,"type":"reply"})");
    ASSERT_TRUE(host.proc().waitErr([](const std::string &err) {
        return err.find(kStarted + "\n\n") != std::string::npos;
    })) << host.proc().err();

    Json::Value port = parse(host.ask(request("sdk_get_agent_port", R"({"agentId":1})")));
    ASSERT_TRUE(port["port"].isInt());
    EXPECT_GT(port["port"].asInt(), 0);
    EXPECT_EQ(port["result"], 0);
    EXPECT_EQ(port["message"], "Success");
    EXPECT_TRUE(listens(port["port"].asInt()));

    Json::Value link = parse(host.ask(request("sdk_get_link_type", R"({"agentId":1})")));
    ASSERT_TRUE(link["linkType"].isInt());
    EXPECT_EQ(link["result"], 0);
    const char *names[] = {"当前没有可用链路", "局域网链路", "zvlink链路",
                           "DDNS链路",         "ZVP2P链路",  "穿透P2P链路"};
    int t = link["linkType"].asInt();
    ASSERT_TRUE(t >= 0 && t <= 5) << t;
    EXPECT_EQ(link["linkTypeName"], names[t]);

    EXPECT_EQ(host.ask(request("sdk_set_token",
                               R"({"agentId":1,"token":"secret-token","publicRsa":"secret-key"})")),
              R"({"command":"sdk_set_token","message":"Token set","result":0,"type":"reply"})");
    EXPECT_EQ(host.ask(request("sdk_set_token",
                               R"({"agentId":9,"token":"secret-token","publicRsa":"secret-key"})")),
              R"({"command":"sdk_set_token","message":"Set token failed","result":-1,"type":"reply"})");
    for (const auto &[command, params] : std::vector<std::pair<std::string, std::string>>{
             {"sdk_stop_agent", R"({"agentId":"1"})"},
             {"sdk_get_link_type", ""},
             {"sdk_get_agent_port", "[1]"},
             {"sdk_set_token", R"({"agentId":1,"token":"secret-token"})"}}) {
        EXPECT_EQ(host.ask(request(command, params)),
                  R"({"command":")" + command +
                      R"(","message":"Missing or invalid params","result":-1,"type":"reply"})");
    }
    EXPECT_EQ(host.ask(request("sdk_set_network", R"({"status":2})")),
              R"({"command":"sdk_set_network","message":"Success","result":0,"type":"reply"})");
    EXPECT_EQ(host.ask(request("sdk_get_link_type", R"({"agentId":9})")),
              R"({"command":"sdk_get_link_type","linkType":-1,"linkTypeName":")" + kNoLink +
                  R"(","message":"Failed","result":-1,"type":"reply"})");
    EXPECT_EQ(host.ask(request("sdk_stop_agent", R"({"agentId":1})")),
              R"({"command":"sdk_stop_agent","message":"Agent stopped","result":0,"type":"reply"})");
    EXPECT_EQ(host.ask(request("sdk_stop_agent", R"({"agentId":1})")),
              R"({"command":"sdk_stop_agent","message":"Stop failed","result":-1,"type":"reply"})");
    EXPECT_EQ(host.ask(request("sdk_get_agent_port", R"({"agentId":1})")),
              R"({"command":"sdk_get_agent_port","message":"Failed","port":-1,"result":-1,"type":"reply"})");

    // Released, then initialised anew.
    EXPECT_EQ(host.ask(request("sdk_release")),
              R"({"command":"sdk_release","message":"SDK released successfully","result":0,"type":"reply"})");
    EXPECT_EQ(host.ask(request("sdk_start_agent", agentParams())),
              R"({"command":"sdk_start_agent","message":"SDK not initialized","result":-1,"type":"reply"})");
    EXPECT_EQ(host.ask(request("sdk_init", initParams(logs))), kInit);
    Json::Value again = parse(host.ask(request("sdk_start_agent", agentParams())));
    EXPECT_EQ(again["message"], "Agent started");
    EXPECT_GT(again["agentId"].asInt(), 1) << "agent ids are not reused";
    EXPECT_EQ(host.finish(), 0);

    expectOnlyProtocol(host);
    EXPECT_FALSE(testsupport::listing(logs).empty()) << "log file in " << logs;
}

// A cloud host that does not resolve: event -2 and the log carry the
// resolver's own text, never an empty system error.
TEST(AgentHostRealSdk, UnresolvableCloudHostIsNamedInEventMinusTwo) {
    HostSession host(kHost);
    const std::string logs = host.dir().file("logs");
    EXPECT_EQ(host.ask(request("sdk_init", R"({"logPath":")" + logs + R"(","cloudServer":{"serverHost":")" +
                                               testsupport::kUnresolvableHost + R"(","serverPort":443}})")),
              kInit);
    const std::string relayAgent =
        R"({"address":"nas1","zvlinkAgent":true,"nasToken":"secret-token","nasPublicRsa":"secret-key"})";
    EXPECT_EQ(parse(host.ask(request("sdk_start_agent", relayAgent)))["agentId"], 1);
    std::string msg;
    EXPECT_TRUE(host.proc().waitErr([&](const std::string &err) {
        for (const auto &m : messages(err)) {
            Json::Value v = parse(m);
            if (v["data"]["eventCode"] == -2) {
                msg = v["data"]["param"]["msg"].asString();
                return true;
            }
        }
        return false;
    })) << host.proc().err();
    const std::string expected =
        "DNS resolution failed: " + testsupport::kUnresolvableHost + " 443 failed: no such file or directory";
    EXPECT_EQ(msg, expected);
    EXPECT_TRUE(testsupport::waitFor([&] {
        for (const auto &name : testsupport::listing(logs)) {
            if (testsupport::readFile(logs + "/" + name).find(expected) != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << "the log names the failure";
    EXPECT_EQ(host.finish(), 0);
    expectOnlyProtocol(host);
    for (const auto &name : testsupport::listing(logs)) {
        EXPECT_EQ(testsupport::readFile(logs + "/" + name).find("Unknown system error"), std::string::npos);
    }
}

TEST(AgentHostRealSdk, FailedInitDoesNotSwallowTheNextOne) {
    // After a failed init the next one is read and applied: its log folder
    // gets a file.
    HostSession host(kHost);
    const std::string logs = host.dir().file("logs");
    EXPECT_EQ(host.ask(request("sdk_init", R"({"cloudServer":{"serverHost":"127.0.0.1","serverPort":9}})")),
              R"({"command":"sdk_init","message":"SDK initialization failed","result":-1,"type":"reply"})");
    EXPECT_EQ(host.ask(request("sdk_init", initParams(logs))), kInit);
    EXPECT_TRUE(testsupport::waitFor([&] { return !testsupport::listing(logs).empty(); }));
    EXPECT_EQ(host.finish(), 0);
}

TEST(AgentHostRealSdk, ConsoleLoggingStaysOffStandardOutput) {
    HostSession host(kHost);
    EXPECT_EQ(host.ask(request("sdk_init",
                               initParams(host.dir().file("logs"), R"(,"logConsole":true,"logLev":0)"))),
              kInit);
    Json::Value started = parse(host.ask(request("sdk_start_agent", agentParams())));
    EXPECT_EQ(started["agentId"], 1);
    EXPECT_EQ(parse(host.ask(request("sdk_stop_agent", R"({"agentId":1})")))["result"], 0);
    EXPECT_EQ(host.finish(), 0);
    for (const auto &m : messages(host.proc().out())) {
        Json::Value v = parse(m);
        EXPECT_TRUE(v["type"] == "reply" || v["event_type"] == "qos") << m;
    }
}

TEST(AgentHostRealSdk, EveryWayOutExitsWithZero) {
    enum class Way { EndOfInput, Exit, Term, ClosedOutput };
    for (Way way : {Way::EndOfInput, Way::Exit, Way::Term, Way::ClosedOutput}) {
        SCOPED_TRACE(static_cast<int>(way));
        HostSession host(kHost);
        EXPECT_EQ(host.ask(request("sdk_init", initParams(host.dir().file("logs")))), kInit);
        EXPECT_EQ(parse(host.ask(request("sdk_start_agent", agentParams())))["agentId"], 1);
        switch (way) {
        case Way::EndOfInput:
            host.proc().closeStdin();
            break;
        case Way::Exit:
            host.line(request("sdk_exit"));
            break;
        case Way::Term:
            host.proc().signal(SIGTERM);
            break;
        case Way::ClosedOutput:
            host.proc().closeStdout();
            host.line(request("sdk_version"));
            break;
        }
        EXPECT_EQ(host.proc().exitCode(), 0);
        if (way != Way::ClosedOutput) {
            expectOnlyProtocol(host);
        }
    }
}

#endif // ZV_AGENTHOST
