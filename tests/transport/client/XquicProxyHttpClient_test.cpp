// HTTP over one stream of a P2P link on loopback: the requester's answers
// from nginx and from a scripted server behind the NAS end's bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "LogCapture.h"
#include "NginxServer.h"
#include "QuicLink.h"
#include "ScriptedServer.h"
#include "Http/ProductText.h"
#include "transport/client/XquicProxyHttpClient.h"

using namespace std::chrono_literals;
using testsupport::ScriptedServer;

namespace {

// The code of -1 means that no result came. calls goes on counting after the first result, so a
// doubled callback shows without overwriting what was recorded.
struct Outcome {
    int code = -1;
    std::string text;
    std::string status;
    std::string body;
    int calls = 0;
};

// One requester on a poller of its own over the link.
class Client {
public:
    // The requester is made on its own poller, the thread on which it is later started and
    // destroyed.
    explicit Client(testsupport::QuicLink &link) {
        poller = std::make_shared<toolkit::EventPoller>("requester");
        poller->runLoop(false, true);
        poller->sync([&] { requester = std::make_shared<ZVN::XQuickHttpRequester>(link.link(), poller); });
    }
    // Releasing the requester inside sync means that none of its callbacks can be running on the
    // poller at that moment.
    ~Client() {
        poller->sync([&] { requester.reset(); });
    }
    // Starts url and waits for the one result.
    Outcome get(const std::string &url, float timeoutSec = 5,
                const std::function<void(ZVN::XQuickHttpRequester &)> &prepare = nullptr) {
        // The promise and the outcome are shared with the callback. If the wait below gives up, a
        // late answer still writes to memory that exists and not to a finished stack frame.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        auto out = std::make_shared<Outcome>();
        poller->async([&, out, done] {
            if (prepare) {
                // Runs in the same task just before the start, so the settings are in force for
                // this request. They stay on the requester for later ones.
                prepare(*requester);
            }
            requester->startRequester(
                url,
                [out, done](const toolkit::SockException &ex, const p2sp::Parser &response) {
                    // The first call alone records and fulfils the promise. A second set_value
                    // would throw, so further calls are merely counted.
                    if (out->calls++ == 0) {
                        out->code = ex.getErrCode();
                        out->text = ex.what();
                        out->status = response.status();
                        out->body = response.content();
                        done->set_value();
                    }
                },
                timeoutSec);
        });
        // 20 s is longer than the 5 s a request gets by default, so a request should end by its
        // own time-out before this wait does.
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << url;
        // A second call would show here.
        poller->sync([] {});
        return *out;
    }

    toolkit::EventPoller::Ptr poller;
    std::shared_ptr<ZVN::XQuickHttpRequester> requester;
};

} // namespace

TEST(XQuickHttpRequester, AnswersFromNginx) {
    // On a machine without nginx the test ends here and counts as passed, without having checked
    // anything.
    if (!testsupport::NginxServer::available()) {
        return;
    }
    testsupport::NginxServer::Options opt;
    // The filter searches for a text that does not occur, so the body stays as it is. But nginx
    // can no longer announce a length once a filter may change the body, and sends these files
    // chunked.
    opt.serverExtra = R"(
        location = /zenvik/v1/verify/heartbeat { default_type application/json; return 200 '{"code":0}'; }
        location = /moved { return 302 /elsewhere; }
        location = /nothing { return 200 ''; }
        location ~ ^/chunk- { sub_filter 'no-such-text' 'x'; sub_filter_types *; }
    )";
    testsupport::NginxServer nginx(opt);
    // The name has to start with chunk- to fall under the filter's location. Under another name
    // the file would come with a Content-Length.
    nginx.addFile("chunk-whole.txt", std::string(3000, 'c'));
    testsupport::QuicLink link(nginx.port());
    ASSERT_TRUE(link.connect());
    Client client(link);
    std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());

    struct Case {
        const char *path;
        int code;
        const char *text; // empty: not checked
        std::string body;
    };
    // The result text tells which way the answer ended: completed for a body of announced length,
    // success for a chunked one. The rows share one client and depend on their order, since the
    // last must follow the redirect.
    const Case cases[] = {
        {"/zenvik/v1/verify/heartbeat", 0, "completed", "{\"code\":0}"},
        {"/moved", 255, "HTTP redirect not supported", ""},
        {"/nothing", 0, "The request is successful but has no body", ""},
        {"/chunk-whole.txt", 0, "success", std::string(3000, 'c')},
        // The same stream once more after the redirect's error closed it.
        {"/zenvik/v1/verify/heartbeat", 0, "completed", "{\"code\":0}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto out = client.get(base + c.path);
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.code, c.code) << out.text;
        // The text is compared in each row, so an answer that ends by the wrong way fails even
        // when its code and body are right.
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.body, c.body);
    }
}

