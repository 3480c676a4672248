/*
 * Moves the data of one xquic stream between the library and a notify. A write copies the bytes
 * into a single buffer slot and posts doWrite, which feeds the library from offset m_sent and
 * calls onWrite once the slot is used up; the library's writable event resumes it. Readable events
 * go through quicReadNotify to onRead. A graceful close sends the end mark behind the waiting
 * bytes, a forced one closes the library stream at once, and quicCloseNotify detaches the object
 * and posts the final onClose. Call init before create or accept, which use the connection and the
 * notify it stores.
 */
#include "transport/ZVQuicStream.h"

#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "transport/ZVBufferPackage.h"
#include "transport/ZVQuicCMDStream.h"
#include "transport/ZVQuicConnection.h"
#include "transport/ZVQuicSocket.h"

namespace ZVQuic {

ZVQuicStream::ZVQuicStream(std::shared_ptr<ZVQuicSocket> socket)
    : m_read_buffer(new uint8_t[kReadBufferSize]), m_socket(std::move(socket)) {}

ZVQuicStream::~ZVQuicStream() {
    PrintI("ZVQuicStream::~ZVQuicStream streamid:%llu", static_cast<unsigned long long>(m_stream_id.load()));
    delete m_user_data;
}

bool ZVQuicStream::init(std::weak_ptr<ZVN::ZVStreamNotify> notify,
                        std::weak_ptr<ZVQuicConnection> connection) {
    m_notify = std::move(notify);
    m_connection = std::move(connection);
    return true;
}

bool ZVQuicStream::create() {
    auto conn = m_connection.lock();
    if (!conn || !conn->getEngine() || !conn->getCid()) {
        ErrorL << "ZVQuicStream::create error ";
        return false;
    }
    // The library's user data is a heap-held shared_ptr to this very object, so the stream stays
    // alive while the library can still call back. quicCloseNotify deletes it and so ends that
    // self-reference.
    m_user_data = new std::shared_ptr<ZVQuicStream>(shared_from_this());
    m_stream = xqc_stream_create(conn->getEngine(), conn->getCid(), nullptr, m_user_data);
    if (!m_stream) {
        // No library stream will ever raise a close event for this holder, so it must go here or
        // the object would keep itself alive.
        delete m_user_data;
        m_user_data = nullptr;
        ErrorL << "ZVQuicStream::create error ";
        return false;
    }
    // The id is stored before m_has_stream is set, so a thread that sees the flag also reads the
    // real id.
    m_stream_id = xqc_stream_id(m_stream);
    m_has_stream = true;
    InfoL << "ZVQuicStream::create success streamId = " << m_stream_id.load();
    return true;
}

bool ZVQuicStream::accept(xqc_stream_t *stream) {
    m_stream = stream;
    m_stream_id = xqc_stream_id(stream);
    m_has_stream = stream != nullptr;
    m_user_data = new std::shared_ptr<ZVQuicStream>(shared_from_this());
    // The user data is in place before onCreate runs, so the notify receives a stream that is
    // already wired to the library's events.
    xqc_stream_set_user_data(stream, m_user_data);
    if (auto notify = m_notify.lock()) {
        notify->onCreate(shared_from_this());
    }
    return true;
}

// Takes the whole buffer or nothing. With 3000 of 5000 bytes sent the slot is busy and the result
// is 0; once m_sent reaches 5000 the next buffer is accepted and its full size returned. That
// result means accepted, not sent.
uint32_t ZVQuicStream::takeBuffer(std::shared_ptr<toolkit::Buffer> buffer) {
    if (!m_has_stream) {
        PrintE("ZVQuicStream::write error m_stream == nullptr");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_buffer_mtx);
        if (m_cur_buffer && m_sent < m_cur_buffer->size()) {
            return 0;
        }
        m_cur_buffer = buffer;
        m_sent = 0;
    }
    std::weak_ptr<ZVQuicStream> weak = shared_from_this();
    m_socket->postTask([weak]() {
        if (auto strong = weak.lock()) {
            strong->doWrite();
        }
    });
    return static_cast<uint32_t>(buffer->size());
}

