/*
 * Fetches the P2P configuration from the gateway and keeps the last values read in m_config,
 * guarded by m_mutex. Both getP2PConfig and start go through request, which posts an encrypted
 * body and opens the answer with the same cipher; readReply then merges the text into m_config
 * before the caller's callback runs. getP2PConfig reports a request that could not be made through
 * its callback, while start returns false. The reply handlers hold only weak pointers, so the
 * object must be owned by a shared_ptr, and an answer that comes after its end is dropped without
 * a callback.
 */
#include "api/ApiAccessConfig.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "api/CloudJson.h"
#include "api/GatewayRequest.h"
#include "crypto/AES256GCM.h"
#include "crypto/Base64Coder.h"
#include "Http/HttpRequester.h"
#include "p2p/UUIDv4.h"
#include "Util/SpdLogStream.h"

using namespace ZVN;

namespace {

// A JSON integer within 32 bits, or a real with such an integral value.
bool readInt32(const Json::Value &object, const char *key, int32_t &out) {
    const Json::Value *v = findMember(object, key);
    // On any failure out is left as it was, so the caller keeps its earlier value. A JSON true is
    // refused, not read as 1.
    if (!v || v->isBool() || !v->isNumeric()) {
        return false;
    }
    if (v->isInt()) {
        out = v->asInt();
        return true;
    }
    if (v->isDouble()) {
        double d = v->asDouble();
        // The range is checked before the cast, which is undefined for a value that does not fit.
        // 5.0 gives 5, while 2.5 and 3000000000 are refused.
        if (std::isfinite(d) && d == std::trunc(d) && d >= INT32_MIN && d <= INT32_MAX) {
            out = static_cast<int32_t>(d);
            return true;
        }
    }
    return false;
}

// An array replaces the list with its texts, in order.
bool readList(const Json::Value &object, const char *key, std::vector<std::string> &out) {
    const Json::Value *v = findMember(object, key);
    if (!v || !v->isArray()) {
        return false;
    }
    // Collected aside, so a value that is not an array leaves the old list alone. Elements that
    // are not texts are skipped: ["a", 1, "b"] gives a and b, and an empty array empties the list.
    std::vector<std::string> list;
    for (const auto &element : *v) {
        if (element.isString()) {
            list.push_back(element.asString());
        }
    }
    out = std::move(list);
    return true;
}

void paramErr(const char *key) {
    ErrorL << key << " param err";
}

// What readReply found. getP2PConfig turns the first two into success and refused; an unreadable
// reply keeps the parse error it starts from.
enum ReplyRead { kReplyOk = 0, kReplyRefused = 2, kReplyUnreadable = 3 };

} // namespace

std::string ApiAccessConfig::buildSignaling(const std::shared_ptr<ApiGatewayCenter> &center,
                                            const std::string &msgId) {
    Json::Value body(Json::objectValue);
    body["service_type"] = "p2psignal";
    body["uuid"] = center->getNasId();
    // The two gateway versions spell the key for the message id differently. For any other version
    // request finds no endpoint and stops before it builds a body.
    if (center->getApiVersion() == API_GATEWAY_V1) {
        body["msgid"] = msgId;
    } else if (center->getApiVersion() == API_GATEWAY_V2) {
        body["msg_id"] = msgId;
    }
    body["message"]["type"] = "p2p_config";
    // Made anew for each body together with the expiry time, so a body must be built for each
    // request and not kept for a second one.
    body["anti_replay"]["nonce"] = Base64Coder::encode(p2sp::generateUUIDv4());
    body["anti_replay"]["expire_time"] = Json::UInt64(center->getExpireTime());
    return writeCloudJson(body);
}

