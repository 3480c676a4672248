// One RSA key pair with PKCS#1 v1.5 encryption (RFC 8017 RSAES-PKCS1-v1_5),
// PEM reading and writing. Used by one thread at a time. Failures are logged
// at error level with the TLS library's text and reported by the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/base.h>

namespace ZVN {

class RSAEncryption {
public:
    RSAEncryption() = default;
    ~RSAEncryption();
    RSAEncryption(const RSAEncryption &) = delete;
    RSAEncryption &operator=(const RSAEncryption &) = delete;

    // format "PKCS#1" (exactly) reads an RSA PUBLIC KEY block; any other text
    // a PUBLIC KEY (SubjectPublicKeyInfo) block. A failure leaves no public key.
    bool loadPublicKeyFromString(const std::string &pem, std::string format);
    bool loadPublicKeyFromFile(const std::string &path);
    // Unencrypted RSA PRIVATE KEY or PRIVATE KEY blocks; an encrypted one fails
    // at once (nothing prompts).
    bool loadPrivateKeyFromString(const std::string &pem);
    bool loadPrivateKeyFromFile(const std::string &path);

    // Ciphertext of the modulus length, fresh random padding each call; empty
    // on failure (no key, more than modulus - 11 bytes).
    std::vector<uint8_t> encrypt(const std::vector<uint8_t> &plain);
    std::vector<uint8_t> encrypt(const std::string &plain);
    std::vector<uint8_t> decryptToBytes(const std::vector<uint8_t> &cipher);
    std::string decryptToString(const std::vector<uint8_t> &cipher);

    // Exponent 65537; replaces both keys.
    bool generateKeyPair(int bits);
    // Bits of the private key, else of the public key, else 0.
    int getKeySize() const;
    // RSA PRIVATE KEY, encrypted with AES-256-CBC when passphrase is not empty.
    std::string getPrivateKeyPEM(const std::string &passphrase);
    std::string getPublicKeyPEM();
    // The private key file is created readable by its owner only.
    bool savePrivateKeyToFile(const std::string &path, const std::string &passphrase);
    bool savePublicKeyToFile(const std::string &path);
    bool hasPublicKey() const { return m_publicKey != nullptr; }
    bool hasPrivateKey() const { return m_privateKey != nullptr; }
    void clear();

private:
    RSA *m_privateKey = nullptr;
    RSA *m_publicKey = nullptr;
};

} // namespace ZVN
