// The proxy session against scripted upstreams on 127.0.0.1: the head rules,
// the forwarded request form, held and rewritten redirect heads, framing and
// keep-alive.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProxyRig.h"
#include "ScriptedServer.h"
#include "interface/Config.h"
#include "statistics/QosStatistics.h"
#include "statistics/StatisticsManager.h"

using namespace proxytest;
using testsupport::ScriptedServer;

namespace {

// The length is computed from the body, so the proxy can tell where the response ends and keep the
// upstream connection for the next request.
ScriptedServer::Reply ok(const std::string &body = "hello") {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// Reads until the connection ends, so it suits exchanges after which the proxy closes: refused
// heads, requests with Connection: close, responses ended by closing, and 502 answers. Tests that
// keep the session open read up to a known marker instead.
std::string roundTrip(int port, const std::string &request) {
    int fd = testsupport::connectLoopback(port);
    EXPECT_GE(fd, 0);
    testsupport::writeAll(fd, request);
    auto reply = testsupport::readToClose(fd);
    ::close(fd);
    return reply;
}

std::string withoutDate(std::string reply) {
    auto pos = reply.find("Date: ");
    if (pos != std::string::npos) {
        // The erased length includes the line's own line break: with the date at 10 and its line
        // end at 17, 17 + 2 - 10 = 9 characters go. Without that the rest would keep an empty line
        // and look like the end of the head.
        reply.erase(pos, reply.find("\r\n", pos) + 2 - pos);
    }
    return reply;
}

// Heads the proxy must answer by itself: 421 for a Host that is not its own, 400 for a missing or
// doubled Host, unclear body framing or an absolute target, and 431 for a head that is too large.
// The NAS would answer 200 to any of them, so a head let through shows in the status as well as in
// the list of requests.
TEST(HttpProxy, HeadRules) {
    NasServer nas([](const std::string &) { return ok(); });
    Rig rig(localConfig("127.0.0.1", nas.port()));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
    // The last two rows differ only in the end of the head. The one without it shows that the size
    // alone brings the refusal; waiting for the blank line would leave the client without an
    // answer.
    struct Row {
        std::string request;
        std::string status;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(rig.port) + "\r\n\r\n", "HTTP/1.1 421 "},
        {"GET / HTTP/1.1\r\nHost: nas1.localhost:" + std::to_string(rig.port) + "\r\n\r\n", "HTTP/1.1 421 "},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"GET / HTTP/1.1\r\n" + host + host + "\r\n", "HTTP/1.1 400 "},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 "},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: +1\r\n\r\na", "HTTP/1.1 400 "},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
         "HTTP/1.1 400 "},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 "},
        {"GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 "},
        {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a'), "HTTP/1.1 431 "},
    };
    for (const auto &row : rows) {
        auto reply = roundTrip(rig.port, row.request);
        // Compares up to the space after the code, so the reason phrase is free to change.
        EXPECT_EQ(reply.substr(0, row.status.size()), row.status) << row.request.substr(0, 80);
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
        EXPECT_NE(reply.find("Server: ZVAgent\r\n"), std::string::npos);
    }
    EXPECT_TRUE(nas.requests().empty());
}

TEST(HttpProxy, ConnectGets501AndTheSessionStays) {
    NasServer nas([](const std::string &) { return ok("after"); });
    Rig rig(localConfig("127.0.0.1", nas.port()));
    int fd = testsupport::connectLoopback(rig.port);
    testsupport::writeAll(fd, "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n");
    // The session stays open, so the read stops at the end of the JSON body rather than at a
    // close.
    auto reply = testsupport::readUntil(fd, "}\n");
    // The date differs from run to run and is cut out first; its presence is checked on the
    // untouched reply below. The length of 28 counts the line break that ends the body.
    EXPECT_EQ(withoutDate(reply), "HTTP/1.1 501 Not Implemented\r\n"
                                  "Connection: close\r\n"
                                  "Content-Length: 28\r\n"
                                  "Content-Type: application/json; charset=utf-8\r\n"
                                  "Server: ZVAgent\r\n"
                                  "\r\n"
                                  "{\"msg\":\"Unsupport CONNECT\"}\n");
    EXPECT_NE(reply.find("GMT\r\n"), std::string::npos);
    // Sent on the same socket although the refusal said Connection: close: the proxy goes on
    // reading heads after a CONNECT.
    testsupport::writeAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) + "\r\n\r\n");
    EXPECT_NE(testsupport::readUntil(fd, "after").find("after"), std::string::npos);
    ::close(fd);
    // Just the GET arrives at the NAS; the CONNECT was answered by the proxy alone.
    EXPECT_EQ(nas.requests().size(), 1u);
}

