// The relay-tunnel library's stand-in, driven through the SDK's loader: its
// forwarding on loopback, the events and their order, the test controls and
// its stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "PgTunnelStandIn.h"
#include "TestSupport.h"
#include "crypto/AESCoder.h"
#include "pgp2p/PgTunnelConfig.h"
#include "pgp2p/PgTunnelEvents.h"
#include "pgp2p/PgTunnelLibrary.h"

namespace {

using testsupport::PgTunnelEventLog;
using ZVN::ReplaceConfig;
using Entries = std::vector<PgTunnelEventLog::Entry>;

const char *const kPeer = "nas-peer-1";
const char *const kKey = "0123456789abcdef";

// Repeats send because one call may take only part of the data. On an error it gives up silently,
// and the caller notices from what the other side received. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE.
void sendAll(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        off += static_cast<size_t>(n);
    }
}

// A loopback TCP server on a port of its own: each connection's received bytes
// are kept, and the reply is sent once the client has finished sending.
class TcpPeer {
public:
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back. The thread starts last, when the socket is listening and the port is known.
    explicit TcpPeer(std::string reply) : m_reply(std::move(reply)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(m_fd, 16), 0);
        socklen_t len = sizeof(addr);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The flag is set before the shutdown, so the accept that the shutdown wakes finds it and the
    // loop ends. The descriptor is closed only after the join, because the thread uses it until
    // then. A client that keeps its sending side open holds up the join.
    ~TcpPeer() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Gives the bytes of the latest finished upload, not a total over all connections.
    std::string received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    int connections() const { return m_connections; }

private:
    // Serves one connection at a time, while others wait in the listen backlog. An upload ends
    // when the client half-closes, so a client that never does so gets no reply.
    void serve() {
        while (!m_stop) {
            const int fd = ::accept(m_fd, nullptr, nullptr);
            // A failed accept goes back to the loop condition, which is how the destructor's
            // shutdown ends the thread.
            if (fd < 0) {
                continue;
            }
            ++m_connections;
            std::string in;
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                in.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Stored before the reply goes out, so a client that has read the reply can rely
                // on received() being up to date.
                m_received = in;
            }
            sendAll(fd, m_reply);
            ::close(fd);
        }
    }

    std::string m_reply;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

