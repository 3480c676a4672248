// Datagrams from a peer into an established pair: a client and a server
// engine joined in memory, whose handshake runs once per process (again only
// when an input ended the connection). Each input is a run of datagrams, each
// prefixed by a selector byte and a two-byte length; the selector picks the
// side (server or client) and the form: sent under that side's connection id
// as a short-header packet, or handed over as it is (new connections, other
// versions, coalesced long headers). The server keeps the limits of a
// punched link (one connection, two handshakes at once), so inputs that open
// connections cannot pile up state across runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <unistd.h>

#include "Util/SpdLogStream.h"
#include "transport/XqcAdapter.h"

namespace {

struct Wire {
    std::deque<std::string> toServer, toClient;
};
Wire g_wire;

xqc_engine_t *g_server = nullptr;
xqc_engine_t *g_client = nullptr;
xqc_cid_t g_client_cid{};
xqc_cid_t g_server_cid{};
bool g_server_cid_known = false;
bool g_closed = true;

sockaddr_in addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000001);
    return a;
}
sockaddr_in g_sa = addr(4433), g_ca = addr(5555);

ssize_t toClient(const unsigned char *buf, size_t size, const sockaddr *, socklen_t, void *) {
    if (g_wire.toClient.size() < 256) {
        g_wire.toClient.emplace_back(reinterpret_cast<const char *>(buf), size);
    }
    return static_cast<ssize_t>(size);
}
ssize_t toServer(const unsigned char *buf, size_t size, const sockaddr *, socklen_t, void *) {
    if (g_wire.toServer.size() < 256) {
        g_wire.toServer.emplace_back(reinterpret_cast<const char *>(buf), size);
    }
    return static_cast<ssize_t>(size);
}
ssize_t statelessToClient(const unsigned char *buf, size_t size, const sockaddr *a, socklen_t l, void *u) {
    return toClient(buf, size, a, l, u);
}
int acceptAll(xqc_engine_t *, xqc_connection_t *conn, const xqc_cid_t *cid, void *) {
    xqc_conn_set_transport_user_data(conn, &g_wire);
    if (!g_server_cid_known) {
        g_server_cid = *cid;
        g_server_cid_known = true;
    }
    return 0;
}
int verifyAny(const unsigned char *[], const size_t[], size_t, void *, void *) {
    return 0;
}
int onClose(xqc_connection_t *, const xqc_cid_t *cid, void *, void *) {
    // Either end of the pair gone: the next input builds a new pair.
    bool ours = (cid->cid_len == g_client_cid.cid_len &&
                 memcmp(cid->cid_buf, g_client_cid.cid_buf, cid->cid_len) == 0) ||
                (g_server_cid_known && cid->cid_len == g_server_cid.cid_len &&
                 memcmp(cid->cid_buf, g_server_cid.cid_buf, cid->cid_len) == 0);
    if (ours) {
        g_closed = true;
    }
    return 0;
}
// Reads whatever a stream holds, so stream frames of an input reach the end.
int readAll(xqc_stream_t *stream, void *) {
    unsigned char buf[4096];
    uint8_t fin = 0;
    for (int i = 0; i < 64 && xqc_stream_recv(stream, buf, sizeof(buf), &fin) > 0; ++i) {
    }
    return 0;
}

xqc_engine_t *makeEngine(xqc_engine_type_t type, const std::string &key, const std::string &cert) {
    xqc_config_t cfg;
    xqc_engine_get_default_config(&cfg, type);
    xqc_engine_ssl_config_t ssl{};
    ssl.private_key_file = type == XQC_ENGINE_SERVER ? key.c_str() : nullptr;
    ssl.cert_file = type == XQC_ENGINE_SERVER ? cert.c_str() : nullptr;
    ssl.ciphers = "TLS_AES_128_GCM_SHA256";
    ssl.groups = "P-256:X25519";
    xqc_transport_callbacks_t tcb{};
    tcb.server_accept = acceptAll;
    tcb.write_socket = type == XQC_ENGINE_SERVER ? toClient : toServer;
    tcb.write_socket_stateless = statelessToClient;
    tcb.cert_verify_cb = verifyAny;
    auto *e = xqc_engine_create(type, &cfg, &ssl, nullptr, &tcb, nullptr);
    if (!e) {
        abort();
    }
    xqc_app_proto_callbacks_t app{};
    app.conn_cbs.conn_close_notify = onClose;
    app.stream_cbs.stream_read_notify = readAll;
    xqc_engine_register_alpn(e, "transport", 9, &app, nullptr);
    return e;
}

