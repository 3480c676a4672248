/*
 * Checks MD5 hex digests against fixed vectors, the md5sum tool and an input longer than 4 GiB.
 */
#include "Util/MD5.h"

#include <gtest/gtest.h>

#include <random>

#include "TestSupport.h"

using namespace toolkit;

TEST(MD5, Rfc1321Suite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &[text, digest] : cases) {
        EXPECT_EQ(MD5(text).hexdigest(), digest) << '"' << text << '"';
    }
}

// Random binary inputs around the padding boundaries (55/56 bytes: one or two
// final blocks) and beyond, checked against coreutils.
TEST(MD5, AgreesWithMd5sum) {
    ASSERT_TRUE(testsupport::haveTool("md5sum", "coreutils"));
    // Padding adds at least 9 bytes, one marker and an 8-byte length: 55 + 9 = 64 fills one block,
    // while 56 + 9 = 65 needs a second. Lengths 119 and 120 repeat this one block later.
    for (size_t len : {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65536, 1048583}) {
        std::string data = testsupport::randomBytes(len, 1321);
        auto res = testsupport::runOnData("md5sum", data);
        // Stops here if the tool failed, before its output is taken for a digest.
        ASSERT_EQ(res.status, 0);
        std::string digest = MD5(data).hexdigest();
        EXPECT_EQ(digest.size(), 32u);
        // md5sum prints more after the digest, so just its first 32 characters are compared.
        EXPECT_EQ(digest, res.output.substr(0, 32)) << "length " << len;
    }
}

// The length is not cut to 32 bits: 2^32 + 3 zero bytes, not 3.
TEST(MD5, InputOverFourGiB) {
    // The cast widens the shift, which would overflow an int. The test needs over 4 GiB of memory.
    std::string data((size_t(1) << 32) + 3, '\0');
    EXPECT_EQ(MD5(data).hexdigest(), "4ca27e0aa2e7592739ca3de160d1c3a6");
}
