// Sessions of the transport library's TCP server with a byte budget, against
// a plain TCP peer on loopback, and the server's TLS set-up.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "LogCapture.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "transport/server/ZVTcpServer.h"

using namespace std::chrono_literals;

namespace {

// Uses the clock of the rate window itself, so the times measured here and the budget's window
// cannot drift apart.
uint64_t nowMs() {
    return static_cast<uint64_t>(ZVN::ZVTcpRateWindow::now());
}

struct SessionLog {
    // The session's callbacks write these on its poller thread while the test thread polls them,
    // hence the atomics.
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> firstRecvMs{0};
    std::atomic<uint64_t> lastRecvMs{0};
    std::atomic<int> notReady{0};
    std::atomic<int> ready{0};
    std::atomic<uint64_t> readyAgainMs{0};
    std::atomic<int> disconnects{0};
};
// The server builds its sessions from a socket alone, so they cannot be given a log; they reach it
// through this pointer. It must be set before the server starts and stay valid until the last
// callback has run.
SessionLog *g_log = nullptr;

class BudgetSession : public ZVN::ZVTcpSessionWithRateControl {
public:
    explicit BudgetSession(const toolkit::Socket::Ptr &sock) : ZVN::ZVTcpSessionWithRateControl(sock) {
        // 1000 bytes per window: one block of 600 stays below it, a second one brings the sum to
        // 1200 and uses it up.
        m_budget = 1000;
    }

protected:
    void onSendReady(bool r) override {
        if (r) {
            ++g_log->ready;
            g_log->readyAgainMs = nowMs();
        } else {
            ++g_log->notReady;
        }
    }
    void onDataWrote(uint64_t) override {}
    void onDataRecv(std::shared_ptr<toolkit::Buffer> buffer) override {
        uint64_t t = nowMs();
        // Must be tested before the size is added, because a total of 0 is what marks the first
        // block.
        if (g_log->received == 0) {
            g_log->firstRecvMs = t;
        }
        g_log->received += buffer->size();
        g_log->lastRecvMs = t;
    }
    void onDisconnected(const toolkit::SockException &) override { ++g_log->disconnects; }
    void onSessionAttached() override {}
};

// Returns a blocking socket that the caller has to close. A failed connect is recorded as a test
// failure, but the descriptor is returned all the same.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    return fd;
}

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_log = &log;
        server = std::make_shared<ZVN::ZVTcpServer>();
        // Port 0 lets the system choose a free one, which getPort reports afterwards. The callback
        // stores the session under the mutex because the test thread reads it.
        server->start<BudgetSession>(0, "127.0.0.1", 16, [this](std::shared_ptr<BudgetSession> &s) {
            s->setOnSendResult();
            std::lock_guard<std::mutex> lock(mtx);
            session = s;
        });
        fd = connectTo(server->getPort());
        // connect can return before the server has made its session, so the fixture waits here;
        // the tests use current() without a null check.
        ASSERT_TRUE(testsupport::waitFor([&] { return current() != nullptr; }));
    }
    void TearDown() override {
        ::close(fd);
        {
            std::lock_guard<std::mutex> lock(mtx);
            session.reset();
        }
        server.reset();
        // onDisconnected writes through g_log, so the pointer is cleared after the disconnect has
        // been counted.
        testsupport::waitFor([&] { return log.disconnects == 1; });
        g_log = nullptr;
    }
    std::shared_ptr<BudgetSession> current() {
        std::lock_guard<std::mutex> lock(mtx);
        return session;
    }
    void write(size_t n) { ASSERT_EQ(::write(fd, std::string(n, 'p').data(), n), static_cast<ssize_t>(n)); }

    SessionLog log;
    std::shared_ptr<ZVN::ZVTcpServer> server;
    std::mutex mtx;
    std::shared_ptr<BudgetSession> session;
    int fd = -1;
};

} // namespace

TEST_F(SessionFixture, ReceiveBudgetPausesReadingUntilTheWindowEnds) {
    // 600 bytes leave 400 of the budget. The second write brings the total to 1200, which is still
    // delivered whole, and reading then pauses. The third write waits in the kernel until the next
    // window, so the last block comes at least 900 ms after the first.
    write(600);
    ASSERT_TRUE(testsupport::waitFor([&] { return log.received == 600; }));
    write(600);
    ASSERT_TRUE(testsupport::waitFor([&] { return log.received == 1200; }));
    write(600);
    ASSERT_TRUE(testsupport::waitFor([&] { return log.received == 1800; }, 5s));
    EXPECT_GE(log.lastRecvMs - log.firstRecvMs, 900u);
}

TEST_F(SessionFixture, SendBudgetPausesForTheRestOfTheWindow) {
    auto s = current();
    uint64_t start = nowMs();
    // Both sends run in one poller task. The second goes over the budget (1200 of 1000) but is
    // still accepted in full; the pause is signalled during the call, so notReady can be checked
    // straight after sync.
    s->getPoller()->sync([&] {
        for (int i = 0; i < 2; ++i) {
            auto b = toolkit::BufferRaw::create();
            b->assign(std::string(600, 's').data(), 600);
            EXPECT_EQ(s->send(b), 600);
        }
    });
    EXPECT_EQ(log.notReady, 1);
    // readyAgainMs is 0 until the session resumes, and the unsigned 0 - start wraps to a huge
    // number that passes the first comparison. The second condition rejects that case.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return log.readyAgainMs - start >= 900 && log.readyAgainMs != 0; }, 5s));
    char buf[2048];
    size_t got = 0;
    // The budget delays data but drops none: the peer still gets both blocks, 1200 bytes.
    while (got < 1200) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        ssize_t n = ::read(fd, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, 1200u);
}

TEST(ZVTcpServer, InitSslReportsEachStep) {
    testsupport::TestCA ca;
    auto cert = ca.issue("127.0.0.1", {}, {"127.0.0.1"});
    struct Case {
        const char *name;
        std::string certificate;
        std::string trust;
        bool isFile;
        bool ok;
        const char *log;
    };
    const Case cases[] = {
        {"files", cert.both, cert.chain, true, true, "ZVTcpServer init SSL success!"},
        {"PEM text", testsupport::readFile(cert.both), testsupport::readFile(ca.caCert()), false, true,
         "ZVTcpServer init SSL success!"},
        {"no certificate", "/nonexistent/cert.pem", cert.chain, true, false,
         "ZVTcpServer load certificate failed!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case, so the success message of one case cannot satisfy the check of
        // the next.
        testsupport::LogCapture log;
        ZVN::ZVTcpServer server;
        EXPECT_EQ(server.initSSL(c.certificate, c.trust, true, c.isFile), c.ok);
        // Expected for the failed load too, so sslEnabled does not tell whether a certificate is
        // in place; the result of initSSL does.
        EXPECT_TRUE(server.sslEnabled());
        EXPECT_TRUE(log.contains(c.ok ? "info" : "error", c.log));
    }
}
