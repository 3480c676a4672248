/*
 * Carries one HTTP exchange at a time over a QUIC stream and finds where each response ends.
 * startRequester clears the last exchange and connects; onConnect sends the head, then a body
 * piece that sendData had parked. onRecv relays the response: until the head is complete the bytes
 * also go through the splitter, which calls onRecvHeader and onRecvContent, and after that m_body
 * measures them directly. m_in_exchange is set from startRequester to the end or error, which
 * limits the completion callback to one call per exchange.
 */
#include "httpproxy/XquicProxyClientImp.h"

#include <cstdlib>
#include <cstring>

#include "Http/HttpRequestHead.h"
#include "Util/SpdLogStream.h"

namespace ZVN {

namespace {

bool listMatches(const std::vector<std::string> &entries, const std::string &url) {
    for (auto &entry : entries) {
        // An empty entry is skipped because find would report it at position 0 of every URL. Other
        // entries match anywhere in the URL, case included: "/video" hits "nas/video/1.mp4".
        if (entry.empty()) {
            continue;
        }
        bool hit = !url.empty() && url.find(entry) != std::string::npos;
        TraceL << entry << " =? " << url << " " << hit;
        if (hit) {
            return true;
        }
    }
    return false;
}

} // namespace

XquicProxyClientImp::XquicProxyClientImp(std::weak_ptr<ZVUDPConnection> connection, ZVLINKTYPE type,
                                         const std::string &tag, const std::string &host, bool,
                                         std::weak_ptr<ZVLinkStatisticsInterface>,
                                         std::weak_ptr<HttpProxyContext> context,
                                         const std::shared_ptr<toolkit::EventPoller> &poller)
    : XquicProxyClient(std::move(connection), poller, tag), m_tag(tag), m_host(host), m_link_type(type),
      m_context(std::move(context)) {}

std::shared_ptr<HttpProxyClientInterface>
XquicProxyClientImp::create(const std::weak_ptr<ZVUDPConnection> &connection, const std::string &tag,
                            const std::string &host, const std::weak_ptr<ZVLinkStatisticsInterface> &stats,
                            const std::weak_ptr<HttpProxyContext> &context,
                            const std::shared_ptr<toolkit::EventPoller> &poller) {
    return std::make_shared<XquicProxyClientImp>(connection, ZVLINK_P2P, tag, host, false, stats, context,
                                                 poller);
}

// The lists are tried from high to lowest and the first hit wins, so a URL in both the high and
// the low list gets ZV_STREAM_LEVEL_0. No hit gives the same level as the normal list.
ZV_STREAM_LEVEL XquicProxyClientImp::levelOf(const P2PAccessConfig &config, const std::string &fullUrl) {
    const auto &sdk = config.p2p_sdk_config;
    if (listMatches(sdk.high_level, fullUrl)) {
        return ZV_STREAM_LEVEL_0;
    }
    if (listMatches(sdk.normal_level, fullUrl)) {
        return ZV_STREAM_LEVEL_2;
    }
    if (listMatches(sdk.low_level, fullUrl)) {
        return ZV_STREAM_LEVEL_3;
    }
    if (listMatches(sdk.lowest_level, fullUrl)) {
        return ZV_STREAM_LEVEL_4;
    }
    return ZV_STREAM_LEVEL_2;
}

void XquicProxyClientImp::startRequester(const p2sp::Parser &request, const ProxyParam &param) {
    m_on_header = param.onResponseHeader;
    m_on_body = param.onResponseBody;
    m_on_buffer = param.onResponseBuffer;
    m_on_error = param.onResponseCompleted;
    m_on_connect = param.onConnect;
    m_on_write_able = param.onWriteAble;

    m_head_received = false;
    m_connected = false;
    m_pending_body.reset();
    HttpProxyRequestSplitter::reset();
    m_response.clear();
    m_content_length = -1;
    m_body.start(HttpBodyTracker::UNTIL_CLOSE);
    // Set before startConnect, because onError reports a failure only while this is true.
    m_in_exchange = true;

    m_request_headers = request.getHeader();
    m_full_url = request.fullUrl();
    m_path = request.url();
    m_method = request.method();

    ZV_STREAM_LEVEL level = ZV_STREAM_LEVEL_2;
    if (auto context = m_context.lock()) {
        P2PAccessConfig config;
        {
            // Copied out so that the matching and its trace output run without holding the
            // context's mutex.
            std::lock_guard<std::mutex> lock(context->context_mutex);
            config = context->access_config;
        }
        level = levelOf(config, m_full_url);
    }
    WarnL << m_tag << " Level:" << static_cast<int>(level) << " onConnect " << m_full_url;
    startConnect(level);
}

void XquicProxyClientImp::onConnect(const toolkit::SockException &ex) {
    // m_connected is still false during this callback, so a body piece sent from inside it is
    // parked and follows the head instead of going ahead of it.
    if (m_on_connect) {
        m_on_connect(ex);
    }
    m_connected = true;
    std::string head = p2sp::buildRequestHead(m_method, m_full_url, m_request_headers);
    auto buffer = toolkit::BufferRaw::create();
    buffer->assign(head.data(), head.size());
    send(buffer);
    if (m_pending_body) {
        auto pending = std::move(m_pending_body);
        m_pending_body.reset();
        send(pending);
    }
    if (m_on_write_able) {
        m_on_write_able(true);
    }
}

int64_t XquicProxyClientImp::sendData(const char *data, int64_t len) {
    // A length of 0 is an empty piece: the bytes are not a text to measure.
    if (len <= 0 || !data) {
        return 0;
    }
    auto buffer = toolkit::BufferRaw::create();
    buffer->assign(data, static_cast<size_t>(len));
    if (m_connected) {
        return send(buffer);
    }
    // One piece is held until the stream connects. Passing false asks the caller to pause;
    // onConnect passes true once the piece has been sent.
    m_pending_body = buffer;
    if (m_on_write_able) {
        m_on_write_able(false);
    }
    return len;
}

void XquicProxyClientImp::onRecv(const std::shared_ptr<toolkit::Buffer> &buffer) {
    // Bytes between exchanges belong to no request. The stream is shut down so that they are not
    // taken for the head of the next response.
    if (!m_in_exchange) {
        WarnL << m_tag << " " << buffer->size() << " bytes after the response end dropped";
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "data after response"));
        return;
    }
    size_t relay = buffer->size();
    if (!m_head_received) {
        // The head and the bytes after it in this buffer reach onRecvHeader
        // and onRecvContent, which find where the body ends.
        m_relay_limit = buffer->size();
        // onRecvContent lowers m_relay_limit by what lies behind the body. With 500 bytes made up
        // of a 200-byte head, a body of Content-Length 250 and 50 bytes more, it gets 300, uses
        // 250 and leaves a limit of 450. An incomplete head leaves the limit alone, so its pieces
        // are relayed as they come.
        m_in_first = true;
        if (!input(buffer->data(), buffer->size())) {
            WarnL << m_tag << " response header parsing failed";
        }
        m_in_first = false;
        relay = m_relay_limit;
    } else {
        relay = m_body.consume(buffer->data(), buffer->size());
    }
    // A buffer relayed whole is passed on as it is; a cut one goes out as pointer and length, or
    // as a copy when only m_on_buffer is set.
    if (relay == buffer->size() && m_on_buffer) {
        m_on_buffer(buffer);
    } else if (m_on_body && relay > 0) {
        m_on_body(buffer->data(), relay);
    } else if (m_on_buffer && relay > 0) {
        auto part = toolkit::BufferRaw::create();
        part->assign(buffer->data(), relay);
        m_on_buffer(part);
    }
    // This comes after the relaying, since the end callback may start the next request, which
    // resets m_body and m_head_received.
    if (m_head_received && m_body.done()) {
        responseEnded();
        if (relay < buffer->size()) {
            WarnL << m_tag << " " << buffer->size() - relay << " bytes after the response end dropped";
            shutdown(toolkit::SockException(toolkit::Err_shutdown, "data after response"));
        }
    }
}

