// The TCP server and its sessions over loopback, with the toolkit's own
// clients as peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Network/TcpServer.h"
#include "Network/sockutil.h"
#include "LogCapture.h"
#include "ScriptedServer.h"
#include "TcpTestPeers.h"
#include "TestSupport.h"
#include "Util/uv_errno.h"

using namespace toolkit;
using tcptest::TestClient;
using testsupport::waitFor;

namespace {

// What the sessions of one test saw, by identifier.
struct SessionLog {
    // Guards errors, perThread and ids, which sessions on several poller threads write. The tests
    // take it too when they read those members directly; destroyed is atomic and needs no lock.
    std::mutex mtx;
    // Keeps a list per session, so that a second report to the same session would show.
    std::map<std::string, std::vector<SockException>> errors;
    std::map<uint64_t, int> perThread; // sessions made on each poller thread
    std::vector<std::string> ids;
    std::atomic<int> destroyed{0};

    void created(const std::string &id) {
        std::lock_guard<std::mutex> lock(mtx);
        ids.push_back(id);
        // Off any poller thread the session is counted under key 0.
        ++perThread[EventPoller::getCurrentPoller() ? EventPoller::getCurrentPoller()->getThreadId() : 0];
    }
    void error(const std::string &id, const SockException &ex) {
        std::lock_guard<std::mutex> lock(mtx);
        errors[id].push_back(ex);
    }
    // Counts sessions that have at least one error, not the errors themselves.
    size_t sessionsWithErrors() {
        std::lock_guard<std::mutex> lock(mtx);
        return errors.size();
    }
};

// The server constructs sessions with nothing but a socket, so they find the log through this
// pointer. It has to be set before the first session exists and stay valid until the last
// destructor has run.
SessionLog *g_log = nullptr;

// Returns what it receives, except that two prefixes make onRecv throw. Each stage of its life
// goes to g_log: attachServer records the identifier, onError the reason for the end, and the
// destructor the final count.
class EchoSession : public Session {
public:
    explicit EchoSession(const Socket::Ptr &sock) : Session(sock) {}
    ~EchoSession() override { ++g_log->destroyed; }
    // Only sessions attached to a server enter ids. One that a test constructs by hand still
    // counts in destroyed, which the counter test has to make up for.
    void attachServer(const Server &) override { g_log->created(getIdentifier()); }
    void onRecv(const Buffer::Ptr &buf) override {
        std::string text(buf->data(), buf->size());
        if (text.rfind("throw-std", 0) == 0) {
            throw std::runtime_error("bad input");
        }
        // A SockException carries a code of its own, while the runtime_error above has only a
        // text; the two inputs separate these paths.
        if (text.rfind("throw-sock", 0) == 0) {
            throw SockException(Err_timeout, "peer too slow");
        }
        send(text);
    }
    void onError(const SockException &err) override { g_log->error(getIdentifier(), err); }
    void onManager() override {}
};

class TcpServerTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = &log; }
    // Clients go first, then the server. Only when every recorded session has been destroyed may
    // g_log be cleared, since the destructor writes through it.
    void TearDown() override {
        for (auto &c : clients) {
            tcptest::release(c);
        }
        clients.clear();
        server.reset();
        // Sessions end on their pollers; wait before the log goes away.
        waitFor([&] { return log.destroyed.load() == static_cast<int>(log.ids.size()); });
        g_log = nullptr;
    }

    // Connects n clients, each sending one line, and waits for every echo.
    void connectEchoClients(size_t n) {
        // Starts all clients before waiting for the first echo, so that the n connections are open
        // together.
        for (size_t i = 0; i < n; ++i) {
            clients.push_back(
                tcptest::connectClient("127.0.0.1", server->getPort(), "hello-" + std::to_string(i)));
        }
        for (size_t i = 0; i < n; ++i) {
            std::string want = "hello-" + std::to_string(i);
            ASSERT_TRUE(waitFor([&] { return clients[i]->rec->text() == want; }, std::chrono::seconds(30)))
                << "client " << i << " got '" << clients[i]->rec->text()
                << "', connect: " << clients[i]->rec->connect().what();
        }
    }

    // Declared before the server and the clients, so it is destroyed after them.
    SessionLog log;
    TcpServer::Ptr server;
    std::vector<TestClient::Ptr> clients;
};

