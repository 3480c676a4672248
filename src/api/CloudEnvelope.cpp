#include "api/CloudEnvelope.h"

#include <memory>
#include <mutex>

#include "api/CloudJson.h"
#include "crypto/AES256GCM.h"
#include "crypto/AESCoder.h"
#include "crypto/Base64Coder.h"
#include "crypto/RSAEncryption.h"
#include "crypto/UUIDGenerator.h"
#include "Util/MD5.h"

namespace ZVN {

namespace {

// A loaded public key; RSAEncryption is used by one thread at a time.
struct PublicKey {
    std::mutex mutex;
    RSAEncryption rsa;
};

// Parsing a PEM key costs more than the encryptions: keep the last one, per
// key text (an agent keeps one key for long).
std::shared_ptr<PublicKey> loadPublicKey(const std::string &publicKeyText) {
    struct Cache {
        std::mutex mutex;
        std::string text;
        std::shared_ptr<PublicKey> key;
    };
    // Never destroyed: pollers may still seal requests while the process ends.
    static Cache *cache = new Cache;
    {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (cache->key && cache->text == publicKeyText) {
            return cache->key;
        }
    }
    auto bytes = Base64Coder::decode(publicKeyText);
    std::string pem(bytes.begin(), bytes.end());
    std::string spki = pem;
    // A block labelled "RSA PUBLIC KEY" that holds a SubjectPublicKeyInfo
    // loads once the label names a plain public key.
    removeAllSubstrings(spki, " RSA");
    auto key = std::make_shared<PublicKey>();
    if (!key->rsa.loadPublicKeyFromString(spki, "PKCS#8") &&
        !key->rsa.loadPublicKeyFromString(pem, "PKCS#1")) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(cache->mutex);
    cache->text = publicKeyText;
    cache->key = key;
    return key;
}

} // namespace

int removeAllSubstrings(std::string &text, const std::string &piece) {
    if (piece.empty()) {
        return 0;
    }
    int removed = 0;
    size_t pos = 0;
    while (pos + piece.size() <= text.size()) {
        pos = text.find(piece, pos);
        if (pos == std::string::npos) {
            break;
        }
        text.erase(pos, piece.size());
        ++removed;
    }
    return removed;
}

bool sealCloudRequest(const std::string &token, const std::string &publicKeyText,
                      const std::string &plainBody, SealedCloudRequest &out) {
    // The generator draws from the TLS library's secure source.
    out.key = UUIDGenerator::generate();
    auto key = loadPublicKey(publicKeyText);
    if (!key) {
        return false;
    }
    std::vector<uint8_t> keyCipher, tokenCipher;
    {
        std::lock_guard<std::mutex> lock(key->mutex);
        keyCipher = key->rsa.encrypt(out.key);
        if (keyCipher.empty()) {
            return false;
        }
        tokenCipher = key->rsa.encrypt(token);
        if (tokenCipher.empty()) {
            return false;
        }
    }
    AES256GCM gcm;
    if (!gcm.setKey(out.key)) {
        return false;
    }
    auto sealed = gcm.encryptGoStyle(plainBody);
    if (sealed.empty()) {
        return false;
    }
    // The protocol names the token by its unsalted MD5.
    out.securityKey = toolkit::MD5(token).hexdigest();
    out.securityCode = Base64Coder::encode(keyCipher);
    out.tokenCode = Base64Coder::encode(tokenCipher);
    // Written by hand: Base64 and hexadecimal need no escaping, so this is
    // the compact writer's output without copying the sealed body through it.
    std::string sealedText = Base64Coder::encode(sealed);
    std::string digest = AESCoder::Sha256(plainBody);
    out.body.clear();
    out.body.reserve(sealedText.size() + digest.size() + 48);
    out.body.append("{\"encrypt_req_body\":\"").append(sealedText);
    out.body.append("\",\"req_body_sha256\":\"").append(digest).append("\"}\n");
    return true;
}

Json::Value openCloudReply(const std::string &body, const std::string &key) {
    Json::Value reply;
    if (!parseCloudJson(body, reply) || !reply.isObject()) {
        return Json::Value();
    }
    const Json::Value &sealed = reply["encrypt_resp_body"];
    if (!sealed.isString()) {
        return Json::Value();
    }
    AES256GCM gcm;
    if (!gcm.setKey(key)) {
        return Json::Value();
    }
    auto bytes = Base64Coder::decode(sealed.asString());
    if (bytes.size() < 28) {
        return Json::Value();
    }
    std::string plain = gcm.decryptGoStyleToString(bytes);
    Json::Value opened;
    if (plain.empty() || !parseCloudJson(plain, opened)) {
        return Json::Value();
    }
    return opened;
}

} // namespace ZVN
