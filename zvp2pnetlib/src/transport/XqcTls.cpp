// TLS set-up of the QUIC engine: GnuTLS priorities from the configured
// suites and groups, and each connection's session.
#include "transport/XqcInternal.h"

#include <map>
#include <sstream>

namespace xqc_detail {

namespace {

// GnuTLS writes TLS secrets to $SSLKEYLOGFILE unless a session has its own
// key-log function: this one drops them.
int noKeyLog(gnutls_session_t, const char *, const gnutls_datum_t *) {
    // Zero is success for GnuTLS, so the handshake goes on with the secret written nowhere.
    return 0;
}

// OpenSSL-style names of the configured suites and groups into GnuTLS
// priority items; unknown names are refused rather than ignored.
bool translateList(const char *list, const std::map<std::string, std::string> &names, std::string &out) {
    // A null or empty list leaves out untouched, and buildPriority then keeps the defaults of
    // NORMAL for that part.
    if (!list || !*list) {
        return true;
    }
    std::stringstream ss(list);
    // The order of the list is kept: "P-256:X25519" gives ":+GROUP-SECP256R1:+GROUP-X25519". An
    // empty item, as between two colons, is not in the map and refuses the whole list.
    for (std::string item; std::getline(ss, item, ':');) {
        auto it = names.find(item);
        if (it == names.end()) {
            return false;
        }
        out += ":+" + it->second;
    }
    return true;
}

} // namespace

// The string is returned even when ok is false, so the caller has to look at ok first. A refused
// cipher list also leaves the groups untranslated.
std::string buildPriority(const xqc_engine_ssl_config_t &ssl, bool &ok) {
    static const std::map<std::string, std::string> suites = {
        {"TLS_AES_128_GCM_SHA256", "AES-128-GCM"},
        {"TLS_AES_256_GCM_SHA384", "AES-256-GCM"},
        {"TLS_CHACHA20_POLY1305_SHA256", "CHACHA20-POLY1305"},
        {"TLS_AES_128_CCM_SHA256", "AES-128-CCM"}};
    static const std::map<std::string, std::string> groups = {{"P-256", "GROUP-SECP256R1"},
                                                              {"X25519", "GROUP-X25519"},
                                                              {"P-384", "GROUP-SECP384R1"},
                                                              {"P-521", "GROUP-SECP521R1"}};
    // QUIC runs on TLS 1.3 alone, so the other versions are taken out.
    std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
    std::string c, g;
    ok = translateList(ssl.ciphers, suites, c) && translateList(ssl.groups, groups, g);
    // A "+" item only adds to what NORMAL enables. The whole class is removed first so that just
    // the configured suites remain; the groups below work the same way.
    if (!c.empty()) {
        p += ":-CIPHER-ALL" + c;
    }
    if (!g.empty()) {
        p += ":-GROUP-ALL" + g;
    }
    // QUIC does not use the TLS 1.3 middlebox compatibility mode.
    p += ":%DISABLE_TLS13_COMPAT_MODE";
    return p;
}

namespace {

// The ngtcp2 crypto helpers know only the session: its pointer leads to conn_ref, and this leads
// on to the connection, as wired at the end of setupSession.
ngtcp2_conn *getConn(ngtcp2_crypto_conn_ref *ref) {
    return static_cast<xqc_connection_t *>(ref->user_data)->conn;
}

// Client certificate check: the chain goes to the application's callback.
int verifyPeer(gnutls_session_t session) {
    auto *ref = static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session));
    auto *c = static_cast<xqc_connection_t *>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t *list = gnutls_certificate_get_peers(session, &n);
    auto cb = c->engine->transport_cbs.cert_verify_cb;
    if (!cb) {
        return 0;
    }
    std::vector<const unsigned char *> certs;
    std::vector<size_t> lens;
    // Only pointers into the session's chain are gathered, no certificate bytes are copied.
    // Without a chain the callback gets a count of 0.
    for (unsigned i = 0; list && i < n; ++i) {
        certs.push_back(list[i].data);
        lens.push_back(list[i].size);
    }
    // Any nonzero answer of the callback becomes -1, which makes GnuTLS abort the handshake.
    return cb(certs.data(), lens.data(), certs.size(), c->user_data, c->engine->user_data) == 0 ? 0 : -1;
}

} // namespace

// c->conn must exist already, since the session is attached to it at the end. On a failure after
// gnutls_init nothing is released here: c->session, and for a client perhaps c->client_cred, stay
// set on the connection.
bool setupSession(xqc_connection_t *c, bool server) {
    xqc_engine_t *e = c->engine;
    unsigned flags =
        (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&c->session, flags) != 0) {
        c->session = nullptr;
        return false;
    }
    gnutls_session_set_keylog_function(c->session, noKeyLog);
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(c->session)
                    : ngtcp2_crypto_gnutls_configure_client_session(c->session);
    if (rv != 0) {
        return false;
    }
    if (gnutls_priority_set_direct(c->session, e->priority.c_str(), nullptr) != 0) {
        logf(e, XQC_LOG_ERROR, "TLS priorities refused: " + e->priority);
        return false;
    }
    if (server) {
        // The server credentials belong to the engine and serve all its sessions, while a client
        // allocates its own set for each connection.
        if (!e->server_cred ||
            gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, e->server_cred) != 0) {
            return false;
        }
    } else {
        // No trust store: the certificate callback alone decides.
        if (gnutls_certificate_allocate_credentials(&c->client_cred) != 0 ||
            gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, c->client_cred) != 0) {
            return false;
        }
        gnutls_session_set_verify_function(c->session, verifyPeer);
    }
    gnutls_datum_t proto{reinterpret_cast<unsigned char *>(const_cast<char *>(e->alpn.data())),
                         static_cast<unsigned>(e->alpn.size())};
    // With the mandatory flag the handshake fails when the two sides share no protocol name,
    // instead of going on without one.
    if (gnutls_alpn_set_protocols(c->session, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        return false;
    }
    // The session keeps the address of c->conn_ref, so c must stay at the same place in memory
    // while the session lives.
    c->conn_ref.get_conn = getConn;
    c->conn_ref.user_data = c;
    gnutls_session_set_ptr(c->session, &c->conn_ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    return true;
}

} // namespace xqc_detail
