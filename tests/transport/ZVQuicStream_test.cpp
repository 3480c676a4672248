// Streams over a punched pair: one buffer at a time, reads in pieces, the
// read gate, priorities, graceful ends and the command stream's faults.
#include <gtest/gtest.h>

#include <sstream>

#include "LogCapture.h"
#include "QuicTestPair.h"
#include "transport/ZVQuicCMDStream.h"

using namespace quictest;
using namespace std::chrono_literals;

namespace {

// Collects what a stream receives; can hold the read gate closed.
class Sink : public ZVN::ZVStreamNotify {
public:
    // Guards data and pieces, which the server's poller fills while the test thread reads them.
    // The counters and flags beside them are atomics and are polled without it.
    std::mutex mtx;
    std::string data;
    std::vector<size_t> pieces;
    std::atomic<int> closes{0};
    std::atomic<bool> created{false};
    std::atomic<uint64_t> doneAt{0};
    uint64_t expect = 0;
    std::shared_ptr<ZVN::ZVUDPStream> stream;
    bool startClosed = false;

    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
        // The stream is stored before created is set, so a test that has seen created may use
        // stream.
        stream = s;
        created = true;
        if (startClosed) {
            // The gate is closed inside the create callback, before the stream has delivered
            // anything. Closing it later could let a first piece through.
            s->setEnableRead(false);
        }
    }
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override {
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer> buf) override {
        std::lock_guard<std::mutex> lock(mtx);
        data.append(buf->data(), buf->size());
        pieces.push_back(buf->size());
        if (expect && data.size() >= expect && !doneAt) {
            doneAt = toolkit::getCurrentMicrosecond();
        }
        return true;
    }
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override { ++closes; }
    // Takes the lock so that it can be polled during a transfer. Reading data directly is left for
    // when the transfer has ended.
    size_t size() {
        std::lock_guard<std::mutex> lock(mtx);
        return data.size();
    }
};

// A sender that offers one buffer and remembers what came back.
class Writer : public ZVN::ZVStreamNotify {
public:
    std::shared_ptr<ZVN::ZVUDPStream> stream;
    std::atomic<int> writes{0};
    std::atomic<int> closes{0};
    // Runs inside the create callback, on the client's poller. open() waits for that poller, so
    // whatever this function writes into the test's locals is there when open() returns.
    std::function<void(const std::shared_ptr<ZVN::ZVUDPStream> &)> onCreated;
    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
        stream = s;
        if (onCreated && s) {
            onCreated(s);
        }
    }
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override {
        ++writes;
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override { return true; }
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override { ++closes; }
};

// A client and server whose key check has already succeeded. The stream factory has to be in place
// before start(), since the server asks it for a notify object when the client opens a stream.
struct Connected {
    explicit Connected(PairOptions opt = {}) : pair(opt) {
        pair.armKeyCheck();
        pair.serverEvents->makeStream = [this]() {
            auto s = std::make_shared<Sink>();
            // holdReads is read when a stream arrives, not when the pair is built, so a test can
            // set it after construction and before open().
            s->startClosed = holdReads;
            std::lock_guard<std::mutex> lock(mtx);
            // Sinks are kept in order of arrival: sink(0) belongs to the first stream a test
            // opens, sink(1) to the second.
            sinks.push_back(s);
            return s;
        };
        pair.start();
        EXPECT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->auth == 1; }, 10s));
    }
    // Returns null until the server has seen the stream. The waits therefore test the pointer
    // before they look at its fields.
    std::shared_ptr<Sink> sink(size_t i) {
        std::lock_guard<std::mutex> lock(mtx);
        return i < sinks.size() ? sinks[i] : nullptr;
    }
    // The stream is created on the client's poller, and sync makes the caller wait for it. The
    // result is ready on return, although the server may not know the stream yet.
    std::shared_ptr<ZVQuic::ZVQuicStream> open(std::shared_ptr<ZVN::ZVStreamNotify> notify) {
        std::shared_ptr<ZVQuic::ZVQuicStream> s;
        pair.clientPoller->sync([&] { s = pair.conn->createStream(notify); });
        return s;
    }
    Pair pair;
    bool holdReads = false;
    std::mutex mtx;
    std::vector<std::shared_ptr<Sink>> sinks;
};

} // namespace

