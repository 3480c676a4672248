// The HTTP server session against curl and wrk: a file and cookie server
// built on the session, in the test process, on a loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "Http/HttpCookieManager.h"
#include "Http/HttpSession.h"
#include "HttpServerTestKit.h"
#include "TestSupport.h"

using httptest::ListenerScope;
using p2sp::HttpResponseInvokerImp;
using p2sp::Parser;
using p2sp::StrCaseMap;
using testsupport::run;

namespace {

// Members are destroyed in reverse order, so the server stops first, then the listener goes, and
// only then the cookies, the data and the folder that onRequest reads. Keep new data above the
// listener. SetUp runs when the server is already listening, which does no harm because requests
// are sent only from the test bodies.
class HttpPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no curl command is tried
        // when this check fails.
        ASSERT_TRUE(testsupport::haveTool("curl", "curl"));
        testsupport::writeFile(dir.file("big.bin"), big);
        testsupport::writeFile(dir.file("small.txt"), "hello, world\n");
    }

    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    // /files/NAME from the folder; /login?user=U sets a cookie "sid";
    // /whoami answers the user of the "sid" cookie, or 401.
    void onRequest(const Parser &req, const HttpResponseInvokerImp &invoker, bool &consumed) {
        // Set before the branches because every path below answers, the final 404 included.
        consumed = true;
        ++requests;
        const std::string &path = req.url();
        // rfind with position 0 looks at the start alone, so this is a prefix test. A path with
        // ".." falls through to the 404, and substr(7) cuts "/files/" off: "/files/small.txt"
        // becomes "small.txt".
        if (path.rfind("/files/", 0) == 0 && path.find("..") == std::string::npos) {
            invoker.responseFile(req.getHeader(), StrCaseMap(), dir.file(path.substr(7)));
            return;
        }
        if (path == "/login") {
            // The cookie's user is the query argument. The comparison above works for
            // "/login?user=alice" because url() comes without the query.
            auto cookie = cookies->addCookie("sid", req.getUrlArgs()["user"], 60);
            StrCaseMap headers;
            headers.emplace("Set-Cookie", cookie->getCookie("/"));
            invoker(200, headers, std::string("welcome"));
            return;
        }
        if (path == "/whoami") {
            auto cookie = cookies->getCookie("sid", req.getHeader());
            if (!cookie) {
                invoker(401, StrCaseMap(), std::string("who are you?"));
                return;
            }
            invoker(200, StrCaseMap(), cookie->getUid());
            return;
        }
        invoker(404, StrCaseMap(), p2sp::HttpBody::Ptr());
    }

    // Everything the listener reads is made before the server starts.
    testsupport::TempDir dir;
    // 3145745 bytes: the odd 17 keep the size from being a multiple of a power-of-two piece, so
    // the last piece is a partial one.
    std::string big = testsupport::randomBytes(3 * 1024 * 1024 + 17, 11);
    p2sp::HttpCookieManager::Ptr cookies = p2sp::HttpCookieManager::create(nullptr, 0);
    std::atomic<int> requests{0};
    ListenerScope listener{[this](const Parser &req, const HttpResponseInvokerImp &invoker, bool &consumed,
                                  toolkit::SockInfo &) { onRequest(req, invoker, consumed); }};
    httptest::TestServer<p2sp::HttpSession> server;
};

} // namespace

TEST_F(HttpPeerTest, CurlReusesOneConnectionForSeveralUrls) {
    // curl pairs the -o options with the URLs in order and prints the -w line once per transfer.
    // num_connects counts the connections newly opened for a transfer, so 1, 0, 0 proves that the
    // second and third request used the first one's connection, even after a 404.
    auto out = run("curl -s --http1.1 -o /dev/null -o /dev/null -o " + dir.file("got.bin") +
                   " -w '%{http_code} %{size_download} %{num_connects}\\n' " + url("/files/small.txt") + " " +
                   url("/nothing") + " " + url("/files/big.bin"));
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(out.output, "200 13 1\n404 0 0\n200 " + std::to_string(big.size()) + " 0\n");
    EXPECT_TRUE(testsupport::readFile(dir.file("got.bin")) == big);
}

