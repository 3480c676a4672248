/*
 * Turns the outcome of a cloud request into an ApiResult and fills the link or node structures
 * from the reply. readCloudReply sorts out transport failures, opens and parses the body and
 * passes on only replies with code 200; readLinkInfoReply and readNodeInfoReply then work on the
 * "data" object of such a reply. P2P heartbeats go through readP2PHeartReply alone, which applies
 * a stricter test to the code. congestionBody works in the other direction and builds request
 * text. An optional member that is missing or of the wrong type leaves the field at its previous
 * value.
 */
#include "api/CloudReply.h"

#include <algorithm>

#include "api/CloudEnvelope.h"
#include "api/CloudJson.h"
#include "Util/SpdLogStream.h"

namespace ZVN {

namespace {

const char *const kParseJsonFail = "解析json失败";

// A value the calls can read: a non-empty object.
bool readableReply(const Json::Value &value) {
    // Failed parsing and failed opening both end in a null value, so this one test covers them
    // along with arrays, plain values and an empty object.
    return value.isObject() && !value.empty();
}

ApiResult networkError(const toolkit::SockException &ex) {
    WarnL << "network err:" << static_cast<int>(ex.getErrCode()) << " " << ex.what();
    return ApiResult::error(API_NETWORK_ERROR, ex.what());
}

// An oversized reply shows either as a body over the limit or as an exception with exactly this
// text. The text is compared in full, so with other wording the case would count as a network
// error.
bool bodyTooLarge(const toolkit::SockException &ex, const std::string &body) {
    return body.size() > kMaxCloudReplyBytes ||
           (ex && std::string(ex.what()) == "http response body too large");
}

// Each member is read on its own, so a malformed one does not stop the rest. The lists also accept
// numbers as text, while the smartdns host must be a string.
void readNetInfo(const Json::Value &net, NodeNetInfo &info) {
    const Json::Value *smart = findMember(net, "smartdns");
    if (smart && smart->isObject()) {
        readTextList(*smart, "lan", info.smartdns.lan);
        const Json::Value *host = findMember(*smart, "host");
        if (host && host->isString()) {
            info.smartdns.host = host->asString();
        }
    }
    readTextList(net, "ipv4", info.ipv4);
    readTextList(net, "ipv6", info.ipv6);
    readInt(net, "httpPort", info.httpPort);
    readInt(net, "httpsPort", info.httpsPort);
    readTextList(net, "ddns", info.ddns);
}

bool isString(const Json::Value &object, const char *key) {
    const Json::Value *v = findMember(object, key);
    return v && v->isString();
}

} // namespace

ApiResult readCloudReply(const toolkit::SockException &ex, const std::string &body, bool encrypted,
                         const std::string &key, Json::Value &reply) {
    // Tested before ex, because the size limit may itself arrive as an exception. In the other
    // order such a reply would come back as code 1, a network failure, instead of code 3.
    if (bodyTooLarge(ex, body)) {
        ErrorL << kParseJsonFail << " (reply over " << kMaxCloudReplyBytes << " bytes)";
        return ApiResult::error(API_PARSE_ERROR, kParseJsonFail);
    }
    if (ex) {
        return networkError(ex);
    }
    Json::Value value;
    if (encrypted) {
        value = openCloudReply(body, key);
    } else if (!parseCloudJson(body, value)) {
        value = Json::Value();
    }
    if (!readableReply(value)) {
        ErrorL << kParseJsonFail;
        return ApiResult::error(API_PARSE_ERROR, kParseJsonFail);
    }
    // Stays 0 when the code is absent or not a number, so such a reply is refused; the string
    // "200" is refused too.
    int32_t code = 0;
    readInt(value, "code", code);
    if (code != 200) {
        std::string msg;
        readText(value, "msg", msg);
        PrintE("请求失败，错误码: %d, 消息: %s", code, msg);
        return ApiResult::error(API_REFUSED, msg);
    }
    // The caller's reply is written on this path only; after an error it still holds what it held
    // before.
    reply = std::move(value);
    return ApiResult::success();
}

void readLinkInfo(const Json::Value &data, LinkInfo &info) {
    readText(data, "authKey", info.authKey);
    readText(data, "clientId", info.clientId);
    const Json::Value *ports = findMember(data, "nasListenPort");
    if (ports && ports->isObject()) {
        readInt(*ports, "httpPort", info.httpPort);
        readInt(*ports, "httpsPort", info.httpsPort);
    }
    readText(data, "svrAddr", info.svrAddr);
    readText(data, "relayAddr", info.relayAddr);
    readText(data, "svrName", info.svrName);
    readInt(data, "maxRecordCount", info.maxRecordCount);
    readInt(data, "congestionCloseTunnel", info.congestionCloseTunnel);
    readInt(data, "congestionCount", info.congestionCount);
    // Read into a local first, because readInt accepts 0 and negative numbers and would overwrite
    // the present value with them.
    int32_t samples = 0;
    // The link-decision timer runs every bwSamplesTime: never let it stop.
    if (readInt(data, "bwSamplesTime", samples) && samples > 0) {
        info.bwSamplesTime = samples;
    }
    readInt(data, "lowestBw", info.lowestBw);
    readDouble(data, "bufUsePercent", info.bufUsePercent);
    readInt(data, "disableTime", info.disableTime);
    readInt(data, "fileMinSize", info.fileMinSize);
    readTextList(data, "pathWhitelist", info.pathWhitelist);
    const Json::Value *p2p = findMember(data, "zvP2pConfig");
    if (p2p && p2p->isObject()) {
        auto &cfg = info.zvP2pConfig;
        // Host and port change together or not at all, so a new host is never joined to an old
        // port. A stunServerHost without a readable stunServerPort leaves both as they were. The
        // local value is needed because the port must not change before both tests have passed.
        auto pair = [&](const char *hostKey, const char *portKey, std::string &host, int32_t &port) {
            int32_t value = 0;
            if (isString(*p2p, hostKey) && readInt(*p2p, portKey, value)) {
                host = (*p2p)[hostKey].asString();
                port = value;
            }
        };
        pair("stunServerHost", "stunServerPort", cfg.stunServerHost, cfg.stunServerPort);
        pair("signalServerHost", "signalServerPort", cfg.signalServerHost, cfg.signalServerPort);
        pair("configServerHost", "configServerPort", cfg.configServerHost, cfg.configServerPort);
        // These two also change only as a pair, and both must be strings, whereas the authKey at
        // the top level may be a number.
        if (isString(*p2p, "p2pId") && isString(*p2p, "authKey")) {
            cfg.p2pId = (*p2p)["p2pId"].asString();
            cfg.authKey = (*p2p)["authKey"].asString();
        }
        readInt(*p2p, "startType", cfg.startType);
    }
}

ApiResult readLinkInfoReply(const Json::Value &reply, LinkInfo &info) {
    const Json::Value *data = findMember(reply, "data");
    if (!data || !data->isObject()) {
        return ApiResult::error(API_PARSE_ERROR, "解析data失败");
    }
    // Starting from a fresh LinkInfo gives absent members their defaults rather than leftovers
    // from an earlier reply. The caller's info is replaced in one step, and not at all when "data"
    // is unusable.
    LinkInfo filled;
    readLinkInfo(*data, filled);
    info = std::move(filled);
    return ApiResult::success();
}

// Writes into info directly, unlike readLinkInfoReply: network members absent from this reply keep
// their earlier values. Both names are checked before the first write, so a failed call leaves
// info unchanged.
ApiResult readNodeInfoReply(const Json::Value &reply, NodeInfo &info) {
    const Json::Value *data = findMember(reply, "data");
    if (!data || !data->isObject()) {
        ErrorL << "数据格式错误";
        return ApiResult::error(API_PARSE_ERROR, "数据格式错误");
    }
    std::string alias, relayDomain;
    // If either member is not a string, both names stay empty and isUrlHost refuses them below, so
    // one check handles missing and malformed names. Only ASCII letters are lowered, independent
    // of the locale: "NAS-01" becomes "nas-01".
    if (isString(*data, "alias") && isString(*data, "relayDomain")) {
        alias = (*data)["alias"].asString();
        relayDomain = (*data)["relayDomain"].asString();
        std::transform(alias.begin(), alias.end(), alias.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    }
    // Both become URL hosts of later requests.
    if (!isUrlHost(alias, false) || !isUrlHost(relayDomain, true)) {
        ErrorL << "缺少或无效的alias or relayDomain 字段";
        return ApiResult::error(API_PARSE_ERROR, "缺少或无效的alias or relayDomain字段");
    }
    info.alias = alias;
    PrintI("节点别名: %s", info.alias);
    // The network information is optional; without it the call logs a warning and still succeeds.
    const Json::Value *net = findMember(*data, "netInfo");
    if (net && net->isObject()) {
        readNetInfo(*net, info.netInfo);
    } else {
        WarnL << "没有本地网络信息";
    }
    info.relayDomain = relayDomain;
    PrintI("中继域名: %s", info.relayDomain);
    return ApiResult::success();
}

ApiResult readP2PHeartReply(const toolkit::SockException &ex, const std::string &body) {
    // An oversized reply is let past this test so that it is reported as an unreadable body and
    // not as a network error.
    if (ex && !bodyTooLarge(ex, body)) {
        return networkError(ex);
    }
    Json::Value value;
    // The size is tested first, so an oversized body is never parsed. Unreadable replies give
    // API_REFUSED here, where readCloudReply gives API_PARSE_ERROR.
    if (bodyTooLarge(ex, body) || !parseCloudJson(body, value) || !readableReply(value)) {
        ErrorL << "解析json失败: " << (body.size() > 256 ? body.substr(0, 256) + "..." : body);
        return ApiResult::error(API_REFUSED, "解析respone json失败: ");
    }
    const Json::Value *code = findMember(value, "code");
    int32_t number = 0;
    // isInt is asked as well because readInt alone would cut 200.5 to 200 and take it for success.
    if (!code || !code->isInt() || !readInt(value, "code", number)) {
        ErrorL << "P2P心跳响应缺少整数 code 字段";
        return ApiResult::error(API_REFUSED, "心跳响应格式错误: code");
    }
    if (number == 200) {
        InfoL << "send p2p heart success";
        return ApiResult::success();
    }
    std::string msg;
    if (isString(value, "msg")) {
        msg = value["msg"].asString();
    }
    PrintE("请求失败，错误码: %d, 消息: %s", number, msg);
    return ApiResult::error(API_REFUSED, msg);
}

// The figures travel as JSON text inside a JSON string, so the reader has to parse twice. The
// inner text's final line feed is part of that string and appears escaped in the outer text. Keys
// are sorted on writing, so the order of the assignments has no effect.
std::string congestionBody(const HttpNetStatus &status) {
    Json::Value inner(Json::objectValue);
    inner["recvRate"] = status.recvRate;
    inner["recvStatus"] = status.recvStatus;
    inner["recvTotal"] = status.recvTotal;
    inner["sendRate"] = status.sendRate;
    inner["sendStatus"] = status.sendStatus;
    inner["sendTotal"] = status.sendTotal;
    Json::Value outer(Json::objectValue);
    outer["congestInfo"] = writeCloudJson(inner);
    return writeCloudJson(outer);
}

} // namespace ZVN