TEST_F(TcpServerTest, PortIsZeroBeforeStartAndTheBoundPortAfter) {
    server = std::make_shared<TcpServer>();
    EXPECT_EQ(server->getPort(), 0);
    server->start<EchoSession>(0, "127.0.0.1");
    EXPECT_NE(server->getPort(), 0);
}

TEST_F(TcpServerTest, ListeningOnAPortInUseThrows) {
    server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "127.0.0.1");
    // Given one poller from the pool; the bind has to fail because the first server still holds
    // the port.
    auto second = std::make_shared<TcpServer>(EventPollerPool::Instance().getPoller());
    try {
        second->start<EchoSession>(server->getPort(), "127.0.0.1");
        FAIL() << "no exception";
    } catch (const std::runtime_error &ex) {
        std::string what = ex.what();
        // Only the start and the end of the message are compared; what stands between them is left
        // open.
        EXPECT_EQ(what.rfind("Listen on 127.0.0.1 " + std::to_string(server->getPort()) + " failed: ", 0), 0u)
            << what;
        std::string tail = "address already in use";
        // Needed before the subtraction below: size_t would wrap around if the message were
        // shorter than the tail.
        ASSERT_GE(what.size(), tail.size());
        EXPECT_EQ(what.substr(what.size() - tail.size()), tail) << what;
    }
}

TEST_F(TcpServerTest, EchoOnSeveralPollersAndServerShutdownEndsEverySessionOnce) {
    // Two descriptors per connection, both ends in this process.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raises only the soft limit, and only if the hard limit allows it. A thousand connections
    // take about 2000 descriptors, which 4096 covers with room for the rest of the process.
    if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
        lim.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "127.0.0.1", 1024);
    const size_t n = 1000;
    connectEchoClients(n);
    {
        // Held only for these checks. Keeping it during the shutdown would block the sessions that
        // have to log their errors.
        std::lock_guard<std::mutex> lock(log.mtx);
        ASSERT_EQ(log.ids.size(), n);
        EXPECT_GT(log.perThread.size(), 1u) << "all sessions on one poller";
        EXPECT_TRUE(log.errors.empty());
    }
    // Released off its pollers: sessions still end on their own threads.
    server.reset();
    // Waits for the errors first and the destructors next; both are complete before the lists are
    // examined.
    ASSERT_TRUE(waitFor([&] { return log.sessionsWithErrors() == n; }, std::chrono::seconds(30)))
        << log.sessionsWithErrors();
    ASSERT_TRUE(
        waitFor([&] { return log.destroyed.load() == static_cast<int>(n); }, std::chrono::seconds(30)));
    {
        std::lock_guard<std::mutex> lock(log.mtx);
        for (auto &pr : log.errors) {
            // Exactly one entry: the shutdown must reach each session, and no later event may tell
            // it a second time.
            ASSERT_EQ(pr.second.size(), 1u) << pr.first;
            EXPECT_EQ(pr.second[0].getErrCode(), Err_other) << pr.first;
            EXPECT_STREQ(pr.second[0].what(), "Server shutdown") << pr.first;
        }
    }
    // The clients see their connections end.
    for (auto &c : clients) {
        ASSERT_TRUE(waitFor([&] { return c->rec->errorCount() == 1; }));
        EXPECT_EQ(c->rec->error().getErrCode(), Err_eof);
    }
}

