// Fetches the P2P access configuration from the gateway (the forward
// endpoint under version 1, getConfig under version 2), opens and parses the
// reply into a P2PAccessConfig and hands it on.
//
// Threading: the calls may come from any thread; each is a request of its
// own (its own requester and cipher), so a second call never drops the first
// one's reply. Replies and callbacks run on the requester's poller; the
// record is guarded, so getConfig may be called from any thread. Always made
// by std::make_shared.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/ApiComResult.h"
#include "api/ApiGatewayCenter.h"
#include "api/P2PAccessConfig.h"

class ApiAccessConfig : public std::enable_shared_from_this<ApiAccessConfig> {
public:
    using ConfigCallback = std::function<void(const ZVN::ApiComResult &result, P2PAccessConfig &config)>;
    using ResultCallback = ApiGatewayCenter::ResultCallback;

    ApiAccessConfig() = default;
    virtual ~ApiAccessConfig() = default;

    // The callback runs once, later and on a poller (unless this object is
    // gone first): code 0 "parser config param success" with the record;
    // 1 when no request could be made or it failed on the network; 2 "http
    // response fail" for an integer "code" other than 0; 3 "parser config
    // param fail" for a reply that cannot be opened or read.
    void getP2PConfig(std::shared_ptr<ApiGatewayCenter> center, ConfigCallback callback);
    // The same request for the signalling client; callback receives the
    // opened reply text (empty on a failure). False when nothing was started.
    bool start(std::shared_ptr<ApiGatewayCenter> center, const ResultCallback &callback);
    // A copy of the record once the last opened reply parsed.
    bool getConfig(P2PAccessConfig &config);

    // Parses an opened reply into the record (exposed for tests); false when
    // it is not JSON or holds no configuration object. Never throws.
    bool parseAccessConfig(std::string &text);
    // Tests shorten the request time-out (10 s).
    void setTimeout(float seconds) { m_timeout = seconds; }

private:
    using Done = std::function<void(const toolkit::SockException &ex, const p2sp::Parser &response,
                                    const std::string &text)>;
    // Builds and starts the request; false when the centre gives no URL.
    bool request(const std::shared_ptr<ApiGatewayCenter> &center, Done done);
    std::string buildSignaling(const std::shared_ptr<ApiGatewayCenter> &center, const std::string &msgId);
    // Opens a 200 reply; false (logged) for a failure or another status.
    // Reads an opened reply into the record: 0, 2 for a refusing "code",
    // 3 when it cannot be read.
    int readReply(std::string &text);
    bool openReply(const std::string &url, const toolkit::SockException &ex, const p2sp::Parser &response,
                   ZVN::AES256GCM &cipher, std::string &text);

    std::mutex m_mutex;
    bool m_have_config = false;
    P2PAccessConfig m_config;
    std::weak_ptr<ApiGatewayCenter> m_center;
    float m_timeout = 10;
};
