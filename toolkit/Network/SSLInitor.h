// Process-wide registry of TLS contexts: one default context per role, the
// certificates a server presents per host name (chosen through SNI), the
// client trust store and the certificate policy.
//
// Thread-safe: every registration, lookup, trust-store change and the making
// of each connection object take the registry's recursive mutex.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/base.h>

namespace toolkit {

class SSL_Initor {
public:
    // The single instance, made on first use and never destroyed, so no
    // handshake on a poller thread can outlive it at exit.
    static SSL_Initor &Instance();

    // Reads certificates and key from one PEM, DER or PKCS#12 source (a path,
    // or the data itself when is_file is false) and registers the context
    // under the first certificate's common name. With is_default the name
    // becomes the role's default host (the certificate of clients that send
    // no, or an unknown, server name). False when no usable context results.
    bool loadCertificate(const std::string &pem_or_p12, bool server_mode = true,
                         const std::string &password = "", bool is_file = true, bool is_default = true);

    // Adds every certificate of the source to the trust store of the role's
    // default context. True also when the source held none.
    bool trustCertificate(const std::string &pem_p12_cer, bool server_mode = false,
                          const std::string &password = "", bool is_file = true);

    // Accepts peer certificates that fail verification. Off by default.
    // Client checks (server certificates verified by this process's clients)
    // change only through the client role; the server role's setting covers
    // client certificates, which servers here never request, so a server's
    // set-up cannot switch off the checks of its process's clients.
    void ignoreInvalidCertificate(bool ignore, bool server_mode = false);

    // Applies the common settings to ctx and registers it for vhost (empty:
    // the role's default context). A vhost "*.suffix" also serves every
    // name ending in ".suffix" that has no entry of its own.
    bool setContext(const std::string &vhost, const std::shared_ptr<SSL_CTX> &ctx, bool server_mode,
                    bool is_default = true);

    // Context registered for vhost (letter case ignored), or null. An empty
    // vhost means the role's default host; with none, the role's default
    // context.
    std::shared_ptr<SSL_CTX> getSSLCtx_l(const std::string &vhost, bool server_mode);

    // Context whose wildcard suffix ends vhost, or null.
    std::shared_ptr<SSL_CTX> findWildcardContext(const std::string &vhost, bool server_mode);

    // A connection object made from the role's default context.
    std::shared_ptr<SSL> makeSSL(bool server_mode);

private:
    SSL_Initor();
    ~SSL_Initor() = default;

    static void setupCtx(SSL_CTX *ctx, bool server_mode);
    static int findCertificate(SSL *ssl, int *ad, void *arg);
    static int verifyCallback(int ok, X509_STORE_CTX *store);

    struct less_nocase {
        bool operator()(const std::string &a, const std::string &b) const;
    };
    using CtxMap = std::map<std::string, std::shared_ptr<SSL_CTX>, less_nocase>;

    std::recursive_mutex m_mtx;
    std::string m_defaultVhost[2];
    std::shared_ptr<SSL_CTX> m_ctxEmpty[2];
    CtxMap m_ctxs[2];
    CtxMap m_ctxsWildcards[2];
    std::atomic<bool> m_ignoreInvalid[2] = {false, false};
};

} // namespace toolkit
