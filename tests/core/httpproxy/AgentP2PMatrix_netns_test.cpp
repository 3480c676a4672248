// The whole agent across the NAT matrix: the agent host program in the
// "app" home, a NAS host (the transfer service, nginx as its HTTP port) in
// the "nas" home, and on the open host the services of the internet: the
// cloud double, the gateway double (signalling) and a relay (nginx with the
// NAS's files, passing the cloud's paths on). The agent starts as a user
// starts it, learns start type 1 from the link information, punches through
// the gateway and takes link 4 when the punch works; it stays on the relay
// when it cannot.
//
// ZV_AGENT_ATTEMPTS (default 1) agents are started one after the other per
// pair; ZV_AGENT_REPORT names a file that gets one line per attempt (the
// benchmark bench/p2p_agent_link.sh reads it); ZV_AGENT_LOG names a file
// that gets the SDK log when the test ends; ZV_AGENT_DETECT_TIMEOUT_MS the
// gateway's NAT detection time-out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "HostSession.h"
#include "GatewayPeer.h"
#include "NasHost.h"
#include "ChildProcess.h"
#include "NatMatrix.h"
#include "NginxServer.h"
#include "PipedProcess.h"
#include "ProcessSampler.h"
#include "PythonPeer.h"
#include "StunServer.h"
#include "TestCA.h"
#include "TestSupport.h"

#ifdef ZV_AGENTHOST

using testsupport::NasHost;
using testsupport::NatMatrix;
using testsupport::NginxServer;
using testsupport::PythonPeer;
using testsupport::StunServer;
using Host = NatMatrix::Host;
using K = NatMatrix::NatKind;
using namespace std::chrono_literals;

const bool g_nas_child = NasHost::registerChild();

