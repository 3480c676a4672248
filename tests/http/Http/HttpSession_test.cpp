// The HTTP server session over loopback, driven by a raw client so that the
// exact bytes on the wire are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Http/HttpConfig.h"
#include "Http/HttpSession.h"
#include "Http/WebSocketSplitter.h"
#include "HttpServerTestKit.h"
#include "LogCapture.h"
#include "TestSupport.h"

using httptest::ListenerScope;
using httptest::RawClient;
using httptest::readResponses;
using p2sp::HttpBody;
using p2sp::HttpConfig;
using p2sp::HttpResponseInvokerImp;
using p2sp::Parser;
using p2sp::StrCaseMap;
using testsupport::waitFor;

namespace {

// What the sessions of a test ended with.
struct EndLog {
    // Guards errors, which server threads write and the test thread reads. The counter below is
    // atomic and needs no lock.
    std::mutex mtx;
    std::vector<std::string> errors;
    std::atomic<int> live{0};

    // Returns a copy made under the lock, since a reference could dangle once another session adds
    // its error. Empty when nothing was recorded.
    std::string last() {
        std::lock_guard<std::mutex> lock(mtx);
        return errors.empty() ? std::string() : errors.back();
    }
    // Looks for the text inside every error since the last clear, so the order in which sessions
    // end does not matter.
    bool saw(const std::string &text) {
        std::lock_guard<std::mutex> lock(mtx);
        for (auto &e : errors) {
            if (e.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Global because the server creates the sessions itself and a test has no handle on them. It
// outlives each test, which is why SetUp and some loops clear the errors.
EndLog g_ends;

// Counts its living objects from constructor to destructor and stores the reason each session
// ended with. The other session classes derive from it, so TearDown can wait for them as well.
class RecordingSession : public p2sp::HttpSession {
public:
    explicit RecordingSession(const toolkit::Socket::Ptr &sock) : HttpSession(sock) { ++g_ends.live; }
    ~RecordingSession() override { --g_ends.live; }
    // Replaces the base handler without calling it. The text is copied into the list because the
    // exception belongs to the caller.
    void onError(const toolkit::SockException &err) override {
        std::lock_guard<std::mutex> lock(g_ends.mtx);
        g_ends.errors.push_back(err.what());
    }
};

// Accepts WebSocket upgrades.
class WebSocketSession : public RecordingSession {
public:
    using RecordingSession::RecordingSession;

protected:
    // Returning true turns the 501 that the default session gives into a 101 upgrade.
    bool onWebSocketConnect(const Parser &) override { return true; }
};

// Runs a server per test and puts the shared HttpConfig back afterwards, so a test may change the
// settings freely.
class HttpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Goes through Saved::operator=, which copies the chosen settings out of the shared
        // object.
        saved = HttpConfig::Instance();
        std::lock_guard<std::mutex> lock(g_ends.mtx);
        g_ends.errors.clear();
    }
    void TearDown() override {
        // The order matters: stop the server, wait until the last session is gone, then restore
        // the settings, so that no session sees them change. Servers of derived fixtures still run
        // at this point, so their sessions must end because the client closed.
        server.reset();
        EXPECT_TRUE(waitFor([] { return g_ends.live.load() == 0; })) << "sessions still alive";
        auto &config = HttpConfig::Instance();
        config.idleSeconds = saved.idleSeconds;
        config.bodyPieceSize = saved.bodyPieceSize;
        config.maxBodySize = saved.maxBodySize;
        config.corsAllowed = saved.corsAllowed;
        config.batchWrites = saved.batchWrites;
        config.clientIpHeader = saved.clientIpHeader;
        config.corsOrigins = saved.corsOrigins;
    }

    // Holds just the settings the tests may change. Another one must be added here, in operator=
    // and in TearDown, or its changed value leaks into the following tests.
    struct Saved {
        uint32_t idleSeconds, bodyPieceSize, maxBodySize;
        bool corsAllowed;
        uint32_t batchWrites;
        std::string clientIpHeader;
        std::vector<std::string> corsOrigins;
        Saved &operator=(const HttpConfig &c) {
            idleSeconds = c.idleSeconds;
            bodyPieceSize = c.bodyPieceSize;
            maxBodySize = c.maxBodySize;
            corsAllowed = c.corsAllowed;
            batchWrites = c.batchWrites;
            clientIpHeader = c.clientIpHeader;
            corsOrigins = c.corsOrigins;
            return *this;
        }
    } saved{};

    httptest::TestServer<RecordingSession> server;
};

// Used with regex_match, so the whole header value must have this form and nothing may follow GMT.
const std::regex kHttpDate(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

// Answers every request with its method, URL and content, as text.
httptest::HttpListener echoListener() {
    // The lambda captures nothing, so the listener depends on no local of the test. With no
    // content the text ends in a space: "at" the path "/a" a GET gives "GET /a ".
    return [](const Parser &req, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &) {
        consumed = true;
        invoker(200, StrCaseMap(), req.method() + " " + req.url() + " " + req.content());
    };
}

} // namespace

TEST_F(HttpSessionTest, UnclaimedGetIsEmpty404AndConnectionStays) {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = readResponses(client, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].statusLine, "HTTP/1.1 404 Not Found");
    // The full list is compared, so an added header fails the test too. An empty answer carries no
    // Content-Type.
    EXPECT_EQ(r[0].names(),
              (std::vector<std::string>{"Connection", "Content-Length", "Date", "Keep-Alive", "Server"}));
    EXPECT_EQ(r[0].header("Connection"), "keep-alive");
    EXPECT_EQ(r[0].header("Content-Length"), "0");
    EXPECT_EQ(r[0].header("Keep-Alive"), "timeout=30, max=100");
    EXPECT_TRUE(std::regex_match(r[0].header("Date"), kHttpDate)) << r[0].header("Date");
    EXPECT_EQ(r[0].body, "");

    // Drops the first answer from the client's buffer. Otherwise the next readResponses would be
    // content with the old one and prove nothing.
    client.consume(r[0].wireSize);
    client.send("GET /again HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readResponses(client, 1).size(), 1u);
    EXPECT_FALSE(client.eof());
}

TEST_F(HttpSessionTest, ConnectionCloseEndsAfterTheHead) {
    RawClient client(server.port());
    // The second request after "close" is never answered.
    client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET /more HTTP/1.1\r\n\r\n");
    // Waiting for the end before parsing makes the data final, so a count of one shows that the
    // second request got no answer.
    ASSERT_TRUE(client.waitClosed());
    auto r = httptest::parseResponses(client.data());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header("Connection"), "close");
    EXPECT_FALSE(r[0].has("Keep-Alive"));
    // The server records the reason on its own thread, possibly after the client has seen the
    // close, so the check has to poll.
    EXPECT_TRUE(waitFor(
        [] { return g_ends.saw("close connection after send http header completed with status code:404"); }));
}

TEST_F(HttpSessionTest, RequestsTheSessionAnswersItself) {
    struct Case {
        std::string request;
        std::string statusLine; // empty: closed without an answer
        // Also picks the Connection value to expect: "close" or "keep-alive".
        bool closes;
        // Part of the recorded end reason; empty means that none is checked.
        std::string endText;
    };
    // Method names are case-sensitive, so "get" is refused like an unknown method. A target that
    // is a full URL, a bad header name and a bad length get no answer at all, while a known but
    // unusable transfer coding gets a 400.
    const std::vector<Case> cases = {
        {"PUT /x HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true, "status code:405"},
        {"get / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true, "status code:405"},
        {"GET http://host/ HTTP/1.1\r\n\r\n", "", true, "self shutdown"},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "", true, "self shutdown"},
        // A length without digits is no plain number: refused, not read as 0.
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "", true, "self shutdown"},
        // A body whose length cannot be told is not read at all.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 400 Bad Request", true,
         "status code:400"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n",
         "HTTP/1.1 400 Bad Request", true, "status code:400"},
        // Empty lines before a request line are not a request.
        {"\r\n\r\nHEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false, ""},
        {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false, ""},
        {"OPTIONS / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true, "status code:200"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client(server.port());
        client.send(c.request);
        // A connection that stays open would never satisfy waitClosed, so those cases wait for one
        // answer instead.
        if (c.closes) {
            ASSERT_TRUE(client.waitClosed());
        } else {
            readResponses(client, 1);
        }
        auto r = httptest::parseResponses(client.data());
        if (c.statusLine.empty()) {
            // A silent close must leave no bytes at all; parsing alone would not show a partial
            // head.
            EXPECT_EQ(client.data(), "");
        } else {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].statusLine, c.statusLine);
            EXPECT_EQ(r[0].header("Content-Length"), "0");
            EXPECT_EQ(r[0].header("Connection"), c.closes ? "close" : "keep-alive");
        }
        if (!c.endText.empty()) {
            EXPECT_TRUE(waitFor([&] { return g_ends.saw(c.endText); })) << g_ends.last();
        }
    }
}

TEST_F(HttpSessionTest, OptionsWithoutCorsHasNoCrossOriginGrant) {
    RawClient client(server.port());
    client.send("OPTIONS / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    auto r = httptest::parseResponses(client.data());
    ASSERT_EQ(r.size(), 1u);
    // The methods are still listed; it is the Access-Control headers that must be missing while no
    // origin is configured.
    EXPECT_EQ(r[0].header("Allow"), "GET, POST, HEAD, OPTIONS");
    EXPECT_FALSE(r[0].has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(r[0].has("Access-Control-Allow-Credentials"));
}

TEST_F(HttpSessionTest, CrossOriginHeadersOnlyForConfiguredOrigins) {
    ListenerScope listener(echoListener());
    // Each call uses a new connection. The argument brings its own line end or is empty, because
    // the "\r\n" added after it is the blank line that closes the head.
    auto ask = [&](const std::string &originLine) {
        RawClient client(server.port());
        client.send("GET / HTTP/1.1\r\n" + originLine + "\r\n");
        auto r = readResponses(client, 1);
        return r.empty() ? httptest::Response() : r[0];
    };
    // Off by default, whatever the origin.
    EXPECT_FALSE(ask("Origin: https://nas.example\r\n").has("Access-Control-Allow-Origin"));

    auto &config = HttpConfig::Instance();
    // The settings are changed while the server runs and must already apply to the next request.
    config.corsAllowed = true;
    config.corsOrigins = {"https://nas.example"};
    auto allowed = ask("Origin: https://nas.example\r\n");
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "https://nas.example");
    EXPECT_EQ(allowed.header("Access-Control-Allow-Credentials"), "true");
    // Tells caches that the answer depends on the Origin, so that one origin's copy is not handed
    // to another.
    EXPECT_EQ(allowed.header("Vary"), "Origin");
    for (const char *other : {"Origin: https://evil.example\r\n", "Origin: https://nas.example.evil\r\n",
                              "Origin: null\r\n", ""}) {
        auto r = ask(other);
        EXPECT_FALSE(r.has("Access-Control-Allow-Origin")) << other;
        EXPECT_FALSE(r.has("Access-Control-Allow-Credentials")) << other;
    }

    // Per request on one connection: a later request without Origin gets none.
    RawClient client(server.port());
    // Both requests travel on one connection, so an origin remembered from the first would show up
    // in the second answer.
    client.send("GET /a HTTP/1.1\r\nOrigin: https://nas.example\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    auto r = readResponses(client, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].header("Access-Control-Allow-Origin"), "https://nas.example");
    EXPECT_FALSE(r[1].has("Access-Control-Allow-Origin"));

    RawClient preflight(server.port());
    // OPTIONS is answered by the session and not by the listener, so the grant has to be made on
    // that path too. The connection closes after it.
    preflight.send("OPTIONS / HTTP/1.1\r\nOrigin: https://nas.example\r\n\r\n");
    ASSERT_TRUE(preflight.waitClosed());
    auto p = httptest::parseResponses(preflight.data());
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].header("Access-Control-Allow-Origin"), "https://nas.example");
    EXPECT_EQ(p[0].header("Access-Control-Allow-Credentials"), "true");
}

TEST_F(HttpSessionTest, CollectedBodyReachesTheListenerOnce) {
    // Atomic because the listener runs on a server thread while the test thread reads it.
    std::atomic<int> calls{0};
    ListenerScope listener(
        [&](const Parser &req, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &) {
            ++calls;
            consumed = true;
            invoker(200, StrCaseMap(), req.method() + ":" + req.content() + ":" + req.getUrlArgs()["q"]);
        });
    RawClient client(server.port());
    // Announces five bytes and sends two, so the session has to hold the request back.
    client.send("POST /p?q=a%20b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe");
    // Here the timeout is the expected outcome: 50 ms pass without a byte, because the listener
    // may not be called with half a body.
    client.readUntil([](const std::string &d) { return !d.empty(); }, std::chrono::milliseconds(50));
    EXPECT_EQ(client.data(), "");
    client.send("llo");
    auto r = readResponses(client, 1);
    ASSERT_EQ(r.size(), 1u);
    // Shows the joined body and the decoded argument: "a%20b" arrives as "a b".
    EXPECT_EQ(r[0].body, "POST:hello:a b");
    // The listener gave no type, so this is the default for a text body.
    EXPECT_EQ(r[0].header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(calls.load(), 1);

    client.consume(r[0].wireSize);
    client.send("DELETE /d HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    r = readResponses(client, 1);
    ASSERT_EQ(r.size(), 1u);
    // A DELETE may carry a body as well. Without a query the argument "q" is empty, so nothing
    // follows the last colon.
    EXPECT_EQ(r[0].body, "DELETE:ok:");
}

TEST_F(HttpSessionTest, BodiesThatWouldStreamEndTheConnection) {
    ListenerScope listener(echoListener());
    struct Case {
        std::string head;
        std::string logged;
    };
    // 40961 is the smallest length above the limit of 40960. The other two cases have no usable
    // length and are treated as unlimited.
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nContent-Length: 40961\r\n\r\n",
         "Http body size is too huge: 40961 > 40960, please set 40960 in config.ini file."},
        {"POST / HTTP/1.1\r\n\r\n",
         "Received http post request without content-length, consider it to be unlimited length"},
        // A chunked body is not taken for no body at all.
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "Received http post request without content-length, consider it to be unlimited length"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        // Made before the client connects, so that the warning cannot come before the capture.
        testsupport::LogCapture logs;
        {
            std::lock_guard<std::mutex> lock(g_ends.mtx);
            // The cases share one end text, so an entry left by the previous case would satisfy
            // the check at the end of this one.
            g_ends.errors.clear();
        }
        RawClient client(server.port());
        client.send(c.head);
        // The warning comes with the head alone; the connection stays open until the first body
        // bytes arrive.
        EXPECT_TRUE(logs.waitFor("warning", c.logged));
        EXPECT_FALSE(client.waitClosed(std::chrono::milliseconds(50)));
        // The bytes contain a complete request. They belong to the body, so they must end the
        // connection and not be answered.
        client.send("5\r\nGET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.data(), "");
        EXPECT_TRUE(waitFor([] { return g_ends.saw("http post content is too huge,default closed"); }));
    }
}

TEST_F(HttpSessionTest, PipelinedRequestsAreAnsweredInOrder) {
    // /slow is answered late from another thread; /big carries a body larger
    // than one piece; the rest at once.
    std::vector<std::thread> threads;
    // Guards the thread list, which the listener fills on a server thread and the test empties on
    // its own.
    std::mutex mtx;
    const std::string big = testsupport::randomBytes(300000, 3);
    ListenerScope listener([&](const Parser &req, const HttpResponseInvokerImp &invoker, bool &consumed,
                               toolkit::SockInfo &) {
        consumed = true;
        std::string url = req.url();
        if (url == "/slow") {
            std::lock_guard<std::mutex> lock(mtx);
            // The invoker and the URL are captured by value because the thread may run after the
            // listener has returned and its arguments are gone.
            threads.emplace_back([invoker, url] { invoker(200, StrCaseMap(), std::string("late ") + url); });
            return;
        }
        if (url == "/big") {
            invoker(200, StrCaseMap(), big);
            return;
        }
        invoker(200, StrCaseMap(), "at once " + url);
    });
    RawClient client(server.port());
    // The slow request comes first, so the five answers behind it are ready earlier and have to
    // wait for their turn.
    client.send("GET /slow HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\n"
                "GET /fast HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\nGET /last HTTP/1.1\r\n\r\n");
    auto r = readResponses(client, 6);
    {
        // The threads are joined before the first ASSERT. A failed ASSERT returns from the test,
        // and destroying a thread that is still joinable terminates the process.
        std::lock_guard<std::mutex> lock(mtx);
        for (auto &t : threads) {
            t.join();
        }
    }
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].body, "late /slow");
    EXPECT_EQ(r[1].body.size(), big.size());
    // Compared with EXPECT_TRUE so that a failure does not print 300000 random bytes; the size
    // check above gives the readable hint.
    EXPECT_TRUE(r[1].body == big);
    EXPECT_EQ(r[2].header("Content-Length"), "0");
    EXPECT_EQ(r[3].body, "at once /fast");
    EXPECT_TRUE(r[4].body == big);
    EXPECT_EQ(r[5].body, "at once /last");
    // The parsed answers must add up to all the bytes received, which rules out stray data between
    // or after them.
    size_t total = 0;
    for (auto &x : r) {
        total += x.wireSize;
    }
    EXPECT_EQ(total, client.data().size()) << "bytes beyond the six answers";
}