// A blocking call on fd fails after 20 s instead of waiting for ever.
void setDeadline(int fd, int option) {
    const timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, option, &limit, sizeof(limit));
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends upload, half-closes, and reads until the end of stream (or timeout).
std::string exchange(int port, const std::string &upload, int timeoutMs = 10000) {
    const int fd = connectTo(port);
    if (fd < 0) {
        // Failures come back as marked text, so a comparison with the expected reply fails and
        // shows the reason.
        return "<refused>";
    }
    sendAll(fd, upload);
    ::shutdown(fd, SHUT_WR);
    std::string in;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The limit applies to each wait for data, not to the whole transfer, so a long download
        // passes as long as bytes keep coming.
        if (::poll(&p, 1, timeoutMs) <= 0) {
            in += "<timeout>";
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return in;
}

// Tests the port with a real connection, which is closed at once when it succeeds. Where something
// listens, the probe therefore counts as a client.
bool refused(int port) {
    const int fd = connectTo(port);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return true;
}

// Digests are compared in place of the data, so a failed check prints two short texts and not
// megabytes of random bytes.
std::string sha(const std::string &data) {
    return ZVN::AESCoder::Sha256(data);
}

std::string field(const std::string &param, const char *key) {
    auto info = ZVN::parsePgEvent(10, param.c_str());
    if (!info || !info->param.isObject() || !info->param.isMember(key)) {
        return "<none>";
    }
    return info->param[key].asString();
}

// A start at or past the end gives an empty list.
std::vector<unsigned> codesAfter(const Entries &entries, size_t from) {
    std::vector<unsigned> out;
    for (size_t i = from; i < entries.size(); ++i) {
        out.push_back(entries[i].event);
    }
    return out;
}

// The match is exact to the end of the log: a missing, extra or swapped event fails it. Callers
// first wait for the last event they expect, since otherwise the list may still be growing.
bool hasSequence(const Entries &entries, size_t from, const std::vector<unsigned> &expected) {
    return codesAfter(entries, from) == expected;
}

class PgTunnelStandInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(ZVN::PgTunnelLibrary::Instance().load(ZV_PGTUNNEL_LIBRARY));
        // The control object is created once and kept, so running the suite again in the same
        // process reuses it.
        if (!s_standIn) {
            s_standIn = new testsupport::PgTunnelStandIn(ZV_PGTUNNEL_LIBRARY);
        }
        ASSERT_TRUE(s_standIn->ok());
    }

    void SetUp() override {
        ASSERT_TRUE(s_standIn && s_standIn->ok());
        // The library is stopped first, so no event of the previous test can reach the log after
        // it is cleared.
        lib().stop();
        standIn().reset();
        log().setHandler(nullptr);
        log().clear();
        // Registered here because many tests call the library's functions directly and so bypass
        // the loader's start, which would register the callback.
        f().eventProcSet(&PgTunnelEventLog::onEvent);
    }

    void TearDown() override {
        // Stopping before the handler is removed means that no event is being delivered when the
        // handler goes.
        lib().stop();
        log().setHandler(nullptr);
        standIn().reset();
    }

    static ZVN::PgTunnelLibrary &lib() { return ZVN::PgTunnelLibrary::Instance(); }
    static const ZVN::PgTunnelLibrary::Functions &f() { return lib().functions(); }
    static testsupport::PgTunnelStandIn &standIn() { return *s_standIn; }
    static PgTunnelEventLog &log() { return PgTunnelEventLog::instance(); }

    // Configures and starts the library; waits for LOGIN and the server's
    // PEER_INFO, then forgets them.
    void startLibrary(const std::string &statInterval = "3") {
        // Takes the built-in template and changes only the statistics interval. A long one such as
        // 3600 keeps periodic samples out of a test.
        std::string cfg = ReplaceConfig(ZVN::app_cfg, "StatInterval", statInterval);
        ASSERT_EQ(f().setCfgParam(cfg.c_str()), 0);
        ASSERT_EQ(f().start("", "(DevID){ZV-test}", 0, nullptr), 0);
        ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_INFO, 1));
        // Because the log is emptied here, counts and positions in a test start from zero after
        // this call. The ASSERTs above leave only this helper, not the test that called it.
        log().clear();
    }

    // Adds a connection for kPeer with its key set, and waits until it is up
    // and authenticated.
    std::string addConnection(const std::string &remote, int localPort = 0) {
        // Zero asks for any free port, while another value lets the caller fix it.
        const int port = localPort ? localPort : testsupport::freePort();
        const std::string local = "127.0.0.1:" + std::to_string(port);
        // The key is set before the connection is added, so the check can run as soon as the
        // connection is up.
        EXPECT_EQ(f().peerAuthSet(kPeer, kKey), 0);
        char client[PG_TUNNEL_CLIENT_ADDR_SIZE] = {0};
        EXPECT_EQ(f().connectAdd("", kPeer, 0, 1, remote.c_str(), local.c_str(), client), 0);
        EXPECT_EQ(std::string(client), local);
        // The count runs from the last clearing of the log. A second call without clearing would
        // be satisfied at once by the first connection's result.
        EXPECT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_AUTH_RESULT, 1));
        return local;
    }

    static int portOf(const std::string &address) {
        return std::stoi(address.substr(address.rfind(':') + 1));
    }

    static testsupport::PgTunnelStandIn *s_standIn;
};

testsupport::PgTunnelStandIn *PgTunnelStandInTest::s_standIn = nullptr;

TEST_F(PgTunnelStandInTest, ForwardsBothWaysByteForByte) {
    // The sizes are no multiple of the 64 KiB buffers used here: 4194427 bytes down and 1048593
    // up. The last piece is therefore a partial one, and a lost or padded tail would show.
    const std::string reply = testsupport::randomBytes(4 * 1024 * 1024 + 123, 7);
    const std::string upload = testsupport::randomBytes(1024 * 1024 + 17, 8);
    TcpPeer peer(reply);
    startLibrary("3600"); // no periodic sample between the transfers and the one taken below
    const std::string local = addConnection(peer.address());

    const std::string got = exchange(portOf(local), upload);
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_EQ(sha(got), sha(reply));
    ASSERT_TRUE(testsupport::waitFor([&] { return peer.received().size() == upload.size(); }));
    EXPECT_EQ(sha(peer.received()), sha(upload));

    // Several at once, each carried on its own.
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 4; ++i) {
        // The lambda refers to local variables of the test, which is sound because each future is
        // collected before they go. The peer answers one connection at a time, so the others wait
        // with their tunnels open.
        runs.push_back(std::async(std::launch::async, [&] { return exchange(portOf(local), "x"); }));
    }
    for (auto &run : runs) {
        EXPECT_EQ(sha(run.get()), sha(reply));
    }

    // The counted bytes come back in the next statistics event.
    standIn().statisticNow();
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_STATISTIC, 1));
    const auto entries = log().entries();
    std::string stat;
    // Keeps the parameter of the last statistics event in the log.
    for (const auto &e : entries) {
        if (e.event == PG_TUNNEL_EVENT_PEER_STATISTIC) {
            stat = e.param;
        }
    }
    ZVN::PgStatisticParam p;
    auto info = ZVN::parsePgEvent(22, stat.c_str());
    ASSERT_TRUE(info);
    ASSERT_TRUE(ZVN::readPgEventParam(info->param, p));
    EXPECT_EQ(p.peerid, kPeer);
    // One large exchange and four small ones each brought the full reply: 5 times 4194427 is
    // 20972135 bytes. Received means from the remote side to the client.
    EXPECT_EQ(p.recvbytes, 5 * reply.size());
    // The first upload plus one byte from each of the four short runs: 1048593 + 4 = 1048597.
    EXPECT_EQ(p.sendbytes, upload.size() + 4);
    EXPECT_GT(p.recvspeed, 0u);
    EXPECT_LE(p.lclpend, 100u);
    EXPECT_LE(p.rmtpend, 100u);
}

