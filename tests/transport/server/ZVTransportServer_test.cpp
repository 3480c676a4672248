// The NAS end of a P2P link through the transfer service, over a punched
// pair on loopback: a transport client as the peer, nginx (or a bare
// listener) as the NAS's HTTP port, a stand-in for the P2P logic.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "LinkTestKit.h"
#include "NasTestKit.h"
#include "LogCapture.h"
#include "NginxServer.h"
#include "QuicInitialForge.h"
#include "Poller/EventPollerPool.h"
#include "transport/client/ZVTransportClient.h"
#include "transport/server/TransferServiceImpl.h"

using namespace quictest;
using namespace std::chrono_literals;
using ZVN::TransferServiceImpl;
using ZVN::ZVTransportServer;

namespace {

// Asks the server to close after the answer, so the end of the stream marks the end of the body
// and the tests need not parse a length.
std::string get(const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// How many "qos" reports of the given queue maximum this log has received.
size_t qosReceived(const testsupport::LogCapture &log, const std::string &max) {
    std::istringstream in(log.lines());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        // Adds 1 for a line that matches both patterns. The quotes around max matter: without them
        // a search for 225 would also count the reports that carry 2250.
        n += line.find("CMD RECV MSG:{\"cmd_type\":\"qos\"") != std::string::npos &&
             line.find("\"sndq_used_max\":\"" + max + "\"") != std::string::npos;
    }
    return n;
}

} // namespace

// Follows one link through its whole working life: key check, flow reports in both directions, a
// download through the bridge, and the statistics each end holds afterwards. Both ends live in
// this process, so a single log capture sees the reports received by either.
TEST(ZVTransportServer, AuthenticatedPeerReachesNginxAndReportsFlowBothWays) {
    if (!testsupport::NginxServer::available()) {
        return;
    }
    testsupport::NginxServer nginx;
    const std::string file = testsupport::randomBytes(1u << 20, 31);
    nginx.addFile("big.bin", file);
    testsupport::LogCapture log;
    Nas nas(NasOptions(static_cast<uint16_t>(nginx.port())));
    nas.connect("the-key");
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.events->auth == 1; }));
    EXPECT_EQ(nas.events->connects, 1);
    // Exactly one verdict, 1 for accepted; a repeated or additional one would make the list
    // longer.
    EXPECT_EQ(nas.events->all(), std::vector<int>{1});
    // The server end is asked separately and with a wait, because it works on another thread than
    // the client's events.
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.link->isAuthCompleted(); }));
    EXPECT_TRUE(log.contains("info", "ZVTransportServer::onConnect 握手完成"));
    EXPECT_TRUE(log.contains("info", "ZVTransportServer::onAuth 认证成功"));
    EXPECT_TRUE(log.contains("info", "Quic tcp proxy addr:127.0.0.1:" + std::to_string(nginx.port())));

    // Before the peer's first report its fields are 0 on both ends.
    ZVN::ZVConnectionStats stats{};
    ASSERT_TRUE(nas.client->getConnStats(stats));
    EXPECT_EQ(stats.peer_send_bitrate, 0u);
    EXPECT_EQ(stats.peer_recv_bitrate, 0u);
    EXPECT_EQ(stats.peer_send_queue, 0u);
    ZVQuicConnectionStats peer;
    nas.link->getPeerConnStats(peer);
    EXPECT_EQ(peer.sndq_used_max, 0u);

    // A report each way soon after the handshake, the next about 5 s later.
    using Clock = std::chrono::steady_clock;
    const char *maxima[] = {"225", "2250"}; // from the server, from the client
    // A default time point stands for "not seen yet", so each slot is written once and keeps the
    // first moment its count was reached.
    Clock::time_point first[2], second[2];
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            for (int d = 0; d < 2; ++d) {
                size_t n = qosReceived(log, maxima[d]);
                if (n >= 1 && first[d] == Clock::time_point()) {
                    first[d] = Clock::now();
                }
                if (n >= 2 && second[d] == Clock::time_point()) {
                    second[d] = Clock::now();
                }
            }
            return second[0] != Clock::time_point() && second[1] != Clock::time_point();
        },
        15s));
    for (int d = 0; d < 2; ++d) {
        // The times are taken when the polling notices a report, not when it arrives. The limits
        // of 3.5 and 7.5 s leave room for that around the 5 s period.
        EXPECT_GE(second[d] - first[d], 3500ms) << maxima[d];
        EXPECT_LE(second[d] - first[d], 7500ms) << maxima[d];
    }

    auto request = std::make_shared<Request>(get("/big.bin"));
    nas.open(request);
    ASSERT_TRUE(testsupport::waitFor([&] { return request->closed.load(); }, 20s));
    EXPECT_EQ(request->answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(sha256(request->body()), sha256(file));
    EXPECT_TRUE(testsupport::waitFor([&] { return nas.link->bridgeCount() == 0; }));

    // The client's reported maximum, 2250, becomes visible as peer data on the server end. The
    // server's own value, 225, is checked on its local statistics further down.
    ASSERT_TRUE(testsupport::waitFor([&] {
        nas.link->getPeerConnStats(peer);
        return peer.sndq_used_max == 2250;
    }));
    std::string sessionId;
    ZVQuicConnectionStats local;
    // The snapshot follows within a sample and a snapshot period.
    EXPECT_TRUE(testsupport::waitFor([&] {
        // The local figures come from a snapshot that lags behind the transfer, so the test waits
        // until the total covers at least the file.
        return nas.link->getLocalConnStats(sessionId, local) && local.total_send_bytes >= file.size();
    }));
    EXPECT_EQ(sessionId, "session-1");
    EXPECT_EQ(local.sndq_used_max, 225u);
    ASSERT_TRUE(nas.client->getConnStats(stats));
    EXPECT_LE(stats.local_send_queue, 100u);
    EXPECT_LT(stats.rtt, 1000u);
}

