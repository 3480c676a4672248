// The cloud client's wire pieces without a server: the envelope, the reply
// reader's codes, the records filled from replies and the congestion body.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "TestSupport.h"
#include "api/ApiHttpRequest.h"
#include "api/CloudEnvelope.h"
#include "api/CloudJson.h"
#include "api/CloudReply.h"
#include "crypto/AES256GCM.h"
#include "crypto/AESCoder.h"
#include "crypto/Base64Coder.h"

using namespace ZVN;

namespace {

// A parse failure is recorded with EXPECT, which doesn't stop the test, so the caller goes on with
// whatever the failed parse left in v. The offending text is printed with the failure.
Json::Value parse(const std::string &text) {
    Json::Value v;
    EXPECT_TRUE(parseCloudJson(text, v)) << text;
    return v;
}

// A 2048-bit key pair made once, with its public half in the forms the
// cloud hands out.
struct KeyForms {
    // The key pair behind the three PEM texts and open(). The struct holds a raw pointer, so a
    // copy of it would share the same key; keys() therefore hands out a reference to one static
    // object.
    RSA *rsa = nullptr;
    std::string spki;     // "PUBLIC KEY"
    std::string pkcs1;    // "RSA PUBLIC KEY"
    std::string labelled; // SubjectPublicKeyInfo under the "RSA PUBLIC KEY" label

    // The order matters: the key must be generated before the PEM texts are written from it, and
    // labelled is made by editing a finished spki.
    KeyForms() {
        rsa = RSA_new();
        BIGNUM *e = BN_new();
        // RSA_F4 is the usual public exponent 65537.
        BN_set_word(e, RSA_F4);
        RSA_generate_key_ex(rsa, 2048, e, nullptr);
        // The generated key keeps its own copy of the exponent, so the temporary number can go
        // here.
        BN_free(e);
        // The two OpenSSL writers differ in content as well as label: this one wraps the key in
        // SubjectPublicKeyInfo, while the next writes the bare PKCS#1 structure.
        spki = write([&](BIO *b) { return PEM_write_bio_RSA_PUBKEY(b, rsa); });
        pkcs1 = write([&](BIO *b) { return PEM_write_bio_RSAPublicKey(b, rsa); });
        labelled = spki;
        // Both the BEGIN and the END line need the new label. Inserting "RSA " moves the found
        // text to pos + 4, and it is 10 characters long, so it ends at pos + 14. Searching from
        // there avoids finding the same label again, which would loop forever.
        for (auto pos = labelled.find("PUBLIC KEY"); pos != std::string::npos;
             pos = labelled.find("PUBLIC KEY", pos + 14)) {
            labelled.insert(pos, "RSA ");
        }
    }
    // Runs one PEM writer against a memory BIO and returns the text. BIO_mem_contents only points
    // into the BIO's own buffer, so the bytes have to be copied into the string before BIO_free.
    template <typename F> static std::string write(F f) {
        BIO *b = BIO_new(BIO_s_mem());
        f(b);
        const uint8_t *data = nullptr;
        size_t len = 0;
        BIO_mem_contents(b, &data, &len);
        std::string out(reinterpret_cast<const char *>(data), len);
        BIO_free(b);
        return out;
    }
    // Undoes the RSA step of a sealed request: Base64, then the private key with PKCS#1 padding.
    // The buffer has the size of the modulus, 256 bytes for this key, and the result is cut to the
    // n bytes really recovered. A failure gives the text "<fail>", which makes the comparison in
    // the test fail readably.
    std::string open(const std::string &b64) const {
        auto cipher = Base64Coder::decode(b64);
        std::vector<uint8_t> out(RSA_size(rsa));
        int n = RSA_private_decrypt(static_cast<int>(cipher.size()), cipher.data(), out.data(), rsa,
                                    RSA_PKCS1_PADDING);
        return n < 0 ? std::string("<fail>") : std::string(out.begin(), out.begin() + n);
    }
};

// The static is built on the first call and shared by the tests after that, so the slow 2048-bit
// generation runs once per process.
const KeyForms &keys() {
    static KeyForms k;
    return k;
}

// Builds a reply the way the encrypted path expects it: the text sealed with AES-256-GCM, then
// Base64, then placed in the member "encrypt_resp_body". The key is the one the reader must be
// given to open it.
std::string sealReply(const std::string &plain, const std::string &key) {
    AES256GCM gcm;
    gcm.setKey(key);
    auto sealed = gcm.encryptGoStyle(plain);
    Json::Value v(Json::objectValue);
    v["encrypt_resp_body"] = Base64Coder::encode(sealed);
    return writeCloudJson(v);
}

} // namespace

