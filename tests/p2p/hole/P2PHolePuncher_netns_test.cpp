// Hole punching across the NAT matrix at controller level: each end's
// controller runs on a poller whose thread lives in that end's namespace,
// detects its NAT against coturn and punches as the two logics would ask.
// Every pair but symmetric x symmetric punches at the first attempt and both
// ends select the same path (a marker datagram crosses it both ways);
// symmetric x symmetric times out within its datagram bounds.
//
// ZV_PUNCH_ATTEMPTS sets the attempts per pair (default 2, one for
// symmetric x symmetric); ZV_PUNCH_REPORT names a file that gets one line of
// figures per attempt (the benchmark script reads it).
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "NatMatrix.h"
#include "ProcessSampler.h"
#include "PunchDriver.h"
#include "StunServer.h"
#include "Network/sockutil.h"
#include "Util/util.h"

using namespace punchdriver;
using testsupport::NatMatrix;
using testsupport::StunServer;

namespace {

constexpr int kCoturnPort = 5478;

enum class Topology { Pair, OpenNas, SharedLan };

struct Case {
    std::string name;
    Topology topology;
    NatMatrix::NatKind app;
    NatMatrix::NatKind nas;
    bool punchable;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

using K = NatMatrix::NatKind;

std::vector<Case> cases() {
    std::vector<Case> out;
    const std::pair<K, const char *> kinds[] = {{K::FullCone, "full"},
                                                {K::Restricted, "restricted"},
                                                {K::PortRestricted, "port"},
                                                {K::Symmetric, "sym"}};
    for (auto a : kinds) {
        for (auto n : kinds) {
            out.push_back({std::string(a.second) + "_x_" + n.second, Topology::Pair, a.first, n.first,
                           !(a.first == K::Symmetric && n.first == K::Symmetric)});
        }
    }
    out.push_back({"sym_x_open", Topology::OpenNas, K::Symmetric, K::PortRestricted, true});
    out.push_back({"shared_lan", Topology::SharedLan, K::PortRestricted, K::PortRestricted, true});
    return out;
}

int attemptsFor(const Case &c) {
    if (const char *v = std::getenv("ZV_PUNCH_ATTEMPTS")) {
        return std::max(1, std::atoi(v));
    }
    return c.punchable ? 2 : 1;
}

// Sends a marker on one end's path and reads it on the other's socket: it
// must come from the peer that end selected.
bool crosses(const Path &from, const Path &to, const std::string &marker) {
    auto dst = toolkit::SockUtil::make_sockaddr(from.remoteIp.c_str(), from.remotePort);
    if (::sendto(from.fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&dst),
                 toolkit::SockUtil::get_sock_len(reinterpret_cast<sockaddr *>(&dst))) < 0) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{to.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[2048];
        sockaddr_storage src{};
        socklen_t len = sizeof(src);
        ssize_t n =
            ::recvfrom(to.fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&src), &len);
        if (n == static_cast<ssize_t>(marker.size()) && std::string(buf, n) == marker) {
            return toolkit::SockUtil::inet_ntoa(reinterpret_cast<sockaddr *>(&src)) == to.remoteIp &&
                   toolkit::SockUtil::inet_port(reinterpret_cast<sockaddr *>(&src)) == to.remotePort;
        }
    }
    return false;
}

