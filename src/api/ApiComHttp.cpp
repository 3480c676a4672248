/*
 * Builds the SDK information request and the two event reports, and turns their outcomes into a
 * code and a text for the callback. getSDKVersion seals and sends its own request, while both
 * reports go through report, which leaves the sending to the data centre. Each path copies the
 * shared settings under the mutex and sends without holding it. Both reply handlers look at the
 * network error first, then at whether this object still lives, and leave judging the reply to
 * readResponse. setGateWayCenter must come first; until then requests end in kCreateFail.
 */
#include "api/ApiComHttp.h"

#include <cstring>

#include "api/CloudJson.h"
#include "api/GatewayRequest.h"
#include "crypto/AES256GCM.h"
#include "crypto/Base64Coder.h"
#include "Http/HttpRequester.h"
#include "p2p/UUIDv4.h"
#include "util/Utils.h"
#include "Util/SpdLogStream.h"

namespace ZVN {

namespace {

const char *const kCreateFail = "request create fail";
// Shared by codes 2 and 3, so a caller tells a refusal from an unreadable reply by the code, not
// by this text.
const char *const kResponseFail = "http response fail";

// A boolean, or a number read as not 0; anything else leaves flag.
void readFlag(const Json::Value &object, const char *key, bool &flag) {
    const Json::Value *v = findMember(object, key);
    if (!v) {
        return;
    }
    // A string such as "1" matches neither branch, so the caller's default stays; 0.5 counts as
    // true.
    if (v->isBool()) {
        flag = v->asBool();
    } else if (v->isNumeric()) {
        flag = v->asDouble() != 0;
    }
}

// Delivers the result as a posted task, so that a failure found early does not call back inside
// the caller's own call. Callback and result move into the task because they must outlive this
// function.
void postResult(ApiComHttp::ResultCallback callback, ApiComResult result) {
    gateway::post([callback = std::move(callback), result = std::move(result)]() {
        if (callback) {
            callback(result);
        }
    });
}

} // namespace

void ApiComHttp::setReportCommonInfo(const std::string &sdkVersion, const std::string &deviceType,
                                     const std::string &platform) {
    // One lock covers all four fields, so a report started at the same time takes the old set or
    // the new one, never a mix.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sdk_version = sdkVersion;
    m_device_type = deviceType;
    m_platform = platform;
    m_build = versionToInt(sdkVersion);
}

void ApiComHttp::setGateWayCenter(std::shared_ptr<ApiGatewayCenter> center) {
    auto dataCenter = std::make_shared<ApiDataCenter>();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read and passed on inside the lock to stay in step with setTimeout: whichever of the two
    // runs second sees what the first one stored.
    dataCenter->setTimeout(m_timeout);
    m_center = std::move(center);
    m_data_center = std::move(dataCenter);
}

void ApiComHttp::setTimeout(float seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeout = seconds;
    if (m_data_center) {
        m_data_center->setTimeout(seconds);
    }
}

API_COM_MSG_CODE ApiComHttp::readResponse(const std::string &opened, Json::Value &out) {
    if (!parseCloudJson(opened, out) || !out.isObject()) {
        return API_COM_PARSE_ERROR;
    }
    // Starts at -1 so that a missing or non-integer code counts as a refusal: {"code":"0"} leaves
    // -1 and returns API_COM_REFUSED, while {"code":0} succeeds.
    int64_t code = -1;
    if (const Json::Value *v = findMember(out, "code")) {
        if (v->isInt64() && !v->isBool()) {
            code = v->asInt64();
        }
    }
    std::string msgId;
    if (const Json::Value *v = findMember(out, "msg_id"); v && v->isString()) {
        msgId = v->asString();
    }
    if (code != 0) {
        std::string message;
        if (const Json::Value *v = findMember(out, "message"); v && v->isString()) {
            message = v->asString();
        }
        ErrorL << "请求失败，错误码: " << code << " msg:" << message << " msgId:" << msgId;
        return API_COM_REFUSED;
    }
    InfoL << "请求成功"
          << " msgId:" << msgId;
    return API_COM_SUCCESS;
}

void ApiComHttp::getSDKVersion(std::string &localId, std::string &nasId, SDKInfoCallback callback) {
    // Serves the exits taken before a request exists. The callback takes info by non-const
    // reference, so the task makes a default record for it.
    auto fail = [callback]() {
        gateway::post([callback]() {
            if (callback) {
                SDKInfo info;
                callback(ApiComResult(API_COM_NETWORK_ERROR, kCreateFail), info);
            }
        });
    };
    std::shared_ptr<ApiGatewayCenter> center;
    float timeout;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        center = m_center;
        timeout = m_timeout;
    }
    if (!center) {
        fail();
        return;
    }
    if (center->getAccessUrl().empty() && center->getAccessIp().empty()) {
        ErrorL << "access url is empty.";
        fail();
        return;
    }
    std::string url = center->getRequestUrl(GATEWAY_FORWARD);
    if (url.empty()) {
        fail();
        return;
    }
    // The same id goes into the auth header and, under version 1 or 2, into the body. For localId
    // "a1" it is "a1-" followed by a new UUID.
    std::string msgId = localId + "-" + p2sp::generateUUIDv4();
    auto requester = gateway::newRequester();
    requester->setMethod("POST");
    requester->addHeader("Content-Type", "application/json");
    center->buildAuthHeader(requester, msgId);

