// The local proxy between curl (the desktop client) and nginx (the NAS), over
// the local link (plain TCP) and the relay link (TLS to nas1.localhost with a
// test CA, the name checked), with the relay host learnt from the cloud
// double's NAS information.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "NginxServer.h"
#include "FakeP2PLink.h"
#include "ProxyRig.h"
#include "PythonPeer.h"
#include "QuicLink.h"
#include "StunServer.h"
#include "GatewayPeer.h"
#include "api/P2PSignaling.h"
#include "httpproxy/HttpProxyServiceP2P.h"
#include "transport/server/TransferP2PLogicAdapter.h"
#include "transport/server/TransferServiceImpl.h"
#include "ScriptedServer.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "interface/Config.h"
#include <json/json.h>
#include "Network/SSLInitor.h"
#include "Network/TcpServer.h"
#include "Poller/EventPoller.h"
#include "httpproxy/HttpProxy.h"

using namespace proxytest;
using testsupport::NginxServer;
using testsupport::run;

namespace {

constexpr size_t kBigSize = 64 * 1024 * 1024;

struct Lab {
    testsupport::TempDir dir{"zvproxylab"};
    testsupport::TestCA ca{"Proxy Test CA"};
    std::unique_ptr<testsupport::ChildProcess> ws;
    std::unique_ptr<NginxServer> plain;
    std::unique_ptr<NginxServer> tls;
    std::unique_ptr<testsupport::PythonPeer> cloud;
    std::string bigSha;
    testsupport::TestCA::Cert tlsCert;
    int wsPort = 0;

    Lab() {
        auto cert =
            ca.issue("nas1.localhost", {"nas1.localhost", "nas2.localhost", "localhost"}, {"127.0.0.1"});
        if (!toolkit::SSL_Initor::Instance().trustCertificate(ca.caCert(), false)) {
            throw std::runtime_error("cannot trust the test CA");
        }
        wsPort = testsupport::freePort();
        ws = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", std::string(ZV_TESTS_DIR) + "/peers/ws_server.py",
                                     "--port", std::to_string(wsPort)},
            dir.file("ws.log"));
        if (!ws->waitForLog("listening on")) {
            throw std::runtime_error("ws_server.py did not start (needs python3-websockets): " + ws->log());
        }
        auto key = run("openssl genrsa -out " + dir.file("nas.key") + " 2048 2>/dev/null && echo ok");
        if (key.output.find("ok") == std::string::npos) {
            throw std::runtime_error("openssl cannot make a key");
        }
        auto cloudCert = ca.issue("localhost", {"localhost"}, {"127.0.0.1"});
        cloud = std::make_unique<testsupport::PythonPeer>(
            "cloud_peer.py",
            std::vector<std::string>{"--cert", cloudCert.chain, "--key", cloudCert.key, "--nas-key",
                                     dir.file("nas.key")},
            "python3-cryptography");
        plain = std::make_unique<NginxServer>(options("plain", "", ""));
        tlsCert = cert;
        tls = std::make_unique<NginxServer>(options("tls", cert.chain, cert.key));
        auto made = run("head -c " + std::to_string(kBigSize) + " /dev/urandom > " + dir.file("big.bin") +
                        " && sha256sum < " + dir.file("big.bin"));
        bigSha = made.output.substr(0, 64);
        for (auto *n : {plain.get(), tls.get()}) {
            fill(*n);
        }
    }

    // The files every test may ask for; also for a front made anew.
    void fill(NginxServer &n) {
        n.addFile("small.txt", "small file body\n");
        n.addFile("gz/text.txt", std::string(5000, 'g'));
        run("mkdir -p " + n.root() + "/dav && chmod 777 " + n.root() + "/dav");
        run("ln -s " + dir.file("big.bin") + " " + n.root() + "/big.bin && mkdir -p " + n.root() +
            "/slow && ln -s " + dir.file("big.bin") + " " + n.root() + "/slow/big.bin");
    }

    NginxServer::Options options(const std::string &name, const std::string &chain, const std::string &key) {
        NginxServer::Options o;
        o.certChain = chain;
        o.key = key;
        (void)name;
        // /whoami answers with the request line as nginx read it, the agent
        // header and the connection's number.
        o.serverExtra = std::string("    client_max_body_size 0;\n") +
                        "    location = /whoami { default_type text/plain; "
                        "return 200 \"$request|$http_zv_sdk_agent|$connection\\n\"; }\n"
                        "    location /dav/ { dav_methods PUT; create_full_put_path on; }\n"
                        "    location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
                        "    location = /nocontent { return 204; }\n"
                        "    location /slow/ { limit_rate 200k; }\n"
                        // The NAS passes the cloud's paths on (heartbeats, reports).
                        "    location /zenvik/ { proxy_set_header Host $http_host; "
                        "proxy_pass https://127.0.0.1:" +
                        std::to_string(cloud->port("https")) +
                        "; }\n"
                        "    location = /move { add_header Redirect_source zvlink; "
                        "return 302 https://nas2.localhost:$server_port/landed?a=1; }\n"
                        "    location = /foreign { add_header Redirect_source zvlink; "
                        "return 302 https://nas2.evil.localhost:$server_port/x; }\n"
                        "    location = /self { return 302 https://nas1.localhost:$server_port/self2?q=1; }\n"
                        "    location /ws/ { proxy_pass http://127.0.0.1:" +
                        std::to_string(wsPort) +
                        "/; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; "
                        "proxy_set_header Connection \"upgrade\"; }\n";
        return o;
    }
};

