// Against ngtcp2's example peers (Debian's ngtcp2-client and ngtcp2-server):
// the application protocol check both ways, and downloads over HTTP/3 with a
// minimal client shim (QPACK static-table HEADERS, DATA frames).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "ChildProcess.h"
#include "LogCapture.h"
#include "QuicTestPair.h"

using namespace quictest;
using namespace std::chrono_literals;

namespace {

bool havePeers() {
    return testsupport::haveTool("gtlsserver", "ngtcp2-server") &&
           testsupport::haveTool("gtlsclient", "ngtcp2-client");
}

// A client engine over its own UDP socket connected to 127.0.0.1:port.
struct Client {
    Client(uint16_t port, const std::string &alpn, const std::string &pinnedCert) {
        poller = startPoller("quic peer client");
        events = std::make_shared<ConnEvents>();
        // Socket, engine and connection are all set up on the poller's thread. A failed ASSERT
        // inside leaves only this lambda, so conn can still be null when the destructor runs.
        poller->sync([&] {
            sock = toolkit::Socket::createSocket(poller, true);
            EXPECT_TRUE(sock->bindUdpSock(0, "127.0.0.1"));
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(port);
            inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
            EXPECT_TRUE(sock->bindPeerAddr(reinterpret_cast<sockaddr *>(&peer), sizeof(peer), false));
            engine = std::make_shared<ZVQuic::ZVQuicEngine>();
            ZVQuic::ZVQuicEngineOptions opt;
            opt.alpn = alpn;
            engine->setOptions(opt);
            ASSERT_TRUE(engine->init(XQC_ENGINE_CLIENT, poller, "", pinnedCert));
            conn = engine->connect(sock, events);
            ASSERT_TRUE(conn);
            // The handler is stored in the socket, and a strong pointer there would keep the
            // connection alive for as long as the handler stays set.
            std::weak_ptr<ZVQuic::ZVQuicConnection> weak = conn;
            sock->setOnRead([weak](toolkit::Buffer::Ptr &buf, sockaddr *, int) {
                if (auto c = weak.lock()) {
                    c->updateRecvBytes(buf->size());
                    c->onRecv(buf);
                }
            });
        });
    }
    ~Client() {
        poller->sync([&] {
            // Reading stops first, so no datagram reaches a destroyed connection; the connection
            // then goes before the engine it came from.
            sock->setOnRead(nullptr);
            if (conn) {
                conn->destroy();
            }
            engine->destroy();
        });
    }
    toolkit::EventPoller::Ptr poller;
    toolkit::Socket::Ptr sock;
    std::shared_ptr<ConnEvents> events;
    std::shared_ptr<ZVQuic::ZVQuicEngine> engine;
    std::shared_ptr<ZVQuic::ZVQuicConnection> conn;
};

// Reads a QUIC variable-length integer. The top two bits of the first byte give the length of 1,
// 2, 4 or 8 bytes, and the other bits begin the value: 0x41 0x2c is two bytes long and gives 1 *
// 256 + 44 = 300. If bytes are missing, ok is false and pos stays where it was.
uint64_t readVarint(const std::string &b, size_t &pos, bool &ok) {
    if (pos >= b.size()) {
        ok = false;
        return 0;
    }
    size_t len = size_t(1) << (uint8_t(b[pos]) >> 6);
    if (pos + len > b.size()) {
        ok = false;
        return 0;
    }
    uint64_t v = uint8_t(b[pos]) & 0x3f;
    for (size_t i = 1; i < len; ++i) {
        v = (v << 8) | uint8_t(b[pos + i]);
    }
    pos += len;
    ok = true;
    return v;
}

// One GET over HTTP/3: HEADERS with the QPACK static table, then the end;
// the DATA frames of the answer are hashed.
class H3Get : public ZVN::ZVStreamNotify {
public:
    H3Get(std::string authority, std::string path)
        : m_authority(std::move(authority)), m_path(std::move(path)) {
        SHA256_Init(&m_hash);
    }
    std::atomic<uint64_t> body{0};
    std::atomic<uint64_t> raw{0};
    std::atomic<bool> closed{false};
    std::atomic<int> headers{0};

    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
        if (!s) {
            return;
        }
        // The block starts with a two-byte prefix of zeros, as no dynamic table is used, then two
        // indexed entries of the static table: method GET and scheme https. The explicit length
        // keeps the zeros from ending the literal.
        std::string block("\x00\x00\xd1\xd7", 4);
        // 0x50 and 0x51 take the names :authority and :path from the static table, with the value
        // following as plain text. Its length fits one byte only below 127.
        block += char(0x50);
        block += char(m_authority.size());
        block += m_authority;
        block += char(0x51);
        block += char(m_path.size());
        block += m_path;
        std::string frame;
        frame += char(0x01);
        frame += char(block.size());
        frame += block;
        s->write(frame.data(), static_cast<uint32_t>(frame.size()));
        s->close();
    }
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override {
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer> buf) override {
        std::lock_guard<std::mutex> lock(m_mtx);
        raw += buf->size();
        m_pending.append(buf->data(), buf->size());
        // Works through everything that is buffered. It is either inside a DATA payload, with
        // m_dataLeft bytes to go, or at the start of a frame, and it returns when the bytes for
        // the next step are missing.
        for (;;) {
            if (m_dataLeft > 0) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(m_dataLeft, m_pending.size()));
                SHA256_Update(&m_hash, m_pending.data(), n);

                body += n;
                m_dataLeft -= n;
                m_pending.erase(0, n);
                if (m_pending.empty()) {
                    return true;
                }
                continue;
            }
            size_t pos = 0;
            bool ok1, ok2;
            uint64_t type = readVarint(m_pending, pos, ok1);
            uint64_t len = readVarint(m_pending, pos, ok2);
            // A frame header may be split over reads. Nothing has been erased yet, so the next
            // read parses it again from its start.
            if (!ok1 || !ok2) {
                return true;
            }
            if (type == 0x00) {
                m_pending.erase(0, pos);
                // DATA is hashed as it arrives and needn't fit the buffer as a whole. A length of
                // zero simply leads on to the next frame header.
                m_dataLeft = len;
                continue;
            }
            // Other frames are skipped only once they are complete. Types that are not known are
            // passed over the same way, as HTTP/3 requires.
            if (m_pending.size() < pos + len) {
                return true;
            }
            if (type == 0x01) {
                ++headers;
            }
            m_pending.erase(0, pos + len);
        }
    }
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override { closed = true; }
    std::string digest() {
        std::lock_guard<std::mutex> lock(m_mtx);
        return Transfer::digest(m_hash);
    }