// A refused head ends the connection, but only once the requests read before
// it have been answered; nothing after it is read.
TEST_F(HttpSessionTest, RefusedHeadAfterPipelinedRequestsClosesAfterTheirAnswers) {
    std::vector<std::thread> threads;
    std::mutex mtx;
    const std::string big = testsupport::randomBytes(300000, 5);
    ListenerScope listener(
        [&](const Parser &req, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &) {
            consumed = true;
            if (req.url() == "/slow") {
                std::lock_guard<std::mutex> lock(mtx);
                threads.emplace_back([invoker] { invoker(200, StrCaseMap(), std::string("late")); });
                return;
            }
            invoker(200, StrCaseMap(), req.url() == "/big" ? big : "at once " + req.url());
        });
    struct Case {
        // Names the case in the trace, as the request text is full of line ends.
        const char *name;
        std::string refused;
        std::string answer; // status line of an answer to the refused request, if any
        std::string endText;
    };
    // The refusals differ in how they end: a head that cannot be parsed and a body over the limit
    // close without a word, while a wrong coding or method still gets an answer, queued behind the
    // earlier ones.
    const std::vector<Case> cases = {
        {"unparsable", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "", "self shutdown"},
        {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "",
         "self shutdown"},
        {"mixed line ends", "GET / HTTP/1.1\r\nHost: a\n\r\nContent-Length: 5\r\n\r\nhello", "",
         "self shutdown"},
        {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 50000\r\n\r\nabc", "",
         "http post content is too huge,default closed"},
        {"coding not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request", "status code:400"},
        {"method", "PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "status code:405"},
    };
    // "/a" is answered at once and "/slow" from another thread, so the refusal meets both a queue
    // that is moving and one that is blocked.
    for (const auto &first : {std::string("/a"), std::string("/slow")}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " after " + first);
            {
                std::lock_guard<std::mutex> lock(g_ends.mtx);
                g_ends.errors.clear();
            }
            RawClient client(server.port());
            // Four requests in one write. "/after" must never be answered, which is why two
            // answers are expected, or three when the refusal has one of its own.
            client.send("GET " + first + " HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n" + c.refused +
                        "GET /after HTTP/1.1\r\n\r\n");
            EXPECT_TRUE(client.waitClosed());
            auto r = httptest::parseResponses(client.data());
            ASSERT_EQ(r.size(), c.answer.empty() ? 2u : 3u);
            EXPECT_EQ(r[0].body, first == "/slow" ? "late" : "at once /a");
            EXPECT_TRUE(r[1].body == big);
            if (!c.answer.empty()) {
                EXPECT_EQ(r[2].statusLine, c.answer);
                EXPECT_EQ(r[2].header("Connection"), "close");
            }
            size_t total = 0;
            for (auto &x : r) {
                total += x.wireSize;
            }
            // Proves that neither "/after" nor the rest of the refused body produced any output.
            EXPECT_EQ(total, client.data().size()) << "bytes beyond the answers";
            EXPECT_TRUE(waitFor([&] { return g_ends.saw(c.endText); })) << g_ends.last();
        }
    }
    // Holding the lock while joining cannot block, since the worker lambdas do not take it.
    std::lock_guard<std::mutex> lock(mtx);
    for (auto &t : threads) {
        t.join();
    }
}

