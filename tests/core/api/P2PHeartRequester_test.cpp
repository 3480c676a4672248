// The P2P heartbeat over a real P2P link on loopback: the link's NAS end
// bridges the heartbeat's stream to a scripted server that records it.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Http/ProductText.h"
#include "QuicLink.h"
#include "ScriptedServer.h"
#include "TestSupport.h"
#include "api/ApiHttpRequest.h"

using namespace ZVN;
using testsupport::ScriptedServer;

namespace {

// The callback holds this through a shared_ptr, so a late answer still has somewhere to write
// after the test body has moved on. The mutex guards both the count and the result, because the
// callback may run on another thread.
struct Heard {
    std::mutex mutex;
    int calls = 0;
    ApiResult result;
};

// Returns what sendP2PHeart returned. On false there is no callback to wait for, so callers assert
// on it before calling waitHeard.
bool heart(ApiHttpRequest &client, const std::weak_ptr<ZVUDPConnection> &link,
           const std::shared_ptr<Heard> &h, const std::string &host, float timeout = 5) {
    return client.sendP2PHeart(
        link, host,
        [h](const ApiResult &r) {
            std::lock_guard<std::mutex> lock(h->mutex);
            ++h->calls;
            h->result = r;
        },
        timeout);
}

// Polls the count rather than the result, since a default result can't be told from an answer. The
// callback sets both under one lock, so once the count is above zero the result is complete.
bool waitHeard(const std::shared_ptr<Heard> &h) {
    return testsupport::waitFor([&] {
        std::lock_guard<std::mutex> lock(h->mutex);
        return h->calls > 0;
    });
}

std::string hostOf(const ScriptedServer &server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

} // namespace

TEST(P2PHeart, ExactBytesAndOneRequesterPerLiveLink) {
    ScriptedServer server([](const std::string &) {
        return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"code\":200}", false,
                                     false};
    });
    // Both links lead to the same server, so its request and connection counts are totals over the
    // two.
    testsupport::QuicLink a(static_cast<uint32_t>(server.port()));
    testsupport::QuicLink b(static_cast<uint32_t>(server.port()));
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    ApiHttpRequest client;
    client.setToken("t", "k", "Windows");

    // The second heartbeat starts only after the first is answered, so it finds the stream idle
    // and can reuse it.
    for (int i = 0; i < 2; ++i) {
        auto h = std::make_shared<Heard>();
        ASSERT_TRUE(heart(client, a.link(), h, hostOf(server)));
        ASSERT_TRUE(waitHeard(h));
        EXPECT_EQ(h->result.getCode(), API_SUCCESS) << h->result.getMessage();
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The whole request is compared as one string, so an extra, missing or reordered header fails
    // the test. Header names run alphabetically with case ignored, and Host carries the port as
    // well.
    const std::string expected = "GET /zenvik/v1/verify/heartbeat HTTP/1.1\r\n"
                                 "Accept: */*\r\n"
                                 "Accept-Language: zh-CN,zh;q=0.8\r\n"
                                 "Connection: keep-alive\r\n"
                                 "Content-Type: application/json\r\n"
                                 "Host: " +
                                 hostOf(server) +
                                 "\r\n"
                                 "sec-ch-ua-platform: Windows\r\n"
                                 "User-Agent: " +
                                 p2sp::productText() +
                                 "\r\n"
                                 "Zv-SDK-Agent: zvlinkAgent\r\n"
                                 "\r\n";
    EXPECT_EQ(requests[0], expected);
    EXPECT_EQ(requests[1], expected);
    // The kept requester reused its stream (one TCP connection behind it).
    EXPECT_EQ(server.connections(), 1);

    // Another link gets a requester of its own.
    auto hb = std::make_shared<Heard>();
    ASSERT_TRUE(heart(client, b.link(), hb, hostOf(server)));
    ASSERT_TRUE(waitHeard(hb));
    EXPECT_EQ(hb->result.getCode(), API_SUCCESS);
    EXPECT_EQ(server.connections(), 2);

    // A link that is gone sends nothing and never calls back.
    b.stop();
    auto gone = std::make_shared<Heard>();
    EXPECT_FALSE(heart(client, b.link(), gone, hostOf(server)));
    auto again = std::make_shared<Heard>();
    // A full round trip on the live link gives a stray callback for the stopped one time to show
    // up before its count is checked.
    ASSERT_TRUE(heart(client, a.link(), again, hostOf(server)));
    ASSERT_TRUE(waitHeard(again));
    EXPECT_EQ(gone->calls, 0);
    // Two requests from the loop, one over b and this last one over a make four; the heartbeat on
    // the stopped link added none.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(P2PHeart, RepliesAndErrors) {
    // Each row pairs a raw reply with the code it must become. A 200 status is not enough: a body
    // code of 401, or a body that isn't JSON, counts as refused. The empty reply leaves the 0.3 s
    // time-out to end the wait, which gives a network error.
    struct Case {
        const char *name;
        std::string reply;
        float timeout;
        API_MSG_CODE code;
    } cases[] = {
        {"refused", "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"code\":401,\"msg\":\"x\"}", 5,
         API_REFUSED},
        {"unreadable", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>", 5, API_REFUSED},
        {"no answer in time", "", 0.3f, API_NETWORK_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing by reference is sound here because the table row outlives the server declared
        // inside the loop.
        ScriptedServer server([&](const std::string &) {
            return ScriptedServer::Reply{c.reply, false, false};
        });
        testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
        ASSERT_TRUE(link.connect());
        ApiHttpRequest client;
        client.setToken("t", "k", "Windows");
        auto h = std::make_shared<Heard>();
        ASSERT_TRUE(heart(client, link.link(), h, hostOf(server), c.timeout));
        ASSERT_TRUE(waitHeard(h));
        EXPECT_EQ(h->result.getCode(), c.code) << h->result.getMessage();
        EXPECT_EQ(h->calls, 1);
    }
}
