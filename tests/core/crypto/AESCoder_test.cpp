// AES-128-ECB against the NIST ECB files, SHA-256 against the SHA files, and
// Base64 against RFC 4648 and the decoder's stopping rules.
#include <gtest/gtest.h>

#include "CryptoVectors.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "crypto/AESCoder.h"
#include "crypto/Base64Coder.h"

using namespace cryptovectors;
using ZVN::AESCoder;
using ZVN::Base64Coder;

// Compares static cipher, hash and Base64 functions with published answers, then with damaged
// input. ECB handles each block by itself, so a vector's ciphertext followed by the encrypted
// padding block is what sealing the whole text must give. Decryption comes in two forms:
// EcbDecrypt turns a refusal into an empty string, while EcbOpen returns an optional that keeps it
// apart from an empty text. Base64 decoding has no refusal; it returns the bytes completed before
// the point where it stopped. The functions keep no object between calls, so the tests may run in
// any order.
TEST(AESCoder, NistEcbFilesWithPaddingBlock) {
    size_t encrypted = 0, decrypted = 0;
    for (const char *file : {"ciphers/AES/ECB/ECBGFSbox128.rsp", "ciphers/AES/ECB/ECBKeySbox128.rsp",
                             "ciphers/AES/ECB/ECBVarKey128.rsp", "ciphers/AES/ECB/ECBVarTxt128.rsp",
                             "ciphers/AES/ECB/ECBMMT128.rsp"}) {
        ASSERT_TRUE(haveVectors(file));
        for (const auto &c : readRsp(file, "COUNT")) {
            std::string key = unhex(c["KEY"]), plain = unhex(c["PLAINTEXT"]), cipher = unhex(c["CIPHERTEXT"]);
            // PKCS#7 adds one whole block of 0x10 to block-aligned input.
            std::string padBlock = AESCoder::EcbEncrypt("", key);
            ASSERT_EQ(padBlock.size(), 16u);
            if (c.section.count("ENCRYPT")) {
                std::string out = AESCoder::EcbEncrypt(plain, key);
                EXPECT_EQ(out, cipher + padBlock) << file << " " << c["COUNT"];
                ++encrypted;
            } else {
                EXPECT_EQ(AESCoder::EcbDecrypt(cipher + padBlock, key), plain) << file << " " << c["COUNT"];
                ++decrypted;
            }
        }
    }
    EXPECT_EQ(encrypted, 294u);
    EXPECT_EQ(decrypted, 294u);
}

TEST(AESCoder, EcbEdgesAndRefusals) {
    testsupport::FdCapture out(1), err(2);
    const std::string key = "0123456789abcdef";
    // A block-aligned text gains a full padding block, so 16 bytes become 32.
    std::string sealed = AESCoder::EcbEncrypt(std::string(16, 'p'), key);
    ASSERT_EQ(sealed.size(), 32u);
    EXPECT_EQ(AESCoder::EcbDecrypt(sealed, key), std::string(16, 'p'));
    // Only the first 16 key bytes count.
    EXPECT_EQ(AESCoder::EcbDecrypt(sealed, key + "more"), std::string(16, 'p'));
    for (size_t n = 0; n < 40; ++n) {
        std::string plain(n, 'q');
        std::string c = AESCoder::EcbEncrypt(plain, key);
        // The padding is 1 to 16 bytes, never none: 15 bytes give 16, 16 give 32, 39 give 48.
        EXPECT_EQ(c.size(), (n / 16 + 1) * 16) << n;
        EXPECT_EQ(AESCoder::EcbOpen(c, key), plain) << n;
    }
    // An empty plain text decrypts to a value, not to a failure.
    EXPECT_EQ(AESCoder::EcbOpen(AESCoder::EcbEncrypt("", key), key), std::string());

    std::string lastChanged = sealed;
    // Byte 31 lies in the second block, which holds nothing but padding, so the text block itself
    // stays intact.
    lastChanged[31] ^= 0x55;
    struct Case {
        const char *name;
        std::string data, key;
    };
    // ECB has no tag, so a wrong key or a changed block is noticed through the padding it decrypts
    // to. Key and data are fixed, which keeps that outcome the same on each run. The 17-byte and
    // 15-byte rows fail earlier, as they are not whole blocks.
    for (const Case &c : std::vector<Case>{
             {"wrong key", sealed, "fedcba9876543210"},
             {"last block changed", lastChanged, key},
             {"17 bytes", sealed.substr(0, 17), key},
             {"15 bytes", sealed.substr(0, 15), key},
             {"key of 15 bytes", sealed, key.substr(0, 15)},
             {"empty key", sealed, ""},
         }) {
        EXPECT_EQ(AESCoder::EcbDecrypt(c.data, c.key), "") << c.name;
        EXPECT_FALSE(AESCoder::EcbOpen(c.data, c.key).has_value()) << c.name;
    }
    // Bad padding: a last block whose final byte is 0 or above 16, or whose
    // padding bytes disagree.
    for (std::string lastPlain : {std::string(15, 'a') + '\0', std::string(15, 'a') + '\x11',
                                  std::string(14, 'a') + "\x01\x02", std::string(13, 'a') + "\x02\x03\x03"}) {
        // Each lastPlain is 16 bytes long, so cutting after the first block removes the proper
        // padding and makes lastPlain's own tail count as padding. A final 0x11 claims 17 bytes,
        // and 02 03 03 claims three while the third from the end differs.
        std::string raw = AESCoder::EcbEncrypt(lastPlain, key).substr(0, 16);
        EXPECT_EQ(AESCoder::EcbDecrypt(raw, key), "");
    }
    // With a key below 16 bytes encryption also answers with an empty string, which no valid
    // result can be, as even an empty text seals to 16 bytes.
    EXPECT_EQ(AESCoder::EcbEncrypt("x", "short"), "");
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
}

