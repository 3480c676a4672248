/*
 * Runs the server side of one HTTP connection: it reads request heads and bodies, hands requests
 * to listeners and writes the answers in the order the requests came. Each accepted head takes a
 * number from m_next_request; an answer waits in m_waiting under that number until m_next_response
 * reaches it, so listeners may answer late and out of order. A body is sent piece by piece, and
 * nothing else leaves the queue until onBodyDone. Closing is staged the same way: reading stops
 * first, owed answers go out, then the socket is drained and shut down. A WebSocket upgrade turns
 * later input into frames.
 */
#include "Http/HttpSession.h"

#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <utility>

#include "Http/AsyncSender.h"
#include "Http/HttpConfig.h"
#include "Http/HttpConst.h"
#include "Http/HttpDate.h"
#include "Http/ProductText.h"
#include "Http/strCoding.h"
#include "Network/sockutil.h"
#include "Util/NoticeCenter.h"
#include "Util/SHA1.h"
#include "Util/SpdLogStream.h"
#include "Util/base64.h"

namespace p2sp {

using toolkit::Buffer;
using toolkit::BufferLikeString;
using toolkit::Err_shutdown;
using toolkit::Err_timeout;
using toolkit::SockException;

namespace {

constexpr const char kCharSet[] = "; charset=utf-8";
// The fixed text that the WebSocket protocol has a server append to the client's key before
// hashing.
constexpr const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Pipelined requests whose answers may wait at once: past this the session
// stops reading until half of them have gone out, so a client that keeps
// sending behind a slow answer cannot grow the queue without bound.
constexpr uint64_t kMaxWaitingAnswers = 64;

// A field name is a token; a value may not carry CR, LF or NUL, which would
// let a listener's text end the head or start another answer.
bool headerWritable(const std::string &name, const std::string &value) {
    if (name.empty()) {
        return false;
    }
    // Unsigned, so that bytes of 0x80 and above compare as large values and are refused rather
    // than read as negative ones.
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || c == ':') {
            return false;
        }
    }
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return false;
        }
    }
    return true;
}

} // namespace

HttpSession::HttpSession(const toolkit::Socket::Ptr &sock) : toolkit::Session(sock) {
    auto &config = HttpConfig::Instance();
    m_idle_seconds = config.idleSeconds;
    m_max_body_size = config.maxBodySize;
    // The splitter's cache limit follows the body limit here and in setMaxReqSize; onRecvHeader
    // has the splitter collect bodies up to m_max_body_size, so the two must change together.
    setMaxCacheSize(m_max_body_size);
    if (sock) {
        sock->setSendTimeOutSecond(config.idleSeconds);
    }
}

HttpSession::~HttpSession() = default;

std::string HttpSession::logPrefix() {
    return getIdentifier() + "(" + get_peer_ip() + ":" + std::to_string(get_peer_port()) + ") ";
}

// Zero restores the configured limit. The new value is compared with the length of the next head;
// a body already being received keeps the treatment chosen for it.
void HttpSession::setMaxReqSize(size_t max_req_size) {
    if (!max_req_size) {
        max_req_size = HttpConfig::Instance().maxBodySize;
    }
    m_max_body_size = max_req_size;
    setMaxCacheSize(max_req_size);
}

void HttpSession::setTimeoutSec(size_t second) {
    if (!second) {
        second = HttpConfig::Instance().idleSeconds;
    }
    m_idle_seconds = second;
    if (getSock()) {
        getSock()->setSendTimeOutSecond(static_cast<uint32_t>(second));
    }
}

// Gives the configured header's value while the current request carries one, otherwise the address
// of the socket. The result can therefore differ between requests on one connection.
std::string HttpSession::get_peer_ip() {
    auto &header = HttpConfig::Instance().clientIpHeader;
    if (!header.empty()) {
        // Looked up without adding an entry to the request's headers.
        auto &value = m_parser[header.c_str()];
        if (!value.empty()) {
            return value;
        }
    }
    return toolkit::Session::get_peer_ip();
}

