// Sends event reports to the gateway's data-centre endpoint (version 2):
// {"common":{...},"events":[{"data":...,"event_type":...}]} sealed under the
// session key.
//
// Threading: report may be called from any thread; each report is a request
// of its own, so reports in flight at once all call back. Replies arrive on
// the requester's poller. Always made by std::make_shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/ApiGatewayCenter.h"
#include "api/ReportData.h"

class ApiDataCenter : public std::enable_shared_from_this<ApiDataCenter> {
public:
    using ResultCallback = ApiGatewayCenter::ResultCallback;

    ApiDataCenter() = default;
    virtual ~ApiDataCenter() = default;

    // Sends one report; callback later receives the request's error, the
    // reply and the reply opened under the session key (empty when it does
    // not open). False, with no callback, when nothing was sent: no centre,
    // no access address yet, or no data-centre endpoint (version 1).
    bool report(std::shared_ptr<ApiGatewayCenter> center, const ReportData &data,
                const ResultCallback &callback);

    // The body before sealing, with date in seconds since 1970.
    static Json::Value buildBody(const ReportData &data, uint64_t date);

    // Tests shorten the request time-out (5 s).
    void setTimeout(float seconds) { m_timeout = seconds; }

private:
    float m_timeout = 5;
};
