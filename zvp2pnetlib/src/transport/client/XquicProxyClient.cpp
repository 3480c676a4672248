/*
 * Runs a series of requests over one stream that is reused until it fails, ages out or has served
 * too often. startConnect either reports onConnect on the stream in hand or asks the connection
 * for a new one, which comes back through onCreate and takeStream. Outgoing data is copied into
 * m_send_queue and flushAll feeds it to the stream one buffer at a time; incoming pieces are
 * gathered in m_recv_pending and handed to onRecv. The stream's callbacks post their work to
 * m_poller, so the queue is touched only there. After an error, m_error_emitted silences the
 * remaining tasks until startConnect requests a new stream.
 */
#include "transport/client/XquicProxyClient.h"

#include <exception>

#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace ZVN {

XquicProxyClient::XquicProxyClient(std::weak_ptr<ZVUDPConnection> connection,
                                   std::shared_ptr<toolkit::EventPoller> poller, std::string tag)
    : m_poller(std::move(poller)), m_tag(std::move(tag)), m_connection(std::move(connection)) {}

XquicProxyClient::~XquicProxyClient() {
    closeStream();
}

void XquicProxyClient::startConnect(ZV_STREAM_LEVEL level) {
    ++m_use_count;
    // The skew is added in milliseconds before the division: 5500 ms with a skew of 1500 gives 7
    // seconds. A negative skew works too, since unsigned addition wraps round: 5500 with -1500
    // gives 4.
    uint64_t now = (toolkit::getCurrentMillisecond() + static_cast<uint64_t>(s_clock_skew_ms.load())) / 1000;
    if (m_stream && m_error_emitted) {
        // An error is final for the stream it hit.
        closeStream();
    }
    if (m_stream) {
        int32_t compared = m_use_count++;
        uint64_t age = now - m_stream_birth_s;
        // Passing either limit retires the stream, and the code falls through to the creation path
        // below as if there had been none.
        if (compared > kMaxReuse || age > kMaxStreamAgeSec) {
            closeStream();
            WarnL << "超时重用次数:" << m_use_count << " " << m_tag << " " << age;
            m_use_count = 0;
        }
    }
    if (m_stream) {
        auto weak = weakSelf();
        // The task goes ahead of work already queued, and the final true lets it run at once when
        // the caller is on the poller's own thread.
        m_poller->async_first(
            [weak, level]() {
                auto self = weak.lock();
                if (!self || self->m_error_emitted) {
                    return;
                }
                if (!self->m_stream) {
                    // Closed between the check and this task: the request
                    // must not wait for a stream that never comes.
                    self->emitErr(toolkit::SockException(static_cast<toolkit::ErrCode>(kXquicErrConnect),
                                                         "xquic onCreate stream null"));
                    return;
                }
                InfoL << self->m_tag << " stream sock reuse:" << self->m_use_count
                      << " streamId:" << self->m_stream->getStreamId();
                // Unsent bytes of the previous request would otherwise go out in front of the new
                // one.
                self->m_send_queue.clear();
                self->m_queued = 0;
                // Setting a level also sends a message to the peer, so an unchanged level is left
                // alone.
                if (level != self->m_level) {
                    self->m_level = level;
                    self->m_stream->setStreamLevel(level);
                }
                self->onConnect(toolkit::SockException());
            },
            true);
        return;
    }
    m_stream_birth_s = now;
    // Must be cleared before the stream is requested, because takeStream gives back a stream that
    // arrives while the error flag is set.
    m_error_emitted = false;
    if (auto connection = m_connection.lock()) {
        m_level = level;
        // Counted before the call, so that an answer arriving during it already finds its request.
        // takeStream uses the count to tell the latest request from earlier ones.
        ++m_pending_creates;
        connection->createStream(std::weak_ptr<ZVStreamNotify>(weakSelf()));
        return;
    }
    auto weak = weakSelf();
    m_poller->async(
        [weak]() {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // An exception from the error handler is caught here so that it does not travel up
            // into the poller's loop.
            try {
                self->onError(toolkit::SockException(static_cast<toolkit::ErrCode>(kXquicErrConnect),
                                                     "xquic get connect fail"));
            } catch (const std::exception &ex) {
                ErrorL << "XquicProxyClient onError: " << ex.what() << " " << self->m_tag;
            }
        },
        true);
}

void XquicProxyClient::onCreate(std::shared_ptr<ZVUDPStream> stream) {
    auto weak = weakSelf();
    // Copied out, so that the stream can be handed back to the connection even when this client no
    // longer exists.
    auto connection = m_connection;
    m_poller->async_first(
        [weak, stream, connection]() {
            if (auto self = weak.lock()) {
                self->takeStream(stream);
                return;
            }
            // Nobody wants it any more: give it back.
            if (stream) {
                stream->close();
                if (auto c = connection.lock()) {
                    c->destroyStream(stream);
                }
            }
        },
        true);
}