// The rows pin a single forward pass. In "aabb" the piece "ab" is found at position 1; taking it
// out leaves "ab", whose start at 0 lies behind the search, so it stays and the count is 1. An
// empty piece must remove nothing, as it would otherwise match at any position.
TEST(RemoveAllSubstrings, Table) {
    struct Case {
        std::string text, piece, after;
        int removed;
    } cases[] = {
        {"-----BEGIN RSA PUBLIC KEY-----x-----END RSA PUBLIC KEY-----", " RSA",
         "-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY-----", 2},
        {"a RSAb RSAc", " RSA", "abc", 2},
        {"no piece here", " RSA", "no piece here", 0},
        {"text", "", "text", 0},
        {"", " RSA", "", 0},
        // Removing the inner piece joins " R" and "SA" into a piece that
        // starts before the removal's position: it stays.
        {" R RSASA", " RSA", " RSA", 1},
        {"aabb", "ab", "ab", 1},
        {"ab", "ab", "", 1},
        {"abab", "ab", "", 2},
        {"RS", " RSA", "RS", 0},
    };
    for (const auto &c : cases) {
        // The function edits its argument in place and returns the number of pieces removed, so it
        // works on a copy of the const row.
        std::string text = c.text;
        EXPECT_EQ(removeAllSubstrings(text, c.piece), c.removed) << c.text;
        EXPECT_EQ(text, c.after) << c.text;
    }
}

