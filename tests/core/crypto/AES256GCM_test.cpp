// AES-256-GCM: the NIST CAVP GCM files through every layout, the refusals
// with their log texts, and nonce handling.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "CryptoVectors.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "crypto/AES256GCM.h"

using namespace cryptovectors;
using ZVN::AES256GCM;

namespace {

// Drives one cipher class through three ways of calling it: key, IV and tag held by the object,
// nonce-first texts under the object's key, and nonce-last texts whose key comes with the call.
// The first two refuse by an empty value, false or an absent optional, with an error line in the
// log; the nonce-last pair throws. An object needs its key before it seals or opens, and the
// object form also needs an IV and, for opening, the tag. The loops over vector files end in a
// count, so that a filter matching nothing cannot pass unnoticed.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Cases with a 96-bit IV, a 128-bit tag and no additional data.
bool plainGcm96(const RspCase &c) {
    // Uses at(), so a section without one of these headers throws instead of quietly skipping its
    // cases. The values are compared as text, exactly as the file writes them.
    return c.section.at("IVlen") == "96" && c.section.at("Taglen") == "128" && c.section.at("AADlen") == "0";
}

} // namespace

TEST(AES256GCM, NistEncryptThroughObjectIV) {
    ASSERT_TRUE(haveVectors("ciphers/AES/GCM/gcmEncryptExtIV256.rsp"));
    size_t checked = 0;
    for (const auto &c : readRsp("ciphers/AES/GCM/gcmEncryptExtIV256.rsp", "Count")) {
        if (!plainGcm96(c)) {
            continue;
        }
        std::string key = unhex(c["Key"]);
        if (key == std::string(32, '\0')) {
            continue; // an all-zero key counts as not set
        }
        // A new object for each case, because an IV that has sealed once is refused for the next
        // seal.
        AES256GCM gcm;
        ASSERT_TRUE(gcm.setKey(key));
        ASSERT_TRUE(gcm.setIV(bytes(unhex(c["IV"]))));
        auto cipher = gcm.encrypt(unhex(c["PT"]));
        EXPECT_EQ(cipher, bytes(unhex(c["CT"]))) << "Count " << c["Count"];
        // encrypt returns the ciphertext alone; the tag stays in the object and is read after the
        // call.
        EXPECT_EQ(gcm.getTag(), bytes(unhex(c["Tag"]))) << "Count " << c["Count"];
        ++checked;
    }
    EXPECT_EQ(checked, 75u);
}

TEST(AES256GCM, NistDecryptThroughObjectAndNonceFirst) {
    ASSERT_TRUE(haveVectors("ciphers/AES/GCM/gcmDecrypt256.rsp"));
    size_t passes = 0, fails = 0;
    testsupport::LogCapture log;
    for (const auto &c : readRsp("ciphers/AES/GCM/gcmDecrypt256.rsp", "Count")) {
        if (!plainGcm96(c)) {
            continue;
        }
        std::string key = unhex(c["Key"]), iv = unhex(c["IV"]), ct = unhex(c["CT"]), tag = unhex(c["Tag"]);
        AES256GCM gcm;
        ASSERT_TRUE(gcm.setKey(key));
        ASSERT_TRUE(gcm.setIV(bytes(iv)));
        // The ciphertext handed over below carries no tag, so the expected one has to be in the
        // object first.
        gcm.setTag(bytes(tag));
        auto opened = gcm.decryptToBytes(bytes(ct));
        // Nonce-first layout: 12 bytes of IV, the ciphertext, 16 bytes of tag. openGoStyle takes
        // IV and tag from this text, so it needs nothing but the object's key.
        auto sealed = bytes(iv + ct + tag);
        auto goStyle = gcm.openGoStyle(sealed);
        if (c.fail) {
            // An empty result alone does not prove a refusal, since an empty text also opens to an
            // empty value. The optional form on the next line settles it.
            EXPECT_TRUE(opened.empty()) << "Count " << c["Count"];
            EXPECT_FALSE(goStyle.has_value()) << "Count " << c["Count"];
            EXPECT_TRUE(gcm.decryptGoStyleToBytes(sealed).empty());
            ++fails;
        } else {
            EXPECT_EQ(opened, bytes(unhex(c["PT"]))) << "Count " << c["Count"];
            ASSERT_TRUE(goStyle.has_value()) << "Count " << c["Count"];
            EXPECT_EQ(*goStyle, bytes(unhex(c["PT"])));
            EXPECT_EQ(gcm.decryptGoStyleToBytes(sealed), bytes(unhex(c["PT"])));
            ++passes;
        }
    }
    EXPECT_EQ(passes, 42u);
    // 42 accepted and 33 refused cases add up to the 75 that the filter lets through.
    EXPECT_EQ(fails, 33u);
    // Each refused case makes three attempts to open, but the bound asks for just one log line per
    // case.
    EXPECT_GE(log.count("error", "完成解密失败或认证失败"), fails);
}