private:
    std::string m_authority, m_path;
    std::mutex m_mtx;
    std::string m_pending;
    uint64_t m_dataLeft = 0;
    SHA256_CTX m_hash;
};

std::string sha256File(const std::string &path) {
    auto r = testsupport::run("sha256sum " + path);
    // sha256sum prints 64 hexadecimal digits and then the file name.
    return r.output.substr(0, 64);
}

// Answers one GET over HTTP/3 with :status 200 and size seeded bytes in DATA
// frames. The request's end is left unread (false ends the read pass), so the
// stream stays open for the answer.
class H3Answer : public ZVN::ZVStreamNotify {
public:
    explicit H3Answer(uint64_t size) : m_left(size) {
        SHA256_Init(&m_hash);
        m_gen.seed(3);
    }
    void onCreate(std::shared_ptr<ZVN::ZVUDPStream>) override {}
    // Each write notification sends the next piece, so the answer advances at the pace at which
    // the stream accepts data.
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream> s, std::shared_ptr<toolkit::Buffer>) override {
        pump(s);
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream> s, std::shared_ptr<toolkit::Buffer>) override {
        // The first bytes of the request start the answer, whatever they ask for; later reads must
        // not start it again.
        if (!m_started) {
            m_started = true;
            // A HEADERS frame (type 1) of three bytes: the two-byte QPACK prefix and the static
            // table's entry for status 200.
            std::string head("\x01\x03\x00\x00\xd9", 5);
            m_pending = head;
            pump(s);
        }
        return false;
    }
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override {}
    std::string digest() {
        std::lock_guard<std::mutex> lock(m_mtx);
        return Transfer::digest(m_hash);
    }