// The good rows go through a full round trip: what was sealed with the public half is opened with
// the private half and compared with the input. The garbage row has proper PEM lines around bytes
// that are no key, so passing the PEM step alone isn't enough.
TEST(CloudEnvelope, SealsUnderEveryKeyFormAndRefusesGarbage) {
    const auto &k = keys();
    struct Case {
        const char *name;
        std::string pem;
        bool ok;
    } cases[] = {
        {"SubjectPublicKeyInfo", k.spki, true},
        {"SubjectPublicKeyInfo labelled RSA PUBLIC KEY", k.labelled, true},
        {"PKCS#1", k.pkcs1, true},
        {"garbage", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n", false},
        {"not PEM", "hello", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SealedCloudRequest sealed;
        std::string body = "{\"a\":1}\n";
        // The public key is passed as Base64 of the whole PEM text, so the PEM is encoded once
        // more here. For the two bad rows the expected result is false and there is nothing to
        // open afterwards.
        ASSERT_EQ(sealCloudRequest("tok-en", Base64Coder::encode(c.pem), body, sealed), c.ok);
        if (!c.ok) {
            continue;
        }
        // The request's AES key and the token travel as two separate RSA ciphertexts. Both must
        // open with the same private key.
        EXPECT_EQ(k.open(sealed.securityCode), sealed.key);
        EXPECT_EQ(k.open(sealed.tokenCode), "tok-en");
        // This value depends on the token alone: it is the same for the three key forms, although
        // the AES key is new for each request.
        EXPECT_EQ(sealed.securityKey, "a380b4b5bbb43faa11f8a1c22f81ad08");
        Json::Value env = parse(sealed.body);
        // The digest covers the plain body, with its trailing newline, and not the sealed bytes.
        EXPECT_EQ(env["req_body_sha256"].asString(), AESCoder::Sha256(body));
        AES256GCM gcm;
        gcm.setKey(sealed.key);
        // The reverse of sealing: Base64 off first, then decryption with the key taken from the
        // sealed request.
        EXPECT_EQ(gcm.decryptGoStyleToString(Base64Coder::decode(env["encrypt_req_body"].asString())), body);
    }
}

// The same token, public key and body are sealed twice, so a difference between the two results
// can come only from fresh randomness.
TEST(CloudEnvelope, EmptyBodyAndFreshKeys) {
    SealedCloudRequest a, b;
    std::string pub = Base64Coder::encode(keys().spki);
    ASSERT_TRUE(sealCloudRequest("t", pub, "", a));
    ASSERT_TRUE(sealCloudRequest("t", pub, "", b));
    EXPECT_NE(a.key, b.key);
    // This is an ASSERT because the character check on the next line would also pass for an empty
    // key. The 32 hex characters serve as the 32 key bytes of AES-256.
    ASSERT_EQ(a.key.size(), 32u);
    EXPECT_EQ(a.key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The unsalted MD5 of the token is what the protocol sends.
    EXPECT_EQ(a.securityKey, "e358efa489f58062f10dd7316b65649e");
    Json::Value env = parse(a.body);
    // An empty body still produces 28 sealed bytes. That is the fixed overhead of the format: with
    // AES-GCM, a 12-byte nonce and a 16-byte tag.
    EXPECT_EQ(Base64Coder::decode(env["encrypt_req_body"].asString()).size(), 28u);
    // This is the well-known SHA-256 of empty input, so the digest is sent even when there is no
    // body.
    EXPECT_EQ(env["req_body_sha256"].asString(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The next checks fix the written form: compact JSON without spaces, one newline at the end,
    // and members in sorted order.
    EXPECT_EQ(a.body.back(), '\n');
    EXPECT_EQ(a.body.find(' '), std::string::npos);
    EXPECT_LT(a.body.find("encrypt_req_body"), a.body.find("req_body_sha256"));
}

// PKCS#1 v1.5 encryption padding takes at least 11 bytes of the 256-byte modulus, so 256 - 11 =
// 245 bytes is the longest token that fits. At 246 the sealing must report false rather than
// shorten the token.
TEST(CloudEnvelope, TokenLongerThanTheKeyAllowsIsRefused) {
    SealedCloudRequest sealed;
    std::string pub = Base64Coder::encode(keys().spki);
    EXPECT_TRUE(sealCloudRequest(std::string(245, 't'), pub, "", sealed));
    EXPECT_FALSE(sealCloudRequest(std::string(246, 't'), pub, "", sealed));
}

// Reading a sealed reply has several steps that can fail: outer JSON, the member and its type, the
// length, the key, the tag and the inner JSON. The rows break them one at a time, and the expected
// outcome is a null value instead of an exception.
TEST(ParseEncryptRespBody, Table) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    std::string good = sealReply("{\"code\":200}", key);
    // The same reply with the last byte of its tag flipped.
    AES256GCM gcm;
    gcm.setKey(key);
    auto sealed = gcm.encryptGoStyle(std::string("{\"code\":200}"));
    sealed.back() ^= 1;
    Json::Value flipped(Json::objectValue);
    flipped["encrypt_resp_body"] = Base64Coder::encode(sealed);
    // 27 bytes is one less than the 28 that sealing an empty text yields, so this can't hold a
    // complete nonce and tag.
    std::vector<uint8_t> shortBytes(27, 'x');
    Json::Value tooShort(Json::objectValue);
    tooShort["encrypt_resp_body"] = Base64Coder::encode(shortBytes);

    struct Case {
        const char *name;
        std::string body;
        std::string key;
        bool opens;
    } cases[] = {
        {"sealed reply", good, key, true},
        {"other key", good, "fedcba9876543210fedcba9876543210", false},
        {"short key", good, "0123", false},
        {"flipped tag", writeCloudJson(flipped), key, false},
        {"27 bytes", writeCloudJson(tooShort), key, false},
        {"member absent", "{\"code\":200}", key, false},
        {"member a number", "{\"encrypt_resp_body\":7}", key, false},
        {"member an object", "{\"encrypt_resp_body\":{}}", key, false},
        {"not JSON", "<html>", key, false},
        {"sealed text not JSON", sealReply("not json", key), key, false},
    };
    for (const auto &c : cases) {
        Json::Value v = ApiHttpRequest::parseEncryptRespBody(c.body, c.key);
        if (c.opens) {
            // If the reply did not open, v is null; indexing it then gives 0 for the code, so the
            // check fails without throwing.
            EXPECT_EQ(v["code"].asInt(), 200) << c.name;
        } else {
            EXPECT_TRUE(v.isNull()) << c.name;
        }
    }
}

// The rows follow the order of decisions: transport error, size, decryption if asked for, JSON
// shape, then the "code" member. Only an integer part of exactly 200 is a success. An empty ex
// means that the transport reported no error.
TEST(ReadCloudReply, Codes) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    // The text is 200000 bytes long, well below the 1 MiB named by the size row, so it has to be
    // refused for its depth. The parser must not recurse through the 100000 levels and exhaust the
    // stack.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Some rows guard a narrow rule. 4294967496 is 2^32 + 200 and would turn into 200 if cut to 32
    // bits. 200.7 is truncated to 200 and accepted, while the text "200" is not. The oversized
    // body is valid JSON with code 200, so its length alone refuses it. The "too large" transport
    // error is reported as a parse error, unlike the timeout. With encryption expected, a plain
    // reply is refused even though its code is 200.
    struct Case {
        const char *name;
        toolkit::SockException ex;
        std::string body;
        bool encrypted;
        API_MSG_CODE code;
        std::string msg;
    } cases[] = {
        {"timeout", toolkit::SockException(toolkit::Err_timeout, "timed out"), "", false, API_NETWORK_ERROR,
         "timed out"},
        {"body too large", toolkit::SockException(toolkit::Err_other, "http response body too large"), "",
         false, API_PARSE_ERROR, "解析json失败"},
        {"over 1 MiB",
         {},
         "{\"code\":200,\"x\":\"" + std::string(kMaxCloudReplyBytes, 'a') + "\"}",
         false,
         API_PARSE_ERROR,
         "解析json失败"},
        {"empty", {}, "", false, API_PARSE_ERROR, "解析json失败"},
        {"not JSON", {}, "not json", false, API_PARSE_ERROR, "解析json失败"},
        {"empty object", {}, "{}", false, API_PARSE_ERROR, "解析json失败"},
        {"empty array", {}, "[]", false, API_PARSE_ERROR, "解析json失败"},
        {"array", {}, "[1]", false, API_PARSE_ERROR, "解析json失败"},
        {"number", {}, "7", false, API_PARSE_ERROR, "解析json失败"},
        {"text", {}, "\"x\"", false, API_PARSE_ERROR, "解析json失败"},
        {"nested 100000 deep", {}, deep, false, API_PARSE_ERROR, "解析json失败"},
        {"code absent", {}, "{\"msg\":\"m\"}", false, API_REFUSED, "m"},
        {"code as text", {}, "{\"code\":\"200\",\"msg\":\"t\"}", false, API_REFUSED, "t"},
        {"code 500", {}, "{\"code\":500,\"msg\":\"m\"}", false, API_REFUSED, "m"},
        {"msg a number", {}, "{\"code\":401,\"msg\":123}", false, API_REFUSED, "123"},
        {"msg an object", {}, "{\"code\":401,\"msg\":{}}", false, API_REFUSED, ""},
        {"code 200", {}, "{\"code\":200}", false, API_SUCCESS, ""},
        {"code 200.7", {}, "{\"code\":200.7}", false, API_SUCCESS, ""},
        {"code beyond 32 bits", {}, "{\"code\":4294967496}", false, API_REFUSED, ""},
        {"comments", {}, "// reply\n{\"code\":200 /* ok */}", false, API_SUCCESS, ""},
        {"encrypted", {}, sealReply("{\"code\":200}", key), true, API_SUCCESS, ""},
        {"encrypted refused", {}, sealReply("{\"code\":403,\"msg\":\"no\"}", key), true, API_REFUSED, "no"},
        {"encrypted expected, plain sent", {}, "{\"code\":200}", true, API_PARSE_ERROR, "解析json失败"},
    };
    for (const auto &c : cases) {
        // A new value for each row, so nothing read from an earlier reply can leak into this one.
        Json::Value reply;
        ApiResult r = readCloudReply(c.ex, c.body, c.encrypted, key, reply);
        EXPECT_EQ(r.getCode(), c.code) << c.name;
        EXPECT_EQ(r.getMessage(), c.msg) << c.name;
    }
}

// The numbers here differ from the defaults checked in the next test, so a field that is no longer
// read shows up. The two "authKey" members, outer and nested, have different texts to catch a
// mix-up. In the whitelist the number 3 is kept as the text "3".
TEST(LinkInfoRecord, EveryFieldPresent) {
    Json::Value data = parse(R"({
        "authKey": "ak", "clientId": "cid", "svrAddr": "sa", "svrName": "sn", "relayAddr": "ra",
        "nasListenPort": {"httpPort": 5000, "httpsPort": 5001},
        "congestionCloseTunnel": 1, "maxRecordCount": 9, "congestionCount": 7, "bwSamplesTime": 2000,
        "lowestBw": 5, "bufUsePercent": 55.5, "disableTime": 60, "fileMinSize": 1024,
        "pathWhitelist": ["/a", 3, "/b"],
        "zvP2pConfig": {"stunServerHost": "stun", "stunServerPort": 3478, "signalServerHost": "sig",
                        "signalServerPort": 443, "configServerHost": "cfg", "configServerPort": 8443,
                        "p2pId": "pid", "authKey": "pak", "startType": 2}})");
    LinkInfo i;
    readLinkInfo(data, i);
    EXPECT_EQ(i.authKey, "ak");
    EXPECT_EQ(i.clientId, "cid");
    EXPECT_EQ(i.svrAddr, "sa");
    EXPECT_EQ(i.svrName, "sn");
    EXPECT_EQ(i.relayAddr, "ra");
    EXPECT_EQ(i.httpPort, 5000);
    EXPECT_EQ(i.httpsPort, 5001);
    EXPECT_EQ(i.congestionCloseTunnel, 1);
    EXPECT_EQ(i.maxRecordCount, 9);
    EXPECT_EQ(i.congestionCount, 7);
    EXPECT_EQ(i.bwSamplesTime, 2000);
    EXPECT_EQ(i.lowestBw, 5);
    EXPECT_DOUBLE_EQ(i.bufUsePercent, 55.5);
    EXPECT_EQ(i.disableTime, 60);
    EXPECT_EQ(i.fileMinSize, 1024);
    EXPECT_EQ(i.pathWhitelist, (std::vector<std::string>{"/a", "3", "/b"}));
    EXPECT_EQ(i.zvP2pConfig.stunServerHost, "stun");
    EXPECT_EQ(i.zvP2pConfig.stunServerPort, 3478);
    EXPECT_EQ(i.zvP2pConfig.signalServerHost, "sig");
    EXPECT_EQ(i.zvP2pConfig.signalServerPort, 443);
    EXPECT_EQ(i.zvP2pConfig.configServerHost, "cfg");
    EXPECT_EQ(i.zvP2pConfig.configServerPort, 8443);
    EXPECT_EQ(i.zvP2pConfig.p2pId, "pid");
    EXPECT_EQ(i.zvP2pConfig.authKey, "pak");
    EXPECT_EQ(i.zvP2pConfig.startType, 2);
}

// An empty object and an object full of wrong types must end in the same record, so one list of
// expected values serves both. Out-of-range counts as mistyped: 1e12 for disableTime doesn't fit
// 32 bits and leaves 1800000. A number or array where an object is expected, as for nasListenPort
// and zvP2pConfig, must be passed over without throwing.
TEST(LinkInfoRecord, AbsentOrMistypedKeepDefaults) {
    const char *bodies[] = {
        "{}",
        R"({"authKey": {}, "clientId": [], "svrAddr": null, "svrName": true, "relayAddr": {},
            "nasListenPort": 5000, "congestionCloseTunnel": "1", "maxRecordCount": "6",
            "congestionCount": null, "bwSamplesTime": "fast", "lowestBw": [], "bufUsePercent": "80",
            "disableTime": 1e12, "fileMinSize": false, "pathWhitelist": "/a", "zvP2pConfig": []})",
    };
    for (const char *body : bodies) {
        // The checks are identical for both bodies, so the trace is what tells which one failed.
        SCOPED_TRACE(body);
        LinkInfo i;
        readLinkInfo(parse(body), i);
        // An untouched record, used as the source of default values for the comparison below.
        LinkInfo d;
        EXPECT_EQ(i.authKey, "");
        EXPECT_EQ(i.clientId, "");
        EXPECT_EQ(i.httpPort, 0);
        EXPECT_EQ(i.httpsPort, 0);
        EXPECT_EQ(i.congestionCloseTunnel, 0);
        EXPECT_EQ(i.maxRecordCount, 6);
        EXPECT_EQ(i.congestionCount, 4);
        EXPECT_EQ(i.bwSamplesTime, 10000);
        EXPECT_EQ(i.lowestBw, 1048576);
        EXPECT_DOUBLE_EQ(i.bufUsePercent, 80.0);
        EXPECT_EQ(i.disableTime, 1800000);
        EXPECT_EQ(i.fileMinSize, 0);
        EXPECT_TRUE(i.pathWhitelist.empty());
        EXPECT_EQ(i.zvP2pConfig.stunServerHost, d.zvP2pConfig.stunServerHost);
        EXPECT_EQ(i.zvP2pConfig.startType, 0);
    }
}

