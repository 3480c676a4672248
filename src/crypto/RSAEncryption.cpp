/*
 * Keeps an RSA private key and a public key as two separately owned library objects and moves them
 * between memory, PEM text and files. Loading runs from text through a memory BIO to a PEM reader
 * that fills one key slot, and saving runs the other way. Each load replaces its own slot and
 * leaves the other alone, so separately loaded keys need not belong together, whereas generation
 * sets both from one pair. The library's error queue is emptied before work starts, so that the
 * text logged on failure belongs to the current call.
 */
#include "crypto/RSAEncryption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cipher.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "Util/SSLUtil.h"
#include "Util/SpdLogStream.h"
#include "Util/writeAll.h"

namespace ZVN {

namespace {

// Never asks for a passphrase: an encrypted key given without one fails.
int noPassphrase(char *, int, int, void *) {
    return 0;
}

// An empty file gives an empty string; nullopt means the open failed. Callers log the path only
// for the latter and let the PEM reader reject the former.
std::optional<std::string> readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text is copied out because the BIO owns the bytes and the callers free it on return.
std::string bioText(BIO *bio) {
    const uint8_t *data = nullptr;
    size_t length = 0;
    if (BIO_mem_contents(bio, &data, &length) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char *>(data), length);
}

// Writes text to a file created (or truncated) with the given mode; with
// narrow, an existing file is brought to that mode too.
bool writeWholeFile(const std::string &path, const std::string &text, mode_t mode, bool narrow) {
    // The mode given to open counts only for a new file and is cut by the umask: 0644 under umask
    // 077 creates 0600. The fchmod below is not masked, and it runs before the write so that a key
    // never lies in an older file with wider permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    // An existing file keeps its mode through O_CREAT.
    bool ok = (!narrow || ::fchmod(fd, mode) == 0) && toolkit::writeAll(fd, text);
    // close comes first in the condition so that the descriptor is released even after a failed
    // write. Its own error counts too, as it can report a write that failed late.
    return ::close(fd) == 0 && ok;
}

using PemReader = RSA *(*)(BIO *, RSA **, pem_password_cb *, void *);

// Reads the first PEM block that read accepts into slot (emptied first); a
// failure is logged with failure and the library's text.
bool loadKey(const std::string &pem, RSA *&slot, PemReader read, const char *failure) {
    ERR_clear_error();
    // The BIO reads the string's memory in place, so pem must outlive it; here both last until the
    // return.
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        ErrorL << "创建 BIO 失败";
        return false;
    }
    // The old key is freed before the read and the result is assigned directly, so a rejected text
    // leaves the slot null and not dangling. The reader gets no object to reuse and allocates a
    // new one, which the slot then owns.
    RSA_free(slot);
    slot = read(bio.get(), nullptr, noPassphrase, nullptr);
    if (!slot) {
        ErrorL << failure << toolkit::SSLUtil::getLastError();
        return false;
    }
    return true;
}

} // namespace

RSAEncryption::~RSAEncryption() {
    clear();
}

// RSA_free accepts null, and resetting the pointers keeps a second call, such as the destructor's,
// from freeing the same key twice.
void RSAEncryption::clear() {
    RSA_free(m_privateKey);
    RSA_free(m_publicKey);
    m_privateKey = nullptr;
    m_publicKey = nullptr;
}

bool RSAEncryption::loadPublicKeyFromString(const std::string &pem, std::string format) {
    auto read = format == "PKCS#1" ? PEM_read_bio_RSAPublicKey : PEM_read_bio_RSA_PUBKEY;
    return loadKey(pem, m_publicKey, read, "加载公钥失败: ");
}

// The format text only has to differ from "PKCS#1" to select the PUBLIC KEY reader, so a file
// holding an RSA PUBLIC KEY block is refused here and has to go through loadPublicKeyFromString.
bool RSAEncryption::loadPublicKeyFromFile(const std::string &path) {
    auto text = readWholeFile(path);
    if (!text) {
        ErrorL << "无法打开公钥文件: " << path;
        return false;
    }
    return loadPublicKeyFromString(*text, "PKCS#8");
}

bool RSAEncryption::loadPrivateKeyFromString(const std::string &pem) {
    return loadKey(pem, m_privateKey, PEM_read_bio_RSAPrivateKey, "加载私钥失败: ");
}

bool RSAEncryption::loadPrivateKeyFromFile(const std::string &path) {
    auto text = readWholeFile(path);
    if (!text) {
        ErrorL << "无法打开私钥文件: " << path;
        return false;
    }
    return loadPrivateKeyFromString(*text);
}