TEST_F(HttpSessionTest, ListenersHeadersWinExceptLengthAndUnsafeOnesAreDropped) {
    ListenerScope listener(
        [](const Parser &, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &) {
            consumed = true;
            StrCaseMap h;
            h.emplace("Server", "mine");
            h.emplace("Date", "yesterday");
            h.emplace("Connection", "keep-alive");
            h.emplace("Content-Type", "application/json");
            h.emplace("Content-Length", "999");
            // Tries to get a second length in beside the 999. The answer must carry exactly one,
            // computed from the body: 2 for "{}".
            h.emplace_force("Content-Length", "998");
            // Written out as it is, the value would end its line and start a Set-Cookie header of
            // its own. The whole entry is dropped, not cut at the line end.
            h.emplace("X-Split", "a\r\nSet-Cookie: evil=1");
            // The length is given because a string built from the bare literal would stop at the
            // zero byte and lose what is being tested.
            h.emplace("X-Nul", std::string("a\0b", 3));
            h.emplace("Bad Name", "v");
            h.emplace("X-Fine", "ok");
            invoker(200, h, std::string("{}"));
        });
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    auto r = readResponses(client, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header("Server"), "mine");
    EXPECT_EQ(r[0].header("Date"), "yesterday");
    EXPECT_EQ(r[0].header("Content-Type"), "application/json");
    EXPECT_EQ(r[0].header("Content-Length"), "2");
    EXPECT_EQ(r[0].header("X-Fine"), "ok");
    EXPECT_FALSE(r[0].has("X-Split"));
    EXPECT_FALSE(r[0].has("Set-Cookie"));
    EXPECT_FALSE(r[0].has("X-Nul"));
    EXPECT_FALSE(r[0].has("Bad Name"));
    int lengths = 0;
    for (auto &h : r[0].headers) {
        // Adds 0 or 1 for each header. Looking a name up gives one value and would hide a
        // duplicate.
        lengths += h.first == "Content-Length";
    }
    EXPECT_EQ(lengths, 1);
    EXPECT_EQ(r[0].body, "{}");
}

