// The engine timer, the wrong-type calls and the adapter's wake-up rule.
#include <gtest/gtest.h>

#include "Network/Socket.h"
#include "QuicTestPair.h"
#include "transport/XqcAdapter.h"
#include "transport/ZVQuicEngine.h"

using namespace quictest;

namespace {

struct EngineFixture {
    EngineFixture() : poller(startPoller("quic timer")) {
        engine = std::make_shared<ZVQuic::ZVQuicEngine>();
        poller->sync([&] { ok = engine->init(XQC_ENGINE_CLIENT, poller, "", ""); });
    }
    ~EngineFixture() {
        poller->sync([&] { engine->destroy(); });
    }
    toolkit::EventPoller::Ptr poller;
    std::shared_ptr<ZVQuic::ZVQuicEngine> engine;
    bool ok = false;
};

} // namespace

TEST(ZVQuicEngine, TimerFollowsTheLatestRequest) {
    EngineFixture fx;
    ASSERT_TRUE(fx.ok);
    struct Step {
        uint64_t us;     // the library's request
        uint16_t period; // the period afterwards
        bool replaced;   // the pending run was cancelled for an earlier one
    };
    // 0 us arms 1 ms; 7500 us gives 7 ms; 40 ms then 5 ms replaces the
    // pending run; a later 40 ms only changes the period.
    std::vector<std::vector<Step>> tables = {
        {{0, 1, true}},
        {{7500, 7, true}},
        {{40000, 40, true}, {5000, 5, true}, {40000, 40, false}},
    };
    for (auto &table : tables) {
        fx.poller->sync([&] {
            // Each table starts from a pending run with a long period.
            fx.engine->startEventTimer(60000);
            for (auto &step : table) {
                bool hadTimer = fx.engine->hasPendingTimer();
                uint16_t periodBefore = fx.engine->getTimerPeriod();
                fx.engine->onLibraryTimer(step.us);
                EXPECT_EQ(fx.engine->getTimerPeriod(), step.period) << step.us;
                EXPECT_TRUE(fx.engine->hasPendingTimer());
                EXPECT_EQ(hadTimer && step.period < periodBefore, step.replaced) << step.us;
            }
        });
    }
}

TEST(ZVQuicEngine, NoExpiryWakesAtTheIdleTimeout) {
    static uint64_t asked = 0;
    xqc_engine_callback_t cbs{};
    cbs.set_event_timer = [](uint64_t us, void *) { asked = us; };
    xqc_config_t cfg;
    xqc_engine_get_default_config(&cfg, XQC_ENGINE_CLIENT);
    xqc_engine_ssl_config_t ssl{};
    auto *engine = xqc_engine_create(XQC_ENGINE_CLIENT, &cfg, &ssl, &cbs, nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    xqc_engine_main_logic(engine);
    EXPECT_EQ(asked, 30000u * 1000u);
    xqc_engine_destroy(engine);
}

TEST(ZVQuicEngine, WrongTypeCallsReturnEmpty) {
    auto poller = startPoller("quic type");
    auto server = std::make_shared<ZVQuic::ZVQuicEngine>();
    auto client = std::make_shared<ZVQuic::ZVQuicEngine>();
    poller->sync([&] {
        ASSERT_TRUE(client->init(XQC_ENGINE_CLIENT, poller, "", ""));
        EXPECT_FALSE(client->init(XQC_ENGINE_CLIENT, poller, "", "")); // twice
        auto sock = toolkit::Socket::createSocket(poller, true);
        EXPECT_FALSE(client->listen(sock, nullptr));
        // A server engine needs its key and certificate.
        EXPECT_FALSE(server->init(XQC_ENGINE_SERVER, poller, "/nonexistent.key", "/nonexistent.crt"));
        EXPECT_EQ(server->connect(sock, nullptr), nullptr);
        client->destroy();
    });
}
