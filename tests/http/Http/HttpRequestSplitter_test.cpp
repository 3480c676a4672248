#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "Http/HttpRequestSplitter.h"

namespace {

// Records every head and content; the head's "L: n" line (if any) gives the
// content length that follows it.
class RecordingSplitter : public p2sp::HttpRequestSplitter {
public:
    std::vector<std::string> events; // "H:<head>" or "C:<content>"
    std::function<int64_t(const std::string &)> lengthOf = [](const std::string &head) -> int64_t {
        auto pos = head.find("L: ");
        return pos == std::string::npos ? 0 : std::stoll(head.substr(pos + 3));
    };
    std::function<void()> afterHead;
    std::vector<std::pair<size_t, size_t>> searches; // (len, searchedSize())
    const char *forcedTail = nullptr;
    bool useForcedTail = false;

    using HttpRequestSplitter::setContentLen;

protected:
    int64_t onRecvHeader(const char *data, size_t len) override {
        std::string head(data, len);
        events.push_back("H:" + head);
        auto n = lengthOf(head);
        if (afterHead) {
            afterHead();
        }
        return n;
    }
    void onRecvContent(const char *data, size_t len) override {
        events.push_back("C:" + std::string(data, len));
    }
    const char *onSearchPacketTail(const char *data, size_t len) override {
        searches.emplace_back(len, searchedSize());
        if (useForcedTail) {
            return forcedTail;
        }
        return HttpRequestSplitter::onSearchPacketTail(data, len);
    }
};

// Feeds text in pieces, each from an exact-size heap buffer followed by a
// guard byte, and checks that the splitter changed neither.
void feed(p2sp::HttpRequestSplitter &splitter, const std::string &text, const std::vector<size_t> &cuts) {
    size_t from = 0;
    auto one = [&](size_t to) {
        std::vector<char> piece(text.begin() + from, text.begin() + to);
        piece.push_back('#');
        auto before = piece;
        splitter.input(piece.data(), to - from);
        EXPECT_EQ(piece, before) << "caller's bytes were written";
        from = to;
    };
    for (size_t cut : cuts) {
        one(cut);
    }
    one(text.size());
}

std::vector<size_t> everyByte(size_t n) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i) {
        cuts.push_back(i);
    }
    return cuts;
}

} // namespace

TEST(HttpRequestSplitterTest, SameEventsWhateverThePieces) {
    const std::string stream = "GET /1 HTTP/1.1\r\nL: 10\r\n\r\n0123456789"
                               "GET /2 HTTP/1.1\r\n\r\n"
                               "POST /3 HTTP/1.1\r\nL: 3\r\n\r\nabc"
                               "GET /4 HTTP/1.1\r\n\r\n";
    const std::vector<std::string> expected = {
        "H:GET /1 HTTP/1.1\r\nL: 10\r\n\r\n", "C:0123456789", "H:GET /2 HTTP/1.1\r\n\r\n",
        "H:POST /3 HTTP/1.1\r\nL: 3\r\n\r\n", "C:abc",        "H:GET /4 HTTP/1.1\r\n\r\n",
    };
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, std::vector<size_t>>> strategies = {
        {"whole", {}},
        {"every byte", everyByte(stream.size())},
        {"inside terminator", {stream.find("\r\n\r\n") + 2}},
        {"inside content", {30, 33}},
    };
    for (int r = 0; r < 20; ++r) {
        std::vector<size_t> cuts;
        for (size_t at = rng() % 9 + 1; at < stream.size(); at += rng() % 17 + 1) {
            cuts.push_back(at);
        }
        strategies.emplace_back("random " + std::to_string(r), cuts);
    }
    for (const auto &s : strategies) {
        RecordingSplitter splitter;
        feed(splitter, stream, s.second);
        EXPECT_EQ(splitter.events, expected) << s.first;
        EXPECT_EQ(splitter.remainDataSize(), 0u) << s.first;
    }
}