TEST(LinkInfoRecord, NumbersAndTexts) {
    struct Case {
        const char *body;
        int32_t bwSamplesTime;
        std::string clientId;
    } cases[] = {
        {R"({"bwSamplesTime": 2500.9, "clientId": 42})", 2500, "42"},
        {R"({"bwSamplesTime": 0})", 10000, ""},
        {R"({"bwSamplesTime": -5})", 10000, ""},
        {R"({"bwSamplesTime": 2147483648})", 10000, ""},
        {R"({"bwSamplesTime": 2147483647})", 2147483647, ""},
        {R"({"clientId": "c"})", 10000, "c"},
        {R"({"clientId": 1.5})", 10000, "1.5"},
    };
    for (const auto &c : cases) {
        LinkInfo i;
        readLinkInfo(parse(c.body), i);
        EXPECT_EQ(i.bwSamplesTime, c.bwSamplesTime) << c.body;
        EXPECT_EQ(i.clientId, c.clientId) << c.body;
    }
}

// The P2P settings are read in pairs, host with port and p2pId with authKey. Half a pair is
// useless, so if one side is missing or has the wrong type, neither is stored. Types are strict
// here: a host of 5 is dropped, whereas clientId above would have become a text.
TEST(LinkInfoRecord, P2PConfigPairs) {
    struct Case {
        const char *config;
        std::string stunHost;
        int32_t stunPort;
        std::string p2pId, authKey;
    } cases[] = {
        {R"({"stunServerHost": "s", "stunServerPort": 1})", "s", 1, "", ""},
        {R"({"stunServerHost": "s"})", "", 0, "", ""},
        {R"({"stunServerHost": "s", "stunServerPort": "1"})", "", 0, "", ""},
        {R"({"stunServerHost": 5, "stunServerPort": 1})", "", 0, "", ""},
        {R"({"stunServerPort": 1})", "", 0, "", ""},
        {R"({"p2pId": "p", "authKey": "a"})", "", 0, "p", "a"},
        {R"({"p2pId": "p"})", "", 0, "", ""},
        {R"({"authKey": "a"})", "", 0, "", ""},
        {R"({"p2pId": "p", "authKey": 7})", "", 0, "", ""},
    };
    for (const auto &c : cases) {
        LinkInfo i;
        // The row holds just the inner object, so it is wrapped into the member the reader looks
        // for.
        readLinkInfo(parse(std::string("{\"zvP2pConfig\":") + c.config + "}"), i);
        EXPECT_EQ(i.zvP2pConfig.stunServerHost, c.stunHost) << c.config;
        EXPECT_EQ(i.zvP2pConfig.stunServerPort, c.stunPort) << c.config;
        EXPECT_EQ(i.zvP2pConfig.p2pId, c.p2pId) << c.config;
        EXPECT_EQ(i.zvP2pConfig.authKey, c.authKey) << c.config;
    }
    // The other two pairs follow the same rule.
    LinkInfo i;
    // The pairs are judged separately: the null config port discards the config pair but leaves
    // the complete signal pair in place.
    readLinkInfo(parse(R"({"zvP2pConfig": {"signalServerHost": "g", "signalServerPort": 2,
                                           "configServerHost": "c", "configServerPort": null}})"),
                 i);
    EXPECT_EQ(i.zvP2pConfig.signalServerHost, "g");
    EXPECT_EQ(i.zvP2pConfig.signalServerPort, 2);
    EXPECT_EQ(i.zvP2pConfig.configServerHost, "");
    EXPECT_EQ(i.zvP2pConfig.configServerPort, 0);
}