namespace {

constexpr int kCoturnPort = 5478;
constexpr size_t kBigSize = 256u * 1024 * 1024;
constexpr const char *kPeerKey = "0123456789abcdef";
constexpr const char *kLinkKey = "matrix-link-key";
constexpr const char *kNasId = "nas-0001";
constexpr auto kLinkWait = 60s;

std::string compact(const Json::Value &v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

// ZV_AGENT_DETECT_TIMEOUT_MS sets the gateway's "p2p_nat_detect_total_timeout"
// (absent: the gateway's default, which the benchmark also uses unless told otherwise).
std::string detectTimeout() {
    const char *v = ::getenv("ZV_AGENT_DETECT_TIMEOUT_MS");
    return v && *v ? "\"p2p_nat_detect_total_timeout\":" + std::to_string(std::atoi(v)) + "," : std::string();
}

// The agent host program inside a home, driven by request lines.
class Agent {
public:
    Agent(NatMatrix &matrix, Host host, const std::string &caFile)
        : m_proc(matrix.argvIn(host, {ZV_AGENTHOST}), {"SSL_CERT_FILE=" + caFile}) {}

    Json::Value ask(const std::string &command, const Json::Value &params = Json::Value()) {
        using agenthosttest::replies;
        const size_t before = replies(m_proc.out()).size();
        EXPECT_TRUE(
            m_proc.write(agenthosttest::request(command, params.isNull() ? "" : compact(params)) + "\n"));
        std::vector<std::string> got;
        // The predicate runs under the stream's lock: it reads its argument.
        m_proc.waitOut(
            [&](const std::string &out) {
                got = replies(out);
                return got.size() > before;
            },
            20s);
        if (got.size() <= before) {
            ADD_FAILURE() << "no reply to " << command << "; stderr: " << m_proc.err();
            return Json::Value();
        }
        return agenthosttest::parse(got[before]);
    }

    // Agent events (code, param) so far.
    std::vector<Json::Value> events() { return eventsOf(m_proc.err()); }
    static std::vector<Json::Value> eventsOf(const std::string &err) {
        std::vector<Json::Value> out;
        for (const auto &m : agenthosttest::messagesOfType(err, "event")) {
            out.push_back(agenthosttest::parse(m)["data"]);
        }
        return out;
    }
    // Waits for an agent event that want holds for; its index.
    // Events before index `from` are passed over.
    std::optional<size_t> waitEvent(const std::function<bool(const Json::Value &data)> &want,
                                    std::chrono::milliseconds timeout, size_t from = 0) {
        std::optional<size_t> found;
        m_proc.waitErr(
            [&](const std::string &err) {
                auto all = eventsOf(err);
                for (size_t i = from; i < all.size(); ++i) {
                    if (want(all[i])) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
    std::string err() const { return m_proc.err(); }
    pid_t pid() const { return m_proc.pid(); }
    // sdk_exit has no reply: the host releases the SDK and ends.
    int finish() {
        EXPECT_TRUE(m_proc.write(agenthosttest::request("sdk_exit") + "\n"));
        m_proc.closeStdin();
        return m_proc.exitCode();
    }

private:
    testsupport::PipedProcess m_proc;
};

bool isLink(const Json::Value &data, int type) {
    return data["eventCode"].asInt() == 6 && data["param"]["type"].asInt() == type;
}

// Milliseconds since midnight of a log line "[+00:00 HH:MM:SS mmm] ...".
std::optional<int64_t> lineMs(const std::string &line) {
    static const std::regex re(R"(^\[\S+ (\d\d):(\d\d):(\d\d) (\d\d\d)\])");
    std::smatch m;
    if (!std::regex_search(line, m, re)) {
        return std::nullopt;
    }
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
}

// The services of the internet and the NAS; the agent host started by
// startAgent().
class AgentLab {
public:
    explicit AgentLab(bool sharedLan = false) : matrix(sharedLan) {}

    // Everything but the agent, with the NAS host at nasAt.
    void setUp(Host nasAt, K app, K nas) {
        ASSERT_TRUE(matrix.ok());
        ASSERT_TRUE(matrix.setDistance(true));
        ASSERT_TRUE(matrix.setNat(Host::NatA, app));
        ASSERT_TRUE(matrix.setNat(Host::NatB, nas));
        for (const char *name : {"cloud.test", "gateway.test", "nas1.relay.test"}) {
            matrix.addName(name, NatMatrix::kOpenIp);
        }
        // From here on this thread and what it starts belong to the open host.
        ASSERT_TRUE(matrix.enterThread(Host::Open));

        cert = ca.issue("nas1.relay.test", {"cloud.test", "gateway.test", "nas1.relay.test"},
                        {NatMatrix::kOpenIp});
        std::filesystem::create_directories(sslDir());
        testsupport::writeFile(sslDir() + "/server.crt", testsupport::readFile(cert.chain));
        testsupport::writeFile(sslDir() + "/server.key", testsupport::readFile(cert.key));
        coturn = std::make_unique<StunServer>(
            StunServer::Kind::Coturn, std::vector<std::string>{NatMatrix::kStunIp1, NatMatrix::kStunIp2},
            kCoturnPort, matrix.ns(Host::Stun));

        auto made = testsupport::run("head -c " + std::to_string(kBigSize) + " /dev/urandom > " +
                                     dir.file("big.bin") + " && sha256sum < " + dir.file("big.bin"));
        ASSERT_EQ(made.status, 0);
        bigSha = made.output.substr(0, 64);

        auto &keys = gatewaytest::NasKeys::instance();
        cloud = std::make_unique<PythonPeer>("cloud_peer.py",
                                             std::vector<std::string>{"--cert", cert.chain, "--key", cert.key,
                                                                      "--nas-key", keys.privatePath, "--host",
                                                                      NatMatrix::kOpenIp},
                                             "python3-cryptography");
        NginxServer::Options nasOptions;
        nasOptions.netns = matrix.ns(nasAt);
        nasOptions.serverExtra = zenvikToCloud();
        nasNginx = std::make_unique<NginxServer>(nasOptions);
        nasNginx->addFile("small.txt", "small file body\n");
        smallSha = testsupport::run("sha256sum < " + nasNginx->root() + "/small.txt").output.substr(0, 64);
        testsupport::run("ln -s " + dir.file("big.bin") + " " + nasNginx->root() + "/big.bin");

        NginxServer::Options relayOptions;
        relayOptions.certChain = cert.chain;
        relayOptions.key = cert.key;
        relayOptions.address = NatMatrix::kOpenIp;
        relayOptions.serverExtra = zenvikToCloud();
        relay = std::make_unique<NginxServer>(relayOptions);
        relay->addFile("small.txt", "small file body\n");
        testsupport::run("ln -s " + dir.file("big.bin") + " " + relay->root() + "/big.bin");

        gateway = std::make_unique<PythonPeer>(
            "gateway_peer.py",
            std::vector<std::string>{"--cert", cert.chain, "--key", cert.key, "--nas-key", keys.privatePath,
                                     "--account-key", gatewaytest::kAccountIdKey, "--nas-id", kNasId,
                                     "--host", NatMatrix::kOpenIp, "--advertise", "gateway.test"},
            "python3-cryptography python3-websockets");
        gw = gatewaytest::Peer{gateway.get(), true};
        gw.set("config",
               R"({"code":0,"server_time":)" + std::to_string(time(nullptr)) +
                   R"(,"data":{"p2p_config":{"p2p_sdk_config":{"p2p_start":1,"p2p_link_strategy":1,)"
                   R"("data_report_mute":1,"p2p_heart_fail_max":3,"p2p_heart_interval":2000,)"
                   R"("check_heart_timeout":5000},)"
                   R"("p2p_hole_punch_config":{)" +
                   detectTimeout() + R"("p2p_stun_url":")" + std::string(NatMatrix::kStunIp1) +
                   R"(","p2p_stun_port":)" + std::to_string(kCoturnPort) + "}}}}");

        Json::Value node;
        node["cmd"] = "set";
        node["path"] = "/api/p2p/v2/ta/nodeInfo/byAlias";
        node["reply"]["code"] = 200;
        node["reply"]["msg"] = "ok";
        node["reply"]["data"]["alias"] = "nas1";
        node["reply"]["data"]["relayDomain"] = "relay.test:" + std::to_string(relay->port());
        cloud->control(compact(node));
        Json::Value tunnel;
        tunnel["cmd"] = "tunnel";
        tunnel["peerKey"] = kPeerKey;
        tunnel["key"] = kLinkKey;
        tunnel["httpPort"] = nasNginx->port();
        auto &zv = tunnel["data"]["zvP2pConfig"];
        zv["startType"] = 1;
        zv["p2pId"] = kNasId;
        zv["authKey"] = keys.publicPkcs1;
        zv["signalServerHost"] = "gateway.test";
        zv["signalServerPort"] = gw.port();
        cloud->control(compact(tunnel));

        NasHost::Settings s;
        s.nasId = kNasId;
        s.gatewayHost = "gateway.test";
        s.gatewayPort = gw.port();
        s.gatewayPublicKey = keys.publicPkcs1;
        s.accountKey = gatewaytest::kAccountIdKey;
        s.linkKey = kLinkKey;
        s.caFile = ca.caCert();
        s.certChain = cert.chain;
        s.certKey = cert.key;
        s.httpPort = nasNginx->port();
        s.stunHost = NatMatrix::kStunIp1;
        s.stunPort = kCoturnPort;
        s.ipv4 = hostIp(nasAt);
        nasHost = std::make_unique<NasHost>(matrix, nasAt, s, dir.file("nas-host.log"));
        ASSERT_TRUE(nasHost->ready()) << nasHost->log();
        // Logged in to the gateway: an app's signalling reaches it.
        ASSERT_TRUE(testsupport::waitFor([&] { return !gw.of("ws").empty(); }, gatewaytest::kWait))
            << nasHost->log();
    }

    // Starts the agent host in the app's home and agent nas1 in it.
    void startAgent() {
        agent = std::make_unique<Agent>(matrix, Host::App, ca.caCert());
        Json::Value init;
        init["logPath"] = logDir();
        init["logLev"] = 1;
        init["logConsole"] = false;
        init["sslDir"] = sslDir();
        init["cloudServer"]["serverHost"] = "cloud.test:" + std::to_string(cloud->port("https"));
        init["cloudServer"]["serverPort"] = cloud->port("https");
        init["accountIdKey"] = gatewaytest::kAccountIdKey;
        init["peerKey"] = kPeerKey;
        ASSERT_EQ(agent->ask("sdk_init", init)["result"].asInt(), 0) << agent->err();
        startOne();
    }

    // One more agent nas1 in the running host (after stopOne).
    void startOne() {
        Json::Value start;
        start["address"] = "nas1";
        start["nasToken"] = "matrix-nas-token";
        start["nasPublicRsa"] = "matrix-nas-rsa";
        auto reply = agent->ask("sdk_start_agent", start);
        ASSERT_GE(reply["result"].asInt(), 0) << compact(reply);
        agentId = reply["agentId"].asInt();
        Json::Value id;
        id["agentId"] = agentId;
        proxyPort = agent->ask("sdk_get_agent_port", id)["port"].asInt();
        ASSERT_GT(proxyPort, 0);
    }
    void stopOne() {
        Json::Value id;
        id["agentId"] = agentId;
        EXPECT_EQ(agent->ask("sdk_stop_agent", id)["result"].asInt(), 0);
    }

    // curl in the app's home through the proxy: "<status> <sha256>".
    std::string fetch(const std::string &path, const std::string &extra = "") {
        auto r = matrix.exec(Host::App, "curl -s --max-time 120 " + extra +
                                            " -o /dev/stdout -w '%{stderr}%{http_code}' http://127.0.0.1:" +
                                            std::to_string(proxyPort) + path + " 2>" + dir.file("code") +
                                            " | sha256sum");
        return testsupport::readFile(dir.file("code")) + " " + r.output.substr(0, 64);
    }

    // The hole reports that reached the gateway's data centre.
    std::vector<Json::Value> holeReports() {
        std::vector<Json::Value> out;
        for (const auto &r : gw.of("events")) {
            for (const auto &e : r["body"]["events"]) {
                if (e["event_type"].asString() == "zv_agent_p_hole") {
                    out.push_back(e["data"]);
                }
            }
        }
        return out;
    }

    // Waits for event 6 of this type from the current agent, among the
    // events from index `from` on.
    bool waitLink(int type, std::chrono::milliseconds timeout, size_t from = 0) {
        const int id = agentId;
        return agent
            ->waitEvent([&](const Json::Value &d) { return d["agentId"].asInt() == id && isLink(d, type); },
                        timeout, from)
            .has_value();
    }
    // The next hole report after the first `before` ones, or null; small
    // files are fetched through the proxy meanwhile (each must arrive).
    Json::Value waitHoleReport(size_t before, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            EXPECT_EQ(fetch("/small.txt"), "200 " + smallSha);
            auto all = holeReports();
            if (all.size() > before) {
                return all[before];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return Json::Value();
    }
    int linkType() {
        Json::Value id;
        id["agentId"] = agentId;
        return agent->ask("sdk_get_link_type", id)["linkType"].asInt();
    }

    // The SDK's log lines so far.
    std::string sdkLog() { return testsupport::run("cat " + logDir() + "/*.log 2>/dev/null").output; }

    // The SDK log's warnings and errors, the last lines, for failure messages.
    std::string sdkNotes() {
        return testsupport::run("cat " + logDir() + "/*.log 2>/dev/null | grep -E '\\[[WE]\\]' | tail -120")
            .output;
    }

    // Time to link of the agent's last punch: from its connect call to the
    // link's authentication, read from the SDK log.
    std::optional<int64_t> timeToLink() {
        // -1: not seen (after the last connect).
        int64_t start = -1;
        int64_t auth = -1;
        std::istringstream in(sdkLog());
        for (std::string line; std::getline(in, line);) {
            if (line.find("start P2P Connect:") != std::string::npos) {
                start = lineMs(line).value_or(-1);
                auth = -1;
            } else if (line.find("P2P onAuth:1") != std::string::npos && start >= 0 && auth < 0) {
                auth = lineMs(line).value_or(-1);
            }
        }
        if (start < 0 || auth < 0) {
            return std::nullopt;
        }
        // Across midnight the clock starts again from 0.
        return auth - start + (auth < start ? 86400000 : 0);
    }

    // The relay and the NAS pass the cloud's paths on (heartbeats, reports).
    std::string zenvikToCloud() {
        return "    location /zenvik/ { proxy_set_header Host $http_host; proxy_pass https://" +
               std::string(NatMatrix::kOpenIp) + ":" + std::to_string(cloud->port("https")) + "; }\n";
    }

    static std::string hostIp(Host host) {
        switch (host) {
        case Host::Open:
            return NatMatrix::kOpenIp;
        case Host::Lan2:
            return NatMatrix::kLan2Ip;
        default:
            return NatMatrix::kNasIp;
        }
    }
    std::string sslDir() { return dir.file("ssl"); }
    std::string logDir() { return dir.file("sdk"); }

    NatMatrix matrix;
    testsupport::TempDir dir{"zvagentmatrix"};
    testsupport::TestCA ca{"Agent Matrix CA"};
    testsupport::TestCA::Cert cert;
    std::unique_ptr<StunServer> coturn;
    std::unique_ptr<NginxServer> nasNginx;
    std::unique_ptr<NginxServer> relay;
    std::unique_ptr<PythonPeer> cloud;
    std::unique_ptr<PythonPeer> gateway;
    gatewaytest::Peer gw{nullptr, true};
    std::unique_ptr<NasHost> nasHost;
    std::unique_ptr<Agent> agent;
    std::string bigSha;
    std::string smallSha;
    int agentId = 0;
    int proxyPort = 0;
};

// Fails the test with an install hint for a peer that is missing.
bool peersInstalled() {
    return testsupport::haveTool("turnserver", "coturn") && NginxServer::available() &&
           testsupport::haveTool("curl", "curl");
}

struct Case {
    const char *name;
    K app, nas;
    Host nasAt;
    bool sharedLan;
    bool punchable;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<Case> cases() {
    const std::pair<const char *, K> kinds[] = {{"full", K::FullCone},
                                                {"restricted", K::Restricted},
                                                {"port", K::PortRestricted},
                                                {"sym", K::Symmetric}};
    std::vector<Case> out;
    static std::vector<std::string> names;
    names.reserve(20);
    for (const auto &a : kinds) {
        for (const auto &b : kinds) {
            names.push_back(std::string(a.first) + "_x_" + b.first);
            out.push_back({names.back().c_str(), a.second, b.second, Host::Nas, false,
                           !(a.second == K::Symmetric && b.second == K::Symmetric)});
        }
    }
    out.push_back({"sym_x_open", K::Symmetric, K::PortRestricted, Host::Open, false, true});
    out.push_back({"shared_lan", K::PortRestricted, K::PortRestricted, Host::Lan2, true, true});
    return out;
}

int attempts() {
    const char *v = ::getenv("ZV_AGENT_ATTEMPTS");
    return v ? std::max(1, std::atoi(v)) : 1;
}

class AgentMatrix : public ::testing::TestWithParam<Case> {};

// Punchable pairs take link 4 at the first attempt and carry 256 MiB over
// it; symmetric x symmetric stays on the relay and reports the time-out.
TEST_P(AgentMatrix, FirstAttempt) {
    ZV_NEEDS_ROOT();
    ASSERT_TRUE(peersInstalled());
    const Case c = GetParam();
    AgentLab lab(c.sharedLan);
    ASSERT_NO_FATAL_FAILURE(lab.setUp(c.nasAt, c.app, c.nas));
    std::ofstream report;
    if (const char *path = ::getenv("ZV_AGENT_REPORT")) {
        report.open(path, std::ios::app);
    }
    ASSERT_NO_FATAL_FAILURE(lab.startAgent());
    const int n = attempts();
    for (int attempt = 0; attempt < n; ++attempt) {
        size_t from = 0;
        if (attempt > 0) {
            lab.stopOne();
            from = lab.agent->events().size();
            ASSERT_NO_FATAL_FAILURE(lab.startOne());
        }
        const size_t reportsBefore = lab.holeReports().size();
        const uint64_t datagramsBefore =
            lab.matrix.udpFromLan(Host::NatA) + lab.matrix.udpFromLan(Host::NatB);
        testsupport::ProcessSampler sampler(lab.agent->pid());
        ASSERT_TRUE(lab.waitLink(2, 30s, from)) << lab.agent->err();
        // Datagrams leaving both homes until the attempt's outcome:
        // detection, keepalives, punching (with scans) and the QUIC set-up.
        uint64_t datagrams = 0;
        auto countDatagrams = [&] {
            datagrams =
                lab.matrix.udpFromLan(Host::NatA) + lab.matrix.udpFromLan(Host::NatB) - datagramsBefore;
        };
        std::ostringstream line;
        line << "pair=" << c.name << " attempt=" << attempt + 1;
        if (c.punchable) {
            ASSERT_TRUE(lab.waitLink(4, kLinkWait, from)) << lab.agent->err() << lab.sdkNotes();
            ASSERT_TRUE(testsupport::waitFor([&] { return lab.holeReports().size() > reportsBefore; }, 20s));
            // Only the first attempt's outcome is reported: punched at once.
            const auto hole = lab.holeReports().back();
            EXPECT_EQ(hole["zv_agent_flag"].asInt(), 1) << compact(hole);
            // The log reaches its file a little later than the event.
            std::optional<int64_t> ttl;
            EXPECT_TRUE(testsupport::waitFor([&] { return (ttl = lab.timeToLink()).has_value(); }, 10s));
            sampler.stop();
            countDatagrams();
            line << " linked=" << hole["zv_agent_flag"].asInt() << " link_ms=" << ttl.value_or(-1)
                 << " hole_ms=" << hole["zv_agent_hole_time"].asInt();
            if (attempt == 0) {
                EXPECT_EQ(lab.fetch("/big.bin"), "200 " + lab.bigSha);
                // Still link 4: the download went over it.
                EXPECT_EQ(lab.linkType(), 4);
            }
        } else {
            // The punch times out (8 s); requests go over the relay all along.
            const auto hole = lab.waitHoleReport(reportsBefore, kLinkWait);
            ASSERT_FALSE(hole.isNull()) << lab.sdkNotes();
            sampler.stop();
            countDatagrams();
            EXPECT_EQ(hole["zv_agent_flag"].asInt(), 0);
            EXPECT_EQ(hole["zv_agent_event"].asInt(), 2) << compact(hole);
            EXPECT_EQ(hole["zv_agent_errcode"].asString(), "p2p hole punch timeout.");
            const auto events = lab.agent->events();
            for (size_t i = from; i < events.size(); ++i) {
                EXPECT_FALSE(isLink(events[i], 4));
            }
            line << " linked=0";
        }
        if (!c.punchable) {
            // One local scan on one end, twenty sweeps of the other, answers
            // and detection (as the controller alone sends, about 4300).
            EXPECT_GT(datagrams, 3440u);
            EXPECT_LT(datagrams, 6000u);
        }
        line << " datagrams=" << datagrams << " peak_fds=" << sampler.peakDescriptors()
             << " cpu_s=" << sampler.cpuSeconds();
        if (report.is_open()) {
            report << line.str() << "\n";
            report.flush();
        }
    }
    EXPECT_EQ(lab.agent->finish(), 0);
    if (const char *keep = ::getenv("ZV_AGENT_LOG")) {
        testsupport::run("cat " + lab.logDir() + "/*.log > " + keep);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, AgentMatrix, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// One agent whose first punch cannot work: the report names why, no link 4
// is offered and the relay serves throughout.
struct FaultCase {
    const char *name;
    K app;
    bool signallingDown;
    int event;
    const char *text; // a regular expression
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class AgentMatrixFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AgentMatrixFault, ReportedAndServedOverTheRelay) {
    ZV_NEEDS_ROOT();
    ASSERT_TRUE(peersInstalled());
    const FaultCase c = GetParam();
    AgentLab lab;
    ASSERT_NO_FATAL_FAILURE(lab.setUp(Host::Nas, c.app, K::PortRestricted));
    if (c.signallingDown) {
        // The agent's gateway centre gets its access (the configuration
        // comes); then the gateway stops answering: the signalling client
        // never connects.
        lab.gw.cmd("fault",
                   {{"kind", "access"}, {"fault", "slow"}, {"delay", 60}, {"after", 1}, {"count", 1000}});
    }
    ASSERT_NO_FATAL_FAILURE(lab.startAgent());
    ASSERT_TRUE(lab.waitLink(2, 30s)) << lab.agent->err();
    const auto hole = lab.waitHoleReport(0, kLinkWait);
    ASSERT_FALSE(hole.isNull()) << lab.sdkNotes();
    EXPECT_EQ(hole["zv_agent_flag"].asInt(), 0);
    EXPECT_EQ(hole["zv_agent_event"].asInt(), c.event) << compact(hole);
    EXPECT_TRUE(std::regex_match(hole["zv_agent_errcode"].asString(), std::regex(c.text)))
        << compact(hole) << lab.sdkNotes();
    for (const auto &e : lab.agent->events()) {
        EXPECT_FALSE(isLink(e, 4));
    }
    EXPECT_EQ(lab.linkType(), 2);
    EXPECT_EQ(lab.agent->finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, AgentMatrixFault,
    ::testing::Values(
        FaultCase{"udp_blocked", K::UdpBlocked, false, 3, R"(udp blocking\|stun:198\.51\.100\.1)"},
        // Without a connection at the deadline, or with the signalling
        // client's own failure when one came during the attempt.
        FaultCase{"signalling_down", K::PortRestricted, true, 4,
                  R"(signaling disconnect\.|Signaling (request error|connect failed), reason:.+)"}),
    [](const auto &info) { return std::string(info.param.name); });

// The punched path dropped mid-download: link 4 is withdrawn, the relay
// serves new requests at once; once the path is back a new punch brings
// link 4 again.
TEST(AgentMatrixSwitch, PathDroppedMidDownloadAndBack) {
    ZV_NEEDS_ROOT();
    ASSERT_TRUE(peersInstalled());
    AgentLab lab;
    ASSERT_NO_FATAL_FAILURE(lab.setUp(Host::Nas, K::PortRestricted, K::PortRestricted));
    ASSERT_NO_FATAL_FAILURE(lab.startAgent());
    ASSERT_TRUE(lab.waitLink(4, kLinkWait)) << lab.sdkNotes();
    const size_t eventsBefore = lab.agent->events().size();

    // A slow download over link 4 (about 13 s at 20 MB/s).
    testsupport::ChildProcess download(
        lab.matrix.argvIn(Host::App, {"curl", "-s", "--limit-rate", "20M", "--max-time", "120", "-o",
                                      lab.dir.file("down.bin"), "-w", "%{http_code} %{size_download}\n",
                                      "http://127.0.0.1:" + std::to_string(lab.proxyPort) + "/big.bin"}),
        lab.dir.file("curl.log"));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return std::filesystem::exists(lab.dir.file("down.bin")) &&
                   std::filesystem::file_size(lab.dir.file("down.bin")) > 20u * 1024 * 1024;
        },
        20s));
    // The middle router drops UDP between the two homes.
    testsupport::writeFile(lab.dir.file("cut.nft"),
                           "table ip cut { chain fw { type filter hook forward priority filter - 1;\n"
                           "  ip saddr { 203.0.113.1, 203.0.113.2 } ip daddr { 203.0.113.1, 203.0.113.2 } "
                           "meta l4proto udp drop\n}\n}\n");
    const std::string cut = "nft -f " + lab.dir.file("cut.nft");
    auto cutDone = lab.matrix.exec(Host::Inet, cut + " 2>&1");
    ASSERT_EQ(cutDone.status, 0) << cutDone.output;
    const auto cutAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(lab.waitLink(2, 30s, eventsBefore)) << lab.sdkNotes();
    const auto withdrawnMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cutAt)
            .count();
    // New requests go over the relay at once.
    EXPECT_EQ(lab.linkType(), 2);
    EXPECT_EQ(lab.fetch("/small.txt", "--max-time 5"), "200 " + lab.smallSha);
    // The download over the dropped path ends instead of hanging.
    EXPECT_TRUE(testsupport::waitFor([&] { return !download.running(); }, 60s));
    const std::string got = download.log();
    if (got.rfind("200 " + std::to_string(kBigSize), 0) == 0) {
        EXPECT_EQ(testsupport::run("sha256sum < " + lab.dir.file("down.bin")).output.substr(0, 64),
                  lab.bigSha);
    }

    const size_t eventsAtRelay = lab.agent->events().size();
    ASSERT_EQ(lab.matrix.exec(Host::Inet, "nft delete table ip cut").status, 0);
    // The next connect comes 30000 ms after the link went.
    ASSERT_TRUE(lab.waitLink(4, 60s, eventsAtRelay)) << lab.sdkNotes();
    EXPECT_EQ(lab.fetch("/small.txt"), "200 " + lab.smallSha);
    EXPECT_EQ(lab.linkType(), 4);
    std::cout << "link 4 withdrawn " << withdrawnMs << " ms after the drop; the download ended with \""
              << got.substr(0, got.find('\n')) << "\" (status, bytes)" << std::endl;
    EXPECT_EQ(lab.agent->finish(), 0);
}

} // namespace

#endif // ZV_AGENTHOST
