// The SDK's loader of the relay-tunnel library and its start-up sequence,
// against the stand-in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "LogCapture.h"
#include "PgTunnelStandIn.h"
#include "pgp2p/PgTunnelConfig.h"
#include "pgp2p/PgTunnelLibrary.h"

namespace {

using testsupport::PgTunnelEventLog;

// Each case runs in its own scope, so its log capture and library object are gone before the next
// case begins. The cases go from a file that does not exist, through a library that opens but has
// the wrong contents, to a load that succeeds.
TEST(PgTunnelLibraryLoad, MissingFileOrFunctionFailsWithARecord) {
    {
        testsupport::LogCapture log;
        ZVN::PgTunnelLibrary lib;
        EXPECT_FALSE(lib.load("/nonexistent/libpgDllTunnel.so"));
        EXPECT_FALSE(lib.loaded());
        EXPECT_TRUE(log.contains("error", "/nonexistent/libpgDllTunnel.so")) << log.lines();
        // A later call tries again.
        EXPECT_FALSE(lib.load("/nonexistent/libpgDllTunnel.so"));
        // Two failed calls leave two records, so an earlier failure is neither remembered nor
        // silenced.
        EXPECT_EQ(log.count("error", "relay-tunnel library not loaded"), 2u);
        EXPECT_EQ(lib.version(), "");
        lib.stop(); // nothing to stop
    }
    {
        // A real shared library that is not the tunnel library.
        testsupport::LogCapture log;
        ZVN::PgTunnelLibrary lib;
        // The C math library opens without trouble, so this load gets past the file step and fails
        // at the lookup of functions. The record names the function that was not found.
        EXPECT_FALSE(lib.load("libm.so.6"));
        EXPECT_TRUE(log.contains("error", "lacks the function pgTunnelEventProcSet")) << log.lines();
    }
    {
        testsupport::LogCapture log;
        ZVN::PgTunnelLibrary lib;
        EXPECT_TRUE(lib.load(ZV_PGTUNNEL_LIBRARY));
        const auto &f = lib.functions();
        // A successful load must fill the whole table, because callers use these pointers without
        // testing them one by one.
        EXPECT_TRUE(f.eventProcSet && f.setCfgParam && f.sysInfo && f.start && f.versionGet && f.stop &&
                    f.peerAuthSet && f.connectAdd && f.connectDelete && f.reconnect && f.peerInfoGet);
        EXPECT_NE(lib.version(), "");
    }
}

TEST(PgTunnelLibraryLoad, SearchPaths) {
    // The text is copied at once because a later setenv or unsetenv may invalidate the pointer
    // from getenv. After that, the pointer serves only to tell an unset variable from an empty
    // one.
    const char *saved = std::getenv(ZVN::PgTunnelLibrary::kPathVariable);
    const std::string savedText = saved ? saved : "";
    unsetenv(ZVN::PgTunnelLibrary::kPathVariable);
    auto paths = ZVN::PgTunnelLibrary::searchPaths();
    // This must be an ASSERT, since the lines below index both entries.
    ASSERT_EQ(paths.size(), 2u);
    // Beside the module holding the SDK: here the test program itself.
    EXPECT_EQ(paths[0],
              testsupport::selfExe().substr(0, testsupport::selfExe().rfind('/') + 1) + "libpgDllTunnel.so");
    // A name without a slash leaves the search to the system's dynamic loader, so it comes after
    // the exact path.
    EXPECT_EQ(paths[1], "libpgDllTunnel.so");

    // The variable replaces both default places instead of going in front of them, so the list
    // shrinks to one entry.
    setenv(ZVN::PgTunnelLibrary::kPathVariable, "/opt/tunnel/libpgDllTunnel.so", 1);
    paths = ZVN::PgTunnelLibrary::searchPaths();
    EXPECT_EQ(paths, std::vector<std::string>{"/opt/tunnel/libpgDllTunnel.so"});
    {
        testsupport::LogCapture log;
        ZVN::PgTunnelLibrary lib;
        // Without an argument, load goes through searchPaths, and the failure record shows that
        // the path came from the variable.
        EXPECT_FALSE(lib.load());
        EXPECT_TRUE(log.contains("error", "/opt/tunnel/libpgDllTunnel.so"));
    }
    setenv(ZVN::PgTunnelLibrary::kPathVariable, ZV_PGTUNNEL_LIBRARY, 1);
    {
        ZVN::PgTunnelLibrary lib;
        EXPECT_TRUE(lib.load());
    }
    // The environment belongs to the whole process, so the variable is put back for the tests that
    // follow, including the case where it was not set.
    if (saved) {
        setenv(ZVN::PgTunnelLibrary::kPathVariable, savedText.c_str(), 1);
    } else {
        unsetenv(ZVN::PgTunnelLibrary::kPathVariable);
    }
}

class PgTunnelLibraryStart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_lib.load(ZV_PGTUNNEL_LIBRARY));
        ASSERT_TRUE(m_standIn.ok());
        // Stopping comes before the reset and the clearing of the log, so a tunnel left running by
        // an earlier test cannot add events to the fresh log.
        m_lib.stop();
        m_standIn.reset();
        PgTunnelEventLog::instance().setHandler(nullptr);
        PgTunnelEventLog::instance().clear();
    }
    void TearDown() override {
        m_lib.stop();
        m_standIn.reset();
    }

    // The values are given by position. The first becomes Home, the second SvrAddr, the third
    // SvrName, the fourth Addr and the fifth Domain, so swapping two of them still builds a text
    // but breaks the item checks below.
    static std::string config() {
        return ZVN::buildTunnelConfig(ZVN::PG_MODE_CLIENT, {"/var/log/zv", "198.51.100.1:7781", "svr.example",
                                                            "203.0.113.7:443", "relay.example.net"});
    }

    ZVN::PgTunnelLibrary m_lib;
    testsupport::PgTunnelStandIn m_standIn{ZV_PGTUNNEL_LIBRARY};
};

