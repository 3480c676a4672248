// The buffer views over memory the QUIC layer does not own.
#include <gtest/gtest.h>

#include <string>

#include "transport/ZVBufferPackage.h"

TEST(ZVBufferPackage, PointsAtWhatItWasGiven) {
    p2sp::ZVBufferPackage pkg;
    EXPECT_EQ(pkg.size(), 0u);
    EXPECT_EQ(pkg.data(), nullptr);
    const std::string bytes = "abcdef";
    pkg.assign(reinterpret_cast<const uint8_t *>(bytes.data()), 4);
    EXPECT_EQ(pkg.toString(), "abcd");
    EXPECT_EQ(pkg.data(), bytes.data());
}

TEST(ZVBufferDataOffset, WindowRules) {
    const std::string bytes = "0123456789";
    struct Case {
        uint64_t offset, size;
        std::string view;
    };
    for (auto c : {Case{0, 0, "0123456789"}, Case{3, 0, "3456789"}, Case{3, 4, "3456"}, Case{10, 0, ""},
                   // Past the memory: cut to what exists rather than read beyond it.
                   Case{8, 5, "89"}, Case{12, 1, ""}}) {
        p2sp::ZVBufferDataOffset view(reinterpret_cast<const uint8_t *>(bytes.data()), 10, c.offset, c.size);
        EXPECT_EQ(view.toString(), c.view) << c.offset << "+" << c.size;
    }
}
