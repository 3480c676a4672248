/*
 * Carries one request at a time to the link host and follows the response far enough to know where
 * it ends. sendRequest clears what the last exchange left, then connects or goes straight to
 * writing the head on a kept connection. Received bytes run from onRecv into processResponse,
 * where the splitter cuts out heads for handleHead and the body tracker measures what follows.
 * _in_exchange guards the completion callback against a second call for the same request, and
 * _reusable tells whether the connection may carry the next one.
 */
#include "httpproxy/HttpProxyClient.h"

#include <cstdlib>

#include "Http/HttpRequestHead.h"
#include "Http/Parser.h"
#include "Util/SpdLogStream.h"
#include "httpproxy/HttpProxyHead.h"

namespace ZVN {

// The splitter may hold 128 KiB, twice the head limit, so that an oversized head is still there to
// be measured when processResponse compares it with the limit.
HttpProxyClient::HttpProxyClient(ZVLINKTYPE type, const std::string &sessionTag, const std::string &linkHost,
                                 bool useSsl, std::weak_ptr<HttpProxyContext> context,
                                 const std::shared_ptr<toolkit::EventPoller> &poller)
    : TcpClient(poller), _context(std::move(context)), _session_tag(sessionTag), _link_host(linkHost),
      _use_ssl(useSsl), _link_type(type) {
    // The session checks the held head against kMaxResponseHead itself.
    setMaxCacheSize(kMaxResponseHead * 2);
}

// The comparison is exact and case-sensitive: PUT, HEAD or a lower-case "get" all count as
// HTTP_OTHER.
ZVLinkStatisticsInterface::HTTPTYPE HttpProxyClient::getMethodType() const {
    if (_method == "POST") {
        return ZVLinkStatisticsInterface::HTTP_POST;
    }
    if (_method == "GET") {
        return ZVLinkStatisticsInterface::HTTP_GET;
    }
    return ZVLinkStatisticsInterface::HTTP_OTHER;
}

// Forgets the request and the response but leaves _in_exchange and _reusable alone, so a kept
// connection survives it.
void HttpProxyClient::clear() {
    _method.clear();
    _request_headers.clear();
    _url.clear();
    _parser.clear();
    clearResponse();
}

// A _response_len of 0 here means that no head has been read yet; handleHead sets -1 when a head
// gives no usable length.
void HttpProxyClient::clearResponse() {
    _header_intercept = false;
    _header_recved = false;
    _response_len = 0;
}

// The request must not be this client's own _parser, because clear() empties that before the
// request is read.
void HttpProxyClient::sendRequest(const p2sp::Parser &request) {
    clear();
    reset();
    _resp_state = WAIT_HEAD;
    _end_pending = false;
    _after_head.clear();
    _head_sent = false;
    _response_head_seen = false;

    std::string host;
    uint16_t port = _use_ssl ? 443 : 80;
    try {
        p2sp::splitUrl(_link_host, host, port);
    } catch (const std::exception &ex) {
        WarnL << _session_tag << " bad link host " << _link_host << ": " << ex.what();
        std::weak_ptr<HttpProxyClient> weak_self =
            std::static_pointer_cast<HttpProxyClient>(shared_from_this());
        // failExchange does nothing outside an exchange, so the flag has to be set although
        // nothing was sent. The failure is queued on the poller, so the caller's completion
        // callback does not run while sendRequest is still on the stack, and the weak pointer lets
        // the client go away before the task runs.
        _in_exchange = true;
        getPoller()->async(
            [weak_self]() {
                if (auto self = weak_self.lock()) {
                    self->failExchange(toolkit::SockException(toolkit::Err_other, "invalid link host"));
                }
            },
            false);
        return;
    }

    _request_headers = request.getHeader();
    _path = request.url();
    _method = request.method();
    const auto &len = request["Content-Length"];
    _request_len = len.empty() ? 0 : strtoll(len.c_str(), nullptr, 10);
    _upgrade_requested = hasConnectionToken(_request_headers, "upgrade");
    _request_headers.emplace_force("Zv-SDK-Agent", "zvlinkAgent");
    _url = std::string(_use_ssl ? "https://" : "http://") + _link_host + request.url();
    if (!request.params().empty()) {
        _url += "?" + request.params();
    }
    ++_request_count;
    _in_exchange = true;

    auto sock = getSock();
    // No connect event will come for a socket that is already up, so the connect step is called
    // directly and the head is written before sendRequest returns.
    if (_reusable && sock && alive()) {
        InfoL << "http-session reonConnect " << _session_tag << " " << _request_count << " " << _link_host
              << _path << " " << sock->getSendTotalBytes();
        onConnectReused();
        return;
    }
    _reusable = false;
    PrintI("http-session onConnect %s %s", _session_tag, _link_host + _path);
    // The division is between integers, so the timeout is cut to whole seconds: 6000 ms gives 6 s.
    startConnect(host, port, static_cast<float>(_connect_timeout_ms / 1000));
}

void HttpProxyClient::onConnect(const toolkit::SockException &ex) {
    if (ex) {
        failExchange(ex);
        return;
    }
    // Assumed until proven otherwise: handleHead takes it back when the response's framing or
    // Connection header rules out another request.
    _reusable = true;
    auto head = p2sp::buildRequestHead(_method, _url, _request_headers);
    send(head);
    _head_sent = true;
}

void HttpProxyClient::failExchange(const toolkit::SockException &ex) {
    if (!_in_exchange) {
        return;
    }
    // Cleared before the callback, because the callback may start the next request, which sets it
    // again. It also makes a later error on the same socket count as idle.
    _in_exchange = false;
    _reusable = false;
    onResponseCompleted(ex);
}

void HttpProxyClient::onError(const toolkit::SockException &ex) {
    _reusable = false;
    if (!_in_exchange) {
        // A kept connection closed by the NAS while idle.
        DebugL << _session_tag << " idle upstream connection ended: " << ex.what();
        return;
    }
    failExchange(ex);
}

void HttpProxyClient::onRecv(const toolkit::Buffer::Ptr &buf) {
    // Bytes outside an exchange belong to no request. Were the connection kept, they would be read
    // as the start of the next response.
    if (!_in_exchange) {
        WarnL << _session_tag << " " << buf->size() << " bytes after the response end dropped";
        _reusable = false;
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "data after response"));
        return;
    }
    processResponse(buf->data(), buf->size(), &buf);
    // Completion waits until processResponse has returned, and is skipped if the exchange failed
    // meanwhile. _in_exchange goes down before shutdown, so that the resulting socket error is not
    // reported as a second completion.
    if (_end_pending && _in_exchange) {
        _end_pending = false;
        _in_exchange = false;
        if (!_reusable) {
            shutdown(toolkit::SockException(toolkit::Err_shutdown, "connection not kept"));
        }
        onResponseCompleted(toolkit::SockException(toolkit::Err_success, "response end"));
    }
}

