// The account material of a gateway client: the four account headers that
// every gateway request and the WebSocket login carry, and the session key
// under which bodies and frames are sealed.
//
//   "ACCOUNT_AUTH_ID"    Base64 of 0x00 and the NAS id sealed under the
//                        account-id key (the deployment setting accountIdKey)
//   "ACCOUNT_AUTH_RAND"  16 random lower-case letters
//   "ACCOUNT_ENCRY_KEY"  Base64 of the 32-byte session key under the NAS's RSA key
//   "ACCOUNT_AUTH_TOKEN" per request: version 1 RSA of "<nasId>_<rand>";
//                        version 2 the sealed compact JSON of build,
//                        expire_time, msg_id, nonce, platform, sdk_version
//
// Threading: init runs before the object is shared; afterwards any thread
// may build headers. Neither key nor token is ever logged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/GatewayCenterConfig.h"

namespace p2sp {
class HttpRequester;
}
namespace ZVN {
class AES256GCM;
class RSAEncryption;
} // namespace ZVN

class ApiGatewayBase {
public:
    ApiGatewayBase();
    virtual ~ApiGatewayBase();
    ApiGatewayBase(const ApiGatewayBase &) = delete;
    ApiGatewayBase &operator=(const ApiGatewayBase &) = delete;

    // Takes the copy and makes the material; false (logged) when the
    // account-id key is not set, the public key does not load or the random
    // generator fails.
    bool init(const GatewayCenterConfig &config);

    // Adds the four headers without overwriting ones already present;
    // returns msgId, or an empty text (nothing added) for an empty requester.
    // config is not consulted: the copy taken by init is.
    std::string buildAuthHeader(const GatewayCenterConfig &config, uint64_t expireTime, std::string msgId,
                                std::shared_ptr<p2sp::HttpRequester> &requester);
    // Sets the four entries, overwriting; returns msgId.
    std::string buildAuthHeader(const GatewayCenterConfig &config, uint64_t expireTime, std::string msgId,
                                std::unordered_map<std::string, std::string> &headers);

    // A copy of the 32-byte session key.
    std::string getMessageKey() const;

private:
    std::string GetAuthToken(uint64_t expireTime, std::string msgId);

    GatewayCenterConfig m_base_config;
    std::shared_ptr<ZVN::RSAEncryption> m_rsa;
    std::shared_ptr<ZVN::AES256GCM> m_id_cipher;
    std::shared_ptr<ZVN::AES256GCM> m_session_cipher;
    std::string m_auth_rand;
    std::string m_auth_id;
    std::string m_session_key;
    std::string m_encrypted_session_key;
    // The ciphers and the RSA key serve one caller at a time.
    mutable std::mutex m_mutex;
};