// Connections that the server accepts while it goes away all end: none is
// left open with nobody to close it (the accept's last step may run on the
// listener's thread after the session has gone on its own).
TEST_F(TcpServerTest, ConnectionsAcceptedWhileTheServerGoesAllEnd) {
    // Where the shutdown meets an accept depends on timing, so the attempt is repeated many times.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        server = std::make_shared<TcpServer>();
        server->start<EchoSession>(0, "127.0.0.1");
        const uint16_t port = server->getPort();
        std::vector<int> fds;
        for (int i = 0; i < 16; ++i) {
            // The kernel completes a connection on the listening port before the server accepts
            // it. Some of the 16 may therefore still be waiting, or be half way through the
            // accept, when the server goes.
            int fd = testsupport::connectLoopback(port);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
        }
        server.reset();
        for (int fd : fds) {
            char byte;
            const ssize_t got = ::recv(fd, &byte, 1, 0); // ends at once, or after the 10 s receive time-out
            // Zero is an orderly close, and ECONNRESET is a connection cut off, for example while
            // still queued at the listener. A receive time-out sets another errno and fails the
            // check.
            EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "a connection stays open";
            ::close(fd);
        }
        // Every session that was made has ended before the next round.
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(log.mtx);
            // Both totals grow over all rounds, so equality means that no session is left from
            // this round or an earlier one.
            return log.destroyed.load() == static_cast<int>(log.ids.size());
        }));
    }
}

// Checks the balance of the accepts: every shared poller has to take part, and none may get far
// more or fewer sessions than the others.
TEST_F(TcpServerTest, ABurstOfConnectionsIsSpreadOverTheSharedPollers) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
        lim.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "127.0.0.1", 1024);
    // Plain sockets of this thread, so only the accepts pick pollers.
    const int n = 1000;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server->getPort());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Returns once the kernel has completed the handshake, possibly before the server has
        // accepted, hence the wait below.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << i;
    }
    // The result is kept rather than asserted here, so that the descriptors are closed even if the
    // wait fails.
    bool all = waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(log.mtx);
            return log.ids.size() == static_cast<size_t>(n);
        },
        std::chrono::seconds(30));
    for (int fd : fds) {
        ::close(fd);
    }
    ASSERT_TRUE(all);
    std::lock_guard<std::mutex> lock(log.mtx);
    // Each shared poller within a quarter of an even share.
    size_t shared = EventPollerPool::Instance().getExecutorSize();
    // One entry per shared poller: a poller without sessions, or a session made on any other
    // thread, would change the size.
    EXPECT_EQ(log.perThread.size(), shared);
    double even = static_cast<double>(n) / static_cast<double>(shared);
    for (auto &pr : log.perThread) {
        // With 4 pollers an even share is 250 and the margin 62.5, so counts from 188 to 312 pass.
        EXPECT_LE(std::abs(pr.second - even), even / 4) << "poller thread " << pr.first << ": " << pr.second;
    }
}

// An accepted socket's receive buffer is left to the kernel's auto-tuning
// (tcp_rmem's default) unless a fixed size is set.
class RcvbufSession : public EchoSession {
public:
    // Static because the server makes the session and the test has no pointer to it; zero means
    // that no session has reported yet.
    static std::atomic<int> s_rcvbuf;
    // Reads the size while the session is being constructed, before any data has been handled.
    explicit RcvbufSession(const Socket::Ptr &sock) : EchoSession(sock) {
        int size = 0;
        socklen_t len = sizeof(size);
        ::getsockopt(sock->rawFD(), SOL_SOCKET, SO_RCVBUF, &size, &len);
        s_rcvbuf = size;
    }
};
std::atomic<int> RcvbufSession::s_rcvbuf{0};

TEST_F(TcpServerTest, AcceptedSocketsKeepTheKernelsReceiveBuffer) {
    // The file holds the minimum, default and maximum; only the first two are read, and the
    // default is the one compared.
    std::istringstream rmem(testsupport::readFile("/proc/sys/net/ipv4/tcp_rmem"));
    int rmemMin = 0, rmemDefault = 0;
    rmem >> rmemMin >> rmemDefault;
    server = std::make_shared<TcpServer>(EventPollerPool::Instance().getPoller());
    server->start<RcvbufSession>(0, "127.0.0.1");
    for (int fixed : {0, SOCKET_DEFAULT_BUF_SIZE}) {
        SockUtil::setTcpRecvBufSize(fixed);
        // Cleared before each connect, so that the wait below cannot pass on the value of the
        // previous round.
        RcvbufSession::s_rcvbuf = 0;
        clients.push_back(tcptest::connectClient("127.0.0.1", server->getPort(), "x"));
        ASSERT_TRUE(waitFor([&] { return RcvbufSession::s_rcvbuf.load() != 0; }));
        // Linux doubles a size set through SO_RCVBUF and reports the doubled value, so a setting
        // of 100000 reads back as 200000. With 0 nothing is set and the kernel's default shows.
        EXPECT_EQ(RcvbufSession::s_rcvbuf.load(), fixed ? 2 * fixed : rmemDefault) << fixed;
    }
    // The setting belongs to the process, so it is put back for the tests that follow.
    SockUtil::setTcpRecvBufSize(0);
}

