// Reading keys and certificates in their formats, and building contexts.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "TestCA.h"
#include "TestSupport.h"
#include "Util/SSLUtil.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TestCA;
using toolkit::SSLUtil;

namespace {

// Holds one test CA and two certificates issued by it, made once for the whole suite. The tests
// share them, so a test must not change them; extra files it creates go into the CA's directory
// under their own names.
class SSLUtilTest : public ::testing::Test {
protected:
    // The CA has to come first, because both certificates are issued from it.
    static void SetUpTestSuite() {
        ca = new TestCA("Util Test CA");
        leaf = new TestCA::Cert(ca->issue("leaf.util.test", {"leaf.util.test"}));
        other = new TestCA::Cert(ca->issue("other.util.test", {"other.util.test"}, {}, true));
    }
    static void TearDownTestSuite() {
        delete leaf;
        delete other;
        delete ca;
    }

    // Reduces certificates to their server names in order, so one comparison checks the number,
    // the identity and the order. A failed load becomes an empty list.
    static std::vector<std::string> names(const std::vector<std::shared_ptr<X509>> &cers) {
        std::vector<std::string> out;
        for (auto &c : cers) {
            out.push_back(SSLUtil::getServerName(c.get()));
        }
        return out;
    }

    // Static because the suite's setup and teardown run without a test object.
    static TestCA *ca;
    static TestCA::Cert *leaf;
    static TestCA::Cert *other;
};

TestCA *SSLUtilTest::ca = nullptr;
TestCA::Cert *SSLUtilTest::leaf = nullptr;
TestCA::Cert *SSLUtilTest::other = nullptr;

TEST_F(SSLUtilTest, LastErrorTextAndEmptyQueue) {
    // OpenSSL keeps its error queue per thread across calls, so entries from earlier work must go
    // before "No error" can be expected.
    ERR_clear_error();
    EXPECT_EQ(SSLUtil::getLastError(), "No error");
    EXPECT_TRUE(SSLUtil::loadPublicKey("/nonexistent/cert.pem").empty());
    // The last argument false makes the string the data itself and not a path.
    EXPECT_TRUE(SSLUtil::loadPublicKey("not a certificate", "", false).empty());
    EXPECT_EQ(SSLUtil::loadPrivateKey("not a key", "", false), nullptr);
    // Drops whatever the failed loads left in the queue, so that later tests start with none.
    ERR_clear_error();
    EXPECT_EQ(SSLUtil::getServerName(nullptr), "");
}

TEST_F(SSLUtilTest, CertificatesInEveryFormatAndSource) {
    std::string der = ca->dir() + "/leaf.der";
    // The conversion writes a single certificate, so the DER cases expect the leaf alone, without
    // the CA that follows it in the chain file.
    ASSERT_EQ(run("openssl x509 -in " + leaf->cert + " -outform DER -out " + der).status, 0);
    std::string p12 = ca->pkcs12(*leaf, "s3cret");

    struct Case {
        const char *what;
        std::string source;
        bool isFile;
        std::string password;
        std::vector<std::string> expected;
    };
    // The leaf comes first and its issuer second; the context test below depends on this order.
    const std::vector<std::string> chain = {"leaf.util.test", "Util Test CA"};
    for (const Case &c : {
             Case{"PEM chain file", leaf->chain, true, "", chain},
             Case{"PEM chain in memory", readFile(leaf->chain), false, "", chain},
             Case{"PEM with key", leaf->both, true, "", chain},
             Case{"DER file", der, true, "", {"leaf.util.test"}},
             Case{"DER in memory", readFile(der), false, "", {"leaf.util.test"}},
             Case{"PKCS#12", p12, true, "s3cret", chain},
             Case{"PKCS#12 wrong password", p12, true, "wrong", {}},
             Case{"key only", leaf->key, true, "", {}},
         }) {
        // A wrong password or a file without certificates gives an empty list and no exception.
        // The case name is printed because all cases share this line.
        EXPECT_EQ(names(SSLUtil::loadPublicKey(c.source, c.password, c.isFile)), c.expected) << c.what;
    }
}

TEST_F(SSLUtilTest, PrivateKeysInEveryFormat) {
    std::string encrypted = ca->dir() + "/enc.key";
    // Encrypts the key with the password "k3y", so the cases can try the right password, a wrong
    // one and none.
    ASSERT_EQ(run("openssl pkey -in " + other->key + " -aes256 -passout pass:k3y -out " + encrypted).status,
              0);
    std::string p12 = ca->pkcs12(*other, "p12pass");

    struct Case {
        const char *what;
        std::string source;
        bool isFile;
        std::string password;
        bool loads;
    };
    for (const Case &c : {
             Case{"PEM key", leaf->key, true, "", true},
             Case{"PEM key in memory", readFile(leaf->key), false, "", true},
             Case{"key after certificates", leaf->both, true, "", true},
             Case{"encrypted PEM", encrypted, true, "k3y", true},
             Case{"encrypted PEM wrong password", encrypted, true, "nope", false},
             Case{"encrypted PEM no password", encrypted, true, "", false},
             Case{"PKCS#12", p12, true, "p12pass", true},
             Case{"PKCS#12 wrong password", p12, true, "bad", false},
             Case{"certificate only", leaf->cert, true, "", false},
         }) {
        // This checks whether a key was returned, not which key. A wrong or missing password and a
        // file without a key all give null.
        EXPECT_EQ(SSLUtil::loadPrivateKey(c.source, c.password, c.isFile) != nullptr, c.loads) << c.what;
    }
}

TEST_F(SSLUtilTest, ContextPresentsFirstCertificateAndChainsTheRest) {
    // The chain file yields the leaf and then the CA, so cers[1] is the one expected in the extra
    // chain.
    auto cers = SSLUtil::loadPublicKey(leaf->chain);
    auto key = SSLUtil::loadPrivateKey(leaf->key);
    ASSERT_EQ(cers.size(), 2u);
    auto ctx = SSLUtil::makeSSLContext(cers, key, true, true);
    ASSERT_NE(ctx, nullptr);
    // The certificate is borrowed from the context and must not be freed here.
    EXPECT_EQ(SSLUtil::getServerName(SSL_CTX_get0_certificate(ctx.get())), "leaf.util.test");
    STACK_OF(X509) *extra = nullptr;
    ASSERT_TRUE(SSL_CTX_get_extra_chain_certs(ctx.get(), &extra));
    // One of the two certificates became the context's own, so a single one is left for the chain.
    ASSERT_EQ(sk_X509_num(extra), 1u);
    EXPECT_EQ(SSLUtil::getServerName(sk_X509_value(extra, 0)), "Util Test CA");
    // A copy was chained, not the caller's object.
    EXPECT_NE(sk_X509_value(extra, 0), cers[1].get());

    // A key of another certificate, or a missing key when it is checked, gives no context.
    EXPECT_EQ(SSLUtil::makeSSLContext(cers, SSLUtil::loadPrivateKey(other->key), true, false), nullptr);
    // The last argument asks for the key check. The mismatched key above is refused even with it
    // off; here the key is missing and the check is on.
    EXPECT_EQ(SSLUtil::makeSSLContext(cers, nullptr, true, true), nullptr);
    // Neither certificate nor key nor check: the bare default contexts.
    EXPECT_NE(SSLUtil::makeSSLContext({}, nullptr, false, false), nullptr);
    // The refused contexts can leave errors in the queue, which would otherwise be taken for
    // errors of later calls.
    ERR_clear_error();

    EXPECT_NE(SSLUtil::makeSSL(ctx.get()), nullptr);
    // A null context gives a null result, not a crash.
    EXPECT_EQ(SSLUtil::makeSSL(nullptr), nullptr);
}

TEST_F(SSLUtilTest, TrustStoreAndDefaultPaths) {
    // A context without certificate or key is enough here, since the test only fills its trust
    // store.
    auto ctx = SSLUtil::makeSSLContext({}, nullptr, false, false);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(SSLUtil::loadDefaultCAs(ctx.get()));
    EXPECT_FALSE(SSLUtil::loadDefaultCAs(nullptr));
    auto cers = SSLUtil::loadPublicKey(ca->caCert());
    // Makes sure there is a certificate before cers[0] is used.
    ASSERT_EQ(cers.size(), 1u);
    EXPECT_TRUE(SSLUtil::trustCertificate(ctx.get(), cers[0].get()));
    // A null on either side is reported as false, so callers can pass on the result of a failed
    // load.
    EXPECT_FALSE(SSLUtil::trustCertificate(ctx.get(), nullptr));
    EXPECT_FALSE(SSLUtil::trustCertificate(nullptr, cers[0].get()));
}

} // namespace
