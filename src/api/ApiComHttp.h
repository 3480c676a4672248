// The proxy service's client for the requests that the SDK sends to the P2P
// gateway on its own account: the NAS's SDK information through the
// signalling forward ("get-nas-config"), and congestion and hole-punch
// reports as data-centre events.
//
// Threading: every operation may be called from any thread. Each operation
// calls its callback exactly once, later and on a poller, never inside the
// call (an empty callback is skipped); handlers hold only weak references to
// this object, so a reply after it is gone calls back only a network
// failure. Always made by std::make_shared.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "api/ApiComData.h"
#include "api/ApiComResult.h"
#include "api/ApiDataCenter.h"
#include "api/ApiGatewayCenter.h"

namespace ZVN {

class ApiComHttp : public std::enable_shared_from_this<ApiComHttp> {
public:
    using SDKInfoCallback = std::function<void(const ApiComResult &result, SDKInfo &info)>;
    using ResultCallback = std::function<void(const ApiComResult &result)>;

    ApiComHttp() = default;

    // The build number becomes versionToInt(sdkVersion).
    void setReportCommonInfo(const std::string &sdkVersion, const std::string &deviceType,
                             const std::string &platform);
    // Keeps the centre and makes a new data centre.
    void setGateWayCenter(std::shared_ptr<ApiGatewayCenter> center);

    // Code 1 "request create fail" without a centre, an access address or a
    // forward endpoint; 1 with the error text on a network failure; 2 "http
    // response fail" for a "code" other than 0 or none; 3 for a reply that
    // cannot be opened or read; 0 "success" with info filled.
    void getSDKVersion(std::string &localId, std::string &nasId, SDKInfoCallback callback);
    // One "zv_agent_link_change" event; codes as above (code 1 "request
    // create fail" before a centre is bound or without a data-centre
    // endpoint); on 0 the reply's "message" text, else "success".
    void reportCongestionInfo(const P2PCongestionData &data, ResultCallback callback);
    // One "zv_agent_p_hole" event per row, in one request.
    void reportP2PHoleInfo(const std::vector<P2PHolePunchingData> &rows, ResultCallback callback);

    // Tests shorten the request time-outs (5 s each).
    void setTimeout(float seconds);

    // The "data" objects of the two reports (exposed for tests).
    static Json::Value congestionEvent(const P2PCongestionData &data);
    static Json::Value holeEvent(const P2PHolePunchingData &row);
    // Reads an opened gateway reply into out: 0, 2 or 3 as the codes above.
    static API_COM_MSG_CODE readResponse(const std::string &opened, Json::Value &out);

private:
    void report(std::vector<std::pair<std::string, Json::Value>> events, ResultCallback callback);

    std::mutex m_mutex;
    std::shared_ptr<ApiGatewayCenter> m_center;
    std::shared_ptr<ApiDataCenter> m_data_center;
    std::string m_device_type;
    std::string m_sdk_version;
    std::string m_platform;
    std::string m_os_version;
    int32_t m_network_type = 0;
    int32_t m_build = 0;
    float m_timeout = 5;
};

} // namespace ZVN
