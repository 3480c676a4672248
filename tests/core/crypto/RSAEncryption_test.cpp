// RSA: the PKCS#1 v1.5 vectors through decryptToBytes, the key-format table,
// the size limits of PKCS#1 v1.5 padding, key pairs and PEM files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "CryptoVectors.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "crypto/RSAEncryption.h"

using namespace cryptovectors;
using ZVN::RSAEncryption;

namespace {

// Reads the bytes as a big-endian number. The null third argument makes BN_bin2bn allocate a new
// BIGNUM, which the caller owns; privatePem hands each one over to its RSA object.
BIGNUM *bn(const std::string &bytes) {
    return BN_bin2bn(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), nullptr);
}

// BIO_mem_contents only lends a pointer into the BIO's own buffer, so the text is copied into a
// string before the caller's UniquePtr frees the BIO.
std::string bioText(BIO *bio) {
    const uint8_t *data;
    size_t len;
    BIO_mem_contents(bio, &data, &len);
    return std::string(reinterpret_cast<const char *>(data), len);
}

// Builds the PKCS#1 PEM text of a vector key, because the class under test loads keys from text
// and the vector file gives bare numbers.
std::string privatePem(const Pkcs1Key &key) {
    bssl::UniquePtr<RSA> rsa(RSA_new());
    const auto &p = key.parts;
    // The argument order is n, e, d: the vector file's "Exponent" is the private one. The set0
    // calls take ownership of the numbers, so nothing here frees them.
    RSA_set0_key(rsa.get(), bn(p.at("Modulus")), bn(p.at("Public exponent")), bn(p.at("Exponent")));
    RSA_set0_factors(rsa.get(), bn(p.at("Prime 1")), bn(p.at("Prime 2")));
    // The CRT values follow the order of the factors: d mod (p-1), d mod (q-1), then the inverse
    // of q mod p.
    RSA_set0_crt_params(rsa.get(), bn(p.at("Prime exponent 1")), bn(p.at("Prime exponent 2")),
                        bn(p.at("Coefficient")));
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_RSAPrivateKey(bio.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

// The public half of a generated pair as an RSA PUBLIC KEY (PKCS#1) block.
std::string pkcs1PublicPem(const std::string &privateKeyPem) {
    bssl::UniquePtr<BIO> in(BIO_new_mem_buf(privateKeyPem.data(), privateKeyPem.size()));
    bssl::UniquePtr<RSA> rsa(PEM_read_bio_RSAPrivateKey(in.get(), nullptr, nullptr, nullptr));
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_RSAPublicKey(bio.get(), rsa.get());
    return bioText(bio.get());
}

// The private key as a PKCS#8 PRIVATE KEY block.
std::string pkcs8PrivatePem(const std::string &privateKeyPem) {
    bssl::UniquePtr<BIO> in(BIO_new_mem_buf(privateKeyPem.data(), privateKeyPem.size()));
    bssl::UniquePtr<RSA> rsa(PEM_read_bio_RSAPrivateKey(in.get(), nullptr, nullptr, nullptr));
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    // set1 takes a reference of its own, so rsa and pkey can both release the key at the end of
    // the scope.
    EVP_PKEY_set1_RSA(pkey.get(), rsa.get());
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

// One 2048-bit pair for the tests of this file.
const RSAEncryption &pair2048() {
    // Generated on first use and then shared, since making a 2048-bit key is slow. The object is
    // never deleted, and a failed generation is recorded in the test that calls first. Tests must
    // not change the pair, as later ones rely on the same key.
    static RSAEncryption *pair = [] {
        auto *p = new RSAEncryption();
        EXPECT_TRUE(p->generateKeyPair(2048));
        return p;
    }();
    return *pair;
}

// The cast is needed because the callers hold a const reference; it is well defined, as the object
// behind pair2048 was not created const. The empty passphrase gives unencrypted PEM.
std::string privatePemOf(const RSAEncryption &pair) {
    return const_cast<RSAEncryption &>(pair).getPrivateKeyPEM("");
}

} // namespace

TEST(RSAEncryption, Pkcs1v15VectorsDecrypt) {
    ASSERT_TRUE(haveVectors("asymmetric/RSA/pkcs1v15crypt-vectors.txt"));
    auto keys = readPkcs1v15("asymmetric/RSA/pkcs1v15crypt-vectors.txt");
    ASSERT_EQ(keys.size(), 15u);
    // Counts the messages compared, so that a key parsed with no messages cannot pass unnoticed:
    // 15 keys must add up to 300 messages, an average of 20 each.
    size_t checked = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
        RSAEncryption rsa;
        ASSERT_TRUE(rsa.loadPrivateKeyFromString(privatePem(keys[k]))) << "key " << k + 1;
        for (const auto &m : keys[k].messages) {
            EXPECT_EQ(rsa.decryptToBytes(bytes(m.encryption)), bytes(m.message)) << "key " << k + 1;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 300u);
}

TEST(RSAEncryption, KeyFormatTable) {
    testsupport::LogCapture log;
    // Descriptors 1 and 2 are captured for the whole table, and the checks at the end require both
    // to be empty: failures go to the log, not to the console.
    testsupport::FdCapture out(1), err(2);
    RSAEncryption source;
    ASSERT_TRUE(source.generateKeyPair(1024));
    const std::string spki = source.getPublicKeyPEM();
    const std::string pkcs1 = pkcs1PublicPem(source.getPrivateKeyPEM(""));
    ASSERT_NE(spki.find("BEGIN PUBLIC KEY"), std::string::npos);
    ASSERT_NE(pkcs1.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    struct Case {
        const char *name;
        std::string pem, format;
        bool loads;
    };
    // The format is matched exactly: only "PKCS#1" in capitals selects the RSA PUBLIC KEY reader,
    // while "pkcs#1" and "" read PUBLIC KEY like "PKCS#8". The cut row keeps half of the text and
    // so loses the END line.
    for (const Case &c : std::vector<Case>{
             {"PUBLIC KEY as PKCS#8", spki, "PKCS#8", true},
             {"PUBLIC KEY as PKCS#1", spki, "PKCS#1", false},
             {"RSA PUBLIC KEY as PKCS#1", pkcs1, "PKCS#1", true},
             {"RSA PUBLIC KEY as PKCS#8", pkcs1, "PKCS#8", false},
             {"lowercase pkcs#1 reads PUBLIC KEY", spki, "pkcs#1", true},
             {"lowercase pkcs#1 refuses RSA PUBLIC KEY", pkcs1, "pkcs#1", false},
             {"empty format reads PUBLIC KEY", spki, "", true},
             {"not PEM", "hello", "PKCS#8", false},
             {"empty text", "", "PKCS#1", false},
             {"cut PEM", spki.substr(0, spki.size() / 2), "PKCS#8", false},
         }) {
        log.clear();
        RSAEncryption rsa;
        // A good key is loaded first, so a refused load must also drop the key already held;
        // otherwise hasPublicKey would still be true below.
        ASSERT_TRUE(rsa.loadPublicKeyFromString(spki, "PKCS#8"));
        EXPECT_EQ(rsa.loadPublicKeyFromString(c.pem, c.format), c.loads) << c.name;
        EXPECT_EQ(rsa.hasPublicKey(), c.loads) << c.name;
        if (c.loads) {
            EXPECT_EQ(rsa.getKeySize(), 1024) << c.name;
            // Decrypting with the source's private key shows that the right key was loaded, not
            // just one of the same size.
            EXPECT_EQ(source.decryptToString(rsa.encrypt(std::string("secret"))), "secret") << c.name;
        } else {
            EXPECT_TRUE(log.contains("error", "加载公钥失败: ")) << c.name;
            // Cleared so that the next message can only come from encrypt.
            log.clear();
            EXPECT_TRUE(rsa.encrypt(std::string("secret")).empty()) << c.name;
            EXPECT_TRUE(log.contains("error", "没有公钥可用于加密")) << c.name;
        }
    }
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
}

TEST(RSAEncryption, PaddingLimitsAt2048Bits) {
    testsupport::LogCapture log;
    testsupport::FdCapture out(1), err(2);
    const auto &pair = pair2048();
    RSAEncryption pub;
    ASSERT_TRUE(pub.loadPublicKeyFromString(const_cast<RSAEncryption &>(pair).getPublicKeyPEM(), "PKCS#8"));
    EXPECT_EQ(pub.getKeySize(), 2048);
    // PKCS#1 v1.5 padding takes at least 11 bytes of the 256-byte modulus, so 256 - 11 = 245 is
    // the longest message; one byte more is refused below with an empty result.
    auto c245 = pub.encrypt(std::string(245, 'a'));
    EXPECT_EQ(c245.size(), 256u);
    EXPECT_EQ(const_cast<RSAEncryption &>(pair).decryptToString(c245), std::string(245, 'a'));
    EXPECT_TRUE(pub.encrypt(std::string(246, 'a')).empty());
    EXPECT_TRUE(log.contains("error", "RSA 加密失败: ")) << log.lines();
    // Fresh padding: equal inputs, different ciphertexts, both open.
    auto a = pub.encrypt(std::string("same")), b = pub.encrypt(std::string("same"));
    EXPECT_NE(a, b);
    RSAEncryption priv;
    ASSERT_TRUE(priv.loadPrivateKeyFromString(privatePemOf(pair)));
    EXPECT_EQ(priv.decryptToString(a), "same");
    EXPECT_EQ(priv.decryptToString(b), "same");
    // A changed ciphertext fails to open; an object without private key refuses.
    a[100] ^= 1;
    log.clear();
    EXPECT_TRUE(priv.decryptToBytes(a).empty());
    EXPECT_TRUE(log.contains("error", "RSA 解密失败: "));
    // priv has just opened b, so this refusal comes from the missing private key, not from the
    // data.
    EXPECT_TRUE(pub.decryptToBytes(b).empty());
    EXPECT_TRUE(log.contains("error", "没有私钥可用于解密"));
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
}

TEST(RSAEncryption, PrivateKeyFormsAndPassphrase) {
    testsupport::LogCapture log;
    const auto &pair = pair2048();
    std::string pkcs1 = privatePemOf(pair);
    ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    std::string pkcs8 = pkcs8PrivatePem(pkcs1);
    ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
    std::string locked = const_cast<RSAEncryption &>(pair).getPrivateKeyPEM("pass phrase");
    // Both words stand in the readable header lines of a traditional encrypted PEM block, above
    // the base64 text.
    ASSERT_NE(locked.find("ENCRYPTED"), std::string::npos);
    ASSERT_NE(locked.find("AES-256-CBC"), std::string::npos);
    RSAEncryption pub;
    ASSERT_TRUE(pub.loadPublicKeyFromString(const_cast<RSAEncryption &>(pair).getPublicKeyPEM(), "PKCS#8"));
    auto cipher = pub.encrypt(std::string("key material"));
    // Both forms hold the same key, so one ciphertext must open with either.
    for (const std::string &pem : {pkcs1, pkcs8}) {
        RSAEncryption priv;
        ASSERT_TRUE(priv.loadPrivateKeyFromString(pem));
        EXPECT_EQ(priv.getKeySize(), 2048);
        EXPECT_EQ(priv.decryptToString(cipher), "key material");
    }
    // An encrypted key without passphrase fails at once, without reading
    // standard input.
    RSAEncryption priv;
    log.clear();
    EXPECT_FALSE(priv.loadPrivateKeyFromString(locked));
    EXPECT_FALSE(priv.hasPrivateKey());
    EXPECT_TRUE(log.contains("error", "加载私钥失败: "));
}

TEST(RSAEncryption, FilesAndEmptyObject) {
    testsupport::LogCapture log;
    testsupport::TempDir dir;
    RSAEncryption empty;
    // Without a key the getters give 0 or empty text, and saving or loading a missing file returns
    // false with a logged reason.
    EXPECT_EQ(empty.getKeySize(), 0);
    EXPECT_EQ(empty.getPublicKeyPEM(), "");
    EXPECT_EQ(empty.getPrivateKeyPEM("x"), "");
    EXPECT_FALSE(empty.savePrivateKeyToFile(dir.file("a"), ""));
    EXPECT_TRUE(log.contains("error", "没有私钥可保存"));
    EXPECT_FALSE(empty.savePublicKeyToFile(dir.file("b")));
    EXPECT_TRUE(log.contains("error", "没有公钥可保存"));
    EXPECT_FALSE(empty.loadPublicKeyFromFile(dir.file("none")));
    EXPECT_TRUE(log.contains("error", "无法打开公钥文件: " + dir.file("none")));
    EXPECT_FALSE(empty.loadPrivateKeyFromFile(dir.file("none")));
    EXPECT_TRUE(log.contains("error", "无法打开私钥文件: " + dir.file("none")));

    auto &pair = const_cast<RSAEncryption &>(pair2048());
    ASSERT_TRUE(pair.savePrivateKeyToFile(dir.file("key.pem"), ""));
    ASSERT_TRUE(pair.savePublicKeyToFile(dir.file("pub.pem")));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("key.pem").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing, wider file is narrowed when a private key replaces it.
    testsupport::writeFile(dir.file("wide.pem"), "old#text");
    ::chmod(dir.file("wide.pem").c_str(), 0644);
    ASSERT_TRUE(pair.savePrivateKeyToFile(dir.file("wide.pem"), "pw"));
    ASSERT_EQ(::stat(dir.file("wide.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // '#' is not a base64 character, so the marker cannot turn up by chance in the new PEM text.
    EXPECT_EQ(testsupport::readFile(dir.file("wide.pem")).find("old#text"), std::string::npos);

    RSAEncryption loaded;
    ASSERT_TRUE(loaded.loadPublicKeyFromFile(dir.file("pub.pem")));
    // The halves come from separate files; the round trip below works only if they belong
    // together.
    ASSERT_TRUE(loaded.loadPrivateKeyFromFile(dir.file("key.pem")));
    EXPECT_EQ(loaded.decryptToString(loaded.encrypt(std::string("round"))), "round");
    // The parent directory does not exist, so the file cannot be created.
    EXPECT_FALSE(pair.savePublicKeyToFile(dir.file("no/such/dir")));
    EXPECT_TRUE(log.contains("error", "无法创建公钥文件: " + dir.file("no/such/dir")));
    loaded.clear();
    EXPECT_FALSE(loaded.hasPublicKey() || loaded.hasPrivateKey());
    // A failed generation leaves no key.
    log.clear();
    EXPECT_FALSE(loaded.generateKeyPair(0));
    EXPECT_TRUE(log.contains("error", "生成 RSA 密钥对失败: ")) << log.lines();
    EXPECT_FALSE(loaded.hasPublicKey() || loaded.hasPrivateKey());
}
