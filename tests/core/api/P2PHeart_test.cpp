// The P2P heartbeat over a fake P2P connection: which requester carries it,
// and how its outcome is delivered.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "api/ApiHttpRequest.h"
#include "Poller/EventPollerPool.h"

using namespace ZVN;

namespace {

// Answers every request at once, inside startRequester, with a fixed reply.
class FakeRequester : public P2PHeartRequester {
public:
    // The poller is kept so that startRequester can check which thread it was started on.
    explicit FakeRequester(toolkit::EventPoller::Ptr poller) : poller(std::move(poller)) {}
    void setMethod(std::string m) override { method = std::move(m); }
    // Headers are stored in the order they arrive, so the test's expected list depends on that
    // order. The flag is ignored.
    void addHeader(std::string key, std::string value, bool) override {
        headers.emplace_back(key + ": " + value);
    }
    // Everything is recorded before the callback runs. The callback takes the Heard mutex, so a
    // test that has seen the count rise also sees these fields. Setting them after the callback
    // would let the test read them too early.
    void startRequester(const std::string &u, const Result &callback, float timeoutSeconds) override {
        url = u;
        timeout = timeoutSeconds;
        ranOnPoller = poller->isCurrentThread();
        ++starts;
        p2sp::Parser reply;
        reply.setContent(body);
        // The error and the body are always passed together, so a case can check which of them
        // decides the outcome.
        callback(error, reply);
    }

    toolkit::EventPoller::Ptr poller;
    // The default body means success, so a heartbeat works before a test has scripted anything.
    std::string method, url, body = "{\"code\":200}";
    std::vector<std::string> headers;
    toolkit::SockException error;
    float timeout = 0;
    bool ranOnPoller = false;
    // Atomic because it is raised on the poller's thread and read from the test's.
    std::atomic<int> starts{0};
};

class FakeConnection : public P2PHeartConnection {
public:
    bool isLive() override { return live; }
    // Every call builds a new requester and raises the count, so an unchanged count proves the
    // client reused the one it had. Only the newest stays reachable through last.
    std::shared_ptr<P2PHeartRequester> createRequester(const toolkit::EventPoller::Ptr &poller) override {
        last = std::make_shared<FakeRequester>(poller);
        ++made;
        return last;
    }
    std::atomic<bool> live{true};
    std::shared_ptr<FakeRequester> last;
    int made = 0;
};

// True only on the calling thread while sendP2PHeart is on its stack. Another thread sees its own
// copy, which stays false, so a callback that reads true was run inside the call.
thread_local bool t_inCall = false;

struct Heard {
    std::mutex mutex;
    int calls = 0;
    bool inlineCall = false;
    ApiResult result;
};

bool heart(ApiHttpRequest &client, const std::shared_ptr<FakeConnection> &conn,
           const std::shared_ptr<Heard> &h, float timeout = 2) {
    t_inCall = true;
    bool ok = client.sendP2PHeart(
        conn, "nas.local:5000",
        [h](const ApiResult &r) {
            std::lock_guard<std::mutex> lock(h->mutex);
            ++h->calls;
            // Once set it stays set, so a later callback can't hide an earlier inline one.
            h->inlineCall = h->inlineCall || t_inCall;
            h->result = r;
        },
        timeout);
    t_inCall = false;
    return ok;
}

bool waitHeard(const std::shared_ptr<Heard> &h) {
    return testsupport::waitFor([&] {
        std::lock_guard<std::mutex> lock(h->mutex);
        return h->calls > 0;
    });
}

} // namespace

