// The reply handle: forms of the function it holds, and file answers with
// byte ranges.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Http/HttpResponseInvokerImp.h"
#include "TestSupport.h"

using p2sp::HttpBody;
using p2sp::HttpResponseInvokerImp;
using p2sp::StrCaseMap;

namespace {

// What one call of a handle received.
struct Answer {
    int code = 0;
    StrCaseMap headers;
    std::string body;
    // Tells a null body from an empty one, since the text is "" in both cases.
    bool hasBody = false;
};

// Takes at most 4096 bytes at a time until a null buffer signals the end. The body must not be
// null, and it is used up afterwards.
std::string readAll(const HttpBody::Ptr &body) {
    std::string out;
    while (auto buf = body->readData(4096)) {
        out.append(buf->data(), buf->size());
    }
    return out;
}

HttpResponseInvokerImp recorder(std::vector<Answer> &answers) {
    // Holds a reference to the vector, so the vector must outlive the handle and all its copies.
    // The body is read during the call, leaving plain text to compare.
    return HttpResponseInvokerImp([&answers](int code, const StrCaseMap &headers, const HttpBody::Ptr &body) {
        Answer a;
        a.code = code;
        a.headers = headers;
        a.hasBody = static_cast<bool>(body);
        if (body) {
            a.body = readAll(body);
        }
        answers.push_back(a);
    });
}

// The marker lets a table state "this header must be missing" as an ordinary expected value.
std::string header(const StrCaseMap &headers, const std::string &name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
}

} // namespace

TEST(HttpResponseInvokerImp, EmptyHandleDoesNothing) {
    HttpResponseInvokerImp empty;
    EXPECT_FALSE(empty);
    // Must simply return, as there is no function to call.
    empty(200, StrCaseMap(), std::string("x"));
    // Wrapping an empty function must give an empty handle, not one that looks usable and fails
    // when called.
    HttpResponseInvokerImp fromEmptyText{HttpResponseInvokerImp::HttpResponseInvokerLambda1()};
    EXPECT_FALSE(fromEmptyText);
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("a.txt"), "abc");
    StrCaseMap req;
    StrCaseMap resp;
    // The file exists, so a quiet return here comes from the empty handle and not from a failed
    // lookup.
    fromEmptyText.responseFile(req, resp, dir.file("a.txt"));
}

TEST(HttpResponseInvokerImp, TextFunctionGetsTheBodyAsText) {
    std::vector<std::string> texts;
    HttpResponseInvokerImp handle = [&texts](int, const StrCaseMap &, const std::string &text) {
        texts.push_back(text);
    };
    ASSERT_TRUE(handle);
    handle(200, StrCaseMap(), std::string("abc"));
    // A null body reaches a text function as "", so such a function cannot tell it from an empty
    // body.
    handle(200, StrCaseMap(), HttpBody::Ptr());
    handle(200, StrCaseMap(), toolkit::Buffer::Ptr(std::make_shared<toolkit::BufferLikeString>("xyz")));
    EXPECT_EQ(texts, (std::vector<std::string>{"abc", "", "xyz"}));
}

TEST(HttpResponseInvokerImp, CopiesCallTheSameFunction) {
    std::vector<Answer> answers;
    auto handle = recorder(answers);
    auto copy = handle;
    // Both calls land in the same vector, in call order, whichever handle was used.
    copy(201, StrCaseMap(), std::string("one"));
    handle(202, StrCaseMap(), std::string("two"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].code, 201);
    EXPECT_EQ(answers[1].body, "two");
}

TEST(HttpResponseInvokerImp, TextInsteadOfPathIsTheBody) {
    std::vector<Answer> answers;
    StrCaseMap req;
    StrCaseMap resp;
    // The last argument, false, says that the third is the content itself and not a path, so no
    // file is needed.
    recorder(answers).responseFile(req, resp, "<p>hi</p>", true, false);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, 200);
    EXPECT_EQ(answers[0].body, "<p>hi</p>");
}