void HttpSession::onRecv(const Buffer::Ptr &buf) {
    // Input counts as activity even when it is dropped below, so a client that keeps sending is
    // not timed out.
    m_ticker.resetTime();
    if (m_stop_reading) {
        return;
    }
    try {
        input(buf->data(), buf->size());
        // A content callback may leave bytes in m_carry that belong to the next request. They are
        // moved out before being fed again, because that input may fill m_carry once more; the
        // loop runs until nothing is left or reading stops.
        while (!m_carry.empty() && !m_stop_reading) {
            auto carry = std::move(m_carry);
            m_carry.clear();
            input(carry.data(), carry.size());
        }
    } catch (const std::out_of_range &ex) {
        // The splitter's limit: what came before is still answered.
        WarnL << logPrefix() << ex.what();
        closeAfterAnswers(m_next_request, SockException(Err_shutdown, ex.what()));
        return;
    }
    // Checked after the whole piece is parsed, so one piece holding many small requests can pass
    // the limit before reading pauses. writeQueued turns reading on again.
    if (!m_stop_reading && !m_recv_paused && m_next_request - m_next_response > kMaxWaitingAnswers &&
        getSock()) {
        m_recv_paused = true;
        getSock()->enableRecv(false);
    }
}

void HttpSession::onManager() {
    // elapsedTime is in milliseconds. The ticker restarts on received data and when an answer's
    // head is written.
    if (m_ticker.elapsedTime() > m_idle_seconds * 1000) {
        closeSession(SockException(Err_timeout, "session timeout"));
    }
}

// The result tells the splitter what follows the head: 0 for no body, a positive length for a body
// to be collected and delivered whole, -1 for bytes to be delivered as they arrive. In the last
// two cases m_content_callback must be set before returning, since onRecvContent passes the bytes
// to it.
int64_t HttpSession::onRecvHeader(const char *header, size_t len) {
    static const std::unordered_map<std::string, HttpCMD> s_handlers = {
        {"GET", &HttpSession::onHttpRequest_GET},         {"POST", &HttpSession::onHttpRequest_POST},
        {"DELETE", &HttpSession::onHttpRequest_POST},     {"HEAD", &HttpSession::onHttpRequest_HEAD},
        {"OPTIONS", &HttpSession::onHttpRequest_OPTIONS},
    };

    if (!m_parser.parse(header, len) || m_parser.url().empty() || m_parser.url()[0] != '/') {
        const std::string why = m_parser.error().empty() ? "url does not begin with \"/\"" : m_parser.error();
        m_parser.clear();
        WarnL << logPrefix() << "refused request head: " << why;
        // Requests read before it are still answered; nothing after it is read.
        closeAfterAnswers(m_next_request, SockException(Err_shutdown, "self shutdown"));
        return 0;
    }

    m_current_request = m_next_request++;
    // Copied because m_parser is cleared long before a late answer needs the origin for its
    // cross-origin headers.
    m_origin = m_parser["Origin"];
    urlDecode(m_parser);

    auto codings = transferCodings(m_parser.getHeader());
    // "gzip, chunked" passes, since its last coding marks the end of the body; "chunked, gzip"
    // does not.
    if (!codings.empty() && codings.back() != "chunked") {
        // The length of such a body cannot be told: reading it until the
        // close, or not at all, would take its bytes for the next request.
        WarnL << logPrefix() << "Http transfer coding not supported: " << m_parser["Transfer-Encoding"];
        m_parser.clear();
        // Reading stops before the answer is queued: the answer may have to wait behind earlier
        // ones, and until it closes the connection no further bytes may be taken for a request.
        stopReading();
        sendResponse(400, true, nullptr, StrCaseMap(), nullptr);
        return 0;
    }

    auto it = s_handlers.find(m_parser.method());
    if (it == s_handlers.end()) {
        WarnL << logPrefix() << "Http method not supported: " << m_parser.method();
        m_parser.clear();
        stopReading();
        sendResponse(405, true, nullptr, StrCaseMap(), nullptr);
        return 0;
    }
    HttpCMD handler = it->second;

    uint64_t content_len = 0;
    const std::string &length_text = m_parser["Content-Length"];
    if (!length_text.empty()) {
        // POST without a length counts as unlimited, and so does a request of another method with
        // a transfer coding. A DELETE or GET with neither falls through with length 0 and is
        // handled at once.
        content_len = static_cast<uint64_t>(std::strtoll(length_text.c_str(), nullptr, 10));
    } else if (!codings.empty() || m_parser.method() == "POST") {
        // A body of unknown length (the parser refuses Transfer-Encoding
        // together with Content-Length); taking it for no body would read
        // its bytes as the next request.
        WarnL << "Received http post request without content-length, consider it to be unlimited length";
        content_len = std::numeric_limits<uint64_t>::max();
    }

    if (content_len == 0) {
        (this->*handler)();
        m_parser.clear();
        // With no body to wait for, a callback can only have been set by the handler, in
        // onHttpRequest_GET after a WebSocket key; -1 then makes everything that follows arrive as
        // frame data.
        return m_content_callback ? -1 : 0;
    }

    if (content_len <= m_max_body_size) {
        // Runs once with the complete body, so listeners see head and content together. The parser
        // is cleared only after the handler, which reads it; returning false makes onRecvContent
        // drop this callback.
        m_content_callback = [this, handler](const char *data, size_t size) {
            m_parser.setContent(std::string(data, size));
            (this->*handler)();
            m_parser.clear();
            return false;
        };
        return static_cast<int64_t>(content_len);
    }

    if (content_len != std::numeric_limits<uint64_t>::max()) {
        WarnL << "Http body size is too huge: " << content_len << " > " << m_max_body_size << ", please set "
              << 40960 << " in config.ini file.";
    }
    // The body may arrive over many calls, so the callback owns its own copy of the head and
    // m_parser is free for the next request.
    auto request = std::make_shared<Parser>(m_parser);
    m_parser.clear();
    uint64_t received = 0;
    m_content_callback = [this, request, received, content_len](const char *data, size_t size) mutable {
        // Bytes past the announced end belong to the next request.
        uint64_t left = content_len - received;
        size_t take = size > left ? static_cast<size_t>(left) : size;
        received += take;
        onRecvUnlimitedContent(*request, data, take, static_cast<size_t>(content_len),
                               static_cast<size_t>(received));
        if (received < content_len) {
            return true;
        }
        // Back to reading heads; the rest of the piece is fed again once this
        // input returns, so it is not counted against the cache limit.
        if (take < size) {
            m_carry.assign(data + take, size - take);
        }
        HttpRequestSplitter::reset();
        return false;
    };
    return -1;
}

