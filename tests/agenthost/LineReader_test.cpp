/*
 * Checks how LineReader cuts a byte stream into lines. split feeds an input in pieces of a chosen
 * size, collects what the sink receives and, when asked, ends the stream with finish. The framing
 * cases compare whole result vectors, so missing, extra and reordered lines all show up. The stop
 * test calls feed itself, because split's sink asks for more each time.
 */
#include "LineReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using agenthost::LineReader;

namespace {

// Feeds input in chunks of the given size and returns what the reader handed
// on: each line as it is, "<too long>" for an over-long one.
std::vector<std::string> split(const std::string &input, size_t chunk, bool finish = true) {
    std::vector<std::string> got;
    LineReader reader;
    auto sink = [&](LineReader::Kind kind, std::string_view line) {
        got.push_back(kind == LineReader::Kind::TooLong ? "<too long>" : std::string(line));
        return true;
    };
    for (size_t off = 0; off < input.size(); off += chunk) {
        reader.feed(input.data() + off, std::min(chunk, input.size() - off), sink);
    }
    if (finish) {
        reader.finish(sink);
    }
    return got;
}

} // namespace

TEST(LineReader, FramingWhateverTheChunking) {
    // The limit counts the line's content: kMaxLine bytes followed by CR LF still pass, although
    // kMaxLine + 1 bytes come before the line feed.
    const std::string max(LineReader::kMaxLine, 'a');
    const std::string over(LineReader::kMaxLine + 1, 'b');
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"plain lines", "one\ntwo\n", {"one", "two"}},
        {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
        {"only one CR dropped", "x\r\r\n", {"x\r"}},
        {"CR elsewhere kept", "a\rb\n", {"a\rb"}},
        {"empty lines skipped", "\n\r\n\nx\n\n", {"x"}},
        {"last line without line feed", "a\nlast", {"a", "last"}},
        {"last line CR", "a\nlast\r", {"a", "last"}},
        {"longest line", max + "\n", {max}},
        {"longest line with CR LF", max + "\r\n", {max}},
        {"one byte over", over + "\nnext\n", {"<too long>", "next"}},
        {"one byte over with CR LF", over + "\r\nnext\n", {"<too long>", "next"}},
        {"far over, then more", std::string(300000, 'c') + "\nnext\n", {"<too long>", "next"}},
        {"over-long last line", "a\n" + over, {"a", "<too long>"}},
        {"NUL bytes kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
    };
    for (const auto &c : cases) {
        // Chunks of 1 put CR and LF into separate feed calls; 1 << 20 exceeds the 300000-byte
        // case, so that whole input arrives in one call.
        for (size_t chunk : {size_t(1), size_t(3), size_t(4096), size_t(1) << 20}) {
            EXPECT_EQ(split(c.input, chunk), c.lines) << c.name << ", chunks of " << chunk;
        }
    }
}

TEST(LineReader, StopsWhenTheSinkSaysSo) {
    LineReader reader;
    std::vector<std::string> got;
    const std::string input = "a\nstop\nb\n";
    bool go = reader.feed(input.data(), input.size(), [&](LineReader::Kind, std::string_view line) {
        got.emplace_back(line);
        return line != "stop";
    });
    // The line that the sink refused has itself been delivered; b, though in the same buffer, is
    // not.
    EXPECT_FALSE(go);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "stop"}));
}

TEST(LineReader, UnterminatedLineWaitsForItsEnd) {
    EXPECT_TRUE(split("partial", 2, false).empty());
    EXPECT_EQ(split("partial", 2, true), std::vector<std::string>{"partial"});
}