private:
    void pump(const std::shared_ptr<ZVN::ZVUDPStream> &s) {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (!m_started) {
            return;
        }
        // A new frame is built only when the previous one has been accepted. It is hashed here,
        // once, so a write that has to be repeated doesn't count twice.
        if (m_pending.empty() && m_left > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(m_left, 60000));
            std::string payload(n, '\0');
            for (auto &ch : payload) {
                ch = static_cast<char>(m_gen());
            }
            SHA256_Update(&m_hash, payload.data(), n);
            m_left -= n;
            // DATA: type 0, length as a 4-byte varint.
            m_pending = std::string("\x00", 1);
            // The top bits 10 announce four bytes. A payload of 60000, or 0xEA60, gives 80 00 EA
            // 60; the last, shorter frame uses the same form.
            m_pending += char(0x80 | (n >> 24));
            m_pending += char(n >> 16);
            m_pending += char(n >> 8);
            m_pending += char(n);
            m_pending += payload;
        }
        if (!m_pending.empty()) {
            // A result above zero is taken as the whole frame being accepted. Otherwise the frame
            // stays in m_pending and the next onWrite() tries it again.
            if (s->write(m_pending.data(), static_cast<uint32_t>(m_pending.size())) > 0) {
                m_pending.clear();
            }
        } else if (!m_closed) {
            // Reached only with nothing pending and nothing left to generate. The flag keeps later
            // notifications from closing the stream a second time.
            m_closed = true;
            s->close();
        }
    }
    std::mutex m_mtx;
    bool m_started = false;
    bool m_closed = false;
    uint64_t m_left;
    std::string m_pending;
    std::minstd_rand m_gen;
    SHA256_CTX m_hash;
};

// Our server engine on its own unconnected UDP socket (peers come and go by
// address), answering the example client.
struct OurServer {
    explicit OurServer(const std::string &alpn,
                       std::function<std::shared_ptr<ZVN::ZVStreamNotify>()> makeStream = nullptr) {
        // The certificate is issued for the address the example client connects to, and it is made
        // before the engine's init() needs its key and certificate.
        cert = ca.issue("127.0.0.1", {}, {"127.0.0.1"});
        port = static_cast<uint16_t>(testsupport::freePort(true));
        poller = startPoller("quic peer server");
        events = std::make_shared<ConnEvents>();
        events->makeStream = std::move(makeStream);
        poller->sync([&] {
            engine = std::make_shared<ZVQuic::ZVQuicEngine>();
            ZVQuic::ZVQuicEngineOptions opt;
            opt.alpn = alpn;
            engine->setOptions(opt);
            ASSERT_TRUE(engine->init(XQC_ENGINE_SERVER, poller, cert.key, cert.cert));
            ASSERT_TRUE(engine->listen("127.0.0.1", port, events));
        });
    }
    ~OurServer() {
        poller->sync([&] {
            // The list is swapped out under the lock and the connections are destroyed without it,
            // so a callback that takes the same mutex can't block on it. The engine goes last.
            std::vector<std::shared_ptr<ZVQuic::ZVQuicConnection>> all;
            {
                std::lock_guard<std::mutex> lock(events->mtx);
                all.swap(events->accepted);
            }
            for (auto &c : all) {
                c->destroy();
            }
            engine->destroy();
        });
    }
    std::string runExampleClient(const std::string &path, const std::string &flags = "-q --no-quic-dump") {
        auto p = std::to_string(port);
        // The time limit keeps a client that hangs from stopping the test run. Both output streams
        // are merged, because the tests search the text and print it on failure.
        auto r = testsupport::run("timeout 60 gtlsclient " + flags +
                                  " --no-http-dump --cc=bbr2 "
                                  "--exit-on-all-streams-close --download=" +
                                  download.path() + " 127.0.0.1 " + p + " https://127.0.0.1:" + p + path +
                                  " 2>&1");
        return r.output;
    }
    testsupport::TestCA ca;
    testsupport::TestCA::Cert cert;
    testsupport::TempDir download;
    uint16_t port;
    toolkit::EventPoller::Ptr poller;
    std::shared_ptr<ConnEvents> events;
    std::shared_ptr<ZVQuic::ZVQuicEngine> engine;
};