TEST_F(HttpSessionTest, AnswerAfterTheClientHasGoneDoesNothing) {
    std::mutex mtx;
    // Keeps copies of the invoker beyond the listener call, and here beyond the life of the
    // session.
    std::vector<HttpResponseInvokerImp> kept;
    ListenerScope listener(
        [&](const Parser &, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &) {
            consumed = true;
            std::lock_guard<std::mutex> lock(mtx);
            kept.push_back(invoker);
        });
    {
        // The inner block ends the client's life, which closes the connection. The wait inside it
        // makes sure the request has reached the listener first.
        RawClient client(server.port());
        client.send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(mtx);
            return !kept.empty();
        }));
    }
    // The session must be destroyed although an invoker is still kept, so an invoker may not hold
    // its session alive.
    ASSERT_TRUE(waitFor([] { return g_ends.live.load() == 0; }));
    std::lock_guard<std::mutex> lock(mtx);
    // Nothing is left to compare; the test passes if both calls return without a crash or an
    // exception.
    kept[0](200, StrCaseMap(), std::string("too late"));
    kept[0](200, StrCaseMap(), std::string("twice"));
}

TEST_F(HttpSessionTest, SecondAnswerToOneRequestIsDropped) {
    ListenerScope listener(
        [](const Parser &, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &) {
            consumed = true;
            invoker(200, StrCaseMap(), std::string("first"));
            invoker(500, StrCaseMap(), std::string("second"));
        });
    RawClient client(server.port());
    // With two requests a leftover second answer would show: it would be taken as the answer to
    // "/2", and r[1] would read "second".
    client.send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    auto r = readResponses(client, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].body, "first");
    EXPECT_EQ(r[1].body, "first");
    // Waits 100 ms for a third answer that must not come.
    EXPECT_FALSE(client.readUntil([](const std::string &d) { return httptest::parseResponses(d).size() > 2; },
                                  std::chrono::milliseconds(100)));
}

