/*
 * Exercises an HTTP client over loopback sockets: a scripted server answers from a handler lambda,
 * and the checks compare what the client reports with what the server recorded. The fixture holds
 * one requester per test. request() takes it with a URL, a setup function and a timeout, and
 * returns an Outcome with the body, status and error. Settings made on the requester carry over to
 * later requests in the same test, so a test either relies on that or calls onPollerClear()
 * between cases. Requester state such as the retry count is read through onPoller().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Http/HttpCookieStorage.h"
#include "Http/HttpRequester.h"
#include "HttpTestClient.h"
#include "LogCapture.h"
#include "ScriptedHttpServer.h"
#include "TestSupport.h"
#include "Util/base64.h"

using httptest::onPoller;
using httptest::Outcome;
using httptest::request;
using p2sp::HttpRequester;
using testsupport::ScriptedHttpServer;
using toolkit::SockException;
using Reply = ScriptedHttpServer::Reply;
using Req = ScriptedHttpServer::Request;

namespace {

// Content-Length is computed from the body, so the two cannot disagree: ok("x") gives
// "Content-Length: 1", a blank line and "x". Text passed as extra lands before the blank line, so
// each header in it must bring its own CR LF.
Reply ok(const std::string &body, const std::string &extra = "") {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
            body};
}

// A loopback port that refuses connections for as long as the object lives:
// bound, so no other process can take it, but not listening.
class RefusingPort {
public:
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname() then
    // reads back which one it was. There is no listen() call, and that is what makes connects to
    // the port fail.
    RefusingPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        m_port = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// GoogleTest builds a new fixture for each test, so no requester settings pass between tests.
// Inside one test the same requester serves all requests, which is what makes connection reuse and
// leftover settings observable.
class HttpClientTest : public testing::Test {
protected:
    void SetUp() override { req = std::make_shared<HttpRequester>(); }
    // The requester is given to the poller helper for release, in line with the other accesses
    // here that go through onPoller().
    void TearDown() override { httptest::releaseOnPoller(req); }

    // Builds a setup function for request(). Both strings are captured by value, since the result
    // is stored in case tables and runs after the arguments are gone. An empty body skips
    // setBody(), so a body set earlier on the same requester stays in place.
    static std::function<void(HttpRequester &)> method(const std::string &m, const std::string &body = "") {
        return [m, body](HttpRequester &r) {
            r.setMethod(m);
            if (!body.empty()) {
                r.setBody(body);
            }
        };
    }

    // Drops what earlier cases set on the requester. The lambda returns a dummy 0 because
    // onPoller() passes on its callable's result, as the getRetry() calls further down use it.
    void onPollerClear() {
        httptest::onPoller(req, [this] {
            req->clear();
            return 0;
        });
    }

    HttpRequester::Ptr req;
};

} // namespace

// A query is masked only if it has text, so "/a?" stays as it is. The fragment is cut off, and an
// "@" after the first path slash is not taken for the end of credentials.
TEST(HttpClientUrl, MaskUrlHidesQueryAndCredentials) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"http://h/a?token=secret&x=1", "http://h/a?***"},
        {"https://user:pw@h:8443/p#frag", "https://***@h:8443/p"},
        {"http://h/a", "http://h/a"},
        {"http://h/a?", "http://h/a?"},
        {"http://h/p@x", "http://h/p@x"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(p2sp::maskUrl(c.in), c.out) << c.in;
    }
}

// A request that is refused up front never completes: done stays false and the reason arrives in
// thrown instead of ex. The cases cover a wrong or absent scheme, a missing or malformed method,
// and CR, LF or NUL bytes in the URL or a header.
TEST_F(HttpClientTest, RefusesBadRequestsBeforeSending) {
    std::atomic<int> hits{0};
    ScriptedHttpServer server([&](const Req &) {
        ++hits;
        return ok("x");
    });
    // The NUL cases build std::string with an explicit length, because a plain literal would end
    // at the NUL and the byte under test would be lost.
    struct Case {
        std::string url;
        std::function<void(HttpRequester &)> setup;
    } cases[] = {
        {"ftp://127.0.0.1/", method("GET")},
        {"127.0.0.1/a", method("GET")},
        {server.url("/a"), nullptr}, // no method
        {server.url("/a\r\nX-Evil: 1"), method("GET")},
        {server.url("/a%00") + std::string("\0", 1), method("GET")},
        {server.url("/a"), method("GE T")},
        {server.url("/a"),
         [](HttpRequester &r) {
             r.setMethod("GET");
             r.addHeader("X-A", "v\r\nX-Evil: 1");
         }},
        {server.url("/a"),
         [](HttpRequester &r) {
             r.setMethod("GET");
             r.addHeader("X-A\nB", "v");
         }},
        {server.url("/a"),
         [](HttpRequester &r) {
             r.setMethod("GET");
             r.addHeader("X-A", std::string("v\0w", 3));
         }},
    };
    for (auto &c : cases) {
        // Without this, the case that has no setup function would inherit GET from the case before
        // it and would no longer test a missing method. Bad headers would carry over in the same
        // way.
        onPollerClear();
        auto o = request(req, c.url, c.setup);
        EXPECT_FALSE(o.done) << c.url;
        EXPECT_FALSE(o.thrown.empty()) << c.url;
    }
    onPollerClear();
    RefusingPort refusing;
    auto o = request(req, "HTTPS" + refusing.url().substr(4), method("GET"), 2);
    EXPECT_TRUE(o.done) << "a capital scheme is accepted";
    EXPECT_EQ(hits.load(), 0);
    EXPECT_EQ(server.requestCount(), 0u);
}

// An empty path becomes "/", also in front of a bare query, and the fragment is not sent. Encoding
// works byte by byte: the two UTF-8 bytes C3 A9 become "%C3%A9", while an invalid escape such as
// "%zz" passes through unchanged.
TEST_F(HttpClientTest, RequestLineAndDefaultHeaders) {
    ScriptedHttpServer server([](const Req &) { return ok("x"); });
    auto base = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string url;
        std::string target;
    } cases[] = {
        {base, "/"},
        {base + "/a", "/a"},
        {base + "/a/b?x=1&y=2", "/a/b?x=1&y=2"},
        {base + "/a#frag", "/a"},
        {base + "?q=1", "/?q=1"},
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/http/127.0.0.1", "/http/127.0.0.1"},
        // Bytes a request target cannot hold go out percent-encoded; escapes stay.
        {base + "/a b?q=x y", "/a%20b?q=x%20y"},
        {base + "/a\tb", "/a%09b"},
        {base + "/caf\xC3\xA9?n=\xE4\x7F", "/caf%C3%A9?n=%E4%7F"},
        {base + "/a%20b/%zz\"<>|", "/a%20b/%zz\"<>|"},
    };
    for (auto &c : cases) {
        auto o = request(req, c.url, method("GET"));
        ASSERT_TRUE(o.done) << c.url;
        EXPECT_FALSE(o.ex) << o.ex.what();
        auto last = server.requests().back();
        EXPECT_EQ(last.target, c.target) << c.url;
        EXPECT_EQ(last.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    }
    // Looks at the last request of the loop again. Its setup set nothing but the method, so these
    // header values are the client's defaults.
    auto last = server.requests().back();
    EXPECT_EQ(last.header("Accept"), "*/*");
    EXPECT_EQ(last.header("Accept-Language"), "zh-CN,zh;q=0.8");
    EXPECT_EQ(last.header("Connection"), "keep-alive");
    EXPECT_NE(last.header("User-Agent").find("zvagentsdk"), std::string::npos);

    // Credentials in the URL become Basic authorization; the host is what follows "@".
    auto o = request(req, "http://us%3Aer:p@ss@127.0.0.1:" + std::to_string(server.port()) + "/c",
                     [](HttpRequester &r) {
                         r.setMethod("POST");
                         r.setBody("a=1");
                         // Header names match without regard to case: this lower-case name takes
                         // the place of the default "Connection: keep-alive", yet goes out spelled
                         // as given, which the order check below depends on.
                         r.addHeader("connection", "close");
                         r.addHeader("X-B", "2");
                         r.addHeader("X-B", "3"); // not forced: kept at 2
                     });
    ASSERT_TRUE(o.done);
    last = server.requests().back();
    // The user info ends at the last "@", so the password is "p@ss". It is encoded as written:
    // "%3A" is not turned back into a colon, which would move the border between user name and
    // password.
    EXPECT_EQ(last.header("Authorization"), "Basic " + toolkit::encodeBase64("us%3Aer:p@ss"));
    EXPECT_EQ(last.header("Connection"), "close");
    EXPECT_EQ(last.header("X-B"), "2");
    EXPECT_EQ(last.header("Content-Length"), "3");
    EXPECT_EQ(last.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(last.body, "a=1");
    // Sorted by name without regard to case.
    std::string order;
    // The leading CR LF ties a match to the start of a header line, and the colon keeps "Accept:"
    // from matching "Accept-Language:". This pass makes sure that each name is present and
    // collects the offsets for the failure message below.
    for (auto &name : {"Accept:", "Accept-Language:", "Authorization:", "connection:", "Content-Length:",
                       "Content-Type:", "Host:", "User-Agent:", "X-B:"}) {
        auto pos = last.head.find(std::string("\r\n") + name);
        ASSERT_NE(pos, std::string::npos) << name << "\n" << last.head;
        order += std::to_string(pos) + " ";
    }
    // Starting at 0 is enough, because the request line comes before the first header and so any
    // match has an offset above 0.
    size_t prev = 0;
    for (auto &name : {"Accept:", "Accept-Language:", "Authorization:", "connection:", "Content-Length:",
                       "Content-Type:", "Host:", "User-Agent:", "X-B:"}) {
        auto pos = last.head.find(std::string("\r\n") + name);
        EXPECT_GT(pos, prev) << order;
        prev = pos;
    }
}

