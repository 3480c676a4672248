/*
 * Makes the account material once and hands it out as four headers. init draws a session key and
 * sixteen letters, wraps the key under the RSA public key, seals the NAS id under the account-id
 * key and keeps the finished texts, so that only the token is computed per request. Both
 * buildAuthHeader overloads take m_mutex and call GetAuthToken inside it. A successful init has to
 * come first, since without a cipher or RSA key the token comes out empty.
 */
#include "api/ApiGatewayBase.h"

#include <openssl/mem.h>
#include <openssl/rand.h>

#include <json/writer.h>

#include "api/GatewayRequest.h"
#include "crypto/AES256GCM.h"
#include "crypto/Base64Coder.h"
#include "crypto/RSAEncryption.h"
#include "Http/HttpRequester.h"
#include "interface/Config.h"
#include "p2p/UUIDv4.h"
#include "Util/SpdLogStream.h"

namespace {

// 16 letters a..z, uniform: bytes at or above 234 (9 * 26) are drawn again.
bool randomLetters(std::string &out) {
    out.clear();
    // 256 is not a multiple of 26, so bytes 234 to 255 would favour a to v. With them left out,
    // 233 gives 233 % 26 = 25, a z, and each letter has nine bytes. About 29 of 32 bytes are
    // usable on average, so one round is nearly always enough.
    while (out.size() < 16) {
        uint8_t bytes[32];
        if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
            return false;
        }
        for (uint8_t b : bytes) {
            if (b < 234 && out.size() < 16) {
                out.push_back(static_cast<char>('a' + b % 26));
            }
        }
    }
    return true;
}

} // namespace

ApiGatewayBase::ApiGatewayBase() = default;

ApiGatewayBase::~ApiGatewayBase() {
    // Wiped before the string gives its memory back; unlike a plain memset, OPENSSL_cleanse is not
    // optimised away.
    if (!m_session_key.empty()) {
        OPENSSL_cleanse(m_session_key.data(), m_session_key.size());
    }
}

bool ApiGatewayBase::init(const GatewayCenterConfig &config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_base_config = config;
    std::string idKey = p2sp::Config::Instance().accountIdKey();
    // AES-256 takes a key of exactly 32 bytes.
    if (idKey.size() != 32) {
        ErrorL << "gateway account id key is not set";
        return false;
    }
    m_rsa = std::make_shared<ZVN::RSAEncryption>();
    if (!m_rsa->loadPublicKeyFromString(config.rsaPublicKey, "PKCS#1")) {
        ErrorL << "RSA load public key failed.";
        return false;
    }
    std::string letters;
    if (!randomLetters(letters)) {
        ErrorL << "Failed to generate AES key";
        return false;
    }
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<uint8_t *>(key.data()), key.size()) != 1) {
        ErrorL << "Failed to generate AES key";
        return false;
    }
    auto sessionCipher = std::make_shared<ZVN::AES256GCM>();
    auto idCipher = std::make_shared<ZVN::AES256GCM>();
    if (!sessionCipher->setKey(key) || !idCipher->setKey(idKey)) {
        ErrorL << "Failed to generate AES key";
        return false;
    }
    auto wrapped = m_rsa->encrypt(key);
    auto sealedId = idCipher->encryptGoStyle(config.nasId);
    if (wrapped.empty() || sealedId.empty()) {
        ErrorL << "gateway account material failed";
        return false;
    }
    std::string idBytes(1, '\0');
    idBytes.append(reinterpret_cast<const char *>(sealedId.data()), sealedId.size());
    // The steps that report failure are behind. The old key is wiped before the move replaces it,
    // and the new key, ciphers and texts then change under one lock, so a header never mixes two
    // sessions.
    if (!m_session_key.empty()) {
        OPENSSL_cleanse(m_session_key.data(), m_session_key.size());
    }
    m_session_key = std::move(key);
    m_session_cipher = std::move(sessionCipher);
    m_id_cipher = std::move(idCipher);
    m_auth_rand = std::move(letters);
    m_encrypted_session_key = ZVN::Base64Coder::encode(wrapped);
    m_auth_id = ZVN::Base64Coder::encode(idBytes);
    return true;
}

// Must not lock by itself: std::mutex is not recursive and both callers already hold it.
std::string ApiGatewayBase::GetAuthToken(uint64_t expireTime, std::string msgId) {
    // Called under m_mutex.
    switch (m_base_config.apiVersion) {
    case API_GATEWAY_V1: {
        if (!m_rsa) {
            return std::string();
        }
        // Version 1 takes neither the expire time nor the message id into its token.
        return ZVN::gateway::base64(m_rsa->encrypt(m_base_config.nasId + "_" + m_auth_rand));
    }
    case API_GATEWAY_V2: {
        if (!m_session_cipher) {
            return std::string();
        }
        // The compact form, members in byte order, as the JSON writer gives it.
        std::string token =
            "{\"build\":" + std::to_string(m_base_config.build) +
            ",\"expire_time\":" + std::to_string(expireTime) +
            ",\"msg_id\":" + Json::valueToQuotedString(msgId.c_str()) + ",\"nonce\":\"" +
            ZVN::gateway::base64(p2sp::generateUUIDv4()) +
            "\",\"platform\":" + Json::valueToQuotedString(m_base_config.platform.c_str()) +
            ",\"sdk_version\":" + Json::valueToQuotedString(m_base_config.sdkVersion.c_str()) + "}\n";
        // The newline at the end is part of what is sealed. Quoting the configured texts keeps a
        // quote or backslash in them from breaking the JSON; the nonce is Base64 and needs none.
        return ZVN::gateway::base64(m_session_cipher->encryptGoStyle(token));
    }
    default:
        return std::string();
    }
}

std::string ApiGatewayBase::buildAuthHeader(const GatewayCenterConfig &, uint64_t expireTime,
                                            std::string msgId,
                                            std::shared_ptr<p2sp::HttpRequester> &requester) {
    if (!requester) {
        return std::string();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    requester->addHeader("ACCOUNT_AUTH_ID", m_auth_id);
    requester->addHeader("ACCOUNT_AUTH_RAND", m_auth_rand);
    requester->addHeader("ACCOUNT_ENCRY_KEY", m_encrypted_session_key);
    requester->addHeader("ACCOUNT_AUTH_TOKEN", GetAuthToken(expireTime, msgId));
    return msgId;
}

std::string ApiGatewayBase::buildAuthHeader(const GatewayCenterConfig &, uint64_t expireTime,
                                            std::string msgId,
                                            std::unordered_map<std::string, std::string> &headers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Plain assignment, so a map used for an earlier login gets a fresh token instead of keeping
    // the expired one.
    headers["ACCOUNT_AUTH_ID"] = m_auth_id;
    headers["ACCOUNT_AUTH_RAND"] = m_auth_rand;
    headers["ACCOUNT_ENCRY_KEY"] = m_encrypted_session_key;
    headers["ACCOUNT_AUTH_TOKEN"] = GetAuthToken(expireTime, msgId);
    return msgId;
}

std::string ApiGatewayBase::getMessageKey() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session_key;
}
