// The TLS engine against the openssl tool as the peer, over plain loopback
// sockets driven by the test itself (blocking, with poll deadlines).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "Network/SSLBox.h"
#include "Network/SSLInitor.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "TlsPair.h"

using testsupport::ChildProcess;
using testsupport::TestCA;
using tlstest::makeBuf;
using toolkit::SSL_Box;
using toolkit::SSL_Initor;

namespace {

// The limit for each single wait, not for a whole connection: every arrival of data starts it
// anew.
constexpr int kPollMs = 10000;

// Closes its descriptor once, hence no copies. A negative value, as from a failed connectTo, is
// left alone.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Port 0 is allowed for bind and lets the kernel pick a free one.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Repeats after partial writes. MSG_NOSIGNAL turns a write to a closed peer into an error return,
// where SIGPIPE would end the whole test program. On an error it just stops; the tests judge by
// what drive collects.
void sendAll(int fd, const char *data, size_t size) {
    while (size) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// errors is counted apart from the text so that a test can demand exactly one report for a failed
// connection.
struct Outcome {
    std::string plain;
    std::string error;
    int errors = 0;
};

// Pumps one connection between the socket and the engine until the peer
// closes, the engine fails, endText has arrived, or nothing arrives for kPollMs.
void drive(int fd, SSL_Box &box, Outcome &out, const std::string &request, const std::string &endText = "") {
    box.setOnEncData([fd](const toolkit::Buffer::Ptr &b) { sendAll(fd, b->data(), b->size()); });
    box.setOnDecData([&out](const toolkit::Buffer::Ptr &b) { out.plain.append(b->data(), b->size()); });
    box.setOnError([&out](const std::string &e) {
        out.error = e;
        ++out.errors;
    });
    // A TLS client speaks first, so this call has to get the handshake going before the peer has
    // sent anything. The server side passes an empty request and waits for the client.
    if (!request.empty()) {
        box.onSend(makeBuf(request));
    }
    char buf[16384];
    // endText is for peers that leave the connection open after their answer; without it the loop
    // would run into the poll deadline.
    while (out.errors == 0 && (endText.empty() || out.plain.find(endText) == std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) {
            ADD_FAILURE() << "no data from the peer within " << kPollMs << " ms; got: " << out.plain.size()
                          << " bytes: " << out.plain.substr(0, 300);
            return;
        }
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            // A close by the peer is a normal end and adds no failure, unlike the timeout above.
            return;
        }
        box.onRecv(makeBuf(std::string(buf, static_cast<size_t>(n))));
    }
}

// One certificate authority serves a whole suite, as its certificate has to be trusted in
// SSL_Initor, which is shared by the process. GoogleTest runs the suite set-up separately for the
// derived parameterised suite, so that one gets an authority of its own.
class SSLBoxPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca = new TestCA("Peer Test CA");
        ASSERT_TRUE(SSL_Initor::Instance().trustCertificate(ca->caCert(), false));
    }
    static void TearDownTestSuite() {
        delete ca;
        ca = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(testsupport::haveTool("openssl", "openssl")); }

    static TestCA *ca;
};

TestCA *SSLBoxPeerTest::ca = nullptr;

// --- client engine against openssl s_server ---

struct ServerCase {
    const char *name;
    std::vector<std::string> versionArgs;
    const char *protocol; // expected in the server's status page; null: refused
};

class SSLBoxServerVersionTest : public SSLBoxPeerTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(SSLBoxServerVersionTest, ClientAgainstOpensslServer) {
    const auto &c = GetParam();
    auto cert = ca->issue("server.peer.test", {"server.peer.test"});
    int port = testsupport::freePort();
    // -www makes s_server answer a GET with a status page that names the negotiated protocol, so
    // the version is confirmed by the peer and not by the engine under test.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   cert.cert,  "-key",    cert.key,
                                     "-www"};
    argv.insert(argv.end(), c.versionArgs.begin(), c.versionArgs.end());
    ChildProcess server(argv, ca->dir() + "/s_server-" + c.name + ".log");
    // The log line means that the server is listening; a connect before that would be refused.
    ASSERT_TRUE(server.waitForLog("ACCEPT")) << server.log();

    Fd fd(connectTo(port));
    ASSERT_GE(fd.fd, 0);
    SSL_Box box(false);
    ASSERT_TRUE(box.setHost("server.peer.test"));
    Outcome out;
    // The status page of s_server ends the body; the server keeps the connection.
    drive(fd.fd, box, out, "GET / HTTP/1.0\r\n\r\n", "</HTML>");

    if (c.protocol) {
        EXPECT_EQ(out.errors, 0) << out.error;
        EXPECT_EQ(out.plain.find("HTTP/1.0 200 ok"), 0u) << out.plain.substr(0, 200);
        EXPECT_NE(out.plain.find(c.protocol), std::string::npos) << out.plain;
    } else {
        // The refusal must be reported once, and no plain text may get through before it.
        EXPECT_EQ(out.errors, 1);
        EXPECT_TRUE(out.error.find("PROTOCOL_VERSION") != std::string::npos ||
                    out.error.find("UNSUPPORTED_PROTOCOL") != std::string::npos)
            << out.error;
        EXPECT_TRUE(out.plain.empty());
    }
}

