// The forwarding client on its own: the byte counts of a large white-listed
// upload reach the relay link object every two seconds.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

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

// Uploads size bytes to each path at the same time, each on its own client
// and relay link object; returns what each link object counted by the time
// the first path's count is complete (every client's two-second tick has
// come by then, as they started together).
std::vector<uint64_t> uploadAndCount(const std::vector<std::string> &paths, size_t size) {
    testsupport::ScriptedServer nas([](const std::string &) {
        return testsupport::ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    });
    auto context = std::make_shared<Context>();
    context->link_param.path_white_list = {"/files/"};
    auto poller = toolkit::EventPollerPool::Instance().getPoller(false);
    std::vector<std::shared_ptr<ZVLinkInterfaceImpl>> links;
    std::vector<std::shared_ptr<HttpProxyClientImp>> clients;
    std::atomic<size_t> done{0};
    poller->sync([&] {
        for (const auto &path : paths) {
            auto relay = std::make_shared<ZVLinkInterfaceImpl>();
            auto client = std::make_shared<HttpProxyClientImp>(
                ZVLINK_RELAY, "t", "127.0.0.1:" + std::to_string(nas.port()), false, relay, context, poller);
            p2sp::Parser request;
            std::string head = "POST " + path +
                               " HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: " + std::to_string(size) +
                               "\r\n\r\n";
            request.parse(head.data(), head.size());
            ProxyParam param;
            param.onResponseCompleted = [&](const toolkit::SockException &) { ++done; };
            client->startRequester(request, param);
            std::string body(size, 'p');
            client->sendData(body.data(), static_cast<int64_t>(body.size()));
            links.push_back(relay);
            clients.push_back(client);
        }
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return done.load() == paths.size(); }));
    std::vector<uint64_t> sent(paths.size(), 0);
    testsupport::waitFor(
        [&] {
            for (size_t i = 0; i < paths.size(); ++i) {
                sent[i] += links[i]->getSendTotal();
            }
            return sent[0] >= size;
        },
        std::chrono::milliseconds(4500));
    // The other clients' ticks, due with the first one's, have run by now.
    poller->sync([] {});
    for (size_t i = 1; i < paths.size(); ++i) {
        sent[i] += links[i]->getSendTotal();
    }
    poller->sync([&] { clients.clear(); });
    return sent;
}

TEST(HttpProxyClient, LargeWhiteListedUploadIsCountedOnTheRelayLink) {
    const size_t size = 3 * 1024 * 1024;
    auto sent = uploadAndCount({"/files/upload", "/files/getRootFolders", "/other/upload"}, size);
    EXPECT_GE(sent[0], size);
    EXPECT_EQ(sent[1], 0u) << "a long request is never counted";
    EXPECT_EQ(sent[2], 0u) << "a path off the white list is never counted";
}

} // namespace
