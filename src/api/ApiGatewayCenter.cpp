/*
 * Turns one access request into what the other gateway calls need. start either adopts a given
 * access address or posts a sealed request; the reply is opened, checked by readAccessReply and
 * stored as url, ip, port and clock offset, from which the URLs and expire times are then built.
 * init must succeed first, as it makes the cipher that request bodies, replies and WebSocket
 * frames share. m_cipher_mutex guards that cipher, m_mutex the address and the clock, and the two
 * are not held together.
 */
#include "api/ApiGatewayCenter.h"

#include "api/CloudJson.h"
#include "api/GatewayRequest.h"
#include "crypto/AES256GCM.h"
#include "crypto/Base64Coder.h"
#include "Http/HttpRequester.h"
#include "p2p/UUIDv4.h"
#include "Util/SpdLogStream.h"

using namespace ZVN;

namespace {

// Every login header of the process takes the next session id.
std::atomic<uint64_t> g_login_session{1};

} // namespace

ApiGatewayCenter::ApiGatewayCenter() : m_clock(gateway::wallClockMs) {}

ApiGatewayCenter::~ApiGatewayCenter() = default;

bool ApiGatewayCenter::init(const GatewayCenterConfig &config) {
    m_config = config;
    if (config.rsaPublicKey.empty() || config.nasId.empty() || !ApiGatewayBase::init(config)) {
        return false;
    }
    // A second cipher object over the same session key, with its own mutex, so that sealing a
    // frame does not wait for a token being made in the base class.
    auto cipher = std::make_shared<AES256GCM>();
    std::string key = getMessageKey();
    if (!cipher->setKey(key)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_cipher_mutex);
    m_message_cipher = std::move(cipher);
    return true;
}

void ApiGatewayCenter::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty clock falls back to the wall clock, so nowMs always has something to call.
    m_clock = clock ? std::move(clock) : Clock(gateway::wallClockMs);
}

uint64_t ApiGatewayCenter::nowMs() const {
    Clock clock;
    {
        // The clock is copied under the lock and called outside it, so a clock that calls back
        // into the centre cannot deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        clock = m_clock;
    }
    return clock();
}

std::string ApiGatewayCenter::makeMsgId() const {
    return m_config.localId + "-" + p2sp::generateUUIDv4();
}

std::string ApiGatewayCenter::endpointPath(ApiGatewayVersion version, ApiGatewayIndex index) {
    const char *prefix = nullptr;
    if (version == API_GATEWAY_V1) {
        prefix = "/v1";
    } else if (version == API_GATEWAY_V2) {
        prefix = "/v2";
    } else {
        return std::string();
    }
    // Metrics exist in version 1 only, data-centre events and getConfig in version 2 only. For
    // example, version 2 with GATEWAY_FORWARD gives /v2/p2psignal/forward, while version 2 with
    // GATEWAY_METRIC gives an empty text, which getRequestUrl passes on as an empty URL.
    switch (index) {
    case GATEWAY_ACCESS:
        return std::string(prefix) + "/access";
    case GATEWAY_FORWARD:
        return std::string(prefix) + "/p2psignal/forward";
    case GATEWAY_WEBSOCKET:
        return std::string(prefix) + "/ws";
    case GATEWAY_METRIC:
        return version == API_GATEWAY_V1 ? std::string(prefix) + "/p2pmetric/forward" : std::string();
    case GATEWAY_DATACENTER:
        return version == API_GATEWAY_V2 ? std::string(prefix) + "/datacenter/events" : std::string();
    case GATEWAY_GET_CONFIG:
        return version == API_GATEWAY_V2 ? std::string(prefix) + "/p2psignal/getConfig" : std::string();
    }
    return std::string();
}