TEST_F(TcpServerTest, SessionsThatFailedAreNotToldAgainAtShutdown) {
    server = std::make_shared<TcpServer>(EventPollerPool::Instance().getPoller());
    server->start<EchoSession>(0, "127.0.0.1");
    connectEchoClients(3);
    // The first client leaves: its session ends with end of stream.
    std::string gone;
    {
        std::lock_guard<std::mutex> lock(log.mtx);
        ASSERT_EQ(log.ids.size(), 3u);
    }
    tcptest::release(clients[0]);
    // The first session must be completely gone before the server is, or it could be told of the
    // shutdown instead of the end of stream.
    ASSERT_TRUE(waitFor([&] { return log.sessionsWithErrors() == 1 && log.destroyed.load() == 1; }));
    server.reset();
    ASSERT_TRUE(waitFor([&] { return log.sessionsWithErrors() == 3 && log.destroyed.load() == 3; }));
    std::lock_guard<std::mutex> lock(log.mtx);
    int eof = 0, shutdownCount = 0;
    for (auto &pr : log.errors) {
        ASSERT_EQ(pr.second.size(), 1u) << pr.first;
        // The comparison adds 1 when it holds and 0 otherwise.
        eof += pr.second[0].getErrCode() == Err_eof;
        shutdownCount += std::string(pr.second[0].what()) == "Server shutdown";
    }
    // One end of stream and two shutdowns make up the three sessions, with a single error each.
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(shutdownCount, 2);
}

TEST_F(TcpServerTest, TheSocketFactoryMakesTheListenerAndEveryAcceptedSocket) {
    // Shared: clones keep the factory until they are deleted on their pollers.
    auto made = std::make_shared<std::atomic<int>>(0);
    server = std::make_shared<TcpServer>();
    // Captures the counter by value, so that copies of the factory share ownership and can outlive
    // this test's own reference.
    server->setOnCreateSocket([made](const EventPoller::Ptr &poller) {
        ++*made;
        return Socket::createSocket(poller, false);
    });
    server->start<EchoSession>(0, "127.0.0.1");
    // The clones' listeners only share the main one's descriptor.
    EXPECT_EQ(made->load(), 1);
    connectEchoClients(4);
    // One listener plus four accepted sockets.
    EXPECT_EQ(made->load(), 5);
}

TEST_F(TcpServerTest, IdentifiersCountAndNameTheDescriptor) {
    server = std::make_shared<TcpServer>(EventPollerPool::Instance().getPoller());
    server->start<EchoSession>(0, "127.0.0.1");
    connectEchoClients(2);
    std::lock_guard<std::mutex> lock(log.mtx);
    ASSERT_EQ(log.ids.size(), 2u);
    std::set<long> counters;
    for (auto &id : log.ids) {
        // The identifier has the form counter, dash, descriptor: "3-27" splits into 3 and 27.
        auto dash = id.find('-');
        ASSERT_NE(dash, std::string::npos) << id;
        long counter = std::stol(id.substr(0, dash));
        EXPECT_GE(counter, 1) << id;
        // Descriptors 0 to 2 are normally the standard streams.
        EXPECT_GT(std::stol(id.substr(dash + 1)), 2) << id; // a descriptor
        counters.insert(counter);
    }
    // A set drops duplicates, so two entries mean that the counters differ.
    EXPECT_EQ(counters.size(), 2u);
}

