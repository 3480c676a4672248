/*
 * Runs one signalling connection and turns its traffic into notify calls. init builds the
 * transport and start connects it; received text passes through onRecv, dispatch and deliver to
 * the owner, while sendSignaling wraps outgoing messages for the protocol in use. A failed
 * connect, or an error outside the two codes onError singles out, leads to reconnect, whose task
 * builds a new transport and starts it. The connected flag, the attempt count and the pending flag
 * tie these steps together.
 */
#include "p2p/signaling/P2PSignalingClient.h"

#include <json/reader.h>

#include "Http/WebSocketClient.h"
#include "Network/Buffer.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "p2p/signaling/SignalingMessage.h"

namespace p2sp {

namespace {

using ull = unsigned long long;
using PlainWebSocket = WebSocketClient<P2PTcpClient, WebSocketHeader::TEXT, false>;

constexpr float kConnectTimeoutSec = 5.0f;
constexpr uint64_t kFirstDelayMs = 2000;
constexpr uint64_t kMaxDelayMs = 30000;
// One more than the largest jitter: the remainder of a division by 4001 lies in 0 to 4000.
constexpr uint64_t kJitterSpan = 4001;

} // namespace

P2PSignalingClient::P2PSignalingClient(const toolkit::EventPoller::Ptr &poller)
    : m_poller(poller), m_time(pollerTimeSource(poller)) {}

P2PSignalingClient::~P2PSignalingClient() {
    if (m_reconnect_task) {
        m_reconnect_task->cancel();
    }
    // No shared owner is left at this point, so the weak references in the transport's callbacks
    // no longer lock and the shutdown cannot call back into this object.
    destroy();
}

// Doubles the first delay once per attempt after the first. Attempt 3 with jitter 1500 goes 2000,
// 4000, 8000 and returns 9500; attempt 5 would reach 32000, is cut to 30000 and returns that
// without jitter. The return inside the loop ends it early however large the attempt count has
// grown.
uint64_t P2PSignalingClient::reconnectDelay(uint64_t attempt, uint64_t jitter) {
    uint64_t delay = kFirstDelayMs;
    for (uint64_t i = 1; i < attempt; ++i) {
        if (delay >= kMaxDelayMs) {
            return kMaxDelayMs;
        }
        delay = std::min(2 * delay, kMaxDelayMs);
    }
    if (delay >= kMaxDelayMs) {
        return kMaxDelayMs;
    }
    return std::min(delay + jitter, kMaxDelayMs);
}

void P2PSignalingClient::report(const ReportData &data) {
    if (m_connected && m_gateway) {
        m_gateway->report(data);
    }
}

bool P2PSignalingClient::init(const P2PLogicConfig &config, bool accessConfigKnown,
                              std::weak_ptr<P2PSignalingNotify> notify) {
    m_config = config;
    m_access_known = accessConfigKnown;
    m_notify = std::move(notify);
    createTransport();
    return true;
}

void P2PSignalingClient::createTransport() {
    // Cleared first so that a non-null m_gateway after this method means the gateway is the
    // current transport; other methods choose their path by it.
    m_gateway.reset();
    if (m_config.signaling_protocol == P2P_SIGNALING_WEBSOCKET) {
        m_transport = std::make_shared<PlainWebSocket>(m_poller);
    } else if (m_config.signaling_protocol == P2P_SIGNALING_GATEWAY && m_gateway_factory &&
               (m_gateway = m_gateway_factory(m_poller, m_config.https))) {
        // Reached only when the factory returned an object, because the condition assigns
        // m_gateway last. A null result falls to the else branch and leaves no transport.
        m_gateway->init(m_config, m_access_known);
        m_transport = m_gateway;
    } else {
        m_transport.reset();
        return;
    }
    // The client owns the transport and the transport owns these callbacks, so a strong capture
    // would keep both alive forever. shared_from_this also requires that the client is already
    // held by a shared_ptr when init runs.
    std::weak_ptr<P2PSignalingClient> weak_self = shared_from_this();
    m_transport->setConnectCallback([weak_self](const toolkit::SockException &ex) {
        if (auto self = weak_self.lock()) {
            self->onConnect(ex);
        }
    });
    m_transport->setRecvCallback([weak_self](const toolkit::Buffer::Ptr &buf) {
        if (auto self = weak_self.lock()) {
            self->onRecv(buf);
        }
    });
    m_transport->setErrorCallback([weak_self](const toolkit::SockException &ex) {
        if (auto self = weak_self.lock()) {
            self->onError(ex);
        }
    });
}

bool P2PSignalingClient::start() {
    if (!m_transport) {
        return false;
    }
    // Kept only for the elapsed time logged on a successful connect.
    m_connect_start = m_time->now();
    if (m_gateway) {
        m_gateway->start();
        return false;
    }
    m_transport->startConnect(m_config.signaling_host, m_config.signaling_port, kConnectTimeoutSec, 0);
    PrintI("Start signaling connect, server:%s, port:%hu", m_config.signaling_host, m_config.signaling_port);
    return true;
}

void P2PSignalingClient::onConnect(const toolkit::SockException &ex) {
    if (ex) {
        m_connected = false;
        PrintE("  信令连接失败, protocol:%d, network error:%d %s  ", m_config.signaling_protocol,
               static_cast<int>(ex.getErrCode()), ex.what());
        // An error already reported for this failure (a reconnect is
        // pending) is not reported twice.
        if (!reconnect()) {
            return;
        }
        if (auto notify = m_notify.lock()) {
            notify->onSignalingEvent(P2P_EVENT_SIGNALING_ERROR,
                                     std::string("Signaling connect failed, reason:") + ex.what());
        }
        return;
    }
    // The next loss counts as attempt 1 again and waits 2000 ms plus jitter.
    m_attempts = 0;
    m_connected = true;
    m_reconnect_pending = false;
    PrintI("  信令连接成功, time:%llu protocol:%d   ", static_cast<ull>(m_time->now() - m_connect_start),
           m_config.signaling_protocol);
    if (m_config.signaling_protocol == P2P_SIGNALING_WEBSOCKET) {
        // The WebSocket takes frames only once its connect event has
        // returned: the registration goes right after it.
        std::weak_ptr<P2PSignalingClient> weak_self = shared_from_this();
        std::weak_ptr<P2PTcpClient> weak_transport = m_transport;
        // The final false stops the poller from running the task at once when already on its own
        // thread, which would send inside the connect event.
        m_poller->async(
            [weak_self, weak_transport]() {
                auto self = weak_self.lock();
                // A reconnect may have replaced the transport before the task runs; the comparison
                // keeps a registration queued for the old connection off the new one.
                if (self && self->m_connected && self->m_transport == weak_transport.lock()) {
                    self->sendText(writeCompact(buildRegister(self->m_config.local_id)));
                }
            },
            false);
    }
}

// Codes 10300 and 10200 return before the reconnect and leave the connected flag untouched; the
// first is passed on as a refusal, the second is only logged. Any other error counts as a lost
// connection and is reported only if this call armed the reconnect.
void P2PSignalingClient::onError(const toolkit::SockException &ex) {
    PrintE("Signaling error, reason:%s", ex.what());
    switch (ex.getCustomCode()) {
    case 10300:
        if (auto notify = m_notify.lock()) {
            notify->onSignalingEvent(P2P_EVENT_REFUSED, ex.what());
        }
        return;
    case 10200:
        return;
    default:
        break;
    }
    m_connected = false;
    if (!reconnect()) {
        return;
    }
    if (auto notify = m_notify.lock()) {
        notify->onSignalingEvent(P2P_EVENT_SIGNALING_ERROR,
                                 std::string("Signaling request error, reason:") + ex.what());
    }
}

bool P2PSignalingClient::reconnect() {
    m_connected = false;
    if (m_reconnect_pending) {
        return false;
    }
    ++m_attempts;
    // The clock serves as the jitter source: a reading of 10000 gives 10000 % 4001 = 1998, so
    // attempt 1 waits 3998 ms.
    uint64_t delay = reconnectDelay(m_attempts, m_time->now() % kJitterSpan);
    m_reconnect_pending = true;
    std::weak_ptr<P2PSignalingClient> weak_self = shared_from_this();
    m_reconnect_task = m_time->doDelayTask(delay, [weak_self, delay]() -> uint64_t {
        auto self = weak_self.lock();
        if (!self) {
            return 0;
        }
        PrintI("Signaling start reconnect(%llu, delay_ms:%llu), protocol:%d",
               static_cast<ull>(self->m_attempts), static_cast<ull>(delay),
               self->m_config.signaling_protocol);
        // Cleared before start, so that a failure of the new connection can arm the next attempt;
        // with the flag still set, reconnect would return false and the retries would stop.
        self->m_reconnect_pending = false;
        self->m_reconnect_task.reset();
        self->createTransport();
        self->start();
        // A delay task that returns 0 is not repeated; the next attempt is armed by the next
        // failure.
        return 0;
    });
    return true;
}

void P2PSignalingClient::sendSignaling(const P2PSignalingInfo &info) {
    Json::Value data;
    if (info.type == "get-nas-config-response") {
        data = buildNasConfigData(info);
    } else {
        // A plain WebSocket is in the clear: the session key stays home.
        bool withKey = m_config.signaling_protocol != P2P_SIGNALING_WEBSOCKET;
        data = buildSignalingData(info, m_config.enable_ipv6, withKey);
    }
    Json::Value envelope;
    std::string msgId;
    // The gateway builds its own envelope and may supply a message id, which has to go with the
    // text into onSend; other protocols use the common envelope and no id.
    if (m_gateway) {
        m_gateway->buildHeader(info, envelope, data, msgId);
    } else {
        envelope = buildEnvelope(info, data);
    }
    std::string text = writeCompact(envelope);
    PrintI("\n send signaling: %s", logForm(envelope));
    // Without a transport the message is logged and dropped; nothing is queued for a later
    // connection.
    if (text.empty() || !m_transport) {
        return;
    }
    if (m_gateway) {
        m_gateway->onSend(text, msgId);
        return;
    }
    sendText(text);
}

void P2PSignalingClient::sendText(const std::string &text) {
    if (m_transport) {
        // The qualified name selects SockSender's own overloads, which a send declared in a
        // derived class would otherwise hide.
        m_transport->SockSender::send(text);
    }
}

void P2PSignalingClient::onRecv(const toolkit::Buffer::Ptr &buf) {
    std::string text(buf->data(), buf->size());
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Arrays and bare values are rejected too, because the lookups by name below need an object.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errs) || !root.isObject()) {
        PrintE("Parse signaling error: %s", text);
        return;
    }
    // A missing key yields a null value here, so isString is tested before asString and such a
    // message falls through to the WebSocket case.
    const auto &kind = root["p2p_message_type"];
    if (kind.isString() && kind.asString() == "p2p_signaling") {
        PrintI("\n recv signaling: %s", logForm(root));
        if (m_config.signaling_protocol == P2P_SIGNALING_GATEWAY) {
            dispatch(root);
        }
        return;
    }
    if (kind.isString() && kind.asString() == "p2p_config") {
        // Only the gateway transport brings the access configuration.
        if (m_gateway) {
            if (auto notify = m_notify.lock()) {
                notify->onAccessConfig();
            }
        }
        return;
    }
    // On the WebSocket the signalling fields sit under "data", whereas a gateway message is
    // dispatched from its root.
    if (m_config.signaling_protocol == P2P_SIGNALING_WEBSOCKET && root.isMember("data")) {
        dispatch(root["data"]);
    }
}