TEST(HttpProxy, ForwardedHeadForm) {
    // An IPv6 address has to be put in brackets in the request's URL, or its colons could not be
    // told from the one before the port.
    struct Row {
        std::string host;
        std::string urlHost;
    } rows[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
    for (const auto &row : rows) {
        NasServer nas([](const std::string &) { return ok(); }, row.host);
        Rig rig(localConfig(row.host, nas.port()));
        const std::string host = "127.0.0.1:" + std::to_string(rig.port);
        int fd = testsupport::connectLoopback(rig.port);
        testsupport::writeAll(fd, "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: " + host +
                                      "\r\nZv-SDK-Agent: client\r\nAccept: */*\r\n\r\n");
        EXPECT_NE(testsupport::readUntil(fd, "hello").find("hello"), std::string::npos);
        ::close(fd);
        auto requests = nas.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto &req = requests[0];
        // The target is sent on in absolute form with the NAS's address, while path and query stay
        // byte for byte: %20 is not decoded.
        EXPECT_EQ(req.substr(0, req.find("\r\n")),
                  "GET http://" + row.urlHost + ":" + std::to_string(nas.port()) + "/a/b?x=1&y=%20 HTTP/1.1");
        // The Host line keeps naming the proxy as the client wrote it; only the request line
        // carries the NAS's address.
        EXPECT_NE(req.find("\r\nHost: " + host + "\r\n"), std::string::npos);
        // The proxy adds its own line after the client's line of the same name and does not
        // replace it.
        EXPECT_NE(req.find("Zv-SDK-Agent: client\r\nZv-SDK-Agent: zvlinkAgent\r\n"), std::string::npos)
            << req;
    }
}

// Only the link host derived from the configuration is looked at, so no NAS is started: port 80 is
// dropped from it, and any other, such as 8080, is kept.
TEST(HttpProxy, PortEightyIsLeftOut) {
    ZVN::AgentConfig config = localConfig("127.0.0.1", 80);
    Rig rig(config, ZVLINK_NONE);
    EXPECT_EQ(rig.service->forwardMgr()->getLinkHost(ZVLINK_LOCAL), "127.0.0.1");
    config.vlanPort = 8080;
    Rig rig2(config, ZVLINK_NONE);
    EXPECT_EQ(rig2.service->forwardMgr()->getLinkHost(ZVLINK_LOCAL), "127.0.0.1:8080");
}

TEST(HttpProxy, RedirectHeadInPiecesIsRewrittenOnce) {
    // The handler needs the port the server gets only once it is running. It is captured by
    // reference and filled in before the first request is sent, so the handler never sees the 0.
    int nasPort = 0;
    NasServer nas([&](const std::string &) {
        ScriptedServer::Reply r;
        r.bytes = "HTTP/1.1 302 Moved\r\nLocation: http://127.0.0.1:" + std::to_string(nasPort) +
                  "/next?x=1\r\nContent-Length: 3\r\nX-Up: 1\r\n\r\nabc";
        // The Location line can be rewritten only when it is complete, so the proxy has to hold
        // the head back while it arrives one byte at a time.
        r.byteByByte = true;
        return r;
    });
    nasPort = nas.port();
    Rig rig(localConfig("127.0.0.1", nasPort));
    int fd = testsupport::connectLoopback(rig.port);
    testsupport::writeAll(fd,
                          "GET /old HTTP/1.1\r\nHost: localhost:" + std::to_string(rig.port) + "\r\n\r\n");
    auto reply = testsupport::readUntil(fd, "\r\n\r\nabc");
    ::close(fd);
    EXPECT_EQ(reply, "HTTP/1.1 302 Found\r\nContent-Length: 3\r\nLocation: http://127.0.0.1:" +
                         std::to_string(rig.port) + "/next?x=1\r\nX-Up: 1\r\n\r\nabc");
}

// Only a Location that points at the NAS itself is turned to the proxy, and one without a path
// gains a slash. Another host and a relative path pass as they are.
TEST(HttpProxy, RedirectCases) {
    struct Row {
        std::string location; // %N: the NAS's port
        std::string expect;   // %P: the proxy's port
    } rows[] = {
        {"http://127.0.0.1:%N", "http://127.0.0.1:%P/"},
        {"http://127.0.0.1:%N/p", "http://127.0.0.1:%P/p"},
        {"https://other.example/x", "https://other.example/x"},
        {"/relative", "/relative"},
    };
    for (const auto &row : rows) {
        int nasPort = 0;
        std::string location;
        NasServer nas([&](const std::string &) {
            return ScriptedServer::Reply{"HTTP/1.1 302 Found\r\nLocation: " + location +
                                         "\r\nRedirect_source: zvlink\r\nContent-Length: 0\r\n\r\n"};
        });
        nasPort = nas.port();
        // Replaces the first occurrence of the two-character mark and returns the text unchanged
        // if there is none, so rows without a mark need no special case.
        auto subst = [&](std::string s, const char *mark, int port) {
            auto pos = s.find(mark);
            return pos == std::string::npos ? s : s.replace(pos, 2, std::to_string(port));
        };
        // Must be set before the request goes out: the server's handler reads this variable by
        // reference when it answers.
        location = subst(row.location, "%N", nasPort);
        Rig rig(localConfig("127.0.0.1", nasPort));
        int fd = testsupport::connectLoopback(rig.port);
        testsupport::writeAll(fd, "GET /old HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) +
                                      "\r\n\r\n");
        auto reply = testsupport::readUntil(fd, "\r\n\r\n");
        ::close(fd);
        // The line breaks on both sides pin the whole header line, so a longer address that merely
        // begins with the expected one would not match.
        EXPECT_NE(reply.find("\r\nLocation: " + subst(row.expect, "%P", rig.port) + "\r\n"),
                  std::string::npos)
            << row.location << "\n"
            << reply;
        // Not the relay link: the relay host stays.
        EXPECT_EQ(rig.service->forwardMgr()->getZvlinkNodeChangeCnt(), 0);
    }
}

TEST(HttpProxy, KeepAliveSharesOneUpstreamConnectionAndPipelinedHeadsWait) {
    NasServer nas([](const std::string &req) {
        auto path = req.substr(req.find("/", req.find("//") + 2), 2);
        return ok("body" + path);
    });
    Rig rig(localConfig("127.0.0.1", nas.port()));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
    int fd = testsupport::connectLoopback(rig.port);
    // Three requests in one write: each waits for the one before it.
    testsupport::writeAll(fd, "GET /1 HTTP/1.1\r\n" + host + "\r\nPOST /2 HTTP/1.1\r\n" + host +
                                  "Content-Length: 4\r\n\r\nabcdGET /3 HTTP/1.1\r\n" + host + "\r\n");
    auto reply = testsupport::readUntil(fd, "body/3");
    // And one more after a pause, on the same connections.
    testsupport::writeAll(fd, "GET /4 HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_NE(testsupport::readUntil(fd, "body/4").find("body/4"), std::string::npos);
    ::close(fd);
    EXPECT_NE(reply.find("body/1"), std::string::npos);
    // The order of the answers is the client's only means of matching them to its pipelined
    // requests.
    EXPECT_LT(reply.find("body/1"), reply.find("body/2"));
    EXPECT_LT(reply.find("body/2"), reply.find("body/3"));
    // All four requests, the late one included, went over a single upstream connection.
    EXPECT_EQ(nas.connections(), 1);
    auto requests = nas.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The last 8 characters are the blank line and abcd: the body ends at its Content-Length, and
    // the head of the third request has not slipped into it.
    EXPECT_EQ(requests[1].substr(requests[1].size() - 8), "\r\n\r\nabcd");
}

// Sessions on every shared poller count into the agent's record without a
// post or a lock; the counts are exact once the answers are in.
TEST(HttpProxy, RequestCountsEqualTheRequestsFromEveryPoller) {
    NasServer nas([](const std::string &) { return ok(); });
    Rig rig(localConfig("127.0.0.1", nas.port()));
    auto stats = p2sp::StatisticsManager::getInstance().createProxyStatistics(rig.service->getAgentIndex());
    ASSERT_NE(stats, nullptr);
    // The record is looked up by the agent's index and may hold earlier counts; the exact
    // comparison needs it to start from zero.
    stats->reset();
    constexpr int kClients = 8;
    constexpr int kRequests = 5;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
    std::vector<std::thread> clients;
    // Atomic because the eight client threads add to it at the same time. They use it and the
    // other locals by reference, so they are joined before anything is read.
    std::atomic<int> answered{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            // Connections of their own, so they spread over the pollers.
            for (int r = 0; r < kRequests; ++r) {
                // Connection: close makes the proxy end the connection, which lets roundTrip
                // return and gives each request a connection of its own.
                auto reply = roundTrip(rig.port, "GET /n HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
                answered += reply.find("hello") != std::string::npos;
            }
        });
    }
    for (auto &t : clients) {
        t.join();
    }
    // If a request had failed, the comparison with 8 * 5 = 40 would say nothing about the
    // counting, so the test ends here.
    ASSERT_EQ(answered.load(), kClients * kRequests);
    // The key's opening is 10 characters and its closing quote and colon are 2, hence size + 12:
    // for rt the number starts 14 characters after the match. A missing key gives -1, which equals
    // none of the expected counts.
    auto count = [](const std::string &text, const std::string &key) {
        auto pos = text.find("\"zv_agent_" + key + "\":");
        return pos == std::string::npos ? -1L : std::stol(text.substr(pos + key.size() + 12));
    };
    // The first pass reads the counts before they are folded and the second after it. The totals
    // must be the same, so folding may neither lose a count nor add one twice.
    for (int fold = 0; fold < 2; ++fold) {
        auto text = stats->getInfoString();
        EXPECT_EQ(count(text, "rt"), kClients * kRequests) << text;
        EXPECT_EQ(count(text, "vr"), kClients * kRequests) << text;
        EXPECT_EQ(count(text, "ur"), 0) << text;
        // What the statistics timer does every few seconds.
        stats->foldCounts();
    }
}

// Each row ends in a different way: no body by status, no body because of HEAD despite a length of
// 99, the last chunk, and an interim 100 before the real answer. A proxy that misjudged the end
// would hold the second request back or mix the two answers.
TEST(HttpProxy, ResponseFramings) {
    struct Row {
        std::string method;
        std::string response;
        std::string wholeReply; // what the client must get before the next request
    } rows[] = {
        {"GET", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"GET", "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n"},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"},
        {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const auto &row : rows) {
        // The first request to reach the server gets the row's response and later ones get the
        // second answer; the count is atomic because the handler does not run in the test's
        // thread.
        std::atomic<int> n{0};
        NasServer nas([&](const std::string &) {
            return n++ == 0 ? ScriptedServer::Reply{row.response} : ok("second");
        });
        Rig rig(localConfig("127.0.0.1", nas.port()));
        const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
        int fd = testsupport::connectLoopback(rig.port);
        // Both requests are sent at once, so the second can be forwarded only when the proxy has
        // seen the end of the first response.
        testsupport::writeAll(fd, row.method + " /x HTTP/1.1\r\n" + host + "\r\nGET /y HTTP/1.1\r\n" + host +
                                      "\r\n");
        auto reply = testsupport::readUntil(fd, "second");
        ::close(fd);
        EXPECT_EQ(reply.substr(0, row.wholeReply.size()), row.wholeReply) << row.response;
        EXPECT_NE(reply.find("second"), std::string::npos) << row.response;
        // A reused upstream connection shows that the proxy took the response as complete without
        // needing a close.
        EXPECT_EQ(nas.connections(), 1) << row.response;
    }
}

// A response with neither length nor chunks ends when the upstream closes, and the proxy must pass
// that close on, or the client could not tell that the body is complete.
TEST(HttpProxy, CloseEndedResponseAndFailedUpstream) {
    NasServer nas([](const std::string &) {
        return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\n\r\nuntil the end", false, true};
    });
    Rig rig(localConfig("127.0.0.1", nas.port()));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
    EXPECT_EQ(roundTrip(rig.port, "GET / HTTP/1.1\r\n" + host + "\r\n"),
              "HTTP/1.1 200 OK\r\n\r\nuntil the end");

    // Nothing listens there: the client gets 502 rather than an empty close.
    int dead = testsupport::freePort();
    // The port was free a moment ago and has no listener, so the upstream connect fails.
    Rig rig2(localConfig("127.0.0.1", dead), ZVLINK_NONE);
    auto reply =
        roundTrip(rig2.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig2.port) + "\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 502 ");
}

// The client sees 502 as the very first bytes, so nothing of the 70000-byte head may be sent on
// before its size has been checked.
TEST(HttpProxy, HugeResponseHeadEndsTheExchange) {
    NasServer nas([](const std::string &) {
        return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"};
    });
    Rig rig(localConfig("127.0.0.1", nas.port()));
    auto reply =
        roundTrip(rig.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) + "\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 502 ");
}

