/*
 * Checks the encoder against fixed vectors, against the coreutils program on reproducible data,
 * and at a size it refuses.
 */
#include "Util/base64.h"

#include <gtest/gtest.h>

#include <random>

#include "TestSupport.h"

using namespace toolkit;

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto &[text, encoded] : cases) {
        EXPECT_EQ(encodeBase64(text), encoded) << '"' << text << '"';
    }
}

TEST(Base64, AgreesWithCoreutils) {
    ASSERT_TRUE(testsupport::haveTool("base64", "coreutils"));
    for (size_t len : {0, 1, 2, 3, 4, 5, 56, 57, 58, 64, 1000, 65536, 1048583}) {
        // The lengths cover each remainder modulo 3, and 57 bytes fill exactly one 76-character
        // line; -w0 turns wrapping off.
        std::string data = testsupport::randomBytes(len, 4648);
        auto res = testsupport::runOnData("base64 -w0", data);
        ASSERT_EQ(res.status, 0);
        auto encoded = encodeBase64(data);
        // Each started group of three bytes gives four characters: 4 bytes give 8.
        EXPECT_EQ(encoded.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(encoded, res.output) << "length " << len;
    }
}

TEST(Base64, RefusesAGigabyteOrMore) {
    // 0x3FFFFFFF is 1073741823 bytes, one short of 2^30, and is already refused with an empty
    // result.
    EXPECT_EQ(encodeBase64(std::string(0x3FFFFFFF, 'a')), "");
}