int64_t XquicProxyClientImp::onRecvHeader(const char *head, size_t len) {
    if (!m_response.parse(head, len)) {
        WarnL << m_tag << " response header parsing failed: " << m_response.error();
        // Relayed as it is; its end is the stream's.
        m_head_received = true;
        return -1;
    }
    PrintI("%s xuqic-session %s ==> %d", m_tag.c_str(), m_full_url.c_str(), static_cast<int>(len));
    const std::string &length = m_response["Content-Length"];
    m_content_length = length.empty() ? -1 : std::strtoll(length.c_str(), nullptr, 10);
    bool chunked = m_response["Transfer-Encoding"] == "chunked";
    if (chunked) {
        m_content_length = -1;
    }
    int status = std::atoi(m_response.status().c_str());
    // m_head_received stays false here, so onRecv keeps feeding the splitter: with a 100 followed
    // by a 200, both heads are relayed and the 200 decides the body. A 101 counts as the final
    // answer.
    if (status >= 100 && status < 200 && status != 101) {
        // An interim answer: the real head follows.
        return 0;
    }
    m_head_received = true;
    // The order matters: the answer to a HEAD request may state Content-Length 5000 yet ends right
    // behind its head, and waiting for those bytes would hold up the session.
    if (m_method == "HEAD" || status == 204 || status == 304) {
        m_body.start(HttpBodyTracker::NONE);
    } else if (chunked) {
        m_body.start(HttpBodyTracker::CHUNKED);
    } else if (m_content_length >= 0 && status != 101) {
        m_body.start(HttpBodyTracker::LENGTH, static_cast<uint64_t>(m_content_length));
    } else {
        m_body.start(HttpBodyTracker::UNTIL_CLOSE);
    }
    // Everything after the head goes to onRecvContent.
    return -1;
}

void XquicProxyClientImp::onRecvContent(const char *data, size_t len) {
    if (!m_in_first) {
        return;
    }
    // data lies in the buffer being read: relay up to the body's end.
    size_t used = m_body.consume(data, len);
    m_relay_limit -= len - used;
}

void XquicProxyClientImp::responseEnded() {
    if (!m_in_exchange) {
        return;
    }
    // Cleared before the callback: a request started inside it sets the flag again, and clearing
    // it afterwards would undo that.
    m_in_exchange = false;
    if (m_on_error) {
        m_on_error(toolkit::SockException(toolkit::Err_success, "response end"));
    }
}

void XquicProxyClientImp::onError(const toolkit::SockException &ex) {
    // An error after the response end is only logged, because the completion callback has already
    // run for that exchange.
    bool reported = m_in_exchange;
    m_in_exchange = false;
    if (reported && m_on_error) {
        m_on_error(ex);
    }
    WarnL << m_tag << " errcode" << ex.getErrCode() << " msg:" << ex.what();
}

void XquicProxyClientImp::onWriteAble(bool writable) {
    if (m_on_write_able) {
        m_on_write_able(writable);
    }
}

} // namespace ZVN