Lab *g_lab = nullptr;
std::string g_error;

// The relay agent of alias nas1, its relay domain "localhost:<TLS port>".
struct RelayAgent {
    Events events;
    std::unique_ptr<Rig> rig;
    explicit RelayAgent(Lab &lab,
                        const std::function<void(ZVN::HttpProxyServiceImp &)> &beforeInit = nullptr) {
        std::string set =
            "{\"cmd\":\"set\",\"path\":\"/api/p2p/v2/ta/nodeInfo/byAlias\",\"reply\":{\"code\":200,"
            "\"msg\":\"ok\",\"data\":{\"alias\":\"nas1\",\"relayDomain\":\"localhost:" +
            std::to_string(lab.tls->port()) +
            "\",\"netInfo\":{\"httpPort\":" + std::to_string(lab.plain->port()) + "}}}}";
        lab.cloud->control(set);
        // No link information (refused, next try after 60 s): the agent keeps
        // the thresholds and keys the test sets and starts no relay tunnel.
        lab.cloud->control("{\"cmd\":\"set\",\"path\":\"/zenvik/v1/connect/zvlink/p2pinfo\",\"reply\":"
                           "{\"code\":500,\"msg\":\"no link information\"}}");
        p2sp::Config::Instance().setServer("127.0.0.1:" + std::to_string(lab.cloud->port("https")),
                                           lab.cloud->port("https"));
        ZVN::AgentConfig config;
        EXPECT_TRUE(ZVN::AgentConfig::configParse(
            "{\"address\":\"nas1\",\"nasToken\":\"token-1\",\"nasPublicRsa\":\"rsa-1\"}", config));
        rig = std::make_unique<Rig>(config, ZVLINK_NONE, beforeInit);
        EXPECT_TRUE(events.waitFor(rig->id, 0));
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return !rig->service->forwardMgr()->getLinkHost(ZVLINK_RELAY).empty(); },
            std::chrono::seconds(15)));
        // The relay heartbeat answered: requests from here on stay on link 2.
        EXPECT_TRUE(testsupport::waitFor([&] { return rig->service->getLinkType() == ZVLINK_RELAY; }));
    }
};

class ProxyNginx : public testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            g_lab = new Lab();
        } catch (const std::exception &ex) {
            g_error = ex.what();
        }
    }
    static void TearDownTestSuite() {
        delete g_lab;
        g_lab = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(NginxServer::available());
        ASSERT_TRUE(testsupport::haveTool("curl", "curl"));
        ASSERT_NE(g_lab, nullptr) << g_error;
    }

    // curl through the proxy (Host 127.0.0.1:<proxy>) and directly.
    static std::string curl(const std::string &args) { return run("curl -s --max-time 60 " + args).output; }
};

std::string withoutDate(std::string reply) {
    for (size_t pos; (pos = reply.find("Date: ")) != std::string::npos;) {
        reply.erase(pos, reply.find("\r\n", pos) + 2 - pos);
    }
    return reply;
}