void HttpSession::onRecvContent(const char *data, size_t len) {
    // The callback is released only after it has returned, so it does not destroy its own captures
    // while running.
    if (m_content_callback && !m_content_callback(data, len)) {
        m_content_callback = nullptr;
    }
}

// Gives up on a body that is over the limit or of unknown length at its first piece. Passing the
// request's own number as the bound leaves it out: for request 3, answers 0 to 2 are still sent.
void HttpSession::onRecvUnlimitedContent(const Parser &header, const char *data, size_t len, size_t totalSize,
                                         size_t recvedSize) {
    (void)header;
    (void)data;
    (void)len;
    (void)totalSize;
    (void)recvedSize;
    // This request gets no answer; those before it do.
    closeAfterAnswers(m_current_request,
                      SockException(Err_shutdown, "http post content is too huge,default closed"));
}

// Refuses the upgrade, upon which checkWebSocket answers 501 and the connection closes.
bool HttpSession::onWebSocketConnect(const Parser &header) {
    (void)header;
    WarnL << logPrefix() << "http server do not support websocket default";
    return false;
}

// Decodes the path and the argument values in place; argument names stay as received. It must run
// once per request, as a second pass would decode "%2541" beyond "%41".
void HttpSession::urlDecode(Parser &parser) {
    parser.setUrl(strCoding::UrlDecodePath(parser.url()));
    for (auto &pr : parser.getUrlArgs()) {
        pr.second = strCoding::UrlDecodeComponent(pr.second);
    }
}

