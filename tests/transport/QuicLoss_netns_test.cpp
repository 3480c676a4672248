// Transfers over a punched pair inside a network namespace whose loopback
// drops datagrams at random (nftables numgen), and a handshake into a black
// hole. The pair runs in a child started inside the namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "QuicTestPair.h"
#include "Util/SpdLogStream.h"

using namespace quictest;
using namespace std::chrono_literals;

namespace {

constexpr const char *kChildEnv = "ZV_QUIC_NETNS_CHILD";

// Runs in the child. Results go to standard output as key=value lines for the parent to parse; a
// failed transfer still returns 0 and shows up in the values.
int childTransfer(uint64_t bytes) {
    toolkit::getDefaultLogger()->set_level(spdlog::level::err);
    Pair pair;
    pair.armKeyCheck();
    Slot<Transfer> serverSlot;
    // The server's end is made when the client's stream arrives, so the slot stays empty until
    // then. The server sends with seed 2 and the client with seed 1, and each side's received
    // digest is compared with the other's seed.
    pair.serverEvents->makeStream = [&]() {
        auto t = std::make_shared<Transfer>(bytes, 2);
        t->expectRecv = bytes;
        serverSlot.set(t);
        return t;
    };
    auto t0 = std::chrono::steady_clock::now();
    pair.start();
    bool auth = testsupport::waitFor([&] { return pair.clientEvents->auth == 1; }, 20s);
    printf("auth=%d\n", auth ? 1 : 0);
    auto clientSide = std::make_shared<Transfer>(bytes, 1);
    clientSide->expectRecv = bytes;
    pair.clientPoller->sync([&] { pair.conn->createStream(clientSide); });
    bool done = testsupport::waitFor(
        [&] {
            // Both directions have to be complete. The slot is tested first because the server's
            // stream may not exist yet.
            return serverSlot.get() && serverSlot.get()->received == bytes && clientSide->received == bytes;
        },
        120s);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    printf("done=%d\nms=%lld\n", done ? 1 : 0, static_cast<long long>(ms));
    printf("up_ok=%d\n",
           serverSlot.get() && serverSlot.get()->recvDigest() == Transfer::expected(bytes, 1) ? 1 : 0);
    printf("down_ok=%d\n", clientSide->recvDigest() == Transfer::expected(bytes, 2) ? 1 : 0);
    return 0;
}

int childBlackhole() {
    toolkit::getDefaultLogger()->set_level(spdlog::level::err);
    Pair pair; // the product's 5 s handshake time-out
    auto t0 = std::chrono::steady_clock::now();
    pair.start();
    bool closed = testsupport::waitFor([&] { return pair.clientEvents->closes == 1; }, 20s);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    printf("closed=%d\nms=%lld\nconnects=%d\n", closed ? 1 : 0, static_cast<long long>(ms),
           pair.clientEvents->connects.load());
    return 0;
}

int runChild(const std::string &what) {
    if (what == "transfer16") {
        return childTransfer(16ull << 20);
    }
    if (what == "transfer8") {
        return childTransfer(8ull << 20);
    }
    if (what == "blackhole") {
        return childBlackhole();
    }
    // An unknown name gives a non-zero exit status, which child() reports as a failure.
    return 2;
}

// Set up during static initialisation, ahead of main(), so a copy of this binary started with the
// variable set does the child's work rather than the tests.
const bool g_child = testsupport::runAsChild(kChildEnv, runChild);

class QuicNetns : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_NEEDS_ROOT();
        ASSERT_TRUE(testsupport::haveTool("nft", "nftables"));
        m_ns = std::make_unique<testsupport::NetNamespace>("zvq");
        ASSERT_TRUE(m_ns->ok());
        // A new network namespace starts with its loopback interface down, and nothing could be
        // sent over it.
        ASSERT_TRUE(m_ns->ip("link set lo up"));
    }
    void rule(const std::string &match) {
        // The rule counts and drops outgoing UDP that fits the match, and an empty match drops all
        // of it. "ok" is printed only if all three nft commands succeeded.
        auto r = m_ns->exec("nft add table inet zvq && "
                            "nft add chain inet zvq out '{ type filter hook output priority 0; }' && "
                            "nft add rule inet zvq out 'meta l4proto udp " +
                            match + " counter drop' && echo ok");
        ASSERT_EQ(r.output, "ok\n") << "nftables set-up failed";
    }
    std::map<std::string, std::string> child(const std::string &what) {
        // The variable is set for this one command. Standard error is discarded, so the output
        // holds only what the child printed as results.
        auto r =
            m_ns->exec(std::string(kChildEnv) + "=" + what + " " + testsupport::selfExe() + " 2>/dev/null");
        EXPECT_EQ(r.status, 0) << what << ": " << r.output;
        return testsupport::keyValues(r.output);
    }
    // Datagrams the rule dropped.
    long dropped() {
        auto r = m_ns->exec("nft list chain inet zvq out");
        // Takes the number after the first "packets " of the listing: "counter packets 12 bytes
        // 3400" gives 12. Without a counter in the output the result is -1.
        auto pos = r.output.find("packets ");
        return pos == std::string::npos ? -1 : std::stol(r.output.substr(pos + 8));
    }
    std::unique_ptr<testsupport::NetNamespace> m_ns;
};

} // namespace

TEST_F(QuicNetns, TransferBothWaysWithOnePercentLoss) {
    // The random number is between 0 and 99, so only 0 is dropped, one datagram in a hundred on
    // average.
    rule("numgen random mod 100 < 1");
    auto kv = child("transfer16");
    EXPECT_EQ(kv["auth"], "1");
    EXPECT_EQ(kv["done"], "1");
    EXPECT_EQ(kv["up_ok"], "1");
    EXPECT_EQ(kv["down_ok"], "1");
    // Without at least one dropped datagram the transfer would have proved nothing about loss.
    EXPECT_GT(dropped(), 0);
    printf("16 MiB each way at 1%% loss: %s ms, %ld datagrams dropped\n", kv["ms"].c_str(), dropped());
}

TEST_F(QuicNetns, TransferBothWaysWithFivePercentLoss) {
    rule("numgen random mod 100 < 5");
    auto kv = child("transfer8");
    EXPECT_EQ(kv["auth"], "1");
    EXPECT_EQ(kv["done"], "1");
    EXPECT_EQ(kv["up_ok"], "1");
    EXPECT_EQ(kv["down_ok"], "1");
    EXPECT_GT(dropped(), 0);
    printf("8 MiB each way at 5%% loss: %s ms, %ld datagrams dropped\n", kv["ms"].c_str(), dropped());
}

TEST_F(QuicNetns, HandshakeIntoABlackHoleEndsAfterFiveSeconds) {
    rule("");
    auto kv = child("blackhole");
    EXPECT_EQ(kv["closed"], "1");
    EXPECT_EQ(kv["connects"], "0");
    // The time is measured from just before the start and has to fall between 100 ms before the
    // five seconds and three seconds after them.
    EXPECT_GE(std::stoll(kv["ms"]), 4900);
    EXPECT_LT(std::stoll(kv["ms"]), 8000);
}