TEST(AES256GCM, NistNonceLastAllKeySizes) {
    size_t checked = 0, refused = 0;
    for (const char *file :
         {"ciphers/AES/GCM/gcmDecrypt128.rsp", "ciphers/AES/GCM/gcmDecrypt192.rsp",
          "ciphers/AES/GCM/gcmDecrypt256.rsp", "ciphers/AES/GCM/gcmEncryptExtIV128.rsp",
          "ciphers/AES/GCM/gcmEncryptExtIV192.rsp", "ciphers/AES/GCM/gcmEncryptExtIV256.rsp"}) {
        ASSERT_TRUE(haveVectors(file));
        for (const auto &c : readRsp(file, "Count")) {
            // IVlen is left unfiltered, so each case passes the length of its own IV. Empty plain
            // texts are skipped because nonce-last opening demands at least one ciphertext byte.
            if (c.section.at("Taglen") != "128" || c.section.at("AADlen") != "0" ||
                c.section.at("PTlen") == "0") {
                continue;
            }
            std::string key = unhex(c["Key"]), iv = unhex(c["IV"]), ct = unhex(c["CT"]);
            // Nonce-last layout: ciphertext, tag, IV. The reader of such a text must be told the
            // IV length, as it cuts from the end.
            std::string sealed = ct + unhex(c["Tag"]) + iv;
            if (c.fail) {
                // The temporary object has no key set; this form works with the key in its
                // arguments.
                EXPECT_THROW(AES256GCM().decrypt(key, sealed, iv.size()), std::runtime_error);
                ++refused;
                continue;
            }
            EXPECT_EQ(AES256GCM().decrypt(key, sealed, iv.size()), unhex(c["PT"]))
                << file << " " << c["Count"];
            ++checked;
        }
    }
    EXPECT_GT(checked, 500u);
    EXPECT_GT(refused, 100u);
}