TEST_F(HttpSessionTest, ClientAddressHeaderOnlyWhenConfigured) {
    std::mutex mtx;
    std::vector<std::string> seen;
    ListenerScope listener(
        [&](const Parser &, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &info) {
            consumed = true;
            {
                // The lock covers only the list and is released before the answer is sent.
                std::lock_guard<std::mutex> lock(mtx);
                seen.push_back(info.get_peer_ip());
            }
            invoker(200, StrCaseMap(), std::string());
        });
    RawClient a(server.port());
    a.send("GET / HTTP/1.1\r\nX-Real-IP: 10.1.2.3\r\n\r\n");
    // The answer itself is not checked. Waiting for it makes sure the first request was handled
    // before the setting changes.
    readResponses(a, 1);
    HttpConfig::Instance().clientIpHeader = "X-Real-IP";
    RawClient b(server.port());
    // The second request has no such header and must fall back to the address of the socket, so
    // the header's address may not stick to the connection.
    b.send("GET / HTTP/1.1\r\nX-Real-IP: 10.1.2.3\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    readResponses(b, 2);
    std::lock_guard<std::mutex> lock(mtx);
    EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "10.1.2.3", "127.0.0.1"}));
}

TEST_F(HttpSessionTest, UnfinishedHeadBeyondTheLimitEndsTheConnection) {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nX-Long: " + std::string(50000, 'a'));
    // The limit is checked when the next piece arrives: keep sending until one
    // arrives apart from the rest.
    for (int i = 0; i < 200 && !client.eof(); ++i) {
        // Once the server has closed, sending throws; that is the hoped-for end of the loop and
        // not a failure.
        try {
            client.send("a");
        } catch (const std::runtime_error &) {
            break;
        }
        // Spaces the bytes out so that they arrive as separate pieces. With 200 rounds of up to 50
        // ms the loop gives up after about ten seconds.
        client.waitClosed(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(waitFor([] { return g_ends.saw("remain data size is too huge, now cleared:"); }))
        << g_ends.last();
}

TEST_F(HttpSessionTest, IdleSessionTimesOut) {
    // Set before the client connects, so that the new session starts with the short limit.
    HttpConfig::Instance().idleSeconds = 1;
    RawClient client(server.port());
    // The client sends nothing at all. Fifteen seconds are an upper bound that leaves room for a
    // busy machine.
    EXPECT_TRUE(client.waitClosed(std::chrono::seconds(15)));
    EXPECT_TRUE(waitFor([] { return g_ends.saw("session timeout"); }));
}

// ---- WebSocket ---------------------------------------------------------------

namespace {

// A complete upgrade request with the sample key of the WebSocket standard, so the accept value
// that the tests below expect is a known one.
const char kUpgrade[] = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Protocol: chat\r\n\r\n";

// A masked client frame (payload below 126 bytes).
std::string clientFrame(uint8_t opcode, const std::string &payload) {
    std::string f;
    // 0x80 marks the final fragment, and the low four bits are the opcode: a PING, opcode 9, gives
    // 0x89.
    f.push_back(static_cast<char>(0x80 | opcode));
    // The top bit says that the frame is masked, as frames from a client must be; "hi" gives 0x82.
    // From 126 on the length byte has another meaning, hence the limit on the payload.
    f.push_back(static_cast<char>(0x80 | payload.size()));
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) {
        // The four mask bytes repeat over the payload: 'h' (0x68) becomes 0x69 with mask 1, and
        // 'i' (0x69) becomes 0x6b with mask 2.
        f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    }
    return f;
}

} // namespace

TEST_F(HttpSessionTest, DefaultSessionRefusesWebSocketWithTheAcceptValue) {
    RawClient client(server.port());
    client.send(kUpgrade);
    ASSERT_TRUE(client.waitClosed());
    auto r = httptest::parseResponses(client.data());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].statusLine, "HTTP/1.1 501 Not Implemented");
    // The accept value is computed and the protocol echoed even though the upgrade is refused.
    EXPECT_EQ(r[0].header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(r[0].header("Sec-WebSocket-Protocol"), "chat");
    EXPECT_EQ(r[0].header("Connection"), "Upgrade");
    EXPECT_FALSE(r[0].has("Keep-Alive"));
}