// How bodies end: by length, by chunks, by the close, or at the head.
TEST_F(HttpClientTest, BodyFraming) {
    // close makes the server end the connection after its reply, which bodies without a length
    // need as their end mark. success is whether the request ends without an error; a body that
    // has no length and no bytes before the close counts as a failure.
    struct Case {
        const char *name;
        std::string method;
        std::string reply;
        bool close;
        bool success;
        std::string body;
        // Whether the connection can carry another request. In the "excess" case it cannot: after
        // the 5 bytes of "hello" the stray "!!" would be read as the start of the next reply.
        bool reusable;
    } cases[] = {
        {"fixed", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true, "hello", true},
        {"excess", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello!!", false, true, "hello", false},
        {"zero", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true, "", true},
        {"chunked", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false, true,
         "abcde", true},
        {"empty chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
         true, "", true},
        {"truncated chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
         false, "ab", false},
        {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, true, "until close", false},
        {"close before body", "GET", "HTTP/1.1 200 OK\r\n\r\n", true, false, "", false},
        {"truncated fixed", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, false, "abc",
         false},
        {"server asks close", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
         false, true, "ok", false},
        {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true, "ok", false},
        {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, true, "", true},
        {"304", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", false, true, "", true},
        {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false, true, "", true},
        {"100 continue", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, true, "ok", true},
        {"LF-only head", "GET", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, true, "ok", true},
        // The field lines of Transfer-Encoding form one list; the last coding decides.
        {"gzip then chunked", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         false, true, "abc", true},
        {"chunked then identity", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         true, true, "3\r\nabc\r\n0\r\n\r\n", false},
        {"gzip, chunked in one line", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, true,
         "abc", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The second request gets a plain, well-framed reply in every case, so a failure there
        // points to bytes or state left over from the first one.
        ScriptedHttpServer server([&](const Req &r) {
            if (r.target == "/next") {
                return ok("next");
            }
            return Reply{c.reply, c.close};
        });
        auto o = request(req, server.url("/"), method(c.method), 5);
        ASSERT_TRUE(o.done);
        EXPECT_EQ(!o.ex, c.success) << o.ex.what();
        // The body column of the failing cases is not compared; for them the error alone is
        // checked.
        if (c.success) {
            EXPECT_EQ(o.body, c.body);
        }
        auto next = request(req, server.url("/next"), method("GET"), 5);
        ASSERT_TRUE(next.done);
        EXPECT_FALSE(next.ex) << next.ex.what();
        EXPECT_EQ(next.body, "next");
        // The server is new for each case, so the count covers just these two requests: 1 means
        // the second went over the first one's connection, 2 means the client opened a fresh one.
        EXPECT_EQ(server.connections(), c.reusable ? 1 : 2);
    }
}

// A head that cannot be parsed ends the request with the parser's reason.
TEST_F(HttpClientTest, MalformedResponseHeadSaysWhy) {
    struct Case {
        std::string reply;
        std::string text;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nX: a\n\r\nContent-Length: 2\r\n\r\nok",
         "bad http response head: CR LF and bare LF line ends mixed in head"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
         "bad http response head: Content-Length repeated with a different value"},
        {"HTTP/1.1 200\r\n\r\n", "bad http response head: malformed first line"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedHttpServer server([&](const Req &) { return Reply{c.reply}; });
        // The whole message is compared below, so a change in the parser's wording, or in the
        // prefix put before it, has to be made in this table too.
        auto o = request(req, server.url("/"), method("GET"), 5);
        ASSERT_TRUE(o.done);
        EXPECT_EQ(o.ex.getErrCode(), toolkit::Err_shutdown);
        EXPECT_EQ(std::string(o.ex.what()), c.text);
    }
}

// A redirect target is percent-encoded like any other URL.
TEST_F(HttpClientTest, RedirectTargetIsPercentEncoded) {
    // The handler echoes the target it received, so the body shows what was on the wire. A raw
    // space in the target would split the request line in the wrong place.
    ScriptedHttpServer server([](const Req &r) {
        if (r.target == "/space") {
            return Reply{"HTTP/1.1 302 Found\r\nLocation: /a b\r\nContent-Length: 0\r\n\r\n"};
        }
        if (r.target == "/tab") {
            return Reply{"HTTP/1.1 302 Found\r\nLocation: /a\tb\r\nContent-Length: 0\r\n\r\n"};
        }
        return ok("at " + r.target);
    });
    EXPECT_EQ(request(req, server.url("/space"), method("GET")).body, "at /a%20b");
    EXPECT_EQ(request(req, server.url("/tab"), method("GET")).body, "at /a%09b");
}

// Only 303 turns the POST into a GET and drops the body. 301 and 302 keep both here, although many
// browsers switch to GET for them.
TEST_F(HttpClientTest, RedirectsKeepOrChangeTheMethod) {
    struct Case {
        int code;
        std::string method_after;
        bool body_after;
    } cases[] = {{301, "POST", true},
                 {302, "POST", true},
                 {303, "GET", false},
                 {307, "POST", true},
                 {308, "POST", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        // The redirect carries a 4-byte body, "skip". It has to be consumed and must not show up
        // in the body of the final answer.
        ScriptedHttpServer server([&](const Req &r) {
            if (r.target == "/from") {
                return Reply{
                    "HTTP/1.1 " + std::to_string(c.code) +
                    " Moved\r\nLocation: /to?x=1\r\nSet-Cookie: redirect=1\r\nContent-Length: 4\r\n\r\nskip"};
            }
            return ok("target " + r.method + " " + r.body);
        });
        auto o = request(req, server.url("/from"), method("POST", "payload"));
        ASSERT_TRUE(o.done);
        EXPECT_FALSE(o.ex) << o.ex.what();
        // The server puts a space between method and body, so for 303 the expected text is "target
        // GET " with the space at the end.
        EXPECT_EQ(o.body, "target " + c.method_after + (c.body_after ? " payload" : " "));
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].target, "/to?x=1");
        EXPECT_EQ(reqs[1].method, c.method_after);
        EXPECT_EQ(reqs[1].has("Content-Length"), c.body_after);
        EXPECT_EQ(reqs[1].has("Cookie"), false) << "cookies of a followed redirect are not stored";
        // The next request starts from what the caller set, not from the redirect.
        o = request(req, server.url("/again"));
        ASSERT_TRUE(o.done);
        EXPECT_EQ(o.body, "target POST payload");
        onPollerClear();
    }
}

// Covers when following stops and which headers travel along. The server named other is declared
// first because the handler of the second one captures it by reference.
TEST_F(HttpClientTest, RedirectLimitsAndCredentials) {
    ScriptedHttpServer other([](const Req &r) { return ok("other " + r.target); });
    ScriptedHttpServer server([&](const Req &r) {
        if (r.target == "/loop") {
            return Reply{"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"};
        }
        if (r.target == "/away") {
            return Reply{"HTTP/1.1 307 Temporary\r\nLocation: " + other.url("/there") +
                         "\r\nContent-Length: 0\r\n\r\n"};
        }
        if (r.target == "/near") {
            return Reply{"HTTP/1.1 301 Moved\r\nLocation: /here\r\nContent-Length: 0\r\n\r\n"};
        }
        if (r.target == "/noloc") {
            return Reply{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"};
        }
        return ok("here");
    });
    auto o = request(req, server.url("/loop"), method("GET"));
    ASSERT_TRUE(o.done);
    EXPECT_TRUE(o.ex);
    EXPECT_STREQ(o.ex.what(), "too many http redirects");
    // The first request is not a redirect, so the server sees one request more than the number of
    // redirects allowed.
    EXPECT_EQ(server.requestCount(), p2sp::HttpClient::kMaxRedirects + 1);

    o = request(req, server.url("/noloc"), method("GET"));
    ASSERT_TRUE(o.done);
    // A 302 without Location is an error, not an answer handed to the caller.
    EXPECT_TRUE(o.ex);

    auto creds = [](HttpRequester &r) {
        r.setMethod("GET");
        r.addHeader("Authorization", "Bearer secret");
        r.addHeader("Cookie", "sid=secret");
        r.addHeader("X-Keep", "1");
    };
    // The Location here is a bare path, so the redirect stays on the same server.
    o = request(req, server.url("/near"), creds);
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.body, "here");
    auto same = server.requests().back();
    EXPECT_EQ(same.header("Authorization"), "Bearer secret") << "same server: credentials kept";

    o = request(req, server.url("/away"), creds);
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.body, "other /there");
    auto moved = other.requests().back();
    EXPECT_FALSE(moved.has("Authorization"));
    EXPECT_FALSE(moved.has("Cookie"));
    // An ordinary caller header still arrives, which shows that only the credentials were taken
    // out and not the whole set of caller headers.
    EXPECT_EQ(moved.header("X-Keep"), "1");
}

// The paths stall at different stages: "/silent" sends nothing, "/slow-body" sends a full head but
// 3 of the 100 promised bytes, and "/redirect" answers at once and then leads to the silent path.
// The last case shows that the overall limit also covers a followed redirect.
TEST_F(HttpClientTest, TimeOuts) {
    ScriptedHttpServer server([](const Req &r) {
        if (r.target == "/slow-body") {
            return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", false, false, true};
        }
        if (r.target == "/redirect") {
            return Reply{"HTTP/1.1 302 Found\r\nLocation: /silent\r\nContent-Length: 0\r\n\r\n"};
        }
        return Reply{"", false, false, true};
    });
    struct Case {
        std::string path;
        float timeout;
        std::function<void(HttpRequester &)> setup;
        std::string text;
    } cases[] = {
        {"/silent", 0,
         [](HttpRequester &r) {
             r.setMethod("GET");
             r.setHeaderTimeout(1000);
         },
         "wait http response header timeout"},
        {"/slow-body", 0,
         [](HttpRequester &r) {
             r.setMethod("GET");
             r.setBodyTimeout(1000);
         },
         "wait http response body timeout"},
        {"/redirect", 1.5, method("GET"), "wait http response complete timeout alive-"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto o = request(req, server.url(c.path), c.setup, c.timeout);
        ASSERT_TRUE(o.done);
        EXPECT_EQ(o.ex.getErrCode(), toolkit::Err_timeout);
        // rfind() with position 0 can match only at the start, so this is a prefix test. It leaves
        // room for whatever follows "alive-" in the third message.
        EXPECT_EQ(std::string(o.ex.what()).rfind(c.text, 0), 0u) << o.ex.what();
    }
}

TEST_F(HttpClientTest, RetriesResendTheBody) {
    std::atomic<int> attempts{0};
    ScriptedHttpServer server([&](const Req &r) {
        // Attempts 1 and 2 deliver 4 of 10 bytes and then reset the connection; attempt 3
        // succeeds. Two retries are just enough for that.
        if (++attempts < 3) {
            return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart", false, true};
        }
        return ok("got " + r.body);
    });
    // Has to exist before the request starts, since the log lines counted below are written while
    // it runs.
    testsupport::LogCapture logs;
    auto o = request(req, server.url("/p?token=abc"), [](HttpRequester &r) {
        r.setMethod("PUT");
        // The length of 7 keeps the NUL inside the body: 3 bytes, the NUL, 3 more. A body handled
        // as a C string would arrive as "bin".
        r.setBody(std::string("bin\0ary", 7));
        r.setRetry(2, 50);
    });
    ASSERT_TRUE(o.done);
    EXPECT_FALSE(o.ex) << o.ex.what();
    // 4 bytes of "got " plus 7 of body make 11. None of the "part" fragments from the failed
    // attempts may be left in front.
    EXPECT_EQ(o.body, std::string("got bin\0ary", 11));
    for (auto &r : server.requests()) {
        EXPECT_EQ(r.body, std::string("bin\0ary", 7));
    }
    EXPECT_EQ(onPoller(req, [&] { return req->getRetry(); }), 2u);
    EXPECT_EQ(logs.count("info", "resend request"), 2u);
    EXPECT_EQ(logs.count("info", "token=abc"), 0u) << "the query is masked in logs";
}

TEST_F(HttpClientTest, RetriesEndWithTheLastFailure) {
    RefusingPort refusing;
    auto o = request(req, refusing.url(), [](HttpRequester &r) {
        r.setMethod("GET");
        r.setRetry(2, 50);
    });
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.ex.getErrCode(), toolkit::Err_refused);
    // The counter goes up with each failed attempt, the last one included: the first try and two
    // retries make 3. In the test above, where the third try succeeds, it stops at 2.
    EXPECT_EQ(onPoller(req, [&] { return req->getRetry(); }), 3u);

    // A server error is an answer: no retry.
    ScriptedHttpServer server(
        [](const Req &) { return Reply{"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nfail"}; });
    o = request(req, server.url("/"), [](HttpRequester &r) {
        r.setMethod("GET");
        r.setRetry(2, 50);
    });
    ASSERT_TRUE(o.done);
    EXPECT_FALSE(o.ex);
    EXPECT_EQ(o.status, "500");
    EXPECT_EQ(o.body, "fail");
    EXPECT_EQ(server.requestCount(), 1u);
}

// A retry goes to the redirect's target and not back to the start. The requests are "/start",
// "/target" (reset) and "/target" again, which makes 3; starting over would have made 4.
TEST_F(HttpClientTest, RedirectedRequestIsRetriedAtItsTarget) {
    std::atomic<int> target_hits{0};
    ScriptedHttpServer server([&](const Req &r) {
        if (r.target == "/start") {
            return Reply{"HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n"};
        }
        if (++target_hits == 1) {
            return Reply{"", false, true};
        }
        return ok("target");
    });
    auto o = request(req, server.url("/start"), [](HttpRequester &r) {
        r.setMethod("GET");
        r.setRetry(1, 50);
    });
    ASSERT_TRUE(o.done);
    EXPECT_FALSE(o.ex) << o.ex.what();
    EXPECT_EQ(o.body, "target");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].target, "/target");
}