TEST(QuicStream, OneBufferAtATimeAndPiecesOfAtMost4096InOrder) {
    Connected c;
    auto w = std::make_shared<Writer>();
    std::string payload = testsupport::randomBytes(10000, 7);
    uint32_t first = 0, second = 0;
    w->onCreated = [&](const std::shared_ptr<ZVN::ZVUDPStream> &s) {
        first = s->write(payload.data(), static_cast<uint32_t>(payload.size()));
        // The first write holds the stream's one buffer until onWrite reports it gone. A refused
        // write returns 0 and takes nothing, so these 10 bytes must not appear at the receiver.
        second = s->write(payload.data(), 10); // before onWrite: refused
        s->close();
    };
    auto stream = c.open(w);
    ASSERT_TRUE(stream);
    EXPECT_EQ(first, 10000u);
    EXPECT_EQ(second, 0u);
    ASSERT_TRUE(testsupport::waitFor([&] { return c.sink(0) && c.sink(0)->closes == 1; }, 10s));
    auto sink = c.sink(0);
    // The whole payload and nothing more: close() came directly after the write and must not cut
    // it, and the refused 10 bytes must be missing.
    EXPECT_EQ(sink->data, payload);
    for (auto n : sink->pieces) {
        EXPECT_LE(n, 4096u);
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return w->writes >= 1; }, 5s));
    // The end arrived: the server side was closed by force exactly once.
    std::this_thread::yield();
    EXPECT_EQ(sink->closes, 1);
}

TEST(QuicStream, IdBeforeCreateAndWriteAfterForcedClose) {
    Connected c;
    testsupport::LogCapture log;
    c.pair.clientPoller->sync([&] {
        // A stream object that was made but not opened has no id from the library and answers with
        // the error id.
        auto s = std::make_shared<ZVQuic::ZVQuicStream>(c.pair.conn->getSocket());
        EXPECT_EQ(s->getStreamId(), ZVQuic::ZVQUIC_ERROR_ID);
    });
    auto w = std::make_shared<Writer>();
    auto stream = c.open(w);
    ASSERT_TRUE(stream);
    // A forced close lets go of the library stream at once. The write after it finds none, logs
    // the error and returns 0 instead of touching a closed stream.
    c.pair.clientPoller->sync([&] { stream->doClose(true); });
    char byte = 'x';
    EXPECT_EQ(stream->write(&byte, 1), 0u);
    EXPECT_TRUE(log.contains("error", "ZVQuicStream::write error m_stream == nullptr"));
    EXPECT_TRUE(testsupport::waitFor([&] { return w->closes == 1; }, 5s));
}

TEST(QuicStream, ClosedReadGateHoldsDataUntilOpened) {
    Connected c;
    c.holdReads = true;
    auto w = std::make_shared<Writer>();
    std::string payload = testsupport::randomBytes(300000, 9);
    w->onCreated = [&](const std::shared_ptr<ZVN::ZVUDPStream> &s) {
        s->write(payload.data(), static_cast<uint32_t>(payload.size()));
    };
    c.open(w);
    ASSERT_TRUE(testsupport::waitFor([&] { return c.sink(0) && c.sink(0)->created; }, 10s));
    auto sink = c.sink(0);
    // Held: nothing is delivered while the gate is closed.
    ASSERT_TRUE(testsupport::waitFor([&] { return w->writes >= 1; }, 10s));
    // onWrite has come by now, so the client has handed its buffer over. The empty sink is
    // therefore the gate's doing and not a sender that has yet to start.
    EXPECT_EQ(sink->size(), 0u);
    // No further write follows, so opening the gate must itself fetch what has been held back.
    // Waiting for the next arrival could leave the end of the data lying there.
    sink->stream->setEnableRead(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return sink->size() == payload.size(); }, 10s));
    EXPECT_EQ(sink->data, payload);
}

