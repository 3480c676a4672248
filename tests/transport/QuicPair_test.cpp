// A client and a server engine over a punched pair of UDP sockets on
// loopback: handshake with the pinned certificate, the key check over the
// command stream, and SHA-256-checked transfers.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QuicTestPair.h"
#include "transport/ZVQuicCMDStream.h"

using namespace quictest;
using namespace std::chrono_literals;

TEST(QuicPair, HandshakeKeyCheckAndTransferBothWays) {
    Pair pair;
    pair.armKeyCheck();
    constexpr uint64_t kBytes = 24ull << 20;
    Slot<Transfer> serverSlot;
    // Called when the client's stream reaches the server. The slot hands the new object to the
    // test's thread, which waits on it below.
    pair.serverEvents->makeStream = [&]() {
        auto t = std::make_shared<Transfer>(kBytes, 2);
        t->expectRecv = kBytes;
        serverSlot.set(t);
        return t;
    };
    pair.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->connects == 1; }, 10s));
    ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->auth == 1; }, 10s));
    EXPECT_EQ(pair.serverEvents->auth, 1);

    auto clientSide = std::make_shared<Transfer>(kBytes, 1);
    clientSide->expectRecv = kBytes;
    // Streams are created on the connection's poller. As sync() waits for the task, created can be
    // checked right afterwards.
    pair.clientPoller->sync([&] { pair.conn->createStream(clientSide); });
    ASSERT_TRUE(clientSide->created);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return serverSlot.get() && serverSlot.get()->received == kBytes && clientSide->received == kBytes;
        },
        60s))
        << "client got " << clientSide->received << ", server got "
        << (serverSlot.get() ? serverSlot.get()->received.load() : 0);
    // The seeds are crossed: the server must have received what the client generated with seed 1,
    // and the client what the server generated with seed 2.
    EXPECT_EQ(serverSlot.get()->recvDigest(), Transfer::expected(kBytes, 1));
    EXPECT_EQ(clientSide->recvDigest(), Transfer::expected(kBytes, 2));
    EXPECT_TRUE(testsupport::waitFor([&] { return clientSide->closed && serverSlot.get()->closed; }, 10s));
}

TEST(QuicPair, AnotherCertificateFailsTheCheck) {
    PairOptions opt;
    opt.pinServerCert = false;
    // The capture starts before the pair exists, so that the message of the failing handshake is
    // in it.
    testsupport::LogCapture log;
    Pair pair(opt);
    pair.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->closes == 1; }, 10s));
    EXPECT_EQ(pair.clientEvents->connects, 0);
    EXPECT_TRUE(log.contains("error", "certificate differs from the configured one"));
}

TEST(QuicPair, WrongKeyIsRefusedOnBothEnds) {
    PairOptions opt;
    opt.authKey = "not-the-key";
    Pair pair(opt);
    pair.armKeyCheck();
    pair.start();
    // Waits for a verdict of either kind. In auth, 1 stands for an accepted key and 2 for a
    // refused one, so waiting for 1 would only run into the time-out.
    ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->authCount == 1; }, 10s));
    EXPECT_EQ(pair.clientEvents->auth, 2);
    EXPECT_EQ(pair.serverEvents->auth, 2);
}

namespace {

// A handshake in a process of its own, so the TLS library reads the key-log
// variable set for it.
int keylogChild(const std::string &) {
    toolkit::getDefaultLogger()->set_level(spdlog::level::err);
    Pair pair;
    pair.armKeyCheck();
    pair.start();
    bool ok = testsupport::waitFor([&] { return pair.clientEvents->auth == 1; }, 10s);
    printf("auth=%d\n", ok ? 1 : 0);
    return 0;
}

// Runs ahead of main(), as the child needs nothing but its own pair.
const bool g_keylogChild = testsupport::runAsChild("ZV_QUIC_KEYLOG_CHILD", keylogChild);

} // namespace

TEST(QuicPair, NoSecretsReachSslKeyLogFile) {
    testsupport::TempDir dir;
    auto path = dir.file("keys.log");
    // The variable is set for the child only, so other tests in this process are not affected.
    auto r = testsupport::run("SSLKEYLOGFILE=" + path + " ZV_QUIC_KEYLOG_CHILD=1 " + testsupport::selfExe() +
                              " 2>/dev/null");
    // The handshake must have succeeded first; otherwise the empty directory below would only show
    // that no secrets were ever made.
    EXPECT_EQ(testsupport::keyValues(r.output)["auth"], "1") << r.output;
    EXPECT_TRUE(testsupport::listing(dir.path()).empty());
}

TEST(QuicPair, NothingGoesToStandardOutput) {
    // Captures descriptor 1 itself, so output written past the C++ and C streams is seen too. The
    // inner block ends the pair before finish(), which makes its shutdown part of the check.
    testsupport::FdCapture out(1);
    {
        Pair pair;
        pair.armKeyCheck();
        pair.start();
        ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->auth == 1; }, 10s));
    }
    EXPECT_EQ(out.finish(), "");
}