TEST(HttpRequestSplitterTest, HeadInPiecesDeliveredOnceWithFollowingBytes) {
    RecordingSplitter splitter;
    std::string a = "GET / HTTP/1.1\r\nHost: h\r\n";
    std::string b = "\r\nGET /next";
    splitter.input(a.data(), a.size());
    EXPECT_TRUE(splitter.events.empty());
    EXPECT_EQ(splitter.remainDataSize(), a.size());
    splitter.input(b.data(), b.size());
    ASSERT_EQ(splitter.events.size(), 1u);
    EXPECT_EQ(splitter.events[0], "H:GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(splitter.remainDataSize(), 9u);
    EXPECT_EQ(std::string(splitter.remainData(), splitter.remainDataSize()), "GET /next");
}

TEST(HttpRequestSplitterTest, PendingContentCompletesInOneCall) {
    RecordingSplitter splitter;
    std::string a = "H\r\nL: 10\r\n\r\n0123";
    splitter.input(a.data(), a.size());
    EXPECT_EQ(splitter.events.size(), 1u);
    EXPECT_EQ(splitter.remainDataSize(), 4u);
    std::string b = "456789X\r\n\r\n";
    splitter.input(b.data(), b.size());
    EXPECT_EQ(splitter.events,
              (std::vector<std::string>{"H:H\r\nL: 10\r\n\r\n", "C:0123456789", "H:X\r\n\r\n"}));
}

TEST(HttpRequestSplitterTest, HeadSearchResumesWhereItStopped) {
    RecordingSplitter splitter;
    std::string head = "GET /resume HTTP/1.1\r\nHost: h\r\n\r\n";
    feed(splitter, head, everyByte(head.size()));
    ASSERT_EQ(splitter.events.size(), 1u);
    // Each search is told that all but the newest byte were searched before.
    ASSERT_EQ(splitter.searches.size(), head.size());
    for (size_t i = 0; i < splitter.searches.size(); ++i) {
        EXPECT_EQ(splitter.searches[i].first, i + 1);
        EXPECT_EQ(splitter.searches[i].second, i);
    }
}

TEST(HttpRequestSplitterTest, UnboundedContentStreamsThrough) {
    RecordingSplitter splitter;
    splitter.lengthOf = [](const std::string &) { return -1; };
    std::string a = "H\r\n\r\nabc";
    splitter.input(a.data(), a.size());
    std::string b = "GET / HTTP/1.1\r\n\r\n";
    splitter.input(b.data(), b.size());
    EXPECT_EQ(splitter.events, (std::vector<std::string>{"H:H\r\n\r\n", "C:abc", "C:" + b}));
    EXPECT_EQ(splitter.remainDataSize(), b.size());
    splitter.reset();
    EXPECT_EQ(splitter.remainDataSize(), 0u);
    splitter.input(b.data(), b.size());
    EXPECT_EQ(splitter.events.back(), "H:" + b);
}

TEST(HttpRequestSplitterTest, ResetInsideHeadDropsTheRest) {
    RecordingSplitter splitter;
    splitter.afterHead = [&] { splitter.reset(); };
    std::string a = "A\r\n\r\nB\r\n\r\nC";
    splitter.input(a.data(), a.size());
    EXPECT_EQ(splitter.events, (std::vector<std::string>{"H:A\r\n\r\n"}));
    EXPECT_EQ(splitter.remainDataSize(), 0u);
    // The same from the cache.
    RecordingSplitter cached;
    cached.afterHead = [&] { cached.reset(); };
    feed(cached, a, {2});
    EXPECT_EQ(cached.events, (std::vector<std::string>{"H:A\r\n\r\n"}));
    EXPECT_EQ(cached.remainDataSize(), 0u);
}

TEST(HttpRequestSplitterTest, CacheLimit) {
    RecordingSplitter splitter;
    std::string big(4194304, 'x');
    splitter.input(big.data(), big.size());
    std::string one = "y";
    splitter.input(one.data(), one.size()); // 4194305 cached now
    try {
        splitter.input(one.data(), one.size());
        FAIL() << "no exception";
    } catch (const std::out_of_range &ex) {
        EXPECT_STREQ(ex.what(), "remain data size is too huge, now cleared:4194305");
    }
    EXPECT_EQ(splitter.remainDataSize(), 0u);
    std::string head = "H\r\n\r\n";
    splitter.input(head.data(), head.size());
    EXPECT_EQ(splitter.events, (std::vector<std::string>{"H:" + head}));

    RecordingSplitter small;
    small.setMaxCacheSize(8);
    std::string nine = "123456789";
    small.input(nine.data(), nine.size());
    EXPECT_THROW(small.input(nine.data(), 0), std::out_of_range);
    small.setMaxCacheSize(0); // back to 4 MiB
    small.input(nine.data(), nine.size());
    EXPECT_NO_THROW(small.input(nine.data(), nine.size()));
}

TEST(HttpRequestSplitterTest, TailOutsideTheDataThrows) {
    RecordingSplitter splitter;
    std::string a = "abc";
    splitter.useForcedTail = true;
    splitter.forcedTail = a.data() + 4;
    try {
        splitter.input(a.data(), a.size());
        FAIL();
    } catch (const std::out_of_range &ex) {
        EXPECT_STREQ(ex.what(), "上层分包逻辑异常");
    }
    // A tail at the start itself means "no head yet".
    RecordingSplitter stuck;
    stuck.useForcedTail = true;
    stuck.forcedTail = a.data();
    stuck.input(a.data(), a.size());
    EXPECT_TRUE(stuck.events.empty());
    EXPECT_EQ(stuck.remainDataSize(), 3u);
}

TEST(HttpRequestSplitterTest, NulByteDoesNotHideTheTerminator) {
    // The search is bounded by length, not by a NUL: the head is handed up
    // whole and the parser refuses it.
    RecordingSplitter splitter;
    std::string a("GET / HTTP/1.1\r\nX: \0\r\n\r\n", 24);
    splitter.input(a.data(), a.size());
    ASSERT_EQ(splitter.events.size(), 1u);
    EXPECT_EQ(splitter.events[0].size(), 2 + a.size());
}

namespace {

// Notes where each content lay, to see whether the splitter copied it.
class PointerSplitter : public p2sp::HttpRequestSplitter {
public:
    std::vector<const char *> contents;

protected:
    int64_t onRecvHeader(const char *, size_t) override { return 4; }
    void onRecvContent(const char *data, size_t) override { contents.push_back(data); }
};

} // namespace

TEST(HttpRequestSplitterTest, CompleteMessagesAreNotCopied) {
    PointerSplitter splitter;
    std::string a = "H\r\n\r\nabcdH\r\n\r\nefghH\r\n\r\nij";
    splitter.input(a.data(), a.size());
    ASSERT_EQ(splitter.contents.size(), 2u);
    EXPECT_EQ(splitter.contents[0], a.data() + 5);
    EXPECT_EQ(splitter.contents[1], a.data() + 14);
    // The unfinished message is completed from the cache; the messages after
    // it in the same piece are split in place.
    std::string b = "klH\r\n\r\nmnop";
    splitter.input(b.data(), b.size());
    ASSERT_EQ(splitter.contents.size(), 4u);
    EXPECT_TRUE(splitter.contents[2] < b.data() || splitter.contents[2] >= b.data() + b.size());
    EXPECT_EQ(splitter.contents[3], b.data() + 7);
    EXPECT_EQ(splitter.remainDataSize(), 0u);
}
