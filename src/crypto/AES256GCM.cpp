/*
 * Seals and opens byte strings with AES-GCM through BoringSSL's AEAD interface. The nonce-first,
 * separate-parts and object-IV calls share the object's 32-byte key and one lazily built context,
 * so a key must be set before them and changing it drops that context. Nonce-first sealing takes
 * its nonces from a pool of random bytes, while the object-IV calls use the stored IV and tag and
 * let each IV seal once. Opening for all of these ends in one shared routine that yields output
 * only after the tag verifies. The nonce-last pair stands apart: it takes its key per call, builds
 * its own context and throws on failure.
 */
#include "crypto/AES256GCM.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include "Util/SpdLogStream.h"

namespace ZVN {

namespace {

// Empties this thread's error queue; reading it first is cheaper than
// clearing an empty one.
void clearErrors() {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

bool allZero(const std::vector<uint8_t> &bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// BoringSSL takes no null input pointer even for zero bytes.
const uint8_t *bytesOf(const uint8_t *data) {
    // Static, so the address is still valid after the return; it is only handed out for a null
    // pointer, which here comes with a length of zero.
    static const uint8_t kNone = 0;
    return data ? data : &kNone;
}

// The key length alone picks the AES variant; a null result means no variant fits, for example for
// 20 bytes.
const EVP_AEAD *aeadForKey(size_t keyLength) {
    switch (keyLength) {
    case 16:
        return EVP_aead_aes_128_gcm();
    case 24:
        return EVP_aead_aes_192_gcm();
    case 32:
        return EVP_aead_aes_256_gcm();
    default:
        return nullptr;
    }
}

// The AEAD of a nonce-last key, checked by its length alone: the key is the
// caller's, so all-zero bytes are a key like any other (only the object's own
// key counts as unset while it is all zero).
const EVP_AEAD *checkedAead(const std::string &key) {
    const EVP_AEAD *aead = aeadForKey(key.size());
    if (!aead) {
        throw std::invalid_argument("Invalid key size");
    }
    return aead;
}

std::string toString(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> toBytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

// The three vectors get their full size here and keep it from then on, because later calls pass
// kIVSize and kTagSize with their data pointers without looking at the vector sizes. All-zero
// content is what marks the key and IV as unset.
AES256GCM::AES256GCM() : m_tag(kTagSize, 0), m_key(kKeySize, 0), m_iv(kIVSize, 0) {
    EVP_AEAD_CTX_zero(&m_ctx);
}

AES256GCM::~AES256GCM() {
    clear();
}

void AES256GCM::clear() {
    // Cleansing overwrites the bytes but keeps the sizes, so the key and IV read as unset again.
    // Unlike a plain fill, OPENSSL_cleanse is not optimised away when the memory is about to be
    // freed, as in the destructor.
    OPENSSL_cleanse(m_tag.data(), m_tag.size());
    OPENSSL_cleanse(m_key.data(), m_key.size());
    OPENSSL_cleanse(m_iv.data(), m_iv.size());
    // The context holds a key schedule derived from the key, so it has to go together with the
    // key.
    if (m_ctxReady) {
        EVP_AEAD_CTX_cleanup(&m_ctx);
        EVP_AEAD_CTX_zero(&m_ctx);
        m_ctxReady = false;
    }
    m_ivSpent = false;
    OPENSSL_cleanse(m_nonces, sizeof(m_nonces));
    // Equal counters mean an empty pool, so the next seal draws new nonces instead of using the
    // wiped, all-zero ones. The batch size reached so far is kept.
    m_nonceNext = m_nonceCount = 0;
}

bool AES256GCM::setKeyBytes(const uint8_t *key, size_t length) {
    if (length < kKeySize) {
        ErrorL << "密钥长度不足，需要至少 " << kKeySize << " 字节";
        return false;
    }
    // Bytes past the 32nd are ignored: a 40-byte key is used as its first 32 bytes.
    std::copy(key, key + kKeySize, m_key.begin());
    // The context still carries the schedule of the old key. Without this reset, ensureContext
    // would report ready and texts would go on being sealed and opened under the old key. The
    // spent state of the IV is left alone, so a new key does not allow the same IV to seal again.
    if (m_ctxReady) {
        EVP_AEAD_CTX_cleanup(&m_ctx);
        EVP_AEAD_CTX_zero(&m_ctx);
        m_ctxReady = false;
    }
    return true;
}

bool AES256GCM::setKey(const std::string &key) {
    return setKeyBytes(reinterpret_cast<const uint8_t *>(key.data()), key.size());
}

bool AES256GCM::setKey(const std::vector<uint8_t> &key) {
    return setKeyBytes(key.data(), key.size());
}

bool AES256GCM::setIV(const std::vector<uint8_t> &iv) {
    if (iv.size() != kIVSize) {
        ErrorL << "IV 长度必须为 " << kIVSize << " 字节";
        return false;
    }
    m_iv = iv;
    // Lets encrypt run once more; it refuses while the flag is set.
    m_ivSpent = false;
    return true;
}

void AES256GCM::setTag(const std::vector<uint8_t> &tag) {
    if (tag.size() != kTagSize) {
        ErrorL << "认证标签长度必须为 " << kTagSize << " 字节";
        return;
    }
    m_tag = tag;
}

bool AES256GCM::isReadyKey() const {
    return !allZero(m_key);
}

// Asked by the calls that use the stored IV; the nonce-first calls carry their own nonce and ask
// isReadyKey only.
bool AES256GCM::isReady() const {
    return isReadyKey() && !allZero(m_iv);
}

bool AES256GCM::generateRandomIV() {
    clearErrors();
    if (RAND_bytes(m_iv.data(), m_iv.size()) != 1) {
        ErrorL << "生成随机 IV 失败";
        return false;
    }
    m_ivSpent = false;
    return true;
}

bool AES256GCM::generateKey() {
    clearErrors();
    std::vector<uint8_t> key(kKeySize);
    if (RAND_bytes(key.data(), key.size()) != 1) {
        ErrorL << "生成随机密钥失败";
        return false;
    }
    bool ok = setKeyBytes(key.data(), key.size());
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

bool AES256GCM::nextNonce(uint8_t *nonce) {
    // The pool is used up, or was never filled. On a failed draw the counters stay equal, so the
    // next call tries again and no stale nonce is handed out.
    if (m_nonceNext == m_nonceCount) {
        if (RAND_bytes(m_nonces, m_nonceBatch * kIVSize) != 1) {
            return false;
        }
        m_nonceNext = 0;
        m_nonceCount = m_nonceBatch;
        // Batches run 1, 2, 4, 8, 16, 32 and then stay at 32, the capacity of m_nonces. The 64th
        // nonce is thus the first of the second batch of 32, as the earlier batches sum to 63.
        m_nonceBatch = std::min(m_nonceBatch * 2, kNoncePool);
    }
    std::copy_n(m_nonces + m_nonceNext * kIVSize, kIVSize, nonce);
    ++m_nonceNext;
    return true;
}

// Builds the context on first use after a key change and reuses it for both sealing and opening.
// The caller passes the text to log, since only it knows which of the two was under way. Callers
// check that the key is set beforehand; this method does not.
bool AES256GCM::ensureContext(const char *failure) {
    if (m_ctxReady) {
        return true;
    }
    if (EVP_AEAD_CTX_init(&m_ctx, EVP_aead_aes_256_gcm(), m_key.data(), m_key.size(), kTagSize, nullptr) !=
        1) {
        EVP_AEAD_CTX_zero(&m_ctx);
        ErrorL << failure;
        return false;
    }
    m_ctxReady = true;
    return true;
}

std::vector<uint8_t> AES256GCM::sealGoStyle(const uint8_t *plain, size_t length) {
    clearErrors();
    if (!isReadyKey()) {
        ErrorL << "密钥未设置";
        return {};
    }
    // One buffer holds the whole message, so nothing is copied afterwards. A 5-byte text gives 33
    // bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
    std::vector<uint8_t> out(length + kIVSize + kTagSize);
    if (!nextNonce(out.data())) {
        ErrorL << "生成随机 nonce 失败";
        return {};
    }
    if (!ensureContext("初始化加密失败")) {
        return {};
    }
    size_t tagLength = 0;
    uint8_t *cipher = out.data() + kIVSize;
    if (EVP_AEAD_CTX_seal_scatter(&m_ctx, cipher, cipher + length, &tagLength, kTagSize, out.data(), kIVSize,
                                  bytesOf(plain), length, nullptr, 0, nullptr, 0) != 1 ||
        tagLength != kTagSize) {
        ErrorL << "加密数据失败";
        return {};
    }
    return out;
}

std::vector<uint8_t> AES256GCM::encryptGoStyle(const std::vector<uint8_t> &plain) {
    return sealGoStyle(plain.data(), plain.size());
}

std::vector<uint8_t> AES256GCM::encryptGoStyle(const std::string &plain) {
    return sealGoStyle(reinterpret_cast<const uint8_t *>(plain.data()), plain.size());
}

// Verifies and decrypts in one step with the object's key. On a failed check out is emptied, so no
// unauthenticated bytes reach the caller. Callers pass in an empty vector and have checked the
// key.
bool AES256GCM::openInto(const uint8_t *nonce, const uint8_t *in, size_t inLength, const uint8_t *tag,
                         std::vector<uint8_t> &out) {
    if (!ensureContext("初始化解密失败")) {
        return false;
    }
    out.resize(inLength);
    static uint8_t scratch;
    // The data pointer of an empty vector may be null, so scratch serves as the output address
    // when there is no ciphertext; nothing is written to it then.
    if (EVP_AEAD_CTX_open_gather(&m_ctx, inLength ? out.data() : &scratch, nonce, kIVSize, bytesOf(in),
                                 inLength, tag, kTagSize, nullptr, 0) != 1) {
        out.clear();
        // A refused text must not leave its error for the next TLS call on
        // this thread to find.
        clearErrors();
        ErrorL << "完成解密失败或认证失败";
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> AES256GCM::openGoStyle(const uint8_t *sealed, size_t length) {
    clearErrors();
    // Must come before the subtraction below, which is unsigned and would wrap for a shorter
    // input. Exactly 28 bytes pass and stand for an empty plain text.
    if (length < kIVSize + kTagSize) {
        ErrorL << "密文长度不足，需要至少 " << kIVSize + kTagSize << " 字节";
        return std::nullopt;
    }
    // Opening under the unset (all-zero) key would accept texts that anyone
    // can seal.
    if (!isReadyKey()) {
        ErrorL << "密钥未设置";
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    // For 33 sealed bytes this is 33 - 12 - 16 = 5, so the tag starts at offset 17.
    size_t cipherLength = length - kIVSize - kTagSize;
    if (!openInto(sealed, sealed + kIVSize, cipherLength, sealed + kIVSize + cipherLength, out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<uint8_t>> AES256GCM::openGoStyle(const std::vector<uint8_t> &sealed) {
    return openGoStyle(sealed.data(), sealed.size());
}

std::optional<std::string> AES256GCM::openGoStyleToString(const std::vector<uint8_t> &sealed) {
    auto plain = openGoStyle(sealed);
    if (!plain) {
        return std::nullopt;
    }
    return toString(*plain);
}

std::vector<uint8_t> AES256GCM::decryptGoStyleToBytes(const std::vector<uint8_t> &sealed) {
    return openGoStyle(sealed).value_or(std::vector<uint8_t>());
}

std::string AES256GCM::decryptGoStyleToString(const std::vector<uint8_t> &sealed) {
    return openGoStyleToString(sealed).value_or(std::string());
}

// The tag is not part of the result: it has to be fetched with getTag, and the IV with getIV,
// before either is replaced.
std::vector<uint8_t> AES256GCM::encrypt(const std::vector<uint8_t> &plain) {
    clearErrors();
    if (!isReady()) {
        ErrorL << "密钥或 IV 未设置";
        return {};
    }
    // GCM under a repeated nonce gives away the authentication key.
    if (m_ivSpent) {
        ErrorL << "IV 已用于加密，需要新的 IV";
        return {};
    }
    if (!ensureContext("初始化加密失败")) {
        return {};
    }
    std::vector<uint8_t> out(plain.size());
    std::vector<uint8_t> tag(kTagSize);
    size_t tagLength = 0;
    static uint8_t scratch;
    if (EVP_AEAD_CTX_seal_scatter(&m_ctx, plain.empty() ? &scratch : out.data(), tag.data(), &tagLength,
                                  kTagSize, m_iv.data(), kIVSize, bytesOf(plain.data()), plain.size(),
                                  nullptr, 0, nullptr, 0) != 1 ||
        tagLength != kTagSize) {
        ErrorL << "加密数据失败";
        return {};
    }
    // Tag and spent flag change only after a successful seal, so a failed one leaves the earlier
    // tag in place and the IV usable.
    m_tag = tag;
    m_ivSpent = true;
    return out;
}

std::vector<uint8_t> AES256GCM::encrypt(const std::string &plain) {
    return encrypt(toBytes(plain));
}

std::vector<uint8_t> AES256GCM::decryptToBytes(const std::vector<uint8_t> &ciphertext) {
    clearErrors();
    if (!isReady()) {
        ErrorL << "密钥或 IV 未设置";
        return {};
    }
    std::vector<uint8_t> out;
    // The result needs no check, as out stays or becomes empty on failure.
    openInto(m_iv.data(), ciphertext.data(), ciphertext.size(), m_tag.data(), out);
    return out;
}

std::string AES256GCM::decryptToString(const std::vector<uint8_t> &ciphertext) {
    return toString(decryptToBytes(ciphertext));
}

AES256GCM::EncryptedData AES256GCM::encryptWithMetadata(const std::vector<uint8_t> &plain) {
    EncryptedData result;
    // A new IV also lifts the spent mark, without which encrypt would refuse a second message.
    if (!generateRandomIV()) {
        return result;
    }
    auto cipher = encrypt(plain);
    if (cipher.empty()) {
        return result;
    }
    // Read after encrypt, which is what stored the tag belonging to this ciphertext.
    result.iv = m_iv;
    result.ciphertext = std::move(cipher);
    result.tag = m_tag;
    return result;
}

AES256GCM::EncryptedData AES256GCM::encryptWithMetadata(const std::string &plain) {
    return encryptWithMetadata(toBytes(plain));
}

std::vector<uint8_t> AES256GCM::decryptBytesFromMetadata(const EncryptedData &data) {
    if (data.iv.size() != kIVSize) {
        ErrorL << "IV 长度必须为 " << kIVSize << " 字节";
        return {};
    }
    m_iv = data.iv;
    // A received IV is the sender's: never seal under it.
    m_ivSpent = true;
    setTag(data.tag);
    return decryptToBytes(data.ciphertext);
}

std::string AES256GCM::decryptFromMetadata(const EncryptedData &data) {
    return toString(decryptBytesFromMetadata(data));
}

std::string AES256GCM::encrypt(const std::string &key, const std::string &plain, int nonceLength) {
    clearErrors();
    const EVP_AEAD *aead = checkedAead(key);
    // Random nonces under 96 bits collide too soon.
    if (nonceLength < 12 || nonceLength > 32) {
        throw std::invalid_argument("Invalid nonce size");
    }
    // With a 5-byte text and a 12-byte nonce this is 33 bytes: ciphertext at 0 to 4, tag at 5 to
    // 20, nonce at 21 to 32. The opener must be given the same nonceLength, since the message does
    // not record it.
    std::string out(plain.size() + kTagSize + nonceLength, '\0');
    auto *bytes = reinterpret_cast<uint8_t *>(out.data());
    uint8_t *nonce = bytes + plain.size() + kTagSize;
    if (RAND_bytes(nonce, nonceLength) != 1) {
        throw std::runtime_error("Failed to generate nonce");
    }
    // Local to the call, so the object's own key and context are neither used nor changed; the
    // scoped type releases it on the throwing paths too.
    bssl::ScopedEVP_AEAD_CTX ctx;
    if (EVP_AEAD_CTX_init(ctx.get(), aead, reinterpret_cast<const uint8_t *>(key.data()), key.size(),
                          kTagSize, nullptr) != 1) {
        throw std::runtime_error("EncryptInit failed");
    }
    size_t tagLength = 0;
    static uint8_t scratch;
    if (EVP_AEAD_CTX_seal_scatter(ctx.get(), plain.empty() ? &scratch : bytes, bytes + plain.size(),
                                  &tagLength, kTagSize, nonce, nonceLength,
                                  bytesOf(reinterpret_cast<const uint8_t *>(plain.data())), plain.size(),
                                  nullptr, 0, nullptr, 0) != 1 ||
        tagLength != kTagSize) {
        throw std::runtime_error("EncryptUpdate failed");
    }
    return out;
}

std::string AES256GCM::decrypt(const std::string &key, const std::string &sealed, int nonceLength) {
    clearErrors();
    const EVP_AEAD *aead = checkedAead(key);
    if (nonceLength < 1) {
        throw std::invalid_argument("Invalid nonce size");
    }
    // The earlier check for a positive nonceLength makes the cast sound, and this one keeps the
    // subtraction below from wrapping. At least one ciphertext byte is required: with a 12-byte
    // nonce, 29 bytes are the minimum. The output is therefore never empty and needs no scratch
    // address.
    if (sealed.size() <= static_cast<size_t>(nonceLength) + kTagSize) {
        throw std::invalid_argument("Invalid encrypted message");
    }
    auto *bytes = reinterpret_cast<const uint8_t *>(sealed.data());
    size_t cipherLength = sealed.size() - nonceLength - kTagSize;
    bssl::ScopedEVP_AEAD_CTX ctx;
    if (EVP_AEAD_CTX_init(ctx.get(), aead, reinterpret_cast<const uint8_t *>(key.data()), key.size(),
                          kTagSize, nullptr) != 1) {
        throw std::runtime_error("DecryptInit failed");
    }
    std::string out(cipherLength, '\0');
    if (EVP_AEAD_CTX_open_gather(ctx.get(), reinterpret_cast<uint8_t *>(out.data()),
                                 bytes + cipherLength + kTagSize, nonceLength, bytes, cipherLength,
                                 bytes + cipherLength, kTagSize, nullptr, 0) != 1) {
        throw std::runtime_error("Authentication failed");
    }
    return out;
}

} // namespace ZVN