TEST(QuicStream, GracefulCloseSendsWaitingBytesBeforeTheEnd) {
    Connected c;
    // More than the library's send ring takes at once: part of the buffer
    // still waits when close() comes.
    std::string payload = testsupport::randomBytes(6 << 20, 11);
    auto w = std::make_shared<Writer>();
    w->onCreated = [&](const std::shared_ptr<ZVN::ZVUDPStream> &s) {
        // write() accepts all 6291456 bytes although they cannot all leave at once. Acceptance
        // means that the stream holds them, and close() has to let that rest go out before it ends
        // the stream.
        EXPECT_EQ(s->write(payload.data(), static_cast<uint32_t>(payload.size())), payload.size());
        s->close();
    };
    c.open(w);
    ASSERT_TRUE(testsupport::waitFor([&] { return c.sink(0) && c.sink(0)->closes == 1; }, 30s));
    EXPECT_EQ(c.sink(0)->size(), payload.size());
    // Compared inside EXPECT_TRUE, which keeps a mismatch from printing both strings of six
    // megabytes.
    EXPECT_TRUE(c.sink(0)->data == payload);
}

TEST(QuicStream, UrgentStreamFinishesFirstBesideASaturatingOne) {
    Connected c;
    // The bulk stream has 32 MiB at level 4, the urgent one 2 MiB at level 0, where the lower
    // number goes first. Sharing the link evenly would also let the smaller one end first, so this
    // shows the order of the ends and not an exact share.
    constexpr uint64_t kBulk = 32ull << 20, kUrgent = 2ull << 20;
    auto bulk = std::make_shared<Transfer>(kBulk, 21);
    auto urgent = std::make_shared<Transfer>(kUrgent, 22);
    auto bulkStream = c.open(bulk);
    c.pair.clientPoller->sync([&] { bulkStream->doSetLevel(ZV_STREAM_LEVEL_4, true); });
    // Waits until more than 1 MiB has arrived, so that the urgent stream meets a link already busy
    // with bulk data.
    ASSERT_TRUE(testsupport::waitFor([&] { return c.sink(0) && c.sink(0)->size() > (1u << 20); }, 10s));
    auto urgentStream = c.open(urgent);
    c.pair.clientPoller->sync([&] { urgentStream->doSetLevel(ZV_STREAM_LEVEL_0, true); });
    ASSERT_TRUE(testsupport::waitFor([&] { return c.sink(1) && c.sink(1)->closes == 1; }, 30s));
    EXPECT_EQ(c.sink(1)->size(), kUrgent);
    // Read right after the urgent stream's close was seen. The bulk stream must still be
    // incomplete at this moment.
    EXPECT_LT(c.sink(0)->size(), kBulk) << "the bulk stream ended before the urgent one";
    // Priority may delay the bulk stream but not starve it: it still has to finish with its full
    // length.
    ASSERT_TRUE(testsupport::waitFor([&] { return c.sink(0)->closes == 1; }, 30s));
    EXPECT_EQ(c.sink(0)->size(), kBulk);
}

TEST(QuicStream, LevelForAStreamNotYetOpenedWaitsForIt) {
    Connected c;
    testsupport::LogCapture log;
    auto server = c.pair.serverConn();
    ASSERT_TRUE(server);
    // Stream 4 is the client's next stream after the command stream.
    c.pair.serverPoller->sync([&] { server->setStreamLevel(4, 3, false); });
    EXPECT_TRUE(log.contains("error", "setStreamLevel streamId:4 error: no stream"));
    auto w = std::make_shared<Writer>();
    // A QUIC peer learns of a new stream from its first frame. Without these two bytes the server
    // would have nothing to apply the level to.
    w->onCreated = [](const std::shared_ptr<ZVN::ZVUDPStream> &s) { s->write(const_cast<char *>("hi"), 2); };
    auto stream = c.open(w);
    ASSERT_EQ(stream->getStreamId(), 4u);
    ASSERT_TRUE(testsupport::waitFor([&] { return c.sink(0) && c.sink(0)->created; }, 10s));
    auto peerStream = std::dynamic_pointer_cast<ZVQuic::ZVQuicStream>(c.sink(0)->stream);
    ASSERT_TRUE(peerStream);
    EXPECT_TRUE(testsupport::waitFor([&] { return peerStream->getLevel() == ZV_STREAM_LEVEL_3; }, 5s));
    // Applied without being told back to the client.
    EXPECT_EQ(log.count("info", "\"cmd_type\":\"set_stream_level\""), 0u);
    // Ids the peer can never open are not remembered.
    c.pair.serverPoller->sync([&] { server->setStreamLevel(1ull << 40, 2, false); });
}

