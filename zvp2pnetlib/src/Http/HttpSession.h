// The server side of the HTTP stack: one accepted TCP connection that reads
// HTTP/1.1 requests, answers HEAD and OPTIONS itself, hands GET, POST and
// DELETE to the listeners of the notice "kBroadcastHttpRequest", writes the
// answers with keep-alive, streams large bodies as the socket drains, and
// upgrades a GET with a WebSocket key.
//
// A server is a toolkit::TcpServer started with HttpSession (or a subclass) as
// its session type. Everything runs on the poller thread of the session's
// socket: listeners are called there; the reply handle may be called from any
// thread and posts the answer there.
//
// Answers leave in request order: each request gets a place in line when its
// head arrives, and an answer given early waits until every earlier one has
// gone out, body included, so a body never interleaves with the next head.
// While more than 64 answers wait, the session stops reading.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Http/HttpBody.h"
#include "Http/HttpRequestSplitter.h"
#include "Http/HttpResponseInvokerImp.h"
#include "Http/Parser.h"
#include "Http/StrCaseMap.h"
#include "Http/WebSocketSplitter.h"
#include "Network/Session.h"
#include "Util/TimeTicker.h"

namespace p2sp {

class AsyncSender;

class HttpSession : public toolkit::Session, public HttpRequestSplitter, public WebSocketSplitter {
public:
    using Ptr = std::shared_ptr<HttpSession>;
    using HttpResponseInvoker = HttpResponseInvokerImp;

    explicit HttpSession(const toolkit::Socket::Ptr &sock);
    ~HttpSession() override;

    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &err) override { (void)err; }
    // Ends the session with "session timeout" once it has been idle too long.
    void onManager() override;
    // The address in the configured client-address header of the current
    // request when there is one, else the socket's peer.
    std::string get_peer_ip() override;

    // 0 restores HttpConfig's maxBodySize.
    void setMaxReqSize(size_t max_req_size);
    // 0 restores HttpConfig's idleSeconds.
    void setTimeoutSec(size_t second);

protected:
    // Every piece of a body that is not collected (above the size limit, or a
    // POST without length); the default ends the session.
    virtual void onRecvUnlimitedContent(const Parser &header, const char *data, size_t len, size_t totalSize,
                                        size_t recvedSize);
    // Whether to accept a WebSocket upgrade; the default refuses (501).
    virtual bool onWebSocketConnect(const Parser &header);

    int64_t onRecvHeader(const char *data, size_t len) override;
    void onRecvContent(const char *data, size_t len) override;
    void onWebSocketDecodeComplete(const WebSocketHeader &header) override;
    void onWebSocketEncodeData(toolkit::Buffer::Ptr buffer) override;
    // Answers with a CLOSE carrying the code and ends the session.
    void onWebSocketDecodeError(const WebSocketHeader &header, uint16_t code,
                                const std::string &reason) override;

    // Answers the request being handled. headers gain the session's own
    // headers where the caller set none ("Content-Length" is always the
    // body's). A close flag, or a body of unknown size, ends the session once
    // the answer has gone out; no_content_length leaves out "Content-Length"
    // and keeps the connection.
    void sendResponse(int code, bool bClose, const char *pcContentType, const StrCaseMap &header,
                      const HttpBody::Ptr &body, bool no_content_length = false);

    // The log prefix: identifier, then "(peer:port) ".
    std::string logPrefix();

private:
    friend class AsyncSender;

    using HttpCMD = void (HttpSession::*)();

    // One answer waiting for its place in line.
    struct Response {
        int code = 0;
        bool close = false;
        bool has_content_type = false;
        std::string content_type;
        StrCaseMap headers;
        HttpBody::Ptr body;
        bool no_content_length = false;
        std::string origin;
    };

    void onHttpRequest_GET();
    void onHttpRequest_POST();
    void onHttpRequest_HEAD();
    void onHttpRequest_OPTIONS();

    bool checkWebSocket();
    bool emitHttpEvent(bool doInvoke);
    void sendNotFound(bool bClose);
    static void urlDecode(Parser &parser);
    void setSocketFlags();

    // Queues the answer of request seq and writes what may go out.
    void queueResponse(uint64_t seq, Response response);
    void writeQueued();
    void writeResponse(Response &response);
    // A streamed body has ended (on the session's thread).
    void onBodyDone(bool close_after);
    // Ends the session once what is queued on the socket has gone out.
    void closeAfterSend(const toolkit::SockException &ex);
    // Ends the session now; no more requests are read or answered.
    void closeSession(const toolkit::SockException &ex);
    // Reads no more requests; once every request before upto has been
    // answered and the answers have gone out, ends the session with ex.
    void closeAfterAnswers(uint64_t upto, const toolkit::SockException &ex);
    void checkCloseAfterAnswers();
    // Reads no request after the current one (it asked for the close).
    void stopReading();

    uint64_t m_idle_seconds;
    uint64_t m_max_body_size;
    std::string m_origin;
    Parser m_parser;
    toolkit::Ticker m_ticker;
    std::function<bool(const char *data, size_t len)> m_content_callback;

    // Places in line: the next request's, the current request's, and the one
    // whose answer may go out next.
    uint64_t m_next_request = 0;
    uint64_t m_current_request = 0;
    uint64_t m_next_response = 0;
    std::map<uint64_t, Response> m_waiting;
    bool m_body_sending = false;
    bool m_closing = false;
    // A refused request ends the session after the answers owed before it.
    bool m_close_pending = false;
    uint64_t m_close_upto = 0;
    toolkit::SockException m_close_ex;
    bool m_stop_reading = false;
    // Reading paused while too many answers wait.
    bool m_recv_paused = false;
    // Bytes of a piece that followed the end of a streamed body: they start
    // the next request.
    std::string m_carry;
};

} // namespace p2sp
