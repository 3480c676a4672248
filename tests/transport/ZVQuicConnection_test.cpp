// The connection's record-keeping without a library connection: statistics
// records, the key check and the close.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "transport/ZVQuicCMDStream.h"
#include "transport/ZVQuicConnection.h"

namespace {

// Keeps each key-check result as a plain int, so a test can compare the whole history with a
// vector, and counts closes so that a doubled one would show.
class Recorder : public ZVQuic::ZVQuicConnectionNotify {
public:
    std::vector<int> results;
    int closes = 0;
    void onConnect(std::shared_ptr<ZVQuic::ZVQuicConnection>) override {}
    void onClose(std::shared_ptr<ZVQuic::ZVQuicConnection>) override { ++closes; }
    void onAuth(ZVQuic::P2PAuthResult r) override { results.push_back(static_cast<int>(r)); }
};

// Replaces the connection's clock for as long as it lives. The hook is static and reaches into
// this object, so the destructor has to take it out before now is gone.
struct FakeClock {
    FakeClock() {
        ZVQuic::ZVQuicConnection::setClock([this] { return now.load(); });
    }
    ~FakeClock() { ZVQuic::ZVQuicConnection::setClock(nullptr); }
    std::atomic<uint64_t> now{1000000};
};

} // namespace

TEST(ZVQuicConnection, NeverConnectedLastsNoTime) {
    FakeClock clock;
    auto notify = std::make_shared<Recorder>();
    auto conn = std::make_shared<ZVQuic::ZVQuicConnection>();
    conn->init(nullptr, XQC_ENGINE_CLIENT, nullptr, notify);
    // The 7000 pass between init and the close. They must not count, because duration runs from a
    // connect that did not happen here.
    clock.now += 7000;
    conn->connCloseNotify(nullptr, nullptr, nullptr, nullptr);
    ZVQuicConnectionStats s;
    conn->getLocalConnStats(s);
    EXPECT_EQ(s.duration, 0u);
    EXPECT_EQ(notify->closes, 1);
    EXPECT_FALSE(conn->isOpen());
}

TEST(ZVQuicConnection, DestroyTwiceOnlyLogs) {
    testsupport::LogCapture log;
    auto conn = std::make_shared<ZVQuic::ZVQuicConnection>();
    conn->destroy();
    conn->destroy();
    EXPECT_EQ(log.count("info", "ZVQuicConnection is already destroyed"), 1u);
}

TEST(ZVQuicConnection, OneKeyCheckPerConnection) {
    auto notify = std::make_shared<Recorder>();
    auto conn = std::make_shared<ZVQuic::ZVQuicConnection>();
    conn->init(nullptr, XQC_ENGINE_SERVER, nullptr, notify);
    // Without a check installed a key is ignored.
    conn->checkAuthKey("k1");
    EXPECT_TRUE(notify->results.empty());
    int calls = 0;
    conn->setAuthKeyCB([&](const std::string &k) {
        ++calls;
        return k == "right";
    });
    // The first key uses up the connection's one check: the callback returns false, result 2 is
    // reported and the state becomes failed. The right key that follows does not reach the
    // callback, so calls stays at 1 and the failure stands.
    conn->checkAuthKey("wrong");
    conn->checkAuthKey("right");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(notify->results, std::vector<int>{2});
    EXPECT_EQ(conn->getAuthState(), ZVQuic::P2P_AUTH_FAILED);
}

TEST(ZVQuicConnection, LevelsOutsideTheRangeAreRefused) {
    testsupport::LogCapture log;
    auto conn = std::make_shared<ZVQuic::ZVQuicConnection>();
    // 8 is the stream id. 5 and -1 lie just outside the levels 0 to 4, one on each side, and each
    // refusal logs its own error.
    conn->setStreamLevel(8, 5, false);
    conn->setStreamLevel(8, -1, false);
    EXPECT_EQ(log.count("error", "error: level"), 2u);
}