// Runs the received bytes through the response states until they are used up or the exchange ends.
// whole is the received buffer itself, passed on without a copy when all of it is body; it is null
// when the bytes live elsewhere.
void HttpProxyClient::processResponse(const char *data, size_t len, const toolkit::Buffer::Ptr *whole) {
    std::string storage;
    while (len > 0 && _in_exchange && !_end_pending) {
        switch (_resp_state) {
        case RAW:
            if (whole) {
                onResponseBody(*whole);
            } else {
                onResponseBody(data, len);
            }
            return;
        case BODY: {
            // With 6 body bytes outstanding, a buffer of exactly 6 is handed on whole, while one
            // of 8 gives n = 6 and only those 6 are relayed. What was consumed goes out before the
            // framing check, so the client gets the part that precedes an error.
            size_t n = _resp_body.consume(data, len);
            if (n > 0) {
                if (whole && n == len) {
                    onResponseBody(*whole);
                } else {
                    onResponseBody(data, n);
                }
            }
            if (_resp_body.failed()) {
                WarnL << _session_tag << " malformed response body framing " << _path;
                failExchange(toolkit::SockException(toolkit::Err_other, "malformed response framing"));
                return;
            }
            data += n;
            len -= n;
            if (_resp_body.done()) {
                messageEnd();
            }
            continue;
        }
        case DONE:
            WarnL << _session_tag << " " << len << " bytes after the response end dropped";
            _reusable = false;
            return;
        case WAIT_HEAD: {
            _got_head = false;
            _after_head.clear();
            if (!input(data, len)) {
                WarnL << "response header parsing failed"
                      << " _header_intercept: " << _header_intercept << " _header_recved: " << _header_recved
                      << " [" << logDump(data, len) << "]";
            }
            if (!_got_head) {
                // Reached while the head is still incomplete. The limit has to be tested on what
                // the splitter holds, since a head that never ends would not get to handleHead.
                if (cachedSize() > kMaxResponseHead) {
                    WarnL << _session_tag << " response head over " << kMaxResponseHead << " bytes " << _path;
                    reset();
                    failExchange(toolkit::SockException(toolkit::Err_other, "response head too large"));
                }
                return;
            }
            reset();
            // What followed the head was collected in _after_head and becomes the new input. whole
            // must be dropped here, as sending the original buffer would repeat the head.
            storage.swap(_after_head);
            data = storage.data();
            len = storage.size();
            whole = nullptr;
            continue;
        }
        }
    }
}