// Adds a second server whose sessions accept upgrades. The inherited one runs too, so the tests
// must connect to wsServer.
class HttpWebSocketTest : public HttpSessionTest {
protected:
    httptest::TestServer<WebSocketSession> wsServer;
};

TEST_F(HttpWebSocketTest, AcceptedUpgradeThenCloseIsEchoed) {
    RawClient client(wsServer.port());
    client.send(kUpgrade);
    auto r = readResponses(client, 1);
    ASSERT_EQ(r.size(), 1u);
    // Checks the status and leaves the reason phrase open.
    EXPECT_EQ(r[0].statusLine.rfind("HTTP/1.1 101 ", 0), 0u) << r[0].statusLine;
    // After a 101 the connection carries frames, so there is no body whose length could be given.
    EXPECT_FALSE(r[0].has("Content-Length"));
    EXPECT_EQ(r[0].header("Connection"), "Upgrade");
    EXPECT_EQ(r[0].header("Keep-Alive"), "timeout=30, max=100");
    EXPECT_EQ(r[0].header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Leaves just the frames in the buffer for the comparison below.
    client.consume(r[0].wireSize);

    // A ping is ignored; a CLOSE is answered with a CLOSE and the end.
    client.send(clientFrame(p2sp::WebSocketHeader::PING, "hi") +
                clientFrame(p2sp::WebSocketHeader::CLOSE, ""));
    ASSERT_TRUE(client.waitClosed());
    // 0x88 is a final frame with opcode 8, CLOSE, and 0x00 an empty, unmasked payload. The count
    // of 2 is needed for the zero byte. As this is all the data, the ping got no PONG.
    EXPECT_EQ(client.data(), std::string("\x88\x00", 2));
    EXPECT_TRUE(waitFor([] { return g_ends.saw("recv close request from client"); }));
}

TEST_F(HttpWebSocketTest, BrokenFrameIsAnsweredWithProtocolErrorClose) {
    RawClient client(wsServer.port());
    client.send(kUpgrade);
    auto r = readResponses(client, 1);
    ASSERT_EQ(r.size(), 1u);
    client.consume(r[0].wireSize);
    // Opcode 3 is reserved.
    client.send(clientFrame(3, "x"));
    ASSERT_TRUE(client.waitClosed());
    // A CLOSE frame with two payload bytes, the status code in network order: 0x03ea is 1002,
    // protocol error.
    EXPECT_EQ(client.data(), std::string("\x88\x02\x03\xea", 4));
}

// ---- streamed bodies taken by a subclass ---------------------------------------

namespace {

// Takes bodies above 10 bytes piece by piece and answers with their size.
class StreamingSession : public RecordingSession {
public:
    explicit StreamingSession(const toolkit::Socket::Ptr &sock) : RecordingSession(sock) {
        // Bodies above this limit go to onRecvUnlimitedContent piece by piece and are not
        // collected for the listener.
        setMaxReqSize(10);
    }

protected:
    void onRecvUnlimitedContent(const Parser &header, const char *data, size_t len, size_t totalSize,
                                size_t recvedSize) override {
        // Each piece is copied, so that nothing depends on the caller's buffer after the call.
        m_body.append(data, len);
        // recvedSize includes the current piece, so the two are equal on the last one. With 20
        // bytes in two halves that is 10 of 20, then 20 of 20.
        if (recvedSize == totalSize) {
            sendResponse(200, false, nullptr, StrCaseMap(),
                         std::make_shared<p2sp::HttpStringBody>(header.url() + " " + m_body));
            // The session lives on for further requests, and the next body must start empty.
            m_body.clear();
        }
    }

private:
    // Holds the part of the body received so far, between calls.
    std::string m_body;
};

} // namespace

// Adds a server with streaming sessions beside the inherited one; tests connect to streamServer.
class HttpStreamingTest : public HttpSessionTest {
protected:
    httptest::TestServer<StreamingSession> streamServer;
};

TEST_F(HttpStreamingTest, RequestAfterAStreamedBodyInTheSamePieceIsRead) {
    RawClient client(streamServer.port());
    client.send("POST /up HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789");
    // The ten missing bytes and a whole new request go out in one write. The session has to split
    // them at byte 20 of the body and read the rest as a head.
    client.send("abcdefghij"
                "GET /next HTTP/1.1\r\n\r\n");
    auto r = readResponses(client, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].body, "/up 0123456789abcdefghij");
    // No listener is set, so the 404 shows that the second request was recognised and handled.
    EXPECT_EQ(r[1].statusLine, "HTTP/1.1 404 Not Found");
}