TEST(AES256GCM, NonceFirstRoundTripAndLayout) {
    AES256GCM gcm;
    ASSERT_TRUE(gcm.setKey(kKey));
    // The sizes lie on both sides of the 16-byte block, and 70000 goes beyond what a 16-bit length
    // can hold.
    for (size_t n : {0, 1, 15, 16, 17, 1350, 70000}) {
        std::string plain = testsupport::randomBytes(n, n + 1);
        auto sealed = gcm.encryptGoStyle(plain);
        // 28 is the 12-byte nonce plus the 16-byte tag; GCM does not pad, so 17 bytes seal to 45.
        ASSERT_EQ(sealed.size(), n + 28);
        auto opened = gcm.openGoStyleToString(sealed);
        ASSERT_TRUE(opened.has_value()) << n;
        EXPECT_EQ(*opened, plain);
        EXPECT_EQ(gcm.decryptGoStyleToString(sealed), plain);
        // The layout: a separate opener with the nonce at the front.
        AES256GCM other;
        ASSERT_TRUE(other.setKey(kKey));
        ASSERT_TRUE(other.setIV(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 12)));
        // For n = 17 the cuts are bytes 0 to 11 for the nonce, 12 to 28 for the ciphertext and 29
        // to 44 for the tag.
        other.setTag(std::vector<uint8_t>(sealed.end() - 16, sealed.end()));
        EXPECT_EQ(other.decryptToString(std::vector<uint8_t>(sealed.begin() + 12, sealed.end() - 16)), plain);
    }
    // Fresh nonces: equal texts seal differently, also across the batches in
    // which nonces are drawn.
    EXPECT_NE(gcm.encryptGoStyle(std::string("same")), gcm.encryptGoStyle(std::string("same")));
    std::set<std::vector<uint8_t>> nonces;
    for (int i = 0; i < 500; ++i) {
        auto sealed = gcm.encryptGoStyle(std::string("same"));
        nonces.emplace(sealed.begin(), sealed.begin() + 12);
    }
    // A repeated nonce would collapse in the set and leave fewer than 500 entries.
    EXPECT_EQ(nonces.size(), 500u);
    // An empty text opens to an empty value, which the optional form tells
    // apart from a failure.
    auto empty = gcm.openGoStyle(gcm.encryptGoStyle(std::string()));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(AES256GCM, RefusalsLogTheirTextAndNothingOnStdStreams) {
    // Both captures must exist before the first call, so that nothing written along the way
    // escapes them.
    testsupport::LogCapture log;
    testsupport::FdCapture out(1), err(2);
    AES256GCM gcm;
    ASSERT_TRUE(gcm.setKey(kKey));
    // 12 bytes of text plus 28 of nonce and tag give the 40 bytes that later cases and the bit
    // loop reuse.
    auto sealed40 = gcm.encryptGoStyle(std::string(12, 'x'));
    ASSERT_EQ(sealed40.size(), 40u);

    // refused returns true when the call declined in its own manner, be it an empty result, false,
    // an absent optional or unchanged state; text is what the log must then contain.
    struct Case {
        const char *name;
        std::function<bool()> refused;
        const char *text;
    };
    // The 27-byte and 28-byte rows sit on either side of the length check: 28 bytes hold a nonce
    // and a tag with no ciphertext, so that text gets as far as authentication and fails there
    // with another message.
    std::vector<Case> cases = {
        {"seal under unset key", [] { return AES256GCM().encryptGoStyle(std::string("a")).empty(); },
         "密钥未设置"},
        {"open under unset key", [&] { return !AES256GCM().openGoStyle(sealed40).has_value(); },
         "密钥未设置"},
        {"open under all-zero key",
         [&] {
             AES256GCM zero;
             zero.setKey(std::string(32, '\0'));
             return !zero.openGoStyle(sealed40).has_value();
         },
         "密钥未设置"},
        {"27 bytes", [&] { return gcm.decryptGoStyleToBytes(std::vector<uint8_t>(27, 1)).empty(); },
         "密文长度不足，需要至少 28 字节"},
        {"28 bytes, wrong tag", [&] { return !gcm.openGoStyle(std::vector<uint8_t>(28, 1)).has_value(); },
         "完成解密失败或认证失败"},
        {"wrong key",
         [&] {
             AES256GCM other;
             other.setKey(std::string("fedcba9876543210fedcba9876543210"));
             return !other.openGoStyle(sealed40).has_value();
         },
         "完成解密失败或认证失败"},
        {"short key",
         [] {
             AES256GCM g;
             return !g.setKey(std::string(31, 'k'));
         },
         "密钥长度不足，需要至少 32 字节"},
        {"IV of 11 bytes", [] { return !AES256GCM().setIV(std::vector<uint8_t>(11, 1)); },
         "IV 长度必须为 12 字节"},
        {"tag of 15 bytes",
         [] {
             AES256GCM g;
             // The refusal is observed through getTag: the object still holds its initial 16 zero
             // bytes instead of the 15 offered.
             g.setTag(std::vector<uint8_t>(15, 1));
             return g.getTag() == std::vector<uint8_t>(16, 0);
         },
         "认证标签长度必须为 16 字节"},
        {"object seal without IV",
         [] {
             AES256GCM g;
             g.setKey(kKey);
             return g.encrypt(std::string("a")).empty();
         },
         "密钥或 IV 未设置"},
        {"object seal twice under one IV",
         [] {
             AES256GCM g;
             g.setKey(kKey);
             g.setIV(std::vector<uint8_t>(12, 7));
             // The first seal has to succeed, otherwise the second could be empty for some other
             // reason. Two texts under one GCM key and nonce would share their key stream and
             // expose the authentication key.
             return !g.encrypt(std::string("a")).empty() && g.encrypt(std::string("b")).empty();
         },
         "IV 已用于加密"},
    };
    for (const auto &c : cases) {
        // Several cases expect the same text, so without clearing, a line left by an earlier case
        // could satisfy a later one.
        log.clear();
        EXPECT_TRUE(c.refused()) << c.name;
        EXPECT_TRUE(log.contains("error", c.text)) << c.name << ": " << log.lines();
    }
    // Every bit of a 40-byte sealed text matters.
    size_t flips = 0;
    for (size_t bit = 0; bit < sealed40.size() * 8; ++bit) {
        auto changed = sealed40;
        // Bit 100, for example, is bit 4 of byte 12, the first ciphertext byte.
        changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        // The bool adds 1 for each refusal, so the sum reaches 320 only if all 40 * 8 changes are
        // refused: 96 bits of nonce, 96 of ciphertext and 128 of tag.
        flips += !gcm.openGoStyle(changed).has_value();
    }
    EXPECT_EQ(flips, 320u);
    // Finishing here, after the bit loop, puts its 320 refusals under the same silence check as
    // the table.
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
}

