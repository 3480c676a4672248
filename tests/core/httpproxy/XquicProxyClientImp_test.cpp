// The P2P link's forwarding client as the proxy session drives it, over a
// real link on loopback whose NAS end bridges each stream to a TCP server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "LogCapture.h"
#include "NginxServer.h"
#include "QuicLink.h"
#include "ScriptedServer.h"
#include "httpproxy/XquicProxyClientImp.h"

using namespace std::chrono_literals;
using testsupport::ScriptedServer;

namespace {

// Stands in for the proxy's context so that a test can fill the inherited access_config. The two
// overrides are inert: a finished link is ignored, and the node change count stays at 0.
class Context : public ZVN::HttpProxyContext {
public:
    void linkInitCompleted(ZVLINKTYPE) override {}
    int getZvlinkNodeChangeCnt() override { return 0; }
};

// Takes exactly 32 bytes, the length of a SHA-256 digest, and so gives 64 hex characters, the
// length the upload test cuts from the end of the answer.
std::string hex(const unsigned char *md) {
    return testsupport::hex(md, 32);
}

// The proxy session's side of one client: what the callbacks delivered.
class Session {
public:
    // The session runs its own event loop, and the client is created inside sync so that it is
    // made on that loop's thread. The start, upload and destructor code reaches the client the
    // same way, and tests that call it directly must do so too.
    explicit Session(testsupport::QuicLink &link, std::shared_ptr<Context> context = nullptr) {
        poller = std::make_shared<toolkit::EventPoller>("session");
        poller->runLoop(false, true);
        SHA256_Init(&sha);
        poller->sync([&] {
            // Made as the forward manager makes it.
            client = ZVN::XquicProxyClientImp::create(
                link.link(), "[s1]", "nas", std::weak_ptr<ZVN::ZVLinkStatisticsInterface>(), context, poller);
        });
    }
    // The client is released on its own poller while the members its callbacks write to still
    // exist; they are destroyed only after this body returns.
    ~Session() {
        poller->sync([&] { client.reset(); });
    }

    // Starts a request (its raw head); body bytes may follow through feed.
    // then runs in the same task, before any stream can be ready.
    void start(const std::string &head, const std::function<void()> &then = nullptr) {
        // Parsing, wiring the callbacks and starting the request form one poller task, and the
        // call returns when that task is done. A second start on the same session adds to ends,
        // connects and received rather than clearing them, so tests wait for endCount to reach 2
        // after a second request.
        poller->sync([&] {
            request.parse(head.data(), head.size());
            ZVN::ProxyParam param;
            // The client may hand over a response as raw bytes or as a buffer; both paths end in
            // take, so counting and hashing see one byte sequence.
            param.onResponseBody = [this](const char *data, size_t len) { take(data, len); };
            param.onResponseBuffer = [this](const toolkit::Buffer::Ptr &buf) {
                take(buf->data(), buf->size());
            };
            // Each completion is appended, not overwritten, so a request that ended twice would
            // show as an extra entry. Code 0 is a normal end.
            param.onResponseCompleted = [this](const toolkit::SockException &ex) {
                std::lock_guard<std::mutex> lock(mtx);
                ends.push_back(ex.getErrCode());
                endTexts.push_back(ex.what());
            };
            param.onConnect = [this](const toolkit::SockException &) { ++connects; };
            // writable is updated before pump runs, because pump's loop tests it. A switch to true
            // resumes an upload that stopped halfway; with nothing left to send, pump does
            // nothing.
            param.onWriteAble = [this](bool on) {
                writable = on;
                if (!on) {
                    ++notWritable;
                } else {
                    pump();
                }
            };
            client->startRequester(request, param);
            if (then) {
                then();
            }
        });
    }
    size_t endCount() {
        std::lock_guard<std::mutex> lock(mtx);
        return ends.size();
    }
    std::string bytes() {
        std::lock_guard<std::mutex> lock(mtx);
        return received;
    }
    std::string digest() {
        std::lock_guard<std::mutex> lock(mtx);
        // SHA256_Final alters the context it finishes, so it works on a copy and the running hash
        // can still take more bytes.
        SHA256_CTX copy = sha;
        unsigned char md[32];
        SHA256_Final(md, &copy);
        return hex(md);
    }
    // Body bytes to send as the client is writable (on the poller).
    void upload(uint64_t total, const std::string &block) {
        // Sets the amount and the block on the poller, where pump reads them, then pushes the
        // first pieces. What the client won't take yet goes out later, when onWriteAble(true)
        // calls pump again. The block must not be empty: a piece of zero length would never bring
        // toSend down.
        poller->sync([&] {
            toSend = total;
            pattern = block;
            pump();
        });
    }

