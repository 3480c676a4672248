// The agent side of bench/link_fallback_netns.sh: how fast a dead link is
// left and a restored one taken again.
//
//   link_fallback_agent local NAS_IP PORT NAS_NETNS ROUNDS
//       a LAN agent to NAS_IP:PORT; per round an nftables drop rule in
//       NAS_NETNS: ms until link 1 is withdrawn (event 6), then the rule
//       removed: ms until the first request is served over link 1 again.
//   link_fallback_agent p2p RELAY_HOSTPORT CA_FILE PLAIN_PORT ROUNDS
//       a relay agent with a fake P2P link whose requests reach
//       127.0.0.1:PLAIN_PORT; per round link 4 is offered and chosen, its
//       connection dropped: ms until the first request is served over the relay.
//
// Prints "<figure>_ms=<v1>,<v2>,..." lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeP2PLink.h"
#include "Network/SSLInitor.h"
#include "Util/Spdlogger.h"
#include "httpproxy/HttpForwardMgr.h"
#include "httpproxy/HttpProxyEventMgr.h"
#include "httpproxy/HttpProxyServiceImp.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool waitUntil(const std::function<bool()> &pred, int seconds = 20) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// One GET through the proxy on a fresh connection; the whole reply.
std::string get(int port, const std::string &path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
                reply.append(buf, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return reply;
}

void print(const char *name, const std::vector<double> &values) {
    std::printf("%s_ms=", name);
    for (size_t i = 0; i < values.size(); ++i) {
        std::printf("%s%.0f", i ? "," : "", values[i]);
    }
    std::printf("\n");
    std::fflush(stdout);
}

int local(const std::string &nasIp, int port, const std::string &nasNs, int rounds) {
    auto service = std::make_shared<ZVN::HttpProxyServiceImp>();
    service->init();
    ZVN::AgentConfig config;
    config.linkType = ZVLINK_LOCAL;
    config.vlanHost = nasIp;
    config.vlanPort = port;
    if (service->startAgent(config) < 0 ||
        !waitUntil([&] { return service->getLinkType() == ZVLINK_LOCAL; })) {
        std::fprintf(stderr, "link 1 never taken\n");
        return 1;
    }
    const std::string nft = "ip netns exec " + nasNs + " nft ";
    std::vector<double> withdraw, restore;
    const std::string drop = "'add table inet zvbench; add chain inet zvbench in { type filter hook input "
                             "priority 0; }; add rule inet zvbench in tcp dport " +
                             std::to_string(port) + " drop'";
    for (int r = 0; r < rounds; ++r) {
        // Each figure is timed from the moment the rule change is in place.
        if (std::system((nft + drop).c_str()) != 0) {
            return 1;
        }
        auto t = Clock::now();
        if (!waitUntil([&] { return service->getLinkType() == ZVLINK_NONE; })) {
            std::fprintf(stderr, "link 1 not withdrawn\n");
            return 1;
        }
        withdraw.push_back(msSince(t));
        if (std::system((nft + "delete table inet zvbench").c_str()) != 0) {
            return 1;
        }
        t = Clock::now();
        if (!waitUntil(
                [&] { return get(service->getAgentPort(), "/small.txt").rfind("HTTP/1.1 200", 0) == 0; })) {
            std::fprintf(stderr, "link 1 not back\n");
            return 1;
        }
        restore.push_back(msSince(t));
    }
    print("local_withdraw", withdraw);
    print("local_first_request", restore);
    service->stopAgent();
    return 0;
}

int p2p(const std::string &relay, const std::string &ca, int plainPort, int rounds) {
    if (!toolkit::SSL_Initor::Instance().trustCertificate(ca, false)) {
        std::fprintf(stderr, "cannot trust %s\n", ca.c_str());
        return 1;
    }
    std::atomic<bool> started{false};
    ZVN::HttpProxyEventMgr::getInstance().regAgentEventCallback([&](int, int code, const std::string &) {
        // "input address err": the forward manager has made its tasks.
        started = started || code == -1;
    });
    auto service = std::make_shared<ZVN::HttpProxyServiceImp>();
    service->init();
    ZVN::AgentConfig config;
    config.linkType = -1; // the relay host is set here, no cloud is asked
    if (service->startAgent(config) < 0 || !waitUntil([&] { return started.load(); })) {
        return 1;
    }
    auto mgr = service->forwardMgr();
    mgr->setLinkHost(ZVLINK_RELAY, relay);
    {
        std::lock_guard<std::mutex> lock(service->context_mutex);
        service->access_config.p2p_sdk_config.p2p_link_strategy = 1;
        service->link_info.authKey = proxytest::sealAuthKey("bench-key");
    }
    const std::string nas = "127.0.0.1:" + std::to_string(plainPort);
    mgr->setP2PClientMaker([nas](const std::weak_ptr<ZVN::ZVUDPConnection> &, const std::string &tag,
                                 const std::string &,
                                 const std::weak_ptr<ZVN::ZVLinkStatisticsInterface> &stats,
                                 const std::weak_ptr<ZVN::HttpProxyContext> &context,
                                 const toolkit::EventPoller::Ptr &poller) {
        return std::make_shared<ZVN::HttpProxyClientImp>(ZVLINK_P2P, tag, nas, false, stats, context, poller);
    });
    const int port = service->getAgentPort();
    std::vector<double> fallback;
    for (int r = 0; r < rounds; ++r) {
        // A network change each round, so that the switch limit does not
        // keep the relay.
        service->onNetworkChange(1);
        auto con = std::make_shared<proxytest::FakeQuicConnection>();
        if (!mgr->setQuicConnect(con)) {
            return 1;
        }
        mgr->onAuth(ZVN::P2P_AUTH_SUCCEED);
        if (!waitUntil([&] { return service->getLinkType() == ZVLINK_P2P; }) ||
            get(port, "/whoami").find("http://" + nas) == std::string::npos) {
            std::fprintf(stderr, "link 4 not serving\n");
            return 1;
        }
        auto t = Clock::now();
        con.reset();
        if (!waitUntil([&] { return get(port, "/whoami").find("https://" + relay) != std::string::npos; })) {
            std::fprintf(stderr, "the relay did not serve\n");
            return 1;
        }
        fallback.push_back(msSince(t));
        waitUntil([&] { return service->getLinkType() != ZVLINK_P2P; });
    }
    print("p2p_fallback", fallback);
    service->stopAgent();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Logs at warning level into the folder the environment names.
    if (const char *dir = getenv("ZV_BENCH_LOG_DIR")) {
        toolkit::Spdlogger::Instance().enabledFileLog(3, std::string(dir) + "/");
    }
    // Run once briefly by the test command like the benchmark programs.
    if (argc >= 2 && std::string(argv[1]).rfind("--benchmark", 0) == 0) {
        std::printf("link_fallback_agent: run by bench/link_fallback_netns.sh\n");
        return 0;
    }
    if (argc == 6 && std::string(argv[1]) == "local") {
        return local(argv[2], std::stoi(argv[3]), argv[4], std::stoi(argv[5]));
    }
    if (argc == 6 && std::string(argv[1]) == "p2p") {
        return p2p(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
    }
    std::fprintf(
        stderr,
        "usage: %s local NAS_IP PORT NAS_NETNS ROUNDS | p2p RELAY_HOSTPORT CA_FILE PLAIN_PORT ROUNDS\n",
        argv[0]);
    return 2;
}