void toServerEngine(const std::string &d) {
    xqc_engine_packet_process(g_server, reinterpret_cast<const unsigned char *>(d.data()), d.size(),
                              reinterpret_cast<sockaddr *>(&g_sa), sizeof(g_sa),
                              reinterpret_cast<sockaddr *>(&g_ca), sizeof(g_ca), 0, nullptr);
}
void toClientEngine(const std::string &d) {
    xqc_engine_packet_process(g_client, reinterpret_cast<const unsigned char *>(d.data()), d.size(),
                              reinterpret_cast<sockaddr *>(&g_ca), sizeof(g_ca),
                              reinterpret_cast<sockaddr *>(&g_sa), sizeof(g_sa), 0, nullptr);
}

// What each side wrote goes to the other, a bounded number of rounds.
void exchange(int rounds) {
    for (int round = 0; round < rounds && (!g_wire.toServer.empty() || !g_wire.toClient.empty()); ++round) {
        auto toS = std::move(g_wire.toServer);
        g_wire.toServer.clear();
        for (auto &d : toS) {
            toServerEngine(d);
        }
        xqc_engine_finish_recv(g_server);
        auto toC = std::move(g_wire.toClient);
        g_wire.toClient.clear();
        for (auto &d : toC) {
            toClientEngine(d);
        }
        xqc_engine_finish_recv(g_client);
    }
}

// A new client connection and its handshake with the server engine.
void connectPair() {
    if (g_client) {
        xqc_engine_destroy(g_client);
    }
    if (g_server_cid_known) {
        // The server's end of the old pair goes too, or its limit of one
        // connection would refuse the new one.
        xqc_conn_close(g_server, &g_server_cid);
    }
    g_wire = Wire{};
    g_server_cid_known = false;
    g_client = makeEngine(XQC_ENGINE_CLIENT, {}, {});
    auto settings = xqc_conn_settings_default();
    const xqc_cid_t *cid =
        xqc_connect(g_client, &settings, nullptr, 0, "", 0, nullptr, reinterpret_cast<sockaddr *>(&g_sa),
                    sizeof(g_sa), "transport", &g_wire);
    if (!cid) {
        abort();
    }
    g_client_cid = *cid;
    g_closed = false;
    exchange(20);
    g_wire = Wire{};
}

// Key and certificate are written under $TMPDIR only for the server engine
// to load them, and removed at once: nothing stays behind, even after a
// crash.
void makeServer() {
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvfuzzquicXXXXXX";
    if (!mkdtemp(dir.data())) {
        abort();
    }
    std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=f -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    if (rc == 0) {
        g_server = makeEngine(XQC_ENGINE_SERVER, key, cert);
        xqc_server_set_conn_limits(g_server, 1, 2);
    }
    unlink(key.c_str());
    unlink(cert.c_str());
    rmdir(dir.c_str());
    if (rc != 0) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    toolkit::getDefaultLogger()->set_level(spdlog::level::off);
    makeServer();
    connectPair();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_closed) {
        connectPair();
    }
    for (size_t pos = 0, n = 0; pos + 3 <= size && n < 64; ++n) {
        uint8_t sel = data[pos];
        size_t len = (size_t(data[pos + 1]) << 8 | data[pos + 2]) % 1500;
        pos += 3;
        len = std::min(len, size - pos);
        std::string d(reinterpret_cast<const char *>(data + pos), len);
        pos += len;
        bool server = sel & 1;
        if (sel & 2) {
            // As a short-header packet of the pair's connection.
            const xqc_cid_t &id = server ? g_server_cid : g_client_cid;
            if (server && !g_server_cid_known) {
                continue;
            }
            std::string pkt(1, char(0x40 | (d.empty() ? 0 : d[0] & 0x3f)));
            pkt.append(reinterpret_cast<const char *>(id.cid_buf), id.cid_len);
            pkt += d.empty() ? d : d.substr(1);
            d = std::move(pkt);
        }
        if (d.empty()) {
            continue;
        }
        server ? toServerEngine(d) : toClientEngine(d);
    }
    xqc_engine_finish_recv(g_server);
    xqc_engine_finish_recv(g_client);
    exchange(4);
    g_wire = Wire{};
    return 0;
}