// The limit applies whether the size is announced by Content-Length or only emerges from the
// chunks. The chunk size 186a0 is hexadecimal for 100000, the length of the body.
TEST_F(HttpClientTest, CollectedBodyIsLimited) {
    std::string big(100000, 'b');
    ScriptedHttpServer server([&](const Req &r) {
        if (r.target == "/chunked") {
            return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + big +
                         "\r\n0\r\n\r\n"};
        }
        return ok(big);
    });
    for (auto path : {"/fixed", "/chunked"}) {
        auto o = request(req, server.url(path), [](HttpRequester &r) {
            r.setMethod("GET");
            // One byte below the body's size. The request fails and no partial body is handed out.
            r.setMaxBodySize(99999);
            r.setRetry(3, 10);
        });
        ASSERT_TRUE(o.done);
        EXPECT_TRUE(o.ex) << path;
        EXPECT_STREQ(o.ex.what(), "http response body too large");
        EXPECT_TRUE(o.body.empty());
        // A body of exactly the limit is accepted. Only the limit changes here; the method is
        // still the GET set by the request before.
        o = request(req, server.url(path), [](HttpRequester &r) { r.setMaxBodySize(100000); });
        ASSERT_TRUE(o.done);
        EXPECT_FALSE(o.ex) << o.ex.what();
        EXPECT_EQ(o.body.size(), 100000u);
    }
}

