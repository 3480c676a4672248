// Registering certificates and trust in the process-wide context registry.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Network/SSLInitor.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "TlsPair.h"

using testsupport::readFile;
using testsupport::TestCA;
using toolkit::SSL_Initor;

namespace {

// Runs good and bad inputs through loadCertificate, then looks names up to see what was
// registered. The lookups come after the loop, so they also show that the refused inputs left no
// entry of their own.
TEST(SSLInitorTest, LoadCertificateNeedsAMatchingKey) {
    TestCA ca("Initor CA");
    auto good = ca.issue("load.initor.test", {"load.initor.test"});
    auto other = ca.issue("stray.initor.test", {"stray.initor.test"});
    std::string p12 = ca.pkcs12(good, "pw");
    std::string mismatched = ca.dir() + "/mismatch.pem";
    // The certificate and the key are each well formed, so only a check that they belong together
    // can refuse this file.
    testsupport::writeFile(mismatched, readFile(good.cert) + readFile(other.key));
    auto &reg = SSL_Initor::Instance();

    struct Case {
        const char *what;
        std::string source;
        std::string password;
        bool isFile;
        bool loads;
    };
    // The flag isFile decides whether source is a path or the content itself: the same PEM pair
    // could be given either way. The p12 file appears twice, so only the password separates
    // refusal from success.
    for (const Case &c : {
             Case{"certificate without key", good.cert, "", true, false},
             Case{"key of another certificate", mismatched, "", true, false},
             Case{"garbage", "garbage", "", false, false},
             Case{"missing file", "/nonexistent.pem", "", true, false},
             Case{"PKCS#12 wrong password", p12, "nope", true, false},
             Case{"PKCS#12", p12, "pw", true, true},
             Case{"PEM certificate and key in memory", readFile(good.both), "", false, true},
         }) {
        EXPECT_EQ(reg.loadCertificate(c.source, true, c.password, c.isFile, false), c.loads) << c.what;
    }
    // Registered under the certificate's common name, for the server role only.
    EXPECT_NE(reg.getSSLCtx_l("load.initor.test", true), nullptr);
    EXPECT_EQ(reg.getSSLCtx_l("load.initor.test", false), nullptr);
    // Only the key of this certificate was offered, inside the mismatched file, so its name must
    // stay unknown.
    EXPECT_EQ(reg.getSSLCtx_l("stray.initor.test", true), nullptr);
}

TEST(SSLInitorTest, SetContextReplacesAndRefusesNull) {
    auto &reg = SSL_Initor::Instance();
    EXPECT_FALSE(reg.setContext("null.initor.test", nullptr, true, false));
    std::shared_ptr<SSL_CTX> first(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    std::shared_ptr<SSL_CTX> second(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    ASSERT_TRUE(reg.setContext("replace.initor.test", first, true, false));
    // Names are matched without regard to case, so this replaces the first entry, and the
    // lower-case lookup below must return the second context.
    ASSERT_TRUE(reg.setContext("REPLACE.initor.test", second, true, false));
    EXPECT_EQ(reg.getSSLCtx_l("replace.initor.test", true), second);
    // Common settings were applied: TLS 1.0 and 1.1 off, no session cache.
    EXPECT_TRUE(SSL_CTX_get_options(second.get()) & SSL_OP_NO_TLSv1_1);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(second.get()), SSL_SESS_CACHE_OFF);
    // Verification depends on the role: a server context asks its peer for no certificate, while
    // the client context below must verify the server's.
    EXPECT_EQ(SSL_CTX_get_verify_mode(second.get()), SSL_VERIFY_NONE);
    std::shared_ptr<SSL_CTX> client(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    ASSERT_TRUE(reg.setContext("client.initor.test", client, false, false));
    EXPECT_EQ(SSL_CTX_get_verify_mode(client.get()), SSL_VERIFY_PEER);
}

TEST(SSLInitorTest, TrustCertificateIsTrueAlsoForNothing) {
    TestCA ca("Trust CA");
    auto &reg = SSL_Initor::Instance();
    EXPECT_TRUE(reg.trustCertificate(ca.caCert(), false));
    EXPECT_TRUE(reg.trustCertificate(ca.caCert(), false)); // again: already there
    // The text is passed as content, not as a path. True therefore does not prove that a
    // certificate was added.
    EXPECT_TRUE(reg.trustCertificate("no certificate here", false, "", false));
}

} // namespace

namespace {

// Engines on several threads while certificates and trust are registered and
// the policy changes: every lookup and registration goes through the mutex.
TEST(SSLInitorTest, RegistryIsSharedByThreads) {
    TestCA ca("Threads CA");
    auto &reg = SSL_Initor::Instance();
    // The clients verify the server, so trust and the certificate must be in place before the
    // first thread starts.
    ASSERT_TRUE(reg.trustCertificate(ca.caCert(), false));
    ASSERT_TRUE(
        reg.loadCertificate(ca.issue("mt.initor.test", {"mt.initor.test"}).both, true, "", true, false));
    // Issued ahead of the threads, so that the loop below spends its time on registry calls while
    // handshakes run.
    std::vector<TestCA::Cert> extra;
    for (int i = 0; i < 4; ++i) {
        std::string name = "mt" + std::to_string(i) + ".initor.test";
        extra.push_back(ca.issue(name, {name}));
    }

    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each worker builds its own engine pairs; they share just the registry and the atomic
        // counter. Results are counted here and checked after the join.
        threads.emplace_back([&ok] {
            for (int i = 0; i < 10; ++i) {
                tlstest::TlsPair p;
                p.client().box->setHost("mt.initor.test");
                p.client().box->onSend(tlstest::makeBuf("x"));
                p.pump();
                ok += p.server().plain == "x" ? 1 : 0;
            }
        });
    }
    for (auto &c : extra) {
        // EXPECT rather than ASSERT from here to the join: an early return would destroy joinable
        // threads, which terminates the process.
        EXPECT_TRUE(reg.loadCertificate(c.both, true, "", true, false));
        // Writes the policy while others read it, yet false leaves the outcome of the handshakes
        // unchanged.
        reg.ignoreInvalidCertificate(false, true);
        EXPECT_NE(reg.findWildcardContext("x.none.test", true), reg.getSSLCtx_l("mt.initor.test", true));
    }
    for (auto &t : threads) {
        t.join();
    }
    // 4 threads with 10 handshakes each give 40, so one failed exchange shows up.
    EXPECT_EQ(ok.load(), 40);
}

} // namespace