// Takes the steps of a connection one by one in order to choose the session id, which must turn up
// in the report. The link is then closed by the peer, and the service's next update has to remove
// it and report it once.
TEST(ZVTransportServer, LinkThatMovedDataGivesOneReportWithItsTotals) {
    if (!testsupport::NginxServer::available()) {
        return;
    }
    testsupport::NginxServer nginx;
    const std::string file = testsupport::randomBytes(256u << 10, 32);
    nginx.addFile("f.bin", file);
    Nas nas(NasOptions(static_cast<uint16_t>(nginx.port())));
    ASSERT_TRUE(nas.accept("session-7"));
    nas.client = nas.makeClient(nas.clientSock);
    ASSERT_TRUE(nas.client->init(nas.events));
    ASSERT_TRUE(nas.client->connect("the-key"));
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.events->auth == 1; }));
    // With the key accepted the peer may open many streams at once.
    std::vector<std::shared_ptr<Request>> requests;
    for (int i = 0; i < 8; ++i) {
        requests.push_back(std::make_shared<Request>(get("/f.bin")));
        nas.open(requests.back());
    }
    for (auto &request : requests) {
        // A refused stream also ends the wait, so that case fails at once on the next check and
        // does not use up the 20 s.
        ASSERT_TRUE(testsupport::waitFor([&] { return request->closed || request->refused; }, 20s));
        EXPECT_FALSE(request->refused);
        EXPECT_EQ(sha256(request->body()), sha256(file));
    }

    // Open links are kept; the peer's close makes the link closed.
    auto *service = TransferServiceImpl::Instance();
    // An update while the link is open must neither remove it nor report it.
    service->update();
    EXPECT_EQ(service->linkCount(), 1u);
    EXPECT_TRUE(nas.reports().empty());
    nas.client->close();
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.link->isClosed(); }));
    std::string sessionId;
    ZVQuicConnectionStats stats;
    // The call returns false for a closed link but still fills stats: the comparisons below rely
    // on these final totals.
    EXPECT_FALSE(nas.link->getLocalConnStats(sessionId, stats));
    // Taken just before the update, so the report's time can be bracketed between this value and
    // the time at the check.
    time_t before = time(nullptr);
    service->update();
    EXPECT_EQ(service->linkCount(), 0u);
    // The second update must add nothing; the link has left the list, so there is still one
    // report.
    service->update();
    auto reports = nas.reports();
    ASSERT_EQ(reports.size(), 1u);
    const auto &r = reports[0];
    EXPECT_EQ(r.deviceType, "nas");
    EXPECT_EQ(r.platform, "linux");
    EXPECT_EQ(r.sdkVersion, "V9.8.7");
    EXPECT_EQ(r.build, 987);
    EXPECT_GE(r.reportTime, before);
    EXPECT_LE(r.reportTime, time(nullptr));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].first, "zv_agent_link");
    const Json::Value &d = r.events[0].second;
    EXPECT_EQ(d["zv_agent_id"].asString(), "session-7");
    EXPECT_EQ(d["zv_agent_pid"].asString(), "app-peer-1");
    EXPECT_EQ(d["zv_agent_ptype"].asInt(), 2);
    // One set of totals fills four fields: the bytes the NAS sent are also given as those the app
    // received, and the other way round.
    EXPECT_EQ(d["zv_agent_link_nas_send_bw"].asUInt64(), stats.total_send_bytes);
    EXPECT_EQ(d["zv_agent_link_app_rec_bw"].asUInt64(), stats.total_send_bytes);
    EXPECT_EQ(d["zv_agent_link_nas_rec_bw"].asUInt64(), stats.total_recv_bytes);
    EXPECT_EQ(d["zv_agent_link_app_send_bw"].asUInt64(), stats.total_recv_bytes);
    // Eight downloads of 256 KiB make at least 2 MiB, or 2097152 bytes; protocol overhead comes on
    // top, so this is a lower bound.
    EXPECT_GE(stats.total_send_bytes, 8 * file.size());
    EXPECT_GT(stats.total_recv_bytes, 0u);
    EXPECT_EQ(d["zv_agent_link_duration"].asUInt64(), stats.duration);
    // Destroyed on its poller a second later: the list of the link holds it
    // no more, only this test does.
    EXPECT_TRUE(testsupport::waitFor([&] { return nas.link.use_count() == 1; }, 5s));
}