// Covers a server that drops a kept-alive connection as the next request comes in. No setRetry()
// is used: the resend comes from setAllowResendRequest().
TEST_F(HttpClientTest, ResetKeptAliveConnectionIsResentOnce) {
    std::atomic<int> n{0};
    ScriptedHttpServer server([&](const Req &r) {
        if (++n == 2) {
            return Reply{"", false, true}; // reads the request, then resets
        }
        return ok("n" + std::to_string(n.load()) + " " + r.header("Connection") + " " + r.body);
    });
    auto setup = [](HttpRequester &r) {
        r.setMethod("POST");
        r.setBody("data");
        r.setAllowResendRequest(true);
    };
    auto o = request(req, server.url("/"), setup);
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.body, "n1 keep-alive data");
    o = request(req, server.url("/"), setup);
    ASSERT_TRUE(o.done);
    EXPECT_FALSE(o.ex) << o.ex.what();
    // Request 2 was reset, so the answer is number 3. It holds the full body again, and its
    // "close" shows that the resend does not ask to keep the connection.
    EXPECT_EQ(o.body, "n3 close data");
    // The first connection carried requests 1 and 2, the second one only the resend.
    EXPECT_EQ(server.connections(), 2);
}

// Any reply to CONNECT outside 2xx fails the request. That includes a 302, whose Location is not
// followed.
TEST_F(HttpClientTest, ProxyTunnelNeedsA2xxReply) {
    struct Case {
        std::string reply;
        bool success;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\n\r\n", true},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.reply);
        // The scripted server plays the proxy and, after the tunnel, the origin.
        ScriptedHttpServer proxy([&](const Req &r) {
            if (r.method == "CONNECT") {
                return Reply{c.reply};
            }
            return ok("origin " + r.target);
        });
        // Names under ".invalid" are reserved and never resolve, so this can succeed only if the
        // client leaves the name to the proxy.
        auto o = request(req, "http://example.invalid:81/x", [&](HttpRequester &r) {
            r.setMethod("GET");
            r.setProxyUrl("http://u:p@127.0.0.1:" + std::to_string(proxy.port()));
        });
        ASSERT_TRUE(o.done);
        EXPECT_EQ(!o.ex, c.success) << o.ex.what();
        auto reqs = proxy.requests();
        ASSERT_FALSE(reqs.empty());
        // CONNECT names host and port, not a path. The proxy's credentials go into a header of
        // their own on this request.
        EXPECT_EQ(reqs[0].target, "example.invalid:81");
        EXPECT_EQ(reqs[0].header("Proxy-Authorization"), "Basic " + toolkit::encodeBase64("u:p"));
        if (c.success) {
            EXPECT_EQ(o.body, "origin /x");
        } else {
            EXPECT_EQ(reqs.size(), 1u) << "nothing goes through a refused tunnel";
        }
        onPollerClear();
    }
}

