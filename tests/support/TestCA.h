// A throw-away certificate authority for tests, made with the `openssl`
// command-line tool in a temporary folder: a CA certificate, and server
// certificates for host names and/or IP addresses signed by it.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class TestCA {
public:
    // Paths of one issued certificate's files (all PEM).
    struct Cert {
        std::string cert;  // the leaf certificate
        std::string key;   // its private key (unencrypted PKCS#8)
        std::string chain; // leaf followed by the CA certificate
        std::string both;  // leaf, CA and key in one file
    };

    // Makes the CA (EC P-256, valid for 30 days). Throws std::runtime_error
    // with the tool's output when openssl is missing or fails.
    explicit TestCA(const std::string &commonName = "ZV Test CA");
    TestCA(const TestCA &) = delete;
    TestCA &operator=(const TestCA &) = delete;

    const std::string &caCert() const { return m_caCert; }
    const std::string &dir() const { return m_dir.path(); }

    // A server certificate with subject CN=commonName whose subjectAltName
    // lists dnsNames and ips. rsa picks an RSA 2048 key instead of EC P-256.
    Cert issue(const std::string &commonName, const std::vector<std::string> &dnsNames,
               const std::vector<std::string> &ips = {}, bool rsa = false);

    // A PKCS#12 file holding the certificate, its key and the CA.
    std::string pkcs12(const Cert &cert, const std::string &password);

private:
    std::string openssl(const std::string &args);

    TempDir m_dir;
    std::string m_caCert;
    std::string m_caKey;
    int m_serial = 1;
};

} // namespace testsupport