// The TLS 1.1 case lowers the security level because recent OpenSSL does not offer that version at
// the default one. The handshake then fails over the version and not over a missing cipher.
INSTANTIATE_TEST_SUITE_P(
    Versions, SSLBoxServerVersionTest,
    ::testing::Values(ServerCase{"TLS13", {"-tls1_3"}, "New, TLSv1.3, Cipher is"},
                      ServerCase{"TLS12", {"-tls1_2"}, "New, TLSv1.2, Cipher is"},
                      ServerCase{"TLS11only", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The certificate comes from the trusted authority, so the name is the only thing left to object
// to. No endText is given: the engine's error is what ends drive.
TEST_F(SSLBoxPeerTest, ClientRefusesOpensslServerWithAnotherName) {
    auto cert = ca->issue("elsewhere.peer.test", {"elsewhere.peer.test"});
    int port = testsupport::freePort();
    ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                         cert.cert, "-key", cert.key, "-www"},
                        ca->dir() + "/s_server-name.log");
    ASSERT_TRUE(server.waitForLog("ACCEPT")) << server.log();
    Fd fd(connectTo(port));
    ASSERT_GE(fd.fd, 0);
    SSL_Box box(false);
    ASSERT_TRUE(box.setHost("wanted.peer.test"));
    Outcome out;
    drive(fd.fd, box, out, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(out.errors, 1);
    EXPECT_NE(out.error.find("Hostname mismatch"), std::string::npos) << out.error;
}

// --- server engine against openssl s_client ---

TEST_F(SSLBoxPeerTest, ServerNameOfOpensslClientPicksTheCertificate) {
    // The certificates go into the registry shared by the process. Only dflt.peer.test is loaded
    // with true as the last argument, and it is the one expected when the client's name is unknown
    // or absent.
    auto &reg = SSL_Initor::Instance();
    for (const char *name : {"a.peer.test", "b.peer.test"}) {
        ASSERT_TRUE(reg.loadCertificate(ca->issue(name, {name}).both, true, "", true, false));
    }
    ASSERT_TRUE(
        reg.loadCertificate(ca->issue("dflt.peer.test", {"dflt.peer.test"}).both, true, "", true, true));

    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    Fd listener(lfd);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr = loopback(0);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    // Reads back the port the kernel chose. The socket already listens, so a client may connect
    // before the server thread polls; the connection waits in the backlog.
    socklen_t len = sizeof(addr);
    ::getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len);
    int port = ntohs(addr.sin_port);

    struct Case {
        const char *sni; // null: none sent
        const char *presented;
    };
    // Upper-case letters in the second name check that the lookup ignores case, as host names do.
    for (Case c : {Case{"a.peer.test", "a.peer.test"}, Case{"B.PEER.test", "b.peer.test"},
                   Case{"unknown.peer.test", "dflt.peer.test"}, Case{nullptr, "dflt.peer.test"}}) {
        // Runs on its own thread because run() below blocks until s_client has exited, and
        // s_client needs a server that answers meanwhile.
        auto served = std::async(std::launch::async, [lfd] {
            Outcome out;
            pollfd p{lfd, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0) {
                out.error = "no connection";
                return out;
            }
            Fd conn(::accept(lfd, nullptr, nullptr));
            SSL_Box box(true);
            drive(conn.fd, box, out, "");
            return out;
        });
        // Input from /dev/null makes s_client close after the handshake, which also ends drive on
        // the server side. -verify_return_error turns a failed check into a failed exit status,
        // and 2>&1 is needed because run() captures standard output only.
        std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                          ca->caCert() + " -verify_return_error -brief" +
                          (c.sni ? std::string(" -servername ") + c.sni : std::string(" -noservername")) +
                          " -verify_hostname " + c.presented + " </dev/null 2>&1";
        auto result = testsupport::run(cmd);
        // Waits for the server thread, so its outcome is complete before the checks and the next
        // case finds the listener free.
        Outcome out = served.get();
        const char *label = c.sni ? c.sni : "(none)";
        EXPECT_EQ(result.status, 0) << label << ": " << result.output;
        EXPECT_NE(result.output.find("Verification: OK"), std::string::npos)
            << label << ": " << result.output;
        EXPECT_NE(result.output.find(std::string("CN = ") + c.presented), std::string::npos)
            << label << ": " << result.output;
        EXPECT_EQ(out.errors, 0) << label << ": " << out.error;
    }
}

} // namespace
