// Key, certificate and context helpers over BoringSSL. Stateless; every
// function may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/base.h>

namespace toolkit {

class SSLUtil {
public:
    // Text of the oldest queued TLS library error (consumed from this
    // thread's queue), or "No error" when the queue is empty.
    static std::string getLastError();

    // Common name of the certificate's subject; empty for no certificate.
    static std::string getServerName(X509 *cer);

    // Certificates of a PEM, DER or PKCS#12 source (a file path, or the data
    // itself when is_file is false), in the order read. The format is the one
    // the first certificate parses in.
    static std::vector<std::shared_ptr<X509>>
    loadPublicKey(const std::string &file_path_or_data, const std::string &passwd = "", bool is_file = true);

    // Private key of a PEM (possibly encrypted with passwd) or PKCS#12 source;
    // null when none can be read.
    static std::shared_ptr<EVP_PKEY> loadPrivateKey(const std::string &file_path_or_data,
                                                    const std::string &passwd = "", bool is_file = true);

    // A context presenting the first certificate and chaining the others.
    // With a key, or with check_key, the key must match the certificate.
    static std::shared_ptr<SSL_CTX> makeSSLContext(const std::vector<std::shared_ptr<X509>> &cers,
                                                   const std::shared_ptr<EVP_PKEY> &key,
                                                   bool server_mode = true, bool check_key = false);

    // A connection object of the context; null on failure.
    static std::shared_ptr<SSL> makeSSL(SSL_CTX *ctx);

    // Adds the library's default trust locations (SSL_CERT_FILE,
    // SSL_CERT_DIR, or the system store) to the context.
    static bool loadDefaultCAs(SSL_CTX *ctx);

    // Adds one certificate to the context's trust store.
    static bool trustCertificate(SSL_CTX *ctx, X509 *cer);
};

} // namespace toolkit
