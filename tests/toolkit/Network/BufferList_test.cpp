// A TCP batch that mixes bytes in memory with file ranges (sent with
// sendfile): order, partial writes into a small socket buffer, the send
// results, and a file shorter than its range.
#include "Network/BufferList.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestSupport.h"

using namespace toolkit;

namespace {

// A connected stream pair: fds[0] is the sending end, non-blocking and with a small send buffer,
// and fds[1] is the reading end, which stays blocking. Both are closed with the object.
struct Pair {
    int fds[2] = {-1, -1};
    Pair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Far smaller than the 300000-byte ranges below, so a send cannot take a whole range and
        // has to resume in the middle of it.
        int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    }
    ~Pair() {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

Buffer::Ptr bytes(const std::string &text) {
    return std::make_shared<BufferLikeString>(text);
}

// Shares one FILE among all the ranges made from it; the last owner closes it. Each range names
// its own offset, so ranges may repeat or go backwards in the file.
struct OpenFile {
    std::shared_ptr<FILE> file;
    explicit OpenFile(const std::string &path) : file(std::fopen(path.c_str(), "rb"), &std::fclose) {}
    Buffer::Ptr range(int64_t offset, size_t size) const {
        return std::make_shared<BufferFile>(file, ::fileno(file.get()), offset, size);
    }
};

} // namespace

TEST(BufferSendMsg, MemoryAndFileRangesGoOutInOrderThroughPartialWrites) {
    testsupport::TempDir dir;
    const std::string content = testsupport::randomBytes(700000, 3);
    testsupport::writeFile(dir.file("f.bin"), content);
    OpenFile file(dir.file("f.bin"));
    ASSERT_TRUE(file.file);

    struct Part {
        Buffer::Ptr buf;
        std::string expect;
    };
    // Covers each kind of neighbour: memory to file, file to file with a jump back to offset 0,
    // memory to memory, and file to memory. The last range ends exactly at the end of the file
    // (400000 + 300000 = 700000). Together the parts make 600022 bytes.
    std::vector<Part> parts = {
        {bytes("head"), "head"},
        {file.range(10, 300000), content.substr(10, 300000)},
        {file.range(0, 5), content.substr(0, 5)},
        {bytes("middle"), "middle"},
        {bytes("two"), "two"},
        {file.range(400000, 300000), content.substr(400000, 300000)},
        {bytes("tail"), "tail"},
    };
    List<BufferList::Item> list;
    std::string expected;
    for (auto &p : parts) {
        list.emplace_back(p.buf, false);
        expected += p.expect;
    }
    std::vector<const Buffer *> reported;
    // Called once for each finished buffer. The raw pointers stay comparable after the batch drops
    // its references because parts still holds every buffer.
    BufferSendMsg batch(std::move(list), [&](const Buffer::Ptr &buf, bool sent) {
        EXPECT_TRUE(sent);
        reported.push_back(buf.get());
    });
    EXPECT_EQ(batch.count(), parts.size());

    Pair pair;
    std::string received;
    // Has to drain the other end while the loop below sends: once the socket buffer is full, the
    // batch can only go on when somebody reads.
    std::thread reader([&] {
        char chunk[3000];
        ssize_t n;
        while ((n = ::read(pair.fds[1], chunk, sizeof(chunk))) > 0) {
            received.append(chunk, static_cast<size_t>(n));
        }
    });
    int partial = 0;
    while (!batch.empty()) {
        ssize_t n = batch.send(pair.fds[0], 0);
        // A full socket buffer shows up as -1 with EAGAIN. The batch keeps its position, so the
        // same call is simply repeated.
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            ++partial;
            std::this_thread::yield();
        }
    }
    ::shutdown(pair.fds[0], SHUT_WR);
    // The shutdown above makes read return 0, which ends the reader's loop. Only after the join
    // may this thread look at received.
    reader.join();
    EXPECT_GT(partial, 0); // the small socket buffer took the batch in pieces
    // Compared through EXPECT_TRUE so that a mismatch prints the two sizes and not 600022 random
    // bytes.
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
    ASSERT_EQ(reported.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(reported[i], parts[i].buf.get()) << i;
    }
    EXPECT_EQ(batch.count(), 0u);
}

// The file holds 10 bytes and the range asks for 100 from offset 4, so just 10 - 4 = 6 bytes
// exist. End of file has to become an error, because a caller that retries on EAGAIN would
// otherwise loop forever.
TEST(BufferSendMsg, FileShorterThanItsRangeFailsInsteadOfWaiting) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("short.bin"), "0123456789");
    OpenFile file(dir.file("short.bin"));
    List<BufferList::Item> list;
    list.emplace_back(file.range(4, 100), false);
    std::vector<bool> results;
    BufferSendMsg batch(std::move(list), [&](const Buffer::Ptr &, bool sent) { results.push_back(sent); });
    Pair pair;
    // The six bytes there are go out; then the range cannot be completed.
    EXPECT_EQ(batch.send(pair.fds[0], 0), 6);
    EXPECT_EQ(batch.send(pair.fds[0], 0), -1);
    EXPECT_EQ(errno, EIO);
    char got[16] = {0};
    EXPECT_EQ(::read(pair.fds[1], got, sizeof(got)), 6);
    EXPECT_EQ(std::string(got, 6), "456789");
    // Neither the partial send nor the failed one reports a result for the buffer while the batch
    // is still alive.
    EXPECT_TRUE(results.empty());
}
