// The crypto routines against an independent implementation: the Python peer
// (python3-cryptography) opens what we seal and we open what it seals, for
// nonce-first AES-256-GCM texts of 0 to 70000 bytes, AES-128-ECB, RSA-2048
// under its SPKI and PKCS#1 public keys, and our generated key pairs' PEM
// texts with and without passphrase.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <json/json.h>

#include "CryptoVectors.h"
#include "TestSupport.h"
#include "crypto/AES256GCM.h"
#include "crypto/AESCoder.h"
#include "crypto/RSAEncryption.h"

using cryptovectors::unhex;
using testsupport::hex;

namespace {

// Runs the peer on one request; the reply's members.
Json::Value askPeer(const Json::Value &request) {
    // Holds request and reply of this one call, so two calls in a test cannot read each other's
    // files.
    testsupport::TempDir dir;
    {
        // The stream lives in its own block so that it is closed, and its content flushed, before
        // the peer reads the file.
        std::ofstream out(dir.file("request.json"));
        out << Json::writeString(Json::StreamWriterBuilder(), request);
    }
    // ZV_TESTS_DIR is a string literal joined at compile time. The 2>&1 brings the peer's error
    // output into result.output, where the check below can print it.
    auto result = testsupport::run("/usr/bin/python3 " ZV_TESTS_DIR "/peers/crypto_peer.py " +
                                   dir.file("request.json") + " " + dir.file("reply.json") + " 2>&1");
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure
    // the reply may be null, and the callers' size checks then end the test.
    EXPECT_EQ(result.status, 0) << result.output;
    Json::Value reply;
    std::ifstream in(dir.file("reply.json"));
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &reply, &errors)) << errors;
    return reply;
}

std::string str(const std::vector<uint8_t> &v) {
    return std::string(v.begin(), v.end());
}