    Json::Value body(Json::objectValue);
    body["service_type"] = "p2psignal";
    body["uuid"] = localId;
    if (center->getApiVersion() == API_GATEWAY_V1) {
        body["msgid"] = msgId;
    } else if (center->getApiVersion() == API_GATEWAY_V2) {
        body["msg_id"] = msgId;
    }
    body["directforward"]["touuid"] = nasId;
    Json::Value signal(Json::objectValue);
    signal["type"] = "signal";
    signal["src_id"] = localId;
    signal["to_id"] = nasId;
    signal["data"]["control_signaling"] = "get-nas-config";
    signal["data"]["local_id"] = localId;
    // The signal is the same for both layouts; only version 1 puts it under "message" and adds the
    // expiry and nonce. Any other version takes the else branch.
    if (center->getApiVersion() == API_GATEWAY_V1) {
        body["message"] = signal;
        body["anti_replay"]["expire_time"] = Json::UInt64(center->getExpireTime());
        // A new UUID for each request, so otherwise equal bodies differ.
        body["anti_replay"]["nonce"] = Base64Coder::encode(p2sp::generateUUIDv4());
    } else {
        body["data"] = signal;
    }
    auto cipher = std::make_shared<AES256GCM>();
    cipher->setKey(center->getMessageKey());
    requester->setBody(gateway::sealJson(*cipher, body));
    std::weak_ptr<ApiComHttp> weak = shared_from_this();
    gateway::start(
        requester, url, timeout,
        [weak, cipher, callback](const toolkit::SockException &ex, const p2sp::Parser &response) {
            SDKInfo info;
            // Tested before the weak pointer, so a network failure reaches the callback even after
            // this object is gone; a reply that did arrive is then dropped.
            if (ex) {
                if (callback) {
                    callback(ApiComResult(API_COM_NETWORK_ERROR, ex.what()), info);
                }
                return;
            }
            if (!weak.lock()) {
                return;
            }
            std::string text = gateway::open(*cipher, response.content());
            Json::Value reply;
            API_COM_MSG_CODE code = readResponse(text, reply);
            if (code != API_COM_SUCCESS) {
                if (callback) {
                    callback(ApiComResult(code, kResponseFail), info);
                }
                return;
            }
            // The record sits two levels down: in "data", or in "message" when there is no "data",
            // and there in an inner "data". With {"code":0,"data":{"data":{"enable_p2p":1}}}
            // enableP2p becomes true, enableXquic stays false and sdkVersion empty. Without the
            // inner object the call still succeeds and info keeps its defaults.
            const Json::Value *outer = findMember(reply, "data");
            if (!outer) {
                outer = findMember(reply, "message");
            }
            if (outer) {
                if (const Json::Value *inner = findMember(*outer, "data"); inner && inner->isObject()) {
                    readFlag(*inner, "enable_p2p", info.enableP2p);
                    readFlag(*inner, "enable_xquic", info.enableXquic);
                    if (const Json::Value *v = findMember(*inner, "sdk_version"); v && v->isString()) {
                        info.sdkVersion = v->asString();
                    }
                }
            }
            if (callback) {
                callback(ApiComResult(API_COM_SUCCESS, "success"), info);
            }
        });
}

// Zeros and empty strings are written too, so the event has the same ten keys whatever the data. A
// field added to P2PCongestionData is sent only once it has a line here; holeEvent works the same
// way.
Json::Value ApiComHttp::congestionEvent(const P2PCongestionData &d) {
    Json::Value v(Json::objectValue);
    v["zv_agent_id"] = d.id;
    v["zv_agent_pid"] = d.pid;
    v["zv_agent_ptype"] = d.ptype;
    v["zv_agent_link_etype"] = d.linkEtype;
    v["zv_agent_link_reason"] = d.linkReason;
    v["zv_agent_link_app_send_rate"] = d.appSendRate;
    v["zv_agent_link_nas_send_rate"] = d.nasSendRate;
    v["zv_agent_link_rtt"] = d.rtt;
    v["zv_agent_link_send_bw"] = d.sendBw;
    v["zv_agent_link_recv_bw"] = d.recvBw;
    return v;
}

