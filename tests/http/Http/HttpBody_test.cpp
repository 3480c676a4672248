/*
 * Reads HTTP bodies held in strings, buffers, files and multipart forms to their end and compares
 * the bytes with the content they were built from. A read hands out the next piece and lowers the
 * remaining size by the same amount, and a null buffer means that nothing was delivered. File
 * bodies are tested both mapped and read plainly, because the two ways must give the same bytes.
 * The later tests replace, shorten or share a file while bodies are open on it, which is where the
 * shared mapping and its lifetime matter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/sha.h>

#include "Http/HttpBody.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "Util/util.h"

namespace {

// Reads a body to its end in pieces of piece bytes, checking that
// remainSize falls by exactly what each read delivered.
std::string drain(p2sp::HttpBody &body, size_t piece) {
    std::string out;
    // Taken from the body at the start, so a body that was already read in part can be drained
    // too.
    int64_t remain = body.remainSize();
    while (auto buf = body.readData(piece)) {
        remain -= static_cast<int64_t>(buf->size());
        EXPECT_EQ(body.remainSize(), remain);
        out.append(buf->data(), buf->size());
        // Stops at 1 GiB, so that a body that does not end fails the test and does not fill the
        // memory.
        if (out.size() > (1u << 30)) {
            ADD_FAILURE() << "body never ends";
            break;
        }
    }
    return out;
}

} // namespace

TEST(HttpStringBodyTest, ReadsInPiecesThenEnds) {
    struct Case {
        const char *name;
        size_t length;
        // asks and gets run in parallel, one pair for each read. For 100000 bytes the second ask
        // of 65536 gets the 34464 that are left and the third gets null.
        std::vector<size_t> asks;
        std::vector<size_t> gets; // 0 = null
    } cases[] = {
        {"long text", 100000, {65536, 65536, 65536}, {65536, 34464, 0}},
        {"exact piece", 10, {10, 10}, {10, 0}},
        {"zero ask changes nothing", 5, {0, 3, 0, 9, 1}, {0, 3, 0, 2, 0}},
        {"empty text", 0, {1, 100}, {0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = testsupport::randomBytes(c.length, 7);
        auto body = std::make_shared<p2sp::HttpStringBody>(text);
        std::string got;
        int64_t remain = static_cast<int64_t>(c.length);
        ASSERT_EQ(body->remainSize(), remain);
        for (size_t i = 0; i < c.asks.size(); ++i) {
            auto buf = body->readData(c.asks[i]);
            // Null has two meanings here: the text is used up, or zero bytes were asked. After a
            // zero ask the body must still deliver the rest, which the case of 5 bytes checks by
            // reading 3 and then 2.
            if (!c.gets[i]) {
                EXPECT_FALSE(buf) << "read " << i;
            } else {
                ASSERT_TRUE(buf) << "read " << i;
                EXPECT_EQ(buf->size(), c.gets[i]);
                got.append(buf->data(), buf->size());
                remain -= static_cast<int64_t>(buf->size());
            }
            EXPECT_EQ(body->remainSize(), remain);
        }
        // Compares with a prefix as long as what was read, since a case need not read its text to
        // the end. The length itself is covered by the checks on remain.
        EXPECT_EQ(got, text.substr(0, got.size()));
    }
}

TEST(HttpBufferBodyTest, WholeBufferOnceWhateverIsAsked) {
    // The asked size has no effect on this body. Even 0 gets the whole buffer, unlike the string
    // body, where 0 gets null.
    for (size_t ask : {size_t(0), size_t(1), size_t(1) << 20}) {
        SCOPED_TRACE(ask);
        auto raw = toolkit::BufferRaw::create();
        raw->assign("0123456789", 10);
        p2sp::HttpBufferBody body(raw);
        EXPECT_EQ(body.remainSize(), 10);
        auto first = body.readData(ask);
        ASSERT_TRUE(first);
        // The same object and not a copy, so the bytes are handed on without being duplicated.
        EXPECT_EQ(first.get(), raw.get());
        EXPECT_EQ(body.remainSize(), 0);
        EXPECT_FALSE(body.readData(ask));
    }
    // A null buffer is accepted and acts as an empty body.
    p2sp::HttpBufferBody none(nullptr);
    EXPECT_EQ(none.remainSize(), 0);
    EXPECT_FALSE(none.readData(10));
}

TEST(HttpBodyTest, BaseIsEmptyAndAsyncReadCallsAtOnce) {
    auto body = std::make_shared<p2sp::HttpStringBody>("abc");
    std::string got;
    int calls = 0;
    body->readDataAsync(2, [&](const toolkit::Buffer::Ptr &buf) {
        ++calls;
        got = buf ? buf->toString() : "null";
    });
    // Checked straight after the call, with no waiting. The callback writes to locals by
    // reference, so it has to run before readDataAsync returns.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, "ab");
    // A string body has no file behind it to send, so the call must report failure.
    EXPECT_EQ(body->sendFile(0), -1);

    p2sp::HttpBody base;
    EXPECT_EQ(base.remainSize(), 0);
    EXPECT_FALSE(base.readData(10));
}

class HttpFileBodyTest : public ::testing::Test {
protected:
    // Writes a file into the fixture's directory and returns its full path. A second call with the
    // same name writes to the same path.
    std::string make(const std::string &name, const std::string &content) {
        std::string path = dir.file(name);
        testsupport::writeFile(path, content);
        return path;
    }
    // Belongs to the fixture, which GoogleTest builds anew for each test, so tests can reuse names
    // such as "empty".
    testsupport::TempDir dir{"zvbody"};
};

TEST_F(HttpFileBodyTest, RangesDeliverExactlyTheirBytes) {
    // ranged tells a case without a range from one that asks for an empty range, since both have
    // offset and size 0. An offset equal to the file size is valid as long as the size is 0.
    struct Case {
        const char *name;
        size_t file_size;
        bool ranged;
        uint64_t offset, size;
        size_t piece;
    } cases[] = {
        {"whole file", 25, false, 0, 0, 7},
        {"whole file one read", 25, false, 0, 0, 1 << 16},
        {"range to end", 25, true, 10, 15, 4},
        {"middle range", 25, true, 3, 5, 2},
        {"empty range at start", 25, true, 0, 0, 8},
        {"empty range at end", 25, true, 25, 0, 8},
        {"last byte", 25, true, 24, 1, 8},
        {"empty file", 0, false, 0, 0, 8},
        {"empty file empty range", 0, true, 0, 0, 8},
        {"large file odd pieces", 300001, true, 12345, 200000, 4093},
    };
    for (auto &c : cases) {
        for (bool mmap : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (mmap ? " mmap" : " read"));
            std::string content = testsupport::randomBytes(c.file_size, 11);
            // Gives each way of reading its own file, so that the plain run does not work on a
            // path that was mapped just before.
            auto path = make(std::string(c.name) + (mmap ? ".m" : ".r"), content);
            p2sp::HttpFileBody body(path, mmap);
            ASSERT_EQ(body.remainSize(), static_cast<int64_t>(c.file_size));
            std::string expect = content;
            if (c.ranged) {
                body.setRange(c.offset, c.size);
                expect = content.substr(c.offset, c.size);
            }
            EXPECT_EQ(body.remainSize(), static_cast<int64_t>(expect.size()));
            // A zero ask returns null without ending the body, and the next lines show that the
            // full range is still there.
            EXPECT_FALSE(body.readData(0));
            EXPECT_EQ(body.remainSize(), static_cast<int64_t>(expect.size()));
            EXPECT_EQ(drain(body, c.piece), expect);
            EXPECT_EQ(body.remainSize(), 0);
            EXPECT_FALSE(body.readData(c.piece));
        }
    }
}

// For sendfile: pieces become ranges of the open file, at least 1 MiB each,
// covering exactly what the body still has to deliver.
TEST_F(HttpFileBodyTest, FileRangesCoverTheBodyInLargePieces) {
    const size_t size = 2 * p2sp::HttpFileBody::kFileRangePiece + 12345;
    auto path = make("ranges.bin", testsupport::randomBytes(size, 5));
    for (bool mmap : {true, false}) {
        SCOPED_TRACE(mmap ? "mmap" : "read");
        p2sp::HttpFileBody body(path, mmap);
        // Leaves out 100 bytes at each end. The offsets checked below therefore also prove that
        // the ranges respect the start and the end of the body.
        body.setRange(100, size - 200);
        auto first = body.readData(10);
        ASSERT_TRUE(first);
        // Switches over after 10 bytes were already read, so the first range has to start at 100 +
        // 10.
        ASSERT_TRUE(body.useFileRanges());
        std::vector<std::pair<int64_t, size_t>> ranges;
        // The ask of 4096 is below the smallest range and is raised to kFileRangePiece. What
        // remains is two such pieces and 12135 bytes, which gives three ranges.
        while (auto piece = body.readData(4096)) {
            auto *range = dynamic_cast<toolkit::BufferFile *>(piece.get());
            ASSERT_NE(range, nullptr);
            EXPECT_GE(range->fd(), 0);
            ranges.emplace_back(range->offset(), range->size());
        }
        ASSERT_EQ(ranges.size(), 3u);
        EXPECT_EQ(ranges[0], std::make_pair(int64_t(110), p2sp::HttpFileBody::kFileRangePiece));
        EXPECT_EQ(ranges[1].first, int64_t(110 + p2sp::HttpFileBody::kFileRangePiece));
        EXPECT_EQ(ranges[2].first + static_cast<int64_t>(ranges[2].second), static_cast<int64_t>(size - 100));
        EXPECT_EQ(body.remainSize(), 0);
    }
    // A mapped file that has since shrunk below the body keeps its mapping.
    auto shrinking = make("shrinks.bin", testsupport::randomBytes(5000, 6));
    p2sp::HttpFileBody mapped(shrinking, true);
    testsupport::writeFile(shrinking + ".new", "short");
    ASSERT_EQ(std::rename((shrinking + ".new").c_str(), shrinking.c_str()), 0);
    // The path now names a file of 5 bytes, which cannot cover the 5000 that the body still has to
    // deliver.
    EXPECT_FALSE(mapped.useFileRanges());
    EXPECT_FALSE(dynamic_cast<toolkit::BufferFile *>(mapped.readData(100).get()));
    p2sp::HttpFileBody missing(dir.file("missing.bin"), false);
    EXPECT_FALSE(missing.useFileRanges());
}

TEST_F(HttpFileBodyTest, RangeOutsideTheFileIsRefusedAndChangesNothing) {
    // With an offset of 10 and a size of UINT64_MAX the 64-bit sum wraps to 9, which would look
    // like a range inside the 25 bytes. The bounds therefore cannot be checked by adding the two.
    struct Case {
        const char *name;
        uint64_t offset, size;
    } cases[] = {
        {"runs past the end", 10, 20},          {"starts past the end", 26, 0},
        {"size wraps the sum", 10, UINT64_MAX}, {"offset beyond signed range", UINT64_MAX, 1},
        {"one byte too many", 0, 26},
    };
    std::string content = testsupport::randomBytes(25, 3);
    auto path = make("small", content);
    for (auto &c : cases) {
        for (bool mmap : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (mmap ? " mmap" : " read"));
            p2sp::HttpFileBody body(path, mmap);
            try {
                body.setRange(c.offset, c.size);
                // Reached only when setRange did not throw.
                ADD_FAILURE() << "range accepted";
            } catch (const toolkit::AssertFailedException &ex) {
                EXPECT_NE(std::string(ex.what()).find("byte range outside the file"), std::string::npos)
                    << ex.what();
            }
            // A refused range must leave the body as it was, still able to deliver the whole file.
            EXPECT_EQ(body.remainSize(), 25);
            EXPECT_EQ(drain(body, 100), content);
        }
    }
    // A second range can only narrow the first.
    p2sp::HttpFileBody body(path, true);
    body.setRange(5, 10);
    // The first range covers bytes 5 to 14. This one would end one byte later and is refused,
    // although the file itself is long enough.
    EXPECT_THROW(body.setRange(5, 11), toolkit::AssertFailedException);
    // The offset counts from the start of the file and not from the first range, so bytes 6 and 7
    // are delivered.
    body.setRange(6, 2);
    EXPECT_EQ(drain(body, 100), content.substr(6, 2));
}

TEST_F(HttpFileBodyTest, FileThatCannotBeOpenedHasNegativeSize) {
    for (bool mmap : {true, false}) {
        // A directory stands for a path that exists but cannot be served as a file.
        for (const std::string &path : {dir.file("missing"), dir.path()}) {
            SCOPED_TRACE(path + (mmap ? " mmap" : " read"));
            p2sp::HttpFileBody body(path, mmap);
            EXPECT_LT(body.remainSize(), 0);
            EXPECT_FALSE(body.readData(100));
            // Even an empty range at 0 is refused here, while an existing empty file accepts it.
            // Callers can tell the two apart by the negative size.
            EXPECT_THROW(body.setRange(0, 0), toolkit::AssertFailedException);
        }
    }
    int64_t size = 0;
    EXPECT_FALSE(p2sp::getSharedMmap(dir.file("missing"), size));
    EXPECT_EQ(size, -1);
}

TEST_F(HttpFileBodyTest, PiecesMatchTheFileDigest) {
    // Ends the test early when the tool is not there, since the expected digest comes from it.
    if (!testsupport::haveTool("sha256sum", "coreutils")) {
        return;
    }
    // Not a multiple of any piece size, so the last piece is short.
    std::string content = testsupport::randomBytes((8u << 20) + 4321, 99);
    auto path = make("big.bin", content);
    auto sum = testsupport::run("sha256sum " + path);
    ASSERT_EQ(sum.status, 0);
    // The tool prints the digest first: 32 bytes as 64 hex digits, followed by the file name.
    std::string expect = sum.output.substr(0, 64);
    for (bool mmap : {true, false}) {
        for (size_t piece : {size_t(65536), size_t(1000), size_t(1) << 22}) {
            SCOPED_TRACE(std::to_string(piece) + (mmap ? " mmap" : " read"));
            p2sp::HttpFileBody body(path, mmap);
            SHA256_CTX ctx;
            SHA256_Init(&ctx);
            uint64_t total = 0;
            while (auto buf = body.readData(piece)) {
                ASSERT_LE(buf->size(), piece);
                // The hash is fed piece by piece in reading order, so a lost, repeated or swapped
                // piece changes the result.
                SHA256_Update(&ctx, buf->data(), buf->size());
                total += buf->size();
            }
            unsigned char md[SHA256_DIGEST_LENGTH];
            SHA256_Final(md, &ctx);
            EXPECT_EQ(total, content.size());
            EXPECT_EQ(testsupport::hex(md, sizeof(md)), expect);
        }
    }
}

TEST_F(HttpFileBodyTest, BodiesOfOnePathShareOneViewUntilAllAreGone) {
    std::string content = "shared mapping content";
    auto path = make("shared", content);
    // Observes the mapping without owning it, so the test can tell when the last real owner is
    // gone.
    std::weak_ptr<char> first_view;
    {
        int64_t size = 0;
        auto view = p2sp::getSharedMmap(path, size);
        ASSERT_TRUE(view);
        EXPECT_EQ(size, static_cast<int64_t>(content.size()));
        first_view = view;

        auto a = std::make_shared<p2sp::HttpFileBody>(path, true);
        auto b = std::make_shared<p2sp::HttpFileBody>(path, true);
        auto buf_a = a->readData(6);
        auto buf_b = b->readData(6);
        ASSERT_TRUE(buf_a && buf_b);
        // No copy: both windows point into the one view.
        EXPECT_EQ(buf_a->data(), view.get());
        EXPECT_EQ(buf_b->data(), view.get());
        EXPECT_EQ(buf_a->toString(), "shared");

        // A window keeps the view alive after its body and every other owner.
        a.reset();
        b.reset();
        view.reset();
        EXPECT_FALSE(first_view.expired());
        EXPECT_EQ(buf_a->toString(), "shared");
    }
    // The two windows went out of scope with the block, and they were the last owners. If the
    // cache itself kept the mapping alive, this would fail.
    EXPECT_TRUE(first_view.expired());
    int64_t size = 0;
    // Compared by owner below, because a new mapping may land at the address of the old one. The
    // weak pointer keeps the old control block in existence, so the two owners cannot be confused.
    auto again = p2sp::getSharedMmap(path, size);
    ASSERT_TRUE(again);
    // A different owner: the file was mapped anew.
    EXPECT_TRUE(first_view.owner_before(again) || again.owner_before(first_view));
}

TEST_F(HttpFileBodyTest, ChangedFileIsNotServedFromAnOldView) {
    auto path = make("changing", "old content");
    p2sp::HttpFileBody old_body(path, true);
    auto old_buf = old_body.readData(3);
    ASSERT_TRUE(old_buf);

    // Replaced by a new file, as an editor or a deployment does.
    std::string tmp = dir.file("changing.new");
    testsupport::writeFile(tmp, "new and longer content");
    // Renaming gives the path a new file and leaves the old one untouched for those who still have
    // it mapped. Writing into the old file would change the bytes under the open body.
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);

    p2sp::HttpFileBody new_body(path, true);
    EXPECT_EQ(drain(new_body, 100), "new and longer content");
    EXPECT_EQ(old_buf->toString(), "old");
    // The old body goes on with the 8 bytes left of the content it was opened on.
    EXPECT_EQ(drain(old_body, 100), " content");
}

TEST_F(HttpFileBodyTest, FileShorterThanItsRangeEndsWithWarning) {
    std::string content = testsupport::randomBytes(1000, 5);
    auto path = make("shrinks", content);
    p2sp::HttpFileBody body(path, false);
    auto first = body.readData(400);
    ASSERT_TRUE(first);
    // The body still expects 600 bytes, but after this only 200 lie beyond the 400 already read.
    ASSERT_EQ(::truncate(path.c_str(), 600), 0);

    testsupport::LogCapture log;
    auto second = body.readData(400);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 200u);
    EXPECT_FALSE(body.readData(400));
    // The 400 bytes that no longer exist are given up, so the body counts as finished and a reader
    // is not left waiting for them.
    EXPECT_EQ(body.remainSize(), 0);
    EXPECT_NE(log.lines().find("read file err:"), std::string::npos) << log.lines();
}

TEST_F(HttpFileBodyTest, EmptyFileCannotBeMappedAndIsReadPlainly) {
    auto path = make("empty", "");
    testsupport::LogCapture log;
    // Starts at a value the call has to overwrite. A size of 0 tells an empty file from one that
    // cannot be opened, which gives -1.
    int64_t size = 99;
    EXPECT_FALSE(p2sp::getSharedMmap(path, size));
    EXPECT_EQ(size, 0);
    EXPECT_NE(log.lines().find("mmap() " + path + " failed:"), std::string::npos) << log.lines();
    p2sp::HttpFileBody body(path, true);
    EXPECT_EQ(body.remainSize(), 0);
    EXPECT_FALSE(body.readData(10));
}

// Takes over the temporary directory and make() from the file tests, under a suite name of its
// own. The tests of the base suite are not run again.
class HttpMultiFormBodyTest : public HttpFileBodyTest {};

TEST_F(HttpMultiFormBodyTest, LayoutIsExact) {
    const std::string B = "----zvBoundary42";
    std::string file_bytes = testsupport::randomBytes(70000, 21);
    auto path = make("upload.bin", file_bytes);
    // Given with token first, while the expected text has appid first: the fields are written in
    // key order and not in the order of this list.
    p2sp::HttpArgs args{{"token", "t0k"}, {"appid", "a b"}};

    std::string expect =
        "--" + B + "\r\n" + "Content-Disposition: form-data; name=\"appid\"\r\n\r\n" + "a b\r\n" + "--" + B +
        "\r\n" + "Content-Disposition: form-data; name=\"token\"\r\n\r\n" + "t0k\r\n" + "--" + B + "\r\n" +
        "Content-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\n" +
        "Content-Type: application/octet-stream\r\n\r\n" + file_bytes + "\r\n--" + B + "--";

    EXPECT_EQ(p2sp::HttpMultiFormBody::multiFormContentType(B), "multipart/form-data; boundary=" + B);
    EXPECT_EQ(p2sp::HttpMultiFormBody::multiFormBodySuffix(B), "\r\n--" + B + "--");

    for (size_t piece : {size_t(1), size_t(4096), size_t(65536), size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        p2sp::HttpMultiFormBody body(args, path, B);
        EXPECT_EQ(body.remainSize(), static_cast<int64_t>(expect.size()));
        // The head comes whole, whatever is asked.
        auto head = body.readData(piece);
        ASSERT_TRUE(head);
        // The tail is the boundary plus 6 bytes, a line end and two pairs of dashes. Taking the
        // file and the tail off the full text leaves the head.
        EXPECT_EQ(head->toString(), expect.substr(0, expect.size() - file_bytes.size() - B.size() - 6));
        std::string got = head->toString() + drain(body, piece);
        EXPECT_EQ(got, expect);
        EXPECT_EQ(body.remainSize(), 0);
    }
}

TEST_F(HttpMultiFormBodyTest, FileNameAndFieldNames) {
    auto path = make("plain", "x");
    // A path without "/" names the file itself.
    char cwd[PATH_MAX];
    ASSERT_TRUE(::getcwd(cwd, sizeof(cwd)));
    // The working directory belongs to the whole process. The catch below keeps an exception from
    // skipping the way back, which would leave later tests in this directory.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::string head;
    try {
        p2sp::HttpMultiFormBody body({}, "plain", "B");
        head = body.readData(1)->toString();
    } catch (...) {
        ADD_FAILURE() << "relative path refused";
    }
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(head, "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"plain\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n");

    // Quotes and line ends cannot break out of a part head.
    auto prefix = p2sp::HttpMultiFormBody::multiFormBodyPrefix({{"a\"b\r\nX: y", "v"}}, "B", "f\".txt");
    // The quote becomes %22 and the line end %0D%0A, so "X: y" stays inside the quoted name and
    // does not start a header line of its own.
    EXPECT_NE(prefix.find("name=\"a%22b%0D%0AX: y\"\r\n"), std::string::npos) << prefix;
    EXPECT_NE(prefix.find("filename=\"f%22.txt\"\r\n"), std::string::npos) << prefix;
}

TEST_F(HttpMultiFormBodyTest, MissingFileThrows) {
    std::string path = dir.file("nope");
    try {
        p2sp::HttpMultiFormBody body({}, path, "B");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &ex) {
        // Checks only the start of the message, up to the space after the path, and leaves the
        // reason that follows open.
        EXPECT_TRUE(toolkit::start_with(ex.what(), "open file failed：" + path + " ")) << ex.what();
    }
}

TEST_F(HttpMultiFormBodyTest, EmptyFileGivesHeadAndTail) {
    auto path = make("empty", "");
    p2sp::HttpMultiFormBody body({}, path, "B");
    std::string all = drain(body, 100);
    // The first two line ends close the part head, and the third belongs to the tail. Nothing
    // stands between them because the file is empty.
    EXPECT_TRUE(toolkit::end_with(all, "\r\n\r\n\r\n--B--")) << all;
    EXPECT_EQ(body.remainSize(), 0);
}

TEST_F(HttpFileBodyTest, ThreadsShareTheMappingCacheWhileTheFileIsReplaced) {
    // The two versions differ in length as well as content, so a size taken from one and bytes
    // from the other cannot pass as either.
    const std::string a = testsupport::randomBytes(5000, 1);
    const std::string b = testsupport::randomBytes(7000, 2);
    auto path = make("swapped", a);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                p2sp::HttpFileBody body(path, true);
                // Needs four reads for the short version and five for the long one, which leaves
                // room for the file to be replaced in the middle of a body.
                std::string got = drain(body, 1500);
                // Always one whole version, never a mix or a stale size.
                if (got != a && got != b) {
                    ++bad;
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        std::string tmp = dir.file("swapped.tmp");
        // The rename below moves this name away each time, so the next round writes a new file and
        // does not overwrite one that a reader has mapped.
        testsupport::writeFile(tmp, i % 2 ? a : b);
        ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
    }
    // Has to come before the joins, because the readers loop until they see it.
    stop = true;
    for (auto &th : readers) {
        th.join();
    }
    EXPECT_EQ(bad, 0);
}