TEST_F(TcpServerTest, ExceptionsOfOnRecvShutTheSessionDown) {
    server = std::make_shared<TcpServer>(EventPollerPool::Instance().getPoller());
    server->start<EchoSession>(0, "127.0.0.1");
    struct Case {
        const char *input;
        ErrCode code;
        const char *text;
    };
    // A std::exception ends the session with Err_shutdown and its text, while a SockException
    // keeps the code it was thrown with.
    for (Case c :
         {Case{"throw-std", Err_shutdown, "bad input"}, Case{"throw-sock", Err_timeout, "peer too slow"}}) {
        SCOPED_TRACE(c.input);
        // Errors from the previous case stay in the log, so the wait compares with the count taken
        // here: 0 for the first case and 1 for the second.
        size_t before = log.sessionsWithErrors();
        auto client = tcptest::connectClient("127.0.0.1", server->getPort(), c.input);
        ASSERT_TRUE(waitFor([&] { return log.sessionsWithErrors() == before + 1; }));
        ASSERT_TRUE(waitFor([&] { return client->rec->errorCount() == 1; }));
        {
            std::lock_guard<std::mutex> lock(log.mtx);
            // Clients connect one at a time, so the newest identifier belongs to this case's
            // session.
            auto &errs = log.errors[log.ids.back()];
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_EQ(errs[0].getErrCode(), c.code);
            EXPECT_STREQ(errs[0].what(), c.text);
        }
        tcptest::release(client);
    }
}

TEST_F(TcpServerTest, TcpSessionsCountInTheTcpCounter) {
    // The counters cover the whole process, so the checks compare differences instead of absolute
    // values.
    size_t tcpBefore = ObjectStatistic<TcpSession>::getCounter().load();
    size_t udpBefore = ObjectStatistic<UdpSession>::getCounter().load();
    server = std::make_shared<TcpServer>(EventPollerPool::Instance().getPoller());
    server->start<EchoSession>(0, "127.0.0.1");
    connectEchoClients(1);
    EXPECT_EQ(ObjectStatistic<TcpSession>::getCounter().load(), tcpBefore + 1);
    EXPECT_EQ(ObjectStatistic<UdpSession>::getCounter().load(), udpBefore);

    // A session on a UDP socket counts as a UDP session.
    auto poller = EventPollerPool::Instance().getPoller();
    // Socket and session are made and destroyed on the poller that the socket belongs to. The call
    // waits for the lambda, which makes capturing locals by reference possible.
    poller->sync([&] {
        auto udp = Socket::createSocket(poller, false);
        ASSERT_TRUE(udp->bindUdpSock(0, "127.0.0.1"));
        EchoSession session(udp);
        EXPECT_EQ(ObjectStatistic<UdpSession>::getCounter().load(), udpBefore + 1);
        // The destructor adds one to destroyed when the lambda ends, although ids has no entry for
        // this session. Taking one off beforehand keeps the totals equal for TearDown.
        --g_log->destroyed; // not one of the server's
    });
}

TEST(SessionMapTest, AddKeepsTheFirstEntryAndRemoveTellsWhetherOneWent) {
    size_t udpBefore = ObjectStatistic<UdpSession>::getCounter().load();
    SessionLog local;
    // This test has no fixture, and the destructor of EchoSession needs a log to write to.
    g_log = &local;
    {
        // Without a socket: the descriptor part is -1, and it counts as UDP.
        auto session = std::make_shared<EchoSession>(nullptr);
        EXPECT_EQ(ObjectStatistic<UdpSession>::getCounter().load(), udpBefore + 1);
        auto id = session->getIdentifier();
        // The last three characters are the separating dash followed by -1, as in "5--1".
        EXPECT_EQ(id.substr(id.size() - 3), "--1") << id;
        auto &map = SessionMap::Instance();
        EXPECT_TRUE(map.add(id, session));
        // The entry for the first session has to survive this refused add; the successful remove
        // below depends on it.
        EXPECT_FALSE(map.add(id, std::make_shared<EchoSession>(nullptr)));
        EXPECT_TRUE(map.remove(id));
        EXPECT_FALSE(map.remove(id));
    }
    // Comes after the inner block, because the sessions destroyed at its end still use the log.
    g_log = nullptr;
}

// --- the manager sweep ---

