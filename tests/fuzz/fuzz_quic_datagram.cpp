// Datagrams from a peer into a server engine (new connections), and into an
// established connection (a client and a server engine joined in memory,
// the input sent under the connection's id). The input is a run of
// datagrams, each prefixed by a two-byte length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "Util/SpdLogStream.h"
#include "transport/XqcAdapter.h"

namespace {

std::string g_key, g_cert;

struct Wire {
    std::deque<std::string> toServer, toClient;
};
Wire g_wire;

sockaddr_in addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000001);
    return a;
}

ssize_t toClient(const unsigned char *buf, size_t size, const sockaddr *, socklen_t, void *) {
    g_wire.toClient.emplace_back(reinterpret_cast<const char *>(buf), size);
    return static_cast<ssize_t>(size);
}
ssize_t toServer(const unsigned char *buf, size_t size, const sockaddr *, socklen_t, void *) {
    g_wire.toServer.emplace_back(reinterpret_cast<const char *>(buf), size);
    return static_cast<ssize_t>(size);
}
int acceptAll(xqc_engine_t *, xqc_connection_t *conn, const xqc_cid_t *, void *) {
    xqc_conn_set_transport_user_data(conn, &g_wire);
    return 0;
}
int verifyAny(const unsigned char *[], const size_t[], size_t, void *, void *) {
    return 0;
}

xqc_engine_t *makeEngine(xqc_engine_type_t type) {
    xqc_config_t cfg;
    xqc_engine_get_default_config(&cfg, type);
    xqc_engine_ssl_config_t ssl{};
    ssl.private_key_file = type == XQC_ENGINE_SERVER ? g_key.c_str() : nullptr;
    ssl.cert_file = type == XQC_ENGINE_SERVER ? g_cert.c_str() : nullptr;
    ssl.ciphers = "TLS_AES_128_GCM_SHA256";
    ssl.groups = "P-256:X25519";
    xqc_transport_callbacks_t tcb{};
    tcb.server_accept = acceptAll;
    tcb.write_socket = type == XQC_ENGINE_SERVER ? toClient : toServer;
    tcb.cert_verify_cb = verifyAny;
    auto *e = xqc_engine_create(type, &cfg, &ssl, nullptr, &tcb, nullptr);
    xqc_app_proto_callbacks_t app{};
    xqc_engine_register_alpn(e, "transport", 9, &app, nullptr);
    return e;
}

std::vector<std::string> split(const uint8_t *data, size_t size) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos + 2 <= size && out.size() < 64;) {
        size_t len = (size_t(data[pos]) << 8 | data[pos + 1]) % 1500;
        pos += 2;
        len = std::min(len, size - pos);
        out.emplace_back(reinterpret_cast<const char *>(data + pos), len);
        pos += len;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    toolkit::getDefaultLogger()->set_level(spdlog::level::off);
    char dir[] = "/tmp/zvfuzzquicXXXXXX";
    if (!mkdtemp(dir)) {
        abort();
    }
    g_key = std::string(dir) + "/key.pem";
    g_cert = std::string(dir) + "/cert.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=f -keyout " +
        g_key + " -out " + g_cert + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    bool established = data[0] & 1;
    auto datagrams = split(data + 1, size - 1);
    auto sa = addr(4433), ca = addr(5555);
    auto *server = makeEngine(XQC_ENGINE_SERVER);
    if (!established) {
        for (auto &d : datagrams) {
            xqc_engine_packet_process(server, reinterpret_cast<const unsigned char *>(d.data()), d.size(),
                                      reinterpret_cast<sockaddr *>(&sa), sizeof(sa),
                                      reinterpret_cast<sockaddr *>(&ca), sizeof(ca), 0, nullptr);
        }
        xqc_engine_finish_recv(server);
        xqc_engine_main_logic(server);
        xqc_engine_destroy(server);
        g_wire = Wire{};
        return 0;
    }
    auto *client = makeEngine(XQC_ENGINE_CLIENT);
    auto settings = xqc_conn_settings_default();
    const xqc_cid_t *cid = xqc_connect(client, &settings, nullptr, 0, "", 0, nullptr,
                                       reinterpret_cast<sockaddr *>(&sa), sizeof(sa), "transport", &g_wire);
    xqc_cid_t id = cid ? *cid : xqc_cid_t{};
    // The handshake, datagram by datagram, both ways.
    for (int round = 0; round < 20 && (!g_wire.toServer.empty() || !g_wire.toClient.empty()); ++round) {
        while (!g_wire.toServer.empty()) {
            auto d = std::move(g_wire.toServer.front());
            g_wire.toServer.pop_front();
            xqc_engine_packet_process(server, reinterpret_cast<const unsigned char *>(d.data()), d.size(),
                                      reinterpret_cast<sockaddr *>(&sa), sizeof(sa),
                                      reinterpret_cast<sockaddr *>(&ca), sizeof(ca), 0, nullptr);
        }
        xqc_engine_finish_recv(server);
        while (!g_wire.toClient.empty()) {
            auto d = std::move(g_wire.toClient.front());
            g_wire.toClient.pop_front();
            xqc_engine_packet_process(client, reinterpret_cast<const unsigned char *>(d.data()), d.size(),
                                      reinterpret_cast<sockaddr *>(&ca), sizeof(ca),
                                      reinterpret_cast<sockaddr *>(&sa), sizeof(sa), 0, nullptr);
        }
        xqc_engine_finish_recv(client);
    }
    // The input under the client's connection id, as short-header packets.
    for (auto &d : datagrams) {
        std::string pkt(1, char(0x40 | (d.empty() ? 0 : d[0] & 0x3f)));
        pkt.append(reinterpret_cast<const char *>(id.cid_buf), id.cid_len);
        pkt += d;
        xqc_engine_packet_process(client, reinterpret_cast<const unsigned char *>(pkt.data()), pkt.size(),
                                  reinterpret_cast<sockaddr *>(&ca), sizeof(ca),
                                  reinterpret_cast<sockaddr *>(&sa), sizeof(sa), 0, nullptr);
    }
    xqc_engine_finish_recv(client);
    xqc_engine_main_logic(client);
    xqc_engine_destroy(client);
    xqc_engine_destroy(server);
    g_wire = Wire{};
    return 0;
}