TEST(QuicStream, OversizedCommandFrameClosesTheConnection) {
    Connected c;
    auto server = c.pair.serverConn();
    ASSERT_TRUE(server);
    // The length 4 is given because the text starts with a zero byte and would otherwise be an
    // empty string. Read with the high byte first, 00 01 00 01 is 65537, one more than 65536.
    std::string head("\0\x01\x00\x01", 4); // 65537 bytes announced
    c.pair.serverPoller->sync([&] {
        auto buf = std::make_shared<toolkit::BufferLikeString>(head);
        // The four length bytes are enough for the refusal: onRead returns false before a body has
        // come, so the announced size is not waited for.
        EXPECT_FALSE(server->getCmdStream()->onRead(nullptr, buf));
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return c.pair.clientEvents->closes == 1; }, 10s));
    EXPECT_EQ(c.pair.serverEvents->closes, 1);
}

TEST(QuicStream, StatisticsReachThePeer) {
    Connected c;
    auto server = c.pair.serverConn();
    ASSERT_TRUE(server);
    auto t = std::make_shared<Transfer>(4 << 20, 5);
    c.open(t);
    // The first report goes out once a sample exists (after 2 s).
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            // The record is copied out anew on each try. 2250 is the client's own queue maximum,
            // so seeing it at the server proves that the values came from the client and are not
            // the server's.
            ZVQuicConnectionStats s;
            server->getPeerConnStats(s);
            return s.sndq_used_max == 2250;
        },
        10s));
    ZVQuicConnectionStats local;
    c.pair.conn->getLocalConnStats(local);
    // The count covers what was sent on the connection and not just the payload. Packet headers
    // alone lift it above the 4 MiB of the transfer.
    EXPECT_GT(local.total_send_bytes, 4u << 20);
}

TEST(QuicStream, SamplesOncePerSecondAndReportsAtMostEveryFiveSeconds) {
    Connected c;
    std::atomic<uint64_t> fake{0};
    // The fake time starts 10 s after the connection's own clock, so time does not run backwards
    // for marks already taken. It has to be set before the clock is installed, or the connection
    // would see 0.
    c.pair.clientPoller->sync([&] { fake = ZVQuic::ZVQuicConnection::now() + 10000; });
    ZVQuic::ZVQuicConnection::setClock([&] { return fake.load(); });
    testsupport::LogCapture log;
    // The whole loop is one task on the client's poller. Real datagrams and timers of the client
    // have to wait until it ends and cannot add samples in between.
    c.pair.clientPoller->sync([&] {
        // A datagram every 200 ms for 12 s: a sample each second, a report
        // to the peer at the first sample and 6 s later (5 s is not more
        // than 5000 ms), none at 12 s.
        for (int i = 0; i < 60; ++i) {
            // Five steps of 200 ms make up the second between two samples, so the 60 calls give
            // far fewer samples than datagrams.
            fake += 200;
            c.pair.conn->updateRecvBytes(100);
        }
    });
    // The client's reports (the server, driven by the same clock, reports
    // with its own queue maximum 225).
    auto clientReports = [&] {
        // Counts the log lines that hold both texts. The condition is a bool, so each matching
        // line adds 1, and a server report with 225 adds 0.
        std::istringstream in(log.lines());
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            n += line.find("CMD SEND MSG:{\"cmd_type\":\"qos\"") != std::string::npos &&
                 line.find("\"sndq_used_max\":\"2250\"") != std::string::npos;
        }
        return n;
    };
    EXPECT_EQ(clientReports(), 2u) << log.lines();
    EXPECT_EQ(log.count("warning", "conn no recv pkt time"), 0u);
    // Drops the lines of the first phase, so the later count covers the silent seconds alone.
    log.clear();
    c.pair.clientPoller->sync([&] {
        // Then nothing arrives for 3 s: one warning per sample.
        for (int i = 0; i < 3; ++i) {
            fake += 1000;
            // Sending drives the sampling as receiving does. Each step is a full second, so each
            // call takes a sample and finds that nothing has arrived.
            c.pair.conn->updateSendBytes(100);
        }
    });
    // Restores the real clock while fake still exists. The installed function refers to this local
    // variable and must not outlive it.
    ZVQuic::ZVQuicConnection::setClock(nullptr);
    EXPECT_EQ(log.count("warning", "conn no recv pkt time"), 3u);
}
