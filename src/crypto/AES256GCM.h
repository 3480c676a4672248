// AES-256-GCM sealing and opening (NIST SP 800-38D): 12-byte nonces, 16-byte
// tags, no additional data. The layout that travels on the wire is
// nonce-first: nonce (12) | ciphertext | tag (16).
//
// One object per user; not shared between threads. The key schedule is made
// once per key, so sealing many texts under one key costs no set-up per call.
// Failures are logged at error level and reported by an empty result (the
// nonce-last pair throws instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/aead.h>

namespace ZVN {

class AES256GCM {
public:
    struct EncryptedData {
        EncryptedData() = default;
        EncryptedData(EncryptedData &&) = default;
        EncryptedData &operator=(EncryptedData &&) = default;
        std::vector<uint8_t> iv;
        std::vector<uint8_t> ciphertext;
        std::vector<uint8_t> tag;
    };

    static constexpr size_t kKeySize = 32;
    static constexpr size_t kIVSize = 12;
    static constexpr size_t kTagSize = 16;

    AES256GCM();
    ~AES256GCM();
    AES256GCM(const AES256GCM &) = delete;
    AES256GCM &operator=(const AES256GCM &) = delete;

    // The first 32 bytes become the key; a shorter key is refused and the
    // old one kept. A key of 32 zero bytes counts as not set.
    bool setKey(const std::string &key);
    bool setKey(const std::vector<uint8_t> &key);
    // Exactly 12 bytes. A new IV may seal once more.
    bool setIV(const std::vector<uint8_t> &iv);
    // Exactly 16 bytes, else the tag is kept.
    void setTag(const std::vector<uint8_t> &tag);
    std::vector<uint8_t> getIV() const { return m_iv; }
    std::vector<uint8_t> getTag() const { return m_tag; }
    bool isReady() const;
    bool isReadyKey() const;
    bool generateRandomIV();
    // Zeroes key, IV and tag (sizes kept).
    void clear();

    // Nonce-first layout, a fresh random nonce per call.
    std::vector<uint8_t> encryptGoStyle(const std::vector<uint8_t> &plain);
    std::vector<uint8_t> encryptGoStyle(const std::string &plain);
    // Empty on any failure; an empty plain text looks the same, see
    // openGoStyle.
    std::vector<uint8_t> decryptGoStyleToBytes(const std::vector<uint8_t> &sealed);
    std::string decryptGoStyleToString(const std::vector<uint8_t> &sealed);
    // As decryptGoStyleToBytes, but a failure is no value, so an empty plain
    // text is told apart from it.
    std::optional<std::vector<uint8_t>> openGoStyle(const std::vector<uint8_t> &sealed);
    std::optional<std::string> openGoStyleToString(const std::vector<uint8_t> &sealed);
    std::optional<std::vector<uint8_t>> openGoStyle(const uint8_t *sealed, size_t length);

    // Under the object's key and IV; the tag goes to the tag member. Each IV
    // seals once: a second call without a new IV is refused.
    std::vector<uint8_t> encrypt(const std::vector<uint8_t> &plain);
    std::vector<uint8_t> encrypt(const std::string &plain);
    // Under the object's key, IV and tag member.
    std::vector<uint8_t> decryptToBytes(const std::vector<uint8_t> &ciphertext);
    std::string decryptToString(const std::vector<uint8_t> &ciphertext);

    // Separate parts, with a fresh random IV.
    EncryptedData encryptWithMetadata(const std::string &plain);
    EncryptedData encryptWithMetadata(const std::vector<uint8_t> &plain);
    std::vector<uint8_t> decryptBytesFromMetadata(const EncryptedData &data);
    std::string decryptFromMetadata(const EncryptedData &data);

    // Nonce-last layout: ciphertext | tag (16) | nonce (nonceLength), under a
    // key of 16, 24 or 32 bytes given per call. Sealing takes a random nonce
    // of 12 to 32 bytes. Failures throw std::invalid_argument (bad arguments)
    // or std::runtime_error.
    std::string encrypt(const std::string &key, const std::string &plain, int nonceLength);
    std::string decrypt(const std::string &key, const std::string &sealed, int nonceLength);

private:
    bool generateKey();
    std::vector<uint8_t> sealGoStyle(const uint8_t *plain, size_t length);
    // The next fresh random nonce of the object's pool.
    bool nextNonce(uint8_t *nonce);
    bool setKeyBytes(const uint8_t *key, size_t length);
    // The key schedule of the current key; false (logged) when it cannot be made.
    bool ensureContext(const char *failure);
    bool openInto(const uint8_t *nonce, const uint8_t *in, size_t inLength, const uint8_t *tag,
                  std::vector<uint8_t> &out);

    std::vector<uint8_t> m_tag;
    std::vector<uint8_t> m_key;
    std::vector<uint8_t> m_iv;
    EVP_AEAD_CTX m_ctx;
    bool m_ctxReady = false;
    // The IV has sealed a text since it was set.
    bool m_ivSpent = false;
    // Nonces drawn ahead from the secure generator: one draw of many costs
    // about as much as one of a single nonce. Batches grow from 1 to
    // kNoncePool, so objects that seal once draw no more than they use.
    static constexpr size_t kNoncePool = 32;
    uint8_t m_nonces[kNoncePool * kIVSize];
    size_t m_nonceNext = 0;
    size_t m_nonceCount = 0;
    size_t m_nonceBatch = 1;
};

} // namespace ZVN
