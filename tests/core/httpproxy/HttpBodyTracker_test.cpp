// Where a body ends: by length, by chunked framing in any split, and the
// framing faults that must end an exchange.
#include <string>

#include <gtest/gtest.h>

#include "httpproxy/HttpBodyTracker.h"

using ZVN::HttpBodyTracker;

namespace {

// Feeds text in pieces of step bytes; returns how many bytes belonged to the
// body.
size_t feedAll(HttpBodyTracker &t, const std::string &text, size_t step) {
    size_t used = 0;
    for (size_t pos = 0; pos < text.size() && !t.done() && !t.failed(); pos += step) {
        size_t n = std::min(step, text.size() - pos);
        size_t took = t.consume(text.data() + pos, n);
        used += took;
        if (took < n) {
            break;
        }
    }
    return used;
}

TEST(HttpBodyTracker, ChunkedEndsAfterTrailersInEverySplit) {
    const std::string body = "5\r\nhello\r\n1a;ext=1\r\n" + std::string(26, 'z') + "\r\n0\r\nX-T: 1\r\n\r\n";
    const std::string next = "GET / HTTP/1.1\r\n\r\n";
    for (size_t step = 1; step <= body.size() + next.size(); ++step) {
        HttpBodyTracker t;
        t.start(HttpBodyTracker::CHUNKED);
        EXPECT_EQ(feedAll(t, body + next, step), body.size()) << step;
        EXPECT_TRUE(t.done()) << step;
        EXPECT_FALSE(t.failed()) << step;
    }
}

TEST(HttpBodyTracker, ChunkedFaults) {
    const char *cases[] = {
        "zz\r\nabc\r\n0\r\n\r\n",  // not a size
        "3\r\nabcXY0\r\n\r\n",     // data not followed by CRLF
        "0x3\r\nabc\r\n0\r\n\r\n", // read differently by other decoders
        "3\r\nabc\r\n0\r\nbad trailer\r\n\r\n",
    };
    for (const char *c : cases) {
        HttpBodyTracker t;
        t.start(HttpBodyTracker::CHUNKED);
        feedAll(t, c, 4);
        EXPECT_TRUE(t.failed()) << c;
        EXPECT_FALSE(t.done()) << c;
    }
}

TEST(HttpBodyTracker, LengthNoneAndUntilClose) {
    HttpBodyTracker t;
    t.start(HttpBodyTracker::LENGTH, 5);
    EXPECT_EQ(t.consume("abc", 3), 3u);
    EXPECT_FALSE(t.done());
    EXPECT_EQ(t.consume("deNEXT", 6), 2u);
    EXPECT_TRUE(t.done());

    t.start(HttpBodyTracker::LENGTH, 0);
    EXPECT_TRUE(t.done());
    t.start(HttpBodyTracker::NONE);
    EXPECT_TRUE(t.done());
    EXPECT_EQ(t.consume("x", 1), 0u);
    t.start(HttpBodyTracker::UNTIL_CLOSE);
    EXPECT_EQ(t.consume("abc", 3), 3u);
    EXPECT_FALSE(t.done());
}

} // namespace