TEST(AESCoder, Sha256NistFiles) {
    size_t checked = 0;
    for (const char *file : {"hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"}) {
        ASSERT_TRUE(haveVectors(file));
        for (const auto &c : readRsp(file, "Len")) {
            // Len counts bits, so 24 keeps three bytes. For a length of 0 the cut gives the empty
            // message whatever Msg holds.
            std::string msg = unhex(c["Msg"]).substr(0, std::stoul(c["Len"]) / 8);
            // MD is compared as written in the file, so the digest must come back as lower-case
            // hex.
            EXPECT_EQ(AESCoder::Sha256(msg), c["MD"]) << file << " Len " << c["Len"];
            ++checked;
        }
    }
    EXPECT_GT(checked, 120u);
    EXPECT_EQ(AESCoder::Sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Base64Coder, Rfc4648AndPadding) {
    struct Case {
        std::string plain, coded;
    };
    // The last two rows pass a length to the string constructor; for the zero bytes it is needed,
    // since a plain literal would end at the first NUL.
    for (const Case &c : std::vector<Case>{{"", ""},
                                           {"f", "Zg=="},
                                           {"fo", "Zm8="},
                                           {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg=="},
                                           {"fooba", "Zm9vYmE="},
                                           {"foobar", "Zm9vYmFy"},
                                           {std::string("\xfb\xff\xbf", 3), "+/+/"},
                                           {std::string("\0\0\0", 3), "AAAA"}}) {
        // The three overloads, for a string, a byte vector and a pointer with length, must agree.
        EXPECT_EQ(Base64Coder::encode(c.plain), c.coded);
        EXPECT_EQ(Base64Coder::encode(bytes(c.plain)), c.coded);
        EXPECT_EQ(Base64Coder::encode(reinterpret_cast<const uint8_t *>(c.plain.data()), c.plain.size()),
                  c.coded);
        EXPECT_EQ(Base64Coder::decode(c.coded), bytes(c.plain)) << c.coded;
    }
    // Running through 0 to 299 meets each remainder modulo 3, hence zero, one and two padding
    // characters, many times over.
    for (size_t n = 0; n < 300; ++n) {
        std::string data = testsupport::randomBytes(n, n);
        EXPECT_EQ(Base64Coder::decode(Base64Coder::encode(data)), bytes(data)) << n;
    }
}

TEST(Base64Coder, DecodingStopsAtFirstPaddingOrForeignCharacter) {
    struct Case {
        const char *name;
        std::string text, plain;
    };
    // Each character carries 6 bits and only whole bytes are kept. In "Zm=9v" the two characters
    // before the padding give 12 bits, so one byte comes out and 4 bits are dropped; a single
    // leftover character gives 6 bits and therefore nothing.
    for (const Case &c : std::vector<Case>{
             {"text after padding", "Zg==Zm9v", "f"},
             {"padding inside a group", "Zm=9v", "f"},
             {"line break after first group", "Zm9v\nYmFy", "foo"},
             {"leading blank", " Zm9v", ""},
             {"url-safe minus", "Zm9v-A==", "foo"},
             {"url-safe underscore", "_m9v", ""},
             {"one leftover character", "Zm9vY", "foo"},
             {"two leftover characters", "Zm9vYm", "foob"},
             {"three leftover characters", "Zm9vYmF", "fooba"},
             {"unpadded one byte", "Zg", "f"},
             {"single character", "Z", ""},
             {"NUL stops", std::string("Zm9v\0Zm9v", 9), "foo"},
             {"high byte stops", "Zm9v\xc3\xa9", "foo"},
         }) {
        EXPECT_EQ(Base64Coder::decode(c.text), bytes(c.plain)) << c.name;
    }
}