TEST(XQuickHttpRequester, ScriptedAnswers) {
    struct Case {
        const char *name;
        std::string reply;
        bool close;
        int code;
        const char *text;
        std::string body;
    };
    // An answer must end the way its head promised. Bytes beyond the announced 10 and a missing
    // last chunk both give code 6, with the body received so far. Without a length the close
    // itself is the end: code 0 if there was a body, 6 if there was none.
    const Case cases[] = {
        {"10 announced, 12 sent", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab", false, 6,
         "self shutdown", "0123456789ab"},
        {"chunked cut before its last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, 6, "xquic stream close",
         "hello"},
        {"chunked whole", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false, 0, "success", "hello"},
        {"chunked and empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, 255,
         "no body", ""},
        {"no length, closed after a body", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, 0,
         "xquic stream close", "until close"},
        {"no length, closed before a body", "HTTP/1.1 200 OK\r\n\r\n", true, 6, "xquic stream close", ""},
        {"head that does not parse", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", false, 255,
         "http response header parse fail", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, link and client. Several cases end with a closed or failed
        // stream, which must not reach the next one.
        ScriptedServer server([&](const std::string &) {
            return ScriptedServer::Reply{c.reply, false, c.close};
        });
        testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
        ASSERT_TRUE(link.connect());
        Client client(link);
        auto out = client.get("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.code, c.code) << out.text;
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.body, c.body);
    }
}

TEST(XQuickHttpRequester, TimeOuts) {
    struct Case {
        const char *name;
        std::string reply;
        // 0 means no limit for the whole answer. The first two rows need this, so that the header
        // or the body limit is the one that ends the request.
        float completeSec;
        const char *text;
    };
    // The rows stop at different stages: before the head, inside the body, and inside the body
    // again with a limit on the whole answer. The 4 bytes of some against the announced 100 keep
    // the request waiting.
    const Case cases[] = {
        {"no head", "", 0, "wait http response header timeout"},
        {"body stops", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", 0,
         "wait http response body timeout"},
        {"whole answer too slow", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", 0.3f,
         "wait http response complete timeout"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const std::string &) {
            return ScriptedServer::Reply{c.reply, false, false};
        });
        testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
        ASSERT_TRUE(link.connect());
        Client client(link);
        auto start = std::chrono::steady_clock::now();
        // In the last row the body limit and the whole-answer limit are both 300 ms. The second
        // counts from the start and not from the latest data, and it is the one that must be
        // reported.
        auto out = client.get("http://127.0.0.1:" + std::to_string(server.port()) + "/x", c.completeSec,
                              [](ZVN::XQuickHttpRequester &r) {
                                  // Limits are noticed at a periodic check. With 20 ms between
                                  // checks, a limit of 300 ms is reported soon after it has
                                  // passed.
                                  r.setCheckIntervalMs(20);
                                  r.setHeaderTimeout(300);
                                  r.setBodyTimeout(300);
                              });
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.code, toolkit::Err_timeout);
        EXPECT_EQ(out.text, c.text);
        // A lower bound only: the time-out must not come early, while a slow machine may report it
        // late.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
        // No answer ever follows the time-out.
        EXPECT_EQ(out.calls, 1);
    }
}