bool ApiGatewayCenter::start(const std::string &host, uint16_t port, std::string accessUrl,
                             const ResultCallback &callback) {
    {
        std::lock_guard<std::mutex> lock(m_cipher_mutex);
        if (!m_message_cipher) {
            return false;
        }
    }
    // The callbacks hold the centre weakly, so a pending request does not keep it alive. If it is
    // gone when the reply comes, the caller's callback is not run.
    std::weak_ptr<ApiGatewayCenter> weak = shared_from_this();
    if (!accessUrl.empty()) {
        if (!gateway::isGatewayUrl(accessUrl)) {
            ErrorL << "access url refused: not an http(s) host";
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_host = host;
            m_port = port;
            m_access_url = std::move(accessUrl);
        }
        gateway::post([weak, callback]() {
            auto self = weak.lock();
            if (!self || !callback) {
                return;
            }
            // A canned reply lets the callback read a status of 200 just as after a real request.
            // The - 1 leaves out the terminating zero of the literal.
            static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            p2sp::Parser response;
            response.parse(kReply, sizeof(kReply) - 1);
            Json::Value ok(Json::objectValue);
            ok["code"] = 0;
            callback(toolkit::SockException(), response, writeCloudJson(ok));
        });
        return true;
    }
    std::string hostText = host;
    // A bare IPv6 literal needs brackets, or its colons would run into the port: ::1 with port
    // 8080 becomes [::1]:8080. IPv4 addresses, names and literals already in brackets pass
    // unchanged.
    if (gateway::isIpLiteral(hostText) && hostText.front() != '[' &&
        hostText.find(':') != std::string::npos) {
        hostText = "[" + hostText + "]";
    }
    if (!gateway::isHostPort(hostText)) {
        ErrorL << "gateway host refused: not a host name or address";
        return false;
    }
    std::string path = endpointPath(m_config.apiVersion, GATEWAY_ACCESS);
    std::string url = getHttpScheme() + hostText;
    // Port 0 adds nothing, which leaves the port named in host or the scheme's default.
    if (port != 0) {
        url += ":" + std::to_string(port);
    }
    url += path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_host = host;
        m_port = port;
        m_access_path = path;
    }
    auto requester = gateway::newRequester();
    requester->setMethod("POST");
    requester->addHeader("Content-Type", "application/json");
    // The empty id makes buildAuthHeader generate one.
    buildAuthHeader(requester, std::string());
    Json::Value body(Json::objectValue);
    body["uuid"] = m_config.localId;
    body["client_type"] = m_config.clientType;
    body["svc_cluster_id"] = m_config.nasId;
    {
        // Locked for the sealing alone: the cipher serves one caller at a time, and the request is
        // started with no lock held.
        std::lock_guard<std::mutex> lock(m_cipher_mutex);
        requester->setBody(gateway::sealJson(*m_message_cipher, body));
    }
    gateway::start(requester, url, m_access_timeout,
                   [weak, callback](const toolkit::SockException &ex, const p2sp::Parser &response) {
                       auto self = weak.lock();
                       if (!self) {
                           return;
                       }
                       // Stays empty unless onAccessReply accepts the reply, so the callback can
                       // tell an unusable reply even when ex reports no error.
                       std::string text;
                       self->onAccessReply(ex, response, text);
                       if (callback) {
                           callback(ex, response, text);
                       }
                   });
    return true;
}

void ApiGatewayCenter::onAccessReply(const toolkit::SockException &ex, const p2sp::Parser &response,
                                     std::string &text) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        path = m_access_path;
    }
    if (ex) {
        PrintE("%s request network error: %d  %s", path, static_cast<int>(ex.getErrCode()), ex.what());
        return;
    }
    if (response.status() != "200") {
        PrintE("%s request status error: %s", path, response.status());
        return;
    }
    std::string opened = response.content();
    // A body that does not open becomes empty, which readAccessReply then refuses as unparsable,
    // so both failures take the same way out.
    decryptWSMessage(opened);
    if (!readAccessReply(opened)) {
        return;
    }
    text = std::move(opened);
}