// A request with a WebSocket key never reaches the listeners. Its callback returns true and so
// stays in place, feeding every later piece to the frame decoder.
void HttpSession::onHttpRequest_GET() {
    if (checkWebSocket()) {
        m_content_callback = [this](const char *data, size_t len) {
            // The decoder unmasks in place: give it bytes of its own.
            std::string frame(data, len);
            WebSocketSplitter::decode(reinterpret_cast<uint8_t *>(frame.data()), frame.size());
            return true;
        };
        return;
    }
    emitHttpEvent(true);
}

// Also serves DELETE; any collected body is already in m_parser at this point.
void HttpSession::onHttpRequest_POST() {
    emitHttpEvent(true);
}

// Answered here without asking a listener, with status 200 and no body.
void HttpSession::onHttpRequest_HEAD() {
    sendResponse(200, false, nullptr, StrCaseMap(), nullptr);
}

void HttpSession::onHttpRequest_OPTIONS() {
    StrCaseMap header;
    header.emplace("Allow", "GET, POST, HEAD, OPTIONS");
    // Cross-origin answers go only to a configured origin, named as such:
    // a wildcard together with credentials would open the server to any page.
    if (HttpConfig::Instance().corsOriginAllowed(m_origin)) {
        header.emplace("Access-Control-Allow-Origin", m_origin);
        header.emplace("Access-Control-Allow-Headers", "*");
        header.emplace("Access-Control-Allow-Methods", "GET, POST, HEAD, OPTIONS");
        header.emplace("Access-Control-Allow-Credentials", "true");
    }
    header.emplace("Access-Control-Request-Methods", "GET, POST, OPTIONS");
    header.emplace("Access-Control-Request-Headers", "Accept,Accept-Language,Content-Language,Content-Type");
    // The answer closes the connection, so reading ends with this request.
    stopReading();
    sendResponse(200, true, nullptr, header, nullptr);
}

// Returns true whenever a key was present, accepted or not: the request has then been answered and
// must not be offered to listeners.
bool HttpSession::checkWebSocket() {
    auto &key = m_parser["Sec-WebSocket-Key"];
    if (key.empty()) {
        return false;
    }
    // The hash goes in as its 20 raw bytes, not as hex text, which makes an accept value of 28
    // characters.
    auto accept = toolkit::encodeBase64(toolkit::SHA1::encode_bin(key + kWebSocketGuid));
    StrCaseMap header;
    header.emplace("Upgrade", "websocket");
    header.emplace("Connection", "Upgrade");
    header.emplace("Sec-WebSocket-Accept", accept);
    auto &protocol = m_parser["Sec-WebSocket-Protocol"];
    if (!protocol.empty()) {
        header.emplace("Sec-WebSocket-Protocol", protocol);
    }
    // The last argument of the 101 answer suppresses "Content-Length" and keeps the connection
    // open. "Connection: Upgrade" survives because writeResponse adds its own value only where
    // none exists.
    if (onWebSocketConnect(m_parser)) {
        sendResponse(101, false, nullptr, header, nullptr, true);
    } else {
        stopReading();
        sendResponse(501, true, nullptr, header, nullptr);
    }
    return true;
}

bool HttpSession::emitHttpEvent(bool doInvoke) {
    bool close = strcasecmp(m_parser["Connection"].c_str(), "close") == 0;
    if (close) {
        // The client wants this to be its last request, so what follows is dropped now, however
        // late the answer comes.
        stopReading();
    }
    // The invoker holds the session weakly: a listener may keep it for long, and after the session
    // is gone a call does nothing. Number and origin are captured by value, since the members
    // change with the next request.
    std::weak_ptr<HttpSession> weak_self = std::static_pointer_cast<HttpSession>(shared_from_this());
    const uint64_t seq = m_current_request;
    const std::string origin = m_origin;
    HttpResponseInvokerImp invoker = [weak_self, close, seq, origin](int code, const StrCaseMap &headerOut,
                                                                     const HttpBody::Ptr &body) {
        auto strong_self = weak_self.lock();
        if (!strong_self) {
            return;
        }
        Response response;
        response.code = code;
        response.close = close;
        response.headers = headerOut;
        response.body = body;
        response.origin = origin;
        // The invoker may be called on another thread, while the queue and its counters have no
        // lock; the answer is therefore copied and handed over through async, and the session is
        // looked up again when the task runs.
        strong_self->async([weak_self, seq, response]() mutable {
            if (auto self = weak_self.lock()) {
                self->queueResponse(seq, std::move(response));
            }
        });
    };

    bool consumed = false;
    // A listener claims the request by setting consumed before emit returns; the answer itself may
    // follow later. If nobody claims it, the same invoker sends a 404 without a body.
    toolkit::NoticeHelper<void(const Parser &, const HttpResponseInvokerImp &, bool &,
                               toolkit::SockInfo &)>::emit(toolkit::kBroadcastHttpRequest, m_parser, invoker,
                                                           consumed, static_cast<toolkit::SockInfo &>(*this));
    if (!consumed && doInvoke) {
        invoker(404, StrCaseMap(), HttpBody::Ptr());
    }
    return consumed;
}