// A message that fails to parse is logged and dropped, and one that arrives after the owner is
// gone is dropped silently. The locked pointer keeps the owner alive until deliver returns.
void P2PSignalingClient::dispatch(const Json::Value &data) {
    P2PSignalingInfo info;
    std::string why;
    if (!parseSignaling(data, info, why)) {
        PrintE("Parse signaling error: %s", why);
        return;
    }
    if (auto notify = m_notify.lock()) {
        deliver(info, *notify);
    }
}

// Matches the type string exactly and calls the handler synchronously on the caller's thread.
bool P2PSignalingClient::deliver(const P2PSignalingInfo &info, P2PSignalingNotify &notify) {
    if (info.type == "connect-peer") {
        notify.onConnectPeer(info);
    } else if (info.type == "connect-response") {
        notify.onConnectPeerResponse(info);
    } else if (info.type == "send-data-to-peer") {
        notify.onSendDataToPeer(info);
    } else if (info.type == "send-data-to-peer-response") {
        notify.onSendDataToPeerResponse(info);
    } else if (info.type == "send-data-to-multiple-peer") {
        notify.onSendDataToMultiplePeer(info);
    } else if (info.type == "send-data-to-multiple-peer-response") {
        notify.onSendDataToMultiplePeerResponse(info);
    } else if (info.type == "get-nas-config") {
        notify.onGetNasConfig(info);
    } else {
        PrintE("Unknown signaling type:%s", info.type);
        return false;
    }
    return true;
}

void P2PSignalingClient::destroy() {
    if (m_transport) {
        // Shutdown comes before the reset, while the transport is still held.
        m_transport->shutdown(toolkit::SockException(toolkit::Err_success, ""));
        m_transport.reset();
    }
}

} // namespace p2sp