    toolkit::EventPoller::Ptr poller;
    std::shared_ptr<ZVN::HttpProxyClientInterface> client;
    p2sp::Parser request;
    std::mutex mtx;
    std::vector<int> ends;
    std::vector<std::string> endTexts;
    std::atomic<int> connects{0};
    std::atomic<int> notWritable{0};
    // Starts as true so that the first sendData is tried without waiting for a notice.
    std::atomic<bool> writable{true};
    std::atomic<uint64_t> count{0};
    bool keep = true;              // keep the bytes (small answers), else only hash them
    std::function<void()> onBytes; // after each delivery, on the poller

private:
    // With keep off, bytes gather in received until the blank line is found, which may take
    // several deliveries; the rest goes only to the hash. If received ends in "\r\n\r\nabc", the 3
    // bytes from end + 4 are hashed first and then cut off by resize. headDone is never reset, so
    // a session with keep off suits a single request: a second head would be hashed as body.
    void take(const char *data, size_t len) {
        std::lock_guard<std::mutex> lock(mtx);
        if (keep) {
            received.append(data, len);
        } else if (headDone) {
            SHA256_Update(&sha, data, len);
        } else {
            // Only the body is hashed; the head is kept.
            received.append(data, len);
            auto end = received.find("\r\n\r\n");
            if (end != std::string::npos) {
                headDone = true;
                SHA256_Update(&sha, received.data() + end + 4, received.size() - end - 4);
                received.resize(end + 4);
            }
        }
        // Counts head bytes as well as body bytes, which is why the tests expect a total greater
        // than the file size.
        count += len;
        // Runs with mtx still held, and std::mutex is not recursive: the hook must not call bytes,
        // digest or endCount, or it would deadlock. The atomic count can be read freely.
        if (onBytes) {
            onBytes();
        }
    }
    void pump() {
        // Stops a writable notice that arrives during sendData from entering the loop again.
        // toSend is lowered only after sendData returns, so a nested run would send the same share
        // twice and the subtraction could then wrap below zero.
        if (pumping) {
            return;
        }
        pumping = true;
        while (toSend > 0 && writable) {
            // Each piece starts at the beginning of the block and the last one may be shorter:
            // with 100 bytes to send and a block of 64, the pieces are 64 and 36.
            size_t n = static_cast<size_t>(std::min<uint64_t>(toSend, pattern.size()));
            // A negative result ends this run with toSend unchanged, so only accepted pieces are
            // counted as sent.
            if (client->sendData(pattern.data(), static_cast<int64_t>(n)) < 0) {
                break;
            }
            toSend -= n;
        }
        pumping = false;
    }
    std::string received;
    bool headDone = false;
    SHA256_CTX sha;
    uint64_t toSend = 0;
    std::string pattern;
    bool pumping = false;
};

// The declared length of 5 matches "hello", so a reader can tell where the answer ends without
// waiting for a close.
const char *kReply = "HTTP/1.1 200 OK\r\nServer: scripted\r\nContent-Length: 5\r\n\r\nhello";

// Reads one request with a Content-Length body, hashing the body, and
// answers with the body's SHA-256 in hex.
class HashingServer {
public:
    // The port is left at 0 in the address, so the system picks a free one and getsockname reads
    // it back. The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    HashingServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        ::listen(m_fd, 4);
        socklen_t len = sizeof(addr);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // On Linux, shutting down the listening socket wakes a thread still waiting in accept, which
    // then returns, so join can't hang on a server nobody connected to.
    ~HashingServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port = 0;

private:
    // Serves one connection and one request, then closes. If the peer closes before the declared
    // body is complete, no answer is sent.
    void serve() {
        int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) {
            return;
        }
        std::string head;
        char buf[65536];
        SHA256_CTX sha;
        SHA256_Init(&sha);
        uint64_t left = 0;
        bool inBody = false;
        for (;;) {
            ssize_t n = ::read(c, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            size_t off = 0;
            if (!inBody) {
                head.append(buf, static_cast<size_t>(n));
                auto end = head.find("\r\n\r\n");
                // The head may come in parts, so reading goes on until the blank line is in.
                if (end == std::string::npos) {
                    continue;
                }
                auto cl = head.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoull stops at the line's end.
                // Without that header the body counts as empty.
                left = cl == std::string::npos ? 0 : std::stoull(head.substr(cl + 16));
                size_t body = head.size() - (end + 4);
                // Body bytes that came along with the head are hashed here. With a length of 5 and
                // "hel" after the blank line, 3 bytes are hashed and left becomes 2. Setting off
                // to n then makes take 0 below, so they aren't hashed twice; the next read
                // supplies the last 2.
                SHA256_Update(&sha, head.data() + end + 4, std::min<uint64_t>(body, left));
                left -= std::min<uint64_t>(body, left);
                inBody = true;
                off = static_cast<size_t>(n);
            }
            size_t take = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(n) - off));
            SHA256_Update(&sha, buf + off, take);
            left -= take;
            // Tested after the read that completed the head too, so a request with no body, or one
            // whose body came with the head, is answered without another read, which could block.
            if (left == 0) {
                unsigned char md[32];
                SHA256_Final(md, &sha);
                std::string body = hex(md);
                std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                ::write(c, reply.data(), reply.size());
                break;
            }
        }
        ::close(c);
    }
    int m_fd = -1;
    std::thread m_thread;
};

} // namespace

