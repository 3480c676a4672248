// The proxy message splitter: heads and bodies out of arbitrary pieces, with
// both entry points, the cache limit and bodies of unknown length.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpproxy/HttpProxyRequestSplitter.h"

namespace {

// Records what reaches the derived class: "H:<head>" and "B:<body>".
class Recorder : public ZVN::HttpProxyRequestSplitter {
public:
    std::vector<std::string> events;
    std::vector<int64_t> lengths; // returned for each head, in turn
    size_t next = 0;

protected:
    int64_t onRecvHeader(const char *head, size_t len) override {
        events.push_back("H:" + std::string(head, len));
        return next < lengths.size() ? lengths[next++] : 0;
    }
    void onRecvContent(const char *data, size_t len) override {
        events.push_back("B:" + std::string(data, len));
    }
};

const std::string kHead = "POST /a HTTP/1.1\r\nContent-Length: 20\r\n\r\n";

// The given bytes lie in a buffer that ends exactly at their end: a write
// past it would be caught by the address sanitizer.
void feed(Recorder &r, const std::string &bytes, bool cached) {
    std::vector<char> exact(bytes.begin(), bytes.end());
    if (cached) {
        r.input(exact.data(), exact.size());
    } else {
        r.inputData(exact.data(), exact.size());
    }
}

TEST(HttpProxyRequestSplitter, InputDataPassesBodyBytesAsTheyCome) {
    Recorder r;
    r.lengths = {20, 0};
    feed(r, kHead + std::string(10, 'a'), false);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], "H:" + kHead);
    EXPECT_EQ(r.events[1], "B:" + std::string(10, 'a'));
    // 10 more body bytes, then 5 bytes searched as the next head.
    feed(r, std::string(10, 'b') + "GET /", false);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[2], "B:" + std::string(10, 'b'));
    EXPECT_EQ(r.cachedSize(), 5u);
    feed(r, " HTTP/1.1\r\n\r\n", false);
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[3], "H:GET / HTTP/1.1\r\n\r\n");
}

TEST(HttpProxyRequestSplitter, InputHoldsBodyUntilComplete) {
    Recorder r;
    r.lengths = {20};
    EXPECT_TRUE(r.input(kHead.data(), kHead.size()));
    std::string part(10, 'a');
    std::vector<char> exact(part.begin(), part.end());
    EXPECT_TRUE(r.input(exact.data(), exact.size()));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_TRUE(r.input(exact.data(), exact.size()));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1], "B:" + std::string(20, 'a'));
}

TEST(HttpProxyRequestSplitter, HeadInThreePiecesAndTwoMessagesInOne) {
    for (bool cached : {false, true}) {
        Recorder r;
        feed(r, "GET / HT", cached);
        feed(r, "TP/1.1\r\nHost: x\r", cached);
        feed(r, "\n\r\n", cached);
        ASSERT_EQ(r.events.size(), 1u) << cached;
        EXPECT_EQ(r.events[0], "H:GET / HTTP/1.1\r\nHost: x\r\n\r\n");

        Recorder two;
        two.lengths = {3, 2};
        feed(two, "A\r\n\r\nabcB\r\n\r\nde", cached);
        std::vector<std::string> want = {"H:A\r\n\r\n", "B:abc", "H:B\r\n\r\n", "B:de"};
        EXPECT_EQ(two.events, want) << cached;
    }
}

TEST(HttpProxyRequestSplitter, CacheLimitDropsEverything) {
    Recorder r;
    r.setMaxCacheSize(16);
    std::string big(17, 'x');
    EXPECT_TRUE(r.input(big.data(), big.size()));
    EXPECT_FALSE(r.input("y", 1));
    EXPECT_EQ(r.cachedSize(), 0u);
    // Starts empty: the next head is found alone.
    EXPECT_TRUE(r.input("Z\r\n\r\n", 5));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], "H:Z\r\n\r\n");

    Recorder d;
    d.setMaxCacheSize(0); // back to 4 MiB
    std::string four(4194304, 'x');
    EXPECT_TRUE(d.input(four.data(), four.size()));
    EXPECT_TRUE(d.input("x", 1)); // 4194305 cached now
    EXPECT_FALSE(d.input("x", 1));
}

TEST(HttpProxyRequestSplitter, UnknownLengthBody) {
    Recorder cached;
    cached.lengths = {-1};
    feed(cached, "H\r\n\r\nabc", true);
    feed(cached, "X\r\n\r\n", true);
    std::vector<std::string> want = {"H:H\r\n\r\n", "B:abc", "B:X\r\n\r\n"};
    EXPECT_EQ(cached.events, want);

    Recorder plain;
    plain.lengths = {-1, 0};
    feed(plain, "H\r\n\r\nabc", false);
    feed(plain, "X\r\n\r\n", false);
    std::vector<std::string> want2 = {"H:H\r\n\r\n", "B:abc", "H:X\r\n\r\n"};
    EXPECT_EQ(plain.events, want2);

    // Also with no bytes after the head in its call.
    Recorder bare;
    bare.lengths = {-1, 0};
    feed(bare, "H\r\n\r\n", false);
    feed(bare, "X\r\n\r\n", false);
    std::vector<std::string> want3 = {"H:H\r\n\r\n", "H:X\r\n\r\n"};
    EXPECT_EQ(bare.events, want3);
}

TEST(HttpProxyRequestSplitter, ResetForgetsPendingBody) {
    Recorder r;
    r.lengths = {100, 0};
    feed(r, "A\r\n\r\nabc", false);
    r.reset();
    feed(r, "B\r\n\r\n", false);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[2], "H:B\r\n\r\n");
}

} // namespace