// A body given as an object can be read once, unlike the string bodies above, which are sent again
// on a retry. What counts is whether it was read, not whether the attempt failed.
TEST_F(HttpClientTest, BodyObjectIsSentOnlyWhileUnread) {
    std::atomic<int> n{0};
    ScriptedHttpServer server([&](const Req &r) {
        if (++n == 1) {
            return Reply{"", false, true}; // reads the body, then resets
        }
        return ok("got " + r.body);
    });
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("body"), "file body");
    auto o = request(req, server.url("/"), [&](HttpRequester &r) {
        r.setMethod("POST");
        r.setBody(std::make_shared<p2sp::HttpFileBody>(dir.file("body"), false));
        // One retry is allowed, but the first attempt has already read the file, so the request
        // ends with its own error instead of going out with an empty body.
        r.setRetry(1, 10);
    });
    ASSERT_TRUE(o.done);
    EXPECT_TRUE(o.ex);
    EXPECT_STREQ(o.ex.what(), "http request body was read and cannot be sent again");
    EXPECT_EQ(server.requestCount(), 1u) << "no request without its body";

    // Unread, the same kind of body goes out on a retry after a refused connect.
    RefusingPort refusing;
    o = request(req, refusing.url(), [&](HttpRequester &r) {
        // A new object replaces the one already read. A refused connect never gets as far as the
        // body, so the retry is allowed and the final error is the refusal.
        r.setBody(std::make_shared<p2sp::HttpFileBody>(dir.file("body"), true));
        r.setRetry(1, 10);
    });
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.ex.getErrCode(), toolkit::Err_refused);
    // Two failed attempts: the retry did take place.
    EXPECT_EQ(onPoller(req, [&] { return req->getRetry(); }), 2u);
}
