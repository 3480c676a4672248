// The WebSocket client against python3-websockets (tests/peers/ws_server.py)
// over ws and wss, and against hand-made handshake answers of the same peer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "ChildProcess.h"
#include "Http/WebSocketClient.h"
#include "Network/SSLInitor.h"
#include "Poller/EventPollerPool.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "TestTcpClient.h"

using namespace toolkit;
using p2sp::WebSocketClient;
using p2sp::WebSocketHeader;
using testsupport::ChildProcess;
using testsupport::TestCA;
using testsupport::TestTcpClient;
using testsupport::waitFor;

namespace {

constexpr auto kLong = std::chrono::seconds(30);

// The peer on three ports: WebSocket in plain text, WebSocket over TLS with a
// certificate of the test CA for 127.0.0.1, and hand-made handshakes.
class WsPeers {
public:
    // Started on first use, stopped when the test program ends.
    static WsPeers &get() {
        static WsPeers peers;
        return peers;
    }

    int port(bool wss) const { return wss ? m_wssPort : m_wsPort; }
    int rawPort() const { return m_rawPort; }
    ChildProcess &server(bool wss) { return wss ? *m_wss : *m_ws; }
    ChildProcess &raw() { return *m_raw; }

    // A path no other test uses, so log lines can be told apart.
    static std::string path(const std::string &route) {
        static std::atomic<int> s_id{0};
        return route + "?id=" + std::to_string(++s_id);
    }

private:
    WsPeers() : m_ca("WebSocket Test CA") {
        auto cert = m_ca.issue("127.0.0.1", {"localhost"}, {"127.0.0.1"});
        if (!SSL_Initor::Instance().trustCertificate(m_ca.caCert(), false)) {
            throw std::runtime_error("test CA not trusted");
        }
        m_ws = start(m_wsPort, {}, "ws.log");
        m_wss = start(m_wssPort, {"--cert", cert.chain, "--key", cert.key}, "wss.log");
        m_raw = start(m_rawPort, {"--raw"}, "raw.log");
    }

    // On a free port; another test may take that port before the peer binds
    // it, so a bind refused as in use is tried again on another one.
    std::unique_ptr<ChildProcess> start(int &port, const std::vector<std::string> &extra,
                                        const std::string &log) {
        for (int attempt = 0;; ++attempt) {
            port = testsupport::freePort();
            std::vector<std::string> args{"/usr/bin/python3",
                                          std::string(ZV_TESTS_DIR) + "/peers/ws_server.py", "--port",
                                          std::to_string(port)};
            args.insert(args.end(), extra.begin(), extra.end());
            auto child = std::make_unique<ChildProcess>(args, m_dir.file(log));
            if (child->waitForLog("listening on")) {
                return child;
            }
            if (attempt < 4 && child->log().find("address already in use") != std::string::npos) {
                continue;
            }
            throw std::runtime_error("ws_server.py did not start (needs python3-websockets): " +
                                     child->log());
        }
    }