// After the code is accepted, "data" still has to be an object. An empty object is enough, since
// the fields have defaults; null, text and an array are parse errors.
TEST(LinkInfoRecord, DataStep) {
    struct Case {
        const char *reply;
        API_MSG_CODE code;
    } cases[] = {
        {R"({"code":200})", API_PARSE_ERROR},
        {R"({"code":200,"data":null})", API_PARSE_ERROR},
        {R"({"code":200,"data":"x"})", API_PARSE_ERROR},
        {R"({"code":200,"data":[]})", API_PARSE_ERROR},
        {R"({"code":200,"data":{}})", API_SUCCESS},
    };
    for (const auto &c : cases) {
        LinkInfo i;
        // A marker to show that a successful read starts from defaults: "data":{} has no authKey,
        // and yet the old value must be gone afterwards.
        i.authKey = "before";
        ApiResult r = readLinkInfoReply(parse(c.reply), i);
        EXPECT_EQ(r.getCode(), c.code) << c.reply;
        if (c.code == API_PARSE_ERROR) {
            EXPECT_EQ(r.getMessage(), "解析data失败");
        } else {
            EXPECT_EQ(i.authKey, "");
            EXPECT_EQ(i.maxRecordCount, 6);
        }
    }
}

// alias and relayDomain are required and must be usable as host names, so characters with a
// meaning in a URL, spaces and line breaks are refused. The alias may carry no port, while
// relayDomain may have one from 1 to 65535: 0 and 65536 fail and 8443 passes. On success the alias
// is stored in lower case.
TEST(NodeInfoRecord, Table) {
    struct Case {
        const char *reply;
        API_MSG_CODE code;
        std::string msg;
    } cases[] = {
        {R"({"code":200})", API_PARSE_ERROR, "数据格式错误"},
        {R"({"code":200,"data":[1]})", API_PARSE_ERROR, "数据格式错误"},
        {R"({"code":200,"data":{"relayDomain":"r"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a"}})", API_PARSE_ERROR, "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":5,"relayDomain":"r"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a/b","relayDomain":"r"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a@b","relayDomain":"r"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a b","relayDomain":"r"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a\r\nb","relayDomain":"r"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a:1","relayDomain":"r"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a","relayDomain":"r:0"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a","relayDomain":"r:65536"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a","relayDomain":"r/x"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"a..b","relayDomain":"r"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"","relayDomain":"r"}})", API_PARSE_ERROR,
         "缺少或无效的alias or relayDomain字段"},
        {R"({"code":200,"data":{"alias":"Nas_1.Home-X","relayDomain":"relay.test:8443"}})", API_SUCCESS, ""},
    };
    for (const auto &c : cases) {
        NodeInfo info;
        ApiResult r = readNodeInfoReply(parse(c.reply), info);
        EXPECT_EQ(r.getCode(), c.code) << c.reply;
        EXPECT_EQ(r.getMessage(), c.msg) << c.reply;
        if (c.code == API_SUCCESS) {
            EXPECT_EQ(info.alias, "nas_1.home-x");
            EXPECT_EQ(info.relayDomain, "relay.test:8443");
            // netInfo is optional; leaving it out is no error and gives empty lists.
            EXPECT_TRUE(info.netInfo.ipv4.empty());
        } else {
            // Nothing is stored on failure, even when one of the two fields was good, as in the
            // rows with alias "a" and a bad relayDomain.
            EXPECT_EQ(info.alias, "");
            EXPECT_EQ(info.relayDomain, "");
        }
    }
}