TEST(XquicProxyClientImp, RelaysTheAnswerWholeAndReusesTheStream) {
    ScriptedServer server([](const std::string &) { return ScriptedServer::Reply{kReply, false, false}; });
    testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
    ASSERT_TRUE(link.connect());
    Session session(link);
    testsupport::LogCapture log;
    const std::string head = "GET /a?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
    session.start(head);
    ASSERT_TRUE(testsupport::waitFor([&] { return session.endCount() == 1; }));
    EXPECT_EQ(session.bytes(), kReply);
    // Sent only after the first answer has ended, so its stream is free to be used again. The
    // single connection at the server shows that both requests took the same path, while onConnect
    // is still reported once for each.
    session.start(head);
    ASSERT_TRUE(testsupport::waitFor([&] { return session.endCount() == 2; }));
    EXPECT_EQ(session.bytes(), std::string(kReply) + kReply);
    EXPECT_EQ(session.ends, (std::vector<int>{0, 0}));
    EXPECT_EQ(session.connects, 2);
    EXPECT_TRUE(log.waitFor("info", " stream sock reuse:"));
    EXPECT_EQ(server.connections(), 1);
    // The request goes as the desktop client sent it, headers in the map's order.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /a?x=1 HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(XquicProxyClientImp, UrlListsGiveTheLevelAtThePeer) {
    ScriptedServer server([](const std::string &) { return ScriptedServer::Reply{kReply, false, false}; });
    testsupport::QuicLink link(static_cast<uint32_t>(server.port()), testsupport::QuicLink::Taps);
    ASSERT_TRUE(link.connect());
    auto context = std::make_shared<Context>();
    auto &sdk = context->access_config.p2p_sdk_config;
    // "/thumb" stands in both the high and the lowest list, and the first case expects 0, so the
    // high list has to win.
    sdk.high_level = {"", "/thumb"};
    sdk.normal_level = {"/api"};
    sdk.low_level = {"/video"};
    sdk.lowest_level = {"/download", "/thumb"};
    // Each path is paired with the level expected at the peer. "/other" is in no list and gets 2,
    // the same as the normal list.
    const std::pair<const char *, int> cases[] = {
        {"/thumb/1.jpg", 0}, {"/api/list", 2}, {"/video/a.mp4", 3}, {"/download/f?x", 4}, {"/other", 2},
    };
    std::vector<int> expected;
    for (const auto &c : cases) {
        // A fresh session for each case, run to its end before the next begins, keeps the levels
        // in the order of the cases, as the comparison below needs.
        Session session(link, context);
        session.start(std::string("GET ") + c.first + " HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(testsupport::waitFor([&] { return session.endCount() == 1; })) << c.first;
        expected.push_back(c.second);
    }
    // The level travels over the command stream; wait for the last one.
    EXPECT_TRUE(testsupport::waitFor([&] { return link.serverEnd->levels() == expected; }))
        << testing::PrintToString(link.serverEnd->levels());
}

TEST(XquicProxyClientImp, BodyBeforeTheStreamIsReady) {
    ScriptedServer server([](const std::string &) { return ScriptedServer::Reply{kReply, false, false}; });
    testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
    ASSERT_TRUE(link.connect());
    Session session(link);
    int64_t empty = -1, taken = -1;
    // Both sends happen before the stream is ready. The empty one returns 0 and isn't an error;
    // the other is accepted whole, though the client reports itself not writable once. The server
    // must still see the head first and then "hello".
    session.start("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", [&] {
        empty = session.client->sendData("ignored", 0);
        taken = session.client->sendData("hello", 5);
    });
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(taken, 5);
    EXPECT_EQ(session.notWritable, 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return session.endCount() == 1; }));
    EXPECT_TRUE(session.writable);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "POST /p HTTP/1.1\r\nContent-Length: 5\r\nHost: h\r\n\r\nhello");
}

