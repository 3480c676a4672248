/*
 * Feeds byte streams to the request splitter in various pieces and checks which heads and contents
 * it hands up, what it keeps back and when it throws. Small subclasses record the callbacks: the
 * head callback returns the length of the content that follows, where 0 means none and -1 means
 * content without a known end. Bytes of an unfinished message wait in a cache, so many tests look
 * at the remaining size between calls. The last test puts the head parser and the chunked reader
 * on top, to show that all of them find the same message ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "Http/HttpChunkedSplitter.h"
#include "Http/HttpRequestSplitter.h"
#include "Http/Parser.h"

namespace {

// Records every head and content; the head's "L: n" line (if any) gives the
// content length that follows it.
class RecordingSplitter : public p2sp::HttpRequestSplitter {
public:
    std::vector<std::string> events; // "H:<head>" or "C:<content>"
    // For "L: 10" stoll reads the digits after the three characters "L: " and stops at the CR,
    // giving 10. The first "L: " anywhere in the head counts, so test heads must not contain it by
    // accident.
    std::function<int64_t(const std::string &)> lengthOf = [](const std::string &head) -> int64_t {
        auto pos = head.find("L: ");
        return pos == std::string::npos ? 0 : std::stoll(head.substr(pos + 3));
    };
    // Runs inside the head callback, which lets a test call reset() while input() is still at
    // work.
    std::function<void()> afterHead;
    std::vector<std::pair<size_t, size_t>> searches; // (len, searchedSize())
    const char *forcedTail = nullptr;
    // Kept apart from the pointer so that a null result could be forced as well.
    bool useForcedTail = false;

    using HttpRequestSplitter::setContentLen;

protected:
    int64_t onRecvHeader(const char *data, size_t len) override {
        std::string head(data, len);
        events.push_back("H:" + head);
        // Taken before the hook runs and from the copied head, so a reset() in the hook cannot
        // change the returned length.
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
        // Noted before the base search runs, so the second number is what earlier calls had
        // covered.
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
        // Each piece is freed when its call ends, so a splitter that kept a pointer instead of
        // copying unfinished bytes would later read freed memory.
        std::vector<char> piece(text.begin() + from, text.begin() + to);
        piece.push_back('#');
        auto before = piece;
        // The length leaves out the guard, so a '#' in a recorded event would mean a read past the
        // input.
        splitter.input(piece.data(), to - from);
        EXPECT_EQ(piece, before) << "caller's bytes were written";
        from = to;
    };
    // Cuts are offsets into the whole text, ascending and not beyond its end. With 100 bytes, {30,
    // 33} gives pieces of 30, 3 and 67 bytes; no cuts give the text in one call.
    for (size_t cut : cuts) {
        one(cut);
    }
    one(text.size());
}

std::vector<size_t> everyByte(size_t n) {
    std::vector<size_t> cuts;
    // Stops before n because feed() sends the last piece itself: n = 3 gives {1, 2}, which makes
    // three pieces of one byte.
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
    // A head with length 0 is followed directly by the next head; no empty content event is
    // expected.
    const std::vector<std::string> expected = {
        "H:GET /1 HTTP/1.1\r\nL: 10\r\n\r\n", "C:0123456789", "H:GET /2 HTTP/1.1\r\n\r\n",
        "H:POST /3 HTTP/1.1\r\nL: 3\r\n\r\n", "C:abc",        "H:GET /4 HTTP/1.1\r\n\r\n",
    };
    // The fixed seed gives the same cuts on every run, so a failing "random" strategy can be
    // repeated.
    std::mt19937 rng(7);
    // The terminator cut falls between its two CR LF pairs. The first head is 26 bytes long, so
    // cuts 30 and 33 split 0123456789 after the 3 and after the 6.
    std::vector<std::pair<std::string, std::vector<size_t>>> strategies = {
        {"whole", {}},
        {"every byte", everyByte(stream.size())},
        {"inside terminator", {stream.find("\r\n\r\n") + 2}},
        {"inside content", {30, 33}},
    };
    for (int r = 0; r < 20; ++r) {
        std::vector<size_t> cuts;
        // The first cut is 1 to 9 and each step 1 to 17, so cuts strictly ascend and no piece is
        // empty.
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
    // Without the empty line the head is not complete, so nothing is delivered and all bytes are
    // kept.
    EXPECT_TRUE(splitter.events.empty());
    EXPECT_EQ(splitter.remainDataSize(), a.size());
    splitter.input(b.data(), b.size());
    ASSERT_EQ(splitter.events.size(), 1u);
    EXPECT_EQ(splitter.events[0], "H:GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The first two bytes of b end the head; the other nine are the start of the next one and stay
    // behind.
    EXPECT_EQ(splitter.remainDataSize(), 9u);
    EXPECT_EQ(std::string(splitter.remainData(), splitter.remainDataSize()), "GET /next");
}

TEST(HttpRequestSplitterTest, PendingContentCompletesInOneCall) {
    RecordingSplitter splitter;
    std::string a = "H\r\nL: 10\r\n\r\n0123";
    splitter.input(a.data(), a.size());
    // Only the head has been delivered. Content of known length is held until it is whole, so 4 of
    // the 10 bytes wait.
    EXPECT_EQ(splitter.events.size(), 1u);
    EXPECT_EQ(splitter.remainDataSize(), 4u);
    // Six bytes complete the content, and the rest must be split as a new head within the same
    // call.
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
    // For the third byte, i = 2: the search gets 3 bytes, 2 of them already covered. Starting over
    // each time would make a head sent byte by byte cost quadratic time.
    for (size_t i = 0; i < splitter.searches.size(); ++i) {
        EXPECT_EQ(splitter.searches[i].first, i + 1);
        EXPECT_EQ(splitter.searches[i].second, i);
    }
}

TEST(HttpRequestSplitterTest, UnboundedContentStreamsThrough) {
    RecordingSplitter splitter;
    // With -1 there is no length to wait for, so each piece is passed on as it comes.
    splitter.lengthOf = [](const std::string &) { return -1; };
    std::string a = "H\r\n\r\nabc";
    splitter.input(a.data(), a.size());
    std::string b = "GET / HTTP/1.1\r\n\r\n";
    splitter.input(b.data(), b.size());
    // The second piece looks like a request but is still content: nothing in the data ends this
    // state.
    EXPECT_EQ(splitter.events, (std::vector<std::string>{"H:H\r\n\r\n", "C:abc", "C:" + b}));
    // The size expected is that of b alone, although b was already handed up; "abc" from the
    // earlier call no longer counts.
    EXPECT_EQ(splitter.remainDataSize(), b.size());
    // Only now does the splitter look for heads again, so the same bytes that were content become
    // a head.
    splitter.reset();
    EXPECT_EQ(splitter.remainDataSize(), 0u);
    splitter.input(b.data(), b.size());
    EXPECT_EQ(splitter.events.back(), "H:" + b);
}

TEST(HttpRequestSplitterTest, ResetInsideHeadDropsTheRest) {
    RecordingSplitter splitter;
    splitter.afterHead = [&] { splitter.reset(); };
    std::string a = "A\r\n\r\nB\r\n\r\nC";
    // Head B is complete in this same piece, so only the reset keeps it from being delivered.
    splitter.input(a.data(), a.size());
    EXPECT_EQ(splitter.events, (std::vector<std::string>{"H:A\r\n\r\n"}));
    EXPECT_EQ(splitter.remainDataSize(), 0u);
    // The same from the cache.
    RecordingSplitter cached;
    cached.afterHead = [&] { cached.reset(); };
    // The cut after "A" and its CR leaves an unfinished head behind, so the reset happens while
    // cached bytes are being split.
    feed(cached, a, {2});
    EXPECT_EQ(cached.events, (std::vector<std::string>{"H:A\r\n\r\n"}));
    EXPECT_EQ(cached.remainDataSize(), 0u);
}

TEST(HttpRequestSplitterTest, CacheLimit) {
    RecordingSplitter splitter;
    // Exactly 4 MiB, the default limit, with no line end in it, so all of it has to be kept.
    std::string big(4194304, 'x');
    splitter.input(big.data(), big.size());
    std::string one = "y";
    // The limit is checked against what was left before the call. 4194304 is not over it, so one
    // more byte gets in.
    splitter.input(one.data(), one.size()); // 4194305 cached now
    try {
        // Now 4194305 bytes are waiting, which is over the limit. The message reports that size,
        // and the cache is dropped.
        splitter.input(one.data(), one.size());
        FAIL() << "no exception";
    } catch (const std::out_of_range &ex) {
        EXPECT_STREQ(ex.what(), "remain data size is too huge, now cleared:4194305");
    }
    EXPECT_EQ(splitter.remainDataSize(), 0u);
    // The splitter stays usable after the exception; none of the old bytes turn up in front of
    // this head.
    std::string head = "H\r\n\r\n";
    splitter.input(head.data(), head.size());
    EXPECT_EQ(splitter.events, (std::vector<std::string>{"H:" + head}));

    RecordingSplitter small;
    small.setMaxCacheSize(8);
    std::string nine = "123456789";
    // Nine bytes pass a limit of 8 because nothing was waiting when the call began.
    small.input(nine.data(), nine.size());
    // An empty input is checked too: 9 waiting bytes are more than 8.
    EXPECT_THROW(small.input(nine.data(), 0), std::out_of_range);
    small.setMaxCacheSize(0); // back to 4 MiB
    // The throw emptied the cache, so this starts from nothing, and the next call finds 9 bytes,
    // far below 4 MiB.
    small.input(nine.data(), nine.size());
    EXPECT_NO_THROW(small.input(nine.data(), nine.size()));
}

TEST(HttpRequestSplitterTest, TailOutsideTheDataThrows) {
    RecordingSplitter splitter;
    std::string a = "abc";
    splitter.useForcedTail = true;
    // The string holds three bytes and a closing NUL, so this pointer may be formed, yet it lies
    // outside the 3 bytes passed to input().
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
    // The explicit length of 24 is needed: built from the literal alone, the string would stop at
    // the NUL after 19 bytes.
    std::string a("GET / HTTP/1.1\r\nX: \0\r\n\r\n", 24);
    splitter.input(a.data(), a.size());
    ASSERT_EQ(splitter.events.size(), 1u);
    // The added 2 is the "H:" prefix of the event.
    EXPECT_EQ(splitter.events[0].size(), 2 + a.size());
}

namespace {

// Notes where each content lay, to see whether the splitter copied it.
class PointerSplitter : public p2sp::HttpRequestSplitter {
public:
    // The addresses are only compared, not read, since bytes in the cache may be gone by then.
    std::vector<const char *> contents;

protected:
    int64_t onRecvHeader(const char *, size_t) override { return 4; }
    void onRecvContent(const char *data, size_t) override { contents.push_back(data); }
};

} // namespace

TEST(HttpRequestSplitterTest, CompleteMessagesAreNotCopied) {
    PointerSplitter splitter;
    // A head takes 5 bytes and its content 4, so contents start at 5 and 14. The third message has
    // only "ij" and must wait.
    std::string a = "H\r\n\r\nabcdH\r\n\r\nefghH\r\n\r\nij";
    splitter.input(a.data(), a.size());
    ASSERT_EQ(splitter.contents.size(), 2u);
    EXPECT_EQ(splitter.contents[0], a.data() + 5);
    EXPECT_EQ(splitter.contents[1], a.data() + 14);
    // The unfinished message is completed from the cache; the messages after
    // it in the same piece are split in place.
    std::string b = "klH\r\n\r\nmnop";
    // "kl" completes "ijkl"; the next head fills offsets 2 to 6, so "mnop" starts at 7.
    splitter.input(b.data(), b.size());
    ASSERT_EQ(splitter.contents.size(), 4u);
    EXPECT_TRUE(splitter.contents[2] < b.data() || splitter.contents[2] >= b.data() + b.size());
    EXPECT_EQ(splitter.contents[3], b.data() + 7);
    EXPECT_EQ(splitter.remainDataSize(), 0u);
}

namespace {

// Reads messages as the stack frames them: each head parsed, then a
// Content-Length, chunked or (responses only) read-until-close body. A head
// the parser refuses, or a request whose codings do not end in chunked, ends
// the stream: nothing after it is read.
class FramingReader : public p2sp::HttpRequestSplitter {
public:
    explicit FramingReader(bool requests) : m_requests(requests) {}

    std::vector<std::string> events;

    void input(const char *data, size_t len) override {
        // Covers the pieces that arrive after a refusal; the rest of the current piece is dropped
        // by the reset() in refuse().
        if (!m_refused) {
            HttpRequestSplitter::input(data, len);
        }
    }
    // The end of the stream: a body read until close is complete.
    void finish() {
        // Nothing in the data marks the end of such a body, so its event can only be written here.
        // Tests must call this after the last piece.
        if (m_until_close) {
            events.push_back("body until close:" + m_body);
        }
    }

protected:
    int64_t onRecvHeader(const char *data, size_t len) override {
        p2sp::Parser parser;
        if (!parser.parse(data, len)) {
            return refuse(parser.error());
        }
        // The parser ends the head where the splitter did.
        EXPECT_EQ(parser.content(), "") << std::string(data, len);
        // Logged before the codings are judged, so a request with bad codings shows both its head
        // and "refused:400".
        events.push_back("head:" + parser.method() + " " + parser.url());
        // Codings come first: Content-Length is looked at only when there are none.
        auto codings = p2sp::transferCodings(parser.getHeader());
        if (!codings.empty()) {
            // The last coding decides the framing. With gzip then chunked the chunks are taken
            // off, but nothing here undoes the gzip.
            if (codings.back() == "chunked") {
                m_body.clear();
                // A call with length 0 marks the end of the body; the pieces before it are
                // collected so that the event does not depend on the cuts.
                m_chunked = std::make_unique<p2sp::HttpChunkedSplitter>([this](const char *d, size_t n) {
                    if (n) {
                        m_body.append(d, n);
                    } else {
                        events.push_back("chunked body:" + m_body);
                        m_chunked_done = true;
                    }
                });
                // The splitter stays in content for the rest of the stream, so a chunked body has
                // to be the last message of a case.
                return -1;
            }
            // A request needs an end that can be found while the connection stays open, so it is
            // refused. A response may instead run until close.
            if (m_requests) {
                return refuse("400");
            }
            m_until_close = true;
            return -1;
        }
        auto &length = parser["Content-Length"];
        return length.empty() ? 0 : std::stoll(length);
    }
    void onRecvContent(const char *data, size_t len) override {
        if (m_until_close) {
            m_body.append(data, len);
        } else if (m_chunked && !m_chunked_done) {
            m_chunked->input(data, len);
        } else if (m_chunked) {
            // Pieces that come after the last chunk get their own event. No case expects one, so
            // it would fail the test.
            events.push_back("after chunked body:" + std::string(data, len));
        } else {
            events.push_back("body:" + std::string(data, len));
        }
    }

private:
    // Logs the reason and returns 0, so that the head callback can return the result directly as
    // "no content".
    int64_t refuse(const std::string &why) {
        events.push_back("refused:" + why);
        // Both steps are needed: the flag stops later calls of input(), and reset() stops the
        // split that is running now.
        m_refused = true;
        reset();
        return 0;
    }

    bool m_requests;
    bool m_refused = false;
    bool m_until_close = false;
    bool m_chunked_done = false;
    std::string m_body;
    std::unique_ptr<p2sp::HttpChunkedSplitter> m_chunked;
};

} // namespace

// Where each message ends, whole and byte by byte: the splitter and the parser
// agree on every head end, or the head is refused.
TEST(HttpRequestSplitterTest, MessagesEndWhereSplitterAndParserAgree) {
    // The refusal must be the whole result for such a head: neither a head event nor anything from
    // the bytes behind it may appear.
    const std::string mixed = "refused:CR LF and bare LF line ends mixed in head";
    struct Case {
        const char *name;
        // Chooses the rule for codings that do not end in chunked: refused for requests, read
        // until close for responses.
        bool requests;
        std::string stream;
        std::vector<std::string> events;
    } cases[] = {
        {"CR LF heads",
         true,
         "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
         {"head:GET /a", "head:GET /b"}},
        {"LF-only heads",
         true,
         "GET /a HTTP/1.1\nHost: a\nContent-Length: 2\n\nhiGET /b HTTP/1.1\n\n",
         {"head:GET /a", "body:hi", "head:GET /b"}},
        {"LF then CR LF hides a Content-Length",
         true,
         "GET / HTTP/1.1\r\nHost: a\n\r\nContent-Length: 5\r\n\r\nhello",
         {mixed}},
        {"LF then CR LF hides a Transfer-Encoding",
         true,
         "POST / HTTP/1.1\r\nHost: a\n\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {mixed}},
        {"LF-only head ended by CR LF, then a request",
         true,
         "GET /a HTTP/1.1\nHost: a\n\r\nGET /b HTTP/1.1\r\n\r\n",
         {mixed}},
        {"bare LF lets a second request line in",
         true,
         "GET / HTTP/1.1\r\nHost: a\nGET /admin HTTP/1.1\r\nHost: a\r\n\r\n",
         {mixed}},
        {"CR LF head ended by a bare LF",
         true,
         "GET /a HTTP/1.1\r\nHost: a\r\n\nGET /b HTTP/1.1\r\n\r\n",
         {mixed}},
        {"empty lines before start lines",
         true,
         "\r\nPOST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi\r\nGET /b HTTP/1.1\r\n\r\n\r\n\n\r\nGET /c "
         "HTTP/1.1\r\n\r\n",
         {"head:POST /a", "body:hi", "head:GET /b", "head:GET /c"}},
        {"request codings chunked then identity",
         true,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
         {"head:POST /", "refused:400"}},
        {"request codings gzip then chunked",
         true,
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {"head:POST /", "chunked body:hello"}},
        {"request coding gzip alone",
         true,
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nhello",
         {"head:POST /", "refused:400"}},
        {"LF-only responses",
         false,
         "HTTP/1.1 200 OK\nContent-Length: 2\n\nhiHTTP/1.1 204 No Content\r\n\r\n",
         {"head:HTTP/1.1 200", "body:hi", "head:HTTP/1.1 204"}},
        {"response LF then CR LF hides a Content-Length",
         false,
         "HTTP/1.1 200 OK\r\nX: a\n\r\nContent-Length: 5\r\n\r\nhello",
         {mixed}},
        {"response codings chunked then identity",
         false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {"head:HTTP/1.1 200", "body until close:5\r\nhello\r\n0\r\n\r\n"}},
        {"response codings gzip then chunked",
         false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {"head:HTTP/1.1 200", "chunked body:hello"}},
    };
    for (const auto &c : cases) {
        // The same events are expected both ways, so a line end split between two calls must not
        // move the end of a head.
        for (bool bytewise : {false, true}) {
            FramingReader reader(c.requests);
            feed(reader, c.stream, bytewise ? everyByte(c.stream.size()) : std::vector<size_t>{});
            reader.finish();
            EXPECT_EQ(reader.events, c.events) << c.name << (bytewise ? " (byte by byte)" : " (whole)");
        }
    }
}