TEST_F(PgTunnelLibraryStart, StartsWithTheConfigurationAndTheDeviceId) {
    testsupport::LogCapture log;
    ASSERT_TRUE(m_lib.start(&PgTunnelEventLog::onEvent, config(), "ZV-6f1c"));
    const std::string cfg = m_standIn.lastCfg();
    for (const char *item : {"(Home){/var/log/zv}", "(SvrAddr){198.51.100.1:7781}", "(Addr){203.0.113.7:443}",
                             "(SvrName){svr.example}", "(Domain){relay.example.net}"}) {
        EXPECT_NE(cfg.find(item), std::string::npos) << item;
    }
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // Text from the system information may follow the device id.
    EXPECT_EQ(m_standIn.lastSysInfo().rfind("(DevID){ZV-6f1c}", 0), 0u);
    // The domain setting is masked in the record.
    EXPECT_TRUE(log.contains("info", "PgHttpProxyService cfg:" + ZVN::ReplaceConfig(config(), "Domain", "***")));
    // The whole captured log is searched, so the domain may not slip out through some other record
    // either.
    EXPECT_EQ(log.lines().find("relay.example.net"), std::string::npos);
    EXPECT_TRUE(log.contains("info", "pgTunnelStart true sysInfo=(DevID){ZV-6f1c}"));
    EXPECT_TRUE(log.contains("warning", "PG Version: pgTunnel stand-in"));
    // The login event is waited for, because it need not have arrived when start returns.
    EXPECT_TRUE(PgTunnelEventLog::instance().waitForCount(PG_TUNNEL_EVENT_LOGIN, 1));
    EXPECT_EQ(m_standIn.callCount("pgTunnelEventProcSet"), 1u);
}

TEST_F(PgTunnelLibraryStart, FailingSystemInformationLeavesOnlyTheDeviceId) {
    testsupport::LogCapture log;
    // The forced code 9 applies to one call only, which is the one start makes.
    m_standIn.forceResult("pgTunnelSysInfo", 9, 1);
    ASSERT_TRUE(m_lib.start(&PgTunnelEventLog::onEvent, config(), "ZV-6f1c"));
    // Comparing the full text shows that nothing follows the device id when the call fails, while
    // start itself still succeeds.
    EXPECT_EQ(m_standIn.lastSysInfo(), "(DevID){ZV-6f1c}");
    EXPECT_TRUE(log.contains("error", "pgTunnelSysInfo: iErr=9 szSysInfo="));
}

TEST_F(PgTunnelLibraryStart, FailuresStopTheStartUp) {
    {
        // No template: the callback is registered, nothing is configured.
        testsupport::LogCapture log;
        EXPECT_FALSE(m_lib.start(&PgTunnelEventLog::onEvent, "", "ZV-1"));
        EXPECT_EQ(m_standIn.callCount("pgTunnelEventProcSet"), 1u);
        EXPECT_EQ(m_standIn.callCount("pgTunnelSetCfgParam"), 0u);
    }
    {
        testsupport::LogCapture log;
        m_standIn.forceResult("pgTunnelSetCfgParam", 7, 1);
        EXPECT_FALSE(m_lib.start(&PgTunnelEventLog::onEvent, config(), "ZV-1"));
        EXPECT_TRUE(log.contains("error", "pgTunnelSetCfgParam: iErr=7 cfg=(Home){/var/log/zv}"));
        // Still zero after two cases, so neither the empty template nor the refused configuration
        // got as far as starting.
        EXPECT_EQ(m_standIn.callCount("pgTunnelStart"), 0u);
    }
    {
        testsupport::LogCapture log;
        m_standIn.forceResult("pgTunnelStart", 4, 1);
        EXPECT_FALSE(m_lib.start(&PgTunnelEventLog::onEvent, config(), "ZV-1"));
        EXPECT_TRUE(log.contains("error", "pgTunnelStart 失败 ret:4 sysInfo=(DevID){ZV-1}"));
        // The version is recorded even when the start fails.
        EXPECT_TRUE(log.contains("warning", "PG Version: "));
    }
    {
        testsupport::LogCapture log;
        // Brackets delimit the items, so this id would close (DevID){...} early and open another
        // item. It is refused, and the record gives the item's name but not the value.
        EXPECT_FALSE(m_lib.start(&PgTunnelEventLog::onEvent, config(), "ZV-}(x"));
        EXPECT_TRUE(log.contains("error", "the value of DevID holds a bracket"));
        EXPECT_EQ(log.lines().find("ZV-}(x"), std::string::npos);
    }
    // Once the faults are gone, the same call starts it.
    EXPECT_TRUE(m_lib.start(&PgTunnelEventLog::onEvent, config(), "ZV-1"));
}

} // namespace