uint32_t ZVQuicStream::write(char *data, uint32_t len) {
    if (!data || len == 0) {
        return 0;
    }
    if (!m_has_stream) {
        PrintE("ZVQuicStream::write error m_stream == nullptr");
        return 0;
    }
    // The bytes leave later on the poller, so the copy lets the caller reuse its memory as soon as
    // write returns.
    auto buf = toolkit::BufferRaw::create();
    buf->assign(data, len);
    return takeBuffer(buf);
}

uint32_t ZVQuicStream::write(const std::shared_ptr<toolkit::Buffer> &buffer) {
    if (!buffer || buffer->size() == 0) {
        return 0;
    }
    if (!m_has_stream) {
        PrintE("ZVQuicStream::write error m_stream == nullptr");
        return 0;
    }
    auto buf = toolkit::BufferRaw::create();
    buf->assign(buffer->data(), buffer->size());
    return takeBuffer(buf);
}

// Also runs when nothing waits: the writable event then leads straight to onWrite, which invites
// the notify to offer more. The buffer passed to onWrite can be null in that case.
int ZVQuicStream::doWrite() {
    if (!m_stream) {
        return 0;
    }
    std::shared_ptr<toolkit::Buffer> cur;
    uint64_t sent;
    {
        // The lock covers only the snapshot, not the library call. takeBuffer refuses a new buffer
        // while this one has unsent bytes, so m_sent still belongs to cur when it is raised below.
        std::lock_guard<std::mutex> lock(m_buffer_mtx);
        cur = m_cur_buffer;
        sent = m_sent;
    }
    auto notify = m_notify.lock();
    if (cur && sent < cur->size()) {
        auto ret = xqc_stream_send(m_stream, reinterpret_cast<unsigned char *>(cur->data()) + sent,
                                   cur->size() - sent, 0);
        // A negative result, such as XQC_EAGAIN, leaves m_sent alone, so the next writable event
        // tries again from the same offset.
        if (ret < 0) {
            return 0;
        }
        bool done;
        {
            std::lock_guard<std::mutex> lock(m_buffer_mtx);
            // The library may take only part. If it accepts 4000 of 10000 bytes, done stays false,
            // onWrite is held back, and the next call sends the remaining 6000 from offset 4000.
            m_sent += static_cast<uint64_t>(ret);
            done = m_sent >= cur->size();
        }
        if (done) {
            // The end mark goes out before onWrite, so no further buffer can slip in between the
            // last byte and the end.
            if (m_fin_pending) {
                sendFin();
            }
            if (notify) {
                notify->onWrite(shared_from_this(), cur);
            }
        }
        return 0;
    }
    if (notify) {
        notify->onWrite(shared_from_this(), cur);
    }
    return 0;
}

void ZVQuicStream::sendFin() {
    m_fin_pending = false;
    auto ret = xqc_stream_send(m_stream, nullptr, 0, 1);
    PrintI("客户端：ZVQuicStream::doClose::xqc_stream_send streamId:%llu, ret:%lld",
           static_cast<unsigned long long>(m_stream_id.load()), static_cast<long long>(ret));
    if (ret == XQC_EAGAIN) {
        std::weak_ptr<ZVQuicStream> weak = shared_from_this();
        // A delay task repeats after the milliseconds it returns and stops on 0. The first retry
        // comes after 100 ms and the next ones 500 ms apart; the counter lets through 11 of them,
        // so the last runs about 5.1 seconds after the first attempt.
        m_socket->getPoller()->doDelayTask(100, [weak]() -> uint64_t {
            auto strong = weak.lock();
            if (!strong || !strong->m_stream || strong->m_fin_retries > 10) {
                return 0;
            }
            ++strong->m_fin_retries;
            auto r = xqc_stream_send(strong->m_stream, nullptr, 0, 1);
            PrintI("客户端：ZVQuicStream::doClose::xqc_stream_send streamId:%llu, ret:%lld",
                   static_cast<unsigned long long>(strong->m_stream_id.load()), static_cast<long long>(r));
            return r == XQC_EAGAIN ? 500 : 0;
        });
    }
    // Set even when the send has to be retried, so that another close does not start a second
    // chain of retries. The linger time in isClosed also counts from here.
    m_fin_time = toolkit::getCurrentMillisecond();
    m_fin_sent = true;
}