// Returns false without ever calling done when there is no endpoint. After true, done also runs
// for network and status errors, then with an empty text.
bool ApiAccessConfig::request(const std::shared_ptr<ApiGatewayCenter> &center, Done done) {
    std::string url;
    if (center->getApiVersion() == API_GATEWAY_V1) {
        url = center->getRequestUrl(GATEWAY_FORWARD);
    } else if (center->getApiVersion() == API_GATEWAY_V2) {
        url = center->getRequestUrl(GATEWAY_GET_CONFIG);
    }
    if (url.empty()) {
        ErrorL << "p2p config request has no endpoint";
        return false;
    }
    // One id goes into both the authorisation header and the sealed body, so it is made once and
    // passed to both.
    std::string msgId = center->makeMsgId();
    auto requester = gateway::newRequester();
    requester->setMethod("POST");
    requester->addHeader("Content-Type", "application/json");
    center->buildAuthHeader(requester, msgId);
    // Shared with the reply handler, which needs the cipher after this function has returned. The
    // reply is therefore opened with the key the request was sealed with, even if the center has a
    // new one by then.
    auto cipher = std::make_shared<AES256GCM>();
    cipher->setKey(center->getMessageKey());
    auto sealed = cipher->encryptGoStyle(buildSignaling(center, msgId));
    requester->setBody(gateway::bytesText(sealed));
    std::weak_ptr<ApiAccessConfig> weak = shared_from_this();
    gateway::start(requester, url, m_timeout,
                   [weak, cipher, url, done](const toolkit::SockException &ex, const p2sp::Parser &response) {
                       auto self = weak.lock();
                       if (!self) {
                           return;
                       }
                       std::string text;
                       // The result is not needed here: text stays empty on every failure, and
                       // that is what the callers test.
                       self->openReply(url, ex, response, *cipher, text);
                       done(ex, response, text);
                   });
    return true;
}

// Fills text only for a reply with status 200. A body that opens to nothing counts as a failure
// too.
bool ApiAccessConfig::openReply(const std::string &url, const toolkit::SockException &ex,
                                const p2sp::Parser &response, AES256GCM &cipher, std::string &text) {
    if (ex) {
        PrintE("%s request network error: %d  %s", url, static_cast<int>(ex.getErrCode()), ex.what());
        return false;
    }
    if (response.status() != "200") {
        // The body is not logged: it may be anything the server sent.
        PrintE("%s request status error: %s %u bytes %s", url, response.status(),
               static_cast<unsigned>(response.content().size()), ex.what());
        return false;
    }
    text = gateway::open(cipher, response.content());
    return !text.empty();
}

void ApiAccessConfig::getP2PConfig(std::shared_ptr<ApiGatewayCenter> center, ConfigCallback callback) {
    // Used when no request goes out. The callback gets a default configuration here, not the
    // stored one, and is handed to gateway::post instead of being called directly.
    auto fail = [callback]() {
        gateway::post([callback]() {
            if (callback) {
                P2PAccessConfig defaults;
                callback(ApiComResult(API_COM_NETWORK_ERROR, "request create fail"), defaults);
            }
        });
    };
    if (!center || (center->getAccessUrl().empty() && center->getAccessIp().empty())) {
        fail();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // readReply uses this center to pass on the server time. The reply handler does not
        // capture it, so the caller has to keep it alive until the answer is in.
        m_center = center;
    }
    std::weak_ptr<ApiAccessConfig> weak = shared_from_this();
    bool started = request(center, [weak, callback](const toolkit::SockException &ex, const p2sp::Parser &,
                                                    const std::string &text) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Stays in force for a status other than 200, a body that could not be opened and an
        // unreadable reply.
        ApiComResult result(API_COM_PARSE_ERROR, "parser config param fail");
        if (ex) {
            result = ApiComResult(API_COM_NETWORK_ERROR, ex.what());
        } else if (!text.empty()) {
            // readReply takes a reference that is not const, while the text handed in here is
            // const.
            std::string copy = text;
            int read = self->readReply(copy);
            if (read == kReplyOk) {
                result = ApiComResult(API_COM_SUCCESS, "parser config param success");
            } else if (read == kReplyRefused) {
                result = ApiComResult(API_COM_REFUSED, "http response fail");
            }
        }
        P2PAccessConfig config;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            // Copied under the lock so that the callback runs without it and may call getConfig.
            // After a failure the copy still carries the values of earlier replies, so the
            // callback must look at the result first.
            config = self->m_config;
        }
        if (callback) {
            callback(result, config);
        }
    });
    // request has not called its handler in this case, so the callback is not run twice.
    if (!started) {
        fail();
    }
}