// Unlike alias and relayDomain, the fields of netInfo never make the reply fail. List entries are
// taken one by one: the number 2 becomes "2" and the object {} is skipped. The port 5001.5 is
// truncated to 5001.
TEST(NodeInfoRecord, NetInfoFields) {
    NodeInfo info;
    ApiResult r = readNodeInfoReply(parse(R"({"code":200,"data":{"alias":"n","relayDomain":"r",
        "netInfo":{"smartdns":{"lan":["l1",2],"host":"h"},"ipv4":["1.2.3.4",{}],"ipv6":["::1"],
                   "httpPort":5000,"httpsPort":5001.5,"ddns":["d.example"]}}})"),
                                    info);
    ASSERT_EQ(r.getCode(), API_SUCCESS);
    EXPECT_EQ(info.netInfo.smartdns.lan, (std::vector<std::string>{"l1", "2"}));
    EXPECT_EQ(info.netInfo.smartdns.host, "h");
    EXPECT_EQ(info.netInfo.ipv4, (std::vector<std::string>{"1.2.3.4"}));
    EXPECT_EQ(info.netInfo.ipv6, (std::vector<std::string>{"::1"}));
    EXPECT_EQ(info.netInfo.httpPort, 5000);
    EXPECT_EQ(info.netInfo.httpsPort, 5001);
    EXPECT_EQ(info.netInfo.ddns, (std::vector<std::string>{"d.example"}));

    // The same fields with wrong types: the read still succeeds and they stay at their defaults.
    // The host 7 isn't converted to text, although numbers inside the lists are.
    NodeInfo other;
    r = readNodeInfoReply(parse(R"({"code":200,"data":{"alias":"n","relayDomain":"r",
        "netInfo":{"smartdns":{"host":7},"ipv4":"1.2.3.4","httpPort":"80"}}})"),
                          other);
    ASSERT_EQ(r.getCode(), API_SUCCESS);
    EXPECT_EQ(other.netInfo.smartdns.host, "");
    EXPECT_TRUE(other.netInfo.ipv4.empty());
    EXPECT_EQ(other.netInfo.httpPort, 0);
}