TEST(ZVTransportServer, RefusedKeyGetsItsVerdictThenTheConnectionCloses) {
    testsupport::LogCapture log;
    Nas nas;
    nas.connect("not-the-key");
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.events->closes >= 1; }, 5s));
    // Checked after the close, so the list is final: one refusal, 2, and no second verdict behind
    // it.
    EXPECT_EQ(nas.events->all(), std::vector<int>{2});
    EXPECT_TRUE(log.contains("error", "quic conn auth was failed"));
    EXPECT_TRUE(log.contains("info", "ZVTransportServer::onAuth 认证失败"));
    EXPECT_FALSE(nas.link->isAuthCompleted());
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.link->isClosed(); }));
    TransferServiceImpl::Instance()->update();
    EXPECT_EQ(TransferServiceImpl::Instance()->linkCount(), 0u);
}

TEST(ZVTransportServer, SilentServerTimesOutAndTheLateVerdictStillArrives) {
    NasOptions opt;
    // The check takes 700 ms while the client waits 200 ms for its verdict. The client thus
    // records 3, its own time-out, and then 1 when the server's answer arrives; the time-out does
    // not end the connection.
    opt.keyCheck = [](const std::string &key) {
        std::this_thread::sleep_for(700ms);
        return TransferServiceImpl::equalConstantTime(key, "the-key");
    };
    Nas nas(opt);
    nas.connect("the-key", 200);
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.events->authCount == 2; }, 5s));
    EXPECT_EQ(nas.events->all(), (std::vector<int>{3, 1}));
    EXPECT_TRUE(nas.link->isAuthCompleted());
}

