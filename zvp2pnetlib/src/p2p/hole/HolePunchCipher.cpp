/*
 * Seals and opens hole-punch datagrams with the one-shot AEAD interface of the BoringSSL kind.
 * Each call builds its own context from the key, so nothing carries over between calls. A failure
 * shows as an empty string when sealing and as no value when opening.
 */
#include "p2p/hole/HolePunchCipher.h"

#include <cstring>

#include <openssl/aead.h>
#include <openssl/rand.h>

namespace p2sp {

namespace {

constexpr uint8_t kPrefix[4] = {0x02, 0x12, 0x79, 0xE1};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

bool initContext(EVP_AEAD_CTX *ctx, const std::string &key) {
    if (key.size() != 32) {
        return false;
    }
    return EVP_AEAD_CTX_init(ctx, EVP_aead_aes_256_gcm(), reinterpret_cast<const uint8_t *>(key.data()),
                             key.size(), kTagSize, nullptr) == 1;
}

} // namespace

std::string sealHolePunch(const std::string &key, const uint8_t *plain, size_t len) {
    EVP_AEAD_CTX ctx;
    if (!initContext(&ctx, key)) {
        return {};
    }
    // An 80-byte message gives 4 + 12 + 80 + 16 = 112 bytes.
    std::string out(sizeof(kPrefix) + kNonceSize + len + kTagSize, '\0');
    auto *bytes = reinterpret_cast<uint8_t *>(out.data());
    std::memcpy(bytes, kPrefix, sizeof(kPrefix));
    uint8_t *nonce = bytes + sizeof(kPrefix);
    size_t sealed_len = 0;
    // The nonce is drawn straight into its place in the output, and must be there before the seal
    // reads it.
    bool ok = RAND_bytes(nonce, kNonceSize) == 1 &&
              EVP_AEAD_CTX_seal(&ctx, nonce + kNonceSize, &sealed_len, len + kTagSize, nonce, kNonceSize,
                                plain, len, nullptr, 0) == 1;
    EVP_AEAD_CTX_cleanup(&ctx);
    if (!ok || sealed_len != len + kTagSize) {
        return {};
    }
    return out;
}

std::optional<std::string> openHolePunch(const std::string &key, const uint8_t *data, size_t len) {
    // The length check comes first: it makes the prefix readable and keeps the subtractions below
    // from wrapping. Exactly 32 bytes open to an empty message.
    if (len < kHolePunchSealOverhead || std::memcmp(data, kPrefix, sizeof(kPrefix)) != 0) {
        return std::nullopt;
    }
    EVP_AEAD_CTX ctx;
    if (!initContext(&ctx, key)) {
        return std::nullopt;
    }
    const uint8_t *nonce = data + sizeof(kPrefix);
    const uint8_t *sealed = nonce + kNonceSize;
    size_t sealed_len = len - sizeof(kPrefix) - kNonceSize;
    std::string plain(sealed_len - kTagSize, '\0');
    size_t plain_len = 0;
    bool ok = EVP_AEAD_CTX_open(&ctx, reinterpret_cast<uint8_t *>(plain.data()), &plain_len, plain.size(),
                                nonce, kNonceSize, sealed, sealed_len, nullptr, 0) == 1;
    EVP_AEAD_CTX_cleanup(&ctx);
    if (!ok) {
        return std::nullopt;
    }
    plain.resize(plain_len);
    return plain;
}

} // namespace p2sp
