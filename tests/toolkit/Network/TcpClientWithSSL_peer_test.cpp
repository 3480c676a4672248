// The TLS client against nginx and the openssl tool, and a TLS session on the
// toolkit's server against openssl s_client, all with a test CA.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Network/SSLBox.h"
#include "Network/SSLInitor.h"
#include "Network/TcpClient.h"
#include "Network/TcpServer.h"
#include "NginxServer.h"
#include "TcpTestPeers.h"
#include "TestCA.h"
#include "TestSupport.h"

using namespace toolkit;
using tcptest::TestClient;
using testsupport::ChildProcess;
using testsupport::NginxServer;
using testsupport::TestCA;
using testsupport::waitFor;

namespace {

using SslClient = TcpClientWithSSL<TestClient>;

// Checks certificate choice, name checks and protocol limits with one side of each TLS connection
// under test. TlsPeerTest owns the CA and the helpers: a case issues a certificate, starts a peer,
// connects and then reads the results from client->rec. The nginx cases use fetch, which sends
// this request; "Connection: close" makes nginx end the connection, and that end is what fetch
// waits for. The server cases run TlsEchoSession behind a TcpServer, so text that comes back has
// been through TLS in both directions. Certificates and trust go into the SSL_Initor singleton,
// which outlives a single test.
const char *kRequest = "GET /info HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";

class TlsPeerTest : public ::testing::Test {
protected:
    // Runs once per suite. The CA has to be trusted before a client connects, or even the matching
    // certificates would fail verification.
    static void SetUpTestSuite() {
        ca = new TestCA("TCP Test CA");
        ASSERT_TRUE(SSL_Initor::Instance().trustCertificate(ca->caCert(), false));
    }
    // Resetting the pointer matters because the derived suites share this static member, and each
    // suite creates a CA of its own.
    static void TearDownTestSuite() {
        delete ca;
        ca = nullptr;
    }
    void SetUp() override {
        // A missing tool fails the test instead of skipping it.
        ASSERT_TRUE(testsupport::haveTool("openssl", "openssl"));
        ASSERT_TRUE(NginxServer::available());
    }

    // nginx answering /info with the negotiated protocol and the SNI name.
    static std::unique_ptr<NginxServer> nginx(const TestCA::Cert &cert, const std::string &protocols) {
        NginxServer::Options o;
        o.certChain = cert.chain;
        o.key = cert.key;
        o.protocols = protocols;
        // The escaped quotes belong to the nginx configuration. For TLS 1.3 and the name localhost
        // the body becomes "TLSv1.3 [localhost]"; without SNI the brackets stay empty.
        o.serverExtra = "    location = /info { return 200 \"$ssl_protocol [$ssl_server_name]\"; }\n";
        return std::make_unique<NginxServer>(o);
    }

    // Connects, sends the request, and waits until the connection ends.
    static SslClient::Ptr fetch(const std::string &host, int port) {
        auto client = tcptest::connectClient<SslClient>(host, static_cast<uint16_t>(port), kRequest);
        // A SockException converts to true when it holds an error, so the wait ends either with
        // the one error of an established connection or with a failed connect. A time-out is only
        // an EXPECT, so the client is still returned and callers must check the counts themselves.
        EXPECT_TRUE(waitFor([&] { return client->rec->errorCount() == 1 || client->rec->connect(); }))
            << client->rec->text();
        return client;
    }

    static std::string body(const std::string &response) {
        // Skips the four bytes of the blank line that ends the headers: in "HTTP/1.1 200
        // OK\r\n\r\nab" the match is at 15, so the body starts at 19. Without a blank line the
        // result is empty.
        auto pos = response.find("\r\n\r\n");
        return pos == std::string::npos ? "" : response.substr(pos + 4);
    }