TEST(HttpProxy, LargeBodyGoesOutWholeBeforeTheNextHead) {
    // Answers with the number of body bytes received: the size of the request less everything up
    // to and including the blank line. The PUT gives 300000 and the GET 0.
    NasServer nas(
        [](const std::string &req) { return ok(std::to_string(req.size() - req.find("\r\n\r\n") - 4)); });
    Rig rig(localConfig("127.0.0.1", nas.port()));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
    const std::string body(300000, 'b');
    int fd = testsupport::connectLoopback(rig.port);
    testsupport::writeAll(fd, "PUT /u HTTP/1.1\r\n" + host + "Content-Length: 300000\r\n\r\n" + body);
    // Written without waiting for the PUT's answer, so this head arrives behind the large body and
    // must not overtake any part of it.
    testsupport::writeAll(fd, "GET /after HTTP/1.1\r\n" + host + "\r\n");
    // The first answer has 300000 after its blank line, which does not match a 0 there, so the
    // read goes on to the second answer.
    auto reply = testsupport::readUntil(fd, "\r\n\r\n0");
    ::close(fd);
    EXPECT_NE(reply.find("\r\n\r\n300000"), std::string::npos) << reply.substr(0, 200);
    ASSERT_EQ(nas.requests().size(), 2u);
    EXPECT_EQ(nas.requests()[1].substr(0, 4), "GET ");
}