    TestCA m_ca;
    testsupport::TempDir m_dir{"zvws"};
    int m_wsPort = 0, m_wssPort = 0, m_rawPort = 0;
    std::unique_ptr<ChildProcess> m_ws, m_wss, m_raw;
};

template <typename T> void onPoller(const std::shared_ptr<T> &obj, const std::function<void()> &task) {
    obj->getPoller()->sync(task);
}

// Releases the client on its poller thread, where it lives.
template <typename T> void release(std::shared_ptr<T> &obj) {
    if (obj) {
        auto poller = obj->getPoller();
        poller->sync([&] { obj.reset(); });
    }
}

Buffer::Ptr bufferOf(std::string data) {
    return std::make_shared<BufferOffset<std::string>>(std::move(data));
}

// Printable bytes for text frames (the peer checks UTF-8), any bytes for binary.
std::string payloadOf(size_t size, int opcode) {
    if (opcode == WebSocketHeader::TEXT) {
        std::string s(size, 'a');
        for (size_t i = 0; i < size; ++i) {
            s[i] = static_cast<char>('!' + (i * 7) % 90);
        }
        return s;
    }
    return testsupport::randomBytes(size, static_cast<uint32_t>(size));
}

template <int DataTypeV, bool WssV> struct Kind {
    static constexpr int kDataType = DataTypeV;
    static constexpr bool kWss = WssV;
    using Client = WebSocketClient<TestTcpClient, DataTypeV, WssV>;
};

template <typename K> class WebSocketPeerTest : public ::testing::Test {
protected:
    using Client = typename K::Client;

    void SetUp() override { peers = &WsPeers::get(); }
    void TearDown() override { release(client); }

    // Opens route on the peer of this kind and waits for the handshake.
    void open(const std::string &route, bool expectSuccess = true) {
        path = WsPeers::path(route);
        client = std::make_shared<Client>(EventPollerPool::Instance().getPoller());
        std::string url = std::string(K::kWss ? "wss" : "ws") +
                          "://127.0.0.1:" + std::to_string(peers->port(K::kWss)) + path;
        onPoller(client, [&] { client->startWebSocket(url, 5); });
        ASSERT_TRUE(waitFor([&] { return !client->connects().empty(); }, kLong));
        if (expectSuccess) {
            ASSERT_FALSE(client->connects()[0]) << client->connects()[0].what();
        }
    }

    ssize_t send(const std::string &data) {
        ssize_t ret = 0;
        onPoller(client, [&] { ret = client->send(bufferOf(data)); });
        return ret;
    }

    bool serverLogged(const std::string &text) {
        return peers->server(K::kWss).waitForLog(text, std::chrono::milliseconds(kLong));
    }

    WsPeers *peers = nullptr;
    std::shared_ptr<Client> client;
    std::string path;
};

using Kinds = ::testing::Types<Kind<WebSocketHeader::BINARY, true>, Kind<WebSocketHeader::BINARY, false>,
                               Kind<WebSocketHeader::TEXT, false>, Kind<WebSocketHeader::TEXT, true>>;
TYPED_TEST_SUITE(WebSocketPeerTest, Kinds);

// Every length form of a frame each way: 7-bit, 16-bit and 64-bit lengths
// and their edges. The peer refuses unmasked client frames, so an echo also
// shows the masking.
TYPED_TEST(WebSocketPeerTest, EchoesMessagesOfEveryLengthForm) {
    this->open("/echo");
    const size_t sizes[] = {0, 125, 126, 65535, 65536, 10 * 1000 * 1000};
    size_t expected = 0;
    for (size_t size : sizes) {
        auto data = payloadOf(size, TypeParam::kDataType);
        EXPECT_EQ(this->send(data), static_cast<ssize_t>(size));
        ++expected;
        ASSERT_TRUE(waitFor([&] { return this->client->messageCount() == expected; }, kLong)) << size;
        auto msg = this->client->messages().back();
        EXPECT_EQ(msg.data.size(), size);
        EXPECT_TRUE(msg.data == data) << "payload of " << size << " bytes differs";
        EXPECT_TRUE(msg.fin);
        EXPECT_EQ(msg.opcode, TypeParam::kDataType);
    }
    EXPECT_TRUE(this->client->errors().empty());
}

TYPED_TEST(WebSocketPeerTest, FragmentsArriveAsOneMessage) {
    this->open("/fragments");
    ASSERT_TRUE(waitFor([&] { return this->client->messageCount() == 1; }, kLong));
    auto msg = this->client->messages()[0];
    EXPECT_EQ(msg.data, "abcdef");
    EXPECT_TRUE(msg.fin);
    EXPECT_EQ(msg.opcode, WebSocketHeader::CONTINUATION);
}

// 2 + 2 + 1 MiB: the gathered 4 MiB go out early with fin clear, the last
// fragment alone with fin set; together they are the message, once.
TYPED_TEST(WebSocketPeerTest, LongFragmentedMessageIsHandedOnInPieces) {
    this->open("/bigfragments");
    ASSERT_TRUE(waitFor([&] { return this->client->messageCount() == 2; }, kLong));
    auto msgs = this->client->messages();
    EXPECT_EQ(msgs[0].data.size(), 4u << 20);
    EXPECT_FALSE(msgs[0].fin);
    EXPECT_EQ(msgs[1].data.size(), 1u << 20);
    EXPECT_TRUE(msgs[1].fin);
    std::string all = msgs[0].data + msgs[1].data;
    bool same = true;
    for (size_t i = 0; i < all.size() && same; ++i) {
        same = static_cast<uint8_t>(all[i]) == i % 251;
    }
    EXPECT_TRUE(same);
}

TYPED_TEST(WebSocketPeerTest, AnswersPingsWithTheirPayload) {
    this->open("/ping");
    EXPECT_TRUE(this->serverLogged("pong " + this->path + " b'x'"));
    EXPECT_TRUE(this->serverLogged("pong " + this->path + " b''"));
    // Control frames are not messages.
    EXPECT_EQ(this->client->messageCount(), 0u);
}

TYPED_TEST(WebSocketPeerTest, ServerCloseIsAnsweredAndReported) {
    this->open("/close");
    ASSERT_TRUE(waitFor([&] { return !this->client->errors().empty(); }, kLong));
    auto err = this->client->errors()[0];
    EXPECT_EQ(err.getErrCode(), Err_eof);
    EXPECT_STREQ(err.what(), "websocket server close the connection");
    // Our CLOSE carries no status, which the peer reads as 1005.
    EXPECT_TRUE(this->serverLogged("closed " + this->path + " code=1005"));
    EXPECT_EQ(this->client->errors().size(), 1u);
}

TYPED_TEST(WebSocketPeerTest, ConnectionLostAfterHandshakeIsAnError) {
    this->open("/drop");
    ASSERT_TRUE(waitFor([&] { return !this->client->errors().empty(); }, kLong));
    EXPECT_TRUE(this->client->errors()[0]);
    EXPECT_EQ(this->client->connects().size(), 1u);
}

TYPED_TEST(WebSocketPeerTest, DestroyingAConnectedClientSendsClose) {
    this->open("/echo");
    release(this->client);
    EXPECT_TRUE(this->serverLogged("closed " + this->path + " code=1005"));
}

TYPED_TEST(WebSocketPeerTest, ShutdownByTheDelegateEndsTheConnection) {
    this->open("/echo");
    onPoller(this->client, [&] { this->client->shutdown(SockException(Err_shutdown, "done here")); });
    ASSERT_TRUE(waitFor([&] { return !this->client->errors().empty(); }, kLong));
    EXPECT_STREQ(this->client->errors()[0].what(), "done here");
    EXPECT_TRUE(this->serverLogged("closed " + this->path + " code=1006"));
    // Nothing goes out any more.
    EXPECT_LT(this->send("late"), 0);
}

// A frame announcing 2^40 bytes: refused at its header with 1009, before any
// of it is gathered.
TYPED_TEST(WebSocketPeerTest, OversizeFrameClosesWithMessageTooBig) {
    this->open("/oversize");
    ASSERT_TRUE(waitFor([&] { return !this->client->errors().empty(); }, kLong));
    auto err = this->client->errors()[0];
    EXPECT_EQ(err.getErrCode(), Err_shutdown);
    EXPECT_NE(std::string(err.what()).find("too big"), std::string::npos) << err.what();
    EXPECT_TRUE(this->serverLogged("closed " + this->path + " code=1009"));
    EXPECT_EQ(this->client->messageCount(), 0u);
}

TYPED_TEST(WebSocketPeerTest, RefusedUpgradeFailsTheConnect) {
    this->open("/reject", false);
    auto err = this->client->connects()[0];
    EXPECT_EQ(err.getErrCode(), Err_shutdown);
    EXPECT_STREQ(err.what(), "bad http status code:200");
    EXPECT_TRUE(this->client->errors().empty());
}

// The plain instance against hand-made answers and failures before the head.
class WebSocketHandshakeTest : public ::testing::Test {
protected:
    using Client = WebSocketClient<TestTcpClient, WebSocketHeader::TEXT, false>;