TEST_F(PgTunnelStandInTest, StartAddDeleteEventsInOrderFromOneThread) {
    TcpPeer peer("ok");
    // Set before the start, because the server's PEER_INFO, which carries this value as its type,
    // is sent during the start.
    standIn().setNatType(5);
    standIn().setIpVersion(6);
    std::string cfg = ZVN::app_cfg;
    ASSERT_EQ(f().setCfgParam(cfg.c_str()), 0);
    ASSERT_EQ(f().start("", "(DevID){ZV-1}", 0, nullptr), 0);
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_INFO, 1));
    auto entries = log().entries();
    // The log is not cleared in this test, so positions run on: 0 and 1 for the start, 2 to 6 for
    // the added connection, 7 and 8 for its deletion. The sequence checks are ASSERTs because the
    // lines after them index the entries.
    ASSERT_TRUE(hasSequence(entries, 0, {PG_TUNNEL_EVENT_LOGIN, PG_TUNNEL_EVENT_PEER_INFO}));
    EXPECT_EQ(field(entries[1].param, "peerid"), PG_TUNNEL_SERVER_PEER_ID);
    EXPECT_EQ(field(entries[1].param, "type"), "5");

    const std::string local = addConnection(peer.address());
    entries = log().entries();
    ASSERT_TRUE(hasSequence(entries, 2,
                            {PG_TUNNEL_EVENT_CONNECT_ADD, PG_TUNNEL_EVENT_PEER_UP, PG_TUNNEL_EVENT_PEER_INFO,
                             PG_TUNNEL_EVENT_CONNECT_UP, PG_TUNNEL_EVENT_PEER_AUTH_RESULT}));
    EXPECT_EQ(field(entries[2].param, "clientaddr"), local);
    EXPECT_EQ(field(entries[3].param, "peerid"), kPeer);
    EXPECT_EQ(field(entries[4].param, "peerid"), kPeer);
    EXPECT_EQ(field(entries[4].param, "ipver"), "6");
    EXPECT_EQ(field(entries[5].param, "clientaddr"), local);
    EXPECT_EQ(field(entries[6].param, "param"), "success");
    EXPECT_EQ(field(entries[6].param, "errcode"), "0");

    ASSERT_EQ(f().connectDelete("", kPeer, 0, 1, peer.address().c_str(), local.c_str()), 0);
    // Checked before waiting for the events: the port must be closed by the time connectDelete
    // returns.
    EXPECT_TRUE(refused(portOf(local)));
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_CONNECT_DELETE, 1));
    entries = log().entries();
    ASSERT_TRUE(hasSequence(entries, 7, {PG_TUNNEL_EVENT_CONNECT_DOWN, PG_TUNNEL_EVENT_CONNECT_DELETE}));
    EXPECT_EQ(field(entries[7].param, "clientaddr"), local);

    // Events are delivered by one thread of the library, not by the thread that makes the calls.
    // Handlers thus never overlap, but they do run beside the test's own code.
    const auto thread = entries.front().thread;
    EXPECT_NE(thread, std::this_thread::get_id());
    for (const auto &e : entries) {
        EXPECT_EQ(e.thread, thread) << e.event;
    }
}

TEST_F(PgTunnelStandInTest, ReconnectAndDroppedConnection) {
    TcpPeer peer("pong");
    startLibrary();
    const std::string local = addConnection(peer.address());
    // Remembers where the log stands, so the sequence check below skips the events of setting up.
    size_t mark = log().entries().size();

    f().reconnect(0, "");
    // The first result came from addConnection, so the second belongs to the reconnect. Waiting
    // for 1 would return at once.
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_AUTH_RESULT, 2));
    EXPECT_TRUE(hasSequence(
        log().entries(), mark,
        {PG_TUNNEL_EVENT_CONNECT_DOWN, PG_TUNNEL_EVENT_CONNECT_UP, PG_TUNNEL_EVENT_PEER_AUTH_RESULT}));
    EXPECT_EQ(exchange(portOf(local), "ping"), "pong");

    mark = log().entries().size();
    ASSERT_EQ(standIn().dropConnect(local.c_str()), 0);
    // The first CONNECT_DOWN came from the reconnect above and the second comes from the drop.
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_CONNECT_DOWN, 2));
    EXPECT_TRUE(refused(portOf(local)));

    f().reconnect(0, "");
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_AUTH_RESULT, 3));
    // Two CONNECT_DOWN events in a row are right: one from the drop, and one from the reconnect,
    // which reports the connection down even though it already was. The port accepts clients again
    // afterwards.
    EXPECT_TRUE(hasSequence(log().entries(), mark,
                            {PG_TUNNEL_EVENT_CONNECT_DOWN, PG_TUNNEL_EVENT_CONNECT_DOWN,
                             PG_TUNNEL_EVENT_CONNECT_UP, PG_TUNNEL_EVENT_PEER_AUTH_RESULT}));
    EXPECT_EQ(exchange(portOf(local), "ping"), "pong");
}

