// More requests at once than the peer lets this end open streams: the ones
// past the limit wait for the peer's stream credit and all complete, in a
// link to nginx whose NAS end grants only a few streams at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "LinkTestKit.h"
#include "NginxServer.h"
#include "QuicLink.h"
#include "Util/SpdLogStream.h"

using namespace std::chrono_literals;

namespace {

struct CreditCase {
    uint64_t granted; // bidirectional streams the NAS end lets the app open at once
    int requests;
};

class QuicStreamCredit : public ::testing::TestWithParam<CreditCase> {};

TEST_P(QuicStreamCredit, RequestsBeyondThePeersStreamLimitWaitAndAllComplete) {
    ASSERT_TRUE(testsupport::NginxServer::available());
    toolkit::getDefaultLogger()->set_level(spdlog::level::critical);
    const auto param = GetParam();
    testsupport::NginxServer nginx;
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) {
        bodies.push_back(testsupport::randomBytes(20000 + 1000 * i, 50 + i));
        nginx.addFile("f" + std::to_string(i), bodies.back());
    }
    testsupport::QuicLink link(nginx.port(), testsupport::QuicLink::Taps);
    link.serverPoller->sync([&] {
        auto settings = link.server->connSettings(XQC_ENGINE_SERVER);
        settings.max_streams_bidi = param.granted;
        xqc_server_set_conn_settings(link.server->getEngine(), &settings);
    });
    ASSERT_TRUE(link.connect());
    std::vector<std::shared_ptr<quictest::Request>> requests;
    for (int i = 0; i < param.requests; ++i) {
        requests.push_back(std::make_shared<quictest::Request>(
            "GET /f" + std::to_string(i % 4) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        link.client->createStream(requests.back());
    }
    // Some of them had to wait for credit.
    size_t waited = 0;
    auto connection = link.client->connection();
    ASSERT_TRUE(connection);
    testsupport::waitFor(
        [&] {
            size_t now = 0;
            link.clientPoller->sync([&] { now = connection->pendingStreamRequests(); });
            waited = std::max(waited, now);
            return waited > 0 ||
                   std::all_of(requests.begin(), requests.end(), [](auto &r) { return r->closed.load(); });
        },
        10s);
    EXPECT_GT(waited, 0u);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return std::all_of(requests.begin(), requests.end(), [](auto &r) { return r->closed.load(); });
        },
        30s));
    for (int i = 0; i < param.requests; ++i) {
        EXPECT_FALSE(requests[i]->refused) << "request " << i;
        EXPECT_EQ(requests[i]->body(), bodies[i % 4]) << "request " << i;
    }
    // Opening past the grant would have been a stream-limit error that ends
    // the connection.
    EXPECT_EQ(link.events->closes, 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, QuicStreamCredit,
                         ::testing::Values(CreditCase{2, 10}, CreditCase{8, 64}, CreditCase{32, 300}),
                         [](const auto &info) {
                             return "granted" + std::to_string(info.param.granted) + "_requests" +
                                    std::to_string(info.param.requests);
                         });

// A link that ends while requests wait for credit answers each of them with
// no stream, once.
TEST(QuicStreamCreditClose, WaitingRequestsGetNoStreamWhenTheLinkEnds) {
    ASSERT_TRUE(testsupport::NginxServer::available());
    toolkit::getDefaultLogger()->set_level(spdlog::level::critical);
    quictest::BareListener nobody; // accepts nothing: the first streams stay open
    testsupport::QuicLink link(nobody.port(), testsupport::QuicLink::Taps);
    link.serverPoller->sync([&] {
        auto settings = link.server->connSettings(XQC_ENGINE_SERVER);
        settings.max_streams_bidi = 3;
        xqc_server_set_conn_settings(link.server->getEngine(), &settings);
    });
    ASSERT_TRUE(link.connect());
    std::vector<std::shared_ptr<quictest::Request>> requests;
    for (int i = 0; i < 6; ++i) {
        requests.push_back(std::make_shared<quictest::Request>("GET / HTTP/1.1\r\n\r\n"));
        link.client->createStream(requests.back());
    }
    auto connection = link.client->connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(testsupport::waitFor([&] {
        size_t now = 0;
        link.clientPoller->sync([&] { now = connection->pendingStreamRequests(); });
        return now == 4; // two data streams fit beside the command stream
    }));
    link.clientPoller->sync([&] { connection->destroy(); });
    int refused = 0;
    for (auto &r : requests) {
        refused += r->refused ? 1 : 0;
    }
    EXPECT_EQ(refused, 4);
    size_t left = 1;
    link.clientPoller->sync([&] { left = connection->pendingStreamRequests(); });
    EXPECT_EQ(left, 0u);
}

} // namespace