TEST(P2PHeart, RequesterKeptPerLiveConnection) {
    ApiHttpRequest client;
    client.setToken("t", "k", "Windows");
    auto a = std::make_shared<FakeConnection>();
    auto b = std::make_shared<FakeConnection>();

    auto h1 = std::make_shared<Heard>();
    ASSERT_TRUE(heart(client, a, h1, 0));
    ASSERT_TRUE(waitHeard(h1));
    EXPECT_FALSE(h1->inlineCall);
    EXPECT_EQ(h1->result.getCode(), API_SUCCESS);
    ASSERT_EQ(a->made, 1);
    // Holding the first requester lets later checks read it even if the client drops it.
    auto req = a->last;
    EXPECT_TRUE(req->ranOnPoller);
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->url, "http://nas.local:5000/zenvik/v1/verify/heartbeat");
    EXPECT_EQ(req->headers,
              (std::vector<std::string>{"Content-Type: application/json", "sec-ch-ua-platform: Windows",
                                        "Zv-SDK-Agent: zvlinkAgent"}));
    // A time-out of 0 would mean none: it becomes 5 s.
    EXPECT_FLOAT_EQ(req->timeout, 5);
    // Off any poller the first exclusive poller carries it.
    EXPECT_EQ(req->poller, toolkit::EventPollerPool::Instance().getFirstExclusivePoller());

    auto h2 = std::make_shared<Heard>();
    ASSERT_TRUE(heart(client, a, h2));
    ASSERT_TRUE(waitHeard(h2));
    // Same live connection, so still one requester, now started twice.
    EXPECT_EQ(a->made, 1);
    EXPECT_EQ(req->starts.load(), 2);

    // Another connection replaces the requester; so does a dead one.
    auto h3 = std::make_shared<Heard>();
    ASSERT_TRUE(heart(client, b, h3));
    ASSERT_TRUE(waitHeard(h3));
    EXPECT_EQ(b->made, 1);
    // The connection object is unchanged, yet the next heartbeat must make a second requester:
    // being the same connection is not enough, it must also be live.
    b->live = false;
    auto h4 = std::make_shared<Heard>();
    ASSERT_TRUE(heart(client, b, h4));
    ASSERT_TRUE(waitHeard(h4));
    EXPECT_EQ(b->made, 2);

    // A connection that is gone sends nothing and never calls back.
    std::weak_ptr<FakeConnection> gone;
    {
        // This is the only owner, so the weak pointer has expired once the block ends.
        auto c = std::make_shared<FakeConnection>();
        gone = c;
    }
    auto h5 = std::make_shared<Heard>();
    EXPECT_FALSE(client.sendP2PHeart(
        gone, "h", [h5](const ApiResult &) { ++h5->calls; }, 1));
    auto h6 = std::make_shared<Heard>();
    // Waiting for a heartbeat that does answer gives a wrong callback for the expired connection
    // time to arrive before h5 is checked.
    ASSERT_TRUE(heart(client, a, h6));
    ASSERT_TRUE(waitHeard(h6));
    EXPECT_EQ(h5->calls, 0);
}

TEST(P2PHeart, RepliesAndErrors) {
    // With no socket error the body decides: code 200 is success, while 401 or unreadable text is
    // refused. A socket error gives a network error instead.
    struct Case {
        const char *name;
        std::string body;
        toolkit::SockException error;
        API_MSG_CODE code;
    } cases[] = {
        {"success", "{\"code\":200}", {}, API_SUCCESS},
        {"refused", "{\"code\":401,\"msg\":\"x\"}", {}, API_REFUSED},
        {"unreadable", "<html>", {}, API_REFUSED},
        {"timeout", "", toolkit::SockException(toolkit::Err_timeout, "timeout"), API_NETWORK_ERROR},
    };
    for (const auto &c : cases) {
        // A new client and connection per case keep one case's requester out of the next.
        ApiHttpRequest client;
        auto conn = std::make_shared<FakeConnection>();
        // The first heartbeat makes the requester, which the case then scripts.
        auto h0 = std::make_shared<Heard>();
        ASSERT_TRUE(heart(client, conn, h0));
        ASSERT_TRUE(waitHeard(h0));
        // The script takes effect only because the second heartbeat reuses this requester; a new
        // one would answer with the default success. The first heartbeat has already been
        // answered, so nothing is reading these fields now.
        conn->last->body = c.body;
        conn->last->error = c.error;
        // A separate record keeps the first heartbeat's callback out of this count.
        auto h = std::make_shared<Heard>();
        ASSERT_TRUE(heart(client, conn, h));
        ASSERT_TRUE(waitHeard(h));
        EXPECT_EQ(h->result.getCode(), c.code) << c.name;
        EXPECT_EQ(h->calls, 1) << c.name;
    }
}
