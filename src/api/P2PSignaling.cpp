/*
 * Carries P2P signalling between the logic layer and the gateway, by a route that depends on the
 * client type. After init, start asks the gateway centre for access; its answer triggers the
 * access-configuration request, unless that is already known, and the connection step. An app
 * sends each message through the forwarder and reads the answer, while a NAS exchanges sealed
 * WebSocket frames; both end in receive, which hands the inner payload up as compact JSON tagged
 * with "p2p_message_type". Callbacks from the API objects are posted to this object's poller,
 * where the shared ids and flags are used.
 */
#include "api/P2PSignaling.h"

#include <json/writer.h>

#include "Http/WebSocketClient.h"
#include "Network/Buffer.h"
#include "Util/SpdLogStream.h"
#include "api/ApiDataCenter.h"
#include "api/CloudJson.h"
#include "api/GatewayCenterConfig.h"
#include "p2p/UUIDv4.h"
#include "transport/client/ZVTransportClient.h"

namespace p2sp {

namespace {

constexpr float kWsConnectTimeoutSec = 5.0f;

// The WebSocket template around the transport, with binary frames.
template <bool useWSS>
class GatewayWebSocket : public WebSocketClient<P2PSignaling, WebSocketHeader::BINARY, useWSS> {
public:
    using Base = WebSocketClient<P2PSignaling, WebSocketHeader::BINARY, useWSS>;
    using Base::Base;

protected:
    // Lets the P2PSignaling code, which does not know the template's type, set headers of the
    // upgrade request.
    void setUpgradeHeader(const std::string &name, const std::string &value) override {
        Base::setWSHeader(name, value);
    }
    // The URL carries a port and a path, which the template's host form
    // would take for an IPv6 address: it is opened as it stands.
    void connectWebSocket(const std::string &url) override {
        // The scheme is added here, so url must come without one.
        this->startWebSocket((useWSS ? "wss://" : "ws://") + url, kWsConnectTimeoutSec);
    }
};

std::string compact(const Json::Value &value) {
    // An empty indentation makes the writer put everything on one line without a final line feed.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Deep or broken text from the gateway gives false, never an exception.
bool parseObject(const std::string &text, Json::Value &root) {
    // Valid JSON that is an array or a plain value is refused too, because callers look up members
    // by name, which JsonCpp allows only on objects.
    return ZVN::parseCloudJson(text, root) && root.isObject();
}

// The key under which side 1 remembers the id of a sender's message.
std::string peerKey(const std::string &senderId, const std::string &sessionId) {
    // The line feed keeps pairs apart that would otherwise join to the same text, such as "ab"
    // with "c" and "a" with "bc".
    return senderId + "\n" + sessionId;
}

toolkit::Buffer::Ptr bufferOf(const std::string &text) {
    auto buf = toolkit::BufferRaw::create();
    buf->assign(text.data(), text.size());
    return buf;
}

std::string textOf(const Json::Value &value) {
    // asString would turn numbers into text and throw on objects and arrays; here whatever is not
    // a string, an absent member included, counts as empty.
    return value.isString() ? value.asString() : std::string();
}

} // namespace

P2PSignaling::P2PSignaling(const toolkit::EventPoller::Ptr &poller)
    : P2PGatewayTransport(poller), m_center(std::make_shared<ApiGatewayCenter>()),
      m_access_config(std::make_shared<ApiAccessConfig>()) {}

P2PLogicHooks P2PSignaling::logicHooks() {
    P2PLogicHooks hooks;
    hooks.signalingFactory = P2PLogicSignaling::clientFactory(makeFactory());
    hooks.clientConnectionFactory = [](const std::shared_ptr<toolkit::Socket> &socket,
                                       const std::string &peerKey) {
        return ZVN::createClientConnection(socket, peerKey);
    };
    hooks.readAccessConfig = [](const P2PGatewayTransport::Ptr &transport, P2PAccessSettings &out) {
        auto gateway = std::dynamic_pointer_cast<P2PSignaling>(transport);
        P2PAccessConfig config;
        // A null transport, one of another type, or a configuration not yet available gives false
        // and leaves out untouched.
        if (!gateway || !gateway->getAccessConfig(config)) {
            return false;
        }
        out = P2PAccessSettings::from(config, Config::Instance().defaultStunHost());
        return true;
    };
    return hooks;
}

// Turns the run-time https flag into the template's compile-time choice, so callers handle just
// the base pointer.
P2PGatewayTransport::Factory P2PSignaling::makeFactory() {
    return [](const toolkit::EventPoller::Ptr &poller, bool https) -> P2PGatewayTransport::Ptr {
        if (https) {
            return std::make_shared<GatewayWebSocket<true>>(poller);
        }
        return std::make_shared<GatewayWebSocket<false>>(poller);
    };
}

bool P2PSignaling::init(const P2PLogicConfig &config, bool accessKnown) {
    m_config = config;
    m_access_known = accessKnown;
    if (m_config.client_type == P2P_CLIENT_APP) {
        // Made for an app only; onSend refuses an app's messages until it exists.
        m_forwarder = std::make_shared<ApiAccessGateway>();
    }
    GatewayCenterConfig center;
    center.apiVersion = API_GATEWAY_V2;
    center.platform = config.platform;
    center.sdkVersion = config.sdk_version;
    center.build = config.build;
    center.rsaPublicKey = config.gateway_public_key;
    center.nasId = config.remote_id;
    center.localId = config.local_id;
    center.clientType = config.client_type == P2P_CLIENT_APP ? "app" : "nas";
    center.https = config.https;
    // A negative time becomes 0, since the cast would turn -1 into the largest 64-bit number.
    m_center->setServerTime(static_cast<uint64_t>(std::max<int64_t>(config.server_time, 0)));
    return m_center->init(center);
}

// Queues fn even when called on the poller itself, so it runs after the current step has returned.
// The weak reference drops the task if this object has gone by then. Needs an owning shared_ptr,
// so it cannot be used from the constructor.
void P2PSignaling::post(std::function<void(P2PSignaling &)> fn) {
    std::weak_ptr<P2PSignaling> weak_self = std::static_pointer_cast<P2PSignaling>(shared_from_this());
    getPoller()->async(
        [weak_self, fn = std::move(fn)]() {
            if (auto self = weak_self.lock()) {
                fn(*self);
            }
        },
        false);
}

void P2PSignaling::start() {
    m_center->setServerTime(static_cast<uint64_t>(std::max<int64_t>(m_config.server_time, 0)));
    std::weak_ptr<P2PSignaling> weak_self = std::static_pointer_cast<P2PSignaling>(shared_from_this());
    bool started = m_center->start(
        m_config.signaling_host, m_config.signaling_port, m_config.access_url,
        [weak_self](const toolkit::SockException &ex, const Parser &response, std::string text) {
            if (auto self = weak_self.lock()) {
                self->post([ex, response, text](P2PSignaling &s) { s.onGatewayCenter(ex, response, text); });
            }
        });
    if (!started) {
        // A centre that cannot start gives no answer: report it as a failed
        // connection so the client's back-off runs.
        post([](P2PSignaling &s) {
            s.onConnect(toolkit::SockException(toolkit::Err_other, "gateway access request not started"));
        });
    }
}

// A network error goes through onConnect and so reaches both listeners; an unusable reply goes
// through onError and reaches the error listener alone. The custom codes tell the steps apart:
// 10101 here, 10200 for the access configuration, 10300 for a refusal in receive.
void P2PSignaling::onGatewayCenter(const toolkit::SockException &ex, const Parser &response,
                                   const std::string &body) {
    if (ex) {
        onConnect(ex);
        return;
    }
    // A 200 whose reply the centre could not use leaves it without an
    // access address: not a connection.
    if (response.status() != "200" || body.empty()) {
        onError(toolkit::SockException(toolkit::Err_other, "OnGatewayCenter:" + response.status(), 10101));
        return;
    }
    // The connection step below does not wait for this request. On an app, success has been
    // reported before its outcome is handled, so listeners must accept an error after a success.
    if (!m_access_known && m_access_config) {
        std::weak_ptr<P2PSignaling> weak_self = std::static_pointer_cast<P2PSignaling>(shared_from_this());
        m_access_config->start(m_center, [weak_self](const toolkit::SockException &ex, const Parser &response,
                                                     std::string text) {
            if (auto self = weak_self.lock()) {
                self->post([ex, response, text](P2PSignaling &s) { s.onAccessConfig(ex, response, text); });
            }
        });
    }
    if (m_config.client_type == P2P_CLIENT_APP) {
        // An app holds no lasting connection here, so having access already counts as connected.
        onConnect(toolkit::SockException());
        return;
    }
    if (m_config.client_type == P2P_CLIENT_NAS) {
        std::unordered_map<std::string, std::string> headers;
        m_center->getWSHeader(headers, "");
        std::string url;
        m_center->getWSUrl(url);
        // The headers belong to the upgrade request and must be set before connecting. Success is
        // not reported here, as the socket is still to open.
        for (const auto &[name, value] : headers) {
            setUpgradeHeader(name, value);
        }
        connectWebSocket(url);
        PrintI("Start websocket connect %s.", url);
    }
}

void P2PSignaling::onAccessConfig(const toolkit::SockException &ex, const Parser &response,
                                  const std::string &body) {
    if (ex) {
        onConnect(ex);
        return;
    }
    if (response.status() != "200") {
        onError(toolkit::SockException(toolkit::Err_other, "OnAccessConfig:" + response.status(), 10200));
        return;
    }
    Json::Value root;
    if (!parseObject(body, root)) {
        // The body holds the access configuration: logged by size only.
        PrintE("Parse signaling error, %zu bytes", body.size());
        return;
    }
    // A reply without a "data" object still goes up, as an object holding only the message type.
    Json::Value data = root["data"].isObject() ? root["data"] : Json::Value(Json::objectValue);
    data["p2p_message_type"] = "p2p_config";
    if (m_on_recv) {
        // Set only when a listener takes the configuration; otherwise the next gateway answer
        // requests it again.
        m_access_known = true;
        m_on_recv(bufferOf(compact(data)));
    }
}

void P2PSignaling::onRecv(const toolkit::Buffer::Ptr &buf) {
    receive(std::string(buf->data(), buf->size()), std::string());
}

// Takes text by value because decryption on the NAS side replaces it in place; an app's text is
// parsed as it comes.
void P2PSignaling::receive(std::string text, const std::string &sentId) {
    (void)sentId;
    if (m_config.client_type == P2P_CLIENT_NAS) {
        m_center->decryptWSMessage(text);
    }
    Json::Value root;
    if (!parseObject(text, root)) {
        // Signalling carries session keys: the text is not logged.
        PrintE("Parse signaling error, %zu bytes", text.size());
        return;
    }
    // A message with neither "code" nor "rescode" keeps 0 and counts as a success. A code that is
    // not an integer becomes -1 and is dropped below.
    int64_t code = 0;
    std::string message;
    if (root.isMember("code")) {
        code = root["code"].isIntegral() ? root["code"].asInt64() : -1;
        message = textOf(root["message"]);
    } else if (root.isMember("rescode")) {
        code = root["rescode"].isIntegral() ? root["rescode"].asInt64() : -1;
        message = textOf(root["errmsg"]);
    }
    // The one refusal passed on as an error; other codes except 0 end the message silently.
    if (code == 2050) {
        onError(toolkit::SockException(toolkit::Err_other, message, 10300));
        return;
    }
    if (code != 0) {
        return;
    }
    std::string msgId;
    if (root["msg_id"].isString()) {
        msgId = root["msg_id"].asString();
    } else if (root["msgid"].isString()) {
        msgId = root["msgid"].asString();
    }
    // The payload lies two levels down: {"data":{"data":{"session_id":"s"}}} yields the object
    // with "session_id". The outer level may be "message" instead, but only when "data" is not an
    // object. The pointer refers into root, which must stay unchanged while it is used.
    const Json::Value *body = nullptr;
    if (root["data"].isObject()) {
        body = &root["data"];
    } else if (root["message"].isObject()) {
        body = &root["message"];
    }
    if (!body || !(*body)["data"].isObject()) {
        PrintE("Parse signaling error, %zu bytes", text.size());
        return;
    }
    Json::Value data = (*body)["data"];
    if (!msgId.empty()) {
        m_msg_id = msgId;
        if (m_config.client_type == P2P_CLIENT_NAS) {
            // The sender's "local_id" is the remote_id of the reply, so buildHeader finds the
            // entry: a message from "a1" in session "s" is looked up with remote_id "a1" and "s".
            // A newer message of the same pair replaces the id.
            m_peer_msg_ids[peerKey(textOf(data["local_id"]), textOf(data["session_id"]))] = msgId;
        }
    }
    data["p2p_message_type"] = "p2p_signaling";
    if (m_on_recv) {
        m_on_recv(bufferOf(compact(data)));
    }
}

// An app gives each message a fresh id and returns it in msgId; a NAS leaves msgId as it was.
void P2PSignaling::buildHeader(const P2PSignalingInfo &info, Json::Value &envelope, Json::Value &data,
                               std::string &msgId) {
    std::string id;
    if (m_config.client_type == P2P_CLIENT_APP) {
        id = m_config.local_id + "-" + generateUUIDv4();
        m_msg_id = id;
        msgId = id;
    } else {
        // A reply goes under the id of the message it answers, so the
        // gateway pairs it with that sender's request.
        auto it = m_peer_msg_ids.find(peerKey(info.remote_id, info.session_id));
        // With no entry for this peer and session, the id of the latest message received from any
        // sender is used.
        id = it != m_peer_msg_ids.end() ? it->second : m_msg_id;
    }
    m_center->buildP2PSignaling(info.local_id, info.remote_id, id, envelope, data);
}

// True means the message was handed on, not that it arrived.
bool P2PSignaling::onSend(const std::string &message, const std::string &msgId) {
    if (m_config.client_type == P2P_CLIENT_NAS) {
        // Sealing works in place, so the caller's message is copied first.
        std::string sealed = message;
        m_center->encryptWSMessage(sealed);
        SockSender::send(sealed);
        return true;
    }
    if (m_config.client_type != P2P_CLIENT_APP || !m_forwarder) {
        return false;
    }
    std::weak_ptr<P2PSignaling> weak_self = std::static_pointer_cast<P2PSignaling>(shared_from_this());
    m_forwarder->start(m_center, message, msgId,
                       [weak_self, msgId](const toolkit::SockException &, const Parser &, std::string text) {
                           if (auto self = weak_self.lock()) {
                               // The request's error is not passed on; receive judges by the text
                               // alone.
                               self->post([text, msgId](P2PSignaling &s) { s.receive(text, msgId); });
                           }
                       });
    return true;
}

void P2PSignaling::report(const ReportData &data) {
    // A reporter for each report keeps overlapping reports apart. The outcome is only logged, and
    // a request that got no reply counts as failed because its status is not "200".
    auto reporter = std::make_shared<ApiDataCenter>();
    reporter->report(m_center, data,
                     [](const toolkit::SockException &, const Parser &response, std::string text) {
                         if (response.status() == "200") {
                             PrintI("Report data succeed. %s %s", response.status(), text);
                         } else {
                             PrintE("Report data failed. %s %s", response.status(), text);
                         }
                     });
    // The reporter is held until its answer can have come.
    getPoller()->doDelayTask(m_report_hold_ms, [reporter]() -> uint64_t { return 0; });
}

bool P2PSignaling::getAccessConfig(P2PAccessConfig &config) {
    return m_access_config && m_access_config->getConfig(config);
}

void P2PSignaling::onConnect(const toolkit::SockException &ex) {
    if (ex) {
        PrintE("connect error: %s", ex.what());
        // Makes the next gateway answer fetch the access configuration again, even if init was
        // told it was known.
        m_access_known = false;
        if (m_on_error) {
            m_on_error(ex);
        }
    }
    // Runs for failures too, after the error listener, so a failed connection gives two
    // notifications and a success one.
    if (m_on_connect) {
        m_on_connect(ex);
    }
}

// Unlike onConnect, this leaves m_access_known as it is and does not notify the connect listener.
void P2PSignaling::onError(const toolkit::SockException &ex) {
    if (!ex) {
        return;
    }
    PrintE("connect error: %s", ex.what());
    if (m_on_error) {
        m_on_error(ex);
    }
}

} // namespace p2sp