TEST(ZVTransportServer, UnauthenticatedPeerIsResetAndCutOffAfterSixtySeconds) {
    testsupport::LogCapture log;
    // Moves the service's idea of the time forward, so the rule of sixty seconds can be tested
    // without waiting for a minute.
    SkewedClock clock;
    BareListener listener;
    NasOptions opt;
    opt.httpPort = listener.port();
    Nas nas(opt);
    // No key is ever sent.
    uint64_t t0 = toolkit::getCurrentMillisecond();
    nas.connect("");
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.events->connects == 1; }));
    // More streams than the link allows before the key: the peer may open
    // three beside its command stream; the others wait for the credit that
    // each reset gives back, and every one of them is reset.
    std::vector<std::shared_ptr<Request>> requests;
    for (int i = 0; i < 6; ++i) {
        requests.push_back(std::make_shared<Request>(get("/")));
        nas.open(requests.back());
    }
    // A request is finished once its stream was closed or could not be opened at all. Both count
    // here, and the next lines tell them apart.
    auto settled = [](const std::shared_ptr<Request> &r) { return r->closed || r->refused; };
    ASSERT_TRUE(testsupport::waitFor([&] { return std::all_of(requests.begin(), requests.end(), settled); }));
    auto refused = std::count_if(requests.begin(), requests.end(), [](auto &r) { return r->refused.load(); });
    EXPECT_EQ(refused, 0);
    for (auto &r : requests) {
        EXPECT_EQ(r->received, 0u);
    }
    // A reset stream frees its slot (once the server's credit has arrived).
    std::shared_ptr<Request> late;
    ASSERT_TRUE(testsupport::waitFor([&] {
        // A new request is made when there is none yet or the last one was refused. A request
        // still under way is kept, so just one of these attempts gets as far as a reset.
        if (!late || late->refused) {
            late = std::make_shared<Request>(get("/"));
            nas.open(late);
        }
        return late->closed.load();
    }));
    EXPECT_EQ(late->received, 0u);
    // With refused at 0 this is 6 - 0 + 1 = 7: the six early requests and the late one. Attempts
    // that found no free slot never reached the server and leave no line.
    EXPECT_EQ(log.count("warning", "stream before the key check, reset"),
              static_cast<size_t>(6 - refused + 1));
    EXPECT_FALSE(listener.hasPendingConnection(100));
    EXPECT_EQ(nas.link->bridgeCount(), 0u);

    // The handshake and the streams moved bytes both ways: it will be
    // reported once the snapshot shows them.
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::string id;
        ZVQuicConnectionStats s;
        nas.link->getLocalConnStats(id, s);
        return s.total_send_bytes > 0 && s.total_recv_bytes > 0;
    }));
    auto *service = TransferServiceImpl::Instance();
    // The link's age on the skewed clock: just under, then just over 60 s.
    clock.skew = t0 + 59000 - toolkit::getCurrentMillisecond();
    service->update();
    EXPECT_EQ(service->linkCount(), 1u);
    EXPECT_FALSE(log.contains("warning", "ZVTransportServer::isClosed 认证时间过期"));
    // The skew makes up the difference between real time and t0 + 61000. If the test has run for
    // 4000 ms so far, it is 57000. The link started slightly after t0, and the extra second above
    // 60 covers that delay.
    clock.skew = t0 + 61000 - toolkit::getCurrentMillisecond();
    service->update();
    EXPECT_EQ(service->linkCount(), 0u);
    EXPECT_TRUE(log.contains("warning", "ZVTransportServer::isClosed 认证时间过期"));
    // Reported, then destroyed a second later: the peer sees the close.
    EXPECT_EQ(nas.reports().size(), 1u);
    // The log line comes from the destruction, which follows the removal from the list with a
    // delay; the peer's close is awaited after it.
    ASSERT_TRUE(log.waitFor("info", "Connection destroy ...", 5s));
    EXPECT_TRUE(testsupport::waitFor([&] { return nas.events->closes >= 1; }, 5s));
    EXPECT_FALSE(listener.hasPendingConnection(0));
}