// Like getP2PConfig, but the callback gets the raw outcome and the opened text. Whether the text
// held a configuration is not passed on; getConfig tells that afterwards.
bool ApiAccessConfig::start(std::shared_ptr<ApiGatewayCenter> center, const ResultCallback &callback) {
    if (!center) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_center = center;
    }
    if (center->getAccessUrl().empty() && center->getAccessIp().empty()) {
        ErrorL << "access url was empty.";
        return false;
    }
    std::weak_ptr<ApiAccessConfig> weak = shared_from_this();
    return request(center, [weak, callback](const toolkit::SockException &ex, const p2sp::Parser &response,
                                            const std::string &text) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (!text.empty()) {
            std::string copy = text;
            self->readReply(copy);
        }
        if (callback) {
            callback(ex, response, text);
        }
    });
}

// Returns false, leaving config untouched, until a reply has been read, and again after a later
// reply has failed.
bool ApiAccessConfig::getConfig(P2PAccessConfig &config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_have_config) {
        return false;
    }
    config = m_config;
    return true;
}

bool ApiAccessConfig::parseAccessConfig(std::string &text) {
    return readReply(text) == kReplyOk;
}

// Merges the reply into m_config: a key that is missing or has the wrong type keeps its earlier
// value. The lock is held throughout, so getConfig does not see a half-merged set.
int ApiAccessConfig::readReply(std::string &text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared first so that each early return below leaves getConfig answering false; the values
    // themselves stay.
    m_have_config = false;
    Json::Value reply;
    if (!parseCloudJson(text, reply) || !reply.isObject()) {
        // The opened reply itself never reaches the log.
        PrintE("Parse aceess config error: %u bytes", static_cast<unsigned>(text.size()));
        return kReplyUnreadable;
    }
    if (const Json::Value *code = findMember(reply, "code")) {
        // Only an integer other than zero refuses the reply. The signed and unsigned tests come
        // before the conversions because a value above the signed range cannot be read with
        // asInt64.
        if (code->isIntegral() && !code->isBool() && !(code->isInt64() && code->asInt64() == 0) &&
            !(code->isUInt64() && code->asUInt64() == 0)) {
            ErrorL << "p2p config refused by the gateway";
            return kReplyRefused;
        }
    }
    // Handled before the configuration is looked for, so the center gets the server time even from
    // a reply that is then found to have no configuration.
    if (const Json::Value *serverTime = findMember(reply, "server_time")) {
        if (serverTime->isUInt64()) {
            m_config.server_time = serverTime->asUInt64();
            if (auto center = m_center.lock()) {
                center->setServerTime(m_config.server_time);
            } else {
                ErrorL << "Update server time failed !!!";
            }
        } else {
            ErrorL << "server_time param err";
        }
    }
    // Stands in for a missing object, so the lookups below run unchanged and simply find nothing.
    // It is static because configObject may point to it.
    static const Json::Value kEmpty(Json::objectValue);
    const Json::Value *configObject = nullptr;
    // Two reply forms are accepted. With "data" a missing p2p_config counts as an empty one, so
    // {"data":{}} still succeeds on the stored values. Without "data" the configuration must be in
    // "message", so {} is unreadable.
    if (const Json::Value *data = findMember(reply, "data")) {
        configObject = findMember(*data, "p2p_config");
        if (!configObject || !configObject->isObject()) {
            PrintE("Aceess config not found: %u bytes", static_cast<unsigned>(text.size()));
            configObject = &kEmpty;
        }
    } else {
        configObject = findMember(reply, "message");
        if (!configObject || !configObject->isObject()) {
            PrintE("Aceess config not found: %u bytes", static_cast<unsigned>(text.size()));
            return kReplyUnreadable;
        }
    }
    const Json::Value *sdkObject = findMember(*configObject, "p2p_sdk_config");
    const Json::Value &sdk = sdkObject ? *sdkObject : kEmpty;
    P2PSDKConfig &s = m_config.p2p_sdk_config;
    const std::pair<const char *, int32_t *> ints[] = {
        {"p2p_start_interval", &s.p2p_start_interval},
        {"p2p_start", &s.p2p_start},
        {"pg_p2p_start", &s.pg_p2p_start},
        {"p2p_hole_check_interval", &s.p2p_hole_check_interval},
        {"p2p_heart_interval", &s.p2p_heart_interval},
        {"p2p_link_strategy", &s.p2p_link_strategy},
        {"check_heart_timeout", &s.check_heart_timeout},
        {"p2p_heart_fail_max", &s.p2p_heart_fail_max},
        {"data_report_mute", &s.data_report_mute},
    };
    // Here an absent key is logged like a malformed one, unlike the hole punch keys further down,
    // where absence is silent.
    for (const auto &entry : ints) {
        if (!readInt32(sdk, entry.first, *entry.second)) {
            paramErr(entry.first);
        }
    }
    const std::pair<const char *, std::vector<std::string> *> lists[] = {
        {"high_level", &s.high_level},
        {"normal_level", &s.normal_level},
        {"low_level", &s.low_level},
        {"lowest_level", &s.lowest_level},
    };
    for (const auto &entry : lists) {
        if (!readList(sdk, entry.first, *entry.second)) {
            paramErr(entry.first);
        }
    }
    const Json::Value *holeObject = findMember(*configObject, "p2p_hole_punch_config");
    const Json::Value &hole = holeObject ? *holeObject : kEmpty;
    P2PAccessConfig &c = m_config;
    // Each row points into m_config. The null pointer marks the one text value, which the loop
    // stores by itself.
    const std::pair<const char *, int32_t *> holeInts[] = {
        {"p2p_session_expiry_time", &c.p2p_session_expiry_time},
        {"p2p_nat_keepalive_interval", &c.p2p_nat_keepalive_interval},
        {"p2p_nat_keepalive_timeout", &c.p2p_nat_keepalive_timeout},
        {"p2p_stun_url", nullptr},
        {"p2p_stun_port", &c.p2p_stun_port},
        {"p2p_nat_detect_total_interval", &c.p2p_nat_detect_total_interval},
        {"p2p_nat_detect_total_timeout", &c.p2p_nat_detect_total_timeout},
        {"p2p_nat_detect_retry_interval", &c.p2p_nat_detect_retry_interval},
        {"p2p_nat_detect_retry_count", &c.p2p_nat_detect_retry_count},
        {"p2p_hole_punch_total_interval", &c.p2p_hole_punch_total_interval},
        {"p2p_hole_punch_total_timeout", &c.p2p_hole_punch_total_timeout},
        {"p2p_hole_punch_retry_interval", &c.p2p_hole_punch_retry_interval},
        {"p2p_hole_punch_retry_count", &c.p2p_hole_punch_retry_count},
        {"p2p_hole_punch_low_ttl", &c.p2p_hole_punch_low_ttl},
        {"p2p_hole_punch_high_ttl", &c.p2p_hole_punch_high_ttl},
        {"p2p_port_scan_remote_start_step", &c.p2p_port_scan_remote_start_step},
        {"p2p_port_scan_remote_start", &c.p2p_port_scan_remote_start},
        {"p2p_port_scan_remote_step", &c.p2p_port_scan_remote_step},
        {"p2p_port_scan_remote_count", &c.p2p_port_scan_remote_count},
        {"p2p_port_scan_remote_interval", &c.p2p_port_scan_remote_interval},
        {"p2p_port_scan_local_start", &c.p2p_port_scan_local_start},
        {"p2p_port_scan_local_num", &c.p2p_port_scan_local_num},
        {"p2p_port_scan_local_step", &c.p2p_port_scan_local_step},
        {"p2p_port_scan_local_interval", &c.p2p_port_scan_local_interval},
    };
    for (const auto &entry : holeInts) {
        const Json::Value *v = findMember(hole, entry.first);
        if (!v) {
            continue;
        }
        // Must come before the other branch, which dereferences the pointer.
        if (!entry.second) {
            if (v->isString()) {
                c.p2p_stun_url = v->asString();
            } else {
                paramErr(entry.first);
            }
        } else if (!readInt32(hole, entry.first, *entry.second)) {
            paramErr(entry.first);
        }
    }
    // Set last, after all values are merged. Single bad parameters are only logged and do not make
    // the reply fail.
    m_have_config = true;
    return kReplyOk;
}