TEST_F(PgTunnelStandInTest, WrongKeyFailsUntilTheRightOneIsSet) {
    TcpPeer peer("ok");
    // Gives the peer a key of its own, so that a different key from the client is turned down.
    standIn().setPeerKey(kPeer, "the-right-key-16");
    startLibrary();
    const std::string local = "127.0.0.1:" + std::to_string(testsupport::freePort());
    ASSERT_EQ(f().peerAuthSet(kPeer, "a-wrong-key-1234"), 0);
    char client[PG_TUNNEL_CLIENT_ADDR_SIZE];
    // Adding succeeds in spite of the wrong key. The refusal comes later, as an event.
    ASSERT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), local.c_str(), client), 0);
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_AUTH_RESULT, 1));
    auto entries = log().entries();
    EXPECT_EQ(field(entries.back().param, "param"), "failed");
    EXPECT_NE(field(entries.back().param, "errcode"), "0");

    // After a failure, setting a key starts a new check by itself. The second result arrives
    // without a reconnect.
    ASSERT_EQ(f().peerAuthSet(kPeer, "the-right-key-16"), 0);
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_AUTH_RESULT, 2));
    entries = log().entries();
    EXPECT_EQ(field(entries.back().param, "param"), "success");

    // A key set again after a success is not checked again.
    ASSERT_EQ(f().peerAuthSet(kPeer, "the-right-key-16"), 0);
    f().reconnect(0, "");
    // The third result comes from the reconnect. The sequence holds exactly one PEER_AUTH_RESULT,
    // so setting the same key again produced none, since a second one would break the match.
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_AUTH_RESULT, 3));
    EXPECT_TRUE(hasSequence(
        log().entries(), entries.size(),
        {PG_TUNNEL_EVENT_CONNECT_DOWN, PG_TUNNEL_EVENT_CONNECT_UP, PG_TUNNEL_EVENT_PEER_AUTH_RESULT}));
}

TEST_F(PgTunnelStandInTest, PunchDelayAndDeleteBeforeTheConnectionIsUp) {
    TcpPeer peer("ok");
    standIn().setPunchDelay(300);
    startLibrary();
    const std::string local = "127.0.0.1:" + std::to_string(testsupport::freePort());
    ASSERT_EQ(f().peerAuthSet(kPeer, kKey), 0);
    char client[PG_TUNNEL_CLIENT_ADDR_SIZE];
    // Taken before the call, so the measured time covers the whole delay and cannot come out
    // short.
    const auto added = std::chrono::steady_clock::now();
    ASSERT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), local.c_str(), client), 0);
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_CONNECT_UP, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - added, std::chrono::milliseconds(300));
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_AUTH_RESULT, 1));
    // The remote address may be left empty here, as the peer and the local address are enough to
    // find the connection.
    ASSERT_EQ(f().connectDelete("", kPeer, 0, 1, "", local.c_str()), 0);
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_CONNECT_DELETE, 1));

    // Added and deleted again within the delay: it never comes up.
    log().clear();
    ASSERT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), local.c_str(), client), 0);
    ASSERT_EQ(f().connectDelete("", kPeer, 0, 1, "", local.c_str()), 0);
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_CONNECT_DELETE, 1));
    // A marker injected after the delay has passed arrives after anything
    // the deleted connection could still have produced.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return std::chrono::steady_clock::now() - added > std::chrono::milliseconds(700); }));
    standIn().injectEvent(PG_TUNNEL_EVENT_SERVER_PUSH, "{}");
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_SERVER_PUSH, 1));
    // The whole list is compared, so a late CONNECT_UP would fail it. The deletion reports
    // CONNECT_DOWN although the connection was never up.
    EXPECT_EQ(log().codes(),
              (std::vector<unsigned>{PG_TUNNEL_EVENT_CONNECT_ADD, PG_TUNNEL_EVENT_CONNECT_DOWN,
                                     PG_TUNNEL_EVENT_CONNECT_DELETE, PG_TUNNEL_EVENT_SERVER_PUSH}));
}