std::string proxyUrl(int port, const std::string &path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST_F(ProxyNginx, AnswersReachCurlAsDirectly) {
    auto &lab = *g_lab;
    Rig local(localConfig("127.0.0.1", lab.plain->port()));
    RelayAgent relay(lab);
    auto etag = run("curl -sI http://127.0.0.1:" + std::to_string(lab.plain->port()) +
                    "/small.txt | grep -i ^etag | cut -d' ' -f2 | tr -d '\\r'")
                    .output;
    etag.erase(etag.find_last_not_of("\n") + 1);
    struct Row {
        std::string args;
        std::string path;
    } rows[] = {
        {"-i", "/small.txt"},
        {"-I", "/small.txt"},
        {"-i", "/nocontent"},
        {"-i -H 'If-None-Match: " + etag + "'", "/small.txt"},
        {"-i --compressed", "/gz/text.txt"},
        {"-i", "/missing"},
    };
    struct Road {
        int proxy;
        std::string direct;
        std::string log;
        std::string absolute;
    } roads[] = {
        {local.port, "http://127.0.0.1:" + std::to_string(lab.plain->port()), "plain",
         "http://127.0.0.1:" + std::to_string(lab.plain->port())},
        {relay.rig->port,
         "--cacert " + lab.ca.caCert() + " https://nas1.localhost:" + std::to_string(lab.tls->port()), "tls",
         "https://nas1.localhost:" + std::to_string(lab.tls->port())},
    };
    for (const auto &road : roads) {
        for (const auto &row : rows) {
            auto via = curl(row.args + " " + proxyUrl(road.proxy, row.path));
            auto direct = curl(row.args + " --resolve nas1.localhost:" + std::to_string(lab.tls->port()) +
                               ":127.0.0.1 " + road.direct + row.path);
            EXPECT_FALSE(via.empty()) << row.path;
            EXPECT_EQ(withoutDate(via), withoutDate(direct))
                << road.log << " " << row.args << " " << row.path;
        }
        auto seen = curl(proxyUrl(road.proxy, "/whoami?a=1"));
        EXPECT_EQ(seen.substr(0, seen.rfind('|')),
                  "GET " + road.absolute + "/whoami?a=1 HTTP/1.1|zvlinkAgent")
            << seen;
    }
    // The compressed answer is chunked: framing was followed, not the close.
    auto head = curl("-si --compressed " + proxyUrl(local.port, "/gz/text.txt"));
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST_F(ProxyNginx, KeepAliveRequestsShareOneUpstreamConnection) {
    auto &lab = *g_lab;
    RelayAgent relay(lab);
    // Two requests in one curl run: one client connection, one upstream one.
    auto out = curl(proxyUrl(relay.rig->port, "/whoami?1") + " " + proxyUrl(relay.rig->port, "/whoami?2"));
    auto first = out.substr(0, out.find('\n'));
    auto second = out.substr(out.find('\n') + 1);
    ASSERT_NE(first.rfind('|'), std::string::npos) << out;
    EXPECT_EQ(first.substr(first.rfind('|')) + "\n", second.substr(second.rfind('|'))) << out;
    EXPECT_NE(first.find("/whoami?1 "), std::string::npos);
    EXPECT_NE(second.find("/whoami?2 "), std::string::npos);
}

TEST_F(ProxyNginx, LargeTransfersMatchSha256) {
    auto &lab = *g_lab;
    Rig local(localConfig("127.0.0.1", lab.plain->port()));
    RelayAgent relay(lab);
    struct Road {
        int proxy;
        NginxServer *nginx;
        std::string name;
    } roads[] = {{local.port, lab.plain.get(), "local"}, {relay.rig->port, lab.tls.get(), "relay"}};
    for (const auto &road : roads) {
        auto down = run("curl -s --max-time 120 " + proxyUrl(road.proxy, "/big.bin") + " | sha256sum").output;
        EXPECT_EQ(down.substr(0, 64), lab.bigSha) << road.name;

        // Expect: 100-continue, then the whole body by length.
        auto put =
            run("curl -s --max-time 120 -o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' -T " +
                lab.dir.file("big.bin") + " " + proxyUrl(road.proxy, "/dav/" + road.name + "-len.bin"));
        EXPECT_EQ(put.output, "201") << road.name;
        auto stored = run("sha256sum < " + road.nginx->root() + "/dav/" + road.name + "-len.bin").output;
        EXPECT_EQ(stored.substr(0, 64), lab.bigSha) << road.name;

        // Chunked upload from a pipe.
        auto chunked =
            run("curl -s --max-time 120 -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' "
                "-T - " +
                proxyUrl(road.proxy, "/dav/" + road.name + "-chunked.bin") + " < " + lab.dir.file("big.bin"));
        EXPECT_EQ(chunked.output, "201") << road.name;
        stored = run("sha256sum < " + road.nginx->root() + "/dav/" + road.name + "-chunked.bin").output;
        EXPECT_EQ(stored.substr(0, 64), lab.bigSha) << road.name;
    }
}

// A WebSocket handshake by hand, one text frame out and its echo back.
std::string webSocketEcho(int port, const std::string &connection) {
    int fd = testsupport::connectLoopback(port);
    testsupport::writeAll(fd, "GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nConnection: " + connection +
                                  "\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    auto head = testsupport::readUntil(fd, "\r\n\r\n");
    std::string frame = {'\x81', '\x85', 1, 2, 3, 4};
    const std::string text = "hello";
    for (size_t i = 0; i < text.size(); ++i) {
        frame.push_back(static_cast<char>(text[i] ^ (i % 4 + 1)));
    }
    testsupport::writeAll(fd, frame);
    auto echo = testsupport::readUntil(fd, "hello");
    ::close(fd);
    return head.substr(0, head.find("\r\n")) + "|" + (echo.size() >= 7 ? echo.substr(echo.size() - 5) : echo);
}

TEST_F(ProxyNginx, WebSocketEchoWithBothConnectionForms) {
    auto &lab = *g_lab;
    Rig local(localConfig("127.0.0.1", lab.plain->port()));
    for (const char *form : {"Upgrade", "keep-alive, Upgrade"}) {
        EXPECT_EQ(webSocketEcho(local.port, form), "HTTP/1.1 101 Switching Protocols|hello") << form;
    }
}

TEST_F(ProxyNginx, RelayMoves) {
    auto &lab = *g_lab;
    RelayAgent relay(lab);
    auto mgr = relay.rig->service->forwardMgr();
    const std::string tlsPort = std::to_string(lab.tls->port());

    // To another domain: relayed as it came, no move.
    auto foreign = curl("-si " + proxyUrl(relay.rig->port, "/foreign"));
    EXPECT_NE(foreign.find("Location: https://nas2.evil.localhost:" + tlsPort + "/x\r\n"), std::string::npos)
        << foreign;
    EXPECT_EQ(mgr->getLinkHost(ZVLINK_RELAY), "nas1.localhost:" + tlsPort);

    // To the link host itself: back to the proxy.
    auto self = curl("-si " + proxyUrl(relay.rig->port, "/self"));
    EXPECT_NE(self.find("Location: http://127.0.0.1:" + std::to_string(relay.rig->port) + "/self2?q=1\r\n"),
              std::string::npos)
        << self;

    // Announced by the relay: the relay host moves, event 7, later requests go there.
    auto moved = curl("-si " + proxyUrl(relay.rig->port, "/move"));
    EXPECT_NE(moved.find("Location: http://127.0.0.1:" + std::to_string(relay.rig->port) + "/landed?a=1\r\n"),
              std::string::npos)
        << moved;
    EXPECT_EQ(mgr->getLinkHost(ZVLINK_RELAY), "nas2.localhost:" + tlsPort);
    EXPECT_EQ(mgr->getZvlinkNodeChangeCnt(), 1);
    ASSERT_TRUE(relay.events.waitFor(relay.rig->id, 7));
    for (auto &e : relay.events.all()) {
        if (e.code == 7) {
            EXPECT_EQ(e.json, "{\"location\":\"/move\"}\n");
        }
    }
    auto after = curl(proxyUrl(relay.rig->port, "/whoami?after-move"));
    EXPECT_EQ(after.substr(0, after.find('|')),
              "GET https://nas2.localhost:" + tlsPort + "/whoami?after-move HTTP/1.1");
}

// The agent-event text of a link choice.
std::string linkEvent(int type, int port, const std::string &host) {
    return "{\"host\":\"" + host + "\",\"port\":" + std::to_string(port) +
           ",\"type\":" + std::to_string(type) + "}\n";
}

bool waitForEvent(Events &events, int agent, const std::string &json) {
    return testsupport::waitFor(
        [&] {
            for (auto &e : events.all()) {
                if (e.agent == agent && e.code == 6 && e.json == json) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(15));
}

TEST_F(ProxyNginx, LinkChoicesReachTheHostAsEventSix) {
    auto &lab = *g_lab;
    RelayAgent relay(lab);
    const int id = relay.rig->id;
    const int proxy = relay.rig->port;
    const std::string relayHost = "https://nas1.localhost:" + std::to_string(lab.tls->port());
    ASSERT_TRUE(waitForEvent(relay.events, id, linkEvent(2, proxy, relayHost)));

    // The NAS's relay side goes away: requests and heartbeats fail, no link.
    const int tlsPort = lab.tls->port();
    auto options = lab.options("tls", lab.tlsCert.chain, lab.tlsCert.key);
    lab.tls.reset();
    auto failed = curl("-si " + proxyUrl(proxy, "/small.txt"));
    EXPECT_EQ(failed.substr(0, 13), "HTTP/1.1 502 ") << failed;
    ASSERT_TRUE(waitForEvent(relay.events, id, linkEvent(0, proxy, "http://")));
    EXPECT_EQ(relay.rig->service->getLinkType(), ZVLINK_NONE);

    // Back on its port: the retried heartbeat brings the relay link back.
    options.port = tlsPort;
    lab.tls = std::make_unique<NginxServer>(options);
    lab.fill(*lab.tls);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            auto all = relay.events.all();
            return std::count_if(all.begin(), all.end(), [&](const Event &e) {
                       return e.code == 6 && e.json == linkEvent(2, proxy, relayHost);
                   }) >= 2;
        },
        std::chrono::seconds(15)));
    EXPECT_EQ(curl(proxyUrl(proxy, "/small.txt")), "small file body\n");

    // A LAN agent answers its heartbeat on the NAS's own port: link 1.
    Rig local(localConfig("127.0.0.1", lab.plain->port()));
    EXPECT_TRUE(
        waitForEvent(relay.events, local.id,
                     linkEvent(1, local.port, "http://127.0.0.1:" + std::to_string(lab.plain->port()))));
}

TEST_F(ProxyNginx, TheRelayServesOnceTheP2PLinkIsGone) {
    auto &lab = *g_lab;
    RelayAgent relay(lab);
    auto service = relay.rig->service;
    auto mgr = service->forwardMgr();
    const std::string tls = std::to_string(lab.tls->port());
    ASSERT_TRUE(testsupport::waitFor([&] { return service->getLinkType() == ZVLINK_RELAY; }));
    {
        std::lock_guard<std::mutex> lock(service->context_mutex);
        service->access_config.p2p_sdk_config.p2p_link_strategy = 1;
        service->link_info.authKey = proxytest::sealAuthKey("p2p-key");
    }
    // The P2P link's requests reach the NAS's HTTP port, as over QUIC.
    mgr->setP2PClientMaker(proxytest::plainP2PClients());
    auto con = std::make_shared<proxytest::FakeQuicConnection>();
    ASSERT_TRUE(mgr->setQuicConnect(con));
    mgr->onAuth(ZVN::P2P_AUTH_SUCCEED);
    ASSERT_TRUE(waitForEvent(relay.events, relay.rig->id,
                             linkEvent(4, relay.rig->port, "https://nas1.localhost:" + tls)));
    auto seen = curl(proxyUrl(relay.rig->port, "/whoami?p2p"));
    EXPECT_EQ(seen.substr(0, seen.find('|')),
              "GET http://127.0.0.1:" + std::to_string(lab.plain->port()) + "/whoami?p2p HTTP/1.1");

    // The connection drops: the next request goes over the relay at once.
    con.reset();
    seen = curl(proxyUrl(relay.rig->port, "/whoami?after"));
    EXPECT_EQ(seen.substr(0, seen.find('|')), "GET https://nas1.localhost:" + tls + "/whoami?after HTTP/1.1");
    EXPECT_TRUE(testsupport::waitFor([&] { return service->getLinkType() == ZVLINK_RELAY; }));

    // A failed P2P heartbeat while the relay host answers is counted.
    auto second = std::make_shared<proxytest::FakeQuicConnection>();
    second->heartOk = false;
    ASSERT_TRUE(mgr->setQuicConnect(second));
    mgr->onAuth(ZVN::P2P_AUTH_SUCCEED);
    EXPECT_TRUE(testsupport::waitFor([&] { return mgr->getP2PFailCnt() == 1; }));
    EXPECT_EQ(service->getLinkType(), ZVLINK_RELAY);
    // A network change starts the count again.
    service->onNetworkChange(1);
    EXPECT_EQ(mgr->getP2PFailCnt(), 0);
}

// The P2P link over a real QUIC connection: requests over its streams to
// the NAS's HTTP port, byte for byte, and back to the relay once it is gone.
TEST_F(ProxyNginx, TheQuicLinkServesLinkFourUntilItGoes) {
    auto &lab = *g_lab;
    RelayAgent relay(lab);
    auto service = relay.rig->service;
    auto mgr = service->forwardMgr();
    const std::string tls = std::to_string(lab.tls->port());
    {
        std::lock_guard<std::mutex> lock(service->context_mutex);
        service->access_config.p2p_sdk_config.p2p_link_strategy = 1;
        service->link_info.authKey = proxytest::sealAuthKey("the-key");
    }
    auto link = std::make_unique<testsupport::QuicLink>(static_cast<uint32_t>(lab.plain->port()));
    ASSERT_TRUE(mgr->setQuicConnect(link->link()));
    ASSERT_TRUE(waitForEvent(relay.events, relay.rig->id,
                             linkEvent(4, relay.rig->port, "https://nas1.localhost:" + tls)));
    auto seen = curl(proxyUrl(relay.rig->port, "/whoami?quic"));
    EXPECT_EQ(seen.substr(0, seen.find(' ', 4)), "GET /whoami?quic") << seen;
    auto down =
        run("curl -s --max-time 120 " + proxyUrl(relay.rig->port, "/big.bin") + " | sha256sum").output;
    EXPECT_EQ(down.substr(0, 64), lab.bigSha);
    EXPECT_EQ(service->getLinkType(), ZVLINK_P2P);

    link.reset();
    EXPECT_TRUE(testsupport::waitFor([&] { return service->getLinkType() == ZVLINK_RELAY; }));
    seen = curl(proxyUrl(relay.rig->port, "/whoami?after"));
    EXPECT_EQ(seen.substr(0, seen.find('|')), "GET https://nas1.localhost:" + tls + "/whoami?after HTTP/1.1");
}

// The agent's own P2P link end to end on loopback: the start-up fetches its
// configuration from the gateway double, the P2P logic punches to the NAS's
// transfer service (side "nas", over the double's WebSocket) and the punched
// link's QUIC connection serves curl's requests as link 4.
class LoopbackP2P : public ZVN::HttpProxyServiceP2P {
public:
    using HttpProxyServiceP2P::HttpProxyServiceP2P;

protected:
    p2sp::P2PLogic::Ptr createLogic(const p2sp::P2PLogicConfig &config, const P2PAccessConfig &access,
                                    EventHandler handler) override {
        auto c = config;
        c.ipv4_address = "127.0.0.1";
        c.enable_ipv6 = false;
        return HttpProxyServiceP2P::createLogic(c, access, std::move(handler));
    }
};

TEST_F(ProxyNginx, TheAgentPunchesToTheTransferServiceAndServesLinkFour) {
    auto &lab = *g_lab;
    testsupport::StunServer stun(testsupport::StunServer::Kind::Coturn, {"127.0.0.1", "127.0.0.2"}, 0);
    gatewaytest::Peer peer{gatewaytest::Gateway::get().tls.get(), true};
    peer.cmd("reset");
    peer.set("config", R"({"code":0,"server_time":)" + std::to_string(time(nullptr)) +
                           R"(,"data":{"p2p_config":{"p2p_sdk_config":{"p2p_start":1,"p2p_link_strategy":1,)"
                           R"("data_report_mute":1,"p2p_heart_fail_max":3,"p2p_heart_interval":2000,)"
                           R"("check_heart_timeout":5000},)"
                           R"("p2p_hole_punch_config":{"p2p_stun_url":"127.0.0.1","p2p_stun_port":)" +
                           std::to_string(stun.port()) + "}}}}");

    auto nasConfig = gatewaytest::logicConfig(peer, p2sp::P2P_CLIENT_NAS, "nas-0001");
    nasConfig.ipv4_address = "127.0.0.1";
    nasConfig.enable_ipv6 = false;
    p2sp::P2PAccessSettings access;
    access.p2p_stun_url = "127.0.0.1";
    access.p2p_stun_port = stun.port();
    // The NAS's certificate is the configured one, which the agent's link
    // accepts.
    p2sp::Config::Instance().setTlsPaths(lab.tlsCert.key, lab.tlsCert.chain);
    auto *nas = ZVN::TransferServiceImpl::Instance();
    ASSERT_TRUE(nas->init(nasConfig));
    nas->setAuthKeyCB(ZVN::TransferServiceImpl::keyCheck("the-key"));
    ASSERT_TRUE(nas->start("127.0.0.1", static_cast<uint16_t>(lab.plain->port()), 0, lab.tlsCert.key,
                           lab.tlsCert.chain,
                           ZVN::transferP2PLogicManager(p2sp::P2PSignaling::logicHooks(), access)));
    ASSERT_TRUE(testsupport::waitFor([&] { return peer.of("ws").size() == 1; }, gatewaytest::kWait));

    RelayAgent relay(lab, [](ZVN::HttpProxyServiceImp &s) {
        s.setP2PMaker([](ZVN::LinkClock::Ptr clock, std::weak_ptr<ZVN::P2PStartupHost> host) {
            return std::make_shared<LoopbackP2P>(clock, host);
        });
    });
    auto service = relay.rig->service;
    LinkInfo info;
    info.authKey = proxytest::sealAuthKey("the-key");
    info.zvP2pConfig.p2pId = "nas-0001";
    info.zvP2pConfig.authKey = gatewaytest::NasKeys::instance().publicPkcs1;
    info.zvP2pConfig.signalServerHost = "127.0.0.1";
    info.zvP2pConfig.signalServerPort = peer.port();
    info.zvP2pConfig.startType = 1;
    std::string localId;
    {
        std::lock_guard<std::mutex> lock(service->context_mutex);
        service->link_info = info;
        localId = service->p2p_local_id;
    }
    EXPECT_FALSE(service->p2p()->onLinkInfo(info, localId));
    service->p2p()->onStartTypeP2P();

    const std::string tls = std::to_string(lab.tls->port());
    ASSERT_TRUE(waitForEvent(relay.events, relay.rig->id,
                             linkEvent(4, relay.rig->port, "https://nas1.localhost:" + tls)));
    EXPECT_TRUE(service->p2p()->quicConnection());
    auto down =
        run("curl -s --max-time 120 " + proxyUrl(relay.rig->port, "/big.bin") + " | sha256sum").output;
    EXPECT_EQ(down.substr(0, 64), lab.bigSha);
    EXPECT_EQ(service->getLinkType(), ZVLINK_P2P);
    EXPECT_EQ(nas->linkCount(), 1u);
    // The hole-punch result went to the data centre once.
    ASSERT_TRUE(testsupport::waitFor([&] { return !peer.of("events").empty(); }, gatewaytest::kWait));
    const auto events = peer.of("events");
    const Json::Value &list = events[0]["body"]["events"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["event_type"].asString(), "zv_agent_p_hole");
    EXPECT_EQ(list[0]["data"]["zv_agent_flag"].asInt(), 1);
    relay.rig->service->stopAgent();
}

// The congestion reports the cloud double received: the Host each went to.
std::vector<std::string> congestionReports(testsupport::PythonPeer &cloud) {
    Json::Value all;
    Json::Reader().parse(cloud.control("{\"cmd\":\"requests\"}"), all);
    std::vector<std::string> hosts;
    for (const auto &r : all["requests"]) {
        if (r["path"].asString() == "/zenvik/v1/connect/zvlink/congest/report") {
            hosts.push_back(r["headers"]["host"].asString() + (r["errors"].empty() ? "" : " with errors"));
        }
    }
    return hosts;
}

TEST_F(ProxyNginx, SlowWhiteListedDownloadsAreReportedOncePerRelayNode) {
    auto &lab = *g_lab;
    lab.cloud->control("{\"cmd\":\"reset\"}");
    // Sampled slower than the forwarding clients count (every 2 s), so that
    // no period is empty while the download runs.
    LinkDecisionParam param;
    param.bw_samples_time = 2500;
    param.congestion_count = 1;
    param.path_white_list = {"/slow/"};
    RelayAgent relay(lab, [&](ZVN::HttpProxyServiceImp &s) { s.link_param = param; });
    relay.rig->service->linkDecision()->updateParam(param);
    ASSERT_TRUE(testsupport::waitFor([&] { return relay.rig->service->getLinkType() == ZVLINK_RELAY; }));
    const std::string tls = std::to_string(lab.tls->port());

    // Held under lowest_bw (1 MiB/s): curl reads at most 400 KB/s, and the
    // NAS sends 200 KB/s, so that the kernel's buffers between the proxy and
    // curl never hold the proxy's reads back for whole periods.
    testsupport::ChildProcess download({"curl", "-s", "-o", "/dev/null", "--limit-rate", "400K", "--max-time",
                                        "40", proxyUrl(relay.rig->port, "/slow/big.bin")},
                                       lab.dir.file("slow-download.log"));
    EXPECT_TRUE(testsupport::waitFor([&] { return congestionReports(*lab.cloud).size() == 1; },
                                     std::chrono::seconds(20)));
    // Another relay node: one more report, to it.
    relay.rig->service->forwardMgr()->setLinkHost(ZVLINK_RELAY, "nas2.localhost:" + tls);
    EXPECT_TRUE(testsupport::waitFor([&] { return congestionReports(*lab.cloud).size() == 2; },
                                     std::chrono::seconds(20)));
    download.stop();
    EXPECT_EQ(congestionReports(*lab.cloud),
              (std::vector<std::string>{"nas1.localhost:" + tls, "nas2.localhost:" + tls}));
}

TEST_F(ProxyNginx, WrongCertificateNameIsRefused) {
    auto &lab = *g_lab;
    RelayAgent relay(lab);
    // A name the certificate does not cover, resolved to the same nginx.
    relay.rig->service->forwardMgr()->setLinkHost(ZVLINK_RELAY,
                                                  "nas3.localhost:" + std::to_string(lab.tls->port()));
    auto reply = curl("-si " + proxyUrl(relay.rig->port, "/small.txt"));
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 502 ") << reply;
}

// One poller serves a bulk relay download and a kept connection of small
// requests: the download moves a bounded amount per pass of the poller, so
// the small requests keep being answered while it runs.
TEST_F(ProxyNginx, SessionsOnOnePollerTakeTurns) {
    auto &lab = *g_lab;
    RelayAgent relay(lab);
    auto poller = std::make_shared<toolkit::EventPoller>("turns");
    poller->runLoop(false, true);
    auto server = std::make_shared<toolkit::TcpServer>(poller);
    auto mgr = relay.rig->service->forwardMgr();
    server->start<ZVN::HttpProxy>(
        0, "127.0.0.1", 16,
        [mgr](std::shared_ptr<ZVN::HttpProxy> &session) mutable { session->setHttpForwardMgr(mgr); });
    const int port = server->getPort();
    int fd = testsupport::connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string small =
        "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    auto timed = [&] {
        auto start = std::chrono::steady_clock::now();
        testsupport::writeAll(fd, small);
        auto reply = testsupport::readUntil(fd, "small file body\n");
        EXPECT_NE(reply.find("small file body"), std::string::npos);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    auto p90 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() * 9 / 10];
    };
    std::vector<double> alone;
    for (int i = 0; i < 20; ++i) {
        alone.push_back(timed());
    }
    // 64 MiB downloads, eight at a time on connections of the same poller, a
    // gigabyte in all through TLS: seconds of work for its one thread.
    std::atomic<bool> bulk_done{false};
    std::string urls;
    for (int i = 0; i < 16; ++i) {
        urls += " " + proxyUrl(port, "/big.bin");
    }
    std::thread bulk([&] {
        auto out =
            run("curl -s --max-time 120 -Z --parallel-max 8 -o /dev/null -w '%{size_download} '" + urls)
                .output;
        bulk_done = true;
        EXPECT_NE(out.find(std::to_string(kBigSize)), std::string::npos) << out;
    });
    std::vector<double> beside;
    // Give the download a head start, then time requests until it ends.
    testsupport::waitFor([&] { return bulk_done.load(); }, std::chrono::milliseconds(300));
    while (!bulk_done.load() && beside.size() < 2000) {
        beside.push_back(timed());
    }
    bulk.join();
    ::close(fd);
    server.reset();
    poller.reset();
    std::cout << "small requests p90: alone " << p90(alone) << " ms, beside the download " << p90(beside)
              << " ms over " << beside.size() << " requests\n";
    ASSERT_GE(beside.size(), 10u) << "the download ended too soon to time anything beside it";
    // 50 ms, or three times what the same requests take alone on a machine
    // too loaded for that.
    EXPECT_LE(p90(beside), std::max(50.0, 3 * p90(alone)));
}

TEST_F(ProxyNginx, SlowReaderKeepsMemoryBounded) {
    auto &lab = *g_lab;
    Rig local(localConfig("127.0.0.1", lab.plain->port()));
    auto rss = [] {
        auto status = testsupport::readFile("/proc/self/status");
        auto pos = status.find("VmRSS:");
        return std::stol(status.substr(pos + 6));
    };
    long before = rss();
    // 2 s at 10 MB/s: the proxy may hold only its flow-control windows.
    auto out = run("curl -s --max-time 3 --limit-rate 10M -o /dev/null -w '%{size_download}' " +
                   proxyUrl(local.port, "/big.bin"));
    long grown = rss() - before;
    EXPECT_GT(std::stol(out.output.empty() ? "0" : out.output), 1000000L);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory in quarantine: RSS says nothing here.
    std::cout << "RSS bound not checked under a sanitizer (grew " << grown << " KiB)\n";
#else
    EXPECT_LT(grown, 16 * 1024L) << grown << " KiB";
#endif
}

} // namespace
