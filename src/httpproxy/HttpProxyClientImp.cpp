/*
 * Joins the forwarding client to the session's callbacks and regulates how fast request body bytes
 * are taken. startRequester stores the callbacks and zeroes the counters before sending; body
 * bytes given to sendData wait in _pending until onConnectStep has written the head. The gap
 * between bytes queued on the socket and bytes reported as sent drives onWriteAble, which stops
 * and restarts the session. The same totals feed the link statistics in onManager.
 */
#include "httpproxy/HttpProxyClientImp.h"

#include "Util/SpdLogStream.h"
#include "httpproxy/HttpProxyHead.h"

namespace ZVN {

HttpProxyClientImp::HttpProxyClientImp(ZVLINKTYPE type, const std::string &sessionTag,
                                       const std::string &linkHost, bool useSsl,
                                       std::weak_ptr<ZVLinkStatisticsInterface> linkStats,
                                       std::weak_ptr<HttpProxyContext> context,
                                       const std::shared_ptr<toolkit::EventPoller> &poller)
    : TcpClientWithSSL<HttpProxyClient>(type, sessionTag, linkHost, useSsl, std::move(context), poller),
      _link_stats(std::move(linkStats)) {}

// Replaces the callbacks and all state kept per request, so it must not be called while an earlier
// request is still running.
void HttpProxyClientImp::startRequester(const p2sp::Parser &request, const ProxyParam &param) {
    _on_connect = param.onConnect;
    _on_response_header = param.onResponseHeader;
    _on_response_body = param.onResponseBody;
    _on_response_buffer = param.onResponseBuffer;
    _on_response_completed = param.onResponseCompleted;
    _on_write_able = param.onWriteAble;

    _recv_total = _send_total = _recv_reported = _send_reported = 0;
    _send_buffer_size = 0;
    // Also reset for a kept connection: until onConnectStep runs, body bytes have to queue behind
    // the new head.
    _connected = false;
    _white_listed = false;
    _long_request = false;
    _pending.clear();
    // The socket's counter restarts together with _send_total, because getSendQueueSize subtracts
    // one from the other.
    if (auto sock = getSock()) {
        sock->resetSendTotalBytes();
    }
    const std::string &path = request.url();
    // These requests are left out of the statistics in onManager, whatever their size.
    _long_request = path.find("getAllMigrationProgress") != std::string::npos ||
                    path.find("getRootFolders") != std::string::npos ||
                    hasConnectionToken(request.getHeader(), "upgrade");
    // Without a context the path is not white-listed, so onManager reports nothing for this
    // request.
    if (auto context = _context.lock()) {
        auto param_now = context->getLinkParam();
        _file_min_size = param_now.file_min_size;
        for (auto &entry : param_now.path_white_list) {
            // An entry matches anywhere in the path. Empty entries are skipped because an empty
            // string is found in every path and would white-list them all.
            if (!entry.empty() && path.find(entry) != std::string::npos) {
                _white_listed = true;
                break;
            }
        }
    }
    sendRequest(request);
}

void HttpProxyClientImp::installSendResult() {
    auto sock = getSock();
    // A kept connection still has its handler, so it is installed only when the socket differs
    // from the last one.
    if (!sock || sock.get() == _result_sock) {
        return;
    }
    _result_sock = sock.get();
    // The socket holds this handler and the client holds the socket; a strong pointer would keep
    // both alive forever.
    std::weak_ptr<HttpProxyClientImp> weak_self =
        std::static_pointer_cast<HttpProxyClientImp>(shared_from_this());
    sock->setOnSendResult([weak_self](const toolkit::Buffer::Ptr &buf, bool sent) {
        auto self = weak_self.lock();
        if (!self) {
            return;
        }
        if (sent) {
            self->_send_total += buf->size();
            // Resuming at half the stop mark keeps the session from being switched on and off with
            // every buffer. After a stop at 20000 queued bytes, a result that leaves 9000 changes
            // nothing, and one that leaves 8000 resumes.
            if (self->getSendQueueSize() < kResumeQueue && !self->tlsBacklogged() && self->_on_write_able) {
                self->_on_write_able(true);
            }
            TraceL << "send Result: " << buf->size() << " success " << self->_session_tag << " | "
                   << self->getSendQueueSize() << " " << static_cast<const void *>(buf.get());
        } else {
            WarnL << "send Result: " << buf->size() << " failure " << self->_session_tag << " | "
                  << self->getSendQueueSize() << " " << static_cast<const void *>(buf.get());
        }
    });
}

// Tested in addition to getSendQueueSize, which sees only what the socket has counted.
bool HttpProxyClientImp::tlsBacklogged() {
    return public_get_sendCache() > 2;
}

void HttpProxyClientImp::onConnect(const toolkit::SockException &ex) {
    onConnectStep(ex, false);
}

void HttpProxyClientImp::onConnectReused() {
    onConnectStep(toolkit::SockException(), true);
}

// Shared by new and reused connections. On failure the session hears through onResponseCompleted
// first and then through onConnect with the same error.
void HttpProxyClientImp::onConnectStep(const toolkit::SockException &ex, bool reused) {
    if (reused) {
        // Once per request on a kept connection: kept out of the default
        // (warning) log, which would otherwise take a line per request.
        DebugL << "_send_buffer_size:" << _send_buffer_size << " session:" << _session_tag;
    } else {
        WarnL << "_send_buffer_size:" << _send_buffer_size << " session:" << _session_tag;
    }
    if (ex) {
        // Reports the failure to the session through onResponseCompleted.
        HttpProxyClient::onConnect(ex);
    } else {
        // Has to come before the first send, or the head's bytes would be missing from _send_total
        // and look queued for the whole request.
        installSendResult();
        // The TLS layer from the first connect is still in use on a kept connection, so only the
        // head is written.
        if (reused) {
            HttpProxyClient::onConnect(ex);
        } else if (_use_ssl) {
            // Makes the TLS layer (server name from the link host), then the head.
            TcpClientWithSSL<HttpProxyClient>::onConnect(ex);
        } else {
            setDoNotUseSSL();
            HttpProxyClient::onConnect(ex);
        }
        // From here on sendData writes directly. The waiting bytes follow at once, after the head
        // and in the order they were given.
        _connected = true;
        for (auto &buf : _pending) {
            _send_buffer_size += buf->size();
            send(buf);
        }
        _pending.clear();
    }
    // Copies: the session may start another request from these callbacks.
    auto on_connect = _on_connect;
    auto on_write_able = _on_write_able;
    if (on_connect) {
        on_connect(ex);
    }
    // Lifts the stop that sendData signalled while the bytes were being held in _pending.
    if (on_write_able) {
        on_write_able(true);
    }
}

// Copies the bytes, so the caller may reuse its memory on return. onWriteAble(false) is a request
// to pause, not a refusal: the bytes of that call are still queued or sent.
int64_t HttpProxyClientImp::sendData(const char *data, int64_t len) {
    if (len == 0) {
        len = static_cast<int64_t>(strlen(data));
    }
    auto buf = toolkit::BufferRaw::create();
    buf->assign(data, static_cast<size_t>(len));
    if (!_connected) {
        _pending.emplace_back(buf);
        if (_on_write_able) {
            _on_write_able(false);
        }
        return len;
    }
    // Measured before this buffer is added: with 16000 bytes queued, a chunk of 10000 passes
    // without a stop, and the next call signals it if the queue has not drained.
    if (getSendQueueSize() >= kStopQueue || tlsBacklogged()) {
        if (_on_write_able) {
            _on_write_able(false);
        }
    }
    _send_buffer_size += static_cast<uint64_t>(len);
    return send(std::move(buf));
}

// With 30000 bytes handed to the socket and 18000 reported sent, 12000 are queued. The comparison
// keeps the unsigned subtraction from wrapping into a huge queue that would stop the body.
uint64_t HttpProxyClientImp::getSendQueueSize() {
    auto sock = getSock();
    if (!sock) {
        return 0;
    }
    auto total = sock->getSendTotalBytes();
    return total > _send_total ? total - _send_total : 0;
}

// Without a socket the call has no effect and is not remembered for a later one.
void HttpProxyClientImp::enableRecv(bool enable) {
    if (auto sock = getSock()) {
        sock->enableRecv(enable);
    }
}

// Resumes without testing kResumeQueue or the TLS backlog, unlike the send result handler.
void HttpProxyClientImp::onFlush() {
    if (_on_write_able) {
        _on_write_able(true);
    }
}

void HttpProxyClientImp::onManager() {
    auto sock = getSock();
    TraceL << _session_tag << " client sock status:" << (alive() ? "live" : "die")
           << " busy:" << (isSocketBusy() ? "busy" : "idle")
           << " isEnableRecv: " << (sock && sock->getEnableRecv() ? "enable" : "disable")
           << " _send_total:" << _send_total << " _wait_send:" << (sock ? sock->getSendTotalBytes() : 0)
           << " _queue_size:" << getSendQueueSize() << " url: " << _link_host << _path;
    if (!_white_listed || _long_request) {
        return;
    }
    // An unknown response length (-1) counts as large, since the transfer may turn out to be of
    // any size.
    const bool large = (_request_len >= static_cast<int64_t>(_file_min_size)) ||
                       _response_len > static_cast<int64_t>(_file_min_size) || _response_len == -1;
    if (!large) {
        return;
    }
    if (_method == "POST" && _head_sent) {
        // Reports what was added since the last report: a total of 500000 after 300000 gives
        // 200000. A pass without progress reports 1 instead of 0.
        uint64_t delta = _send_total - _send_reported;
        _send_reported = _send_total;
        if (auto stats = _link_stats.lock()) {
            stats->addStatistics(ZVLinkStatisticsInterface::HTTP_POST, delta ? delta : 1);
        }
        WarnL << _session_tag << " sendCount: " << delta << " " << _response_len << " " << _link_host
              << _path;
    } else if (_method == "GET" && _response_head_seen) {
        // _recv_total includes the response heads that were relayed as bytes, not just the body.
        uint64_t delta = _recv_total - _recv_reported;
        _recv_reported = _recv_total;
        if (auto stats = _link_stats.lock()) {
            stats->addStatistics(ZVLinkStatisticsInterface::HTTP_GET, delta ? delta : 1);
        }
        WarnL << _session_tag << " recvCount:" << delta << " len:" << _response_len << " url:" << _link_host
              << _path;
    }
}

void HttpProxyClientImp::onResponseHeader(const std::string &status, p2sp::StrCaseMap &headers) {
    if (_on_response_header) {
        _on_response_header(status, headers);
    }
}

void HttpProxyClientImp::onResponseBody(const std::shared_ptr<toolkit::Buffer> &buf) {
    if (_on_response_buffer) {
        // Counted only on this path, because the fallback below counts the bytes itself.
        _recv_total += buf->size();
        _on_response_buffer(buf);
        return;
    }
    onResponseBody(buf->data(), buf->size());
}

void HttpProxyClientImp::onResponseBody(const char *data, size_t len) {
    _recv_total += len;
    if (_on_response_body) {
        _on_response_body(data, len);
    }
}

void HttpProxyClientImp::onResponseCompleted(const toolkit::SockException &ex) {
    // Called through a copy, as the callback may start another request and so replace the member
    // while it is running.
    auto cb = _on_response_completed;
    if (cb) {
        cb(ex);
    }
    if (ex.getErrCode() != toolkit::Err_success) {
        WarnL << "Response Error " << ex.what() << " Errcode: " << ex.getErrCode() << " " << _session_tag
              << " " << _link_host << _path << " recv_total: " << _recv_total
              << " send_total: " << _send_total;
    }
}

} // namespace ZVN
