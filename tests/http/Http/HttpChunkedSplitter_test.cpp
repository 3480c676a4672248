/*
 * Feeds chunked HTTP bodies to HttpChunkedSplitter and checks what its callback receives.
 * Well-formed bodies go through decode(), which cuts them into pieces of a chosen size and records
 * the callback's calls in order, so a result must not depend on where the input was split.
 * Malformed bodies go in whole; the test then checks which handler threw and which chunks had been
 * delivered by then. The last tests cover the largest accepted chunk size and a null callback.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Http/HttpChunkedSplitter.h"
#include "Util/util.h"

namespace {

struct Decoded {
    std::vector<std::string> chunks; // "" marks the end-of-body call
};

Decoded decode(const std::string &body, size_t piece = 0) {
    Decoded out;
    p2sp::HttpChunkedSplitter splitter(
        [&](const char *data, size_t len) { out.chunks.emplace_back(data, len); });
    // Zero means the whole body in one call; an empty body gives a step of 1, so the step is not
    // zero.
    if (piece == 0) {
        piece = body.size() ? body.size() : 1;
    }
    for (size_t i = 0; i < body.size(); i += piece) {
        // Each piece gets its own buffer, which is gone before the next call, so the splitter must
        // itself keep any incomplete part it still needs.
        std::vector<char> copy(body.begin() + i, body.begin() + std::min(body.size(), i + piece));
        splitter.input(copy.data(), copy.size());
    }
    return out;
}

} // namespace

TEST(HttpChunkedSplitterTest, DecodesChunksInAnyPieces) {
    // Sizes are hexadecimal: "1A" announces 26 bytes. In "CRLF in chunk data" the 4 bytes are two
    // CRLF pairs, so the length, not a search for CRLF, must end the chunk.
    struct Case {
        const char *name;
        std::string body;
        std::vector<std::string> chunks;
    } cases[] = {
        {"word", "5\r\nhello\r\n0\r\n\r\n", {"hello", ""}},
        {"extension",
         "1A;name=value\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n",
         {std::string(26, 'z'), ""}},
        {"lower and upper hex",
         "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
         {"0123456789", "abcdefghijk", ""}},
        {"white space", "  3 ;x\r\nabc\r\n0  \r\n\r\n", {"abc", ""}},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", {"abc", ""}},
        {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY:2\r\n\r\n", {"abc", ""}},
        {"CRLF in chunk data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", {"\r\n\r\n", ""}},
        {"two bodies", "1\r\na\r\n0\r\n\r\n1\r\nb\r\n0\r\n\r\n", {"a", "", "b", ""}},
        {"end not yet complete", "1\r\na\r\n0\r\nX: 1\r\n", {"a"}},
    };
    for (const auto &c : cases) {
        // Pieces of 1 part every CR from its LF; 2, 3 and 7 move the cuts to other places.
        for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7)}) {
            EXPECT_EQ(decode(c.body, piece).chunks, c.chunks) << c.name << " in pieces of " << piece;
        }
    }
}

TEST(HttpChunkedSplitterTest, MalformedFramingThrows) {
    struct Case {
        const char *name;
        std::string body;
        const char *function;
        std::vector<std::string> before; // chunks delivered before the error
    } cases[] = {
        {"no hex digit", "zz\r\n", "onRecvHeader", {}},
        {"empty size line", "\r\n", "onRecvHeader", {}},
        {"minus sign", "-5\r\n", "onRecvHeader", {}},
        {"plus sign", "+5\r\n", "onRecvHeader", {}},
        {"0x prefix", "0x10\r\n", "onRecvHeader", {}},
        {"junk after digits", "10zz\r\n", "onRecvHeader", {}},
        {"2^31", "80000000\r\n", "onRecvHeader", {}},
        {"2^32 (would wrap to 0)", "100000000\r\n", "onRecvHeader", {}},
        {"bare LF in size line", "5\nxx\r\n", "onRecvHeader", {}},
        {"bare CR in extension", "5;a\rb\r\n", "onRecvHeader", {}},
        {"data not followed by CRLF", "5\r\nhelloXY0\r\n\r\n", "onRecvContent", {}},
        {"data followed by LF only", "5\r\nhello\n\r0\r\n\r\n", "onRecvContent", {}},
        {"second chunk bad", "1\r\na\r\n1\r\nbxx", "onRecvContent", {"a"}},
        {"trailer without colon", "0\r\nnot a field\r\n\r\n", "onRecvHeader", {}},
        {"trailer folded", "0\r\nX: 1\r\n Y: 2\r\n\r\n", "onRecvHeader", {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> got;
        p2sp::HttpChunkedSplitter splitter(
            [&](const char *data, size_t len) { got.emplace_back(data, len); });
        try {
            splitter.input(c.body.data(), c.body.size());
            ADD_FAILURE() << "no exception: " << c.name;
        } catch (const toolkit::AssertFailedException &ex) {
            // The exception text names the throwing function, which tells a bad size line or
            // trailer (onRecvHeader) from a bad chunk ending (onRecvContent).
            std::string expected =
                std::string("function p2sp::HttpChunkedSplitter::") + c.function + ", file ";
            EXPECT_NE(std::string(ex.what()).find(expected), std::string::npos)
                << c.name << ": " << ex.what();
        }
        // Chunks completed before the error stay delivered: "second chunk bad" yields "a" and
        // nothing of "b".
        EXPECT_EQ(got, c.before) << c.name;
    }
}

// 7fffffff is 2^31 - 1, one below the rejected 80000000. The chunk is far from complete, so the 3
// bytes "abc" stay buffered.
TEST(HttpChunkedSplitterTest, LargestSizeIsAccepted) {
    p2sp::HttpChunkedSplitter splitter(nullptr);
    std::string line = "7fffffff\r\nabc";
    EXPECT_NO_THROW(splitter.input(line.data(), line.size()));
    EXPECT_EQ(splitter.remainDataSize(), 3u);
}

TEST(HttpChunkedSplitterTest, EmptyCallbackIsAllowed) {
    p2sp::HttpChunkedSplitter splitter(nullptr);
    std::string body = "3\r\nabc\r\n0\r\n\r\n";
    EXPECT_NO_THROW(splitter.input(body.data(), body.size()));
}