struct SweepLog {
    // Each array is indexed by the role of the session, not by the order in which sessions end.
    std::atomic<int> sweeps[3] = {0, 0, 0};
    std::atomic<int> errors[3] = {0, 0, 0};
    std::atomic<int> destroyed[3] = {0, 0, 0};
    // Counts the sessions made so far; each new one takes its role from the old value.
    std::atomic<int> next{0};
};
// Reaches the sessions in the same way as g_log and has to stay set until the last of them is
// destroyed.
SweepLog *g_sweep = nullptr;

// Role 0 throws from onManager, role 1 shuts itself down from it, role 2
// only counts.
class SweepSession : public Session {
public:
    // The first three sessions get roles 0, 1 and 2; a fourth would start again at 0.
    explicit SweepSession(const Socket::Ptr &sock) : Session(sock), m_role(g_sweep->next++ % 3) {}
    ~SweepSession() override { ++g_sweep->destroyed[m_role]; }
    void onRecv(const Buffer::Ptr &) override {}
    void onError(const SockException &) override { ++g_sweep->errors[m_role]; }
    void onManager() override {
        // Counted before the throw or the shutdown, so a sweep that ends badly is still recorded.
        ++g_sweep->sweeps[m_role];
        if (m_role == 0) {
            throw std::runtime_error("housekeeping failed");
        }
        if (m_role == 1) {
            shutdown(SockException(Err_shutdown, "done"));
        }
    }

private:
    int m_role;
};

TEST(TcpServerSweepTest, AThrowingOrEndingSessionDoesNotStopTheSweep) {
    // Created before the server, so that warnings from the first sweep on are captured.
    testsupport::LogCapture capture;
    SweepLog sweep;
    g_sweep = &sweep;
    auto server = std::make_shared<TcpServer>(EventPollerPool::Instance().getPoller());
    server->start<SweepSession>(0, "127.0.0.1");
    std::vector<TestClient::Ptr> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(tcptest::connectClient("127.0.0.1", server->getPort()));
        // Waiting for each session before the next connect ties client i to role i and leaves
        // exactly one session per role.
        ASSERT_TRUE(waitFor([&] { return sweep.next.load() == i + 1; }));
    }
    // Two sweeps reach every session whatever the table's order.
    ASSERT_TRUE(
        waitFor([&] { return sweep.sweeps[0] >= 2 && sweep.sweeps[2] >= 2; }, std::chrono::seconds(15)));
    EXPECT_TRUE(capture.contains("warning", "housekeeping failed")) << capture.lines();
    EXPECT_EQ(sweep.sweeps[1].load(), 1);
    EXPECT_EQ(sweep.errors[1].load(), 1);
    EXPECT_TRUE(waitFor([&] { return sweep.destroyed[1].load() == 1; }));
    // The exception from onManager is logged but does not end the session: role 0 has been swept
    // at least twice and has no error.
    EXPECT_EQ(sweep.errors[0].load(), 0);
    EXPECT_EQ(sweep.errors[2].load(), 0);
    // The server ends first: the two left learn it, the ended one is not told again.
    server.reset();
    // onError comes before the destructor, so once both sessions are destroyed their error counts
    // are final.
    ASSERT_TRUE(waitFor([&] { return sweep.destroyed[0] + sweep.destroyed[2] == 2; }));
    EXPECT_EQ(sweep.errors[0].load(), 1);
    EXPECT_EQ(sweep.errors[1].load(), 1);
    EXPECT_EQ(sweep.errors[2].load(), 1);
    for (auto &c : clients) {
        tcptest::release(c);
    }
    // Cleared last, when no session remains that could use it.
    g_sweep = nullptr;
}

// --- clones ---

class CloneProbe : public TcpServer {
public:
    using TcpServer::cloneFrom;
    using TcpServer::TcpServer;
};

TEST(TcpServerCloneTest, CloningAServerWithoutListenerThrows) {
    // Constructed but never started, so there is no listening socket to share.
    auto a = std::make_shared<CloneProbe>(EventPollerPool::Instance().getPoller());
    auto b = std::make_shared<CloneProbe>(EventPollerPool::Instance().getPoller());
    try {
        b->cloneFrom(*a);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &ex) {
        // Compares the whole text, so a change to the message has to be made here as well.
        EXPECT_STREQ(ex.what(), "TcpServer::cloneFrom other with null socket");
    }
}

} // namespace
