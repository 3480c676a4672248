// The TLS engine driven in memory: a client engine and a server engine
// exchange their cipher bytes directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/cipher.h>
#include <openssl/err.h>

#include "Network/SSLBox.h"
#include "Network/SSLInitor.h"
#include "TestCA.h"
#include "TlsPair.h"

using testsupport::TestCA;
using tlstest::makeBuf;
using tlstest::TlsPair;
using toolkit::SSL_Box;
using toolkit::SSL_Initor;

namespace {

class SSLBoxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca = new TestCA();
        ASSERT_TRUE(SSL_Initor::Instance().trustCertificate(ca->caCert(), false));
    }
    static void TearDownTestSuite() {
        delete ca;
        ca = nullptr;
    }

    // Issues a certificate and registers it for the server role under its CN.
    static TestCA::Cert serve(const std::string &cn, const std::vector<std::string> &dns,
                              const std::vector<std::string> &ips = {}, bool isDefault = false) {
        auto cert = ca->issue(cn, dns, ips);
        EXPECT_TRUE(SSL_Initor::Instance().loadCertificate(cert.both, true, "", true, isDefault));
        return cert;
    }

    // Handshake of a fresh pair, the client asking for host (none when null).
    static std::unique_ptr<TlsPair> connect(const char *host) {
        auto p = std::make_unique<TlsPair>();
        if (host) {
            EXPECT_TRUE(p->client().box->setHost(host));
        }
        p->client().box->onSend(makeBuf("ping"));
        p->pump();
        return p;
    }

    static TestCA *ca;
};

TestCA *SSLBoxTest::ca = nullptr;

// --- handshake and data, TLS 1.3 and TLS 1.2 ---

class SSLBoxVersionTest : public SSLBoxTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(SSLBoxVersionTest, DataBeforeHandshakeIsWrittenAfterItInOrder) {
    serve("echo.test", {"echo.test"});
    tlstest::ClientMaxVersion cap(GetParam());
    TlsPair p;
    ASSERT_TRUE(p.client().box->setHost("echo.test"));
    p.client().box->onSend(makeBuf("hello "));
    p.client().box->onSend(makeBuf("world"));
    EXPECT_EQ(p.client().box->getSendCacheSize(), 2u);
    p.pump();
    EXPECT_EQ(p.client().box->getSendCacheSize(), 0u);
    EXPECT_EQ(p.server().plain, "hello world");

    p.server().box->onSend(makeBuf("pong"));
    p.pump();
    EXPECT_EQ(p.client().plain, "pong");
    EXPECT_EQ(p.client().errors, 0) << p.client().error;
    EXPECT_EQ(p.server().errors, 0) << p.server().error;

