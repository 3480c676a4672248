// The shared client of the P2P gateway for one agent: asks once for the
// access address (and learns the gateway's clock), then serves the other
// gateway clients with endpoint URLs, account headers with fresh message ids
// and expire times, the session key, and for the signalling client the
// WebSocket URL and login header, the signalling envelope and the sealing of
// frames.
//
// Threading: init runs before the centre is shared; every other operation
// is safe to call from any thread. The access reply is handled on its
// requester's poller and the start callback runs there, right after the
// address and the clock offset are stored. Always made by std::make_shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <json/value.h>

#include "api/ApiGatewayBase.h"
#include "Http/Parser.h"
#include "Network/SockException.h"

class ApiGatewayCenter : public ApiGatewayBase, public std::enable_shared_from_this<ApiGatewayCenter> {
public:
    using Ptr = std::shared_ptr<ApiGatewayCenter>;
    using ResultCallback =
        std::function<void(const toolkit::SockException &ex, const p2sp::Parser &response, std::string text)>;
    // Wall-clock milliseconds since 1970.
    using Clock = std::function<uint64_t()>;

    ApiGatewayCenter();
    ~ApiGatewayCenter() override;

    // False, without a log line of its own, when the key or the NAS id is
    // empty or the account material cannot be made.
    bool init(const GatewayCenterConfig &config);

    // With accessUrl: it becomes the access address and callback runs later
    // on a poller with a 200 reply and {"code":0}; nothing is sent.
    // Without: the access request to host[:port]. callback receives the
    // opened reply text, empty when the request failed or the reply was not
    // usable. False, with no callback, before a successful init or for a
    // host or access address that is not a plain http(s) host[:port].
    bool start(const std::string &host, uint16_t port, std::string accessUrl, const ResultCallback &callback);

    // The endpoint's full URL, or empty when this version has no such path.
    std::string getRequestUrl(ApiGatewayIndex index);
    // The signalling endpoint without a scheme.
    void getWSUrl(std::string &url);
    // "GATEWAY_WEBSOCKET_LOGIN" and the four account headers.
    void getWSHeader(std::unordered_map<std::string, std::string> &headers, std::string msgId);
    // The four account headers with the current expire time and msgId (a
    // generated one when empty); returns the id used.
    std::string buildAuthHeader(std::shared_ptr<p2sp::HttpRequester> &requester, std::string msgId);
    // Fills root with the signalling envelope around payload.
    void buildP2PSignaling(std::string srcId, std::string toId, std::string msgId, Json::Value &root,
                           Json::Value &payload);
    // In place: sealed bytes (nonce, ciphertext, tag); opened text, or empty
    // when it does not open.
    void encryptWSMessage(std::string &text);
    void decryptWSMessage(std::string &text);

    // A server time in seconds; 0 leaves the offset unchanged.
    void setServerTime(uint64_t serverTime);
    // Milliseconds on the gateway's clock, 300 s ahead.
    uint64_t getExpireTime();

    std::string getAccessIp();
    uint16_t getAccessPort();
    std::string getAccessUrl();
    ApiGatewayVersion getApiVersion() const { return m_config.apiVersion; }
    std::string getLocalId() const { return m_config.localId; }
    std::string getNasId() const { return m_config.nasId; }
    std::string getClientType() const { return m_config.clientType; }
    std::string getHttpScheme() const { return m_config.https ? "https://" : "http://"; }
    // local id + "-" + a fresh UUID.
    std::string makeMsgId() const;

    // Tests pin the clock and shorten the access time-out (10 s).
    void setClock(Clock clock);
    void setAccessTimeout(float seconds) { m_access_timeout = seconds; }
    // The offset of the local clock from the gateway's, in milliseconds.
    int64_t getTimeOffsetMs() const { return m_offset_ms.load(); }

    // The versioned path of an endpoint, empty when there is none.
    static std::string endpointPath(ApiGatewayVersion version, ApiGatewayIndex index);

private:
    uint64_t nowMs() const;
    std::string hostPart();
    // Reads the opened access reply; false (logged) when it is not usable.
    bool readAccessReply(const std::string &text);
    void onAccessReply(const toolkit::SockException &ex, const p2sp::Parser &response, std::string &text);

    GatewayCenterConfig m_config;
    std::shared_ptr<ZVN::AES256GCM> m_message_cipher;
    std::mutex m_cipher_mutex;

    mutable std::mutex m_mutex;
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_access_path;
    std::string m_access_url;
    std::string m_access_ip;
    uint16_t m_access_port = 0;
    Clock m_clock;

    std::atomic<int64_t> m_offset_ms{0};
    float m_access_timeout = 10;
};
