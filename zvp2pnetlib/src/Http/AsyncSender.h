// Streams a response body to the session's socket piece by piece, asking for
// the next piece only once the previous one is on the socket and the socket
// is not busy (else when it reports that it has drained).
#pragma once

#include <memory>

#include "Http/HttpBody.h"
#include "Network/Buffer.h"

namespace p2sp {

class HttpSession;

// The state of one body being streamed; shared by the socket's flush callback
// and the pending read.
class AsyncSenderData {
public:
    using Ptr = std::shared_ptr<AsyncSenderData>;

    AsyncSenderData(const std::shared_ptr<HttpSession> &session, const HttpBody::Ptr &body, bool close_after);

private:
    friend class AsyncSender;

    std::weak_ptr<HttpSession> m_session;
    HttpBody::Ptr m_body;
    bool m_close_after;
    bool m_body_done = false;
    // A read is on its way: a flush meanwhile asks for nothing more.
    bool m_reading = false;
};

class AsyncSender {
public:
    // Asks for the next piece; false when the body has ended (which removes
    // it from the socket's flush callback).
    static bool onSocketFlushed(const AsyncSenderData::Ptr &data);

private:
    static void onRequestData(const AsyncSenderData::Ptr &data, const std::shared_ptr<HttpSession> &session,
                              const toolkit::Buffer::Ptr &buffer);
    static void shutdown(const std::shared_ptr<HttpSession> &session);
};

} // namespace p2sp