    uint16_t suite = p.serverHelloCipher();
    ASSERT_NE(suite, 0);
    if (GetParam() == TLS1_2_VERSION) {
        EXPECT_NE(suite >> 8, 0x13) << std::hex << suite;
    } else {
        EXPECT_EQ(suite >> 8, 0x13) << std::hex << suite;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, SSLBoxVersionTest, ::testing::Values(TLS1_3_VERSION, TLS1_2_VERSION),
                         [](const auto &info) { return info.param == TLS1_2_VERSION ? "TLS12" : "TLS13"; });

TEST_F(SSLBoxTest, ClientIsSilentUntilFirstSendAndEmptyBuffersDoNothing) {
    TlsPair p;
    p.client().box->onSend(makeBuf(""));
    p.client().box->onSend(nullptr);
    p.client().box->onRecv(makeBuf(""));
    p.client().box->flush();
    p.server().box->onRecv(makeBuf(""));
    EXPECT_TRUE(p.client().cipherOut.empty());
    EXPECT_TRUE(p.server().cipherOut.empty());

    p.client().box->onSend(makeBuf("x"));
    ASSERT_FALSE(p.client().cipherOut.empty());
    EXPECT_EQ(uint8_t(p.client().cipherOut[0]), 0x16); // a handshake record: the client hello
}

TEST_F(SSLBoxTest, LargeStreamsArriveInChunksBelowTheBufferSize) {
    serve("bulk.test", {"bulk.test"});
    TlsPair p;
    ASSERT_TRUE(p.client().box->setHost("bulk.test"));
    std::string up(200000, '\0'), down(150001, '\0');
    for (size_t i = 0; i < up.size(); ++i) {
        up[i] = char(i * 7 + i / 251);
    }
    for (size_t i = 0; i < down.size(); ++i) {
        down[i] = char(i * 13 + 1);
    }
    p.client().box->onSend(makeBuf(up));
    p.pump();
    p.server().box->onSend(makeBuf(down));
    p.pump();
    ASSERT_EQ(p.server().plain.size(), up.size());
    EXPECT_TRUE(p.server().plain == up);
    ASSERT_EQ(p.client().plain.size(), down.size());
    EXPECT_TRUE(p.client().plain == down);
    for (auto *side : {&p.server(), &p.client()}) {
        EXPECT_GT(side->plainChunks.size(), 4u);
        for (size_t n : side->plainChunks) {
            EXPECT_LE(n, 32767u);
        }
    }
}

// The owner's data callback may run other BoringSSL calls that fail and
// leave their error on this thread's queue (a refused AES-GCM text, say):
// that error is the owner's, not the session's.
TEST_F(SSLBoxTest, ErrorsLeftByTheDataCallbackAreNotTheSessions) {
    serve("queue.test", {"queue.test"});
    TlsPair p;
    ASSERT_TRUE(p.client().box->setHost("queue.test"));
    std::string received;
    p.client().box->setOnDecData([&](const toolkit::Buffer::Ptr &b) {
        received.append(b->data(), b->size());
        OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    });
    p.client().box->onSend(makeBuf("ping"));
    p.pump();
    for (const char *reply : {"one", "two"}) {
        p.server().box->onSend(makeBuf(reply));
        p.pump();
    }
    ERR_clear_error();
    EXPECT_EQ(received, "onetwo");
    EXPECT_EQ(p.client().errors, 0) << p.client().error;
}

// --- certificate checks ---

struct RefusalCase {
    const char *name;
    const char *cn;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    const char *host;
    const char *expected; // verification error text; null: accepted
};

class SSLBoxCertificateTest : public SSLBoxTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SSLBoxCertificateTest, ServerCertificateMustNameTheTarget) {
    const auto &c = GetParam();
    // Default as well: a client asking for an address sends no SNI.
    serve(c.cn, c.dns, c.ips, true);
    auto p = connect(c.host);
    if (!c.expected) {
        EXPECT_EQ(p->client().errors, 0) << p->client().error;
        EXPECT_EQ(p->server().plain, "ping");
        return;
    }
    // Refused during the handshake itself, with the library's texts.
    EXPECT_EQ(p->client().errors, 1);
    EXPECT_NE(p->client().error.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << p->client().error;
    EXPECT_NE(p->client().error.find(c.expected), std::string::npos) << p->client().error;
    EXPECT_TRUE(p->server().plain.empty());
    // The client's alert reached the server, which fails as well.
    EXPECT_EQ(p->server().errors, 1);
    EXPECT_FALSE(p->server().error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, SSLBoxCertificateTest,
    ::testing::Values(
        RefusalCase{"OtherName", "victim.test", {"other.test"}, {}, "victim.test", "Hostname mismatch"},
        RefusalCase{"OtherIp", "ip2.test", {}, {"127.0.0.2"}, "127.0.0.1", "IP address mismatch"},
        RefusalCase{"NameForIp", "ipname.test", {"127.0.0.1"}, {}, "127.0.0.1", "IP address mismatch"},
        RefusalCase{"MatchingIp", "ip1.test", {}, {"127.0.0.1"}, "127.0.0.1", nullptr},
        RefusalCase{"MatchingName", "good.test", {"good.test"}, {}, "GOOD.test", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SSLBoxTest, CertificateOfUntrustedIssuerIsRefused) {
    TestCA stranger("Stranger CA");
    auto cert = stranger.issue("stranger.test", {"stranger.test"});
    ASSERT_TRUE(SSL_Initor::Instance().loadCertificate(cert.both, true, "", true, false));
    auto p = connect("stranger.test");
    EXPECT_EQ(p->client().errors, 1);
    EXPECT_NE(p->client().error.find("self signed certificate in certificate chain"), std::string::npos)
        << p->client().error;
}

TEST_F(SSLBoxTest, OnlyTheClientSettingAcceptsInvalidCertificates) {
    serve("policy.test", {"elsewhere.test"});
    struct Step {
        bool ignore;
        bool serverRole;
        bool accepted;
    };
    for (Step s : {Step{false, false, false}, Step{true, true, false}, Step{true, false, true}}) {
        SSL_Initor::Instance().ignoreInvalidCertificate(s.ignore, s.serverRole);
        auto p = connect("policy.test");
        SSL_Initor::Instance().ignoreInvalidCertificate(false, s.serverRole);
        EXPECT_EQ(p->client().errors == 0, s.accepted)
            << "ignore " << s.ignore << " server role " << s.serverRole << ": " << p->client().error;
        EXPECT_EQ(p->server().plain == "ping", s.accepted);
    }
}

// --- server-side SNI ---

TEST_F(SSLBoxTest, ServerNamePicksTheCertificate) {
    serve("a.sni.test", {"a.sni.test"});
    serve("b.sni.test", {"b.sni.test"});
    serve("*.wild.sni.test", {"*.wild.sni.test"});
    // Registered as default: the certificate for unknown names; it does not
    // name a or b, so a verified handshake for them proves their own one.
    serve("default.sni.test", {"default.sni.test", "unknown.sni.test"}, {}, true);

    for (const char *host :
         {"a.sni.test", "B.Sni.Test", "x.wild.sni.test", "Y.WILD.sni.test", "unknown.sni.test"}) {
        auto p = connect(host);
        EXPECT_EQ(p->client().errors, 0) << host << ": " << p->client().error;
        EXPECT_EQ(p->server().plain, "ping") << host;
    }
    // Without SNI the default certificate is presented (checked as a chain only).
    auto p = connect(nullptr);
    EXPECT_EQ(p->client().errors, 0) << p->client().error;

    auto &reg = SSL_Initor::Instance();
    EXPECT_NE(reg.getSSLCtx_l("A.SNI.TEST", true), nullptr);
    EXPECT_EQ(reg.getSSLCtx_l("A.SNI.TEST", true), reg.getSSLCtx_l("a.sni.test", true));
    EXPECT_EQ(reg.getSSLCtx_l("a.sni.test", false), nullptr);
    EXPECT_EQ(reg.getSSLCtx_l("", true), reg.getSSLCtx_l("default.sni.test", true));
    EXPECT_NE(reg.findWildcardContext("deep.x.wild.sni.test", true), nullptr);
    EXPECT_EQ(reg.findWildcardContext("wild.sni.test", true), nullptr);
    EXPECT_EQ(reg.findWildcardContext("x.wild.sni.test.evil", true), nullptr);
    EXPECT_EQ(reg.findWildcardContext("x.wild.sni.test", false), nullptr);
}

// Runs in a fresh process: the registry must hold no certificate at all.
TEST(SSLBoxNoCertificateDeathTest, ServerWithoutCertificateFailsTheHandshake) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TlsPair p;
            p.client().box->onSend(makeBuf("x"));
            p.pump();
            // The library sends no alert for this; the server's owner closes.
            bool refused = p.server().errors == 1 &&
                           p.server().error.find("NO_CERTIFICATE_SET") != std::string::npos &&
                           p.server().plain.empty() && p.client().plain.empty();
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs in a fresh process: the default trust locations are read when the
// registry is made, so SSL_CERT_FILE must be set before its first use.
TEST(SSLBoxDefaultTrustDeathTest, CertificateFileOfTheEnvironmentIsTrusted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The child leaves through _Exit: the CA (a folder with private
            // keys) must be gone before that.
            bool trusted = [] {
                TestCA envCa("Env CA");
                auto cert = envCa.issue("env.trust.test", {"env.trust.test"});
                setenv("SSL_CERT_FILE", envCa.caCert().c_str(), 1);
                bool loaded = SSL_Initor::Instance().loadCertificate(cert.both, true, "", true, false);
                TlsPair p;
                p.client().box->setHost("env.trust.test");
                p.client().box->onSend(makeBuf("x"));
                p.pump();
                return loaded && p.client().errors == 0 && p.server().plain == "x";
            }();
            std::_Exit(trusted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- server name sent by the client ---

TEST_F(SSLBoxTest, ServerNameInTheClientHello) {
    struct Case {
        std::string host;
        bool accepted;
        bool sent;
    };
    for (const Case &c : {Case{"visible.sni.test", true, true}, Case{"127.0.0.1", true, false},
                          Case{std::string(256, 'a'), false, false}, Case{"", false, false}}) {
        SSL_Box box(false);
        std::string hello;
        box.setOnEncData([&](const toolkit::Buffer::Ptr &b) { hello.append(b->data(), b->size()); });
        EXPECT_EQ(box.setHost(c.host.c_str()), c.accepted) << c.host.size();
        box.onSend(makeBuf("x"));
        ASSERT_FALSE(hello.empty());
        if (!c.host.empty()) {
            EXPECT_EQ(hello.find(c.host.substr(0, 200)) != std::string::npos, c.sent) << c.host.size();
        }
    }
}

// --- close ---

TEST_F(SSLBoxTest, ShutdownSendsTheCloseNoticeAtOnce) {
    serve("close.test", {"close.test"});
    auto p = connect("close.test");
    ASSERT_EQ(p->server().plain, "ping");
    size_t before = p->client().cipherOut.size();
    p->client().box->shutdown();
    EXPECT_GT(p->client().cipherOut.size(), before); // not held back until the peer answers
    p->pump();
    EXPECT_EQ(p->server().errors, 0) << p->server().error;

    // After the close notice: the server ignores further bytes, the client sends nothing.
    p->server().box->onRecv(makeBuf(std::string(64, 'z')));
    EXPECT_EQ(p->server().errors, 0);
    size_t after = p->client().cipherOut.size();
    p->client().box->onSend(makeBuf("late"));
    EXPECT_EQ(p->client().cipherOut.size(), after);
    EXPECT_EQ(p->client().box->getSendCacheSize(), 0u);
    p->pump();
    EXPECT_EQ(p->server().plain, "ping");
}

// A peer that sends its close notice and waits for ours (openssl s_server
// -www does) gets it at once, and the owner learns of the close at once.
TEST_P(SSLBoxVersionTest, PeerCloseNoticeIsAnsweredAndReported) {
    tlstest::ClientMaxVersion cap(GetParam());
    serve("peerclose.test", {"peerclose.test"});
    auto p = connect("peerclose.test");
    ASSERT_EQ(p->server().plain, "ping");
    p->server().box->onSend(makeBuf("last words"));
    p->server().box->shutdown();
    size_t clientBefore = p->client().cipherOut.size();
    p->pump();

    EXPECT_EQ(p->client().plain, "last words");
    EXPECT_EQ(p->client().errors, 0) << p->client().error;
    EXPECT_EQ(p->client().closes, 1);
    // The client's notice went out before its owner was told.
    EXPECT_GT(p->client().cipherAtClose, clientBefore);
    EXPECT_EQ(p->client().cipherAtClose, p->client().cipherOut.size());
    // ... and reached the server, which sees the close complete.
    EXPECT_EQ(p->server().closes, 1);
    EXPECT_EQ(p->server().errors, 0) << p->server().error;

    // Nothing more goes either way, and the close is told only once.
    size_t after = p->client().cipherOut.size();
    p->client().box->onSend(makeBuf("late"));
    p->client().box->onRecv(makeBuf(std::string(64, 'z')));
    p->pump();
    EXPECT_EQ(p->client().cipherOut.size(), after);
    EXPECT_EQ(p->client().closes, 1);
    EXPECT_EQ(p->client().errors, 0);
}

TEST_F(SSLBoxTest, GarbageFromThePeerIsReportedOnce) {
    TlsPair p;
    p.server().box->onRecv(makeBuf("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(p.server().errors, 1);
    EXPECT_NE(p.server().error, "No error");
    p.server().box->onRecv(makeBuf("more"));
    EXPECT_EQ(p.server().errors, 1);
}

// --- callbacks that re-enter or destroy the engine ---

TEST_F(SSLBoxTest, EnginesWiredDirectlyReenterEachOther) {
    serve("direct.test", {"direct.test"});
    auto client = std::make_shared<SSL_Box>(false);
    auto server = std::make_shared<SSL_Box>(true);
    std::string atServer, atClient;
    client->setOnEncData([&](const toolkit::Buffer::Ptr &b) { server->onRecv(b); });
    server->setOnEncData([&](const toolkit::Buffer::Ptr &b) { client->onRecv(b); });
    server->setOnDecData([&](const toolkit::Buffer::Ptr &b) {
        atServer.append(b->data(), b->size());
        server->onSend(makeBuf("echo:" + b->toString())); // answers from inside the callback
    });
    client->setOnDecData([&](const toolkit::Buffer::Ptr &b) { atClient.append(b->data(), b->size()); });
    ASSERT_TRUE(client->setHost("direct.test"));
    client->onSend(makeBuf("one"));
    client->onSend(makeBuf("two"));
    EXPECT_EQ(atServer, "onetwo");
    // One echo per chunk the server got: "echo:onetwo" or "echo:oneecho:two".
    EXPECT_EQ(atClient.find("echo:"), 0u);
    std::string stripped = atClient;
    for (size_t at; (at = stripped.find("echo:")) != std::string::npos;) {
        stripped.erase(at, 5);
    }
    EXPECT_EQ(stripped, "onetwo");
}

TEST_F(SSLBoxTest, CallbacksMayDestroyTheEngine) {
    serve("victim2.test", {"nobody.test"});
    {
        TlsPair p;
        ASSERT_TRUE(p.client().box->setHost("victim2.test"));
        int calls = 0;
        p.client().box->setOnError([&](const std::string &) {
            ++calls;
            p.client().box.reset();
        });
        p.client().box->onSend(makeBuf("ping"));
        p.pump();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(p.client().box, nullptr);
    }
    serve("drop.test", {"drop.test"});
    {
        TlsPair p;
        ASSERT_TRUE(p.client().box->setHost("drop.test"));
        int calls = 0;
        p.server().box->setOnDecData([&](const toolkit::Buffer::Ptr &) {
            ++calls;
            p.server().box.reset();
        });
        p.client().box->onSend(makeBuf(std::string(100000, 'q')));
        p.pump();
        EXPECT_EQ(calls, 1);
    }
}

TEST(SSLBoxPassThroughTest, DisabledEnginePassesDataUnchanged) {
    SSL_Box box(false, false);
    toolkit::Buffer::Ptr enc, dec;
    box.setOnEncData([&](const toolkit::Buffer::Ptr &b) { enc = b; });
    box.setOnDecData([&](const toolkit::Buffer::Ptr &b) { dec = b; });
    auto out = makeBuf("plain out");
    auto in = makeBuf("plain in");
    box.onSend(out);
    box.onRecv(in);
    EXPECT_EQ(enc, out);
    EXPECT_EQ(dec, in);
    EXPECT_FALSE(box.setHost("x.test"));
    box.flush();
    box.shutdown();
}

} // namespace