    void SetUp() override {
        peers = &WsPeers::get();
        client = std::make_shared<Client>(EventPollerPool::Instance().getPoller());
    }
    void TearDown() override { release(client); }

    void start(const std::string &url) {
        onPoller(client, [&] { client->startWebSocket(url, 5); });
    }
    std::string rawUrl(const std::string &path) const {
        return "ws://127.0.0.1:" + std::to_string(peers->rawPort()) + path;
    }
    SockException connectResult() {
        EXPECT_TRUE(waitFor([&] { return !client->connects().empty(); }, kLong));
        auto all = client->connects();
        return all.empty() ? SockException(Err_other, "no connect result") : all[0];
    }

    WsPeers *peers = nullptr;
    std::shared_ptr<Client> client;
};

TEST_F(WebSocketHandshakeTest, WrongOrMissingAcceptFailsTheConnect) {
    // Only the first field counts, and its value is compared exactly.
    for (const char *route : {"/badaccept", "/noaccept", "/dupaccept"}) {
        release(client);
        client = std::make_shared<Client>(EventPollerPool::Instance().getPoller());
        start(rawUrl(WsPeers::path(route)));
        auto err = connectResult();
        EXPECT_EQ(err.getErrCode(), Err_shutdown) << route;
        EXPECT_STREQ(err.what(), "Sec-WebSocket-Accept mismatch") << route;
    }
}

TEST_F(WebSocketHandshakeTest, AcceptFieldNameIgnoresCase) {
    start(rawUrl(WsPeers::path("/lowercase")));
    EXPECT_FALSE(connectResult());
}

TEST_F(WebSocketHandshakeTest, MaskedFrameFromTheServerIsUnmasked) {
    start(rawUrl(WsPeers::path("/masked")));
    ASSERT_FALSE(connectResult());
    ASSERT_TRUE(waitFor([&] { return client->messageCount() == 1; }, kLong));
    EXPECT_EQ(client->messages()[0].data, "hello");
    EXPECT_EQ(client->messages()[0].opcode, WebSocketHeader::TEXT);
}

// The delegate ends the connection on the first of two messages that came in
// one block: the second is not handed on after the error.
TEST_F(WebSocketHandshakeTest, NothingArrivesAfterTheDelegateShutsDown) {
    client->setOnRecv(
        [this](const Buffer::Ptr &) { client->shutdown(SockException(Err_shutdown, "enough")); });
    start(rawUrl(WsPeers::path("/two")));
    ASSERT_FALSE(connectResult());
    ASSERT_TRUE(waitFor([&] { return !client->errors().empty(); }, kLong));
    auto msgs = client->messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].data, "one");
    EXPECT_STREQ(client->errors()[0].what(), "enough");
}

