/*
 * Encrypts and decrypts strings with AES-128 in ECB mode, and turns a text into its SHA-256 digest
 * in hex. Both cipher directions run through one helper that returns no value on failure; the
 * public methods either pass that on or flatten it to an empty string.
 */
#include "crypto/AESCoder.h"

#include <openssl/cipher.h>
#include <openssl/err.h>
#include <openssl/sha.h>

namespace ZVN {

namespace {

constexpr size_t kKeySize = 16;

std::optional<std::string> ecb(const std::string &data, const std::string &key, bool encrypting) {
    ERR_clear_error();
    // A shorter key (an absent peer key) is refused rather than padded.
    if (key.size() < kKeySize) {
        return std::nullopt;
    }
    bssl::ScopedEVP_CIPHER_CTX ctx;
    // The cipher reads exactly 16 bytes from here, so the rest of a longer key has no effect.
    auto *rawKey = reinterpret_cast<const uint8_t *>(key.data());
    int ok = encrypting ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, rawKey, nullptr)
                        : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, rawKey, nullptr);
    if (ok != 1) {
        return std::nullopt;
    }
    // Leaves room for the padding, which adds 1 to 16 bytes when encrypting.
    std::string out(data.size() + 64, '\0');
    auto *dst = reinterpret_cast<uint8_t *>(out.data());
    auto *src = reinterpret_cast<const uint8_t *>(data.data());
    int updated = 0;
    int finished = 0;
    if (encrypting) {
        // The final step writes behind what the update wrote. For 20 bytes the update yields one
        // block of 16 and the final step the padded second one, 32 in all.
        ok = EVP_EncryptUpdate(ctx.get(), dst, &updated, src, static_cast<int>(data.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx.get(), dst + updated, &finished) == 1;
    } else {
        // The update holds back the last block until the final step has checked and removed its
        // padding: 32 bytes come out as 16 and then 4.
        ok = EVP_DecryptUpdate(ctx.get(), dst, &updated, src, static_cast<int>(data.size())) == 1 &&
             EVP_DecryptFinal_ex(ctx.get(), dst + updated, &finished) == 1;
    }
    if (!ok) {
        return std::nullopt;
    }
    out.resize(updated + finished);
    return out;
}

} // namespace

// Padding makes even an empty text 16 bytes long, so an empty result here can only mean failure.
std::string AESCoder::EcbEncrypt(const std::string &data, const std::string &key) {
    return ecb(data, key, true).value_or(std::string());
}

std::string AESCoder::EcbDecrypt(const std::string &data, const std::string &key) {
    return ecb(data, key, false).value_or(std::string());
}

std::optional<std::string> AESCoder::EcbOpen(const std::string &data, const std::string &key) {
    return ecb(data, key, false);
}

std::string AESCoder::Sha256(std::string text) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA256_DIGEST_LENGTH);
    for (uint8_t b : digest) {
        // High half first: the byte 0xa7 becomes "a7".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

} // namespace ZVN