TEST_F(PgTunnelStandInTest, StatisticsComeEveryIntervalOrFixed) {
    TcpPeer peer("reply");
    startLibrary("1");
    addConnection(peer.address());
    // At one sample a second, the second one is due after about two seconds, and the limit of five
    // leaves room for a slow machine.
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_STATISTIC, 2, std::chrono::seconds(5)));

    // The values after the switch are, in order, lclpend 95, rmtpend 91, sendspeed 100, recvspeed
    // 200, recvbytes 17 and sendbytes 16. For the speeds sending comes first, but for the byte
    // counts receiving does.
    standIn().fixStatistic(kPeer, 1, 95, 91, 100, 200, 17, 16);
    // Cleared after the values are fixed, so samples measured before that do not count as the one
    // awaited.
    log().clear();
    standIn().statisticNow();
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_STATISTIC, 1));
    // The exact text is compared, including the alphabetical order of the keys.
    EXPECT_EQ(log().entries().front().param,
              "{\"lclpend\":95,\"peerid\":\"nas-peer-1\",\"recvbytes\":17,"
              "\"recvspeed\":200,\"rmtpend\":91,\"sendbytes\":16,\"sendspeed\":100}");
}

TEST_F(PgTunnelStandInTest, RouteStallAndInjectedEvents) {
    TcpPeer near("near");
    TcpPeer far("far");
    startLibrary();
    // The route wins over the remote address given to connectAdd: the connection is added for one
    // peer, but its bytes go to the other.
    standIn().setPeerRoute(kPeer, far.address().c_str());
    const std::string local = addConnection(near.address());
    EXPECT_EQ(exchange(portOf(local), "x"), "far");
    EXPECT_EQ(near.connections(), 0);

    // Stalled: accepted, but nothing is carried until it resumes.
    standIn().stallForward(kPeer, 1);
    // Connected by hand, because exchange would wait for a reply that cannot come while forwarding
    // is stalled.
    const int fd = connectTo(portOf(local));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "abc", 3, MSG_NOSIGNAL), 3);
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    // Zero means that for 300 ms there was neither data nor an end of stream, so the client is
    // held and not turned away.
    EXPECT_EQ(::poll(&p, 1, 300), 0);
    // Still the upload of the earlier exchange, so "abc" has not arrived.
    EXPECT_EQ(far.received(), "x");
    standIn().stallForward(kPeer, 0);
    // The bytes sent during the stall, and the half-close after them, were kept: the peer stores
    // an upload only once it has seen its end.
    EXPECT_TRUE(testsupport::waitFor([&] { return far.received() == "abc"; }));
    ::close(fd);

    // An injected event need not match a real connection. Its text is passed on unchanged.
    standIn().injectEvent(PG_TUNNEL_EVENT_CONNECT_DOWN, "{\"clientaddr\":\"127.0.0.1:1\"}");
    // A null parameter is handed to the callback as null and not as empty text, and the log keeps
    // the two apart.
    standIn().injectEvent(PG_TUNNEL_EVENT_RELAY_ERROR, nullptr);
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_RELAY_ERROR, 1));
    const auto entries = log().entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2].param, "{\"clientaddr\":\"127.0.0.1:1\"}");
    EXPECT_TRUE(entries.back().null);
}

TEST_F(PgTunnelStandInTest, PeerRecordAndTexts) {
    TcpPeer peer("ok");
    // Set before the connection is added, as the peer record below reports it.
    standIn().setCnntType(PG_TUNNEL_CNNT_P2P);
    const std::string cfg =
        ZVN::buildTunnelConfig(ZVN::PG_MODE_CLIENT, {"/tmp/zv-logs", "198.51.100.1:7781", "svr.example",
                                                     "203.0.113.7:443", "d.example"});
    // This test starts through the loader, so it also shows that the configuration text reaches
    // the library unchanged.
    ASSERT_TRUE(lib().start(&PgTunnelEventLog::onEvent, cfg, "ZV-device-1"));
    EXPECT_EQ(standIn().lastCfg(), cfg);
    EXPECT_EQ(standIn().lastSysInfo().rfind("(DevID){ZV-device-1}", 0), 0u) << standIn().lastSysInfo();
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_PEER_INFO, 1));
    log().clear();

    char record[PG_TUNNEL_PEER_INFO_SIZE] = {0};
    // The peer is unknown until a connection to it has been added.
    EXPECT_EQ(f().peerInfoGet(kPeer, record), PG_TUNNEL_ERR_NOT_FOUND);
    const std::string local = addConnection(peer.address());
    ASSERT_EQ(f().peerInfoGet(kPeer, record), 0);
    EXPECT_STREQ(record, kPeer);
    uint32_t type = 0;
    // The record is read as raw bytes: the peer id from 0, a 32-bit type at 128, and the client
    // address right after it at 132. Copying avoids reading an integer through a char buffer that
    // may not be aligned for it.
    std::memcpy(&type, record + 128, sizeof(type));
    EXPECT_EQ(type, static_cast<uint32_t>(PG_TUNNEL_CNNT_P2P));
    EXPECT_STREQ(record + 132, local.c_str());
    // Ties the structure to the size of the raw buffer, so a change to one without the other shows
    // up here.
    EXPECT_EQ(sizeof(PG_TUNNEL_PEER_INFO_S), static_cast<size_t>(PG_TUNNEL_PEER_INFO_SIZE));
}