void HttpSession::sendNotFound(bool bClose) {
    sendResponse(404, bClose, "text/html", StrCaseMap(),
                 std::make_shared<HttpStringBody>(HttpResponseInvokerImp::notFoundPage()));
}

void HttpSession::setSocketFlags() {
    if (HttpConfig::Instance().batchWrites) {
        // Fewer, larger segments for big bodies.
        toolkit::SockUtil::setNoDelay(getSock()->rawFD(), false);
        setSendFlags(0);
    }
}

// Files the answer under m_current_request, so it has to be called while that request is being
// handled, before the next head is read. A null pcContentType leaves the type to writeResponse.
void HttpSession::sendResponse(int code, bool bClose, const char *pcContentType, const StrCaseMap &header,
                               const HttpBody::Ptr &body, bool no_content_length) {
    Response response;
    response.code = code;
    response.close = bClose;
    if (pcContentType) {
        response.has_content_type = true;
        response.content_type = pcContentType;
    }
    response.headers = header;
    response.body = body;
    response.no_content_length = no_content_length;
    response.origin = m_origin;
    queueResponse(m_current_request, std::move(response));
}

void HttpSession::queueResponse(uint64_t seq, Response response) {
    // Once a close is pending, answers from the cut-off on are discarded; those below it are still
    // wanted.
    if (m_closing || (m_close_pending && seq >= m_close_upto)) {
        return;
    }
    // A number below m_next_response has been written and one in m_waiting is about to be, so the
    // first answer to a request wins.
    if (seq < m_next_response || m_waiting.count(seq)) {
        WarnL << logPrefix() << "request already answered, answer with status code " << response.code
              << " dropped";
        return;
    }
    m_waiting.emplace(seq, std::move(response));
    writeQueued();
}

// Writes as many answers as are due. If 6 is answered before 5, it waits; when 5 arrives both
// leave, in order. A body being sent stops the loop, and onBodyDone calls back in here.
void HttpSession::writeQueued() {
    while (!m_body_sending && !m_closing) {
        auto it = m_waiting.find(m_next_response);
        if (it == m_waiting.end()) {
            break;
        }
        // Taken out of the map before writing, because writeResponse can close the session, which
        // clears m_waiting and would destroy an answer still held there.
        Response response = std::move(it->second);
        m_waiting.erase(it);
        writeResponse(response);
    }
    // Reading resumes at 32 open requests, well below the 64 at which it paused, so that it does
    // not switch on and off with every answer.
    if (m_recv_paused && !m_closing && m_next_request - m_next_response <= kMaxWaitingAnswers / 2 &&
        getSock()) {
        m_recv_paused = false;
        getSock()->enableRecv(true);
    }
    checkCloseAfterAnswers();
}

// Lets the answers to requests numbered below upto go out, then closes with ex. When called more
// than once the lowest bound wins together with its reason; stored answers from the bound on are
// removed.
void HttpSession::closeAfterAnswers(uint64_t upto, const SockException &ex) {
    if (m_closing) {
        return;
    }
    stopReading();
    if (!m_close_pending || upto < m_close_upto) {
        m_close_pending = true;
        m_close_upto = upto;
        m_close_ex = ex;
    }
    m_waiting.erase(m_waiting.lower_bound(m_close_upto), m_waiting.end());
    checkCloseAfterAnswers();
}

