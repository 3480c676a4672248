/*
 * Streams an HTTP body through a session as a loop of read, send and flush. onSocketFlushed starts
 * a read, whose result is queued on the session for onRequestData to send. That either starts the
 * next read at once or leaves it to a later flush. The shared data holds the session weakly, so a
 * pending read does not keep it alive.
 */
#include "Http/AsyncSender.h"

#include "Http/HttpConfig.h"
#include "Http/HttpSession.h"

namespace p2sp {

AsyncSenderData::AsyncSenderData(const std::shared_ptr<HttpSession> &session, const HttpBody::Ptr &body,
                                 bool close_after)
    : m_session(session), m_body(body), m_close_after(close_after) {}

bool AsyncSender::onSocketFlushed(const AsyncSenderData::Ptr &data) {
    if (data->m_body_done) {
        if (data->m_close_after) {
            if (auto session = data->m_session.lock()) {
                shutdown(session);
            }
        }
        return false;
    }
    if (data->m_reading) {
        return true;
    }
    // Set before the call, since a body may run the callback before readDataAsync returns.
    data->m_reading = true;
    data->m_body->readDataAsync(HttpConfig::Instance().bodyPieceSize,
                                [data](const toolkit::Buffer::Ptr &buffer) {
                                    auto session = data->m_session.lock();
                                    if (!session) {
                                        return;
                                    }
                                    // Always queued, so that a body read at once does not recurse.
                                    session->async(
                                        [data, buffer]() {
                                            // Locked again because the session can go away while
                                            // the task is queued.
                                            if (auto strong = data->m_session.lock()) {
                                                onRequestData(data, strong, buffer);
                                            }
                                        },
                                        false);
                                });
    return true;
}

void AsyncSender::onRequestData(const AsyncSenderData::Ptr &data, const std::shared_ptr<HttpSession> &session,
                                const toolkit::Buffer::Ptr &buffer) {
    // Cleared first, or the onSocketFlushed call below would return without reading and the
    // transfer would stall.
    data->m_reading = false;
    if (data->m_body_done) {
        return;
    }
    session->m_ticker.resetTime();
    // A null piece, an empty piece and a failed send all end the body.
    if (buffer && buffer->size() && session->send(buffer) != -1) {
        if (!session->isSocketBusy()) {
            onSocketFlushed(data);
        }
        return;
    }
    data->m_body_done = true;
    session->onBodyDone(data->m_close_after);
}

void AsyncSender::shutdown(const std::shared_ptr<HttpSession> &session) {
    session->closeAfterSend(
        toolkit::SockException(toolkit::Err_shutdown, "close connection after send http body completed."));
}

} // namespace p2sp