TEST_F(PgTunnelStandInTest, ForcedResultsCallCountsAndRefusals) {
    TcpPeer peer("ok");
    char client[PG_TUNNEL_CLIENT_ADDR_SIZE];
    const std::string local = "127.0.0.1:" + std::to_string(testsupport::freePort());
    // The order of calls is enforced: no connection before the start, and no start before a
    // configuration.
    EXPECT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), local.c_str(), client),
              PG_TUNNEL_ERR_NOT_STARTED);
    EXPECT_EQ(f().start("", "(DevID){ZV-1}", 0, nullptr), PG_TUNNEL_ERR_NOT_CONFIGURED);
    // The first text lacks a closing bracket. The second is well formed, but its interval of 0 is
    // refused, so the values are checked as well as the syntax.
    EXPECT_EQ(f().setCfgParam("(Home){x"), PG_TUNNEL_ERR_PARAM);
    EXPECT_EQ(f().setCfgParam("(ModeClient){(Node){(StatInterval){0}}}"), PG_TUNNEL_ERR_PARAM);
    startLibrary();
    EXPECT_EQ(f().start("", "(DevID){ZV-1}", 0, nullptr), PG_TUNNEL_ERR_STARTED);

    // The forced code replaces the result of one call, and nothing is added during it. That is why
    // the same call succeeds on the next line.
    standIn().forceResult("pgTunnelConnectAdd", 77, 1);
    EXPECT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), local.c_str(), client), 77);
    EXPECT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), local.c_str(), client), 0);
    // Refused and forced calls count too: one before the start, one forced to 77 and one that
    // succeeded.
    EXPECT_EQ(standIn().callCount("pgTunnelConnectAdd"), 3u);
    EXPECT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), local.c_str(), client),
              PG_TUNNEL_ERR_EXISTS);

    // A port something else listens on, port 0 and malformed addresses.
    const std::string taken = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), taken.c_str(), client),
              PG_TUNNEL_ERR_ADDR_IN_USE);
    // In turn: port 0, a port above 65535, no port at all, a host name in place of a numeric
    // address, and a letter within the port. These count as bad parameters, not as an address in
    // use.
    for (const char *bad :
         {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1", "localhost:9444", "127.0.0.1:94x4"}) {
        EXPECT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), bad, client), PG_TUNNEL_ERR_PARAM)
            << bad;
    }
    EXPECT_EQ(f().connectDelete("", kPeer, 0, 1, "", "127.0.0.1:1"), PG_TUNNEL_ERR_NOT_FOUND);
    // The local address exists, but under another peer, so both must match.
    EXPECT_EQ(f().connectDelete("", "another-peer", 0, 1, "", local.c_str()), PG_TUNNEL_ERR_NOT_FOUND);

    // A count of -1 keeps the forced result until it is replaced, as opposed to 1 for a single
    // call.
    standIn().forceResult("pgTunnelPeerAuthSet", 5, -1);
    EXPECT_EQ(f().peerAuthSet(kPeer, kKey), 5);
    EXPECT_EQ(f().peerAuthSet(kPeer, kKey), 5);
    // A count of 0 lifts the forced result, and the next call is carried out as usual.
    standIn().forceResult("pgTunnelPeerAuthSet", 0, 0);
    EXPECT_EQ(f().peerAuthSet(kPeer, kKey), 0);
    EXPECT_EQ(standIn().callCount("pgTunnelPeerAuthSet"), 3u);
}

