// Handshake and idle time-outs and the keep-alive, with shortened settings
// (the product's are 5 s, 30 s and 15 s).
#include <gtest/gtest.h>

#include "QuicTestPair.h"

using namespace quictest;
using namespace std::chrono_literals;

namespace {

// The arguments are milliseconds in the order handshake, idle, keep-alive. Every other option
// keeps its PairOptions default, so a test changes nothing but the timers.
PairOptions shortTimes(uint32_t handshake, uint32_t idle, uint32_t keepAlive) {
    PairOptions opt;
    opt.engine.handshakeTimeoutMs = handshake;
    opt.engine.idleTimeoutMs = idle;
    opt.engine.keepAliveMs = keepAlive;
    return opt;
}

} // namespace

TEST(QuicTimeouts, DefaultsAreTheProductSettings) {
    // The engine is built with no options, because the shortened times used by the other tests
    // would hide a changed default.
    ZVQuic::ZVQuicEngine engine;
    auto client = engine.connSettings(XQC_ENGINE_CLIENT);
    auto server = engine.connSettings(XQC_ENGINE_SERVER);
    // This limit holds until the handshake completes; idle_time_out takes over on an established
    // connection.
    EXPECT_EQ(client.init_idle_time_out, 5000u);
    EXPECT_EQ(client.idle_time_out, 30000u);
    EXPECT_EQ(client.keep_alive_ms, 15000u);
    EXPECT_EQ(client.pacing_on, 0);
    EXPECT_EQ(client.cong_ctrl, XQC_CC_BBR2);
    EXPECT_EQ(client.max_datagram_frame_size, 1300u);
    EXPECT_EQ(client.sndq_packets_used_max, 2250u);
    EXPECT_EQ(server.sndq_packets_used_max, 225u);
    EXPECT_EQ(engine.getOptions().alpn, "transport");
}

TEST(QuicTimeouts, HandshakeIntoABlackHoleTimesOut) {
    Pair pair(shortTimes(1000, 3000, 1000));
    // Set before start(), so not even the first handshake packet gets through and the client can
    // only time out.
    pair.dropAll = true;
    auto t0 = std::chrono::steady_clock::now();
    pair.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->closes == 1; }, 10s));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms);
    // The upper bound stays under the 3000 ms idle setting, so a close caused by the idle timer
    // instead of the 1000 ms handshake timer would fail here.
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(pair.clientEvents->connects, 0);
}

TEST(QuicTimeouts, SilentPeerIsClosedAtTheIdleTimeout) {
    // A keep-alive of 60000 ms lies far beyond the 1500 ms idle limit, so no ping comes due during
    // the test.
    Pair pair(shortTimes(1000, 1500, 60000));
    pair.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->connects == 1; }, 10s));
    // Packets are dropped only once the client has connected, which takes the handshake limit out
    // of play and leaves the idle limit to end the link.
    pair.dropAll = true;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->closes == 1; }, 10s));
    auto took = std::chrono::steady_clock::now() - t0;
    // The bound is below 1500 ms because the idle clock runs from the last packet, which may have
    // passed before t0 was taken.
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 4000ms);
    EXPECT_TRUE(testsupport::waitFor([&] { return pair.serverEvents->closes == 1; }, 10s));
}

TEST(QuicTimeouts, KeepAliveHoldsAnIdleLink) {
    // At 400 ms, about five keep-alives fit into one 2000 ms idle window, so a late one does not
    // end the link.
    Pair pair(shortTimes(1000, 2000, 400));
    pair.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->connects == 1; }, 10s));
    // Three idle time-outs pass without a byte of application data.
    EXPECT_FALSE(testsupport::waitFor([&] { return pair.clientEvents->closes > 0; }, 6s));
    EXPECT_EQ(pair.serverEvents->closes, 0);
}
