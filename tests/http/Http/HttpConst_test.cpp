/*
 * Checks lookup tables and small helpers of the HTTP code: status phrases, content types by file
 * extension, the text of failed assertions and a set of profiling calls that do nothing. The
 * assertion tests go from the throwing function up to the CHECK macro, which adds the expression,
 * function, file and line, and end with the helper that cuts a function name out of a full
 * signature.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Http/Assert.h"
#include "Http/HttpConst.h"
#include "Http/JemallocUtil.h"

using p2sp::HttpConst;

// Phrases are compared exactly, so "Switching Protocol" without a final "s" is what callers get.
// Codes without an entry, among them 0, -1 and 509, share the phrase of 500.
TEST(HttpConstTest, StatusMessages) {
    struct Case {
        int code;
        const char *phrase;
    } cases[] = {
        {100, "Continue"},
        {101, "Switching Protocol"},
        {200, "OK"},
        {206, "Partial Content"},
        {300, "Multiple Choice"},
        {302, "Found"},
        {306, "unused"},
        {404, "Not Found"},
        {418, "I'm a teapot"},
        {451, "Unavailable For Legal Reasons"},
        {501, "Not Implemented"},
        {511, "Network Authentication Required"},
        {500, "Internal Server Error"},
        {999, "Internal Server Error"},
        {0, "Internal Server Error"},
        {-1, "Internal Server Error"},
        {509, "Internal Server Error"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(HttpConst::getHttpStatusMessage(c.code), c.phrase) << c.code;
    }
}

// The text after the last dot decides, without regard to case. No extension, an unknown one, or a
// dot that belongs to a directory gives "text/plain".
TEST(HttpConstTest, ContentTypes) {
    struct Case {
        const char *name, *type;
    } cases[] = {
        {"movie.MP4", "video/mp4"},
        {"a.tar.gz", "text/plain"},
        {"README", "text/plain"},
        {"font.woff2", "application/font-woff"},
        {"/www/index.html", "text/html"},
        {"x.Jpg", "image/jpeg"},
        {"setup.msm", "application/octet-stream"},
        {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"clip.avi", "video/x-msvideo"},
        {"trailing.", "text/plain"},
        {"dir.d/file", "text/plain"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(HttpConst::getHttpContentType(c.name), c.type) << c.name;
    }
    // The reference stays valid and the same for every call.
    EXPECT_EQ(&HttpConst::getHttpContentType("a"), &HttpConst::getHttpContentType("b.unknown"));
}

TEST(HttpConstTest, ContentTypeTableBuildsOnceUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own slot and the vector never moves.
    // The index is captured by value because the loop goes on changing it.
    std::vector<const std::string *> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &HttpConst::getHttpContentType("z.zip"); });
    }
    for (auto &t : threads) {
        t.join();
    }
    // Equal addresses, not just equal text, show that all threads got the same table entry.
    for (auto *p : seen) {
        EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(*p, "application/zip");
    }
}

// A first argument other than 0 means the check failed. The message parts are joined without a
// separator, so "bad:" and 5 become "bad:5"; without parts the comma goes too.
TEST(AssertTest, MessageLayout) {
    try {
        p2sp::Assert_ThrowCpp(1, "a > 0", "f", "x", 7, "bad:", 5);
        FAIL();
    } catch (const toolkit::AssertFailedException &ex) {
        EXPECT_STREQ(ex.what(), "Assertion failed: (a > 0, bad:5), function f, file x, line 7.");
    }
    try {
        p2sp::Assert_ThrowCpp(1, "a > 0", "f", "x", 7);
        FAIL();
    } catch (const toolkit::AssertFailedException &ex) {
        EXPECT_STREQ(ex.what(), "Assertion failed: (a > 0), function f, file x, line 7.");
    }
    EXPECT_NO_THROW(p2sp::Assert_ThrowCpp(0, "a > 0", "f", "x", 7, "never"));
}

namespace demo {
// Sits in a namespace so that the reported name has two levels to get right.
struct Widget {
    int check(int a) {
        CHECK(a > 0, "bad:", a);
        return a;
    }
};
} // namespace demo

TEST(AssertTest, CheckMacroNamesQualifiedFunctionFileAndLine) {
    demo::Widget w;
    EXPECT_EQ(w.check(1), 1);
    try {
        w.check(-3);
        FAIL();
    } catch (const toolkit::AssertFailedException &ex) {
        std::string msg = ex.what();
        EXPECT_EQ(msg.rfind("Assertion failed: (a > 0, bad:-3), function demo::Widget::check, file ", 0), 0u)
            << msg;
        // The directory and line depend on the build and on edits, so only the file name is
        // tested. Renaming the file breaks this check.
        EXPECT_NE(msg.find("HttpConst_test.cpp, line "), std::string::npos) << msg;
    }
}

// Return type, parameters and trailing const are cut off. Spaces inside template arguments do not
// end the name, as "ns::Y<A, B>::g" shows.
TEST(AssertTest, QualifiedFunctionName) {
    struct Case {
        const char *pretty, *name;
    } cases[] = {
        {"void p2sp::splitUrl(const std::string&, std::string&, uint16_t&)", "p2sp::splitUrl"},
        {"virtual int64_t p2sp::HttpChunkedSplitter::onRecvHeader(const char*, size_t)",
         "p2sp::HttpChunkedSplitter::onRecvHeader"},
        {"const char *p2sp::X::f() const", "p2sp::X::f"},
        {"std::map<int, int> ns::Y<A, B>::g(int)", "ns::Y<A, B>::g"},
        {"f", "f"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(p2sp::qualifiedFunctionName(c.pretty), c.name);
    }
}

// The callback must not run and the statistics are an empty string, so callers have to cope with
// getting no data.
TEST(JemallocUtilTest, DoesNothing) {
    p2sp::JemallocUtil::enable_profiling();
    p2sp::JemallocUtil::disable_profiling();
    p2sp::JemallocUtil::dump("/nonexistent/never-written");
    bool called = false;
    p2sp::JemallocUtil::some_malloc_stats([&](const char *, size_t) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(p2sp::JemallocUtil::get_malloc_stats(), "");
}