// Called whenever the queue may have moved. A body still being sent counts as an unfinished
// answer, so the close waits for onBodyDone.
void HttpSession::checkCloseAfterAnswers() {
    if (m_close_pending && !m_closing && !m_body_sending && m_next_response >= m_close_upto) {
        closeAfterSend(m_close_ex);
    }
}

// Completes the headers and sends the head, then either finishes at once or starts the body.
// emplace does not replace what the caller has set, so the values added here are defaults, except
// for the length.
void HttpSession::writeResponse(Response &response) {
    auto &config = HttpConfig::Instance();
    // Zero means no body or an empty one, a negative size a body whose length is unknown; the rest
    // of the method branches on these three cases.
    const int64_t size = response.body ? response.body->remainSize() : 0;
    bool close = response.close;
    if (response.no_content_length) {
        close = false;
    } else if (size < 0) {
        // The end of a body of unknown size is told by closing.
        close = true;
    }

    auto &headers = response.headers;
    for (auto it = headers.begin(); it != headers.end();) {
        if (headerWritable(it->first, it->second)) {
            ++it;
            continue;
        }
        WarnL << logPrefix() << "header with a control character or a bad name dropped: " << it->first;
        it = headers.erase(it);
    }
    headers.emplace("Date", httpDate(static_cast<int64_t>(::time(nullptr))));
    headers.emplace("Server", productText());
    headers.emplace("Connection", close ? "close" : "keep-alive");
    if (config.corsOriginAllowed(response.origin)) {
        headers.emplace("Access-Control-Allow-Origin", response.origin);
        headers.emplace("Access-Control-Allow-Credentials", "true");
        // The allowed origin is echoed from the request, so caches must not reuse the answer for
        // another origin.
        headers.emplace("Vary", "Origin");
    }
    if (!close) {
        headers.emplace("Keep-Alive", "timeout=" + std::to_string(config.idleSeconds) + ", max=100");
    }
    if (!response.no_content_length) {
        // The body decides the length, whatever the caller said.
        headers.erase("Content-Length");
        if (size >= 0) {
            headers.emplace("Content-Length", std::to_string(size));
        }
    }
    const char *type = nullptr;
    // An unknown size counts as having content and gets a type, "text/plain" if none was given. An
    // empty answer with a length gets none.
    if (size != 0) {
        type = response.has_content_type ? response.content_type.c_str() : "text/plain";
    } else if (response.no_content_length && response.has_content_type) {
        type = response.content_type.c_str();
    }
    if (type) {
        headers.emplace("Content-Type", std::string(type) + kCharSet);
    }

    std::string head = "HTTP/1.1 " + std::to_string(response.code) + " " +
                       HttpConst::getHttpStatusMessage(response.code) + "\r\n";
    for (auto &pr : headers) {
        head.append(pr.first).append(": ").append(pr.second).append("\r\n");
    }
    head.append("\r\n");
    auto head_buf = std::make_shared<BufferLikeString>(std::move(head));
    if (size == 0 || !getSock()) {
        send(head_buf);
    } else {
        // Queued only: it goes out with the first piece of the body, in one
        // write; the end of the body flushes it in any case.
        getSock()->send(head_buf, nullptr, 0, false);
    }
    m_ticker.resetTime();

    if (size == 0) {
        // The answer is complete with its head. The counter moves before a possible close, and the
        // loop in writeQueued goes on to the next number.
        ++m_next_response;
        if (close) {
            closeAfterSend(SockException(
                Err_shutdown, "close connection after send http header completed with status code:" +
                                  std::to_string(response.code)));
        }
        return;
    }

    if (size > config.bodyPieceSize) {
        setSocketFlags();
    }
    // TLS has to encrypt the bytes in memory first, so the direct path is left to plain
    // connections.
    if (!overSsl() && size > config.bodyPieceSize) {
        // On plain TCP a large file goes from the page cache to the socket. A
        // small one is copied: its head and bytes then leave in one write.
        if (auto file = std::dynamic_pointer_cast<HttpFileBody>(response.body)) {
            file->useFileRanges();
        }
    }
    // Set before the sender starts: if the body finishes within the first onSocketFlushed call,
    // onBodyDone must be able to clear the flag for good.
    m_body_sending = true;
    auto data = std::make_shared<AsyncSenderData>(std::static_pointer_cast<HttpSession>(shared_from_this()),
                                                  response.body, close);
    getSock()->setOnFlush([data]() { return AsyncSender::onSocketFlushed(data); });
    // Started by hand; later pieces follow from the flush callback, which shares data and so keeps
    // the body alive while it is being sent.
    AsyncSender::onSocketFlushed(data);
}