TEST(ZVTransportServer, ReadFilterTakesOnlyThePunchedPeer) {
    testsupport::LogCapture log;
    NasOptions opt;
    opt.engine.handshakeTimeoutMs = 1000;
    Nas nas(opt);
    ASSERT_TRUE(nas.accept());
    // A hole-punch message from the peer is dropped with a warning; 4 bytes
    // with the magic value are no hole-punch message and go on.
    std::string punch(20, '\0');
    // The magic value sits at offsets 4 to 7 of the 20 bytes. 0xE2 is 226, more than a signed char
    // can hold, hence the cast.
    punch[4] = 0x02, punch[5] = 0x12, punch[6] = 0x79, punch[7] = static_cast<char>(0xE2);
    nas.clientPoller->sync([&] {
        nas.clientSock->send(punch.data(), punch.size());
        nas.clientSock->send("\x02\x12\x79\xE1", 4);
    });
    ASSERT_TRUE(log.waitFor("warning", "Recv external stun data, peer_ip:127.0.0.1, peer_port:" +
                                           std::to_string(nas.clientSock->get_local_port()) + ", size:20"));
    // Exactly one: the 4-byte datagram sent right behind it raised no warning.
    EXPECT_EQ(log.count("warning", "Recv external stun data"), 1u);

    // A client on another address gets no handshake.
    toolkit::Socket::Ptr stranger;
    nas.clientPoller->sync([&] {
        stranger = toolkit::Socket::createSocket(nas.clientPoller, true);
        ASSERT_TRUE(stranger->bindUdpSock(0, "127.0.0.1"));
        connectTo(stranger, nas.serverSock->get_local_port());
    });
    auto strangerEvents = std::make_shared<LinkEvents>();
    auto other = nas.makeClient(stranger);
    ASSERT_TRUE(other->init(strangerEvents));
    ASSERT_TRUE(other->connect("the-key"));
    ASSERT_TRUE(testsupport::waitFor([&] { return strangerEvents->closes >= 1; }, 5s));
    // Its attempt ended without a handshake, so the correct key it was given never came into play.
    EXPECT_EQ(strangerEvents->connects, 0);
    other->close();
    testsupport::waitFor([&] { return other->getStatus() == ZVN::ZVTransportClient::kClosed; });
    nas.clientPoller->sync([&] {
        other.reset();
        // The read callback is taken off before the socket is released, and both happen on the
        // poller the socket belongs to.
        stranger->setOnRead(nullptr);
        stranger.reset();
    });

    // The punched peer still gets in.
    nas.client = nas.makeClient(nas.clientSock);
    ASSERT_TRUE(nas.client->init(nas.events));
    ASSERT_TRUE(nas.client->connect("the-key"));
    EXPECT_TRUE(testsupport::waitFor([&] { return nas.events->auth == 1; }));
}