TEST(XquicProxyClientImp, StreamCloseAndGoneLinkAreOneError) {
    ScriptedServer server([](const std::string &) {
        // The answer declares no length, so its end can't be told from the bytes. The close is
        // therefore expected as an error, after the partial body has been delivered.
        return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\n\r\npartial", false, true};
    });
    testsupport::QuicLink link(static_cast<uint32_t>(server.port()));
    ASSERT_TRUE(link.connect());
    {
        Session session(link);
        session.start("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(testsupport::waitFor([&] { return session.endCount() == 1; }));
        // An empty task waits for the poller to get through what was queued before it, so a second
        // completion already on its way would be in ends by the next check.
        session.poller->sync([] {});
        EXPECT_EQ(session.ends, (std::vector<int>{6}));
        EXPECT_EQ(session.endTexts[0], "xquic stream close");
        EXPECT_EQ(session.bytes(), "HTTP/1.1 200 OK\r\n\r\npartial");
        int64_t after = 0;
        session.poller->sync([&] { after = session.client->sendData("x", 1); });
        EXPECT_EQ(after, -1);
    }
    // The first session is gone by now. A request on the stopped link must report its failure
    // through the same completion callback, again exactly once.
    link.stop();
    Session gone(link);
    gone.start("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(testsupport::waitFor([&] { return gone.endCount() == 1; }));
    EXPECT_EQ(gone.ends, (std::vector<int>{ZVN::kXquicErrConnect}));
    EXPECT_EQ(gone.endTexts[0], "xquic get connect fail");
}

// One big transfer each way: a GET of 1 GiB from nginx and a POST of 256 MiB
// whose SHA-256 the server answers.
TEST(XquicProxyClientImp, BigTransfersAreByteIdentical) {
    if (!testsupport::NginxServer::available()) {
        return;
    }
    testsupport::NginxServer nginx;
    constexpr uint64_t kGet = 1ull << 30;
    const std::string edge = testsupport::randomBytes(1 << 20, 7);
    {
        // Sparse but for its first and last MiB.
        std::ofstream f(nginx.root() + "/big.bin", std::ios::binary);
        f.write(edge.data(), static_cast<std::streamsize>(edge.size()));
        // Seeking over the middle leaves a hole that reads back as zeros, so the 1 GiB file takes
        // little disk space.
        f.seekp(static_cast<std::streamoff>(kGet - edge.size()));
        f.write(edge.data(), static_cast<std::streamsize>(edge.size()));
    }
    unsigned char md[32];
    {
        SHA256_CTX sha;
        SHA256_Init(&sha);
        std::string zeros(1 << 20, '\0');
        SHA256_Update(&sha, edge.data(), edge.size());
        // 1024 MiB less the two random ends leaves 1022 MiB of zeros, so the expected hash is
        // built without reading the file.
        for (uint64_t i = 0; i < (kGet >> 20) - 2; ++i) {
            SHA256_Update(&sha, zeros.data(), zeros.size());
        }
        SHA256_Update(&sha, edge.data(), edge.size());
        SHA256_Final(md, &sha);
    }
    testsupport::QuicLink link(static_cast<uint32_t>(nginx.port()));
    ASSERT_TRUE(link.connect());
    {
        Session session(link);
        // Set before start, since the poller reads it with each delivery; the 1 GiB body is then
        // hashed and not held in memory.
        session.keep = false;
        session.start("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(testsupport::waitFor([&] { return session.endCount() == 1; }, 120s))
            << session.count.load();
        EXPECT_EQ(session.ends, (std::vector<int>{0}));
        EXPECT_GT(session.count.load(), kGet);
        EXPECT_EQ(session.bytes().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_EQ(session.digest(), hex(md));
    }

    HashingServer hashing;
    testsupport::QuicLink up(static_cast<uint32_t>(hashing.port));
    ASSERT_TRUE(up.connect());
    constexpr uint64_t kPost = 256ull << 20;
    const std::string block = testsupport::randomBytes(64 * 1024, 9);
    SHA256_CTX sha;
    SHA256_Init(&sha);
    // 256 MiB is exactly 4096 blocks of 64 KiB, so hashing whole blocks matches what pump sends. A
    // size that isn't a multiple of the block would need its last part hashed separately.
    for (uint64_t i = 0; i < kPost / block.size(); ++i) {
        SHA256_Update(&sha, block.data(), block.size());
    }
    SHA256_Final(md, &sha);
    Session session(up);
    session.start("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kPost) +
                  "\r\n\r\n");
    // Comes after start, because the request must exist before its body. The total has to equal
    // the declared length: with fewer bytes the server would go on reading and never answer.
    session.upload(kPost, block);
    ASSERT_TRUE(testsupport::waitFor([&] { return session.endCount() == 1; }, 120s));
    auto answer = session.bytes();
    EXPECT_EQ(answer.substr(answer.size() - 64), hex(md));
}

// A session whose desktop client reads slowly stops the stream: what still
// arrives after the pause is bounded by the link's windows, not the file.
TEST(XquicProxyClientImp, SlowReaderHoldsTheStream) {
    if (!testsupport::NginxServer::available()) {
        return;
    }
    testsupport::NginxServer nginx;
    constexpr uint64_t kSize = 256ull << 20;
    {
        std::ofstream f(nginx.root() + "/slow.bin", std::ios::binary);
        // One byte written at the last offset gives the file its full 256 MiB, nearly all of it a
        // hole.
        f.seekp(static_cast<std::streamoff>(kSize - 1));
        f.put('\0');
    }
    testsupport::QuicLink link(static_cast<uint32_t>(nginx.port()));
    ASSERT_TRUE(link.connect());
    Session session(link);
    session.keep = false;
    std::atomic<bool> paused{false};
    // Runs on the poller within take, so enableRecv is called on the client's own thread. paused
    // is never cleared, so the stream is stopped once, at 2 MiB, and not again after it resumes.
    session.onBytes = [&] {
        if (!paused && session.count >= (2u << 20)) {
            paused = true;
            session.client->enableRecv(false);
        }
    };
    session.start("GET /slow.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(testsupport::waitFor([&] { return paused.load(); }));
    // Wait until nothing more arrives.
    uint64_t last = session.count;
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            // Each change in the count restarts the clock, so the wait ends only after more than
            // 300 ms without new bytes.
            uint64_t now = session.count;
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since > 300ms;
        },
        20s));
    // Data already under way may still arrive after the pause, hence a bound of 32 MiB and not 2
    // MiB; a pause without effect would let all 256 MiB through.
    EXPECT_LT(session.count.load(), 32ull << 20) << "held while paused: " << session.count.load();
    session.poller->sync([&] { session.client->enableRecv(true); });
    ASSERT_TRUE(testsupport::waitFor([&] { return session.endCount() == 1; }, 60s)) << session.count.load();
    EXPECT_EQ(session.ends, (std::vector<int>{0}));
    EXPECT_GT(session.count.load(), kSize);
}