TEST(AES256GCM, KeyHandling) {
    AES256GCM gcm;
    EXPECT_FALSE(gcm.isReadyKey());
    // 44 bytes go in. That the object with the bare 32-byte key opens the text shows that the rest
    // had no influence.
    ASSERT_TRUE(gcm.setKey(kKey + "tail-ignored"));
    auto sealed = gcm.encryptGoStyle(std::string("text"));
    AES256GCM exact;
    ASSERT_TRUE(exact.setKey(kKey));
    EXPECT_EQ(exact.decryptGoStyleToString(sealed), "text");
    // A refused key leaves the old one in place.
    EXPECT_FALSE(exact.setKey(std::string(31, 'z')));
    EXPECT_EQ(exact.decryptGoStyleToString(sealed), "text");
    // A new key takes effect for the next operation.
    ASSERT_TRUE(exact.setKey(std::string("fedcba9876543210fedcba9876543210")));
    // The text was sealed under the previous key, so failing to open it proves that the new key
    // replaced the old.
    EXPECT_FALSE(exact.openGoStyle(sealed).has_value());
    // clear drops the key and zeroes the IV; afterwards sealing yields nothing until a key is set
    // again.
    exact.clear();
    EXPECT_FALSE(exact.isReadyKey());
    EXPECT_EQ(exact.getIV(), std::vector<uint8_t>(12, 0));
    EXPECT_TRUE(exact.encryptGoStyle(std::string("x")).empty());
}

TEST(AES256GCM, SeparateParts) {
    AES256GCM gcm;
    ASSERT_TRUE(gcm.setKey(kKey));
    // Returns IV, ciphertext and tag as separate fields, where encryptGoStyle joins them into one
    // text.
    auto parts = gcm.encryptWithMetadata(std::string("hello parts"));
    ASSERT_EQ(parts.iv.size(), 12u);
    ASSERT_EQ(parts.tag.size(), 16u);
    // As long as the plain text, 11 bytes, since neither nonce nor tag is mixed in.
    EXPECT_EQ(parts.ciphertext.size(), 11u);
    AES256GCM other;
    ASSERT_TRUE(other.setKey(kKey));
    EXPECT_EQ(other.decryptFromMetadata(parts), "hello parts");
    // The received IV is never sealed under.
    EXPECT_TRUE(other.encrypt(std::string("x")).empty());
    // Each call takes a fresh IV.
    auto again = gcm.encryptWithMetadata(std::string("hello parts"));
    EXPECT_NE(again.iv, parts.iv);
    // Here an empty plain text gives three empty parts, unlike encryptGoStyle, which seals it to
    // 28 bytes.
    auto empty = gcm.encryptWithMetadata(std::string());
    EXPECT_TRUE(empty.iv.empty() && empty.ciphertext.empty() && empty.tag.empty());
    // The same parts opened above with this object, so the missing IV byte, 11 instead of 12, is
    // the sole cause of the empty result.
    parts.iv.pop_back();
    EXPECT_TRUE(other.decryptFromMetadata(parts).empty());
}