class PunchMatrix : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the NAT matrix is built from network namespaces";
        }
        ASSERT_TRUE(testsupport::haveTool("turnserver", "coturn"));
        matrix = std::make_unique<NatMatrix>(GetParam().topology == Topology::SharedLan);
        ASSERT_TRUE(matrix->ok());
        ASSERT_TRUE(matrix->setDistance(true));
        coturn = std::make_unique<StunServer>(
            StunServer::Kind::Coturn, std::vector<std::string>{NatMatrix::kStunIp1, NatMatrix::kStunIp2},
            kCoturnPort, matrix->ns(NatMatrix::Host::Stun));
        settings.p2p_stun_url = NatMatrix::kStunIp1;
        settings.p2p_stun_port = kCoturnPort;
    }

    // Fresh ends (new sockets, new detection), as each new session has.
    bool makeEnds(const Case &c) {
        app.reset();
        nas.reset();
        NatMatrix::Host appHost = NatMatrix::Host::App, nasHost = NatMatrix::Host::Nas;
        std::string appIp = NatMatrix::kAppIp, nasIp = NatMatrix::kNasIp;
        if (c.topology == Topology::OpenNas) {
            nasHost = NatMatrix::Host::Open;
            nasIp = NatMatrix::kOpenIp;
        } else if (c.topology == Topology::SharedLan) {
            nasHost = NatMatrix::Host::Lan2;
            nasIp = NatMatrix::kLan2Ip;
        }
        app = makeEnd("app-" + c.name, P2P_CLIENT_APP, appIp, settings,
                      [&] { return matrix->enterThread(appHost); });
        nas = makeEnd("nas-" + c.name, P2P_CLIENT_NAS, nasIp, settings,
                      [&] { return matrix->enterThread(nasHost); });
        if (!app || !nas) {
            return false;
        }
        for (auto *end : {app.get(), nas.get()}) {
            end->run([&] {
                end->ctl->setStunAddress(NatMatrix::kStunIp1, kCoturnPort, "", 0);
                end->ctl->startNatTraversal();
            });
        }
        for (auto *end : {app.get(), nas.get()}) {
            int r = end->events->waitAny({P2P_NAT_TRAVERSAL_COMPLETE_IPV4, P2P_NAT_TRAVERSAL_FAILED_IPV4},
                                         std::chrono::seconds(10));
            if (r != P2P_NAT_TRAVERSAL_COMPLETE_IPV4) {
                ADD_FAILURE() << end->id << ": NAT detection gave " << r;
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<NatMatrix> matrix;
    std::unique_ptr<StunServer> coturn;
    P2PAccessSettings settings;
    std::unique_ptr<PunchEnd> app, nas;
};

TEST_P(PunchMatrix, FirstAttemptAndOnePath) {
    const Case c = GetParam();
    ASSERT_TRUE(matrix->setNat(NatMatrix::Host::NatA, c.app));
    if (c.topology == Topology::Pair) {
        ASSERT_TRUE(matrix->setNat(NatMatrix::Host::NatB, c.nas));
    }
    std::ofstream report;
    if (const char *path = std::getenv("ZV_PUNCH_REPORT")) {
        report.open(path, std::ios::app);
    }
    const std::string key = toolkit::makeRandStr(32, false);
    int attempts = attemptsFor(c);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
        ASSERT_TRUE(makeEnds(c));
        auto lanDatagrams = [&] {
            return matrix->udpFromLan(NatMatrix::Host::NatA) + matrix->udpFromLan(NatMatrix::Host::NatB);
        };
        uint64_t datagramsBefore = lanDatagrams();
        uint64_t dropsBefore = matrix->distanceDrops();
        testsupport::ProcessSampler sampler(0, std::chrono::milliseconds(20));
        auto session = "session-" + std::to_string(attempt) + "-" + toolkit::makeRandStr(8);
        auto r = runAttempt(*app, *nas, session, key, settings);
        sampler.stop();
        const double cpu = sampler.cpuSeconds();
        uint64_t datagrams = lanDatagrams() - datagramsBefore;
        bool samePath = false;
        if (r.appPunched && r.nasPunched) {
            auto pa = selectedPath(*app, nas->id);
            auto pn = selectedPath(*nas, app->id);
            samePath = crosses(pa, pn, "zv-marker-app") && crosses(pn, pa, "zv-marker-nas");
            // The link's peer is the selected path's.
            auto want = toolkit::SockUtil::make_sockaddr(pa.remoteIp.c_str(), pa.remotePort);
            EXPECT_EQ(pa.socketId, toolkit::makeSockIdHex(reinterpret_cast<sockaddr *>(&want)));
        }
        if (report.is_open()) {
            report << "pair=" << c.name << " attempt=" << attempt + 1 << " punched=" << (samePath ? 1 : 0)
                   << " hole_ms=" << r.ms << " punch_ms=" << r.bothMs << " datagrams=" << datagrams
                   << " peak_fds=" << sampler.peakDescriptors() << " cpu_s=" << cpu << " nat=" << r.localNat
                   << ":" << r.remoteNat << "\n";
            report.flush();
        }
        if (c.punchable) {
            EXPECT_TRUE(r.appPunched) << c.name << " nat " << r.localNat << ":" << r.remoteNat;
            EXPECT_TRUE(r.nasPunched) << c.name;
            EXPECT_TRUE(samePath) << c.name;
        } else {
            EXPECT_TRUE(r.appTimedOut);
            EXPECT_FALSE(r.nasPunched);
            // One local scan (382 + a second round) on one end, twenty remote
            // sweeps of 172 on the other, answers and the direct requests.
            EXPECT_GT(datagrams, 3440u);
            EXPECT_LT(datagrams, 5000u);
            // The low-TTL scan died between the homes.
            EXPECT_GE(matrix->distanceDrops() - dropsBefore, 380u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, PunchMatrix, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

} // namespace