TEST(HttpProxy, StopAgentEndsTheNasInformationLoop) {
    // No cloud answers here: the fetch fails and would be retried.
    const int cloudPort = testsupport::freePort();
    // Set before the rig is built, so the loop started by the agent already finds the dead
    // address.
    p2sp::Config::Instance().setServer("127.0.0.1:" + std::to_string(cloudPort), cloudPort);
    ZVN::AgentConfig config;
    ASSERT_TRUE(ZVN::AgentConfig::configParse(
        "{\"address\":\"nas1\",\"nasToken\":\"t\",\"nasPublicRsa\":\"k\"}", config));
    auto rig = std::make_unique<Rig>(config, ZVLINK_NONE);
    auto mgr = rig->service->forwardMgr();
    // The loop has to be seen running first; otherwise its absence after the stop would prove
    // nothing.
    ASSERT_TRUE(testsupport::waitFor([&] { return mgr->isTaskRunning("nas_info_loop_task"); }));
    rig->service->stopAgent();
    // Checked without waiting: the loop must have ended by the time stopAgent returns.
    EXPECT_FALSE(mgr->isTaskRunning("nas_info_loop_task"));
}

TEST(HttpProxy, StopAgentClosesTheListener) {
    NasServer nas([](const std::string &) { return ok(); });
    auto rig = std::make_unique<Rig>(localConfig("127.0.0.1", nas.port()));
    int port = rig->port;
    rig->service->stopAgent();
    // Tries until a connect fails, since the listener may close shortly after stopAgent returns. A
    // connect that still succeeds is closed again, so no socket is left open between tries.
    EXPECT_TRUE(testsupport::waitFor([&] {
        int fd = testsupport::connectLoopback(port, 1);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd < 0;
    }));
}