// Initials forged with the peer's own address: before the peer's handshake
// at most two run at once, after it none is taken, and none of them ends the
// link when its handshake fails.
TEST(ZVTransportServer, ForgedInitialsFromThePeerNeitherPileUpNorEndTheLink) {
    testsupport::LogCapture log;
    NasOptions opt;
    // Short, so that the unanswered handshakes give their slots back within the test.
    opt.engine.handshakeTimeoutMs = 500;
    Nas nas(opt);
    ASSERT_TRUE(nas.accept());
    testsupport::QuicInitialForge forge;
    auto sendForged = [&](int n) {
        // Sent through the punched peer's own socket, so the datagrams carry the right source
        // address and pass the read filter. The limit on half-open connections has to stop them.
        nas.clientPoller->sync([&] {
            for (int i = 0; i < n; ++i) {
                auto d = forge.make();
                nas.clientSock->send(d.data(), d.size());
            }
        });
    };
    // Returns the number of connections and writes the half-open ones to its argument. The engine
    // is asked on the server's poller, the thread it works on, and sync brings the numbers back to
    // the test.
    auto conns = [&](size_t &halfOpen) {
        size_t all = 0;
        nas.serverPoller->sync(
            [&] { all = xqc_engine_conn_count(nas.link->getEngine()->getEngine(), &halfOpen); });
        return all;
    };
    const std::string accepted = "ZVQuicEngine::xqc_accept 回调";
    size_t half = 0;
    // 50 datagrams against a limit of two: without the limit the count would rise far past it.
    sendForged(50);
    ASSERT_TRUE(testsupport::waitFor([&] { return conns(half) == ZVTransportServer::kMaxHalfOpen; }));
    // Their handshakes time out unanswered; the link stays.
    ASSERT_TRUE(testsupport::waitFor([&] { return conns(half) == 0; }));
    EXPECT_FALSE(nas.link->isClosed());
    // At least, not exactly: the limit holds for connections that run at the same time, and a slot
    // that becomes free may be taken again.
    EXPECT_GE(log.count("info", accepted), ZVTransportServer::kMaxHalfOpen);

    nas.client = nas.makeClient(nas.clientSock);
    ASSERT_TRUE(nas.client->init(nas.events));
    ASSERT_TRUE(nas.client->connect("the-key"));
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.events->auth == 1; }));
    // The baseline for the second round; it already includes the peer's own connection and those
    // of the first round.
    size_t acceptedBefore = log.count("info", accepted);
    auto received = [&] {
        std::string id;
        ZVQuicConnectionStats stats;
        nas.link->getLocalConnStats(id, stats);
        return stats.total_recv_bytes;
    };
    // The byte counter serves as proof of arrival. Without it, "nothing was accepted" could simply
    // mean that the datagrams were still on their way.
    uint64_t before = received();
    sendForged(200);
    // Every forged datagram reached the link (its bytes are counted) and
    // none made a connection.
    ASSERT_TRUE(testsupport::waitFor([&] { return received() >= before + 200 * forge.size(); }));
    EXPECT_EQ(log.count("info", accepted), acceptedBefore);
    // What is left is the peer's own connection, still open after the second round.
    EXPECT_EQ(conns(half), 1u);
    EXPECT_FALSE(nas.link->isClosed());
    EXPECT_EQ(nas.events->closes, 0);
}