// Reads all members into locals and stores them only when every one present is valid, so a bad
// reply leaves the earlier address and clock offset as they were.
bool ApiGatewayCenter::readAccessReply(const std::string &text) {
    Json::Value reply;
    if (!parseCloudJson(text, reply) || !reply.isObject()) {
        PrintE("Parse json failed, %u bytes", static_cast<unsigned>(text.size()));
        return false;
    }
    // The members may sit under data or directly at the top. A data member that is not an object
    // makes the reply unusable.
    const Json::Value *data = findMember(reply, "data");
    const Json::Value &root = data ? *data : reply;
    std::string url, ip;
    uint64_t port = 0, serverTime = 0;
    bool ok = root.isObject();
    if (ok) {
        if (const Json::Value *v = findMember(root, "url")) {
            // A missing or empty url is accepted. Once ok is false it stays false, and the short
            // circuit keeps asString from being called on another type.
            ok = ok && v->isString() && (v->asString().empty() || gateway::isGatewayUrl(v->asString()));
            url = ok ? v->asString() : std::string();
        }
        if (const Json::Value *v = findMember(root, "ip")) {
            ok = ok && v->isString() && (v->asString().empty() || gateway::isIpLiteral(v->asString()));
            ip = ok ? v->asString() : std::string();
        }
        if (const Json::Value *v = findMember(root, "port")) {
            // The range check makes the later cast to uint16_t lossless; 70000 would otherwise
            // turn into 4464.
            ok =
                ok && v->isIntegral() && !v->isBool() && v->asLargestInt() >= 0 && v->asLargestInt() <= 65535;
            port = ok ? static_cast<uint64_t>(v->asLargestInt()) : 0;
            // 0 only where there is no address to go with it.
            ok = ok && (port != 0 || ip.empty());
        }
        if (const Json::Value *v = findMember(root, "server_time")) {
            ok = ok && v->isUInt64();
            serverTime = ok ? v->asUInt64() : 0;
        }
    }
    if (!ok) {
        ErrorL << "access reply refused: url, ip, port or server_time of the wrong type or form";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_access_url = url;
        m_access_ip = ip;
        m_access_port = static_cast<uint16_t>(port);
    }
    // Called after the lock is released: setServerTime reads the clock through nowMs, which takes
    // m_mutex itself.
    setServerTime(serverTime);
    PrintW("Get access url success, url:%s ip:%s port:%hu", url, ip, static_cast<unsigned short>(port));
    return true;
}

std::string ApiGatewayCenter::hostPart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The ip wins only together with a port. A reply with an ip but no port member passes the
    // checks, and the url is used here instead.
    if (!m_access_ip.empty() && m_access_port != 0) {
        return gateway::joinHostPort(m_access_ip, m_access_port);
    }
    return m_access_url;
}

std::string ApiGatewayCenter::getRequestUrl(ApiGatewayIndex index) {
    std::string path = endpointPath(m_config.apiVersion, index);
    if (path.empty()) {
        return std::string();
    }
    std::string host = hostPart();
    // The stored url may bring its own scheme, which is then kept whatever the https setting says;
    // the configured one is added only where none is present.
    if (!gateway::hasHttpScheme(host)) {
        host = getHttpScheme() + host;
    }
    return host + path;
}

void ApiGatewayCenter::getWSUrl(std::string &url) {
    url = hostPart() + endpointPath(m_config.apiVersion, GATEWAY_WEBSOCKET);
    // The same prefix test, in any letter case, as getRequestUrl's.
    if (gateway::hasHttpScheme(url)) {
        url.erase(0, url.find("://") + 3);
    }
}

void ApiGatewayCenter::getWSHeader(std::unordered_map<std::string, std::string> &headers, std::string msgId) {
    if (msgId.empty()) {
        msgId = makeMsgId();
    }
    // Read once, so that the timestamp and the expire time in the login text belong to the same
    // moment. The same expire time also goes into the token.
    uint64_t t = nowMs();
    uint64_t expire = gateway::expireTime(t, m_offset_ms.load());
    // fetch_add returns the value before the step, so the first login of the process has
    // session_id 1 and the next has 2, also across several centres.
    std::string login = "uuid=" + m_config.nasId + "&svc_cluster_id=" + m_config.nasId +
                        "&replay_nonce=" + gateway::base64(p2sp::generateUUIDv4()) +
                        "&replay_expire_time=" + std::to_string(expire) +
                        "&replay_timestamp=" + std::to_string(t) +
                        "&session_id=" + std::to_string(g_login_session.fetch_add(1));
    // Sealed in place, then Base64, because the sealed bytes are binary and a header value has to
    // be text.
    encryptWSMessage(login);
    headers["GATEWAY_WEBSOCKET_LOGIN"] = gateway::base64(login);
    ApiGatewayBase::buildAuthHeader(m_config, expire, msgId, headers);
}