// The body is JSON inside JSON: the counters are written as a document with its own newline, and
// that text becomes a string member of the outer object. Comparing bytes catches a change in
// member order, spacing or either newline.
TEST(CongestionBody, ByteExact) {
    HttpNetStatus zero;
    EXPECT_EQ(congestionBody(zero),
              "{\"congestInfo\":\"{\\\"recvRate\\\":0,\\\"recvStatus\\\":0,\\\"recvTotal\\\":0,"
              "\\\"sendRate\\\":0,\\\"sendStatus\\\":0,\\\"sendTotal\\\":0}\\n\"}\n");
    // Six different values in declaration order, which isn't the order of the output: 1 is
    // sendStatus and 4 is recvRate. Reordering the struct's fields, or swapping two while writing,
    // breaks the expected text.
    HttpNetStatus s{1, 2, 3, 4, 5, -6};
    Json::Value outer = parse(congestionBody(s));
    ASSERT_TRUE(outer["congestInfo"].isString());
    EXPECT_EQ(outer["congestInfo"].asString(),
              "{\"recvRate\":4,\"recvStatus\":2,\"recvTotal\":3,\"sendRate\":-6,"
              "\"sendStatus\":1,\"sendTotal\":5}\n");
}

// The heartbeat reader has its own rules, so don't expect the codes of readCloudReply. An
// unreadable body is refused instead of being a parse error, and a numeric msg gives an empty
// message, not its digits. The code is checked before msg is used: a reply without a code reports
// the format error even if it has a msg.
TEST(P2PHeartReply, Codes) {
    struct Case {
        const char *name;
        toolkit::SockException ex;
        std::string body;
        API_MSG_CODE code;
        std::string msg;
    } cases[] = {
        {"network", toolkit::SockException(toolkit::Err_reset, "reset"), "", API_NETWORK_ERROR, "reset"},
        {"empty", {}, "", API_REFUSED, "解析respone json失败: "},
        {"empty object", {}, "{}", API_REFUSED, "解析respone json失败: "},
        {"number", {}, "7", API_REFUSED, "解析respone json失败: "},
        {"code 200", {}, "{\"code\":200}", API_SUCCESS, ""},
        {"code 500", {}, "{\"code\":500,\"msg\":\"down\"}", API_REFUSED, "down"},
        {"msg not text", {}, "{\"code\":500,\"msg\":3}", API_REFUSED, ""},
        {"code text", {}, "{\"code\":\"200\"}", API_REFUSED, "心跳响应格式错误: code"},
        {"code absent", {}, "{\"msg\":\"x\"}", API_REFUSED, "心跳响应格式错误: code"},
    };
    for (const auto &c : cases) {
        ApiResult r = readP2PHeartReply(c.ex, c.body);
        EXPECT_EQ(r.getCode(), c.code) << c.name;
        EXPECT_EQ(r.getMessage(), c.msg) << c.name;
    }
}

