/*
 * Checks SHA-1 digests against fixed vectors and the sha1sum tool, using both the one-shot call
 * and the incremental update and final_bin.
 */
#include "Util/SHA1.h"

#include <gtest/gtest.h>

#include <random>

#include "TestSupport.h"

using namespace toolkit;

TEST(SHA1, Fips180Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto &[text, digest] : cases) {
        // The result is 20 raw bytes, so it is turned into hex before the comparison.
        auto bin = SHA1::encode_bin(text);
        EXPECT_EQ(bin.size(), 20u);
        EXPECT_EQ(testsupport::hex(bin), digest) << "length " << text.size();
    }
}

TEST(SHA1, FinalStartsOver) {
    SHA1 sha;
    sha.update("ab");
    sha.update("c");
    EXPECT_EQ(testsupport::hex(sha.final_bin()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // With no update since the last final, the digest is that of empty input, so final_bin has
    // reset the state and the object can be reused.
    EXPECT_EQ(testsupport::hex(sha.final_bin()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    sha.update("abc");
    EXPECT_EQ(testsupport::hex(sha.final_bin()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1, AgreesWithSha1sum) {
    ASSERT_TRUE(testsupport::haveTool("sha1sum", "coreutils"));
    // The lengths surround the 64-byte block limits: with at least 9 bytes of padding, 55 still
    // fits one block and 56 does not.
    for (size_t len : {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65536, 1048583}) {
        std::string data = testsupport::randomBytes(len, 1801);
        auto res = testsupport::runOnData("sha1sum", data);
        ASSERT_EQ(res.status, 0);
        // The tool's digest is its first 40 characters; the rest of its output is ignored.
        EXPECT_EQ(testsupport::hex(SHA1::encode_bin(data)), res.output.substr(0, 40)) << "length " << len;
    }
}
