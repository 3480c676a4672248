/*
 * Serves one client connection as an HTTP proxy: splits the incoming bytes into requests, hands
 * them to a forwarding client for the link in use and writes the replies back. Input runs through
 * processInput, whose _state goes from HEAD to CONNECTING, then BODY, RAW or WAIT_END, and back to
 * HEAD when the reply completes on a kept connection; CLOSING is final. Bytes that come too early
 * wait in _pending_in. Both directions are throttled: a long send queue pauses the client, a
 * client that cannot write pauses the session. Without setHttpForwardMgr a request is answered
 * 502.
 */
#include "httpproxy/HttpProxy.h"

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "Http/Parser.h"
#include "Util/SpdLogStream.h"
#include "httpproxy/HttpForwardMgr.h"
#include "httpproxy/HttpProxyEventMgr.h"
#include "httpproxy/HttpProxyHead.h"
#include "statistics/QosStatistics.h"
#include "statistics/StatisticsManager.h"

namespace ZVN {

namespace {

// Counted on the session's own poller thread, without a lock or a post; the
// statistics timer adds the pollers' counts up.
void countRequest(const std::shared_ptr<p2sp::QosProxyStatistics> &stats,
                  p2sp::QosProxyStatistics::DATATYPE kind, bool total) {
    if (!stats) {
        return;
    }
    stats->addLocalCount(kind, 1);
    if (total) {
        stats->addLocalCount(p2sp::QosProxyStatistics::RT, 1);
    }
}

} // namespace

// The cache limit is twice kMaxRequestHead, so a head that grows just past that size is still held
// when processInput measures it and can be answered 431.
HttpProxy::HttpProxy(const toolkit::Socket::Ptr &sock) : Session(sock) {
    std::ostringstream tag;
    tag << static_cast<const void *>(this);
    _session_tag = tag.str();
    setMaxCacheSize(kMaxRequestHead * 2);
}

HttpProxy::~HttpProxy() {
    cleanup();
}

void HttpProxy::cleanup() {
    _client.reset();
    _request_len = 0;
}

void HttpProxy::attachServer(const toolkit::Server &) {
    if (auto sock = getSock()) {
        _session_tag += "-" + std::to_string(sock->rawFD());
    }
}

// Needs a session already owned by a shared pointer, as shared_from_this demands. The hooks hold
// the session weakly: it owns the socket, so a strong pointer stored there would keep both alive.
void HttpProxy::setHttpForwardMgr(std::shared_ptr<HttpForwardMgr> &mgr) {
    std::weak_ptr<HttpProxy> weak_self = std::static_pointer_cast<HttpProxy>(shared_from_this());
    if (auto sock = getSock()) {
        sock->setOnSendResult([weak_self](const toolkit::Buffer::Ptr &buf, bool sent) {
            if (auto self = weak_self.lock()) {
                self->onSendResult(buf->size(), sent);
            }
        });
        sock->setOnFlush([weak_self]() {
            if (auto self = weak_self.lock()) {
                self->onSocketFlushed();
            }
            // True keeps the hook installed; with false the socket would drop it after one flush,
            // and a later close-on-flush would have to wait for onManager.
            return true;
        });
    }
    _forward_mgr = mgr;
}

void HttpProxy::setQssStatisticsMgr(std::shared_ptr<p2sp::QosProxyStatistics> &stats) {
    _qos_statistics = stats;
}

// Counts what the socket has really sent, which getSendQueueSize subtracts from the total handed
// over, and undoes the pause set in sendBuffer once the backlog is below kStopQueue.
void HttpProxy::onSendResult(size_t size, bool sent) {
    if (!sent) {
        TraceL << "send " << size << " failure " << _session_tag;
        return;
    }
    _sent_total += size;
    auto queue = getSendQueueSize();
    if (queue < kStopQueue && _client) {
        _client->enableRecv(true);
        TraceL << _session_tag << " set Client Recv True | queue:" << queue;
    }
}

void HttpProxy::onSocketFlushed() {
    if (_close_on_flush) {
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown"));
        return;
    }
    if (_client) {
        _client->enableRecv(true);
    }
}

void HttpProxy::onFlush() {
    if (_client) {
        _client->enableRecv(true);
    }
    PrintI("Proxy Session onWriteable %s", _session_tag);
}

// Bytes handed to the socket but not yet reported sent: 300000 handed over and 260000 reported
// give 40000. The comparison comes first because the result is unsigned: a negative difference
// would wrap to a huge backlog and pause the client.
size_t HttpProxy::getSendQueueSize() {
    auto sock = getSock();
    if (!sock) {
        return 0;
    }
    auto total = sock->getSendTotalBytes();
    auto queue = total > _sent_total ? total - _sent_total : 0;
    TraceL << "getSendSpeed: " << total << " " << _sent_total << " " << queue;
    return queue;
}

// CLOSING is set before the client is released, so that a completion raised by the release returns
// at once in handleRespException.
void HttpProxy::onError(const toolkit::SockException &ex) {
    auto sock = getSock();
    bool recv = sock && sock->getEnableRecv();
    if (ex.getErrCode() == toolkit::Err_success || ex.getErrCode() == toolkit::Err_eof) {
        InfoL << "local http request error:" << ex.what() << " errcode: " << ex.getErrCode() << " "
              << _session_tag << " " << recv;
    } else {
        WarnL << "local http request error:" << ex.what() << " errcode: " << ex.getErrCode() << " "
              << _session_tag << " " << recv;
    }
    _state = CLOSING;
    cleanup();
}

// Derives from the state whether the socket is read, and touches the socket just when the answer
// changes. BODY and RAW follow the client's writability, which holds back an upload faster than
// the link; CLOSING reads nothing. Call it after changing _state, _pending_in or
// _upstream_writable.
void HttpProxy::updateRecv() {
    // While an exchange runs without a body to forward, reading goes on until
    // bytes of a next request actually arrive: they wait, and reading stops
    // then. Saves two system calls per request on a kept connection.
    bool waiting = (_state == CONNECTING || _state == WAIT_END) && _pending_in.empty();
    bool want = _state == HEAD || waiting || ((_state == BODY || _state == RAW) && _upstream_writable);
    if (want != _recv_enabled) {
        _recv_enabled = want;
        if (auto sock = getSock()) {
            sock->enableRecv(want);
        }
    }
}

void HttpProxy::onRecv(const toolkit::Buffer::Ptr &buf) {
    processInput(buf->data(), buf->size());
}

// Loops because one read can hold the end of a body and the start of a next request; a pass takes
// what the current state accepts and may change the state for the rest.
void HttpProxy::processInput(const char *data, size_t len) {
    // Owns the bytes behind a head while data points into them; _after_head cannot serve for that,
    // as the next HEAD pass clears it before reading data.
    std::string storage;
    while (len > 0) {
        switch (_state) {
        case CLOSING:
            return;
        case CONNECTING:
        case WAIT_END:
            // The next request waits until this exchange has ended.
            _pending_in.append(data, len);
            updateRecv();
            return;
        case RAW:
            if (_client) {
                _client->sendData(data, static_cast<int64_t>(len));
            }
            return;
        case BODY: {
            // With Content-Length 10 and 14 bytes at hand, n is 10: these are forwarded, the state
            // turns to WAIT_END, and the next pass puts the other 4 into _pending_in.
            size_t n = _req_body.consume(data, len);
            if (n > 0 && _client) {
                _client->sendData(data, static_cast<int64_t>(n));
            }
            if (_req_body.failed()) {
                WarnL << _session_tag << " malformed request body framing " << _parser.url();
                closeAfterFlush();
                return;
            }
            data += n;
            len -= n;
            if (_req_body.done()) {
                _body_forwarding = false;
                _state = WAIT_END;
                updateRecv();
            }
            continue;
        }
        case HEAD: {
            // inputData calls onRecvHeader once the head is complete and onRecvContent with what
            // follows it. If the flag is still false afterwards, the head is partial and stays
            // cached for the next read.
            _head_taken = false;
            _after_head.clear();
            inputData(data, len);
            if (!_head_taken) {
                if (cachedSize() > kMaxRequestHead) {
                    reset();
                    reject(431, "request head too large");
                }
                return;
            }
            storage.swap(_after_head);
            data = storage.data();
            len = storage.size();
            continue;
        }
        }
    }
}

int64_t HttpProxy::onRecvHeader(const char *data, size_t len) {
    _head_taken = true;
    handleHead(data, len);
    // The bytes after the head come back to processInput.
    return -1;
}

void HttpProxy::onRecvContent(const char *data, size_t len) {
    _after_head.append(data, len);
}

// Checks a complete head, picks how the end of the body is found and starts forwarding. The checks
// come before anything goes upstream; a refusal through reject ends the connection, since the body
// of a refused head is not tracked.
void HttpProxy::handleHead(const char *data, size_t len) {
    _body_forwarding = false;
    _upgrade = false;
    if (len > kMaxRequestHead) {
        reject(431, "request head too large");
        return;
    }
    if (!_parser.parse(data, len)) {
        WarnL << _session_tag << " bad request head: " << _parser.error() << " [" << logDump(data, len)
              << "]";
        reject(400, "bad request head");
        return;
    }
    if (_parser.method() == "CONNECT") {
        sendErrorResponse(501, "Unsupport CONNECT");
        return;
    }
    auto &headers = _parser.getHeader();
    if (_parser.url().empty() || _parser.url()[0] != '/') {
        reject(400, "request target must be a path");
        return;
    }
    auto hosts = headers.equal_range("Host");
    size_t host_count = static_cast<size_t>(std::distance(hosts.first, hosts.second));
    if (host_count != 1) {
        reject(400, "one Host field needed");
        return;
    }
    // The Host value has to name this proxy, judged with the port the connection came in on, so a
    // request meant for another site is not forwarded to the NAS.
    if (!isProxyHost(hosts.first->second, get_local_port())) {
        WarnL << _session_tag
              << " foreign Host refused: " << logDump(hosts.first->second.data(), hosts.first->second.size());
        reject(421, "unknown host");
        return;
    }
    if (hasConnectionToken(headers, "upgrade")) {
        _upgrade = true;
    }

    HttpBodyTracker::Mode mode = HttpBodyTracker::NONE;
    // Transfer codings win over Content-Length when both are present. Chunked must come last,
    // since otherwise the body has no findable end: "gzip, chunked" passes, "chunked, gzip" gets
    // 400.
    auto codings = p2sp::transferCodings(headers);
    const auto &content_len = _parser["Content-Length"];
    if (!codings.empty()) {
        if (codings.back() != "chunked") {
            reject(400, "unsupported transfer coding");
            return;
        }
        mode = HttpBodyTracker::CHUNKED;
        _request_len = -1;
    } else if (!content_len.empty()) {
        mode = HttpBodyTracker::LENGTH;
        _request_len = strtoll(content_len.c_str(), nullptr, 10);
    } else if (_parser.method() == "POST") {
        WarnL << "Received http post request without content-length, consider it to be unlimited length";
        mode = HttpBodyTracker::UNTIL_CLOSE;
        _request_len = -1;
    } else {
        _request_len = 0;
    }
    TraceL << "Http Content-Length: " << _request_len << " " << _session_tag;
    // A _request_len of -1 (chunked or unlimited) would become a huge number as unsigned, so the
    // tracker gets 0 and finds the end by its mode.
    _req_body.start(mode, _request_len > 0 ? static_cast<uint64_t>(_request_len) : 0);
    _req_close = hasConnectionToken(headers, "close") ||
                 (_parser.protocol() == "HTTP/1.0" && !hasConnectionToken(headers, "keep-alive"));
    _exchange_relayed = 0;
    // Set before forwardRequest, since the client may call back from within startRequester and
    // onClientConnected acts in CONNECTING alone.
    _state = CONNECTING;
    updateRecv();
    forwardRequest();
}

// Reuses the client while the decided link is unchanged, else makes one on the socket's own
// poller. Without a client the request gets 502 and the relay is checked.
void HttpProxy::forwardRequest() {
    if (!_forward_mgr) {
        reject(502, "no forward manager");
        return;
    }
    auto current = _forward_mgr->getCurrentLink();
    if (!(_client && current == _link_type)) {
        if (_link_type != ZVLINK_NONE && _link_type != current) {
            WarnL << "Http请求链路变化: " << _link_type << " != " << current;
        }
        auto sock = getSock();
        _client = sock ? _forward_mgr->create(_parser, sock->getPoller(), _session_tag) : nullptr;
        if (!_client) {
            PrintE("create forward request fail %s", _session_tag);
            _forward_mgr->startLinkCheck(ZVLINK_RELAY, 1000);
            reject(502, "no link to the NAS");
            return;
        }
        // Records the link that was decided, not the one the client uses: the relay may stand in
        // for P2P. Storing the client's type would then look like a link change on the next
        // request and replace the client needlessly.
        _link_type = current;
    }
    auto client_type = _client->getLinkType();
    countRequest(_qos_statistics,
                 client_type == ZVLINK_LOCAL ? p2sp::QosProxyStatistics::VR : p2sp::QosProxyStatistics::UR,
                 true);

    // The callbacks go to a client the session owns, so they hold the session weakly to avoid a
    // cycle.
    std::weak_ptr<HttpProxy> weak_self = std::static_pointer_cast<HttpProxy>(shared_from_this());
    ProxyParam param;
    param.onResponseHeader = [weak_self](const std::string &status, p2sp::StrCaseMap &headers) {
        if (auto self = weak_self.lock()) {
            self->handleRespHeader(status, headers);
        }
    };
    param.onResponseBody = [weak_self](const char *data, size_t len) {
        if (auto self = weak_self.lock()) {
            self->_exchange_relayed += len;
            self->sendData(data, len);
        }
    };
    param.onResponseBuffer = [weak_self](const toolkit::Buffer::Ptr &buf) {
        if (auto self = weak_self.lock()) {
            self->_exchange_relayed += buf->size();
            self->sendBuffer(buf);
        }
    };
    param.onResponseCompleted = [weak_self](const toolkit::SockException &ex) {
        if (auto self = weak_self.lock()) {
            self->handleRespException(ex);
        }
    };
    param.onConnect = [weak_self](const toolkit::SockException &ex) {
        if (auto self = weak_self.lock()) {
            self->onClientConnected(ex);
        }
    };
    param.onWriteAble = [weak_self](bool enable) {
        if (auto self = weak_self.lock()) {
            self->_upstream_writable = enable;
            self->updateRecv();
        }
    };
    // A reused client may have left this false in the previous exchange, which would hold back
    // this request's body.
    _upstream_writable = true;
    // Keep the client alive through its own callbacks.
    auto client = _client;
    client->startRequester(_parser, param);
}

// Picks what follows the head once upstream is ready: RAW for an upgrade whatever its body mode,
// WAIT_END when there is no body, else BODY. A signal that comes after the session began closing
// is ignored.
void HttpProxy::onClientConnected(const toolkit::SockException &ex) {
    if (ex || _state != CONNECTING) {
        return;
    }
    _body_forwarding = true;
    if (_upgrade) {
        _state = RAW;
    } else if (_req_body.done()) {
        _body_forwarding = false;
        _state = WAIT_END;
    } else {
        _state = BODY;
    }
    // Waiting body or raw bytes can go out now; in WAIT_END they belong to the next request and
    // stay until handleRespException. The work is posted because this runs inside a client
    // callback and would call straight back into that client.
    if ((_state == BODY || _state == RAW) && !_pending_in.empty()) {
        std::weak_ptr<HttpProxy> weak_self = std::static_pointer_cast<HttpProxy>(shared_from_this());
        getPoller()->async(
            [weak_self]() {
                if (auto self = weak_self.lock()) {
                    self->resumeHeads();
                }
            },
            false);
    }
    updateRecv();
}

// Replays waiting bytes, body as well as heads. They are swapped out first, since processInput may
// append to _pending_in while reading them, and the emptied buffer lets updateRecv turn reading on
// again.
void HttpProxy::resumeHeads() {
    if (_state == CLOSING) {
        return;
    }
    std::string pending;
    pending.swap(_pending_in);
    updateRecv();
    processInput(pending.data(), pending.size());
}

// Rewrites a 302 Location that points at the link's host so the client comes back through this
// proxy, then sends the head. Other statuses keep their Location.
void HttpProxy::handleRespHeader(const std::string &status, p2sp::StrCaseMap &headers) {
    auto it = headers.find("Location");
    if (status == "302" && it != headers.end() && !it->second.empty() && _forward_mgr && _client) {
        const std::string location = it->second;
        auto link_type = _client->getLinkType();
        auto host = _forward_mgr->getLinkHost(link_type);
        auto local = _forward_mgr->getLocalHost();
        // An absolute Location with host part h:81 and rest /a/b gives target h:81 and path /a/b.
        // With nothing after the host there is no closing slash to find, so the fallback takes the
        // remainder and path becomes /.
        auto target = p2sp::findSubString(location.c_str(), "://", "/");
        if (target.empty() && location.find("://") != std::string::npos) {
            target = location.substr(location.find("://") + 3);
        }
        std::string path = location;
        if (!target.empty()) {
            auto pos = location.find(target);
            path = location.substr(pos + target.size());
        }
        if (path.empty()) {
            path = "/";
        }
        if (target.empty() || host.empty()) {
            WarnL << "targetHost or host empty";
        }
        if (!target.empty() && target == host) {
            it->second = "http://" + local + path;
        } else {
            const std::string &source =
                headers.count("Redirect_source") ? headers.find("Redirect_source")->second : std::string();
            // A relay may move the agent to another relay host. This is accepted on the relay link
            // alone, when the reply is marked zvlink and the target passes the check against the
            // relay domain. The host is stored before the link check starts, so the check can use
            // the new one.
            if (link_type == ZVLINK_RELAY && source == "zvlink" && !target.empty() &&
                isRelayMoveTarget(target, _forward_mgr->getRelayDomain())) {
                it->second = "http://" + local + path;
                _forward_mgr->setLinkHost(ZVLINK_RELAY, target);
                _forward_mgr->startLinkCheck(ZVLINK_RELAY, 1000);
                std::pair<const char *, std::string> location_pair("location", _parser.url());
                HttpProxyEventMgr::getInstance().postAgentJsonArgsEvent(_forward_mgr->getProxyId(), 7,
                                                                        location_pair);
            } else if (source == "zvlink") {
                WarnL << _session_tag << " relay move to a foreign host refused";
            }
        }
    }
    auto head = buildResponseHead(status, headers);
    sendData(head.data(), head.size());
}

void HttpProxy::handleRespException(const toolkit::SockException &ex) {
    if (_state == CLOSING) {
        return;
    }
    const auto code = ex.getErrCode();
    if (code == toolkit::Err_success) {
        // The response ended at its own framing.
        if (_upgrade || _state == RAW || _req_close || !_req_body.done()) {
            closeAfterFlush();
            return;
        }
        _state = HEAD;
        _body_forwarding = false;
        updateRecv();
        if (!_pending_in.empty()) {
            std::weak_ptr<HttpProxy> weak_self = std::static_pointer_cast<HttpProxy>(shared_from_this());
            getPoller()->async(
                [weak_self]() {
                    if (auto self = weak_self.lock()) {
                        self->resumeHeads();
                    }
                },
                false);
        }
        return;
    }
    // Err_eof and Err_shutdown count against no link; other codes are recorded and get the link
    // checked, with the relay assumed when there is no client.
    if (code != toolkit::Err_eof && code != toolkit::Err_shutdown) {
        auto sock = getSock();
        WarnL << "http-session " << _session_tag << " handleRespException: " << code << " " << ex.what()
              << " " << _parser.url()
              << " isEnableRecv:" << (sock && sock->getEnableRecv() ? "true" : "false");
        auto link_type = _client ? _client->getLinkType() : ZVLINK_RELAY;
        if (_qos_statistics) {
            countRequest(_qos_statistics,
                         link_type == ZVLINK_LOCAL ? p2sp::QosProxyStatistics::VE
                                                   : p2sp::QosProxyStatistics::UE,
                         false);
            p2sp::QosHttpError record;
            record.m_type = static_cast<uint32_t>(link_type);
            record.m_node = _forward_mgr ? _forward_mgr->getLinkHost(link_type) : std::string();
            record.m_url = _parser.url();
            record.m_size = static_cast<uint32_t>(_request_len);
            record.m_etype = static_cast<uint32_t>(code);
            record.m_msg = ex.what();
            p2sp::StatisticsManager::getInstance().sendHttpError(record);
        }
        if (_forward_mgr) {
            _forward_mgr->startLinkCheck(link_type, 1000);
        }
    }
    if (_exchange_relayed == 0 && code != toolkit::Err_shutdown) {
        sendErrorResponse(502, "upstream exchange failed");
    }
    closeAfterFlush();
}

void HttpProxy::sendData(const char *data, size_t len) {
    if (len == 0) {
        len = strlen(data);
    }
    auto buf = toolkit::BufferRaw::create();
    buf->assign(data, len);
    sendBuffer(buf);
}

// Pauses the client when the backlog has already reached kStopQueue. The buffer is still queued,
// so the backlog can pass the limit by what arrives before the pause holds.
void HttpProxy::sendBuffer(const toolkit::Buffer::Ptr &buf) {
    auto queue = getSendQueueSize();
    if (queue >= kStopQueue && _client) {
        _client->enableRecv(false);
        auto sock = getSock();
        TraceL << _session_tag << " Set Client Recv False | queue:" << queue
               << " bufferCnt:" << (sock ? sock->getSendBufferCount() : 0) << " recvTotal:" << _recv_total;
    }
    _recv_total += buf->size();
    auto sock = getSock();
    if (sock && buf->size() >= kCoalesceChunk) {
        // A bulk chunk: more usually follow from the same read of the NAS.
        // They are queued and written together once this pass is done, one
        // write instead of one per chunk.
        sock->send(buf, nullptr, 0, false);
        // One posted flush serves the chunks queued until it runs. It clears the flag before
        // flushing, so a later chunk posts its own flush and is not left unsent.
        if (!_flush_posted) {
            _flush_posted = true;
            std::weak_ptr<HttpProxy> weak_self = std::static_pointer_cast<HttpProxy>(shared_from_this());
            getPoller()->async(
                [weak_self]() {
                    if (auto self = weak_self.lock()) {
                        self->_flush_posted = false;
                        if (auto s = self->getSock()) {
                            if (s->flushAll() < 0) {
                                PrintW("send response data fail %s", self->_session_tag);
                            }
                        }
                    }
                },
                false);
        }
        return;
    }
    if (send(buf) < 0) {
        PrintW("send response data fail %s", _session_tag);
    }
}

void HttpProxy::sendErrorResponse(int code, const std::string &msg) {
    auto reply = buildErrorResponse(code, msg, static_cast<int64_t>(time(nullptr)));
    sendData(reply.data(), reply.size());
}

void HttpProxy::reject(int code, const std::string &msg) {
    InfoL << _session_tag << " answered " << code << ": " << msg;
    sendErrorResponse(code, msg);
    closeAfterFlush();
}

// Ends the connection once the queued reply is out. With an empty queue no flush event would
// follow, so it shuts down right here; otherwise onSocketFlushed does it, with onManager as
// fallback.
void HttpProxy::closeAfterFlush() {
    _state = CLOSING;
    _pending_in.clear();
    updateRecv();
    auto sock = getSock();
    if (!sock || (getSendQueueSize() == 0 && sock->getSendBufferCount() == 0)) {
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown"));
        return;
    }
    _close_on_flush = true;
    if (_client) {
        _client->enableRecv(false);
    }
}

void HttpProxy::onManager() {
    auto sock = getSock();
    if (!sock || !_forward_mgr) {
        return;
    }
    TraceL << _session_tag << " session Sock status: alive:" << (sock->alive() ? "alive" : "die")
           << " busy:" << (sock->isSocketBusy() ? "busy" : "idle")
           << " isEnableRecv: " << (sock->getEnableRecv() ? "enable" : "disable")
           << " session queue:" << getSendQueueSize()
           << " client queue:" << (_client ? _client->getSendQueueSize() : 0);
    if (_close_on_flush && getSendQueueSize() == 0 && sock->getSendBufferCount() == 0) {
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown"));
        return;
    }
    auto current = _forward_mgr->getCurrentLink();
    // A session whose link is no longer the chosen one is shut down even in mid-transfer; a new
    // connection then gets a client for the new link. CLOSING is left out, as the shutdown would
    // cut off a reply still being flushed.
    if (_link_type != ZVLINK_NONE && _link_type != current && _state != CLOSING) {
        WarnL << _session_tag << " 链路改变,触发重试" << _link_type << "!=" << current
              << " URL:" << _parser.url();
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown"));
    }
}

} // namespace ZVN
