// NAT-type detection across the closed NAT matrix: each NAT recipe is first
// checked with coturn's own discovery tool, then the detector runs from the
// home behind natA (or from the open host) against coturn and stund, three
// times each, every run on freshly applied rules and connection tracking.
//
// The detector runs in a child: this test program started again inside the
// host's namespace, with ZV_NAT_CHILD naming what to do.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "CoturnMatrix.h"
#include "LogCapture.h"
#include "NatMatrix.h"
#include "NatProbe.h"
#include "StunServer.h"
#include "TestSupport.h"

using testsupport::NatMatrix;
using testsupport::StunServer;

namespace {

constexpr const char *kChildEnv = "ZV_NAT_CHILD";
constexpr int kStundPort = 3478;
constexpr int kCoturnPort = 5478;

// --- child side ---

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

void print(const char *key, const std::string &value) {
    printf("%s=%s\n", key, value.c_str());
}

// "detect HOST PORT NETWORK RETRY": one detection.
// "dns NAME FALLBACK PORT": five detections with an unknown name.
// "remap HOST PORT NATNS": detect, drop natA's connection tracking, keepalive.
int runChild(const std::string &what) {
    auto w = words(what);
    testsupport::LogCapture logs;
    auto probe = NatProbe::create();
    if (!probe || w.size() < 4) {
        return 2;
    }
    if (w[0] == "detect") {
        probe->configure(stunSettings(w[1], std::stoi(w[2]), std::stoi(w[4])), w[3]);
        auto out = probe->detect(std::chrono::seconds(10));
        print("type", std::to_string(out.type));
        print("error", out.error);
        print("ms", std::to_string(out.elapsed_ms));
        print("map1", out.info.map_ip1 + ":" + std::to_string(out.info.map_port1));
        print("map2", out.info.map_ip2 + ":" + std::to_string(out.info.map_port2));
        return 0;
    }
    if (w[0] == "dns") {
        probe->configure(stunSettings(w[1], std::stoi(w[3]), 100, 5, w[2]), NatMatrix::kAppIp);
        std::string types;
        for (int i = 0; i < 5; ++i) {
            auto out = probe->detect(std::chrono::seconds(10));
            types += std::to_string(out.type) + (i == 0 ? "/" + out.error : "") + ",";
        }
        print("types", types);
        print("fallback", logs.contains("info", "Parse stun url:" + w[2]) ? "1" : "0");
        print("dnslog", logs.contains("error", "NAT_DNS_ERROR, ipv4 " + w[1]) ? "1" : "0");
        return 0;
    }
    if (w[0] == "remap") {
        probe->configure(stunSettings(w[1], std::stoi(w[2])), NatMatrix::kAppIp);
        auto out = probe->detect(std::chrono::seconds(10));
        print("type", std::to_string(out.type));
        probe->sync([&] { probe->detector()->keepAlive(); });
        bool steady = logs.waitFor("info", "Recv stun heartbeat, rtt:", std::chrono::seconds(5)) &&
                      !logs.contains("error", "map address changed");
        print("steady", steady ? "1" : "0");
        int rc = system(("ip netns exec " + w[3] + " conntrack -D -p udp >/dev/null 2>&1").c_str());
        print("conntrack", std::to_string(rc));
        probe->sync([&] { probe->detector()->keepAlive(); });
        print("changed",
              logs.waitFor("error", "Recv stun heartbeat, map address changed: ", std::chrono::seconds(5))
                  ? "1"
                  : "0");
        return 0;
    }
    return 2;
}

const bool g_child = testsupport::runAsChild(kChildEnv, runChild);

// --- test side ---

struct Kind {
    const char *name;
    bool open; // the open host instead of a NAT
    NatMatrix::NatKind nat;
    int type;
    const char *mapping;   // turnutils_natdiscovery -m verdict, "" when it gets no answer
    const char *filtering; // -f verdict
};

const Kind kKinds[] = {
    {"full_cone", false, NatMatrix::NatKind::FullCone, 3, "Endpoint Independent Mapping",
     "Endpoint Independent Filtering"},
    {"restricted", false, NatMatrix::NatKind::Restricted, 4, "Endpoint Independent Mapping",
     "Address Dependent Filtering"},
    {"port_restricted", false, NatMatrix::NatKind::PortRestricted, 5, "Endpoint Independent Mapping",
     "Address and Port Dependent Filtering"},
    {"symmetric", false, NatMatrix::NatKind::Symmetric, 6, "Address and Port Dependent Mapping",
     "Address and Port Dependent Filtering"},
    {"udp_blocked", false, NatMatrix::NatKind::UdpBlocked, 1, "", ""},
    {"open", true, NatMatrix::NatKind::PortRestricted, 2, "Endpoint Independent Mapping",
     "Endpoint Independent Filtering"},
};

void PrintTo(const Kind &kind, std::ostream *os) {
    *os << kind.name;
}

class NatMatrixDetect : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the NAT matrix is built from network namespaces";
        }
        ASSERT_TRUE(testsupport::haveTool("turnserver", "coturn"));
        ASSERT_TRUE(testsupport::haveTool("stund", "stun-server"));
        ASSERT_TRUE(testsupport::haveTool("turnutils_natdiscovery", "coturn"));
        m_matrix = std::make_unique<NatMatrix>();
        ASSERT_TRUE(m_matrix->ok());
        auto stunNs = m_matrix->ns(NatMatrix::Host::Stun);
        std::vector<std::string> ips = {NatMatrix::kStunIp1, NatMatrix::kStunIp2};
        m_coturn = std::make_unique<StunServer>(StunServer::Kind::Coturn, ips, kCoturnPort, stunNs);
        m_stund = std::make_unique<StunServer>(StunServer::Kind::Stund, ips, kStundPort, stunNs);
    }

    std::unique_ptr<NatMatrix> m_matrix;
    std::unique_ptr<StunServer> m_coturn;
    std::unique_ptr<StunServer> m_stund;
};

