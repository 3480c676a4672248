// The socket object over loopback: the bulk data path with its callbacks,
// connect outcomes, error reports, flow control, UDP peers and the
// confinement of sockets without mutexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LogCapture.h"
#include "Network/Socket.h"
#include "Network/SocketHelper.h"
#include "Network/sockutil.h"
#include "ScriptedServer.h"
#include "SocketTestUtil.h"
#include "TestSupport.h"
#include "Util/util.h"

using namespace toolkit;
using namespace sockettest;
using testsupport::waitFor;

namespace {

// A window of a shared block, so that many queued buffers cost no copies.
class SliceBuffer : public Buffer {
public:
    // Each slice shares ownership of the block, so the bytes stay valid for as long as a queued
    // buffer exists, even if the test drops its own reference.
    SliceBuffer(std::shared_ptr<const std::string> block, size_t offset, size_t len)
        : m_block(std::move(block)), m_offset(offset), m_len(len) {}
    // The Buffer interface hands out a non-const pointer, but the block is const and overlapping
    // slices share it. Writing through this pointer would change the contents of other queued
    // buffers.
    char *data() const override { return const_cast<char *>(m_block->data()) + m_offset; }
    size_t size() const override { return m_len; }

private:
    std::shared_ptr<const std::string> m_block;
    size_t m_offset;
    size_t m_len;
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { m_poller = startPoller("socket test"); }
    void TearDown() override {
        // Work already posted to the poller finishes here, while the fixture still holds its
        // reference.
        drain(m_poller);
        m_poller.reset();
    }
    EventPoller::Ptr m_poller;
};

// An echo peer with flow control: it stops reading while its own send
// queue is backed up and resumes when it drains.
void makeEcho(const Socket::Ptr &peer) {
    // The callbacks are stored in the peer itself. Capturing a strong pointer would form a cycle
    // and keep the peer alive for good.
    std::weak_ptr<Socket> weak = peer;
    peer->setOnRead([weak](Buffer::Ptr &buf, struct sockaddr *, int) {
        auto sock = weak.lock();
        sock->send(std::move(buf));
        // The check follows the send, so the buffer just read is queued first and reading stops
        // before the next one. The backlog then grows by little more than what had already been
        // read.
        if (sock->isSocketBusy()) {
            sock->enableRecv(false);
        }
    });
    peer->setOnFlush([weak]() {
        if (auto sock = weak.lock()) {
            sock->enableRecv(true);
        }
        // True keeps the callback installed. With false it would run for the first drain only, and
        // the next pause in the read callback would never be lifted.
        return true;
    });
    peer->setOnErr([](const SockException &) {});
}

// The client queues the whole payload, the echo peer returns it under flow control, and the client
// reads it back slowly. Matching digests show that no byte was lost, changed or reordered in
// either direction, while the send results are checked separately for order and completeness.
TEST_F(SocketTest, HundredMegabytesThroughAnEchoWithASlowReader) {
    constexpr size_t kChunk = 64 * 1024;
    constexpr size_t kChunks = 1600; // 100 MiB
    constexpr size_t kBlock = 1 << 20;

    // The extra kChunk bytes let a window start at any offset below kBlock and still lie inside
    // the block.
    auto block = std::make_shared<const std::string>(testsupport::randomBytes(kBlock + kChunk, 7));
    SHA256_CTX sent_ctx;
    SHA256_Init(&sent_ctx);
    std::vector<Buffer::Ptr> chunks;
    for (size_t i = 0; i < kChunks; ++i) {
        // The step is odd and kBlock is a power of two, so the 1600 offsets are all different. For
        // i = 133 the product 1053227 wraps to 4651. Chunks that were swapped or repeated would
        // therefore change the digest.
        size_t off = (i * 7919) % kBlock;
        chunks.push_back(std::make_shared<SliceBuffer>(block, off, kChunk));
        SHA256_Update(&sent_ctx, block->data() + off, kChunk);
    }
    unsigned char sent_digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(sent_digest, &sent_ctx);

    Listener listener(m_poller, makeEcho);
    auto client = Socket::createSocket(m_poller, true);

    // The reader is slow: after every read it pauses for one poller pass.
    SHA256_CTX recv_ctx;
    SHA256_Init(&recv_ctx);
    std::atomic<size_t> received{0};
    std::atomic<size_t> max_read{0};
    std::weak_ptr<Socket> weak_client = client;
    auto poller = m_poller;
    client->setOnRead([&, weak_client, poller](Buffer::Ptr &buf, struct sockaddr *, int) {
        SHA256_Update(&recv_ctx, buf->data(), buf->size());
        // The counter is raised after the hash update, and the test thread finishes the digest
        // once the counter reaches the total. Reversing the two lines would let it finalise a
        // context that is still being updated.
        received += buf->size();
        max_read = std::max<size_t>(max_read, buf->size());
        auto sock = weak_client.lock();
        sock->enableRecv(false);
        // The task holds a weak pointer because the client may be gone when it fires. Returning 0
        // stops it from repeating; each read schedules its own resume.
        poller->doDelayTask(1, [weak_client]() -> uint64_t {
            if (auto s = weak_client.lock()) {
                s->enableRecv(true);
            }
            return 0;
        });
    });
    ErrorLog errors;
    client->setOnErr(errors.cb());

    std::mutex results_mtx;
    // Raw pointers are enough here, since chunks keeps the buffers alive until the order has been
    // compared.
    std::vector<const Buffer *> reported;
    size_t not_sent = 0;
    client->setOnSendResult([&](const Buffer::Ptr &buf, bool sent) {
        std::lock_guard<std::mutex> lck(results_mtx);
        if (sent) {
            reported.push_back(buf.get());
        } else {
            ++not_sent;
        }
    });
    std::atomic<int> flushes{0};
    client->setOnFlush([&]() {
        ++flushes;
        return true;
    });
    // A long send time-out: the single batch drains at the slow reader's pace.
    client->setSendTimeOutSecond(120);

    // An exception object that carries no error converts to false, so ASSERT_FALSE means that the
    // connect succeeded.
    ASSERT_FALSE(connectAndWait(client, listener.port())) << "connect";

    // Every buffer is queued before anything is written: one batch of more
    // buffers than one sendmsg can carry.
    for (auto &chunk : chunks) {
        // The last argument turns off the immediate flush, so the call only queues and returns the
        // 65536 bytes accepted.
        ASSERT_EQ(client->send(chunk, nullptr, 0, false), static_cast<ssize_t>(kChunk));
    }
    EXPECT_EQ(client->getSendBufferCount(), kChunks);
    // Nothing has been written yet, so this total of 1600 x 65536 = 104857600 counts the bytes
    // accepted by send(), not the bytes on the wire.
    EXPECT_EQ(client->getSendTotalBytes(), kChunk * kChunks);
    EXPECT_EQ(client->flushAll(), 0);
    EXPECT_TRUE(client->isSocketBusy()); // far more than the kernel takes at once

    ASSERT_TRUE(waitFor([&] { return received.load() == kChunk * kChunks; }, std::chrono::seconds(180)))
        << "received " << received.load();
    unsigned char recv_digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(recv_digest, &recv_ctx);
    EXPECT_EQ(testsupport::hex(recv_digest, sizeof(recv_digest)),
              testsupport::hex(sent_digest, sizeof(sent_digest)));
    // 131071 is one byte short of 128 KiB. However much is waiting in the kernel, a single read
    // callback must not receive more.
    EXPECT_LE(max_read.load(), 131071u);

    // Each buffer reported written once, in queue order; the drained queue
    // was reported through the flush callback.
    ASSERT_TRUE(waitFor([&] { return flushes.load() >= 1; }));
    {
        // The flush callback was awaited first because the data can be back in full before the
        // client has handled its last write and reported it.
        std::lock_guard<std::mutex> lck(results_mtx);
        ASSERT_EQ(reported.size(), kChunks);
        for (size_t i = 0; i < kChunks; ++i) {
            // Comparing addresses proves that the very buffer passed to send() is reported, in
            // queue order, and not an equal copy.
            ASSERT_EQ(reported[i], chunks[i].get()) << i;
        }
        EXPECT_EQ(not_sent, 0u);
    }
    EXPECT_FALSE(client->isSocketBusy());
    EXPECT_EQ(client->getSendBufferCount(), 0u);
    EXPECT_EQ(errors.count(), 0u);
    // The total survives the drained queue; this call is what sets it back to zero.
    client->resetSendTotalBytes();
    EXPECT_EQ(client->getSendTotalBytes(), 0u);
}

// A peer that reads nothing until told, so the client's queue backs up.
struct PausedPeer {
    explicit PausedPeer(const EventPoller::Ptr &poller)
        : listener(poller, [this](const Socket::Ptr &peer) {
              // Reading is switched off inside the accept callback, before the peer gets its first
              // event, so not even one early read can empty the client's queue.
              peer->enableRecv(false);
              peer->setOnRead([this](Buffer::Ptr &buf, struct sockaddr *, int) { received += buf->size(); });
              peer->setOnErr([](const SockException &) {});
          }) {}
    Listener listener;
    std::atomic<size_t> received{0};
};

// Sends 64 KiB buffers until the socket turns busy, then (with extra) 16 MiB
// more than the kernel can hold for a peer that does not read, so that the
// socket stays busy; returns how many.
size_t fillUntilBusy(const Socket::Ptr &sock, const Buffer::Ptr &chunk, bool extra = false) {
    size_t n = 0;
    // The socket turns busy when the kernel takes no more, and that depends on its buffer sizes,
    // so the number of sends is found by trying. The limit ends the loop if the state never comes.
    while (!sock->isSocketBusy() && n < 100000) {
        EXPECT_EQ(sock->send(chunk), static_cast<ssize_t>(chunk->size()));
        ++n;
    }
    // The counter n runs on through this loop. If the socket turned busy after 40 sends, the
    // result with extra is 40 + 256 = 296. The surplus matters because the kernel may still take
    // some data after the first busy report.
    for (size_t i = 0; extra && i < 256; ++i, ++n) {
        sock->send(chunk);
    }
    return n;
}

// A connection whose peer always has more for it than it can take (a writer
// thread faster than its slow read callback) reads a bounded amount per pass
// of its poller: a small exchange on another socket of the same poller keeps
// being answered meanwhile instead of waiting for the stream to end.
TEST_F(SocketTest, ABusyStreamLetsTheOtherSocketsOfItsPollerTakeTurns) {
    // 256 MiB at 30 microseconds per KiB is close to 8 seconds of read callbacks, long enough for
    // many echo exchanges to fall inside the stream.
    constexpr size_t kStream = 256u << 20;
    struct Stream {
        std::atomic<size_t> bytes{0};
        std::atomic<size_t> reads{0};
        std::atomic<bool> done{false};
    };
    // Shared with the callbacks, which may run once more after the test.
    auto stream = std::make_shared<Stream>();
    // The stream's receiving end: about 4 ms of work per 128 KiB read, far
    // slower than the writer, so its kernel buffer never runs dry.
    Listener stream_listener(m_poller, [stream](const Socket::Ptr &peer) {
        peer->setOnRead([stream](Buffer::Ptr &buf, struct sockaddr *, int) {
            // The cost follows the size of the read: 131071 bytes give 3839 microseconds. A larger
            // read is charged more, so the stream's total duration does not depend on how it is
            // cut up.
            auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(30 * buf->size() / 1024);
            // Spinning holds the poller thread just as real work in a callback would, so other
            // sockets get a turn only when the read pass ends.
            while (std::chrono::steady_clock::now() < until) {
            }
            stream->bytes += buf->size();
            ++stream->reads;
        });
        // The writer's shutdown arrives as end of file and is reported here, which also ends the
        // echo loop in the test thread.
        peer->setOnErr([stream](const SockException &) { stream->done = true; });
    });
    Listener echo_listener(m_poller, makeEcho);

    int writer_fd = testsupport::connectLoopback(stream_listener.port());
    ASSERT_GE(writer_fd, 0);
    std::thread writer([writer_fd] {
        std::string chunk(1 << 20, 'w');
        for (size_t sent = 0; sent < kStream;) {
            // MSG_NOSIGNAL turns a write after the later shutdown into an error return, where
            // SIGPIPE would kill the test process. The min() keeps the final piece from going past
            // kStream.
            auto n = ::send(writer_fd, chunk.data(), std::min(chunk.size(), kStream - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        ::shutdown(writer_fd, SHUT_WR);
    });
    // The result is stored and asserted after the join. A failing ASSERT here would return with
    // the thread still joinable, and its destructor would then terminate the process.
    bool started = waitFor([&] { return stream->bytes.load() > 0; });

    int echo_fd = testsupport::connectLoopback(echo_listener.port());
    std::vector<double> round_trips;
    size_t answered_while_streaming = 0;
    // The loop ends with the stream or after 200 exchanges, whichever comes first, and is skipped
    // if either connection never got going.
    while (started && echo_fd >= 0 && !stream->done.load() && round_trips.size() < 200) {
        auto start = std::chrono::steady_clock::now();
        testsupport::writeAll(echo_fd, "ping");
        if (testsupport::readUntil(echo_fd, "ping").find("ping") == std::string::npos) {
            break;
        }
        round_trips.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // The comparison adds 1 only if the stream was still incomplete when the answer came, so
        // exchanges after its end do not count as taking turns.
        answered_while_streaming += stream->bytes.load() < kStream;
    }
    // Unblocks the writer whatever happened.
    ::shutdown(writer_fd, SHUT_RDWR);
    // A writer blocked in send() returns once the socket is shut down, so this join cannot hang on
    // a peer that stopped reading. The descriptor is closed afterwards, when no thread uses it.
    writer.join();
    ::close(writer_fd);
    ::close(echo_fd);
    ASSERT_TRUE(started);
    ASSERT_FALSE(round_trips.empty());
    std::sort(round_trips.begin(), round_trips.end());
    // The median is judged instead of the maximum, so a few slow exchanges on a loaded machine do
    // not fail the test. With 200 samples this picks index 100, the upper of the two middle ones.
    const double median = round_trips[round_trips.size() / 2];
    std::cout << "echo round trips beside the stream: " << round_trips.size() << " (stream at "
              << stream->bytes.load() << " bytes in " << stream->reads.load() << " reads), median " << median
              << " ms, max " << round_trips.back() << " ms" << std::endl;
    // Without turns the first echo waits for the whole stream (seconds of
    // reading) and nothing is answered while it flows.
    EXPECT_GE(answered_while_streaming, 50u);
    EXPECT_LT(median, 50.0);
}

TEST_F(SocketTest, FlushCallbackRunsWhenDrainedAndAFalseResultUninstallsIt) {
    PausedPeer peer(m_poller);
    auto client = Socket::createSocket(m_poller, true);
    client->setOnErr([](const SockException &) {});
    std::atomic<int> flushes{0};
    client->setOnFlush([&]() {
        ++flushes;
        return false;
    });
    ASSERT_FALSE(connectAndWait(client, peer.listener.port()));
    // The client's connect can complete before the listener has run its accept callback, and
    // peer(0) is null until then.
    ASSERT_TRUE(waitFor([&] { return peer.listener.peerCount() == 1; }));
    auto chunk = std::make_shared<BufferLikeString>(std::string(64 * 1024, 'f'));

    // The peer's byte counter is never reset, so the expected value has to grow over both rounds.
    size_t total = 0;
    // Round one drains the queue and calls the callback, which returns false. Round two fills and
    // drains again without a call, so the expected count is 1 both times.
    for (int round = 1; round <= 2; ++round) {
        total += fillUntilBusy(client, chunk) * chunk->size();
        EXPECT_TRUE(client->isSocketBusy());
        // sync() returns after the lambda has run on the poller thread, so reading is on before
        // the wait starts.
        m_poller->sync([&] { peer.listener.peer(0)->enableRecv(true); });
        ASSERT_TRUE(waitFor([&] { return peer.received.load() == total; }));
        ASSERT_TRUE(waitFor([&] { return !client->isSocketBusy(); }));
        // The busy flag can clear before the flush callback has run. Draining lets the poller
        // finish that step, so the count is final.
        drain(m_poller);
        EXPECT_EQ(flushes.load(), 1) << "round " << round;
        // Without this pause the peer would keep reading and the next fill might never turn the
        // socket busy.
        m_poller->sync([&] { peer.listener.peer(0)->enableRecv(false); });
    }
}

TEST_F(SocketTest, ResetReportsEveryQueuedBufferAsNotSent) {
    PausedPeer peer(m_poller);
    auto client = Socket::createSocket(m_poller, true);
    client->setOnErr([](const SockException &) {});
    std::atomic<size_t> sent{0}, dropped{0};
    // The conditional selects which counter is incremented, so each report lands in exactly one of
    // the two.
    client->setOnSendResult([&](const Buffer::Ptr &, bool ok) { ++(ok ? sent : dropped); });
    ASSERT_FALSE(connectAndWait(client, peer.listener.port()));
    auto chunk = std::make_shared<BufferLikeString>(std::string(64 * 1024, 'r'));
    // The extra 16 MiB guarantees a real backlog at the reset, not just a partly written buffer.
    size_t queued = fillUntilBusy(client, chunk, true);
    EXPECT_GT(client->getSendBufferCount(), 5u);
    // The reset reports the remaining buffers before it returns, which is why the counters are
    // read straight away.
    client->closeSock(true);
    // Written and dropped buffers together equal the number of sends: none is forgotten and none
    // is reported twice.
    EXPECT_EQ(sent.load() + dropped.load(), queued);
    EXPECT_GE(dropped.load(), 5u);
    EXPECT_EQ(client->getSendBufferCount(), 0u);
    EXPECT_EQ(client->rawFD(), -1);
    EXPECT_FALSE(client->isSocketBusy());
}

TEST_F(SocketTest, SendTimeOutIsNoticedWithoutAnotherSend) {
    PausedPeer peer(m_poller);
    auto client = Socket::createSocket(m_poller, true);
    ErrorLog errors;
    client->setOnErr(errors.cb());
    client->setSendTimeOutSecond(1);
    ASSERT_FALSE(connectAndWait(client, peer.listener.port()));
    auto chunk = std::make_shared<BufferLikeString>(std::string(64 * 1024, 't'));
    // Without the surplus the kernel might absorb the rest, clear the busy state and leave nothing
    // to time out.
    fillUntilBusy(client, chunk, true);
    auto started = getCurrentMillisecond();
    ASSERT_TRUE(waitFor([&] { return errors.count() > 0; }, std::chrono::seconds(10)));
    // The clock starts after the fill, slightly later than the last progress the socket made, so
    // the bound is 900 ms and not the full second.
    EXPECT_GE(getCurrentMillisecond() - started, 900u);
    auto err = errors.first();
    EXPECT_EQ(err.getErrCode(), Err_other);
    EXPECT_STREQ(err.what(), "socket send timeout");
    // Further sends and flushes report nothing new.
    client->send(chunk);
    client->flushAll();
    // A second report would be posted to the poller, so it must be given its chance before the
    // count is checked.
    drain(m_poller);
    EXPECT_EQ(errors.count(), 1u);
    EXPECT_FALSE(client->alive());
}

TEST_F(SocketTest, EmptySendsQueueAndReportNothing) {
    PausedPeer peer(m_poller);
    auto client = Socket::createSocket(m_poller, true);
    std::atomic<int> results{0};
    client->setOnSendResult([&](const Buffer::Ptr &, bool) { ++results; });
    ASSERT_FALSE(connectAndWait(client, peer.listener.port()));
    // The explicit length is needed because the data starts with a zero byte, where a C string
    // would end.
    std::string binary("\0\1\2", 3);
    EXPECT_EQ(client->send(binary.data(), 0), 0);
    EXPECT_EQ(client->send(Buffer::Ptr()), 0);
    EXPECT_EQ(client->send(std::make_shared<BufferLikeString>()), 0);
    EXPECT_EQ(client->send(binary.data(), binary.size()), 3);
    drain(m_poller);
    // Of the four sends only the three-byte one queues a buffer. An empty or null buffer returns 0
    // and produces no result.
    EXPECT_EQ(results.load(), 1);
    EXPECT_EQ(client->getSendTotalBytes(), 3u);
}

// A failed connect completes once, with its own reason, and releases the
// descriptor. A name that does not resolve says so: the resolver leaves
// errno untouched, so that text must not come from errno.
TEST_F(SocketTest, FailedConnectCompletesOnceAndReleasesTheDescriptor) {
    // Each row gives the target, the time-out and the exact error expected. The resolver's text
    // includes host and port, so it has to be built from the same values as the row.
    const struct {
        const char *name;
        std::string host;
        uint16_t port;
        float timeout;
        ErrCode code;
        std::string text;
    } rows[] = {
        {"refused", "127.0.0.1", static_cast<uint16_t>(testsupport::freePort()), 0.3f, Err_refused,
         "connection refused"},
        {"name without address", testsupport::kUnresolvableHost, 443, 5.0f, Err_dns,
         "DNS resolution failed: " + testsupport::kUnresolvableHost +
             " 443 failed: no such file or directory"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        auto sock = Socket::createSocket(m_poller, true);
        std::atomic<int> calls{0};
        std::mutex mtx;
        SockException result;
        sock->connect(
            row.host, row.port,
            [&](const SockException &err) {
                std::lock_guard<std::mutex> lck(mtx);
                // The result is stored before the counter rises, both under the lock. A test
                // thread that sees the count and then takes the lock reads a complete exception.
                result = err;
                ++calls;
            },
            row.timeout);
        ASSERT_TRUE(waitFor([&] { return calls.load() > 0; }));
        {
            std::lock_guard<std::mutex> lck(mtx);
            EXPECT_EQ(result.getErrCode(), row.code);
            EXPECT_EQ(std::string(result.what()), row.text);
        }
        EXPECT_EQ(sock->rawFD(), -1);
        // The connect timer was released: nothing more after its period.
        std::atomic<bool> later{false};
        // 500 ms is longer than the 0.3 s time-out of the refused row, so a connect timer that was
        // still armed would call back a second time within this window.
        m_poller->doDelayTask(500, [&]() -> uint64_t {
            later = true;
            return 0;
        });
        ASSERT_TRUE(waitFor([&] { return later.load(); }));
        EXPECT_EQ(calls.load(), 1);
        // The socket goes first and the poller is drained next, so clean-up it posted has finished
        // before the locals used by its callback leave scope.
        sock.reset();
        drain(m_poller);
    }
}

TEST_F(SocketTest, ResetByPeerReachesTheErrorCallbackOnce) {
    // A plain listener whose accepted connection is closed with linger 0.
    int lfd = SockUtil::listen(0, "127.0.0.1");
    ASSERT_NE(lfd, -1);
    // The accept() below must wait for the connection, so the listening descriptor is switched to
    // blocking mode.
    SockUtil::setNoBlocked(lfd, false);
    uint16_t port = SockUtil::get_local_port(lfd);

    auto client = Socket::createSocket(m_poller, true);
    ErrorLog errors;
    std::string peer_ip_in_cb;
    client->setOnErr([&](const SockException &err) {
        // The address is read inside the callback to show that it is still available there. It is
        // stored before the error is recorded, so the test thread can read it once the count has
        // risen.
        peer_ip_in_cb = client->get_peer_ip();
        errors.cb()(err);
    });
    std::atomic<size_t> received{0};
    client->setOnRead([&](Buffer::Ptr &buf, struct sockaddr *, int) { received += buf->size(); });
    ASSERT_FALSE(connectAndWait(client, port));
    int afd = ::accept(lfd, nullptr, nullptr);
    ASSERT_NE(afd, -1);
    ASSERT_EQ(::write(afd, "hi", 2), 2);
    // A reset may discard data the client has not read yet. Waiting for both bytes separates
    // normal delivery from the error that follows.
    ASSERT_TRUE(waitFor([&] { return received.load() == 2; }));
    // Linger switched on with a time of zero makes close() send a reset instead of the normal end
    // of stream.
    struct linger lg {
        1, 0
    };
    ASSERT_EQ(::setsockopt(afd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    ::close(afd);
    ::close(lfd);

    ASSERT_TRUE(waitFor([&] { return errors.count() > 0; }));
    drain(m_poller);
    EXPECT_EQ(errors.count(), 1u);
    auto err = errors.first();
    EXPECT_EQ(err.getErrCode(), Err_reset);
    EXPECT_STREQ(err.what(), "connection reset by peer");
    EXPECT_EQ(peer_ip_in_cb, "127.0.0.1");
    EXPECT_FALSE(client->alive());
    // A send after the error goes nowhere and reports no second error.
    client->send("x", 1);
    // After the first error the socket is finished: neither a failed send nor a direct emitErr()
    // reaches the callback again.
    client->emitErr(SockException(Err_other, "again"));
    drain(m_poller);
    EXPECT_EQ(errors.count(), 1u);
}

TEST_F(SocketTest, PeerCloseIsEndOfFileOnceAndAddressesStay) {
    // The peer posts its close with synchronous execution turned off, because this callback
    // already runs on the poller and the socket is still being accepted. An immediate close would
    // reset it halfway through.
    Listener listener(m_poller, [](const Socket::Ptr &peer) {
        peer->setOnErr([](const SockException &) {});
        // Closes at once; its object lives on in the listener's list.
        peer->getPoller()->async([peer]() { peer->closeSock(true); }, false);
    });
    auto client = Socket::createSocket(m_poller, true);
    ErrorLog errors;
    std::string peer_ip;
    uint16_t peer_port = 0;
    client->setOnErr([&](const SockException &err) {
        // These are written before the error is recorded, and the log's lock publishes them to the
        // test thread that waits on the count.
        peer_ip = client->get_peer_ip();
        peer_port = client->get_peer_port();
        errors.cb()(err);
    });
    ASSERT_FALSE(connectAndWait(client, listener.port()));
    ASSERT_TRUE(waitFor([&] { return errors.count() > 0; }));
    drain(m_poller);
    EXPECT_EQ(errors.count(), 1u);
    // An orderly close gives Err_eof, in contrast to the linger-0 close of the test above, which
    // gives Err_reset.
    EXPECT_EQ(errors.first().getErrCode(), Err_eof);
    EXPECT_STREQ(errors.first().what(), "end of file");
    EXPECT_EQ(peer_ip, "127.0.0.1");
    EXPECT_EQ(peer_port, listener.port());
    // The descriptor is kept until a reset; the getters still answer.
    EXPECT_NE(client->rawFD(), -1);
    EXPECT_EQ(client->get_peer_port(), listener.port());
}

// The accept callback receives a token along with the socket, and the socket starts receiving when
// the last copy of that token is released. Holding on to it gives the owner time to finish its
// set-up.
TEST_F(SocketTest, AnAcceptedSocketWaitsForItsToken) {
    std::shared_ptr<void> held;
    Socket::Ptr kept;
    std::atomic<bool> accepted{false};
    std::atomic<size_t> received{0};
    auto listener = Socket::createSocket(m_poller, true);
    listener->setOnAccept([&](Socket::Ptr &peer, std::shared_ptr<void> &complete) {
        peer->setOnRead([&](Buffer::Ptr &buf, struct sockaddr *, int) { received += buf->size(); });
        peer->setOnErr([](const SockException &) {});
        // Without this copy the token would die when the callback returns and reading would begin
        // right away.
        held = complete;
        kept = peer;
        accepted = true;
    });
    ASSERT_TRUE(listener->listen(0, "127.0.0.1"));
    auto client = Socket::createSocket(m_poller, true);
    client->setOnErr([](const SockException &) {});
    ASSERT_FALSE(connectAndWait(client, listener->get_local_port()));
    ASSERT_EQ(client->send("data", 4), 4);
    ASSERT_TRUE(waitFor([&] { return accepted.load(); }));
    // The four bytes are already on their way to the peer. A full poller pass without a read shows
    // that the token holds them back, not timing.
    drain(m_poller);
    EXPECT_EQ(received.load(), 0u);
    // Releasing on the poller thread runs the token's completion where the socket's events are
    // handled.
    m_poller->sync([&] { held.reset(); });
    ASSERT_TRUE(waitFor([&] { return received.load() == 4; }));
}

TEST_F(SocketTest, ConfinedSocketRunsAnotherThreadsSendOnItsPoller) {
    std::atomic<size_t> received{0};
    Listener listener(m_poller, [&](const Socket::Ptr &peer) {
        peer->setOnRead([&](Buffer::Ptr &buf, struct sockaddr *, int) { received += buf->size(); });
        peer->setOnErr([](const SockException &) {});
    });
    auto client = Socket::createSocket(m_poller, false);
    client->setOnErr([](const SockException &) {});
    std::atomic<bool> off_poller{false};
    std::atomic<int> results{0};
    auto poller = m_poller;
    client->setOnSendResult([&, poller](const Buffer::Ptr &, bool) {
        // The flag is set on a violation and never cleared, so a single callback on a foreign
        // thread among the 800 is enough to fail the test.
        if (!poller->isCurrentThread()) {
            off_poller = true;
        }
        ++results;
    });
    ASSERT_FALSE(connectAndWait(client, listener.port()));
    // Several threads at once; each send is posted to the poller.
    std::vector<std::thread> threads;
    // Four threads with 200 sends of 1000 bytes make 800 buffers and 800000 bytes, the figures
    // checked below. A lost update in the socket without a mutex would leave one of them short.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&client] {
            for (int i = 0; i < 200; ++i) {
                client->send(std::make_shared<BufferLikeString>(std::string(1000, 'c')));
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    ASSERT_TRUE(waitFor([&] { return received.load() == 800 * 1000; }));
    EXPECT_EQ(results.load(), 800);
    EXPECT_FALSE(off_poller.load());
    EXPECT_EQ(client->getSendTotalBytes(), 800u * 1000u);
}

TEST_F(SocketTest, StateAndGettersWithoutADescriptor) {
    // Installed before the sockets are used, so that the warning from the failed clone is
    // captured.
    testsupport::LogCapture log;
    auto sock = Socket::createSocket(m_poller, true);
    EXPECT_EQ(sock->rawFD(), -1);
    EXPECT_EQ(sock->sockType(), -1);
    EXPECT_FALSE(sock->alive());
    EXPECT_EQ(sock->get_local_ip(), "");
    EXPECT_EQ(sock->get_local_port(), 0);
    EXPECT_EQ(sock->get_peer_ip(), "");
    EXPECT_EQ(sock->get_peer_port(), 0);
    EXPECT_EQ(sock->get_peer_addr(), nullptr);
    EXPECT_EQ(sock->getIdentifier(), "Socket: " + std::to_string(reinterpret_cast<uintptr_t>(sock.get())));
    EXPECT_EQ(sock->flushAll(), -1);
    // Queued without a descriptor: -1, and kept.
    EXPECT_EQ(sock->send("abc", 3), -1);
    EXPECT_EQ(sock->getSendBufferCount(), 1u);

    auto other = Socket::createSocket(m_poller, true);
    // A clone shares the source's descriptor; the source has none yet, so the call is refused and
    // a warning is logged.
    EXPECT_FALSE(other->cloneSocket(*sock));
    EXPECT_TRUE(log.contains("warning", "sockfd of src socket is null"));

    EXPECT_TRUE(sock->listen(0, "127.0.0.1"));
    EXPECT_EQ(sock->sockType(), SockNum::Sock_TCP_Server);
    EXPECT_EQ(sock->getSendBufferCount(), 0u); // the set-up reset dropped it
    struct sockaddr_in dst = {};
    dst.sin_family = AF_INET;
    EXPECT_FALSE(sock->bindPeerAddr(reinterpret_cast<struct sockaddr *>(&dst), 0, true)); // not UDP
    EXPECT_TRUE(other->cloneSocket(*sock));
    // The descriptor numbers are equal, so the clone uses the very same descriptor and not a
    // duplicate.
    EXPECT_EQ(other->rawFD(), sock->rawFD());
    EXPECT_EQ(other->get_local_port(), sock->get_local_port());
}

TEST_F(SocketTest, ErrorCallbackRunsOnceForConcurrentReports) {
    auto sock = Socket::createSocket(m_poller, true);
    // A bound UDP socket is alive without needing a peer, so the reports that follow come from the
    // threads alone.
    ASSERT_TRUE(sock->bindUdpSock(0, "127.0.0.1"));
    ErrorLog errors;
    sock->setOnErr(errors.cb());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it. The socket can be
        // captured by reference, since all threads are joined before it goes away.
        threads.emplace_back(
            [&sock, t] { sock->emitErr(SockException(Err_shutdown, "t" + std::to_string(t))); });
    }
    for (auto &t : threads) {
        t.join();
    }
    drain(m_poller);
    EXPECT_EQ(errors.count(), 1u);
    // Whichever thread comes first wins, so the shared code is checked and the text is not.
    EXPECT_EQ(errors.first().getErrCode(), Err_shutdown);
}

// ---- UDP ----------------------------------------------------------------------

struct UdpReceiver {
    explicit UdpReceiver(const EventPoller::Ptr &poller) : sock(Socket::createSocket(poller, true)) {
        EXPECT_TRUE(sock->bindUdpSock(0, "127.0.0.1"));
        drain(poller);
        // The whole callback holds the mutex, on_packet included. A callback installed with
        // setOnPacket() must therefore not call count() or setOnPacket() on this receiver, or the
        // poller thread would block on itself.
        sock->setOnRead([this](Buffer::Ptr &buf, struct sockaddr *addr, int len) {
            std::lock_guard<std::mutex> lck(mtx);
            // The packet is recorded before on_packet runs, so it still counts when that callback
            // throws.
            packets.push_back(buf->toString());
            from_port = SockUtil::inet_port(addr);
            from_len = len;
            if (on_packet) {
                on_packet(buf->toString());
            }
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> lck(mtx);
        return packets.size();
    }
    void setOnPacket(std::function<void(const std::string &)> cb) {
        // The lock keeps the poller thread from calling the function while it is being replaced.
        std::lock_guard<std::mutex> lck(mtx);
        on_packet = std::move(cb);
    }
    // The address is returned by value. Callers keep it in a variable because the pointer they
    // pass to send() refers to that storage.
    struct sockaddr_storage addr() {
        return SockUtil::make_sockaddr("127.0.0.1", sock->get_local_port());
    }
    Socket::Ptr sock;
    std::mutex mtx;
    std::vector<std::string> packets;
    uint16_t from_port = 0;
    int from_len = 0;
    std::function<void(const std::string &)> on_packet;
};

TEST_F(SocketTest, UdpSoftAndHardPeerBinding) {
    UdpReceiver rx(m_poller);
    auto tx = Socket::createSocket(m_poller, true);
    ASSERT_TRUE(tx->bindUdpSock(0, "127.0.0.1"));
    drain(m_poller); // registered before the descriptor is used here
    EXPECT_EQ(tx->sockType(), SockNum::Sock_UDP);
    EXPECT_NE(tx->get_local_port(), 0);
    auto dst = rx.addr();

    // With an explicit address.
    EXPECT_EQ(tx->send("one", 3, reinterpret_cast<struct sockaddr *>(&dst), 0), 3);
    // Soft: the default destination of sends without one.
    ASSERT_TRUE(tx->bindPeerAddr(reinterpret_cast<struct sockaddr *>(&dst), 0, true));
    // After a soft binding the getters answer with the stored destination, although the descriptor
    // itself is not connected.
    EXPECT_EQ(tx->get_peer_ip(), "127.0.0.1");
    EXPECT_EQ(tx->get_peer_port(), rx.sock->get_local_port());
    EXPECT_EQ(tx->send("two", 3), 3);
    // Hard: the descriptor is connected.
    ASSERT_TRUE(tx->bindPeerAddr(reinterpret_cast<struct sockaddr *>(&dst), 0, false));
    EXPECT_EQ(tx->send("three", 5), 5);
    ASSERT_TRUE(waitFor([&] { return rx.count() == 3; }));
    // The vector is compared directly and not through count(), so the receiver's lock is taken
    // here.
    std::lock_guard<std::mutex> lck(rx.mtx);
    EXPECT_EQ(rx.packets, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(rx.from_port, tx->get_local_port());
    // The reported length is the size of the general address storage, not the smaller size of an
    // IPv4 address, so it cannot be used to tell the families apart.
    EXPECT_EQ(rx.from_len, static_cast<int>(sizeof(struct sockaddr_storage)));
}

TEST_F(SocketTest, FailedUdpSendDropsOnlyItsDatagram) {
    UdpReceiver rx(m_poller);
    auto tx = Socket::createSocket(m_poller, true);
    ASSERT_TRUE(tx->bindUdpSock(0, "127.0.0.1"));
    drain(m_poller); // registered before the descriptor is used here // an IPv4 socket
    std::mutex mtx;
    std::vector<std::pair<std::string, bool>> results;
    // Recording the contents together with the flag shows which datagram failed, where a mere
    // count would not.
    tx->setOnSendResult([&](const Buffer::Ptr &buf, bool sent) {
        std::lock_guard<std::mutex> lck(mtx);
        results.emplace_back(buf->toString(), sent);
    });
    auto good = rx.addr();
    auto bad = SockUtil::make_sockaddr("::1", 9); // wrong family for this socket
    auto g = reinterpret_cast<struct sockaddr *>(&good);
    auto b = reinterpret_cast<struct sockaddr *>(&bad);
    // One batch of three.
    tx->send("a", 1, g, 0, false);
    // The datagram with the wrong family sits in the middle, so the batch has to go on past a
    // failure to deliver the one behind it.
    tx->send("b", 1, b, 0, false);
    tx->send("c", 1, g, 0, false);
    // The flush succeeds as a whole; the failed datagram is visible only through its send result.
    EXPECT_EQ(tx->flushAll(), 0);
    // A later send with an immediate flush shows that the failure left nothing stuck in the queue.
    tx->send("d", 1, g, 0, true);
    ASSERT_TRUE(waitFor([&] { return rx.count() == 3; }));
    {
        std::lock_guard<std::mutex> lck(rx.mtx);
        EXPECT_EQ(rx.packets, (std::vector<std::string>{"a", "c", "d"}));
    }
    EXPECT_TRUE(tx->alive());
    std::lock_guard<std::mutex> lck(mtx);
    EXPECT_EQ(results, (std::vector<std::pair<std::string, bool>>{
                           {"a", true}, {"b", false}, {"c", true}, {"d", true}}));
}

TEST_F(SocketTest, ConnectedUdpSurvivesARefusal) {
    testsupport::LogCapture log;
    UdpReceiver rx(m_poller);
    auto tx = Socket::createSocket(m_poller, true);
    ASSERT_TRUE(tx->bindUdpSock(0, "127.0.0.1"));
    drain(m_poller); // registered before the descriptor is used here
    ErrorLog errors;
    tx->setOnErr(errors.cb());
    std::atomic<int> echoes{0};
    tx->setOnRead([&](Buffer::Ptr &, struct sockaddr *, int) { ++echoes; });
    // Nobody listens here: the ICMP refusal arrives as an error.
    auto closed = SockUtil::make_sockaddr("127.0.0.1", static_cast<uint16_t>(testsupport::freePort(true)));
    // The hard binding is essential: a UDP socket that is not connected does not normally learn
    // about the refusal.
    ASSERT_TRUE(tx->bindPeerAddr(reinterpret_cast<struct sockaddr *>(&closed), 0, false));
    for (int i = 0; i < 3; ++i) {
        tx->send("lost", 4);
        // Draining between the sends gives the poller a chance to meet the pending error each
        // time, so the socket faces it repeatedly and not just once.
        drain(m_poller);
    }
    auto dst = rx.addr();
    // Binding again redirects the same descriptor, with no new socket needed after the refusals.
    ASSERT_TRUE(tx->bindPeerAddr(reinterpret_cast<struct sockaddr *>(&dst), 0, false));
    EXPECT_EQ(tx->send("kept", 4), 4);
    ASSERT_TRUE(waitFor([&] { return rx.count() == 1; }));
    // And it still receives.
    auto tx_addr = SockUtil::make_sockaddr("127.0.0.1", tx->get_local_port());
    rx.sock->send("back", 4, reinterpret_cast<struct sockaddr *>(&tx_addr), 0);
    ASSERT_TRUE(waitFor([&] { return echoes.load() >= 1; }));
    EXPECT_TRUE(tx->alive());
    // A refusal must not reach the error callback, since that would end the socket for its other
    // traffic too.
    EXPECT_EQ(errors.count(), 0u);
}

TEST_F(SocketTest, UdpReadPassWithExceptionsFlowControlAndCompletion) {
    testsupport::LogCapture log;
    UdpReceiver rx(m_poller);
    std::atomic<int> completions{0};
    rx.sock->setOnReadCompleteCB([&] { ++completions; });
    auto tx = Socket::createSocket(m_poller, true);
    ASSERT_TRUE(tx->bindUdpSock(0, "127.0.0.1"));
    drain(m_poller); // registered before the descriptor is used here
    auto dst = rx.addr();
    auto d = reinterpret_cast<struct sockaddr *>(&dst);

    // A throwing callback does not end the pass.
    rx.setOnPacket([](const std::string &p) {
        // Only the first packet throws, so the arrival of the second shows that reading went on
        // after the exception.
        if (p == "boom") {
            throw std::runtime_error("bad packet");
        }
    });
    tx->send("boom", 4, d, 0);
    tx->send("next", 4, d, 0);
    ASSERT_TRUE(waitFor([&] { return rx.count() == 2; }));
    EXPECT_TRUE(log.waitFor("error", "Exception occurred when emit on_read: bad packet"));
    ASSERT_TRUE(waitFor([&] { return completions.load() >= 1; }));

    // Turning receiving off inside the callback stops the pass at once.
    auto sock = rx.sock;
    // The callback runs on the poller thread in the middle of a read pass, the case in which the
    // pass must notice the change before it takes the next datagram.
    rx.setOnPacket([sock](const std::string &) { sock->enableRecv(false); });
    m_poller->sync([&] {
        // All three are queued before the pass that reads them.
        tx->send("1", 1, d, 0);
        tx->send("2", 1, d, 0);
        tx->send("3", 1, d, 0);
    });
    ASSERT_TRUE(waitFor([&] { return rx.count() == 3; }));
    // The extra passes would deliver the two remaining packets if receiving were still on.
    drain(m_poller);
    drain(m_poller);
    EXPECT_EQ(rx.count(), 3u);
    EXPECT_FALSE(rx.sock->getEnableRecv());
    // The callback has to go first, or the next packet would switch receiving off again and the
    // last one would never arrive.
    rx.setOnPacket(nullptr);
    rx.sock->enableRecv(true);
    // The two packets held back were kept by the kernel and not dropped: 3 already counted plus 2
    // gives 5.
    ASSERT_TRUE(waitFor([&] { return rx.count() == 5; }));
}

// ---- the helper -----------------------------------------------------------------

class EchoHelper : public SocketHelper {
public:
    using SocketHelper::SocketHelper;
    // The overrides are empty because the test exercises the forwarding calls; the callbacks it
    // needs are set on the socket itself.
    void onRecv(const Buffer::Ptr &) override {}
    void onError(const SockException &) override {}
    void onManager() override {}
};

TEST_F(SocketTest, HelperForwardsToItsSocket) {
    auto helper = std::make_shared<EchoHelper>(nullptr);
    EXPECT_EQ(helper->send(std::string("x")), -1);
    // A helper without a socket reports busy, so code that checks before sending holds back.
    EXPECT_TRUE(helper->isSocketBusy());
    EXPECT_EQ(helper->get_local_ip(), "");
    EXPECT_EQ(helper->get_peer_addr(), nullptr);
    EXPECT_EQ(helper->getIdentifier(), "");
    helper->shutdown(SockException(Err_shutdown, "self shutdown")); // nothing to shut down

    // The helper was built without a socket and so has no poller to take from one; createSocket()
    // uses the poller set here.
    helper->setPoller(m_poller);
    auto sock = helper->createSocket();
    ASSERT_TRUE(sock);
    EXPECT_EQ(sock->getPoller(), m_poller);

    std::atomic<size_t> received{0};
    Listener listener(m_poller, [&](const Socket::Ptr &peer) {
        peer->setOnRead([&](Buffer::Ptr &buf, struct sockaddr *, int) { received += buf->size(); });
        peer->setOnErr([](const SockException &) {});
    });
    ErrorLog errors;
    sock->setOnErr(errors.cb());
    ASSERT_FALSE(connectAndWait(sock, listener.port()));
    // The socket is connected before it is handed over, so the getters below already have
    // addresses to forward.
    helper->setSock(sock);
    EXPECT_EQ(helper->get_peer_port(), listener.port());
    EXPECT_EQ(helper->get_local_ip(), "127.0.0.1");
    EXPECT_EQ(helper->send(std::string("hello")), 5);
    EXPECT_EQ(helper->send(std::string()), 0);
    ASSERT_TRUE(waitFor([&] { return received.load() == 5; }));
    std::atomic<bool> ran{false};
    // The flag becomes true only if the task runs on the poller thread, so the wait checks the
    // thread as well as the execution.
    helper->async([&] { ran = m_poller->isCurrentThread(); });
    ASSERT_TRUE(waitFor([&] { return ran.load(); }));
    helper->shutdown(SockException(Err_shutdown, "self shutdown"));
    // shutdown() travels through the socket's error path, so the exception passed in comes back in
    // the error callback.
    ASSERT_TRUE(waitFor([&] { return errors.count() == 1; }));
    EXPECT_EQ(errors.first().getErrCode(), Err_shutdown);
}

} // namespace

namespace {

TEST_F(SocketTest, ClonedListenersAcceptOnTheirOwnPollersAndSurviveAThrowingFactory) {
    testsupport::LogCapture log;
    auto second = startPoller("socket test 2");
    std::mutex mtx;
    std::vector<Socket::Ptr> peers;
    std::atomic<int> accepted_on_first{0}, accepted_on_second{0}, made{0};
    auto setup = [&](const Socket::Ptr &listener, std::atomic<int> &count) {
        listener->setOnBeforeAccept([&made](const EventPoller::Ptr &poller) -> Socket::Ptr {
            // Both listeners share this counter, so exactly one connection loses its socket,
            // whichever listener takes it. Eight connects therefore give seven accepted peers.
            if (made++ == 0) {
                throw std::runtime_error("no socket for you");
            }
            return Socket::createSocket(poller, false);
        });
        listener->setOnAccept([&](Socket::Ptr &peer, std::shared_ptr<void> &) {
            peer->setOnErr([](const SockException &) {});
            ++count;
            std::lock_guard<std::mutex> lck(mtx);
            peers.push_back(peer);
        });
    };
    auto first = Socket::createSocket(m_poller, true);
    setup(first, accepted_on_first);
    ASSERT_TRUE(first->listen(0, "127.0.0.1"));
    auto clone = Socket::createSocket(second, true);
    // The callbacks are installed before the clone is attached, because connections can reach it
    // as soon as it shares the descriptor.
    setup(clone, accepted_on_second);
    ASSERT_TRUE(clone->cloneSocket(*first));
    drain(m_poller);
    // Both registrations are complete after the two drains, so either poller can take the first
    // client.
    drain(second);

    std::vector<Socket::Ptr> clients;
    for (int i = 0; i < 8; ++i) {
        auto c = Socket::createSocket(m_poller, true);
        c->setOnErr([](const SockException &) {});
        // The kernel completes the handshake without the factory, so even the client whose peer is
        // lost sees a successful connect.
        ASSERT_FALSE(connectAndWait(c, first->get_local_port()));
        clients.push_back(c);
    }
    // The first connection lost its socket object to the throwing factory.
    ASSERT_TRUE(waitFor([&] { return accepted_on_first.load() + accepted_on_second.load() == 7; }));
    EXPECT_TRUE(log.contains("error", "Exception occurred when emit on_before_accept: no socket for you"));
    {
        std::lock_guard<std::mutex> lck(mtx);
        for (auto &p : peers) {
            // Which poller takes a connection is up to timing. The test accepts either for each
            // peer and checks only the sum of the two counters.
            EXPECT_TRUE(p->getPoller() == m_poller || p->getPoller() == second);
            EXPECT_EQ(p->get_peer_ip(), "127.0.0.1");
        }
    }
    // Each peer socket is destroyed on its own poller.
    {
        std::lock_guard<std::mutex> lck(mtx);
        peers.clear();
    }
    clone.reset();
    // The clone's clean-up belongs to the second poller, so it is drained before its last
    // reference here is dropped.
    drain(second);
    second.reset();
}

} // namespace