TEST(HttpResponseInvokerImp, MissingFileIsNotFoundPage) {
    testsupport::TempDir dir;
    std::vector<Answer> answers;
    StrCaseMap req;
    StrCaseMap resp;
    // This type was meant for the file. The 404 page is HTML, so the answer must replace it,
    // unlike the case of a file that is found.
    resp.emplace("Content-Type", "image/png");
    recorder(answers).responseFile(req, resp, dir.file("absent.html"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, 404);
    EXPECT_EQ(header(answers[0].headers, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answers[0].body, HttpResponseInvokerImp::notFoundPage());
    // rfind with position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(
        answers[0].body.rfind("<html><head><title>404 Not Found</title></head><body bgcolor=\"white\">", 0),
        0u);
    EXPECT_NE(answers[0].body.find("您访问的资源不存在！"), std::string::npos);
}

// A file of 1000 bytes under every form of "Range".
TEST(HttpResponseInvokerImp, RangesOfAFile) {
    testsupport::TempDir dir;
    // Random content makes a slice taken at a wrong offset differ from the expected one.
    const std::string content = testsupport::randomBytes(1000, 7);
    testsupport::writeFile(dir.file("f.bin"), content);

    struct Case {
        // nullopt sends no Range at all, while "" sends an empty one; both must give the whole
        // file.
        std::optional<std::string> range;
        int code;
        size_t first;
        size_t count;
        std::string contentRange;
    };
    // "bytes=-10" means the last 10 bytes: 1000 - 10 = 990, so 990-999. "bytes=-5000" is longer
    // than the file and starts at 0, yet is still a 206. The 20-digit number does not fit in 64
    // bits: as a start it lies past the file (416), as an end it is cut to 999. One unreadable
    // entry, as in "bytes=0-1,x", makes the whole header ignored, while a readable list with
    // nothing inside the file gives 416.
    const std::vector<Case> cases = {
        {std::nullopt, 200, 0, 1000, "<absent>"},
        {"", 200, 0, 1000, "<absent>"},
        {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
        {"bytes=100-", 206, 100, 900, "bytes 100-999/1000"},
        {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
        {"bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
        {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
        // An end past the file is cut to the file.
        {"bytes=900-1999", 206, 900, 100, "bytes 900-999/1000"},
        {"Bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=1000-1001", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        {"bytes=99999999999999999999-", 416, 0, 0, "bytes */1000"},
        {"bytes=1000-,2000-3000", 416, 0, 0, "bytes */1000"},
        // Of a list the first range inside the file is served.
        {"bytes=0-1,5-6", 206, 0, 2, "bytes 0-1/1000"},
        {"bytes=2000-3000, 10-19", 206, 10, 10, "bytes 10-19/1000"},
        {"bytes=, 5-9,", 206, 5, 5, "bytes 5-9/1000"},
        {"bytes= 1-2", 206, 1, 2, "bytes 1-2/1000"},
        {"bytes=0-99999999999999999999", 206, 0, 1000, "bytes 0-999/1000"},
        // Another unit or a value that cannot be read: the Range is ignored.
        {"items=0-1", 200, 0, 1000, "<absent>"},
        {"0-99", 200, 0, 1000, "<absent>"},
        {"bytes=", 200, 0, 1000, "<absent>"},
        {"bytes=5-4", 200, 0, 1000, "<absent>"},
        {"bytes=-", 200, 0, 1000, "<absent>"},
        {"bytes=a-b", 200, 0, 1000, "<absent>"},
        {"bytes=1-2x", 200, 0, 1000, "<absent>"},
        {"bytes=+1-2", 200, 0, 1000, "<absent>"},
        {"bytes=0-1,x", 200, 0, 1000, "<absent>"},
        {"bytes=,", 200, 0, 1000, "<absent>"},
    };
    // The file can be mapped or read; every row must give the same answer both ways.
    for (bool mmap : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE((c.range ? *c.range : std::string("<no Range>")) + (mmap ? " mmap" : " read"));
            std::vector<Answer> answers;
            StrCaseMap req;
            if (c.range) {
                req.emplace("Range", *c.range);
            }
            // Fresh for each row, so a header set for one answer cannot leak into the next.
            StrCaseMap resp;
            recorder(answers).responseFile(req, resp, dir.file("f.bin"), mmap);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].code, c.code);
            EXPECT_EQ(header(answers[0].headers, "Content-Range"), c.contentRange);
            if (c.code == 416) {
                // The body must be null, not just empty; first and count are unused in these rows.
                EXPECT_FALSE(answers[0].hasBody);
            } else {
                // Compares the bytes themselves, so a correct Content-Range with the wrong slice
                // still fails.
                EXPECT_EQ(answers[0].body, content.substr(c.first, c.count));
                EXPECT_EQ(header(answers[0].headers, "Content-Type"),
                          "application/octet-stream; charset=utf-8");
            }
        }
    }
}

TEST(HttpResponseInvokerImp, AnyRangeOfAnEmptyFileIsUnsatisfiable) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("empty.txt"), "");
    // With size 0 even offset 0 is past the end, and a suffix has no last byte to give, so each
    // form is a 416.
    for (const char *range : {"bytes=0-", "bytes=0-0", "bytes=-1"}) {
        std::vector<Answer> answers;
        StrCaseMap req;
        req.emplace("Range", range);
        StrCaseMap resp;
        recorder(answers).responseFile(req, resp, dir.file("empty.txt"));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].code, 416) << range;
        EXPECT_EQ(header(answers[0].headers, "Content-Range"), "bytes */0");
    }
    // A Range that is ignored gives the whole (empty) file.
    for (const char *range : {"items=0-5", "bytes=x-"}) {
        std::vector<Answer> answers;
        StrCaseMap req;
        req.emplace("Range", range);
        StrCaseMap resp;
        recorder(answers).responseFile(req, resp, dir.file("empty.txt"));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].code, 200) << range;
        // An ignored Range must leave no trace: plain 200 and no Content-Range, even though the
        // file has no bytes.
        EXPECT_EQ(header(answers[0].headers, "Content-Range"), "<absent>");
        EXPECT_EQ(answers[0].body, "");
    }
}

TEST(HttpResponseInvokerImp, CallersContentTypeIsKept) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("page.html"), "<b>x</b>");
    std::vector<Answer> answers;
    StrCaseMap req;
    StrCaseMap resp;
    // Written in lower case on purpose: the lookup must find it by the usual spelling, as header
    // names ignore case.
    resp.emplace("content-type", "text/x-mine");
    recorder(answers).responseFile(req, resp, dir.file("page.html"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, 200);
    EXPECT_EQ(header(answers[0].headers, "Content-Type"), "text/x-mine");
    // Exactly one entry, so the type guessed from ".html" was not added beside the caller's.
    EXPECT_EQ(answers[0].headers.count("Content-Type"), 1u);

    StrCaseMap fresh;
    recorder(answers).responseFile(req, fresh, dir.file("page.html"));
    // The type is written into the caller's own map, not only into the headers that the handle
    // passes on.
    EXPECT_EQ(header(fresh, "Content-Type"), "text/html; charset=utf-8");
}