TEST(AES256GCM, NonceLastLayoutAndRefusals) {
    AES256GCM gcm;
    for (size_t keyLength : {16, 24, 32}) {
        std::string key = testsupport::randomBytes(keyLength, keyLength);
        for (int nonceLength : {12, 16, 32}) {
            std::string sealed = gcm.encrypt(key, "nonce last", nonceLength);
            // 10 bytes of text and 16 of tag plus the nonce: 38, 42 or 58 bytes.
            ASSERT_EQ(sealed.size(), 10u + 16 + nonceLength);
            EXPECT_EQ(gcm.decrypt(key, sealed, nonceLength), "nonce last");
            // Byte 0 belongs to the ciphertext in this layout, so the change has to surface as a
            // tag mismatch.
            sealed[0] ^= 1;
            EXPECT_THROW(gcm.decrypt(key, sealed, nonceLength), std::runtime_error);
        }
    }
    // True only if f throws and the message equals text in full; returning normally counts as
    // false. Comparing messages matters because different refusals may share an exception type.
    auto throwsWith = [](auto &&f, const std::string &text) {
        try {
            f();
        } catch (const std::exception &e) {
            return text == e.what();
        }
        return false;
    };
    std::string key(32, 'k');
    // 20 bytes is none of the three AES key lengths. Text and nonce length are valid, so the key
    // is what gets refused.
    EXPECT_TRUE(throwsWith([&] { gcm.encrypt(std::string(20, 'k'), "x", 12); }, "Invalid key size"));
    EXPECT_TRUE(
        throwsWith([&] { gcm.decrypt(std::string(20, 'k'), std::string(40, 'x'), 12); }, "Invalid key size"));
    // 11 and 33 lie just outside the 12 and 32 accepted above, and -1 checks that a negative
    // length is not taken for a huge one.
    for (int bad : {0, 1, 11, 33, -1}) {
        EXPECT_TRUE(throwsWith([&] { gcm.encrypt(key, "x", bad); }, "Invalid nonce size")) << bad;
    }
    EXPECT_TRUE(throwsWith([&] { gcm.decrypt(key, std::string(40, 'x'), 0); }, "Invalid nonce size"));
    // 28 bytes less nonce and tag leave no ciphertext, which is refused by length; 29 leave one
    // byte, so the next call reaches the tag check.
    EXPECT_TRUE(throwsWith([&] { gcm.decrypt(key, std::string(28, 'x'), 12); }, "Invalid encrypted message"));
    EXPECT_TRUE(throwsWith([&] { gcm.decrypt(key, std::string(29, 'x'), 12); }, "Authentication failed"));
    // Nonces are fresh per call.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        seen.insert(gcm.encrypt(key, "same", 12));
    }
    // Key and text are the same each time, so two equal results would mean a repeated nonce.
    EXPECT_EQ(seen.size(), 50u);
}

// The nonce-last pair takes its key by length alone: all-zero keys of each
// length seal and open, and open the known answers of the GCM test cases
// for a zero key, zero nonce and 16 zero bytes.
TEST(AES256GCM, NonceLastTakesAllZeroKeys) {
    const struct {
        size_t keyLength;
        const char *cipherAndTag;
    } rows[] = {
        {16, "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
        {24, "98e7247c07f0fe411c267e4384b0f6002ff58d80033927ab8ef4d4587514f0fb"},
        {32, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    };
    AES256GCM gcm;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.keyLength);
        const std::string zero(row.keyLength, '\0');
        // cipherAndTag decodes to 16 bytes of ciphertext and 16 of tag; with the 12-byte nonce
        // behind them decrypt receives 44 bytes.
        const std::string sealed = unhex(row.cipherAndTag) + std::string(12, '\0');
        EXPECT_EQ(gcm.decrypt(zero, sealed, 12), std::string(16, '\0'));
        const std::string mine = gcm.encrypt(zero, "under a zero key", 12);
        EXPECT_EQ(gcm.decrypt(zero, mine, 12), "under a zero key");
        EXPECT_THROW(gcm.decrypt(std::string(row.keyLength, '\1'), mine, 12), std::runtime_error);
    }
    // The object's own key still counts as unset while it is all zero.
    ASSERT_TRUE(gcm.setKey(std::string(32, '\0')));
    EXPECT_FALSE(gcm.isReadyKey());
    EXPECT_TRUE(gcm.encryptGoStyle(std::string("x")).empty());
}
