// Carries one signalling message to the gateway's forward endpoint as a
// sealed HTTP request and hands the opened reply to a callback.
//
// Threading: start may be called from any thread; each call is a request of
// its own (its own requester and cipher), so a second call never drops the
// first one's reply. Replies arrive on the requester's poller. Always made by
// std::make_shared.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/ApiGatewayCenter.h"

class ApiAccessGateway : public std::enable_shared_from_this<ApiAccessGateway> {
public:
    using ResultCallback = ApiGatewayCenter::ResultCallback;

    ApiAccessGateway() = default;
    virtual ~ApiAccessGateway() = default;

    // Sends body (plain JSON text) under msgId (generated when empty). False
    // without a centre, or (logged) while the centre has no access address.
    // callback receives the opened reply, empty when the request failed, the
    // status was not 200 or the reply did not open.
    bool start(std::shared_ptr<ApiGatewayCenter> center, const std::string &body, const std::string &msgId,
               const ResultCallback &callback);

    // Tests shorten the request time-out (10 s).
    void setTimeout(float seconds) { m_timeout = seconds; }

private:
    float m_timeout = 10;
};