TEST_F(PgTunnelStandInTest, ConfigurationTextIsReadAsItems) {
    // Builds 17 groups inside one another around a single item, which goes beyond the nesting that
    // the library accepts.
    std::string deep;
    for (int i = 0; i < 17; ++i) {
        deep += "(G){";
    }
    deep += "(A){1}" + std::string(17, '}');
    // Accepted texts come first: the template, an empty text, items with white space around them,
    // and a valid interval. The refused ones have missing or surplus brackets, an empty or broken
    // name, a bracket inside a value, too deep a nesting, or an interval that is no number.
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {ZVN::app_cfg, 0},
        {"", 0},
        {"(A){1} \n (B){\t(C){two words}  }", 0},
        {"(ModeClient){(Node){(StatInterval){1}}}", 0},
        {"(A){1", PG_TUNNEL_ERR_PARAM},
        {"(A)", PG_TUNNEL_ERR_PARAM},
        {"A{1}", PG_TUNNEL_ERR_PARAM},
        {"(A){1}}", PG_TUNNEL_ERR_PARAM},
        {"(){1}", PG_TUNNEL_ERR_PARAM},
        {"(A){1(}", PG_TUNNEL_ERR_PARAM},
        {"(A){(B){1}", PG_TUNNEL_ERR_PARAM},
        {"(A{){1}", PG_TUNNEL_ERR_PARAM},
        {deep, PG_TUNNEL_ERR_PARAM},
        {"(ModeClient){(Node){(StatInterval){x}}}", PG_TUNNEL_ERR_PARAM},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(f().setCfgParam(c.text.c_str()), c.result) << c.text;
        // The text is kept even when it is refused, so a test can see what was passed in after a
        // failure.
        EXPECT_EQ(standIn().lastCfg(), c.text);
    }
}

TEST_F(PgTunnelStandInTest, UnreachableRemoteClosesTheClient) {
    startLibrary();
    // A free port has no listener, so connecting to the remote side fails. Adding the connection
    // still works, because the remote side is contacted only when a client arrives.
    const std::string local = addConnection("127.0.0.1:" + std::to_string(testsupport::freePort()));
    // The empty result means the client was accepted and then closed without data, as opposed to
    // being refused or left waiting.
    EXPECT_EQ(exchange(portOf(local), "hello", 5000), "");
    TcpPeer peer("still works");
    standIn().setPeerRoute(kPeer, peer.address().c_str());
    // The same local address is used again, so the old connection has to be deleted first.
    // Otherwise the add below would be refused as a duplicate.
    ASSERT_EQ(f().connectDelete("", kPeer, 0, 1, "", local.c_str()), 0);
    char client[PG_TUNNEL_CLIENT_ADDR_SIZE];
    // The remote address given here is not used, because the route set above leads to the
    // listening peer.
    ASSERT_EQ(f().connectAdd("", kPeer, 0, 1, "127.0.0.1:1", local.c_str(), client), 0);
    EXPECT_EQ(exchange(portOf(local), "hello"), "still works");
}

// A client that resets its connection in the middle of a download: the
// carrying thread's next write into it must not raise SIGPIPE in the host
// process (its default action would end this test binary).
TEST_F(PgTunnelStandInTest, ClientResetMidDownloadLeavesTheProcessAlive) {
    // A server of its own is needed, as TcpPeer sends nothing until the client has finished
    // sending, while this test needs data that is still flowing.
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    socklen_t len = sizeof(addr);
    getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len);
    std::atomic<bool> stop{false};
    // Streams until its connection fails, for each connection in turn.
    std::thread streamer([&] {
        const std::string chunk(64 * 1024, 'z');
        // The loop ends when accept fails, which the shutdown at the end of the test brings about.
        while (!stop) {
            const int fd = ::accept(server, nullptr, nullptr);
            if (fd < 0) {
                break;
            }
            // Without a limit, a send could block for good once the tunnel stops reading, and the
            // join at the end would hang.
            setDeadline(fd, SO_SNDTIMEO);
            while (!stop && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
            ::close(fd);
        }
    });
    startLibrary();
    // The port was read back into addr by getsockname, in network byte order.
    const std::string local = addConnection("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    for (int round = 0; round < 3; ++round) {
        const int fd = connectTo(portOf(local));
        ASSERT_GE(fd, 0);
        setDeadline(fd, SO_RCVTIMEO);
        char buf[65536];
        size_t got = 0;
        // Reading 1 MiB first makes sure that the download is in full flow when the reset comes.
        while (got < 1024 * 1024) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << "round " << round << " after " << got << " bytes";
            got += static_cast<size_t>(n);
        }
        // Lingering for zero seconds makes close send a reset and drop unread data in place of an
        // orderly end, so the tunnel's next write to this client fails.
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd);
    }
    // Still carrying: a new download flows.
    const int fd = connectTo(portOf(local));
    ASSERT_GE(fd, 0);
    setDeadline(fd, SO_RCVTIMEO);
    char buf[4096];
    // One successful read is enough: the process has survived three resets and the tunnel still
    // accepts and carries.
    EXPECT_GT(::recv(fd, buf, sizeof(buf), 0), 0);
    ::close(fd);
    // The flag comes first, so the streamer leaves its send loop. The shutdown then wakes it from
    // accept, and the join waits for it while its local variables still exist.
    stop = true;
    ::shutdown(server, SHUT_RDWR);
    ::close(server);
    streamer.join();
}

