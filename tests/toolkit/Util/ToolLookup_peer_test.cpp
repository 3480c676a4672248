// The test support finds the peers' programs where Debian puts them, also
// for a user whose PATH has no /usr/sbin (nginx, stund and gtlsserver live
// there), and starts them by the path found.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using testsupport::toolPath;

// Debian's PATH for a user, for the length of one test.
class UserPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char *path = std::getenv("PATH")) {
            m_saved = path;
        }
        setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    }
    void TearDown() override {
        if (m_saved) {
            setenv("PATH", m_saved->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }

private:
    std::optional<std::string> m_saved;
};

TEST_F(UserPath, ServersInSbinAreFoundAndStartedByPath) {
    struct Case {
        const char *tool, *package, *flag, *says;
    };
    // Flags that print and end without serving.
    for (const Case &c : {Case{"nginx", "nginx-light", "-v", "nginx version"},
                          Case{"gtlsserver", "ngtcp2-server", "--help", "Usage:"},
                          Case{"stund", "stun-server", "--help", "Usage:"}}) {
        SCOPED_TRACE(c.tool);
        ASSERT_TRUE(testsupport::haveTool(c.tool, c.package));
        const std::string path = toolPath(c.tool);
        EXPECT_EQ(path.rfind("/", 0), 0u) << path;
        EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
        // The shell of run() and a child started by name find it too.
        EXPECT_EQ(testsupport::run(std::string("command -v ") + c.tool).output, path + "\n");
        testsupport::TempDir dir;
        testsupport::ChildProcess child({c.tool, c.flag}, dir.file("out.log"));
        EXPECT_TRUE(testsupport::waitFor([&] { return !child.running(); })) << child.log();
        EXPECT_NE(child.log().find(c.says), std::string::npos) << child.log();
    }
    EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/local/bin:/usr/bin:/bin")
        << "PATH itself is left alone";
}

TEST_F(UserPath, PathComesFirstAndAbsentToolsFailWithTheirPackage) {
    testsupport::TempDir dir;
    const std::string own = dir.file("nginx");
    testsupport::writeFile(own, "#!/bin/sh\nexit 0\n");
    ::chmod(own.c_str(), 0755);
    setenv("PATH", (dir.path() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    EXPECT_EQ(toolPath("nginx"), own);
    // A folder or a file without the execute bit is passed over.
    testsupport::writeFile(dir.file("stund"), "#!/bin/sh\n");
    ::mkdir(dir.file("gtlsserver").c_str(), 0755);
    EXPECT_NE(toolPath("stund"), dir.file("stund"));
    EXPECT_NE(toolPath("gtlsserver"), dir.file("gtlsserver"));
    EXPECT_EQ(toolPath("zv-no-such-tool"), "");
    EXPECT_NONFATAL_FAILURE(testsupport::haveTool("zv-no-such-tool", "zv-package"),
                            "apt-get install zv-package");
}

} // namespace