Json::Value ApiComHttp::holeEvent(const P2PHolePunchingData &r) {
    Json::Value v(Json::objectValue);
    v["zv_agent_id"] = r.id;
    v["zv_agent_pid"] = r.pid;
    v["zv_agent_ptype"] = r.ptype;
    v["zv_agent_nat"] = r.nat;
    v["zv_agent_rnat"] = r.rnat;
    v["zv_agent_flag"] = r.flag;
    v["zv_agent_hole_time"] = r.holeTime;
    v["zv_agent_ip_version"] = r.ipVersion;
    v["zv_agent_event"] = r.event;
    v["zv_agent_errcode"] = r.errcode;
    v["zv_agent_stun_status"] = r.stunStatus;
    v["zv_agent_signal_status"] = r.signalStatus;
    v["zv_agent_nas_status"] = r.nasStatus;
    v["zv_agent_ipv4_nat"] = r.ipv4Nat;
    v["zv_agent_ipv4_hole_result"] = r.ipv4HoleResult;
    v["zv_agent_ipv6_nat"] = r.ipv6Nat;
    v["zv_agent_ipv6_hole_result"] = r.ipv6HoleResult;
    v["zv_agent_ip_pair"] = r.ipPair;
    return v;
}

void ApiComHttp::reportCongestionInfo(const P2PCongestionData &data, ResultCallback callback) {
    report({{"zv_agent_link_change", congestionEvent(data)}}, std::move(callback));
}

void ApiComHttp::reportP2PHoleInfo(const std::vector<P2PHolePunchingData> &rows, ResultCallback callback) {
    std::vector<std::pair<std::string, Json::Value>> events;
    // Events keep the order of the rows. With no rows report is still called, and the body then
    // carries an empty array.
    for (const auto &row : rows) {
        events.emplace_back("zv_agent_p_hole", holeEvent(row));
    }
    report(std::move(events), std::move(callback));
}

void ApiComHttp::report(std::vector<std::pair<std::string, Json::Value>> events, ResultCallback callback) {
    ReportData data;
    std::shared_ptr<ApiGatewayCenter> center;
    std::shared_ptr<ApiDataCenter> dataCenter;
    {
        // Both pointers and the common fields are copied in one go, so a later setter call cannot
        // change a report that is under way.
        std::lock_guard<std::mutex> lock(m_mutex);
        center = m_center;
        dataCenter = m_data_center;
        data.deviceType = m_device_type;
        data.platform = m_platform;
        data.sdkVersion = m_sdk_version;
        data.osVersion = m_os_version;
        data.networkType = m_network_type;
        data.build = m_build;
    }
    if (!dataCenter || !center) {
        postResult(std::move(callback), ApiComResult(API_COM_NETWORK_ERROR, kCreateFail));
        return;
    }
    data.events = std::move(events);
    std::weak_ptr<ApiComHttp> weak = shared_from_this();
    // The handler takes a copy of callback, because the original is still needed below when
    // nothing was sent.
    bool sent = dataCenter->report(
        center, data,
        [weak, callback](const toolkit::SockException &ex, const p2sp::Parser &, const std::string &opened) {
            if (ex) {
                if (callback) {
                    callback(ApiComResult(API_COM_NETWORK_ERROR, ex.what()));
                }
                return;
            }
            if (!weak.lock()) {
                return;
            }
            Json::Value reply;
            API_COM_MSG_CODE code = readResponse(opened, reply);
            // Set up as a failure first: a reply with code 5 gives API_COM_REFUSED and
            // kResponseFail. On success the text is replaced, so {"code":0,"message":"ok"} gives
            // "ok", and a missing or non-string message gives "success".
            ApiComResult result(code, kResponseFail);
            if (code == API_COM_SUCCESS) {
                const Json::Value *message = findMember(reply, "message");
                result.setMsg(API_COM_SUCCESS,
                              message && message->isString() ? message->asString() : "success");
            }
            if (callback) {
                callback(result);
            }
        });
    // False means that no request was started and the handler will not run, so this does not call
    // back a second time.
    if (!sent) {
        postResult(std::move(callback), ApiComResult(API_COM_NETWORK_ERROR, kCreateFail));
    }
}

} // namespace ZVN