TEST_P(NatMatrixDetect, RecipeCheckedThenThreeRunsOnBothServers) {
    const Kind &kind = GetParam();
    auto host = kind.open ? NatMatrix::Host::Open : NatMatrix::Host::App;
    auto reset = [&] {
        if (!kind.open) {
            ASSERT_TRUE(m_matrix->setNat(NatMatrix::Host::NatA, kind.nat));
        }
    };
    // The recipe first, by an independent RFC 5780 client; filtering alone,
    // since an early probe to the other address fills a restricted filter.
    for (auto [opt, verdict] : {std::pair{"-m", kind.mapping}, std::pair{"-f", kind.filtering}}) {
        reset();
        auto r = m_matrix->exec(host, std::string("timeout 20 turnutils_natdiscovery ") + opt + " -p " +
                                          std::to_string(kCoturnPort) + " " + NatMatrix::kStunIp1 + " 2>&1");
        if (*verdict) {
            EXPECT_NE(r.output.find(std::string("NAT with ") + verdict + "!"), std::string::npos)
                << opt << ": " << r.output;
        } else {
            EXPECT_EQ(r.output.find("NAT with "), std::string::npos) << opt << ": " << r.output;
        }
    }

    std::string network = kind.open ? NatMatrix::kOpenIp : NatMatrix::kAppIp;
    // UDP blocked waits out every retransmission: shorter ones keep it brief.
    std::string retry = kind.type == 1 ? "20" : "100";
    for (int port : {kCoturnPort, kStundPort}) {
        for (int run = 0; run < 3; ++run) {
            reset();
            auto kv = m_matrix->child(host, kChildEnv,
                                      std::string("detect ") + NatMatrix::kStunIp1 + " " +
                                          std::to_string(port) + " " + network + " " + retry);
            std::string where =
                std::string(kind.name) + " port " + std::to_string(port) + " run " + std::to_string(run);
            EXPECT_EQ(kv["type"], std::to_string(kind.type)) << where << " error=" << kv["error"];
            if (kind.type >= 2) {
                EXPECT_EQ(kv["error"], "") << where;
                std::string wan = kind.open ? NatMatrix::kOpenIp : NatMatrix::kNatAWanIp;
                EXPECT_EQ(kv["map1"].substr(0, wan.size() + 1), wan + ":") << where;
                RecordProperty(std::string(kind.name) + "_" + std::to_string(port) + "_" +
                                   std::to_string(run) + "_ms",
                               kv["ms"]);
            } else {
                EXPECT_EQ(kv["error"], std::string("udp blocking|stun:") + NatMatrix::kStunIp1) << where;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NatMatrixDetect, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

class NatMatrixOnce : public CoturnMatrixTest {};

TEST_F(NatMatrixOnce, UnknownStunNameIsDnsErrorThenTheFallbackHostAfterThreeFailures) {
    // Only the home's own hosts file knows the built-in host.
    auto hosts = m_matrix->ns(NatMatrix::Host::App);
    testsupport::writeFile("/etc/netns/" + hosts + "/hosts", std::string("127.0.0.1 localhost\n") +
                                                                 NatMatrix::kStunIp1 +
                                                                 " stun.fallback.test\n");
    auto kv = m_matrix->child(NatMatrix::Host::App, kChildEnv,
                              "dns stun.unknown.test stun.fallback.test " + std::to_string(kCoturnPort));
    // Four lookups fail; the fifth goes to the fallback host.
    EXPECT_EQ(kv["types"], "0/dns error.,0,0,0,5,");
    EXPECT_EQ(kv["dnslog"], "1");
    EXPECT_EQ(kv["fallback"], "1");
}

TEST_F(NatMatrixOnce, RestrictedConeFiltersPerMappingSoASecondDetectionReadsItAgain) {
    // The P2P logic detects anew for every attempt, on a new socket, while
    // the NAT still remembers the addresses the last socket contacted (both
    // STUN addresses): the new mapping must not receive from them.
    ASSERT_TRUE(m_matrix->setNat(NatMatrix::Host::NatA, NatMatrix::NatKind::Restricted));
    for (int run = 0; run < 2; ++run) {
        auto kv = m_matrix->child(NatMatrix::Host::App, kChildEnv,
                                  std::string("detect ") + NatMatrix::kStunIp1 + " " +
                                      std::to_string(kCoturnPort) + " " + NatMatrix::kAppIp + " 100");
        EXPECT_EQ(kv["type"], "4") << "run " << run << " error=" << kv["error"];
    }
}

TEST_F(NatMatrixOnce, DroppedConntrackEntryShowsAsAChangedMapping) {
    ASSERT_TRUE(m_matrix->setNat(NatMatrix::Host::NatA, NatMatrix::NatKind::Symmetric));
    auto kv = m_matrix->child(NatMatrix::Host::App, kChildEnv,
                              std::string("remap ") + NatMatrix::kStunIp1 + " " +
                                  std::to_string(kCoturnPort) + " " + m_matrix->ns(NatMatrix::Host::NatA));
    EXPECT_EQ(kv["type"], "6");
    EXPECT_EQ(kv["steady"], "1");
    EXPECT_EQ(kv["conntrack"], "0");
    EXPECT_EQ(kv["changed"], "1");
}

} // namespace