// Extra fields go into the request; they cannot replace the four fields of
// the upgrade itself.
TEST_F(WebSocketHandshakeTest, ExtraHeaderFieldsAreSentButNotOverTheUpgradeFields) {
    client->setWSHeader("X-Login", "abc");
    client->setWSHeader("Upgrade", "h2c");
    client->setWSHeader("X-Login", "def");
    auto path = WsPeers::path("/masked");
    start(rawUrl(path));
    ASSERT_FALSE(connectResult());
    auto &raw = peers->raw();
    ASSERT_TRUE(raw.waitForLog("raw " + path + " answered"));
    auto log = raw.log();
    EXPECT_NE(log.find("header " + path + " X-Login: def"), std::string::npos) << log;
    EXPECT_NE(log.find("header " + path + " Upgrade: websocket"), std::string::npos) << log;
    EXPECT_EQ(log.find("header " + path + " Upgrade: h2c"), std::string::npos) << log;
    EXPECT_NE(log.find("header " + path + " Sec-WebSocket-Version: 13"), std::string::npos) << log;
    EXPECT_EQ(log.find("X-Login: abc"), std::string::npos) << log;
}

TEST_F(WebSocketHandshakeTest, StartConnectOpensTheRootOfHostAndPort) {
    onPoller(client, [&] { client->startConnect("127.0.0.1", static_cast<uint16_t>(peers->rawPort()), 5); });
    ASSERT_FALSE(connectResult());
    EXPECT_TRUE(peers->raw().waitForLog("raw / answered"));
}

TEST_F(WebSocketHandshakeTest, RefusedTcpConnectFailsTheConnect) {
    start("ws://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/");
    auto err = connectResult();
    EXPECT_TRUE(err);
    EXPECT_TRUE(client->errors().empty());
}