// withPort tells whether a port may follow the name, so "a.b:1" passes with it and fails without
// it. Once there is a colon the port must be there, numeric and at most 65535. Bracketed IPv6
// addresses are refused even when ports are allowed.
TEST(CloudJson, UrlHostsAndPercentEncoding) {
    struct Host {
        const char *host;
        bool withPort, ok;
    } hosts[] = {
        {"nas1", false, true},     {"a-b_c.d", false, true},    {"a.b:1", true, true},
        {"a.b:65535", true, true}, {"a.b:1", false, false},     {"a.b:", true, false},
        {"a.b:x", true, false},    {"a.b:123456", true, false}, {".a", false, false},
        {"a.", false, false},      {"", false, false},          {"a/b", false, false},
        {"a%2f", false, false},    {"[::1]", true, false},      {"a\nb", false, false},
    };
    for (const auto &h : hosts) {
        EXPECT_EQ(isUrlHost(h.host, h.withPort), h.ok) << h.host;
    }
    // The unreserved characters of a URL pass unchanged. The lines below show what doesn't: a
    // space becomes %20 and not "+", marks such as ! and * are encoded too, and text beyond ASCII
    // is encoded byte by byte from its UTF-8 form.
    EXPECT_EQ(percentEncode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(percentEncode("a+b&c#d="), "a%2Bb%26c%23d%3D");
    EXPECT_EQ(percentEncode("!'()* /?"), "%21%27%28%29%2A%20%2F%3F");
    EXPECT_EQ(percentEncode("\xe4\xb8\xad"), "%E4%B8%AD");
}