TEST_F(PgTunnelStandInTest, NothingArrivesOnceStopHasReturned) {
    TcpPeer peer("ok");
    startLibrary("1");
    const std::string local = addConnection(peer.address());
    // Set only once the connection is up, so that it delays the reconnect and not the set-up.
    standIn().setPunchDelay(200);
    f().reconnect(0, ""); // CONNECT_UP and PEER_AUTH_RESULT still pending

    // A handler in progress holds stop until it returns.
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future is a handle that can be waited on from the library's thread, while the test
    // keeps the promise and decides when the handler may go on.
    auto released = release.get_future().share();
    // Only the first push may block. Later ones must pass, because setting the promise a second
    // time would throw.
    std::atomic<bool> once{false};
    log().setHandler([&](unsigned event, const char *) {
        if (event == PG_TUNNEL_EVENT_SERVER_PUSH && !once.exchange(true)) {
            entered.set_value();
            released.wait();
        }
    });
    standIn().injectEvent(PG_TUNNEL_EVENT_SERVER_PUSH, "{}");
    // From here on, the library's event thread is known to be inside the handler.
    entered.get_future().wait();
    // These events pile up behind the blocked handler, so stop finds a full queue.
    for (int i = 0; i < 50; ++i) {
        standIn().injectEvent(PG_TUNNEL_EVENT_SERVER_PUSH, "{}");
    }
    // Runs on a thread of its own, because stop blocks until the handler returns, and the handler
    // is released by this thread.
    auto stopped = std::async(std::launch::async, [] { f().stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    stopped.get();
    // Taken right after stop has returned and used as the reference: the log may not grow from
    // here.
    const size_t after = log().entries().size();
    EXPECT_TRUE(refused(portOf(local)));

    // Past the punch delay and a statistics interval: still nothing.
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return std::chrono::steady_clock::now() - stoppedAt > std::chrono::milliseconds(1200); },
        std::chrono::seconds(5)));
    EXPECT_EQ(log().entries().size(), after);
    // Only the push that held the handler was delivered. The 50 waiting ones were dropped by stop.
    EXPECT_EQ(log().count(PG_TUNNEL_EVENT_SERVER_PUSH), 1u);
}

TEST_F(PgTunnelStandInTest, StopFromInsideAHandler) {
    TcpPeer peer("ok");
    startLibrary();
    // Here stop runs on the event thread itself, so it cannot wait for the handler that called it,
    // or it would wait for ever.
    log().setHandler([](unsigned event, const char *) {
        if (event == PG_TUNNEL_EVENT_CONNECT_ADD) {
            f().stop();
        }
    });
    // Keeps the connection from coming up before the CONNECT_ADD handler has stopped the library.
    standIn().setPunchDelay(50);
    const std::string local = "127.0.0.1:" + std::to_string(testsupport::freePort());
    ASSERT_EQ(f().peerAuthSet(kPeer, kKey), 0);
    char client[PG_TUNNEL_CLIENT_ADDR_SIZE];
    ASSERT_EQ(f().connectAdd("", kPeer, 0, 1, peer.address().c_str(), local.c_str(), client), 0);
    ASSERT_TRUE(log().waitForCount(PG_TUNNEL_EVENT_CONNECT_ADD, 1));
    // Polled, because the log may show CONNECT_ADD before the handler's stop has closed the port.
    EXPECT_TRUE(testsupport::waitFor([&] { return refused(portOf(local)); }));
    // Started again, it works as before.
    log().setHandler(nullptr);
    log().clear();
    // The callback is not registered again, so its registration has to outlast a stop. Without it,
    // the waits in these helpers would time out.
    startLibrary();
    addConnection(peer.address());
    // Exactly one: the connection cut off by the stop does not come back after the new start.
    EXPECT_EQ(log().count(PG_TUNNEL_EVENT_CONNECT_UP), 1u);
}

TEST_F(PgTunnelStandInTest, HandlersMayCallBackIn) {
    TcpPeer peer("ok");
    startLibrary();
    // Starts at -1, so a handler that never ran is not mistaken for a successful call, which gives
    // 0.
    std::atomic<int> result{-1};
    log().setHandler([&](unsigned event, const char *) {
        if (event == PG_TUNNEL_EVENT_CONNECT_UP) {
            char record[PG_TUNNEL_PEER_INFO_SIZE] = {0};
            // Calls into the library from its own event thread. Were a lock held while events are
            // delivered, this call could block for ever.
            result = f().peerInfoGet(kPeer, record);
        }
    });
    addConnection(peer.address());
    // The result is ready by now: addConnection waits for PEER_AUTH_RESULT, which the same thread
    // delivers after the CONNECT_UP handler has returned.
    EXPECT_EQ(result.load(), 0);
}

} // namespace