// What the frames look like on the wire, read by the peer's own parser: one
// frame per send, fin set, each length form, masked with a fresh key, the
// opcode of the instance; then a CLOSE without payload from the destructor.
template <int DataType> void checkFramesOnTheWire(WsPeers &peers) {
    auto client = std::make_shared<WebSocketClient<TestTcpClient, DataType, false>>(
        EventPollerPool::Instance().getPoller());
    auto path = WsPeers::path("/frames");
    onPoller(client,
             [&] { client->startWebSocket("ws://127.0.0.1:" + std::to_string(peers.rawPort()) + path, 5); });
    ASSERT_TRUE(waitFor([&] { return !client->connects().empty(); }, kLong));
    ASSERT_FALSE(client->connects()[0]);
    struct Case {
        size_t len;
        int form;
    } cases[] = {{125, 7}, {126, 16}, {70000, 64}};
    std::vector<std::string> expected;
    for (auto &c : cases) {
        auto data = payloadOf(c.len, DataType);
        ssize_t ret = 0;
        onPoller(client, [&] { ret = client->send(bufferOf(data)); });
        EXPECT_EQ(ret, static_cast<ssize_t>(c.len));
        unsigned sum = 0;
        for (unsigned char ch : data) {
            sum += ch;
        }
        expected.push_back("frame " + path + " fin=1 rsv=0 opcode=" + std::to_string(DataType) +
                           " masked=1 form=" + std::to_string(c.form) + " len=" + std::to_string(c.len) +
                           " key=");
        expected.push_back(" sum=" + std::to_string(sum % 65521) + "\n");
    }
    release(client);
    auto &raw = peers.raw();
    ASSERT_TRUE(raw.waitForLog("frame " + path + " fin=1 rsv=0 opcode=8 masked=1 form=7 len=0"));
    auto log = raw.log();
    std::set<std::string> keys;
    size_t at = 0;
    for (size_t i = 0; i < expected.size(); i += 2) {
        at = log.find(expected[i], at);
        ASSERT_NE(at, std::string::npos) << expected[i] << "\n" << log;
        auto keyAt = at + expected[i].size();
        auto key = log.substr(keyAt, 8);
        keys.insert(key);
        EXPECT_EQ(log.compare(keyAt + 8, expected[i + 1].size(), expected[i + 1]), 0)
            << expected[i] << key << expected[i + 1] << "\n"
            << log;
    }
    EXPECT_EQ(keys.size(), 3u) << "mask keys repeat";
}

TEST_F(WebSocketHandshakeTest, FramesOnTheWireOfTheBinaryInstance) {
    checkFramesOnTheWire<WebSocketHeader::BINARY>(*peers);
}

TEST_F(WebSocketHandshakeTest, FramesOnTheWireOfTheTextInstance) {
    checkFramesOnTheWire<WebSocketHeader::TEXT>(*peers);
}

// A peer that answers nothing: pings on the manager ticks after 10 s of
// silence, the end after 30 s. Slow by nature (about 32 s).
TEST_F(WebSocketHandshakeTest, SilentServerIsPingedThenTimedOut) {
    auto path = WsPeers::path("/frames");
    start(rawUrl(path));
    ASSERT_FALSE(connectResult());
    auto &raw = peers->raw();
    EXPECT_TRUE(raw.waitForLog("frame " + path + " fin=1 rsv=0 opcode=9 masked=1 form=7 len=0",
                               std::chrono::seconds(20)));
    EXPECT_TRUE(client->errors().empty());
    ASSERT_TRUE(waitFor([&] { return !client->errors().empty(); }, std::chrono::seconds(40)));
    auto err = client->errors()[0];
    EXPECT_EQ(err.getErrCode(), Err_timeout);
    EXPECT_STREQ(err.what(), "websocket timeout");
    // A ping on every tick from 10 s to 30 s: several of them.
    auto log = raw.log();
    size_t pings = 0;
    for (size_t at = log.find("frame " + path + " fin=1 rsv=0 opcode=9"); at != std::string::npos;
         at = log.find("frame " + path + " fin=1 rsv=0 opcode=9", at + 1)) {
        ++pings;
    }
    EXPECT_GE(pings, 5u) << log;
}

// A URL the HTTP client cannot use is a failed connect, not an exception.
TEST_F(WebSocketHandshakeTest, PortAboveTheRangeIsRefused) {
    start("ws://127.0.0.1:70000/");
    auto err = connectResult();
    EXPECT_TRUE(err);
    EXPECT_TRUE(client->errors().empty());
}

// Before the handshake, and after a reconnect replaced the connection whose
// handshake is not done, sent data is reported as not sent.
TEST_F(WebSocketHandshakeTest, DataThatCannotBeFramedIsNotReportedSent) {
    ssize_t ret = 0;
    onPoller(client, [&] { ret = client->send(bufferOf("early")); });
    EXPECT_EQ(ret, -1);

    start(rawUrl(WsPeers::path("/masked")));
    ASSERT_FALSE(connectResult());
    onPoller(client, [&] { ret = client->send(bufferOf("framed")); });
    EXPECT_EQ(ret, 6);

    // A new connection to a port that accepts nothing: the old one is gone.
    onPoller(client, [&] {
        client->startWebSocket("ws://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/", 5);
        ret = client->send(bufferOf("dropped"));
    });
    EXPECT_EQ(ret, -1);
}

} // namespace