// A restart closes the listener and its connections, serves again on the
// same port, says so in the log and posts no event; twice in a row too.
TEST(HttpProxy, RestartServesAgainOnTheSamePort) {
    NasServer nas([](const std::string &) { return ok(); });
    // Created before the rig, so the event of the first start is recorded as well.
    Events events;
    Rig rig(localConfig("127.0.0.1", nas.port()));
    const std::string get =
        "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) + "\r\nConnection: close\r\n\r\n";
    ASSERT_NE(roundTrip(rig.port, get).find("hello"), std::string::npos);
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        // Sends nothing and stays open over the restart, to show that the restart also ends
        // connections without a request in progress.
        int idle = testsupport::connectLoopback(rig.port);
        ASSERT_GE(idle, 0);
        // A fresh capture for each round, so one restart line is expected each time and not a
        // growing number.
        testsupport::LogCapture log;
        rig.service->restartHttpService();
        EXPECT_EQ(log.count("warning", "HttpProxy restart port " + std::to_string(rig.port)), 1u)
            << log.lines();
        char byte;
        // 0 is an orderly close and ECONNRESET a reset; either ends the connection. A receive
        // time-out also returns a negative value but with another errno, so it fails the check.
        const ssize_t got = ::recv(idle, &byte, 1, 0); // ends at once, or after the 10 s receive time-out
        EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "a connection of the old listener stays";
        ::close(idle);
        EXPECT_EQ(rig.service->getAgentPort(), rig.port);
        EXPECT_NE(roundTrip(rig.port, get).find("hello"), std::string::npos);
    }
    size_t listening = 0;
    for (auto &e : events.all()) {
        listening += e.code == 0 ? 1 : 0;
    }
    // The one event with code 0 comes from the first start; two restarts have added none.
    EXPECT_EQ(listening, 1u);
    // One request before the loop and one after each of the two restarts.
    EXPECT_EQ(nas.requests().size(), 3u);

    // A stopped agent has no listener to open again.
    rig.service->stopAgent();
    // Starts empty, so the lines of the earlier restarts cannot be mistaken for one written now.
    testsupport::LogCapture log;
    rig.service->restartHttpService();
    EXPECT_FALSE(log.contains("warning", "HttpProxy restart port")) << log.lines();
    EXPECT_TRUE(testsupport::waitFor([&] {
        int fd = testsupport::connectLoopback(rig.port, 1);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd < 0;
    }));
}

} // namespace