struct ServerPeer {
    explicit ServerPeer(const std::vector<std::string> &extra = {}) {
        cert = ca.issue("127.0.0.1", {}, {"127.0.0.1"});
        port = testsupport::freePort(true);
        std::vector<std::string> argv = {"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump",
                                         "--cc=bbr2",  "-d", dir.path()};
        // Extra options go in before the positional arguments: address, port, key and certificate.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), cert.key, cert.cert});
        proc = std::make_unique<testsupport::ChildProcess>(argv, dir.file("server.log"));
    }
    testsupport::TestCA ca;
    testsupport::TestCA::Cert cert;
    testsupport::TempDir dir;
    int port;
    std::unique_ptr<testsupport::ChildProcess> proc;
};

} // namespace

TEST(QuicPeers, ExampleServerRefusesTransportWithNoApplicationProtocol) {
    if (!havePeers()) {
        return;
    }
    ServerPeer server;
    Client client(server.port, "transport", server.cert.cert);
    ASSERT_TRUE(testsupport::waitFor([&] { return client.events->closes == 1; }, 10s)) << server.proc->log();
    EXPECT_EQ(client.events->connects, 0);
    // QUIC reports a TLS alert as 0x100 plus its number. Alert 120, or 0x78, is "no application
    // protocol", which gives 0x178.
    EXPECT_EQ(client.conn->getCloseError(), 0x178u);
}

TEST(QuicPeers, ExampleClientIsRefusedByOurServer) {
    if (!havePeers()) {
        return;
    }
    OurServer server("transport");
    // Empty flags leave out the quiet options, since the close code is looked for in the client's
    // own log.
    auto out = server.runExampleClient("/", "");
    EXPECT_NE(out.find("0x178"), std::string::npos) << out;
    EXPECT_EQ(server.events->connects, 0);
}

TEST(QuicPeers, ExampleClientDownloadsOverHttp3FromOurServer) {
    if (!havePeers()) {
        return;
    }
    constexpr uint64_t kSize = 32ull << 20;
    Slot<H3Answer> slot;
    OurServer server("h3", [&]() {
        auto a = std::make_shared<H3Answer>(kSize);
        slot.set(a);
        return a;
    });
    auto out = server.runExampleClient("/file");
    auto answer = slot.get();
    // The slot is filled by the callback above, so it is still empty if the client never opened a
    // stream.
    ASSERT_TRUE(answer) << out;
    auto got = server.download.file("file");
    EXPECT_EQ(testsupport::readFile(got).size(), kSize) << out;
    EXPECT_EQ(sha256File(got), answer->digest());
}

TEST(QuicPeers, DownloadOverHttp3FromTheExampleServer) {
    if (!havePeers()) {
        return;
    }
    struct Case {
        const char *name;
        std::vector<std::string> args;
        uint64_t size;
    };
    // The loss is simulated by the example server, on what it sends or on what it receives, so
    // these cases need neither root nor a namespace. They use 8 MiB instead of 32.
    std::vector<Case> cases = {
        {"clean", {}, 32ull << 20},
        {"tx loss 2%", {"--tx-loss=0.02"}, 8ull << 20},
        {"rx loss 2%", {"--rx-loss=0.02"}, 8ull << 20},
    };
    for (auto &c : cases) {
        ServerPeer server(c.args);
        auto file = server.dir.file("file");
        // The file is written into the directory the server already serves, before the client asks
        // for it.
        testsupport::run("head -c " + std::to_string(c.size) + " /dev/urandom > " + file);
        Client client(server.port, "h3", server.cert.cert);
        ASSERT_TRUE(testsupport::waitFor([&] { return client.events->connects == 1; }, 10s))
            << c.name << "\n"
            << server.proc->log();
        auto get = std::make_shared<H3Get>("127.0.0.1:" + std::to_string(server.port), "/file");
        client.poller->sync([&] { client.conn->createStream(get); });
        // Waits for the stream's end and not for a byte count, so an answer that is too short or
        // too long is caught by the checks below.
        ASSERT_TRUE(testsupport::waitFor([&] { return get->closed.load(); }, 60s))
            << c.name << ": " << get->body << " bytes";
        EXPECT_EQ(get->headers, 1) << c.name;
        EXPECT_EQ(get->body, c.size) << c.name << " raw " << get->raw;
        EXPECT_EQ(get->digest(), sha256File(file)) << c.name;
    }
}