TEST(ZVTransportServer, BridgeTargetIsOneOfTheServicesOwnPorts) {
    NasOptions opt(8080);
    opt.httpsPort = 8443;
    Nas nas(opt);
    struct Case {
        const char *host;
        uint16_t port;
        uint16_t expected;
        bool refused;
    };
    const Case cases[] = {
        {"", 0, 8080, false},
        {"127.0.0.1", 0, 8080, false},
        {"", 8443, 8080, false},
        {"127.0.0.1", 8080, 8080, false},
        {"127.0.0.1", 8443, 8443, false},
        {"127.0.0.1", 22, 8080, true},
        {"10.1.2.3", 8080, 8080, true},
        {"localhost", 8443, 8080, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        testsupport::LogCapture log;
        toolkit::Socket::Ptr sock;
        nas.serverPoller->sync([&] {
            sock = toolkit::Socket::createSocket(nas.serverPoller, true);
            ASSERT_TRUE(sock->bindUdpSock(0, "127.0.0.1"));
        });
        auto session = ZVN::createServerConnection(sock, std::string(36, '0'), "s", c.host, c.port);
        ASSERT_TRUE(session);
        // The choice of target is read from the log; no stream is opened, so nothing has to listen
        // on these ports.
        EXPECT_TRUE(log.contains("info", "Quic tcp proxy addr:127.0.0.1:" + std::to_string(c.expected)));
        EXPECT_EQ(log.contains("warning", "refused, using 127.0.0.1:8080"), c.refused);
        auto link = std::dynamic_pointer_cast<ZVTransportServer>(session);
        nas.serverPoller->sync([&] { link->destroy(); });
    }
    // The service is a singleton, so links left over from this loop would show up in the link
    // counts of later tests.
    Nas::drainLinks();
}

TEST(ZVTransportServer, StartDefaultsAndAMissingLogic) {
    testsupport::LogCapture log;
    auto *service = TransferServiceImpl::Instance();
    service->init(nasConfig());
    // No factory for the P2P logic is passed, so start fails. Host and ports have been settled
    // before that, which is why they can be checked after the failure.
    EXPECT_FALSE(service->start("", 0, 0, "k", "c"));
    EXPECT_EQ(service->getProxyHost(), "127.0.0.1");
    EXPECT_EQ(service->getHttpPort(), 9999);
    EXPECT_EQ(service->getHttpsPort(), 9443);
    EXPECT_TRUE(log.contains("warning", "P2P set default http proxy port 9999"));
    EXPECT_TRUE(log.contains("warning", "P2P set default https proxy port 9443"));
    EXPECT_TRUE(log.contains("error", "P2PLogicManager::create failed!"));
    EXPECT_EQ(service->getPoller(), toolkit::EventPollerPool::Instance().getSecondExclusivePoller());

    log.clear();
    // A 0 leaves the port concerned as it is and logs nothing; each of the two is handled on its
    // own.
    service->setProxyPort(0, 0);
    EXPECT_FALSE(log.contains("warning", "P2P set"));
    service->setProxyPort(8081, 0);
    EXPECT_TRUE(log.contains("warning", "P2P set http proxy port 8081"));
    EXPECT_FALSE(log.contains("warning", "P2P set https proxy port"));
    // A port of 0 at start keeps the one set before.
    log.clear();
    EXPECT_FALSE(service->start("", 0, 0, "k", "c"));
    EXPECT_EQ(service->getHttpPort(), 8081);
    // The HTTPS port was never set explicitly, so start applies the default again, with its
    // warning, whereas the HTTP port keeps 8081 in silence.
    EXPECT_EQ(service->getHttpsPort(), 9443);
    EXPECT_FALSE(log.contains("warning", "P2P set default http proxy port"));
    EXPECT_TRUE(log.contains("warning", "P2P set default https proxy port 9443"));

    auto refusing = std::make_shared<StandInManager>();
    // The manager is initialised but yields no logic, a later failure than having no manager at
    // all. The new proxy host is kept even so.
    refusing->giveLogic = false;
    EXPECT_FALSE(service->start("10.0.0.1", 80, 443, "k", "c", [refusing](auto &) { return refusing; }));
    EXPECT_EQ(refusing->inits, 1);
    EXPECT_EQ(service->getProxyHost(), "10.0.0.1");

    auto giving = std::make_shared<StandInManager>();
    EXPECT_TRUE(service->start("127.0.0.1", 80, 443, "k", "c", [giving](auto &) { return giving; }));
    // By the time the new manager runs, the earlier one has been destroyed, and exactly once.
    EXPECT_EQ(refusing->destroys, 1);
    EXPECT_EQ(giving->config.remote_id, "app-peer-1");
    EXPECT_EQ(giving->config.client_type, p2sp::P2P_CLIENT_NAS);
    EXPECT_TRUE(log.contains("info", "P2P event:1 punched"));
}

TEST(ZVTransportServer, TheUpdateTimerRunsOnTheServicesPoller) {
    testsupport::LogCapture log;
    auto *service = TransferServiceImpl::Instance();
    // Set before start, which starts the timer with this interval. Two log lines are needed to
    // show that it repeats.
    service->setUpdateIntervalMs(50);
    auto m = std::make_shared<StandInManager>();
    EXPECT_TRUE(service->start("127.0.0.1", 80, 443, "k", "c", [m](auto &) { return m; }));
    EXPECT_TRUE(
        testsupport::waitFor([&] { return log.count("info", "Quic connection active links: 0") >= 2; }));
    // The long interval takes effect with the next start. It keeps the timer from calling update
    // in the middle of later tests, which do so themselves and count the results.
    service->setUpdateIntervalMs(3600 * 1000);
    EXPECT_TRUE(service->start("127.0.0.1", 80, 443, "k", "c", [m](auto &) { return m; }));
}

TEST(ZVTransportServer, WriteFileMakesOnlyNewPrivateFiles) {
    testsupport::TempDir dir;
    const std::string path = dir.file("server.key");
    TransferServiceImpl::writeFile(path, "first");
    EXPECT_EQ(testsupport::readFile(path), "first");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type from the mode and leaves the permission bits: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing file is left as it is, a symbolic link is not followed.
    TransferServiceImpl::writeFile(path, "second");
    EXPECT_EQ(testsupport::readFile(path), "first");
    const std::string target = dir.file("target");
    const std::string linkPath = dir.file("link.pem");
    ASSERT_EQ(::symlink(target.c_str(), linkPath.c_str()), 0);
    TransferServiceImpl::writeFile(linkPath, "through the link");
    // The link pointed to a file that does not exist. Had it been followed, the target would have
    // been created.
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    const std::string missing = dir.file("no/such/folder/server.crt");
    // Unlike an existing file or a link, which are passed over without an exception, a path that
    // cannot be opened throws, and the message names it.
    try {
        TransferServiceImpl::writeFile(missing, "x");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file: " + missing);
    }
}

TEST(ZVTransportServer, KeyCheckTakesExactlyTheKey) {
    auto check = TransferServiceImpl::keyCheck("the-key");
    struct Case {
        std::string given;
        bool accepted;
    };
    // The wrong keys differ in the last character, the length or the case. The last one is built
    // with an explicit length of 8: a plain literal would end at the zero byte and become the
    // accepted key.
    const Case cases[] = {{"the-key", true},
                          {"the-kez", false},
                          {"the-ke", false},
                          {"the-key!", false},
                          {"", false},
                          {"The-key", false},
                          {std::string("the-key\0", 8), false}};
    for (const auto &c : cases) {
        EXPECT_EQ(check(c.given), c.accepted) << c.given;
    }
    // An empty configured key accepts nothing, not even an empty one. That rule is part of
    // keyCheck, since the comparison itself calls two empty strings equal.
    EXPECT_FALSE(TransferServiceImpl::keyCheck("")(""));
    EXPECT_TRUE(TransferServiceImpl::equalConstantTime("", ""));
}

TEST(ZVTransportServer, EngineFailureIsRefusedAndLeftToTheSixtySecondRule) {
    SkewedClock clock;
    auto *service = TransferServiceImpl::Instance();
    service->init(nasConfig());
    auto m = std::make_shared<StandInManager>();
    // An hour, so that the service's own timer does not remove the link between the counts below.
    service->setUpdateIntervalMs(3600 * 1000);
    // The key and certificate files do not exist, yet start succeeds; the failure appears when a
    // connection is created.
    ASSERT_TRUE(service->start("127.0.0.1", 8080, 8443, "/no/such/server.key", "/no/such/server.crt",
                               [m](auto &) { return m; }));
    auto poller = startPoller("refused link");
    toolkit::Socket::Ptr sock;
    poller->sync([&] {
        sock = toolkit::Socket::createSocket(poller, true);
        ASSERT_TRUE(sock->bindUdpSock(0, "127.0.0.1"));
    });
    size_t before = service->linkCount();
    // The caller gets no session, but the link has already been entered in the service's list. It
    // stays there until an update finds it past the time limit for the key check.
    EXPECT_FALSE(ZVN::createServerConnection(sock, std::string(36, '0'), "s", "", 0));
    EXPECT_EQ(service->linkCount(), before + 1);
    service->update();
    EXPECT_EQ(service->linkCount(), before + 1);
    clock.skew = 61000;
    service->update();
    EXPECT_EQ(service->linkCount(), 0u);
    // The link moved no data, so it leaves without a report, unlike the unauthenticated link above
    // whose handshake had moved bytes.
    EXPECT_TRUE(m->logic->reports().empty());
    // The socket is released on its poller, and sync makes sure this is done before the test
    // returns.
    poller->sync([&] { sock.reset(); });
}