// Ends the current answer. The remaining bytes are flushed, then the counter moves on, and only
// then can writeQueued find the next answer or checkCloseAfterAnswers see that the last one is
// out.
void HttpSession::onBodyDone(bool close_after) {
    m_body_sending = false;
    if (getSock()) {
        getSock()->flushAll();
    }
    ++m_next_response;
    if (close_after) {
        closeAfterSend(SockException(Err_shutdown, "close connection after send http body completed."));
        return;
    }
    writeQueued();
}

void HttpSession::closeAfterSend(const SockException &ex) {
    // Set first, so that queueResponse and writeQueued put nothing more behind the final bytes.
    m_closing = true;
    m_waiting.clear();
    stopReading();
    if (!isSocketBusy()) {
        closeSession(ex);
        return;
    }
    // Shutting down now would drop what the socket still holds.
    std::weak_ptr<HttpSession> weak_self = std::static_pointer_cast<HttpSession>(shared_from_this());
    // This takes the place of the body sender's flush callback. The weak pointer keeps the
    // socket's callback from holding the session that owns the socket.
    getSock()->setOnFlush([weak_self, ex]() {
        if (auto self = weak_self.lock()) {
            self->closeSession(ex);
        }
        return false;
    });
}

// Shuts down at once, whatever is still unsent; closeAfterSend is the way to let pending data
// leave first.
void HttpSession::closeSession(const SockException &ex) {
    m_closing = true;
    m_waiting.clear();
    m_stop_reading = true;
    m_carry.clear();
    HttpRequestSplitter::reset();
    shutdown(ex);
}

void HttpSession::stopReading() {
    // Whatever follows in the current input is dropped too.
    m_stop_reading = true;
    m_carry.clear();
    HttpRequestSplitter::reset();
}

// Only a close frame is acted on; data and other control frames are ignored here. The reply is a
// close frame without payload, unmasked as frames from a server must be.
void HttpSession::onWebSocketDecodeComplete(const WebSocketHeader &header) {
    if (header.opcode != WebSocketHeader::CLOSE) {
        return;
    }
    WebSocketHeader reply;
    reply.fin = true;
    reply.reserved = 0;
    reply.opcode = WebSocketHeader::CLOSE;
    reply.mask_flag = false;
    encode(reply, nullptr);
    closeAfterSend(SockException(Err_shutdown, "recv close request from client"));
}

// Frames bypass the answer queue and its numbers, and go out in the order they are encoded.
void HttpSession::onWebSocketEncodeData(Buffer::Ptr buffer) {
    send(std::move(buffer));
}

void HttpSession::onWebSocketDecodeError(const WebSocketHeader &header, uint16_t code,
                                         const std::string &reason) {
    (void)header;
    WarnL << logPrefix() << "websocket frame refused: " << reason;
    WebSocketHeader reply;
    reply.fin = true;
    reply.opcode = WebSocketHeader::CLOSE;
    reply.mask_flag = false;
    // The close frame carries the code that tells the client why, and it is encoded before
    // closeAfterSend so that it is among the bytes the close waits for. The reason text goes only
    // to the log and the close error.
    encode(reply, std::make_shared<BufferLikeString>(makeWebSocketClosePayload(code)));
    closeAfterSend(SockException(Err_shutdown, "websocket decode error: " + reason));
}

} // namespace p2sp
