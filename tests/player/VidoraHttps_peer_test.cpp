// The stand-in over https: nginx with a test CA; the certificate is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "NginxServer.h"
#include "PlayerController.h"
#include "PlayerMedia.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "vidora.h"

using testsupport::waitFor;

namespace {

// The listener is a table of plain function pointers with no room for a fixture pointer, so the
// last code goes to a global. It is atomic because events come on the library's threads.
std::atomic<int32_t> g_lastError{0};

class VidoraHttps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(playertest::PlayerMedia::get().ok());
        g_lastError = 0;
        zvn_player_create(&m_player, 0, zvn_log_config{"", "", 5, 5});
        ASSERT_NE(m_player, nullptr);
        zvn_player_listener l{};
        l.on_error = [](const zvn_error_info *e, zvn_player_handle) { g_lastError = e->code; };
        zvn_player_set_player_event_listener(m_player, l);
    }
    void TearDown() override {
        zvn_player_release(&m_player, nullptr, nullptr);
        // The environment belongs to the whole process, so the test CA must not stay for later
        // tests.
        unsetenv("SSL_CERT_FILE");
    }
    // Waits for either outcome, so a failure returns at once and not after the timeout. The same
    // player can be used again after a stop.
    int32_t prepare(const std::string &url) {
        zvn_player_set_data_source(m_player, url.c_str());
        zvn_player_prepare(m_player, 0, ZVN_SEEK_KEYFRAME);
        EXPECT_TRUE(waitFor([&] {
            int32_t st = zvn_player_get_current_state(m_player);
            return st == ZVN_STATE_PREPARED || st == ZVN_STATE_ERROR;
        }));
        return zvn_player_get_current_state(m_player);
    }
    zvn_player_handle m_player = nullptr;
};

TEST_F(VidoraHttps, PlaysFromATrustedServerAndRefusesAnUntrustedOne) {
    testsupport::TestCA ca;
    auto cert = ca.issue("localhost", {"localhost"}, {"127.0.0.1"});
    testsupport::NginxServer::Options options;
    options.certChain = cert.chain;
    options.key = cert.key;
    testsupport::NginxServer nginx(options);
    const std::string clip = playertest::PlayerMedia::get().path("clip.mp4");
    nginx.addFile("clip.mp4", testsupport::readFile(clip));
    const std::string url = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/clip.mp4";

    // OpenSSL takes its default trusted certificates from this variable, so it is set before the
    // connection is made.
    setenv("SSL_CERT_FILE", ca.caCert().c_str(), 1);
    ASSERT_EQ(prepare(url), ZVN_STATE_PREPARED);
    EXPECT_NEAR(zvn_player_get_current_total_duration(m_player),
                playertest::PlayerMedia::probeDurationMs(clip), 50);
    zvn_player_stop(m_player);

    // Without the test CA the server's certificate is not trusted.
    unsetenv("SSL_CERT_FILE");
    // Same player, server and URL; only the trust has changed, so the refusal can come from
    // nothing else.
    ASSERT_EQ(prepare(url), ZVN_STATE_ERROR);
    EXPECT_EQ(errorCategoryOf(g_lastError), NETWORK) << std::hex << g_lastError;
}

TEST_F(VidoraHttps, AnHttpStatusIsANetworkFailureCarryingTheStatus) {
    testsupport::NginxServer nginx;
    ASSERT_EQ(prepare("http://127.0.0.1:" + std::to_string(nginx.port()) + "/absent.mp4"), ZVN_STATE_ERROR);
    // The status is added to a base code, so a caller can get 404 back by subtraction.
    EXPECT_EQ(g_lastError, ZVN_ERROR_NETWORK_HTTP + 404);
    EXPECT_EQ(errorCategoryOf(g_lastError), NETWORK);
}

} // namespace