int ZVQuicStream::quicWriteNotify() {
    doWrite();
    return 0;
}

int ZVQuicStream::quicReadNotify() {
    // While reading is off the event is ignored and the data stays in the library, which is why
    // setEnableRead(true) posts a read of its own.
    if (!m_stream || !m_enable_read) {
        return 0;
    }
    uint64_t total = 0;
    uint8_t fin = 0;
    // onRead may drop the last outside reference, so this one keeps the object alive through the
    // loop.
    auto self = shared_from_this();
    do {
        fin = 0;
        // With 10000 bytes waiting, the rounds give 4096, 4096 and 1808; the next call finds
        // nothing, returns a negative value and ends the loop with a total of 10000.
        auto n = xqc_stream_recv(m_stream, m_read_buffer.get(), m_read_buffer_size, &fin);
        if (n < 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
        if (n > 0) {
            if (auto notify = m_notify.lock()) {
                auto pkg = std::make_shared<p2sp::ZVBufferPackage>();
                pkg->assign(m_read_buffer.get(), static_cast<uint32_t>(n));
                if (!notify->onRead(self, pkg)) {
                    if (fin) {
                        break;
                    }
                    return static_cast<int>(total);
                }
            }
        }
        if (fin) {
            PrintI("ZVQuicStream::quicReadNotify: fin streamId:%llu",
                   static_cast<unsigned long long>(m_stream_id.load()));
            std::weak_ptr<ZVQuicStream> weak = self;
            // Posted instead of called, so that the library stream is not closed while its own
            // read event is still running.
            m_socket->postTask([weak]() {
                if (auto strong = weak.lock()) {
                    strong->doClose(true);
                }
            });
        }
        if (n == 0) {
            break;
        }
    } while (!fin && m_enable_read && m_stream);
    if (fin && total == 0) {
        return 0;
    }
    return static_cast<int>(total);
}

void ZVQuicStream::setEnableRead(bool enable) {
    // The flag changes at once on the caller's thread, so a running read loop stops after its
    // current piece.
    m_enable_read = enable;
    if (enable) {
        std::weak_ptr<ZVQuicStream> weak = shared_from_this();
        m_socket->postTask([weak]() {
            if (auto strong = weak.lock()) {
                strong->quicReadNotify();
            }
        });
    }
}

void ZVQuicStream::close() {
    if (!m_has_stream) {
        return;
    }
    auto self = shared_from_this();
    // Captures a strong reference, unlike the other tasks: the end must still be sent when the
    // caller drops the stream right after close.
    m_socket->postTask([self]() { self->doClose(false); });
}

void ZVQuicStream::doClose(bool force) {
    if (m_stream) {
        PrintI("ZVQuicStream::doClose streamId:%llu force:%d",
               static_cast<unsigned long long>(m_stream_id.load()), force ? 1 : 0);
    }
    if (force) {
        if (m_stream) {
            PrintI("客户端：ZVQuicStream::doClose::xqc_stream_close streamId:%llu",
                   static_cast<unsigned long long>(m_stream_id.load()));
            // Cleared before the close, because quicCloseNotify deletes the holder and later
            // library events must not reach freed memory. For the same reason the close
            // notification is called directly below.
            xqc_stream_set_user_data(m_stream, nullptr);
            xqc_stream_close(m_stream);
        }
        m_closed = true;
        quicCloseNotify();
        return;
    }
    if (!m_stream) {
        return;
    }
    std::shared_ptr<toolkit::Buffer> cur;
    uint64_t sent;
    {
        std::lock_guard<std::mutex> lock(m_buffer_mtx);
        cur = m_cur_buffer;
        sent = m_sent;
    }
    if (cur && sent < cur->size()) {
        // The end goes behind the bytes still waiting, so a cut message is
        // never read as whole.
        PrintI("ZVQuicStream::doClose streamId:%llu fin waits for %zu bytes",
               static_cast<unsigned long long>(m_stream_id.load()), static_cast<size_t>(cur->size() - sent));
        m_fin_pending = true;
        return;
    }
    if (!m_fin_sent && !m_fin_pending) {
        sendFin();
    }
}

int ZVQuicStream::quicCloseNotify() {
    // A forced close and the library's own close event can both arrive here; only the first does
    // the work.
    if (m_close_notified) {
        return 0;
    }
    m_close_notified = true;
    PrintI("ZVQuicStream::quicCloseNotify streamId:%llu",
           static_cast<unsigned long long>(m_stream_id.load()));
    if (m_stream) {
        xqc_stream_set_user_data(m_stream, nullptr);
        m_stream = nullptr;
    }
    m_has_stream = false;
    // The holder may be the last reference: keep this object for the call.
    auto self = shared_from_this();
    delete m_user_data;
    m_user_data = nullptr;
    std::weak_ptr<ZVQuicStream> weak = self;
    // Posted, so onClose runs after the library's callback has returned. The capture is weak: if
    // nobody else holds the stream once this method ends, there is no onClose.
    m_socket->postTask([weak]() {
        if (auto strong = weak.lock()) {
            strong->destroy();
        }
    });
    return 0;
}

void ZVQuicStream::destroy() {
    if (auto notify = m_notify.lock()) {
        notify->onClose(shared_from_this());
    }
    delete m_user_data;
    m_user_data = nullptr;
}

// True at once after a forced close, otherwise only when the linger time has passed. With the end
// sent at 1000 ms it is still false at 31000 and true from 31001.
bool ZVQuicStream::isClosed() {
    if (m_closed) {
        return true;
    }
    return m_fin_sent && toolkit::getCurrentMillisecond() - m_fin_time > kFinLingerMs;
}

void ZVQuicStream::setStreamLevel(ZV_STREAM_LEVEL level) {
    if (!m_socket) {
        PrintE("ZVQuicStream::setStreamLevel error");
        return;
    }
    std::weak_ptr<ZVQuicStream> weak = shared_from_this();
    m_socket->postTask([weak, level]() {
        if (auto strong = weak.lock()) {
            strong->doSetLevel(level, true);
        }
    });
}

// With notifyPeer the level also travels over the connection's command stream; without it the
// change stays on this side.
void ZVQuicStream::doSetLevel(ZV_STREAM_LEVEL level, bool notifyPeer) {
    if (!m_stream) {
        return;
    }
    m_level = level;
    xqc_stream_set_priority(m_stream, static_cast<int>(level));
    if (notifyPeer) {
        if (auto conn = m_connection.lock()) {
            if (auto cmd = conn->getCmdStream()) {
                cmd->sendStreamLevel(getStreamId(), level);
            }
        }
    }
    PrintI("ZVQuicStream::setStreamLevel, streamid:%llu, pri:%d",
           static_cast<unsigned long long>(m_stream_id.load()), static_cast<int>(level));
}

uint64_t ZVQuicStream::getStreamId() {
    // The id is read from the library when the stream is made or adopted, so
    // this needs no library call and is safe from any thread.
    if (m_has_stream) {
        return m_stream_id;
    }
    PrintI("ZVQuicStream::getStreamId ZVQUIC_ERROR_ID");
    return m_stream_id;
}

uint32_t ZVQuicStream::getCurBufferSpace() {
    std::lock_guard<std::mutex> lock(m_buffer_mtx);
    if (!m_cur_buffer) {
        return 0;
    }
    // Counts the bytes still to be sent, not free room: a 5000-byte buffer with 3000 sent gives
    // 2000. A result of 0 means that the slot is free for the next write.
    return static_cast<uint32_t>(m_cur_buffer->size() - m_sent);
}

} // namespace ZVQuic