// Accepts only the answer to the latest request. If startConnect asked twice before any answer
// came, the count is 2: the first stream lowers it to 1 and is closed and handed back, the second
// lowers it to 0 and is kept.
void XquicProxyClient::takeStream(const std::shared_ptr<ZVUDPStream> &stream) {
    if (m_pending_creates > 0) {
        --m_pending_creates;
    }
    auto connection = m_connection.lock();
    if (!stream) {
        ErrorL << "XquicProxyClient::onCreate stream nullptr " << m_tag;
        // A failed creation is reported only if no other request is outstanding; otherwise the
        // later answer decides the outcome.
        if (m_pending_creates == 0) {
            emitErr(toolkit::SockException(static_cast<toolkit::ErrCode>(kXquicErrConnect),
                                           "xquic connect create fail"));
        }
        return;
    }
    if (m_pending_creates > 0 || m_error_emitted) {
        // A later request asked for its own stream, or this one's request
        // already failed: this stream would carry nothing.
        stream->close();
        if (connection) {
            connection->destroyStream(stream);
        }
        return;
    }
    // At most one stream is held, so a leftover one is closed and returned to the connection
    // before the new one takes its place.
    if (m_stream && m_stream != stream) {
        m_stream->close();
        if (connection) {
            connection->destroyStream(m_stream);
        }
        m_stream.reset();
        ErrorL << "XquicProxyClient::onCreate stream error " << m_tag;
    }
    m_stream = stream;
    m_stream_time_ms = toolkit::getCurrentMillisecond();
    // A new ZVQuicStream starts at ZV_STREAM_LEVEL_2, so only a different level has to be set.
    if (m_level != ZV_STREAM_LEVEL_2) {
        m_stream->setStreamLevel(m_level);
    }
    auto weak = weakSelf();
    m_poller->async_first(
        [weak]() {
            auto self = weak.lock();
            if (!self || self->m_error_emitted) {
                return;
            }
            if (self->m_stream) {
                self->onConnect(toolkit::SockException());
            } else {
                self->emitErr(toolkit::SockException(static_cast<toolkit::ErrCode>(kXquicErrConnect),
                                                     "xquic onCreate stream null"));
            }
        },
        true);
}

// The result is the number of bytes queued, not sent: -1 after an error, 0 for an empty buffer.
// The data is copied because the task may run after the caller has changed or freed its own.
int64_t XquicProxyClient::send(const std::shared_ptr<toolkit::Buffer> &buffer) {
    if (m_error_emitted) {
        return -1;
    }
    if (!buffer || buffer->size() == 0) {
        return 0;
    }
    auto copy = toolkit::BufferRaw::create();
    copy->assign(buffer->data(), buffer->size());
    auto weak = weakSelf();
    m_poller->async(
        [weak, copy]() {
            auto self = weak.lock();
            if (!self || self->m_error_emitted) {
                return;
            }
            self->m_send_queue.push_back(copy);
            self->m_queued += copy->size();
            TraceL << self->m_tag << " wait send size:" << self->m_queued;
            // The producer is told to pause before the flush. If the flush brings the queue down
            // to kResumeQueue, it is told to go on again within the same task.
            if (self->m_queued > kStopQueue) {
                self->onWriteAble(false);
            }
            self->flushAll();
        },
        true);
    return static_cast<int64_t>(buffer->size());
}

void XquicProxyClient::flushAll() {
    if (m_error_emitted) {
        m_send_queue.clear();
        m_queued = 0;
        return;
    }
    while (!m_send_queue.empty() && m_stream) {
        auto &front = m_send_queue.front();
        // A result of 0 means that the stream still has its last buffer in hand, so the front
        // stays queued until onWrite calls again. With three buffers of 1000 bytes, the first is
        // taken, m_queued drops to 2000 and the second waits.
        if (m_stream->write(front) == 0) {
            break;
        }
        // front refers into the queue, so its size has to be read before the pop.
        m_queued -= front->size();
        m_send_queue.pop_front();
    }
    // Reported after any flush that ends at or below the mark, not just on a change, so
    // onWriteAble has to cope with repeated true calls.
    if (m_queued <= kResumeQueue) {
        onWriteAble(true);
    }
}

bool XquicProxyClient::onWrite(std::shared_ptr<ZVUDPStream>, std::shared_ptr<toolkit::Buffer> buffer) {
    if (buffer) {
        TraceL << m_tag << " send << :" << buffer->size() << " success";
    }
    auto weak = weakSelf();
    // Put ahead of other queued work, so the stream's empty slot is refilled without delay.
    m_poller->async_first(
        [weak]() {
            auto self = weak.lock();
            if (self && !self->m_error_emitted) {
                self->flushAll();
            }
        },
        true);
    return true;
}

