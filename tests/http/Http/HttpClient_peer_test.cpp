// The client and the requester against nginx, directly and through tinyproxy,
// over HTTP and HTTPS (a test CA made at start-up).
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "Http/HttpRequester.h"
#include "HttpTestClient.h"
#include "Network/SSLInitor.h"
#include "NginxServer.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "TinyProxy.h"

using httptest::onPoller;
using httptest::Outcome;
using httptest::request;
using p2sp::HttpRequester;
using testsupport::NginxServer;
using testsupport::TempDir;
using testsupport::TestCA;
using testsupport::TinyProxy;

namespace {

// 1 GiB, or 1073741824 bytes.
constexpr uint64_t kLargeSize = 1ull << 30;

// Writes size pseudo-random bytes to path and returns their SHA-256.
std::string writeLargeFile(const std::string &path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(20261221);
    // 2^17 words of 8 bytes make a 1 MiB block, so a 1 GiB file takes 1024 rounds without being
    // held in memory.
    std::vector<uint64_t> block(1 << 17);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    for (uint64_t done = 0; done < size;) {
        for (auto &w : block) {
            w = gen();
        }
        // The last round is cut to what remains, and the digest and the file both take the same n
        // bytes.
        auto n = std::min<uint64_t>(block.size() * 8, size - done);
        SHA256_Update(&ctx, block.data(), n);
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_Final(md, &ctx);
    return testsupport::hex(md, sizeof(md));
}

// A client that streams the body into a digest instead of keeping it.
class DigestClient : public p2sp::HttpClientImp {
public:
    // Set last in onResponseCompleted, so a test that has waited on its future can read the fields
    // below without a lock.
    std::promise<void> done;
    toolkit::SockException result;
    std::string status;
    uint64_t bytes = 0;
    std::string digest;

    // The digest is started once, here, and not per response, so one client object serves one
    // request.
    DigestClient() { SHA256_Init(&m_ctx); }

protected:
    void onResponseHeader(const std::string &s, const p2sp::StrCaseMap &) override { status = s; }
    void onResponseBody(const char *data, size_t len) override {
        bytes += len;
        SHA256_Update(&m_ctx, data, len);
    }
    void onResponseCompleted(const toolkit::SockException &ex) override {
        result = ex;
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256_Final(md, &m_ctx);
        digest = testsupport::hex(md, sizeof(md));
        // A promise can be set only once: a second completion would throw here.
        done.set_value();
    }

private:
    SHA256_CTX m_ctx;
};

// Servers, proxy and files shared by the whole suite. Members are destroyed in reverse order, so
// the servers go before the directory that their large.bin links point into.
struct Peers {
    TempDir files{"zvhttpfiles"};
    std::unique_ptr<TestCA> ca;
    std::unique_ptr<NginxServer> http;
    std::unique_ptr<NginxServer> https;
    std::unique_ptr<TinyProxy> proxy;
    std::string large_digest;
    std::string small;
    std::string last_modified_probe;

    // Builds the nginx locations that both servers share. With absolute_redirect off, nginx sends
    // Location as a bare path, so the client has to resolve it against the current URL and stays
    // on the same scheme and port.
    static std::string locations(const std::string &downgrade_target) {
        std::string s = "    absolute_redirect off;\n";
        for (auto code : {"301", "302", "303", "307", "308"}) {
            s += std::string("    location = /r") + code + " { return " + code + " /small.bin; }\n";
        }
        s += "    location = /chain { return 302 /r301; }\n";
        s += "    location = /loop { return 302 /loop; }\n";
        s += "    location = /nocontent { return 204; }\n";
        // $connection is nginx's serial number for the connection, so two equal bodies prove that
        // one connection carried both requests.
        s += "    location = /conn { return 200 \"$connection\"; }\n";
        s += "    location = /setcookie { add_header Set-Cookie \"zvsid=abc123; Path=/; HttpOnly\"; "
             "return 200 \"set\"; }\n";
        s += "    location = /echocookie { return 200 \"[$http_cookie]\"; }\n";
        // nginx drops Content-Length when sub_filter may alter a body, which forces chunked
        // encoding. The pattern does not occur in the file, so the bytes stay the same; the type
        // "*" is needed because only text/html is filtered by default.
        s += "    location /chunked/ { sub_filter 'never-in-the-file' 'x'; sub_filter_once off; "
             "sub_filter_types *; }\n";
        s += "    location /slow/ { limit_rate 2k; }\n";
        // Only the HTTPS server passes a target, as a downgrade needs a secure starting point.
        if (!downgrade_target.empty()) {
            s += "    location = /downgrade { return 302 " + downgrade_target + "; }\n";
        }
        return s;
    }

    Peers() {
        small = testsupport::randomBytes(300000, 7);
        ::chmod(files.path().c_str(), 0755);
        ca = std::make_unique<TestCA>("HTTP Client Test CA");
        auto cert = ca->issue("localhost", {"localhost"}, {"127.0.0.1"});
        // The CA has to be trusted before the first HTTPS request, or certificate verification
        // could not succeed.
        if (!toolkit::SSL_Initor::Instance().trustCertificate(ca->caCert(), false)) {
            throw std::runtime_error("cannot trust the test CA");
        }
        // The plain server starts first because its port becomes part of the HTTPS server's
        // /downgrade target.
        http =
            std::make_unique<NginxServer>(NginxServer::Options{"", "", "TLSv1.2 TLSv1.3", 1, locations("")});
        NginxServer::Options tls;
        tls.certChain = cert.chain;
        tls.key = cert.key;
        tls.serverExtra = locations("http://127.0.0.1:" + std::to_string(http->port()) + "/small.bin");
        https = std::make_unique<NginxServer>(tls);
        for (auto *server : {http.get(), https.get()}) {
            server->addFile("small.bin", small);
            std::filesystem::create_directories(server->root() + "/chunked");
            std::filesystem::create_directories(server->root() + "/slow");
            server->addFile("chunked/small.bin", small);
            server->addFile("slow/small.bin", small);
            server->addFile("empty.bin", "");
            // The link may dangle: its target appears only when ensureLarge() runs. Both servers
            // then serve the same single copy.
            std::filesystem::create_symlink(files.file("large.bin"), server->root() + "/large.bin");
        }
        proxy = std::make_unique<TinyProxy>();
    }

    // Made on first use only: most runs of this file do not need it.
    void ensureLarge() {
        // The digest doubles as the "already written" flag, so later routes reuse the file and its
        // hash.
        if (large_digest.empty()) {
            large_digest = writeLargeFile(files.file("large.bin"), kLargeSize);
        }
    }
};

Peers *g_peers = nullptr;

// One combination of scheme and path to the server; each test of the suite runs once per
// combination.
struct Route {
    bool https;
    bool proxy;
};

// googletest finds this overload by argument type and uses it to print the parameter in messages.
void PrintTo(const Route &route, std::ostream *os) {
    *os << (route.https ? "https" : "http") << (route.proxy ? " through tinyproxy" : " direct");
}

// Test names may hold only letters, digits and underscores, so the text from PrintTo, which has
// spaces, cannot serve. Route{true, true} becomes "HttpsViaProxy".
std::string routeName(const testing::TestParamInfo<Route> &info) {
    return std::string(info.param.https ? "Https" : "Http") + (info.param.proxy ? "ViaProxy" : "Direct");
}

class HttpClientPeerTest : public testing::TestWithParam<Route> {
protected:
    static void SetUpTestSuite() {
        // When a tool is missing g_peers stays null, and SetUp then fails each test instead of
        // passing it unrun.
        if (!NginxServer::available() || !TinyProxy::available() ||
            !testsupport::haveTool("openssl", "openssl")) {
            return;
        }
        if (!g_peers) {
            g_peers = new Peers();
        }
    }
    static void TearDownTestSuite() {
        delete g_peers;
        g_peers = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(g_peers, nullptr) << "peers did not start";
        // A new requester per test keeps connections and settings from leaking between tests;
        // reuse is checked only within one test.
        req = std::make_shared<HttpRequester>();
    }
    void TearDown() override { httptest::releaseOnPoller(req); }

    std::string url(const std::string &path) const {
        auto &server = GetParam().https ? *g_peers->https : *g_peers->http;
        return std::string(GetParam().https ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    // Returns the set-up step that request() takes. It captures copies, not the fixture, and
    // callers that need more call get()(r) first and then add their own settings.
    std::function<void(HttpRequester &)> get(const std::string &m = "GET") const {
        bool via = GetParam().proxy;
        return [m, via](HttpRequester &r) {
            r.setMethod(m);
            // The limit is 1048576, well above the 300000 bytes of small.bin.
            r.setMaxBodySize(1 << 20);
            if (via) {
                r.setProxyUrl(g_peers->proxy->url());
            }
        };
    }

    HttpRequester::Ptr req;
};

} // namespace

TEST_P(HttpClientPeerTest, KeepAliveReuse) {
    auto a = request(req, url("/conn"), get());
    auto b = request(req, url("/conn"), get());
    ASSERT_TRUE(a.done && b.done);
    EXPECT_FALSE(a.ex) << a.ex.what();
    EXPECT_EQ(a.status, "200");
    EXPECT_EQ(a.body, b.body) << "the second request rides the first connection";

    // Asking for close ends the connection: the next request gets a new one.
    auto c = request(req, url("/conn"), [&](HttpRequester &r) {
        get()(r);
        // The header takes effect after its own response, so c still reports the old serial number
        // and only d sees a new one.
        r.addHeader("Connection", "close", true);
    });
    auto d = request(req, url("/conn"), [&](HttpRequester &r) {
        get()(r);
        r.addHeader("Connection", "keep-alive", true);
    });
    ASSERT_TRUE(c.done && d.done);
    EXPECT_EQ(c.body, b.body);
    EXPECT_NE(d.body, c.body);
}

TEST_P(HttpClientPeerTest, FixedChunkedAndEmptyBodies) {
    auto fixed = request(req, url("/small.bin"), get());
    ASSERT_TRUE(fixed.done);
    EXPECT_FALSE(fixed.ex) << fixed.ex.what();
    EXPECT_EQ(fixed.headers["Content-Length"], "300000");
    EXPECT_TRUE(fixed.body == g_peers->small);

    auto chunked = request(req, url("/chunked/small.bin"), get());
    ASSERT_TRUE(chunked.done);
    EXPECT_FALSE(chunked.ex) << chunked.ex.what();
    EXPECT_EQ(chunked.headers["Transfer-Encoding"], "chunked");
    EXPECT_TRUE(chunked.body == g_peers->small);

    auto empty = request(req, url("/empty.bin"), get());
    ASSERT_TRUE(empty.done);
    EXPECT_FALSE(empty.ex) << empty.ex.what();
    EXPECT_TRUE(empty.body.empty());

    auto missing = request(req, url("/missing"), get());
    ASSERT_TRUE(missing.done);
    // A 404 is a complete response: the status carries it and the exception stays empty.
    EXPECT_FALSE(missing.ex);
    EXPECT_EQ(missing.status, "404");
}

TEST_P(HttpClientPeerTest, Redirects) {
    // "/chain" takes two hops, first to /r301 and then to /small.bin; the others take one.
    for (auto path : {"/r301", "/r302", "/r303", "/r307", "/r308", "/chain"}) {
        SCOPED_TRACE(path);
        auto o = request(req, url(path), get());
        ASSERT_TRUE(o.done);
        EXPECT_FALSE(o.ex) << o.ex.what();
        EXPECT_EQ(o.status, "200");
        EXPECT_TRUE(o.body == g_peers->small);
        // After redirects getUrl() gives the final address, not the one asked for.
        EXPECT_EQ(onPoller(req, [&] { return req->getUrl(); }), url("/small.bin"));
    }
    // /loop points to itself, so only the client's own redirect limit can end this request.
    auto loop = request(req, url("/loop"), get());
    ASSERT_TRUE(loop.done);
    EXPECT_STREQ(loop.ex.what(), "too many http redirects");
    // The plain server has no /downgrade location, so this part runs on the HTTPS routes alone.
    if (GetParam().https) {
        auto down = request(req, url("/downgrade"), get());
        ASSERT_TRUE(down.done);
        EXPECT_TRUE(down.ex);
        EXPECT_NE(std::string(down.ex.what()).find("refused redirect from https to http"), std::string::npos)
            << down.ex.what();
    }
}

TEST_P(HttpClientPeerTest, HeadNoContentAndNotModified) {
    // The serial number is taken first, as the reference for the last check of this test.
    auto conn = request(req, url("/conn"), get());
    auto head = request(req, url("/small.bin"), get("HEAD"));
    ASSERT_TRUE(head.done);
    EXPECT_FALSE(head.ex) << head.ex.what();
    // A HEAD response announces 300000 bytes but sends none. A client that waited for them would
    // stall or take the next response for the body.
    EXPECT_EQ(head.headers["Content-Length"], "300000");
    EXPECT_TRUE(head.body.empty());
    auto last_modified = head.headers["Last-Modified"];
    ASSERT_FALSE(last_modified.empty());

    auto nocontent = request(req, url("/nocontent"), get());
    ASSERT_TRUE(nocontent.done);
    EXPECT_FALSE(nocontent.ex) << nocontent.ex.what();
    EXPECT_EQ(nocontent.status, "204");

    // Sending the server's own Last-Modified value back makes nginx answer 304, which has no body.
    auto cached = request(req, url("/small.bin"), [&](HttpRequester &r) {
        get()(r);
        r.addHeader("If-Modified-Since", last_modified);
    });
    ASSERT_TRUE(cached.done);
    EXPECT_FALSE(cached.ex) << cached.ex.what();
    EXPECT_EQ(cached.status, "304");
    EXPECT_TRUE(cached.body.empty());

    // None of them left the connection out of step.
    auto again = request(req, url("/conn"), [&](HttpRequester &r) {
        r.clear();
        get()(r);
    });
    ASSERT_TRUE(again.done);
    // An equal serial number means the HEAD, 204 and 304 responses were each read to their exact
    // end on one connection.
    EXPECT_EQ(again.body, conn.body);
}

TEST_P(HttpClientPeerTest, TimeOutAndRetries) {
    // 300000 bytes at 2 KiB/s cannot finish within the time-out.
    auto o = request(
        req, url("/slow/small.bin"),
        [&](HttpRequester &r) {
            get()(r);
            // One retry is allowed, and the counter reads 2 once the requester has given up.
            r.setRetry(1, 100);
        },
        1.5f);
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.ex.getErrCode(), toolkit::Err_timeout);
    // rfind from position 0 compares only the start of the text, so whatever follows is free to
    // vary.
    EXPECT_EQ(std::string(o.ex.what()).rfind("wait http response complete timeout", 0), 0u) << o.ex.what();
    EXPECT_EQ(onPoller(req, [&] { return req->getRetry(); }), 2u);

    // The same requester then succeeds within the whole time-out.
    o = request(req, url("/small.bin"), get(), 10);
    ASSERT_TRUE(o.done);
    EXPECT_FALSE(o.ex) << o.ex.what();
    // Success puts the counter back to 0, so the earlier failure does not use up the next
    // request's retries.
    EXPECT_EQ(onPoller(req, [&] { return req->getRetry(); }), 0u);
}

TEST_P(HttpClientPeerTest, CookiesSetByTheServerAreSentBack) {
    auto set = request(req, url("/setcookie"), get());
    ASSERT_TRUE(set.done);
    EXPECT_FALSE(set.ex) << set.ex.what();
    auto echo = request(req, url("/echocookie"), get());
    ASSERT_TRUE(echo.done);
    // Only the name and value go back, not Path or HttpOnly. The brackets would show a missing
    // cookie as "[]".
    EXPECT_EQ(echo.body, "[zvsid=abc123]");
}

TEST_P(HttpClientPeerTest, LargeDownloadDigest) {
    g_peers->ensureLarge();
    auto client = std::make_shared<DigestClient>();
    auto future = client->done.get_future();
    // The route and the URL are worked out on the test's thread and copied into the task, which
    // therefore does not touch the fixture.
    bool via = GetParam().proxy;
    auto target = url("/large.bin");
    // The request is started on the client's own poller; the task holds a shared pointer, so the
    // client lives at least until it has run.
    client->getPoller()->async([client, via, target] {
        client->setMethod("GET");
        client->setBodyTimeout(30000);
        if (via) {
            client->setProxyUrl(g_peers->proxy->url());
        }
        client->sendRequest(target);
    });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(300)), std::future_status::ready);
    EXPECT_FALSE(client->result) << client->result.what();
    EXPECT_EQ(client->status, "200");
    // The byte count tells a short or overlong download from one with altered content, which the
    // digest alone would not.
    EXPECT_EQ(client->bytes, kLargeSize);
    EXPECT_EQ(client->digest, g_peers->large_digest);
    httptest::releaseOnPoller(client);
}