TEST(XQuickHttpRequester, RequestBytesAndReuse) {
    ScriptedServer server([](const std::string &) {
        return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false};
    });
    testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
    ASSERT_TRUE(link.connect());
    Client client(link);
    testsupport::LogCapture log;
    // The user and password in the URL have to move into the Authorization header and must not
    // appear in Host. The query directly behind the slash has to stay in the request line.
    std::string url = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/?q=1";
    auto prepare = [](ZVN::XQuickHttpRequester &r) {
        r.setMethod("POST");
        r.setBody("a=1");
        r.addHeader("X-One", "1");
        // The same header name in other letters. Names are compared without regard to case and the
        // first value stays, so a single X-One: 1 is sent.
        r.addHeader("x-one", "2");
    };
    auto out = client.get(url, 5, prepare);
    EXPECT_EQ(out.code, 0) << out.text;
    EXPECT_EQ(out.body, "ok");
    // Sets nothing but the body. The method and the extra header come from the first request,
    // which shows that they outlast it.
    auto second = client.get(url, 5, [](ZVN::XQuickHttpRequester &r) { r.setBody("a=2"); });
    EXPECT_EQ(second.code, 0) << second.text;
    ASSERT_TRUE(log.waitFor("info", " stream sock reuse:"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Builds the exact bytes of a request, with the headers in alphabetical order. Content-Length
    // is fixed at 3 because both bodies have three bytes; another body would need another number
    // here.
    auto head = [&](const std::string &body) {
        return "POST /?q=1 HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN,zh;q=0.8\r\n"
               "Authorization: Basic dXNlcjpwdw==\r\nConnection: keep-alive\r\nContent-Length: 3\r\n"
               "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\nHost: " +
               host + "\r\nUser-Agent: " + p2sp::productText() + "\r\nX-One: 1\r\n\r\n" + body;
    };
    EXPECT_EQ(requests[0], head("a=1"));
    EXPECT_EQ(requests[1], head("a=2"));
    // One stream, so one TCP connection at the NAS end.
    EXPECT_EQ(server.connections(), 1);
}

TEST(XQuickHttpRequester, ReusedBeforeTheAnswerTakesANewStream) {
    // The first request's answer comes late, after the second was started.
    std::atomic<int> n{0};
    ScriptedServer server([&](const std::string &) {
        if (n++ == 0) {
            std::this_thread::sleep_for(300ms);
            return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale", false, false};
        }
        return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh", false, false};
    });
    testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
    ASSERT_TRUE(link.connect());
    Client client(link);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::atomic<int> firstCalls{0};
    // Started by hand because get() would wait for the answer, and this request has to be still
    // open when the next one starts.
    client.poller->sync([&] {
        client.requester->startRequester(
            url, [&](const toolkit::SockException &, const p2sp::Parser &) { ++firstCalls; }, 5);
    });
    // Without this wait the second request could replace the first before it had reached the
    // server. It would then itself be number 0 and receive the stale answer.
    ASSERT_TRUE(testsupport::waitFor([&] { return n.load() == 1; }));
    auto out = client.get(url);
    EXPECT_EQ(out.code, 0) << out.text;
    // On the old stream the late answer would be taken for the second request's. The new stream,
    // visible as the second TCP connection, keeps the two apart.
    EXPECT_EQ(out.body, "fresh");
    // Starting again drops the earlier request silently: its callback gets neither an answer nor
    // an error.
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(server.connections(), 2);
}

TEST(XQuickHttpRequester, IllegalSchemeAndGoneLink) {
    // Port 1 serves as a mere placeholder. Neither request below gets as far as the bridge's
    // target, so nothing has to listen there.
    testsupport::QuicLink link(1);
    ASSERT_TRUE(link.connect());
    Client client(link);
    // The scheme is refused while the link is up, so this error cannot be mistaken for the missing
    // connection tested next.
    auto out = client.get("ftp://127.0.0.1/x");
    EXPECT_EQ(out.code, 255);
    EXPECT_EQ(out.text, "illegal http url scheme");

    link.stop();
    // The requester outlives the link. With the link stopped it has to report the connect error
    // through the callback, and not wait for its time-out.
    auto gone = client.get("http://127.0.0.1/x");
    EXPECT_EQ(gone.code, ZVN::kXquicErrConnect);
    EXPECT_EQ(gone.text, "xquic get connect fail");
}

TEST(XQuickHttpRequester, HeldStreamIsReplacedAfterItsUsesOrItsAge) {
    ScriptedServer server([](const std::string &) {
        return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false};
    });
    testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
    ASSERT_TRUE(link.connect());
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    {
        // Each reuse counts twice: the 31st request is the first past 59.
        Client client(link);
        testsupport::LogCapture log;
        // Request 1 opens the stream and each later one adds 2 to its count. Request 30 brings it
        // to 58, still allowed; request 31 would bring it to 60, past 59, and takes a new stream.
        // The server sees that as its second connection.
        for (int i = 1; i <= 31; ++i) {
            auto out = client.get(url);
            ASSERT_EQ(out.code, 0) << i << " " << out.text;
            EXPECT_EQ(server.connections(), i < 31 ? 1 : 2) << i;
        }
        EXPECT_TRUE(log.waitFor("warning", "超时重用次数:"));
    }
    {
        Client client(link);
        ASSERT_EQ(client.get(url).code, 0);
        // The new client does not share the stream of the one before, so its first request makes
        // the third connection.
        EXPECT_EQ(server.connections(), 3);
        // Moves the client's clock 181 s ahead in place of a real wait. The stream has been used
        // just once, so its age alone is the reason for replacing it.
        ZVN::XquicProxyClient::setClockSkewMs(181 * 1000);
        auto out = client.get(url);
        // The skew is static and would age the streams of later tests as well. It is taken back
        // before the expectations are checked.
        ZVN::XquicProxyClient::setClockSkewMs(0);
        EXPECT_EQ(out.code, 0) << out.text;
        EXPECT_EQ(server.connections(), 4);
    }
}