TEST_F(HttpPeerTest, CurlRanges) {
    struct Case {
        std::string range;
        std::string code;
        size_t first;
        size_t count;
    };
    const size_t n = big.size();
    // Both ends of a range are inclusive, so "0-99" is 100 bytes. An end past the file is cut
    // back: from n - 5 to n + 100 gives the last 5 bytes. A start at n is one past the last byte,
    // hence 416.
    const std::vector<Case> cases = {
        {"0-0", "206", 0, 1},
        {"0-99", "206", 0, 100},
        {"-10", "206", n - 10, 10},
        {"100-", "206", 100, n - 100},
        {std::to_string(n - 5) + "-" + std::to_string(n + 100), "206", n - 5, 5},
        {std::to_string(n) + "-", "416", 0, 0},
        // A range that cannot be read is ignored: the whole file.
        {"5-2", "200", 0, n},
        // Of a list the first range that lies in the file.
        {"0-1,4-5", "206", 0, 2},
        {std::to_string(n) + "-,7-9", "206", 7, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        auto out = run("curl -s --http1.1 -r " + c.range + " -o " + dir.file("part") + " -w '%{http_code}' " +
                       url("/files/big.bin"));
        ASSERT_EQ(out.status, 0);
        EXPECT_EQ(out.output, c.code);
        // The cases share one output file, so the 416 case with its expected 0 bytes relies on
        // curl replacing what the case before left there.
        auto got = testsupport::readFile(dir.file("part"));
        EXPECT_EQ(got.size(), c.count);
        EXPECT_TRUE(got == big.substr(c.first, c.count));
    }
    // "-D -" sends the response head to standard output, while the body is thrown away.
    auto head = run("curl -s --http1.1 -r 1-2 -D - -o /dev/null " + url("/files/big.bin"));
    EXPECT_NE(head.output.find("Content-Range: bytes 1-2/" + std::to_string(n) + "\r\n"), std::string::npos)
        << head.output;
}

TEST_F(HttpPeerTest, CurlKeepsTheCookieTheServerSets) {
    const std::string jar = dir.file("jar.txt");
    // -c writes the jar. Below, -b with a file name reads it, and -b with a "=" in its argument
    // sends that text as the Cookie header.
    auto login = run("curl -s --http1.1 -c " + jar + " " + url("/login?user=alice"));
    ASSERT_EQ(login.output, "welcome");
    auto who = run("curl -s --http1.1 -b " + jar + " " + url("/whoami"));
    EXPECT_EQ(who.output, "alice");
    // Only the exact name counts, and a made-up id is nobody.
    auto sid = run("grep -o 'sid\t[A-Za-z0-9_-]*' " + jar + " | cut -f2").output;
    // Cuts the trailing newline. If grep found nothing, find_last_not_of gives npos, npos + 1
    // wraps to 0 and the whole string is erased, which the next check reports.
    sid.erase(sid.find_last_not_of("\n") + 1);
    ASSERT_FALSE(sid.empty());
    // "xsid=" contains "sid=", so a plain substring search would wrongly find the user here.
    EXPECT_EQ(run("curl -s --http1.1 -b 'xsid=" + sid + "' " + url("/whoami")).output, "who are you?");
    EXPECT_EQ(run("curl -s --http1.1 -b 'sid=forged' " + url("/whoami")).output, "who are you?");
    EXPECT_EQ(run("curl -s --http1.1 -b 'a=1; sid=" + sid + "' " + url("/whoami")).output, "alice");
}

TEST_F(HttpPeerTest, CurlHead) {
    auto out = run("curl -s --http1.1 -I " + url("/files/small.txt"));
    EXPECT_EQ(out.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.output;
    // The length is 0 although the file has 13 bytes: a HEAD answer does not tell the file's size.
    EXPECT_NE(out.output.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(out.output.find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(out.output, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                 "\\d\\d:\\d\\d:\\d\\d GMT\r\n")))
        << out.output;
}

TEST_F(HttpPeerTest, PipelinedFileBodiesDoNotInterleave) {
    httptest::RawClient client(server.port());
    // All four requests go out in one write, so the later ones are waiting while the big file is
    // still being sent. A small body slipped between its pieces would break the comparison of the
    // first body.
    client.send(
        "GET /files/big.bin HTTP/1.1\r\n\r\nGET /files/small.txt HTTP/1.1\r\n\r\n"
        "GET /files/big.bin HTTP/1.1\r\nRange: bytes=-3\r\n\r\nGET /files/small.txt HTTP/1.1\r\n\r\n");
    auto r = httptest::readResponses(client, 4, std::chrono::seconds(30));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r[0].body == big);
    EXPECT_EQ(r[1].body, "hello, world\n");
    EXPECT_EQ(r[2].statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(r[2].body, big.substr(big.size() - 3));
    EXPECT_EQ(r[3].body, "hello, world\n");
}

TEST_F(HttpPeerTest, WrkGetsOnlySuccessfulAnswers) {
    ASSERT_TRUE(testsupport::haveTool("wrk", "wrk"));
    // Standard error is merged in so that a failing check shows all that wrk said.
    auto out = run("wrk -t2 -c16 -d1s " + url("/files/small.txt") + " 2>&1");
    ASSERT_EQ(out.status, 0) << out.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out.output, m, std::regex("(\\d+) requests in"))) << out.output;
    EXPECT_GT(std::stol(m[1]), 100) << out.output;
    // wrk prints these two lines only when such answers or errors occurred, so their absence means
    // there were none.
    EXPECT_EQ(out.output.find("Non-2xx"), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("Socket errors"), std::string::npos) << out.output;
}
