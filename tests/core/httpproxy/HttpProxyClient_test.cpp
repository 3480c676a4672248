// The forwarding client on its own: the byte counts of a large white-listed
// upload reach the relay link object every two seconds.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Poller/EventPollerPool.h"
#include "ScriptedServer.h"
#include "TestSupport.h"
#include "httpproxy/HttpLinkTracer.h"
#include "httpproxy/HttpProxyClientImp.h"

using namespace ZVN;

namespace {

struct Context : HttpProxyContext {
    void linkInitCompleted(ZVLINKTYPE) override {}
    int getZvlinkNodeChangeCnt() override { return 0; }
};

// Sends a POST of size bytes to path and returns the relay totals seen within
// the deadline.
uint64_t uploadAndCount(const std::string &path, size_t size) {
    testsupport::ScriptedServer nas([](const std::string &) {
        return testsupport::ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    });
    auto context = std::make_shared<Context>();
    context->link_param.path_white_list = {"/files/"};
    auto relay = std::make_shared<ZVLinkInterfaceImpl>();
    auto poller = toolkit::EventPollerPool::Instance().getPoller(false);
    std::shared_ptr<HttpProxyClientImp> client;
    std::atomic<bool> done{false};
    poller->sync([&] {
        client = std::make_shared<HttpProxyClientImp>(
            ZVLINK_RELAY, "t", "127.0.0.1:" + std::to_string(nas.port()), false, relay, context, poller);
        p2sp::Parser request;
        std::string head = "POST " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: " + std::to_string(size) +
                           "\r\n\r\n";
        request.parse(head.data(), head.size());
        ProxyParam param;
        param.onResponseCompleted = [&](const toolkit::SockException &) { done = true; };
        client->startRequester(request, param);
        std::string body(size, 'p');
        client->sendData(body.data(), static_cast<int64_t>(body.size()));
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return done.load(); }));
    uint64_t sent = 0;
    testsupport::waitFor(
        [&] {
            sent += relay->getSendTotal();
            return sent >= size;
        },
        std::chrono::milliseconds(4500));
    poller->sync([&] { client.reset(); });
    return sent;
}

TEST(HttpProxyClient, LargeWhiteListedUploadIsCountedOnTheRelayLink) {
    const size_t size = 3 * 1024 * 1024;
    EXPECT_GE(uploadAndCount("/files/upload", size), size);
}

} // namespace