std::vector<uint8_t> RSAEncryption::encrypt(const std::vector<uint8_t> &plain) {
    ERR_clear_error();
    if (!m_publicKey) {
        ErrorL << "没有公钥可用于加密";
        return {};
    }
    // The library writes a full modulus of output, so the buffer must be that large: a 2048-bit
    // key gives 256 bytes and takes at most 245 bytes of input.
    std::vector<uint8_t> out(RSA_size(m_publicKey));
    int n = RSA_public_encrypt(plain.size(), plain.data(), out.data(), m_publicKey, RSA_PKCS1_PADDING);
    if (n < 0) {
        ErrorL << "RSA 加密失败: " << toolkit::SSLUtil::getLastError();
        return {};
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> RSAEncryption::encrypt(const std::string &plain) {
    return encrypt(std::vector<uint8_t>(plain.begin(), plain.end()));
}

std::vector<uint8_t> RSAEncryption::decryptToBytes(const std::vector<uint8_t> &cipher) {
    ERR_clear_error();
    if (!m_privateKey) {
        ErrorL << "没有私钥可用于解密";
        return {};
    }
    // The buffer starts at the modulus size, above any possible plaintext, and is cut to the
    // returned length: with a 2048-bit key, 256 bytes shrink to 5 for "hello".
    std::vector<uint8_t> out(RSA_size(m_privateKey));
    int n = RSA_private_decrypt(cipher.size(), cipher.data(), out.data(), m_privateKey, RSA_PKCS1_PADDING);
    if (n < 0) {
        ErrorL << "RSA 解密失败: " << toolkit::SSLUtil::getLastError();
        return {};
    }
    out.resize(n);
    return out;
}

std::string RSAEncryption::decryptToString(const std::vector<uint8_t> &cipher) {
    auto plain = decryptToBytes(cipher);
    return std::string(plain.begin(), plain.end());
}

// The old pair is dropped first and each failure path clears again, so the object ends with both
// new keys or with none.
bool RSAEncryption::generateKeyPair(int bits) {
    ERR_clear_error();
    clear();
    bssl::UniquePtr<BIGNUM> exponent(BN_new());
    m_privateKey = RSA_new();
    if (!exponent || !m_privateKey || BN_set_word(exponent.get(), RSA_F4) != 1 ||
        RSA_generate_key_ex(m_privateKey, bits, exponent.get(), nullptr) != 1) {
        ErrorL << "生成 RSA 密钥对失败: " << toolkit::SSLUtil::getLastError();
        clear();
        return false;
    }
    // The duplicate is an independent object with the public parts only, which lets clear() free
    // both pointers separately.
    m_publicKey = RSAPublicKey_dup(m_privateKey);
    if (!m_publicKey) {
        ErrorL << "提取公钥失败: " << toolkit::SSLUtil::getLastError();
        clear();
        return false;
    }
    return true;
}

int RSAEncryption::getKeySize() const {
    if (m_privateKey) {
        return static_cast<int>(RSA_bits(m_privateKey));
    }
    if (m_publicKey) {
        return static_cast<int>(RSA_bits(m_publicKey));
    }
    return 0;
}

std::string RSAEncryption::getPrivateKeyPEM(const std::string &passphrase) {
    ERR_clear_error();
    if (!m_privateKey) {
        return {};
    }
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return {};
    }
    // Cipher and passphrase are null together, which makes the library write the key unencrypted.
    // The length is passed explicitly, and the cast only meets the library's non-const parameter.
    const EVP_CIPHER *cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
    auto *pass = passphrase.empty()
                     ? nullptr
                     : reinterpret_cast<unsigned char *>(const_cast<char *>(passphrase.data()));
    if (PEM_write_bio_RSAPrivateKey(bio.get(), m_privateKey, cipher, pass,
                                    static_cast<int>(passphrase.size()), nullptr, nullptr) != 1) {
        return {};
    }
    return bioText(bio.get());
}

std::string RSAEncryption::getPublicKeyPEM() {
    ERR_clear_error();
    if (!m_publicKey) {
        return {};
    }
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_RSA_PUBKEY(bio.get(), m_publicKey) != 1) {
        return {};
    }
    return bioText(bio.get());
}

bool RSAEncryption::savePrivateKeyToFile(const std::string &path, const std::string &passphrase) {
    if (!m_privateKey) {
        ErrorL << "没有私钥可保存";
        return false;
    }
    // The PEM text is built before the file is opened, so a failure here leaves an existing file
    // untouched.
    std::string pem = getPrivateKeyPEM(passphrase);
    if (pem.empty()) {
        return false;
    }
    if (!writeWholeFile(path, pem, 0600, true)) {
        ErrorL << "无法创建私钥文件: " << path;
        return false;
    }
    return true;
}

bool RSAEncryption::savePublicKeyToFile(const std::string &path) {
    if (!m_publicKey) {
        ErrorL << "没有公钥可保存";
        return false;
    }
    std::string pem = getPublicKeyPEM();
    if (pem.empty()) {
        return false;
    }
    if (!writeWholeFile(path, pem, 0644, false)) {
        ErrorL << "无法创建公钥文件: " << path;
        return false;
    }
    return true;
}

} // namespace ZVN