TEST_F(HttpSessionTest, RefusedHeadIsLoggedWithTheParsersReason) {
    testsupport::LogCapture logs;
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    ASSERT_TRUE(logs.waitFor("warning", "refused request head: "));
    auto lines = logs.lines();
    // Cannot be npos, because the wait above has already seen this text.
    auto at = lines.find("refused request head: ");
    // 22 is the length of the search text, so this is the rest of that line. Without a line end
    // the count becomes huge and substr stops at the end of the log.
    auto reason = lines.substr(at + 22, lines.find('\n', at) - at - 22);
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason.find("Content-Length"), std::string::npos) << reason;
}

TEST_F(HttpSessionTest, ReadingPausesWhileTooManyAnswersWait) {
    std::mutex mtx;
    // Keeps the first request open so that the answers behind it pile up.
    std::vector<HttpResponseInvokerImp> held;
    std::atomic<int> calls{0};
    ListenerScope listener(
        [&](const Parser &req, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &) {
            consumed = true;
            ++calls;
            if (req.url() == "/hold") {
                std::lock_guard<std::mutex> lock(mtx);
                held.push_back(invoker);
                return;
            }
            invoker(200, StrCaseMap(), req.url());
        });
    RawClient client(server.port());
    // One held request and then a hundred that are answered at once but cannot be sent before it.
    std::string batch = "GET /hold HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 100; ++i) {
        batch += "GET /a" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    }
    client.send(batch);
    // Reading stops once more than 64 answers wait behind the held one.
    ASSERT_TRUE(waitFor([&] { return calls.load() > 64; }));
    std::string more;
    for (int i = 0; i < 50; ++i) {
        more += "GET /b" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    }
    client.send(more);
    // 151 is 1 + 100 + 50, every request sent. Not reaching it within 200 ms shows that reading
    // has paused.
    EXPECT_FALSE(waitFor([&] { return calls.load() == 151; }, std::chrono::milliseconds(200)));
    // Nothing may go out while the first request is unanswered, or the order would be lost.
    EXPECT_EQ(client.data(), "");
    {
        std::lock_guard<std::mutex> lock(mtx);
        ASSERT_EQ(held.size(), 1u);
        // This answer frees the queue behind it, and the session must start reading again without
        // any new data from the client.
        held[0](200, StrCaseMap(), std::string("/hold"));
    }
    auto r = readResponses(client, 151);
    ASSERT_EQ(r.size(), 151u);
    EXPECT_EQ(r[0].body, "/hold");
    EXPECT_EQ(r[1].body, "/a0");
    EXPECT_EQ(r[100].body, "/a99");
    EXPECT_EQ(r[101].body, "/b0");
    EXPECT_EQ(r[150].body, "/b49");
    // Checked again at the end: pausing neither lost a request nor handed one to the listener
    // twice.
    EXPECT_EQ(calls.load(), 151);
}

namespace {

// Lowers the body limit, then restores the configured one with 0.
class RestoringSession : public RecordingSession {
public:
    explicit RestoringSession(const toolkit::Socket::Ptr &sock) : RecordingSession(sock) {
        // The lower limit is set first so that the restoring call has something to undo.
        setMaxReqSize(5);
        setMaxReqSize(0);
    }
};

} // namespace

// Adds a server whose sessions have gone through both calls; the test connects to restoringServer.
class HttpRestoringTest : public HttpSessionTest {
protected:
    httptest::TestServer<RestoringSession> restoringServer;
};

TEST_F(HttpRestoringTest, ZeroRestoresTheConfiguredLimits) {
    ListenerScope listener(echoListener());
    RawClient client(restoringServer.port());
    // Six bytes are one more than the lowered limit of 5. If that were still in force, the body
    // would be streamed and the connection closed, and the listener would have nothing to echo.
    client.send("POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\nsix ch");
    auto r = readResponses(client, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "POST /p six ch");
}