TEST(XQuickHttpRequester, DestroyedBeforeTheAnswerNeverCallsBack) {
    // An empty reply without a close leaves the request open. Its time-out is then the one event
    // that could still call back.
    ScriptedServer server([](const std::string &) { return ScriptedServer::Reply{"", false, false}; });
    testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
    ASSERT_TRUE(link.connect());
    Client client(link);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::atomic<int> dropped{0};
    std::shared_ptr<ZVN::XQuickHttpRequester> doomed;
    client.poller->sync([&] {
        // A second requester on the same link and the same poller as the client's own, so that the
        // twin's time-out is measured by the same loop.
        doomed = std::make_shared<ZVN::XQuickHttpRequester>(link.link(), client.poller);
        doomed->setCheckIntervalMs(20);
        doomed->startRequester(
            url, [&](const toolkit::SockException &, const p2sp::Parser &) { ++dropped; }, 0.3f);
    });
    // Waits until the request has arrived, so that the requester is destroyed with a request under
    // way and not before anything was sent.
    ASSERT_TRUE(testsupport::waitFor([&] { return server.requests().size() == 1; }));
    // Destroyed on its poller, so a check of its limits cannot be running at the same time.
    client.poller->sync([&] { doomed.reset(); });
    // A twin started later times out: the dropped one's time-out has passed.
    auto twin = client.get(url, 0.3f, [](ZVN::XQuickHttpRequester &r) { r.setCheckIntervalMs(20); });
    EXPECT_EQ(twin.text, "wait http response complete timeout");
    EXPECT_EQ(dropped, 0);
}
