/*
 * Keeps TLS contexts per role (index 1 server, 0 client) and picks a server's certificate during
 * the handshake. Each connection object comes from the role's default context; on a server that
 * context carries a server-name callback, which looks up the requested host by exact name, then by
 * wildcard suffix, then as the default host, and switches the connection to what it found.
 * Registering a context first applies the shared settings, whose verify callback reads the role's
 * ignore flag at handshake time. The maps, default names and default contexts share one mutex; the
 * ignore flags are atomics.
 */
#include "Network/SSLInitor.h"

#include <strings.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Util/SSLUtil.h"
#include "Util/SpdLogStream.h"

namespace toolkit {

namespace {
// In this syntax "!" removes a cipher for good and "@STRENGTH" sorts the remaining ones by key
// length.
constexpr const char *kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:!3DES:!DES:!IDEA:!RC4:!SEED-SHA:@STRENGTH";
} // namespace

// Orders the context maps so that "Example.com" and "example.com" are one key; registering the
// second replaces the first.
bool SSL_Initor::less_nocase::operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

SSL_Initor &SSL_Initor::Instance() {
    static SSL_Initor *instance = new SSL_Initor();
    return *instance;
}

SSL_Initor::SSL_Initor() {
    for (bool server_mode : {false, true}) {
        // The callbacks are only stored at this point. They call Instance(), which must not be
        // re-entered while the constructor runs, so they may first fire in a later handshake.
        setContext("", SSLUtil::makeSSLContext({}, nullptr, server_mode, false), server_mode);
    }
}

bool SSL_Initor::loadCertificate(const std::string &pem_or_p12, bool server_mode, const std::string &password,
                                 bool is_file, bool is_default) {
    auto cers = SSLUtil::loadPublicKey(pem_or_p12, password, is_file);
    auto key = SSLUtil::loadPrivateKey(pem_or_p12, password, is_file);
    auto ctx = SSLUtil::makeSSLContext(cers, key, server_mode, true);
    if (!ctx) {
        return false;
    }
    if (!cers.empty()) {
        // setContext reads an empty name as "the default context", so a certificate without a name
        // replaces that context instead of joining the host map.
        setContext(SSLUtil::getServerName(cers[0].get()), ctx, server_mode, is_default);
    }
    return true;
}

bool SSL_Initor::trustCertificate(const std::string &pem_p12_cer, bool server_mode,
                                  const std::string &password, bool is_file) {
    auto cers = SSLUtil::loadPublicKey(pem_p12_cer, password, is_file);
    std::lock_guard<std::recursive_mutex> lck(m_mtx);
    for (auto &cer : cers) {
        // Trust goes to the default context because makeSSL builds the role's connections from it.
        SSLUtil::trustCertificate(m_ctxEmpty[server_mode ? 1 : 0].get(), cer.get());
    }
    return true;
}

void SSL_Initor::ignoreInvalidCertificate(bool ignore, bool server_mode) {
    m_ignoreInvalid[server_mode ? 1 : 0] = ignore;
}

int SSL_Initor::verifyCallback(int ok, X509_STORE_CTX *store) {
    if (!ok) {
        int depth = X509_STORE_CTX_get_error_depth(store);
        int err = X509_STORE_CTX_get_error(store);
        WarnL << "SSL_CTX_set_verify callback, depth: " << depth
              << " ,err: " << X509_verify_cert_error_string(err);
    }
    // The library attaches the connection to the store context; its role picks the flag. Without a
    // connection the client flag is used.
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    bool server_mode = ssl && SSL_is_server(ssl);
    // Returning 1 lets the handshake go on despite the failure logged above; otherwise the
    // library's own verdict stands.
    return Instance().m_ignoreInvalid[server_mode ? 1 : 0].load() ? 1 : ok;
}

void SSL_Initor::setupCtx(SSL_CTX *ctx, bool server_mode) {
    SSLUtil::loadDefaultCAs(ctx);
    if (!SSL_CTX_set_cipher_list(ctx, kCipherList)) {
        WarnL << "SSL_CTX_set_cipher_list failed: " << SSLUtil::getLastError();
    }
    SSL_CTX_set_verify_depth(ctx, 9);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A client requires a verified chain; a server asks for no client certificate.
    SSL_CTX_set_verify(ctx, server_mode ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, verifyCallback);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
}

bool SSL_Initor::setContext(const std::string &vhost, const std::shared_ptr<SSL_CTX> &ctx, bool server_mode,
                            bool is_default) {
    if (!ctx) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lck(m_mtx);
    // Settings are applied before the context enters a map, and under the mutex, so a lookup
    // cannot return one that is half set up.
    setupCtx(ctx.get(), server_mode);
    int role = server_mode ? 1 : 0;
    if (!vhost.empty()) {
        m_ctxs[role][vhost] = ctx;
        if (is_default) {
            m_defaultVhost[role] = vhost;
        }
        // "*.example.com" is stored twice: under its full name above and under ".example.com"
        // here, the form that findWildcardContext compares with the end of a host name.
        if (vhost.size() > 1 && vhost.compare(0, 2, "*.") == 0) {
            m_ctxsWildcards[role][vhost.substr(1)] = ctx;
        }
        DebugL << "Add certificate of: " << vhost;
    } else {
        m_ctxEmpty[role] = ctx;
        // Only the default server context needs the callback, since server connections start from
        // it. The role travels as an integer inside the pointer argument, and findCertificate
        // reads non-zero as server.
        if (server_mode) {
            SSL_CTX_set_tlsext_servername_callback(ctx.get(), findCertificate);
            SSL_CTX_set_tlsext_servername_arg(ctx.get(),
                                              reinterpret_cast<void *>(static_cast<intptr_t>(role)));
        }
    }
    return true;
}

std::shared_ptr<SSL_CTX> SSL_Initor::getSSLCtx_l(const std::string &vhost_in, bool server_mode) {
    std::lock_guard<std::recursive_mutex> lck(m_mtx);
    int role = server_mode ? 1 : 0;
    std::string vhost = vhost_in.empty() ? m_defaultVhost[role] : vhost_in;
    if (vhost.empty()) {
        if (server_mode) {
            WarnL << "Server with ssl must have certification and key";
        }
        return m_ctxEmpty[role];
    }
    auto it = m_ctxs[role].find(vhost);
    // Null for an unknown name lets findCertificate go on to the wildcards.
    return it == m_ctxs[role].end() ? nullptr : it->second;
}

std::shared_ptr<SSL_CTX> SSL_Initor::findWildcardContext(const std::string &vhost, bool server_mode) {
    std::lock_guard<std::recursive_mutex> lck(m_mtx);
    // With suffix ".test" the name "a.test" matches: 6 characters against 5, compared from offset
    // 1. The bare ".test" does not, as the name must be longer than the suffix. The first match in
    // map order is returned.
    for (auto &pr : m_ctxsWildcards[server_mode ? 1 : 0]) {
        const std::string &suffix = pr.first;
        // A true suffix test: the first occurrence of the suffix may sit
        // earlier in the name ("a.test.x.test" under ".test").
        if (vhost.size() > suffix.size() &&
            strcasecmp(vhost.c_str() + vhost.size() - suffix.size(), suffix.c_str()) == 0) {
            return pr.second;
        }
    }
    return nullptr;
}

std::shared_ptr<SSL> SSL_Initor::makeSSL(bool server_mode) {
    std::lock_guard<std::recursive_mutex> lck(m_mtx);
    // The host name is not known yet, so a server connection starts on the default context and
    // findCertificate replaces it during the handshake.
    return SSLUtil::makeSSL(m_ctxEmpty[server_mode ? 1 : 0].get());
}

int SSL_Initor::findCertificate(SSL *ssl, int * /*ad*/, void *arg) {
    if (!ssl) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    bool server_mode = reinterpret_cast<intptr_t>(arg) != 0;
    auto &ref = Instance();
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::string vhost = name ? name : "";
    std::shared_ptr<SSL_CTX> ctx;
    if (!vhost.empty()) {
        ctx = ref.getSSLCtx_l(vhost, server_mode);
        if (!ctx) {
            ctx = ref.findWildcardContext(vhost, server_mode);
        }
        if (!ctx) {
            std::string def;
            {
                // The name is copied under the mutex, because another thread may be registering a
                // new default host while it is logged.
                std::lock_guard<std::recursive_mutex> lck(ref.m_mtx);
                def = ref.m_defaultVhost[server_mode ? 1 : 0];
            }
            WarnL << "Can not find any certificate of host: " << vhost
                  << ", select default certificate of: " << def;
        }
    }
    // Reached when the client sent no name or when neither lookup matched; the empty name selects
    // the default host.
    if (!ctx) {
        ctx = ref.getSSLCtx_l("", server_mode);
    }
    if (!ctx) {
        ctx = ref.findWildcardContext("", server_mode);
    }
    if (!ctx) {
        WarnL << "Can not find any available certificate of host: "
              << (vhost.empty() ? "default host" : vhost) << ", tls handshake failed";
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // The connection takes its own reference to the context, so a later registration under the
    // same name does not disturb it.
    SSL_set_SSL_CTX(ssl, ctx.get());
    return SSL_TLSEXT_ERR_OK;
}

} // namespace toolkit