bool XquicProxyClient::onRead(std::shared_ptr<ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer> buffer) {
    if (!buffer || buffer->size() == 0) {
        return true;
    }
    // Pieces that arrive before the client's poller took the last ones join
    // them: one copy still, but one task per batch instead of per piece.
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_recv_mtx);
        // A batch holds the bytes of one stream only. Pieces of 4096, 4096 and 1808 bytes that
        // arrive before the poller gets round to them become a single onRecv of 10000, and just
        // the first of them posts a task.
        if (!m_recv_pending || m_recv_stream == stream) {
            if (!m_recv_pending) {
                m_recv_pending = std::make_shared<toolkit::BufferLikeString>();
                m_recv_stream = stream;
                post = true;
            }
            m_recv_pending->append(buffer->data(), buffer->size());
            // An empty pointer marks the piece as stored; the check further down sends on whatever
            // did not fit the batch.
            buffer.reset();
        }
    }
    auto weak = weakSelf();
    if (post) {
        m_poller->async(
            [weak]() {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                std::shared_ptr<toolkit::BufferLikeString> pending;
                std::shared_ptr<ZVUDPStream> from;
                {
                    std::lock_guard<std::mutex> lock(self->m_recv_mtx);
                    // Swapped out under the lock, so onRecv runs without it and a piece that
                    // arrives meanwhile opens a new batch with a task of its own.
                    pending.swap(self->m_recv_pending);
                    from.swap(self->m_recv_stream);
                }
                // Bytes of a stream let go are not the current request's.
                if (pending && !self->m_error_emitted && self->m_stream == from) {
                    self->onRecv(pending);
                }
            },
            true);
    }
    if (buffer) {
        // Another stream's bytes while a batch waits: a task of their own.
        auto copy = toolkit::BufferRaw::create();
        copy->assign(buffer->data(), buffer->size());
        m_poller->async(
            [weak, stream, copy]() {
                auto self = weak.lock();
                if (self && !self->m_error_emitted && self->m_stream == stream) {
                    self->onRecv(copy);
                }
            },
            true);
    }
    // Never asks the stream to stop: pausing is done through enableRecv, not through this result.
    return true;
}

void XquicProxyClient::onClose(std::shared_ptr<ZVUDPStream> stream) {
    if (stream) {
        ErrorL << m_tag << " streamId=" << stream->getStreamId() << " time"
               << toolkit::getCurrentMillisecond() - m_stream_time_ms;
    } else {
        ErrorL << m_tag;
    }
    auto weak = weakSelf();
    // Behind the bytes the stream delivered before its end, never ahead.
    m_poller->async(
        [weak, stream]() {
            if (auto self = weak.lock()) {
                self->streamClosed(stream);
            }
        },
        true);
}

// A null stream counts as the current one and ends the request.
void XquicProxyClient::streamClosed(const std::shared_ptr<ZVUDPStream> &stream) {
    if (stream && stream != m_stream) {
        // The end of a stream this client already let go.
        DebugL << m_tag << " earlier stream closed";
        return;
    }
    emitErr(toolkit::SockException(toolkit::Err_shutdown, "xquic stream close"));
}

void XquicProxyClient::shutdown(const toolkit::SockException &ex) {
    emitErr(ex);
}

// Reports one error per stream request. The flag is raised at once, while the callback comes
// later, so tasks that run in between already see the failure and do nothing. The result is true
// for a repeated error as well.
bool XquicProxyClient::emitErr(const toolkit::SockException &ex) {
    if (m_error_emitted) {
        WarnL << " err have emitted ";
        return true;
    }
    m_error_emitted = true;
    auto weak = weakSelf();
    // Always queued: the error never runs inside the caller's own parsing.
    m_poller->async_first(
        [weak, ex]() {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->m_send_queue.clear();
            self->m_queued = 0;
            // The stream goes first, so that a new request started from the
            // error callback asks for a stream of its own.
            self->closeStream();
            // The handler may throw; the exception is logged and goes no further than this task.
            try {
                self->onError(ex);
            } catch (const std::exception &e) {
                ErrorL << "Exception occurred when emit on_err: " << e.what() << " " << self->m_tag;
            }
        },
        false);
    return true;
}

void XquicProxyClient::closeStream() {
    if (!m_stream) {
        return;
    }
    // m_stream is emptied before the calls below, so anything they trigger finds no stream here
    // and cannot close it a second time.
    auto stream = std::move(m_stream);
    m_stream.reset();
    stream->close();
    if (auto connection = m_connection.lock()) {
        connection->destroyStream(stream);
    }
}

void XquicProxyClient::enableRecv(bool enable) {
    // A repeated value ends here, since enabling the stream again would post another read for
    // nothing.
    if (enable == m_enable_recv) {
        return;
    }
    WarnL << "enable Xquic Recv:" << enable << " " << m_tag;
    m_enable_recv = enable;
    if (m_stream) {
        m_stream->setEnableRead(enable);
    }
}

// False as well between a request for a new stream and its arrival, because m_stream is still
// empty then.
bool XquicProxyClient::alive() {
    bool result = m_stream && !m_error_emitted;
    if (result) {
        TraceL << " alive: true"
               << " " << m_tag;
    }
    return result;
}

} // namespace ZVN