// Setting _got_head is how processResponse tells a finished head from one still being collected.
int64_t HttpProxyClient::onRecvHeader(const char *head, size_t len) {
    _got_head = true;
    handleHead(head, len);
    // The rest of the bytes come back to processResponse.
    return -1;
}

void HttpProxyClient::onRecvContent(const char *data, size_t len) {
    _after_head.append(data, len);
}

void HttpProxyClient::handleHead(const char *head, size_t len) {
    _header_recved = true;
    // A head that arrives complete was not measured by the check in processResponse, so the limit
    // is applied again.
    if (len > kMaxResponseHead) {
        WarnL << _session_tag << " response head over " << kMaxResponseHead << " bytes " << _path;
        failExchange(toolkit::SockException(toolkit::Err_other, "response head too large"));
        return;
    }
    if (!_parser.parse(head, len)) {
        WarnL << "_parser respone error [" << logDump(head, len) << "] " << len;
        // Relayed as received; with no framing known it ends with the connection.
        onResponseBody(head, len);
        _reusable = false;
        _resp_body.start(HttpBodyTracker::UNTIL_CLOSE);
        _resp_state = BODY;
        return;
    }
    PrintI("%s http-session %s response dataLen: %d", _session_tag, _path, len);
    const std::string &status = _parser.status();
    const int code = atoi(status.c_str());
    auto &headers = _parser.getHeader();
    const auto &content_len = _parser["Content-Length"];
    auto codings = p2sp::transferCodings(headers);
    // -1 stands for an unknown length. Transfer codings override Content-Length, so a chunked
    // response is -1 even when it also names a length.
    _response_len = content_len.empty() ? -1 : strtoll(content_len.c_str(), nullptr, 10);
    if (!codings.empty()) {
        _response_len = -1;
    }

    // The state stays WAIT_HEAD, so the loop goes on to the next head. If a 100 and a 200 arrive
    // in one buffer, both are handled in the same processResponse call.
    if (code >= 100 && code < 200 && code != 101) {
        // Interim: relayed, and the final head is still to come.
        onResponseBody(head, len);
        return;
    }
    if (code == 101) {
        onResponseBody(head, len);
        // After a 101 there is no framing left to find an end by: everything is relayed until the
        // connection closes, which is what completes the exchange.
        _reusable = false;
        _resp_state = RAW;
        _response_head_seen = true;
        if (!_upgrade_requested) {
            WarnL << _session_tag << " 101 without an upgrade request " << _path;
        }
        return;
    }

    // Just this status with a Location is handed up for rebuilding; a 301 or 307 is relayed as
    // received.
    if (status == "302" && !_parser["Location"].empty()) {
        _header_intercept = true;
        onResponseHeader(status, headers);
    } else {
        onResponseBody(head, len);
    }

    HttpBodyTracker::Mode mode;
    // The order matters. These responses have no body even if they carry a Content-Length, and
    // waiting for one would hang the exchange. Next come the codings: "gzip, chunked" ends with
    // its last chunk, but a list that ends in anything else runs until the connection closes.
    if (_method == "HEAD" || code == 204 || code == 304) {
        mode = HttpBodyTracker::NONE;
    } else if (!codings.empty()) {
        mode = codings.back() == "chunked" ? HttpBodyTracker::CHUNKED : HttpBodyTracker::UNTIL_CLOSE;
    } else if (!content_len.empty()) {
        mode = HttpBodyTracker::LENGTH;
    } else {
        mode = HttpBodyTracker::UNTIL_CLOSE;
    }
    // A response head keeps its protocol where a request keeps its method.
    const bool http10 = _parser.method() == "HTTP/1.0";
    // An HTTP/1.0 response with Content-Length 5 and no keep-alive still ends after 5 bytes, but
    // onRecv then shuts the connection down.
    if (mode == HttpBodyTracker::UNTIL_CLOSE || hasConnectionToken(headers, "close") ||
        (http10 && !hasConnectionToken(headers, "keep-alive"))) {
        _reusable = false;
    }
    _resp_body.start(mode, _response_len > 0 ? static_cast<uint64_t>(_response_len) : 0);
    _resp_state = BODY;
    _response_head_seen = true;
    // A response without a body ends with its head; no further bytes would come to trigger the
    // end.
    if (_resp_body.done()) {
        messageEnd();
    }
}

// Only marks the end. onRecv reports it later, because the callback may start a new request and
// reset the state that the processResponse loop is still using.
void HttpProxyClient::messageEnd() {
    _resp_state = DONE;
    _end_pending = true;
}

} // namespace ZVN
