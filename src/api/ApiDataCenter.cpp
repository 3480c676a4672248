/*
 * Wraps the common device figures and a list of events in one JSON body, seals it and posts it to
 * the data-centre endpoint. report checks the centre and its URL before it builds anything, then
 * seals what buildBody returns. It does not judge the outcome: a failed request takes the same
 * path as a reply, so the callback must look at the socket error before the text.
 */
#include "api/ApiDataCenter.h"

#include "api/GatewayRequest.h"
#include "crypto/AES256GCM.h"
#include "Http/HttpRequester.h"

using namespace ZVN;

Json::Value ApiDataCenter::buildBody(const ReportData &data, uint64_t date) {
    Json::Value body(Json::objectValue);
    Json::Value &common = body["common"];
    common["device_type"] = data.deviceType;
    common["platform"] = data.platform;
    common["sdk_version"] = data.sdkVersion;
    common["os_version"] = data.osVersion;
    common["date"] = Json::UInt64(date);
    common["network_type"] = Json::Int(data.networkType);
    common["build"] = Json::Int(data.build);
    // An empty list is sent as an empty array.
    Json::Value &events = body["events"] = Json::Value(Json::arrayValue);
    // The caller's order is kept. A pair of "zv_agent_p_hole" and a row becomes one object with
    // that name as event_type and the row as data.
    for (const auto &event : data.events) {
        Json::Value item(Json::objectValue);
        item["event_type"] = event.first;
        item["data"] = event.second;
        events.append(item);
    }
    return body;
}

bool ApiDataCenter::report(std::shared_ptr<ApiGatewayCenter> center, const ReportData &data,
                           const ResultCallback &callback) {
    // Without an access address the URL would name no host.
    if (!center || (center->getAccessUrl().empty() && center->getAccessIp().empty())) {
        return false;
    }
    std::string url = center->getRequestUrl(GATEWAY_DATACENTER);
    if (url.empty()) {
        return false;
    }
    auto requester = gateway::newRequester();
    requester->setMethod("POST");
    requester->addHeader("Content-Type", "application/json");
    // The body carries no message id that the header would have to match, so an empty one is
    // passed.
    center->buildAuthHeader(requester, std::string());
    auto cipher = std::make_shared<AES256GCM>();
    cipher->setKey(center->getMessageKey());
    // The date is sent in whole seconds: 1700000000123 ms becomes 1700000000.
    requester->setBody(gateway::sealJson(*cipher, buildBody(data, gateway::wallClockMs() / 1000)));
    std::weak_ptr<ApiDataCenter> weak = shared_from_this();
    gateway::start(requester, url, m_timeout,
                   [weak, cipher, callback](const toolkit::SockException &ex, const p2sp::Parser &response) {
                       // Once this object is gone, the callback does not run, not even for a
                       // network error.
                       if (!weak.lock()) {
                           return;
                       }
                       std::string text = gateway::open(*cipher, response.content());
                       if (callback) {
                           callback(ex, response, text);
                       }
                   });
    return true;
}