std::string ApiGatewayCenter::buildAuthHeader(std::shared_ptr<p2sp::HttpRequester> &requester,
                                              std::string msgId) {
    if (!requester) {
        return std::string();
    }
    if (msgId.empty()) {
        msgId = makeMsgId();
    }
    // The overload in this class hides the base ones, hence the qualified name.
    return ApiGatewayBase::buildAuthHeader(m_config, getExpireTime(), msgId, requester);
}

void ApiGatewayCenter::buildP2PSignaling(std::string srcId, std::string toId, std::string msgId,
                                         Json::Value &root, Json::Value &payload) {
    // The client type decides the routing members: an app names the peer in directforward, a nas
    // marks the message as a response. Any other type adds neither. The version below then decides
    // the member names around the signal.
    if (m_config.clientType == "app") {
        root["uuid"] = srcId;
        root["directforward"]["touuid"] = toId;
    } else if (m_config.clientType == "nas") {
        root["msg_type"] = "response";
        root["service_type"] = "p2psignal";
    }
    Json::Value signal(Json::objectValue);
    signal["type"] = "signal";
    signal["src_id"] = srcId;
    signal["to_id"] = toId;
    signal["data"] = payload;
    if (m_config.apiVersion == API_GATEWAY_V1) {
        root["msgid"] = msgId;
        root["message"] = signal;
        // The version 1 token carries no nonce or expire time, so the envelope brings them; in
        // version 2 they are in the token.
        Json::Value antiReplay(Json::objectValue);
        antiReplay["nonce"] = Base64Coder::encode(p2sp::generateUUIDv4());
        antiReplay["expire_time"] = Json::UInt64(getExpireTime());
        root["anti_replay"] = antiReplay;
    } else if (m_config.apiVersion == API_GATEWAY_V2) {
        root["msg_id"] = msgId;
        root["data"] = signal;
    }
}

void ApiGatewayCenter::encryptWSMessage(std::string &text) {
    std::lock_guard<std::mutex> lock(m_cipher_mutex);
    if (!m_message_cipher) {
        // Cleared rather than left alone, so that without a cipher the plain text is not sent as
        // if it were sealed.
        text.clear();
        return;
    }
    auto sealed = m_message_cipher->encryptGoStyle(text);
    text = gateway::bytesText(sealed);
}

void ApiGatewayCenter::decryptWSMessage(std::string &text) {
    std::lock_guard<std::mutex> lock(m_cipher_mutex);
    if (!m_message_cipher) {
        text.clear();
        return;
    }
    text = gateway::open(*m_message_cipher, text);
}

void ApiGatewayCenter::setServerTime(uint64_t serverTime) {
    // readAccessReply passes 0 when the reply has no server_time, and an offset learnt earlier
    // then stays in force. serverTime is in seconds, the local clock in milliseconds.
    if (serverTime != 0) {
        m_offset_ms.store(gateway::clockOffset(nowMs(), serverTime));
    }
}

uint64_t ApiGatewayCenter::getExpireTime() {
    return gateway::expireTime(nowMs(), m_offset_ms.load());
}

// Separate calls for ip and port may straddle a new access reply; hostPart reads both under one
// lock and gives a matching pair.
std::string ApiGatewayCenter::getAccessIp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_access_ip;
}

uint16_t ApiGatewayCenter::getAccessPort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_access_port;
}

std::string ApiGatewayCenter::getAccessUrl() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_access_url;
}
