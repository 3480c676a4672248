// The example file server as a user starts it: its arguments, and one file
// served with curl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "ChildProcess.h"
#include "TestSupport.h"

using testsupport::ChildProcess;
using testsupport::TempDir;

namespace {

// Runs the real server binary through a shell and judges it from outside by exit status, standard
// output and standard error. For the argument cases runServer waits for the program to end and
// returns the three as an Outcome, with HeldPort supplying a port that is already taken. The
// serving test instead keeps the server running as a child process, learns its port from the log
// and fetches a file with curl.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Standard error goes to a file so that it stays apart from the captured output. A server that
// starts when it should refuse is ended by timeout after 20 seconds, and the status of 124 then
// fails the caller's check. The arguments reach the shell unquoted, so one string can hold
// several.
Outcome runServer(const std::string &args) {
    TempDir tmp{"zvfsargs"};
    auto r = testsupport::run("timeout 20 " + std::string(ZV_HTTP_FILE_SERVER) + " " + args + " 2>" +
                              tmp.file("err"));
    return {r.status, r.output, testsupport::readFile(tmp.file("err"))};
}

// A listening socket on 127.0.0.1 that holds its port for the test.
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    HeldPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The port in addr is still zero here, so bind picks a free one and getsockname reads it
        // back. If any call fails, port stays 0, which the test asserts against.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
    }
    ~HeldPort() { ::close(fd); }
};

} // namespace

TEST(HttpFileServerExample, BadArgumentsEndWithOneLineAndStatusTwo) {
    TempDir root{"zvfsroot"};
    HeldPort held;
    ASSERT_NE(held.port, 0);
    struct Case {
        std::string args;
        const char *errHas;
    } cases[] = {
        {"", "usage: "},
        {root.path() + "/missing", "not a folder: "},
        {root.path() + "/file.txt", "not a folder: "},
        {root.path() + " abc", "bad port: abc"},
        {root.path() + " 70000", "bad port: 70000"},
        {root.path() + " -1", "unknown option: -1"},
        {root.path() + " 0 extra", "unexpected argument: extra"},
        {"--bogus", "unknown option: --bogus"},
        {root.path() + " " + std::to_string(held.port), "cannot listen on 127.0.0.1:"},
    };
    // Must exist before the loop, or the file.txt case would merely repeat the missing-path one.
    testsupport::writeFile(root.file("file.txt"), "x");
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        auto o = runServer(c.args);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
        EXPECT_TRUE(o.out.empty()) << o.out;
        if (c.args.empty()) {
            continue; // the usage text has several lines
        }
        // One line.
        ASSERT_FALSE(o.err.empty());
        // The first newline must also be the last character. Empty text would pass this by
        // wraparound, since npos equals 0 - 1, hence the assertion before it.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    }
}

TEST(HttpFileServerExample, HelpPrintsTheUsage) {
    for (const char *arg : {"--help", "-h"}) {
        auto o = runServer(arg);
        EXPECT_EQ(o.status, 0) << arg;
        EXPECT_NE(o.out.find("usage: "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("127.0.0.1"), std::string::npos) << o.out;
    }
}

TEST(HttpFileServerExample, ServesTheFolderOnThePortItPrints) {
    ASSERT_TRUE(testsupport::haveTool("curl", "curl"));
    TempDir root{"zvfsroot"};
    testsupport::writeFile(root.file("hello.txt"), "hello from the example\n");
    TempDir logs{"zvfslog"};
    ChildProcess server({ZV_HTTP_FILE_SERVER, root.path(), "0", "--single"}, logs.file("server.log"));
    ASSERT_TRUE(server.waitForLog("listening on")) << server.log();
    std::smatch m;
    // Kept in a named string because the match results point into it.
    std::string log = server.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"))) << log;
    auto r = testsupport::run("curl -sf http://127.0.0.1:" + m[1].str() + "/hello.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "hello from the example\n");
    server.stop();
}
