/*
 * Checks how p2sp::Parser reads an HTTP head and how the free URL helpers split, merge and search
 * strings. Parser tests feed text through parseExact and read the result back through the
 * accessors, with entries turning header and argument maps into lists that compare in order. Many
 * tests keep their cases in a local table and stream the row's name or input into the assertion,
 * so a failure tells which row broke. The tests share no fixture or state, and one parser takes
 * several heads only where reuse itself is under test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Http/Parser.h"
#include "Util/util.h"

using p2sp::Parser;

namespace {

// Parses from an exact-size heap copy, so a read past the end shows under ASan.
bool parseExact(Parser &parser, const std::string &text) {
    // The vector has no terminating NUL, unlike the string's own buffer, so a parser that relied
    // on one would read past the block. The copy is freed on return, yet the tests read the fields
    // afterwards, so the parser must hold its own data rather than pointers into the input.
    std::vector<char> copy(text.begin(), text.end());
    // For empty text the size is 0 and data() may be null, so parse has to cope with both.
    return parser.parse(copy.data(), copy.size());
}

// Flattens a map in its iteration order. Comparing the vectors then checks order, repeated keys
// and the exact spelling of names, which a lookup that ignores case would hide.
std::vector<std::pair<std::string, std::string>> entries(const p2sp::StrCaseMap &map) {
    return {map.begin(), map.end()};
}

} // namespace

// Takes one request through the accessors. The target is cut at "?": url() gives the part before
// it, params() the raw part after it, and fullUrl() joins the two again.
TEST(ParserTest, RequestWithArgumentsHeaderAndBody) {
    Parser parser;
    ASSERT_TRUE(parseExact(parser, "GET /a?x=1&&y=%20&z HTTP/1.1\r\nHost: h\r\n\r\nBODY"));
    EXPECT_EQ(parser.method(), "GET");
    EXPECT_EQ(parser.url(), "/a");
    EXPECT_EQ(parser.protocol(), "HTTP/1.1");
    EXPECT_EQ(parser.params(), "x=1&&y=%20&z");
    EXPECT_EQ(parser.fullUrl(), "/a?x=1&&y=%20&z");
    // The empty piece between the two "&" yields no entry, "%20" stays encoded, and "z" without
    // "=" is kept with an empty value.
    EXPECT_EQ(entries(parser.getUrlArgs()),
              (std::vector<std::pair<std::string, std::string>>{{"x", "1"}, {"y", "%20"}, {"z", ""}}));
    // The field was sent as "Host", so this lookup also shows that case does not matter.
    EXPECT_EQ(parser["host"], "h");
    EXPECT_EQ(parser.content(), "BODY");
    EXPECT_EQ(parser.error(), "");
}

// The first line is split by position and not by kind, so requests and status lines share one set
// of accessors. The space after the second field is required even when nothing follows it:
// "HTTP/1.1 200 " passes with an empty third field, "HTTP/1.1 200" fails. Empty lines ahead of the
// first line are skipped, whichever line end they use.
TEST(ParserTest, FirstLineAndLineEndings) {
    struct Case {
        const char *name;
        std::string text;
        bool ok;
        // Named after a request. For a status line they hold the version, the code and the reason.
        // Rows with ok false leave them unchecked.
        const char *method, *url, *protocol;
    } cases[] = {
        {"status line", "HTTP/1.1 404 Not Found\r\n\r\n", true, "HTTP/1.1", "404", "Not Found"},
        {"empty reason kept space", "HTTP/1.1 200 \r\n\r\n", true, "HTTP/1.1", "200", ""},
        {"no space after status", "HTTP/1.1 200\r\n\r\n", false, "", "", ""},
        {"LF-only lines", "GET / HTTP/1.1\nHost: h\n\n", true, "GET", "/", "HTTP/1.1"},
        {"LF-only lines ended by CR LF", "GET / HTTP/1.1\nHost: h\n\r\n", false, "", "", ""},
        {"empty lines before the first", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", true, "GET", "/", "HTTP/1.1"},
        {"no end of head", "GET / HTTP/1.1\r\nHost: h\r\n", false, "", "", ""},
        {"first line starts with space", " GET / HTTP/1.1\r\n\r\n", false, "", "", ""},
        {"empty first line", "\r\n\r\n", false, "", "", ""},
        {"empty input", "", false, "", "", ""},
        {"question mark in status", "HTTP/1.1 200?x=1 OK\r\n\r\n", true, "HTTP/1.1", "200", "OK"},
    };
    for (const auto &c : cases) {
        Parser parser;
        EXPECT_EQ(parseExact(parser, c.text), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(parser.method(), c.method) << c.name;
            EXPECT_EQ(parser.url(), c.url) << c.name;
            // status() and url() read the same second field, as statusStr() and protocol() read
            // the same third one. That is why the status row with "?x=1" reports just "200": the
            // field is cut at "?" as a request target would be.
            EXPECT_EQ(parser.status(), c.url) << c.name;
            EXPECT_EQ(parser.protocol(), c.protocol) << c.name;
            EXPECT_EQ(parser.statusStr(), c.protocol) << c.name;
        } else {
            // A refusal must leave a reason, but the wording is not pinned here; later tests do
            // that.
            EXPECT_FALSE(parser.error().empty()) << c.name;
        }
    }
}

// Names match without regard to case, white space around a value is trimmed, and the line is split
// at its first colon, so "a:b:c" survives as a value. Repeated fields are kept as separate
// entries.
TEST(ParserTest, HeaderFields) {
    Parser parser;
    ASSERT_TRUE(parseExact(parser, "HTTP/1.1 200 OK\r\n"
                                   "Set-Cookie: a=1\r\n"
                                   "X-A:   v  \t\r\n"
                                   "set-cookie: b=2\r\n"
                                   "X-Empty:\r\n"
                                   "X-Colons: a:b:c\r\n"
                                   "\r\n"));
    // The range must hold both spellings, "Set-Cookie" and "set-cookie", in the order they
    // arrived. The subscript operator gives just the first of them.
    auto range = parser.getHeader().equal_range("Set-Cookie");
    std::vector<std::string> cookies;
    for (auto it = range.first; it != range.second; ++it) {
        cookies.push_back(it->second);
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(parser["set-cookie"], "a=1");
    EXPECT_EQ(parser["X-A"], "v");
    EXPECT_EQ(parser["x-empty"], "");
    EXPECT_EQ(parser["X-Colons"], "a:b:c");

    // A missing field reads as empty and is not added.
    const Parser &ro = parser;
    EXPECT_EQ(ro["absent"], "");
    // The subscript returns an empty string for "X-Empty" and for a missing field alike, so count
    // is what tells the two apart.
    EXPECT_EQ(ro.getHeader().count("absent"), 0u);
    // The map of a read-only parser is still modifiable.
    ro.getHeader().erase("X-A");
    // ro refers to the same parser, so the erase made through it is visible here.
    EXPECT_EQ(parser["X-A"], "");
}

TEST(ParserTest, MalformedHeaderLinesFail) {
    const char *cases[] = {
        "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
        "GET / HTTP/1.1\r\n: starts with colon\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nX: v\0w\r\n\r\n",
    };
    for (const char *text : cases) {
        Parser parser;
        // strlen stops at the NUL in the third text, so that row reaches the parser as a head
        // without its empty line. The NUL itself is tested below.
        std::string head(text, text + strlen(text));
        EXPECT_FALSE(parseExact(parser, head)) << head;
    }
    Parser parser;
    // The explicit length carries the text past the embedded NUL; building the string from the
    // pointer alone would end it at "X: v".
    std::string with_nul("GET / HTTP/1.1\r\nX: v\0w\r\n\r\n", 27);
    EXPECT_FALSE(parseExact(parser, with_nul));
    EXPECT_EQ(parser.error(), "NUL byte in head");
}

// A head ends at its first empty line, CR LF or bare LF, and keeps one kind of
// line end throughout; what follows the empty line is content.
TEST(ParserTest, HeadEndsAtItsFirstEmptyLine) {
    // The third row shows why mixing is refused. A reader that accepts a bare LF ends the head
    // after "Host: a" and takes "Content-Length: 5" as content, while one that splits at CR LF
    // alone still sees it as a field and "hello" as the body.
    struct Case {
        const char *name;
        std::string text;
        const char *error; // empty: accepted
        const char *content;
    } cases[] = {
        {"CR LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", "", "rest"},
        {"bare LF", "GET / HTTP/1.1\nHost: a\n\nrest", "", "rest"},
        {"LF then CR LF hides a field", "GET / HTTP/1.1\r\nHost: a\n\r\nContent-Length: 5\r\n\r\nhello",
         "CR LF and bare LF line ends mixed in head", ""},
        {"bare LF inside CR LF head", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n",
         "CR LF and bare LF line ends mixed in head", ""},
        {"CR LF inside LF head", "GET / HTTP/1.1\nHost: a\r\nX: b\n\n",
         "CR LF and bare LF line ends mixed in head", ""},
        {"CR LF head ended by bare LF", "GET / HTTP/1.1\r\nHost: a\r\n\nrest",
         "CR LF and bare LF line ends mixed in head", ""},
        {"first line alone", "HTTP/1.1 200 OK\n\n", "", ""},
        {"empty line after a body", "\r\nGET / HTTP/1.1\r\n\r\n", "", ""},
        {"only empty lines", "\r\n\r\n\n", "head not ended by an empty line", ""},
        {"no empty line", "GET / HTTP/1.1\nHost: a\n", "head not ended by an empty line", ""},
    };
    for (const auto &c : cases) {
        Parser parser;
        bool ok = parseExact(parser, c.text);
        // The first character of error is the terminator exactly when the string is empty, so this
        // expects success for rows that name no error.
        EXPECT_EQ(ok, *c.error == 0) << c.name;
        EXPECT_EQ(parser.error(), c.error) << c.name;
        if (ok) {
            EXPECT_EQ(parser.content(), c.content) << c.name;
            // The head ends where the splitters end it.
            auto end = p2sp::findHeadEnd(c.text.data(), c.text.size());
            ASSERT_NE(end, nullptr) << c.name;
            // Both sides count the bytes left after the head, so the check holds even when empty
            // lines were skipped in front. If the two disagreed, a splitter would cut the stream
            // at a different place from the parser.
            EXPECT_EQ(static_cast<size_t>(c.text.data() + c.text.size() - end), parser.content().size())
                << c.name;
        }
    }
}

// transferCodings walks the field lines in order of arrival and splits each at commas. Codings
// come out in lower case with blanks and tabs trimmed, and empty items are dropped: "gzip,
// ,deflate ,\tchunked" gives three codings. A field with no value gives the same empty list as no
// field.
TEST(ParserTest, TransferCodingsOfAllFieldLinesFormOneList) {
    using Codings = std::vector<std::string>;
    struct Case {
        const char *headers;
        Codings codings;
    } cases[] = {
        {"", {}},
        {"Transfer-Encoding: chunked\r\n", {"chunked"}},
        {"Transfer-Encoding: chunked\r\ntransfer-encoding: identity\r\n", {"chunked", "identity"}},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n", {"gzip", "chunked"}},
        {"Transfer-Encoding: gzip, ,deflate ,\tchunked\r\n", {"gzip", "deflate", "chunked"}},
        {"Transfer-Encoding:\r\n", {}},
    };
    for (const auto &c : cases) {
        Parser parser;
        // Each headers text brings its own line end, so the added CR LF is the empty line that
        // closes the head, also when headers is empty.
        ASSERT_TRUE(parseExact(parser, std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n")) << c.headers;
        EXPECT_EQ(p2sp::transferCodings(parser.getHeader()), c.codings) << c.headers;
    }
}

// Heads on which two parsers could disagree about where the message ends.
TEST(ParserTest, RefusesAmbiguousFraming) {
    // Lengths are compared as numbers, so "5" and "005" agree while "5" and "6" are refused. The
    // huge row has twenty nines, more than the 18446744073709551615 that 64 bits can hold, and
    // must be refused rather than wrap to a smaller length.
    struct Case {
        const char *name;
        std::string headers;
        const char *error; // empty: accepted
    } cases[] = {
        {"folded line", "X-A: 1\r\n Content-Length: 5\r\n",
         "header line begins with white space (line folding)"},
        {"tab folded line", "X-A: 1\r\n\tmore\r\n", "header line begins with white space (line folding)"},
        {"space before colon", "Content-Length : 5\r\n", "white space in header field name"},
        {"tab before colon", "Transfer-Encoding\t: chunked\r\n", "white space in header field name"},
        {"space inside name", "Content Length: 5\r\n", "white space in header field name"},
        {"length with sign", "Content-Length: +5\r\n", "Content-Length is not a plain number"},
        {"length list", "Content-Length: 5, 5\r\n", "Content-Length is not a plain number"},
        {"length hex", "Content-Length: 0x5\r\n", "Content-Length is not a plain number"},
        {"length empty", "Content-Length:\r\n", "Content-Length is not a plain number"},
        {"length huge", "Content-Length: 99999999999999999999\r\n", "Content-Length is not a plain number"},
        {"length trailing junk", "Content-Length: 5x\r\n", "Content-Length is not a plain number"},
        {"two lengths differ", "Content-Length: 5\r\ncontent-length: 6\r\n",
         "Content-Length repeated with a different value"},
        {"TE and CL", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
         "Transfer-Encoding together with Content-Length"},
        {"CL and TE", "content-length: 5\r\ntransfer-encoding: chunked\r\n",
         "Transfer-Encoding together with Content-Length"},
        {"bare CR", "X-A: 1\rContent-Length: 5\r\n", "CR without LF in head"},
        {"two equal lengths", "Content-Length: 5\r\nContent-Length: 005\r\n", ""},
        {"length padded", "Content-Length:   12  \r\n", ""},
        {"chunked alone", "Transfer-Encoding: chunked\r\n", ""},
    };
    for (const auto &c : cases) {
        // Each block is tried under a request line and a status line, because the framing rules
        // must hold in both directions.
        for (const char *first : {"POST / HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\n"}) {
            Parser parser;
            bool ok = parseExact(parser, first + c.headers + "\r\n");
            EXPECT_EQ(ok, *c.error == 0) << c.name << " / " << first;
            EXPECT_EQ(parser.error(), c.error) << c.name;
        }
    }
}

TEST(ParserTest, ParseClearsAndClearEmptiesEverything) {
    Parser parser;
    ASSERT_TRUE(parseExact(parser, "GET /a?k=v HTTP/1.1\r\nA: 1\r\n\r\nxyz"));
    // No clear() comes before this call. The new head has no query, fields or content, so whatever
    // is still found below would be left over from the first one.
    ASSERT_TRUE(parseExact(parser, "HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_EQ(parser.params(), "");
    EXPECT_TRUE(parser.getUrlArgs().empty());
    EXPECT_EQ(parser["A"], "");
    EXPECT_EQ(parser.content(), "");

    ASSERT_TRUE(parseExact(parser, "GET /a?k=v HTTP/1.1\r\nA: 1\r\n\r\nxyz"));
    parser.clear();
    // The joined string is empty only if each of the five parts is.
    EXPECT_EQ(parser.method() + parser.url() + parser.protocol() + parser.params() + parser.content(), "");
    EXPECT_TRUE(parser.getHeader().empty());
    EXPECT_TRUE(parser.getUrlArgs().empty());

    // The setters work on a cleared parser without a parse. With no parameters, fullUrl() must not
    // add a "?".
    parser.setUrl("/x");
    parser.setContent("body");
    EXPECT_EQ(parser.fullUrl(), "/x");
    EXPECT_EQ(parser.content(), "body");

    Parser copy = parser;
    EXPECT_EQ(copy.url(), "/x");
}

// A parser reused for many heads (one per connection) gives what a fresh one
// gives, whatever the previous head held.
TEST(ParserTest, ReusedParserMatchesFreshOne) {
    // The order matters: a refused head follows a good one with a body, and a short head follows
    // one with a 200-byte name and a 300-byte value. Stale fields, a stale error or leftover long
    // text would then show up in the next comparison.
    const std::string heads[] = {
        "GET /a?x=1 HTTP/1.1\r\nB: 1\r\na: 2\r\nA: 3\r\nb: 4\r\n\r\n",
        "HTTP/1.1 200 OK\r\nSet-Cookie: x\r\n\r\nbody",
        "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
        "POST /p HTTP/1.1\r\n" + std::string(200, 'k') + ": " + std::string(300, 'v') + "\r\nz: 1\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "GET /a?x=1 HTTP/1.1\r\nB: 1\r\na: 2\r\nA: 3\r\nb: 4\r\n\r\n",
    };
    Parser reused;
    // Later rounds start from a parser that has already seen the whole list, which the first round
    // cannot cover.
    for (int round = 0; round < 3; ++round) {
        for (const auto &head : heads) {
            Parser fresh;
            bool ok = parseExact(fresh, head);
            EXPECT_EQ(parseExact(reused, head), ok) << head;
            EXPECT_EQ(reused.method(), fresh.method());
            EXPECT_EQ(reused.url(), fresh.url());
            EXPECT_EQ(reused.protocol(), fresh.protocol());
            EXPECT_EQ(reused.content(), fresh.content());
            // Compared after refused heads too, so even what a failed parse leaves behind must not
            // depend on the parser's past.
            EXPECT_EQ(entries(reused.getHeader()), entries(fresh.getHeader())) << head;
            EXPECT_EQ(entries(reused.getUrlArgs()), entries(fresh.getUrlArgs()));
            EXPECT_EQ(reused.error(), fresh.error());
        }
    }
    // The last head has four fields under two names that differ in case. Copying and then moving
    // must keep them all, in the same order.
    Parser copy = reused;
    Parser moved = std::move(copy);
    EXPECT_EQ(entries(moved.getHeader()), entries(reused.getHeader()));
}

// Pieces are split at the pair delimiter and then at their first key delimiter, so "a=b=c" gives
// "b=c" as the value. Names and values are trimmed but not decoded. A blank piece is dropped,
// while "=v" is kept under an empty name.
TEST(ParserTest, ParseArgs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *text, *pair_delim, *key_delim;
        Pairs expected;
    } cases[] = {
        {"a=1&b=2", "&", "=", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&&", "&", "=", {{"a", "1"}}},
        {" a = 1 & b", "&", "=", {{"a", "1"}, {"b", ""}}},
        {"a=b=c", "&", "=", {{"a", "b=c"}}},
        {"=v&a=1&A=2", "&", "=", {{"", "v"}, {"a", "1"}, {"A", "2"}}},
        {"x=%41+b", "&", "=", {{"x", "%41+b"}}},
        {"sid=1; path=/; HttpOnly", ";", "=", {{"HttpOnly", ""}, {"path", "/"}, {"sid", "1"}}},
        {"   &  ", "&", "=", {}},
        {"", "&", "=", {}},
    };
    for (const auto &c : cases) {
        auto map = Parser::parseArgs(c.text, c.pair_delim, c.key_delim);
        // The expected pairs are in map order, not text order: "sid" comes first in the cookie
        // text but last here. "a" and "A" are equal keys that both stay, in order of arrival.
        EXPECT_EQ(entries(map), c.expected) << c.text;
    }
}

// A relative path replaces what follows the last "/" of the base, and each leading ".." removes
// one more level: "/a/b/c.html" with "../d/e" becomes "/a/d/e". Surplus ".." stop at the host. A
// path starting with "//" keeps the scheme of the base, or gets "http" if it has none. An empty
// path returns the base, and a trailing "/" is lost.
TEST(ParserTest, MergeUrl) {
    struct Case {
        const char *base, *path, *expected;
    } cases[] = {
        {"http://h:808/a/b/c.html", "../d/e", "http://h:808/a/d/e"},
        {"http://h:808/a/b/c.html", "/x", "http://h:808/x"},
        {"http://h:808/a/b/c.html", "//other/y", "http://other/y"},
        {"http://h:808/a/b/c.html", "z", "http://h:808/a/b/z"},
        {"http://h:808/a/b/c.html", "./z", "http://h:808/a/b/z"},
        {"http://h:808/a/b/c.html", "https://x/y", "https://x/y"},
        {"http://h:808/a/b/c.html", "/q?u=http://x", "/q?u=http://x"}, // "://" anywhere: absolute
        {"http://h/a/b", "../../../x", "http://h/x"},
        {"http://h", "x", "http://h/x"},
        {"https://h/a/", "b/..", "https://h/a/b"}, // a final ".." is dropped, not applied
        {"https://h/a/", "b/.", "https://h/a/b"},
        {"https://h/a/", "b/", "https://h/a/b"},
        {"a/b/c", "../d", "a/d"},
        {"a/b/c", "//h/p", "http://h/p"},
        {"", "p", "p"},
        {"http://h/a", "", "http://h/a"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Parser::mergeUrl(c.base, c.path), c.expected) << c.base << " + " << c.path;
    }
}

TEST(UrlTest, SplitUrl) {
    struct Case {
        const char *url, *host;
        uint16_t port;
    } cases[] = {
        {"example:808", "example", 808},
        {"[::1]:900", "::1", 900},
        {"[::1]", "::1", 1234},
        {"[fe80::1]", "fe80::1", 1234},
        {"h", "h", 1234},
        {"h:80x", "h", 80},
        {"h: 81", "h", 81},
        {"h:65535", "h", 65535},
        {"h:0", "h", 0},
        {"::1:22", "::1", 22}, // unbracketed IPv6 splits at its last colon
    };
    for (const auto &c : cases) {
        std::string host;
        // The port goes in as the default and is overwritten only when the URL names one, so "h"
        // and "[::1]" must leave 1234 in place. Reading skips a leading space and stops at the
        // first non-digit, which makes "h:80x" port 80.
        uint16_t port = 1234;
        p2sp::splitUrl(c.url, host, port);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
}

TEST(UrlTest, SplitUrlFailures) {
    struct Case {
        const char *url;
        // This is the source text of the check as the exception prints it, so rewording the
        // condition or renaming its variables in the implementation changes what must stand here.
        const char *expression; // the failed check
        std::string text;       // its extra text
    } cases[] = {
        {"", "!url.empty()", "empty url"},
        {":80", "pos > 0", "invalid url::80"},
        {"h:abc", "readPort(url.data() + pos + 1, port)", "parse port from url failed:h:abc"},
        {"h:", "readPort(url.data() + pos + 1, port)", "parse port from url failed:h:"},
        {"h:65536", "readPort(url.data() + pos + 1, port)", "parse port from url failed:h:65536"},
        {"h:-1", "readPort(url.data() + pos + 1, port)", "parse port from url failed:h:-1"},
        {"[abc]:80", "SockUtil::is_ipv6(host.data())", "not a ipv6 address:abc"},
        {"[1.2.3.4]", "SockUtil::is_ipv6(host.data())", "not a ipv6 address:1.2.3.4"},
    };
    for (const auto &c : cases) {
        std::string host = "unchanged";
        uint16_t port = 7;
        try {
            p2sp::splitUrl(c.url, host, port);
            ADD_FAILURE() << "no exception for " << c.url;
        } catch (const toolkit::AssertFailedException &ex) {
            // For ":80" this builds "Assertion failed: (pos > 0, invalid url::80), function
            // p2sp::". The comparison ends there, leaving the function name and the source
            // position open.
            std::string prefix =
                std::string("Assertion failed: (") + c.expression + ", " + c.text + "), function p2sp::";
            EXPECT_EQ(std::string(ex.what()).substr(0, prefix.size()), prefix) << ex.what();
            EXPECT_NE(std::string(ex.what()).find(", file "), std::string::npos);
        }
        // The rows with a bad bracketed address make no promise about the port, so they are left
        // out. In the others the port must survive, also for "h:65536", one above what uint16_t
        // holds.
        if (std::string(c.expression).find("ipv6") == std::string::npos) {
            EXPECT_EQ(port, 7) << c.url; // a failed port stays unwritten
        }
    }
    // checkHost names itself.
    std::string host = "[nope]";
    try {
        p2sp::checkHost(host);
        ADD_FAILURE();
    } catch (const toolkit::AssertFailedException &ex) {
        EXPECT_NE(std::string(ex.what()).find("function p2sp::checkHost, file "), std::string::npos)
            << ex.what();
    }
}

// The scheme and a trailing "/" are dropped before host and port are read, and brackets around an
// IPv6 host are removed.
TEST(UrlTest, ParseProxyUrl) {
    struct Case {
        const char *url, *host;
        uint16_t port;
        const char *auth;
    } cases[] = {
        {"http://u:p@proxy:808", "proxy", 808, "dTpw"},
        {"socks5://proxy", "proxy", 3128, "old"},
        {"a@b@proxy:1", "proxy", 1, "YUBi"}, // the last "@" ends the user information
        {"proxy:9/", "proxy", 9, "old"},
        {"http://u:p@[::1]:81", "::1", 81, "dTpw"},
    };
    for (const auto &c : cases) {
        // auth and port go in filled. A URL without user information must leave auth at "old", and
        // one without a port must leave 3128.
        std::string host, auth = "old";
        uint16_t port = 3128;
        p2sp::parseProxyUrl(c.url, host, port, auth);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(auth, c.auth) << c.url;
    }
}

// Returns the text between two markers. A null start means from the beginning, a null end means up
// to the end, and a marker that is given but not found yields an empty string. A size of 0 takes
// the whole string.
TEST(UrlTest, FindSubString) {
    struct Case {
        const char *buf, *start, *end;
        size_t size;
        const char *expected;
    } cases[] = {
        {"k=v;", "k=", ";", 0, "v"},     {"k=v;", "x=", ";", 0, ""},
        {"k=v;", "k=", "#", 0, ""},      {"k=v;", nullptr, "=", 0, "k"},
        {"k=v;", "=", nullptr, 0, "v;"}, {"k=v;", nullptr, nullptr, 0, "k=v;"},
        {"a;b=c;", "=", ";", 0, "c"},                                          // end searched after the start
        {"k=v;k=w;", "k=", ";", 5, "v"}, {"k=v;tail", "k=", nullptr, 4, "v;"}, // bounded by buf_size
        {"k=v;", "v;", "x", 2, ""},                                            // start beyond buf_size
    };
    for (const auto &c : cases) {
        EXPECT_EQ(p2sp::findSubString(c.buf, c.start, c.end, c.size), c.expected) << c.buf;
    }
}