// Copies by iterator range, as str does, so NUL bytes survive in both directions.
std::vector<uint8_t> vec(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

TEST(CryptoPeer, SymmetricBothWays) {
    ASSERT_TRUE(testsupport::haveTool("python3", "python3-cryptography"));
    // The seed differs on each run; the trace prints it with any failure, so the same sizes and
    // contents can be produced again.
    uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<size_t> sizes = {0, 1, 12, 15, 16, 17, 255, 1350, 16384, 65535, 70000};
    for (int i = 0; i < 20; ++i) {
        // Adds 20 random lengths to the 11 fixed ones, which cover the empty text and the edges of
        // a block and of a 16-bit length.
        sizes.push_back(std::uniform_int_distribution<size_t>(0, 70000)(rng));
    }
    const std::string gcmKey = testsupport::randomBytes(32, rng());
    const std::string ecbKey = testsupport::randomBytes(16, rng());
    ZVN::AES256GCM gcm;
    ASSERT_TRUE(gcm.setKey(gcmKey));

    Json::Value request;
    std::vector<std::string> plains;
    for (size_t n : sizes) {
        std::string plain = testsupport::randomBytes(n, rng());
        // Kept in request order: the reply is matched to its plain text by index alone.
        plains.push_back(plain);
        Json::Value open;
        open["key"] = hex(gcmKey);
        open["sealed"] = hex(str(gcm.encryptGoStyle(plain)));
        request["gcm_open"].append(open);
        Json::Value seal;
        seal["key"] = hex(gcmKey);
        seal["plain"] = hex(plain);
        request["gcm_seal"].append(seal);
        // Limits the ECB text to 0 to 299 bytes; a length of 1350 gives 150 and 70000 gives 100.
        // The same expression must be used when the reply is checked.
        std::string ecbPlain = plain.substr(0, n % 300);
        Json::Value ecbOpen;
        ecbOpen["key"] = hex(ecbKey);
        ecbOpen["sealed"] = hex(ZVN::AESCoder::EcbEncrypt(ecbPlain, ecbKey));
        request["ecb_open"].append(ecbOpen);
        Json::Value ecbSeal;
        ecbSeal["key"] = hex(ecbKey);
        ecbSeal["plain"] = hex(ecbPlain);
        request["ecb_seal"].append(ecbSeal);
    }
    // A changed text the peer must refuse.
    Json::Value bad;
    bad["key"] = hex(gcmKey);
    auto sealed = gcm.encryptGoStyle(std::string("tampered"));
    // Byte 14 lies behind the 12-byte nonce, in the third byte of the ciphertext, so the tag no
    // longer fits.
    sealed[14] ^= 1;
    bad["sealed"] = hex(str(sealed));
    request["gcm_open"].append(bad);

    Json::Value reply = askPeer(request);
    // One more than the sizes, for the changed text appended last. ASSERT, as the loop below
    // indexes into this array.
    ASSERT_EQ(reply["gcm_open"].size(), sizes.size() + 1);
    for (size_t i = 0; i < sizes.size(); ++i) {
        // The cast picks the array overload of operator[], which a plain size_t would leave
        // ambiguous.
        EXPECT_EQ(reply["gcm_open"][Json::ArrayIndex(i)].asString(), hex(plains[i]))
            << "gcm size " << sizes[i];
        auto mine = gcm.openGoStyleToString(vec(unhex(reply["gcm_seal"][Json::ArrayIndex(i)].asString())));
        // Must stop here on failure, since the next line dereferences the optional.
        ASSERT_TRUE(mine.has_value()) << "gcm size " << sizes[i];
        EXPECT_EQ(*mine, plains[i]);
        std::string ecbPlain = plains[i].substr(0, sizes[i] % 300);
        EXPECT_EQ(reply["ecb_open"][Json::ArrayIndex(i)].asString(), hex(ecbPlain))
            << "ecb size " << sizes[i] % 300;
        // Compares the optional with a string, so a refusal fails even where the expected text is
        // empty.
        EXPECT_EQ(ZVN::AESCoder::EcbOpen(unhex(reply["ecb_seal"][Json::ArrayIndex(i)].asString()), ecbKey),
                  ecbPlain);
    }
    // The peer reports a refusal as null, which differs from the empty string it gives for an
    // empty text.
    EXPECT_TRUE(reply["gcm_open"][Json::ArrayIndex(sizes.size())].isNull());
}

TEST(CryptoPeer, RsaBothWays) {
    ASSERT_TRUE(testsupport::haveTool("python3", "python3-cryptography"));
    // 245 bytes is the most that PKCS#1 v1.5 padding leaves in a 2048-bit block: 256 less 11.
    std::vector<std::string> plains = {"", "k", std::string(32, 'a'), testsupport::randomBytes(245, 9),
                                       testsupport::randomBytes(100, 10)};

    // Our key pair, its PEM texts with and without passphrase, our ciphertexts.
    ZVN::RSAEncryption ours;
    ASSERT_TRUE(ours.generateKeyPair(2048));
    Json::Value request;
    // The same private key goes out twice. The second passphrase has a non-ASCII letter, so both
    // sides must turn it into the same bytes.
    for (const std::string &pass : {std::string(), std::string("pass phrase ü")}) {
        Json::Value key;
        key["pem"] = ours.getPrivateKeyPEM(pass);
        key["passphrase"] = pass;
        request["rsa_keys"].append(key);
    }
    request["rsa_public"].append(ours.getPublicKeyPEM());
    for (const auto &p : plains) {
        // Sealed once per text; the peer has to open this one list with each of the two PEM texts.
        // The line after it hands over the plain texts for the peer's own key.
        request["rsa_keys_ciphers"].append(hex(str(ours.encrypt(p))));
        request["rsa_new"]["plains"].append(hex(p));
    }
    Json::Value reply = askPeer(request);
    ASSERT_EQ(reply["rsa_keys"].size(), 2u);
    // The peer's reading of our public key serves as the reference: both private PEM texts must
    // yield the same numbers.
    std::string numbers = reply["rsa_public"][0].asString();
    for (const auto &key : reply["rsa_keys"]) {
        EXPECT_EQ(key["numbers"].asString(), numbers);
        for (size_t i = 0; i < plains.size(); ++i) {
            EXPECT_EQ(key["plains"][Json::ArrayIndex(i)].asString(), hex(plains[i])) << i;
        }
    }

    // The peer's key: we read its private key and open its ciphertexts, and
    // seal under both forms of its public key for it to open.
    const Json::Value &theirs = reply["rsa_new"];
    // Three objects, so that each PEM text is proven to load by itself and no key part is borrowed
    // from another.
    ZVN::RSAEncryption priv, spki, pkcs1;
    ASSERT_TRUE(priv.loadPrivateKeyFromString(theirs["private_pem"].asString()));
    ASSERT_TRUE(spki.loadPublicKeyFromString(theirs["spki_pem"].asString(), "PKCS#8"));
    ASSERT_TRUE(pkcs1.loadPublicKeyFromString(theirs["pkcs1_pem"].asString(), "PKCS#1"));
    EXPECT_EQ(spki.getKeySize(), 2048);
    Json::Value second;
    // A second request is needed because the peer's key is known only from the first reply.
    second["rsa_open"]["private_pem"] = theirs["private_pem"];
    for (size_t i = 0; i < plains.size(); ++i) {
        EXPECT_EQ(priv.decryptToString(vec(unhex(theirs["ciphers"][Json::ArrayIndex(i)].asString()))),
                  plains[i]);
        // Two ciphertexts per plain text, SPKI first, so text i stands at 2i and 2i + 1; for i = 3
        // these are 6 and 7. The final loop relies on this order.
        second["rsa_open"]["ciphers"].append(hex(str(spki.encrypt(plains[i]))));
        second["rsa_open"]["ciphers"].append(hex(str(pkcs1.encrypt(plains[i]))));
    }
    // Copied into a value, since the reply is a temporary and a reference into it would dangle
    // after this statement.
    Json::Value opened = askPeer(second)["rsa_open"];
    ASSERT_EQ(opened.size(), 2 * plains.size());
    for (size_t i = 0; i < plains.size(); ++i) {
        EXPECT_EQ(opened[Json::ArrayIndex(2 * i)].asString(), hex(plains[i])) << "SPKI " << i;
        EXPECT_EQ(opened[Json::ArrayIndex(2 * i + 1)].asString(), hex(plains[i])) << "PKCS#1 " << i;
    }
}