namespace {

// The least a tunnel must answer to be added as a link. Its port, 50002, is the value to
// recognise: it must appear in the event instead of the proxy's own port.
struct Tunnel : PgLinkInterface {
    uint32_t getLocalSendBufUsageRate() override { return 0; }
    uint32_t getPeerSendBufUsageRate() override { return 0; }
    uint32_t getSendBW() override { return 10000000; }
    uint32_t getRecvBW() override { return 10000000; }
    uint32_t getListenPort() override { return 50002; }
    std::string getPeerId() override { return "peer"; }
    void congestionToStop(unsigned int) override {}
};
struct P2P : XQuicLinkInterface {
    ZVN::ZVConnectionStats getConStatus() override { return {}; }
};
// This link and the local one bring nothing but their type; the host in their events comes from
// setLinkHost.
struct Ddns : DDNSLinkInterface {};
struct Local : LocalLinkInterface {};
struct Relay : ZVLinkInterface {
    uint64_t getSendTotal() override { return 0; }
    uint64_t getRecvTotal() override { return 0; }
};

} // namespace

TEST(HttpProxy, LinkChoiceEventsNameTheLinkHost) {
    Events events;
    ZVN::AgentConfig config; // no link of its own starts
    Rig rig(config, ZVLINK_NONE);
    auto mgr = rig.service->forwardMgr();
    // The relay, tunnel and P2P events all name this host. Only the DDNS and the local link have
    // one of their own.
    mgr->setLinkHost(ZVLINK_RELAY, "nas1.localhost:9");
    mgr->setLinkHost(ZVLINK_DDNS, "nas.ddns.example");
    mgr->setLinkHost(ZVLINK_LOCAL, "192.168.1.5:8080");
    {
        // The access configuration is shared with the service's own threads, so it is changed
        // under its mutex, and before the first link is added and a choice is made.
        std::lock_guard<std::mutex> lock(rig.service->context_mutex);
        rig.service->access_config.p2p_sdk_config.p2p_link_strategy = 1;
    }
    const std::string port = std::to_string(rig.port);
    // The order of the rows matters: links are added and not removed, so each one has to win over
    // all those before it to cause an event. All hosts are given with https except the local one,
    // which has http.
    struct Row {
        std::shared_ptr<LinkInterface> link;
        std::string json;
    } rows[] = {
        {std::make_shared<Relay>(),
         "{\"host\":\"https://nas1.localhost:9\",\"port\":" + port + ",\"type\":2}\n"},
        {std::make_shared<Tunnel>(), "{\"host\":\"https://nas1.localhost:9\",\"port\":50002,\"type\":5}\n"},
        {std::make_shared<P2P>(),
         "{\"host\":\"https://nas1.localhost:9\",\"port\":" + port + ",\"type\":4}\n"},
        {std::make_shared<Ddns>(),
         "{\"host\":\"https://nas.ddns.example\",\"port\":" + port + ",\"type\":3}\n"},
        {std::make_shared<Local>(),
         "{\"host\":\"http://192.168.1.5:8080\",\"port\":" + port + ",\"type\":1}\n"},
    };
    size_t seen = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.json);
        rig.service->linkDecision()->addLink(row.link);
        // The event comes from another thread and has to be awaited. The count must be exactly one
        // higher: a link that is not chosen leaves it too low and runs into the time limit.
        ASSERT_TRUE(testsupport::waitFor([&] {
            size_t n = 0;
            for (auto &e : events.all()) {
                n += e.code == 6 ? 1 : 0;
            }
            return n == seen + 1;
        }));
        ++seen;
        std::string last;
        // Goes through the whole record and keeps the last event with code 6, the one for the link
        // just added.
        for (auto &e : events.all()) {
            if (e.code == 6) {
                EXPECT_EQ(e.agent, rig.id);
                last = e.json;
            }
        }
        EXPECT_EQ(last, row.json);
        EXPECT_EQ(rig.service->getLinkType(), row.link->getLinkType());
        // While the tunnel is current the host is handed the tunnel's port:
        // none without a tunnel service.
        EXPECT_EQ(rig.service->getAgentPort(), row.link->getLinkType() == ZVLINK_PG_TUNNEL ? 0 : rig.port);
    }
}