    static TestCA *ca;
};

TestCA *TlsPeerTest::ca = nullptr;

// One row of the nginx table. The rows are filled by position, so the field order matters, and
// each row sets either body or errorHas and leaves the other null.
struct NginxCase {
    const char *name;
    const char *protocols;
    // Both the address to connect to and the name or IP address that the certificate has to match.
    const char *host;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    const char *body;     // expected answer; null: refused
    const char *errorHas; // part of the TLS error text when refused
};

class TlsNginxTest : public TlsPeerTest, public ::testing::WithParamInterface<NginxCase> {};

TEST_P(TlsNginxTest, HttpsRequest) {
    const auto &c = GetParam();
    // The certificate takes its name from the first DNS entry; "ip-only" stands in when a row
    // lists none.
    auto server = nginx(ca->issue(c.dns.empty() ? "ip-only" : c.dns[0], c.dns, c.ips), c.protocols);
    auto client = fetch(c.host, server->port());
    // The connect result covers TCP only. A certificate that is refused later still gives a
    // successful connect here, and the failure arrives through the error record.
    ASSERT_EQ(client->rec->connectCount(), 1u);
    EXPECT_FALSE(client->rec->connect()) << client->rec->connect().what();
    ASSERT_EQ(client->rec->errorCount(), 1u);
    auto err = client->rec->error();
    if (c.body) {
        EXPECT_EQ(err.getErrCode(), Err_eof) << err.what();
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(client->rec->text().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << client->rec->text();
        EXPECT_EQ(body(client->rec->text()), c.body);
    } else {
        // Refused during the handshake: an error with the TLS text, no data.
        EXPECT_EQ(err.getErrCode(), Err_other) << err.what();
        EXPECT_NE(std::string(err.what()).find(c.errorHas), std::string::npos) << err.what();
        EXPECT_TRUE(client->rec->text().empty()) << client->rec->text();
    }
    tcptest::release(client);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsNginxTest,
    ::testing::Values(
        NginxCase{
            "TLS13", "TLSv1.3", "localhost", {"localhost"}, {"127.0.0.1"}, "TLSv1.3 [localhost]", nullptr},
        NginxCase{
            "TLS12", "TLSv1.2", "localhost", {"localhost"}, {"127.0.0.1"}, "TLSv1.2 [localhost]", nullptr},
        // No SNI for an address; the certificate is checked against it.
        NginxCase{
            "IpLiteral", "TLSv1.2 TLSv1.3", "127.0.0.1", {"localhost"}, {"127.0.0.1"}, "TLSv1.3 []", nullptr},
        NginxCase{"AnotherName",
                  "TLSv1.2 TLSv1.3",
                  "localhost",
                  {"other.tcp.test"},
                  {"127.0.0.1"},
                  nullptr,
                  "Hostname mismatch"},
        NginxCase{"AnotherIp",
                  "TLSv1.2 TLSv1.3",
                  "127.0.0.1",
                  {"localhost"},
                  {"127.0.0.2"},
                  nullptr,
                  "IP address mismatch"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TlsPeerTest, Tls11OnlyServerIsRefused) {
    // Covers both the name and the address, so a failure cannot come from the certificate's names.
    auto cert = ca->issue("localhost", {"localhost"}, {"127.0.0.1"});
    int port = testsupport::freePort();
    // Security level 0 lets the openssl tool still negotiate TLS 1.1, which its higher levels may
    // rule out by themselves.
    ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                         cert.cert, "-key", cert.key, "-www", "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
                        ca->dir() + "/s_server-tls11.log");
    // Connecting before the tool listens would be refused by TCP and never reach the protocol
    // check.
    ASSERT_TRUE(server.waitForLog("ACCEPT")) << server.log();
    auto client = fetch("127.0.0.1", port);
    ASSERT_EQ(client->rec->errorCount(), 1u);
    auto err = client->rec->error();
    EXPECT_EQ(err.getErrCode(), Err_other);
    std::string text = err.what();
    // The wording depends on which side finds the version mismatch, so either text will do.
    EXPECT_TRUE(text.find("PROTOCOL_VERSION") != std::string::npos ||
                text.find("UNSUPPORTED_PROTOCOL") != std::string::npos)
        << text;
    EXPECT_TRUE(client->rec->text().empty());
    tcptest::release(client);
}

// --- TLS sessions on the toolkit's server ---

// Echoes the decrypted bytes back through TLS.
class TlsEchoSession : public Session {
public:
    // Wires the engine to the socket: onRecv feeds it encrypted bytes, decrypted data goes back in
    // through onSend, and the encrypted result leaves through SocketHelper::send. The callbacks
    // capture plain this because the session owns the box; a shared pointer to the session would
    // form a cycle.
    explicit TlsEchoSession(const Socket::Ptr &sock) : Session(sock), m_box(std::make_shared<SSL_Box>(true)) {
        m_box->setOnEncData([this](const Buffer::Ptr &buf) { SocketHelper::send(buf); });
        m_box->setOnDecData([this](const Buffer::Ptr &buf) {
            // The echo gets a buffer of its own, so it does not depend on the one the engine
            // passed in.
            auto copy = BufferRaw::create();
            copy->assign(buf->data(), buf->size());
            m_box->onSend(copy);
        });
        m_box->setOnError([this](const std::string &err) { shutdown(SockException(Err_other, err)); });
    }
    void onRecv(const Buffer::Ptr &buf) override { m_box->onRecv(buf); }
    void onError(const SockException &) override {}
    void onManager() override {}

private:
    std::shared_ptr<SSL_Box> m_box;
};

// Runs one server with two certificates, so that the requested name decides which of them is
// presented.
class TlsServerTest : public TlsPeerTest {
protected:
    void SetUp() override {
        TlsPeerTest::SetUp();
        for (const char *name : {"a.tcp.test", "b.tcp.test"}) {
            // The final false loads the certificate without making it the default, unlike the one
            // in CertificateOfAnotherNameIsRefused.
            ASSERT_TRUE(
                SSL_Initor::Instance().loadCertificate(ca->issue(name, {name}).both, true, "", true, false));
        }
        server = std::make_shared<TcpServer>(EventPollerPool::Instance().getPoller());
        // Port 0 lets the kernel choose a free port; the tests ask getPort for it.
        server->start<TlsEchoSession>(0, "127.0.0.1");
    }
    void TearDown() override { tcptest::release(server); }

    TcpServer::Ptr server;
};

TEST_F(TlsServerTest, ServerNameOfOpensslClientPicksTheCertificate) {
    // Two names against the same server: one that presented a fixed certificate would fail for one
    // of them.
    for (const char *name : {"a.tcp.test", "b.tcp.test"}) {
        // With -verify_return_error a failed check ends the handshake, so the exit status counts.
        // Input from /dev/null ends the client after the handshake, and 2>&1 collects its messages
        // from both streams.
        std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(server->getPort()) +
                          " -CAfile " + ca->caCert() + " -verify_return_error -brief -servername " + name +
                          " -verify_hostname " + name + " </dev/null 2>&1";
        auto result = testsupport::run(cmd);
        EXPECT_EQ(result.status, 0) << name << ": " << result.output;
        EXPECT_NE(result.output.find("Verification: OK"), std::string::npos) << name << ": " << result.output;
        EXPECT_NE(result.output.find(std::string("CN = ") + name), std::string::npos)
            << name << ": " << result.output;
    }
}

TEST_F(TlsServerTest, ThroughAProxyTheServerNameIsTheTarget) {
    for (const char *name : {"a.tcp.test", "b.tcp.test"}) {
        SCOPED_TRACE(name);
        auto client = std::make_shared<SslClient>();
        client->sendOnConnect = std::string("hello ") + name;
        // The TCP connection goes to the "proxy" (here the server itself);
        // the certificate must name the target.
        tcptest::onPoller(client,
                          [&] { client->startConnectWithProxy(name, "127.0.0.1", server->getPort(), 5); });
        // An error also ends the wait, so a failed handshake shows at once with its text instead
        // of as a time-out.
        ASSERT_TRUE(waitFor(
            [&] { return client->rec->text() == client->sendOnConnect || client->rec->errorCount(); }));
        EXPECT_EQ(client->rec->text(), client->sendOnConnect) << client->rec->error().what();
        tcptest::release(client);
    }
}

TEST_F(TlsServerTest, CertificateOfAnotherNameIsRefused) {
    // The final true makes this the default certificate, the one presented when no loaded name
    // matches.
    ASSERT_TRUE(SSL_Initor::Instance().loadCertificate(ca->issue("dflt.tcp.test", {"dflt.tcp.test"}).both,
                                                       true, "", true, true));
    auto client = std::make_shared<SslClient>();
    client->sendOnConnect = "hello";
    // The server has no certificate for this name: it presents its default,
    // issued for another one.
    tcptest::onPoller(
        client, [&] { client->startConnectWithProxy("c.tcp.test", "127.0.0.1", server->getPort(), 5); });
    ASSERT_TRUE(waitFor([&] { return client->rec->errorCount() == 1; }));
    EXPECT_EQ(client->rec->error().getErrCode(), Err_other);
    EXPECT_NE(std::string(client->rec->error().what()).find("Hostname mismatch"), std::string::npos)
        << client->rec->error().what();
    // The session would echo "hello" if it ever got it, so empty text shows that no data made the
    // round trip.
    EXPECT_TRUE(client->rec->text().empty());
    tcptest::release(client);
}

} // namespace