// The first flag is https and the second is proxy, so these four values cover every combination.
INSTANTIATE_TEST_SUITE_P(Routes, HttpClientPeerTest,
                         testing::Values(Route{false, false}, Route{true, false}, Route{false, true},
                                         Route{true, true}),
                         routeName);

// Request targets that hold bytes a request line cannot carry reach nginx
// percent-encoded, from the URL and from a redirect alike.
TEST(HttpClientNginxTarget, UnsafeBytesArrivePercentEncoded) {
    ASSERT_TRUE(NginxServer::available());
    TempDir logs("zvtargetlog");
    NginxServer::Options options;
    // The doubled backslash leaves \t in the configuration, which nginx reads as a tab within
    // quotes. The last location returns $request_uri, the target as it arrived and before
    // decoding.
    options.serverExtra = "    access_log " + logs.file("access.log") +
                          " combined;\n"
                          "    absolute_redirect off;\n"
                          "    location = /to-space { return 302 \"/r b\"; }\n"
                          "    location = /to-tab { return 302 \"/r\\tb\"; }\n"
                          "    location / { return 200 \"$request_uri\"; }\n";
    NginxServer nginx(options);
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
    // Each unsafe byte becomes % and two hex digits: a space is %20, a tab %09, and the two bytes
    // of the accented letter %C3%A9. The "?" and "=" stay, as they give the target its structure.
    struct Case {
        std::string path;
        std::string target;
    } cases[] = {
        {"/a b", "/a%20b"},
        {"/a\tb?q=x y", "/a%09b?q=x%20y"},
        {"/caf\xC3\xA9/\xFF", "/caf%C3%A9/%FF"},
        {"/to-space", "/r%20b"},
        {"/to-tab", "/r%09b"},
    };
    auto req = std::make_shared<HttpRequester>();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto o = request(req, base + c.path, [](HttpRequester &r) { r.setMethod("GET"); });
        ASSERT_TRUE(o.done);
        EXPECT_FALSE(o.ex) << o.ex.what();
        EXPECT_EQ(o.status, "200");
        EXPECT_EQ(o.body, c.target);
        // The redirects themselves are logged with 302, so asking for 200 matches the final
        // request only.
        const std::string line = "\"GET " + c.target + " HTTP/1.1\" 200 ";
        // nginx writes the log entry after it has sent the response, so the client can be done
        // before the line appears; hence the wait.
        EXPECT_TRUE(testsupport::waitFor([&] {
            return testsupport::readFile(logs.file("access.log")).find(line) != std::string::npos;
        })) << testsupport::readFile(logs.file("access.log"));
    }
    httptest::releaseOnPoller(req);
}
