// The client of the maker's cloud service for one agent: relay heartbeats,
// link information, the NAS's network information, congestion reports and
// heartbeats over the P2P link.
//
// Threading: every operation may be called from any thread; it builds and
// starts its request and returns at once. An operation that returns true
// calls its callback exactly once, later, on the poller of its request and
// never inside the call; an empty callback is skipped. A request that cannot
// be built (credentials missing, key not loadable, RSA failure, bad URL) is
// answered with code 1 "request create fail". setToken may race with
// requests: each request reads the credentials once, under the object's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "api/ApiResult.h"
#include "api/HttpNetStatus.h"
#include "api/LinkInfo.h"
#include "api/NodeInfo.h"
#include "Poller/EventPoller.h"
#include "link/ZVUDPConnection.h"

namespace ZVN {

class XQuickHttpRequester;

class ApiHttpRequest {
public:
    using Ptr = std::shared_ptr<ApiHttpRequest>;
    using ResultCallback = std::function<void(const ApiResult &)>;
    using LinkInfoCallback = std::function<void(const ApiResult &, LinkInfo &)>;
    using NodeInfoCallback = std::function<void(const ApiResult &, NodeInfo &)>;

    // Time-outs (seconds; 0 or less means 5) and the link-information
    // resends, with the service's values. Tests shorten them.
    struct Timeouts {
        float linkInfoSeconds = 10;
        int linkInfoResends = 10;
        int linkInfoResendDelayMs = 3000;
        float nasInfoSeconds = 5;
        float congestionSeconds = 10;
    };

    ApiHttpRequest() = default;

    // Replaces the NAS token (or login token), the NAS's public key (Base64
    // of a PEM block) and the platform header's value. Any thread.
    void setToken(std::string token, std::string publicKey, std::string platform);

    // A reply body parsed (comments allowed), or a null value.
    static Json::Value parseRespBody(std::string body);
    // An encrypted reply opened under the request's key and parsed, or null.
    static Json::Value parseEncryptRespBody(std::string body, std::string key);

    void setTimeouts(const Timeouts &timeouts);
    Timeouts timeouts() const;

    // GET <scheme>://host/zenvik/v1/verify/heartbeat; host may carry ":port".
    bool checkHeartbeat(std::string host, bool https, ResultCallback callback, float timeoutSeconds);
    // The link information; resent after network failures only.
    bool getLinkInfo(std::string host, bool https, LinkInfoCallback callback);
    // The NAS network information from the configured cloud server.
    bool getNasNetinfo(const std::string &alias, NodeInfoCallback callback);
    // Reports the relay link's figures; an encrypted reply over plain HTTP.
    bool reportCongestion(std::string host, bool https, HttpNetStatus &status, ResultCallback callback);
    // The heartbeat over a stream of a P2P link; false, with no callback, when
    // the link is gone. The requester is kept for the next heartbeat on the
    // same live link.
    bool sendP2PHeart(std::weak_ptr<ZVUDPConnection> connection, std::string host, ResultCallback callback,
                      float timeoutSeconds);

private:
    struct Credentials {
        std::string token;
        std::string publicKey;
        std::string platform;
    };
    class Call;
    // What each attempt of a request sends; every attempt gets a requester
    // of its own made from it.
    struct RequestForm {
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    using ReplyHandler = std::function<void(const toolkit::SockException &ex, const std::string &body)>;

    Credentials credentials() const;
    // The request of a cloud call on urlOut, or false when it cannot be
    // built. keyOut receives the AES key when the body was sealed.
    bool createRequester(const std::string &host, const std::string &path, std::string method, bool https,
                         std::string body, RequestForm &form, std::string &keyOut, std::string &urlOut);
    // Starts the request on a poller: each attempt ends by timeoutSeconds at
    // the latest, network failures are sent again up to resends times after
    // resendDelayMs, and onReply runs once with the outcome, or onFail when
    // the request cannot be started.
    static void start(RequestForm form, const std::string &url, float timeoutSeconds, int resends,
                      int resendDelayMs, ReplyHandler onReply, std::function<void()> onFail);
    // Posts the "request create fail" result of a request never built.
    static void postCreateFail(std::function<void(const ApiResult &)> deliver);

    mutable std::mutex m_mutex;
    std::string m_token;
    std::string m_public_key;
    std::string m_platform;
    Timeouts m_timeouts;

    std::mutex m_p2p_mutex;
    std::shared_ptr<XQuickHttpRequester> m_p2p_requester;
    std::weak_ptr<ZVUDPConnection> m_p2p_connection;
    toolkit::EventPoller::Ptr m_p2p_poller;
};

} // namespace ZVN
