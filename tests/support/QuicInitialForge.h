// Client Initials as anyone off the path can make them: one real Initial of
// the engine's own client (ClientHello for the application protocol
// "transport") is opened once with the version-1 Initial keys, which follow
// from the destination connection id alone, and sealed again under a fresh
// id for every copy. A server takes each copy for a new client. Header only:
// the user links zvp2pnetlib (BoringSSL and the engine adapter).
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include "transport/XqcAdapter.h"

namespace testsupport {

class QuicInitialForge {
public:
    QuicInitialForge() : m_rng(std::random_device{}()) {
        capture();
        open();
    }

    // A client Initial of the captured size under a fresh destination id.
    std::string make() {
        std::string dcid(m_dcid_len, '\0');
        for (auto &c : dcid) {
            c = static_cast<char>(m_rng());
        }
        return seal(dcid);
    }

    // The same datagram claiming another QUIC version: a server that does
    // not speak it cannot open it and answers with Version Negotiation.
    std::string makeWithVersion(uint32_t version) {
        auto d = make();
        d[1] = static_cast<char>(version >> 24);
        d[2] = static_cast<char>(version >> 16);
        d[3] = static_cast<char>(version >> 8);
        d[4] = static_cast<char>(version);
        return d;
    }

    // The destination and source ids of a long-header datagram.
    static bool ids(const std::string &d, std::string &dcid, std::string &scid) {
        if (d.size() < 7) {
            return false;
        }
        size_t dl = static_cast<uint8_t>(d[5]);
        if (d.size() < 7 + dl) {
            return false;
        }
        dcid = d.substr(6, dl);
        size_t sl = static_cast<uint8_t>(d[6 + dl]);
        if (d.size() < 7 + dl + sl) {
            return false;
        }
        scid = d.substr(7 + dl, sl);
        return true;
    }

    size_t size() const { return m_size; }

private:
    struct Keys {
        uint8_t key[16], iv[12], hp[16];
    };

    static void expandLabel(const uint8_t *secret, const std::string &label, uint8_t *out, size_t len) {
        std::string full = "tls13 " + label;
        std::vector<uint8_t> info = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                                     static_cast<uint8_t>(full.size())};
        info.insert(info.end(), full.begin(), full.end());
        info.push_back(0);
        if (!HKDF_expand(out, len, EVP_sha256(), secret, 32, info.data(), info.size())) {
            throw std::runtime_error("HKDF_expand");
        }
    }

    static Keys clientKeys(const std::string &dcid) {
        static const uint8_t salt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
        uint8_t initial[32], client[32];
        size_t n = sizeof(initial);
        if (!HKDF_extract(initial, &n, EVP_sha256(), reinterpret_cast<const uint8_t *>(dcid.data()),
                          dcid.size(), salt, sizeof(salt))) {
            throw std::runtime_error("HKDF_extract");
        }
        expandLabel(initial, "client in", client, 32);
        Keys k;
        expandLabel(client, "quic key", k.key, 16);
        expandLabel(client, "quic iv", k.iv, 12);
        expandLabel(client, "quic hp", k.hp, 16);
        return k;
    }

    static void mask(const Keys &k, const uint8_t *sample, uint8_t out[16]) {
        AES_KEY aes;
        AES_set_encrypt_key(k.hp, 128, &aes);
        AES_ecb_encrypt(sample, out, &aes, AES_ENCRYPT);
    }

    static size_t varint(const std::string &d, size_t &pos) {
        if (pos >= d.size()) {
            throw std::runtime_error("short Initial");
        }
        auto b = static_cast<uint8_t>(d[pos]);
        size_t len = size_t{1} << (b >> 6);
        if (pos + len > d.size()) {
            throw std::runtime_error("short Initial");
        }
        uint64_t v = b & 0x3f;
        for (size_t i = 1; i < len; ++i) {
            v = (v << 8) | static_cast<uint8_t>(d[pos + i]);
        }
        pos += len;
        return static_cast<size_t>(v);
    }

    // The first datagram of a real client connection.
    void capture() {
        struct Sink {
            static ssize_t write(const unsigned char *buf, size_t size, const sockaddr *, socklen_t, void *) {
                if (first().empty()) {
                    first().assign(reinterpret_cast<const char *>(buf), size);
                }
                return static_cast<ssize_t>(size);
            }
            static std::string &first() {
                static thread_local std::string s;
                return s;
            }
        };
        Sink::first().clear();
        xqc_config_t cfg;
        xqc_engine_get_default_config(&cfg, XQC_ENGINE_CLIENT);
        xqc_engine_ssl_config_t ssl{};
        xqc_engine_callback_t ecb{};
        xqc_transport_callbacks_t tcb{};
        tcb.write_socket = Sink::write;
        auto *engine = xqc_engine_create(XQC_ENGINE_CLIENT, &cfg, &ssl, &ecb, &tcb, nullptr);
        if (!engine) {
            throw std::runtime_error("client engine");
        }
        xqc_app_proto_callbacks_t app{};
        xqc_engine_register_alpn(engine, "transport", 9, &app, nullptr);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(4433);
        peer.sin_addr.s_addr = htonl(0x7f000001);
        auto settings = xqc_conn_settings_default();
        xqc_conn_ssl_config_t connSsl{};
        xqc_connect(engine, &settings, nullptr, 0, "127.0.0.1", 0, &connSsl,
                    reinterpret_cast<sockaddr *>(&peer), sizeof(peer), "transport", nullptr);
        xqc_engine_destroy(engine);
        m_real = Sink::first();
        if (m_real.size() < 1200 || (static_cast<uint8_t>(m_real[0]) & 0xf0) != 0xc0) {
            throw std::runtime_error("no client Initial captured");
        }
    }

    // Header fields and plaintext of the captured Initial.
    void open() {
        const std::string &d = m_real;
        std::string dcid, scid;
        ids(d, dcid, scid);
        m_dcid_len = dcid.size();
        m_scid = scid;
        size_t pos = 7 + dcid.size() + scid.size();
        size_t tokenLen = varint(d, pos);
        pos += tokenLen;
        size_t lenPos = pos;
        size_t length = varint(d, pos);
        m_len_bytes = pos - lenPos;
        size_t pnOff = pos;
        if (pnOff + length > d.size() || length < 20) {
            throw std::runtime_error("bad Initial length");
        }
        auto keys = clientKeys(dcid);
        uint8_t m[16];
        mask(keys, reinterpret_cast<const uint8_t *>(d.data()) + pnOff + 4, m);
        std::string hdr = d.substr(0, pnOff);
        hdr[0] = static_cast<char>(static_cast<uint8_t>(hdr[0]) ^ (m[0] & 0x0f));
        m_pn_len = (static_cast<uint8_t>(hdr[0]) & 0x03) + 1;
        uint64_t pn = 0;
        for (size_t i = 0; i < m_pn_len; ++i) {
            auto b = static_cast<uint8_t>(static_cast<uint8_t>(d[pnOff + i]) ^ m[1 + i]);
            hdr.push_back(static_cast<char>(b));
            pn = (pn << 8) | b;
        }
        m_first = static_cast<uint8_t>(hdr[0]);
        m_pn = pn;
        size_t ctOff = pnOff + m_pn_len;
        size_t ctLen = length - m_pn_len;
        m_plain.resize(ctLen);
        size_t outLen = 0;
        uint8_t nonce[12];
        makeNonce(keys, nonce);
        EVP_AEAD_CTX ctx;
        EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), keys.key, 16, 16, nullptr);
        bool ok = EVP_AEAD_CTX_open(&ctx, m_plain.data(), &outLen, m_plain.size(), nonce, 12,
                                    reinterpret_cast<const uint8_t *>(d.data()) + ctOff, ctLen,
                                    reinterpret_cast<const uint8_t *>(hdr.data()), hdr.size());
        EVP_AEAD_CTX_cleanup(&ctx);
        if (!ok) {
            throw std::runtime_error("cannot open the captured Initial");
        }
        m_plain.resize(outLen);
        m_size = d.size();
        m_tail = d.substr(ctOff + ctLen); // coalesced bytes after the packet, if any
    }

    void makeNonce(const Keys &k, uint8_t nonce[12]) const {
        memcpy(nonce, k.iv, 12);
        for (size_t i = 0; i < 8; ++i) {
            nonce[11 - i] ^= static_cast<uint8_t>(m_pn >> (8 * i));
        }
    }

    std::string seal(const std::string &dcid) const {
        auto keys = clientKeys(dcid);
        size_t length = m_pn_len + m_plain.size() + 16;
        std::string hdr;
        hdr.push_back(static_cast<char>(m_first));
        hdr.append("\x00\x00\x00\x01", 4);
        hdr.push_back(static_cast<char>(dcid.size()));
        hdr += dcid;
        hdr.push_back(static_cast<char>(m_scid.size()));
        hdr += m_scid;
        hdr.push_back(0); // no token
        // The length in the captured encoding's width.
        for (size_t i = 0; i < m_len_bytes; ++i) {
            uint8_t b = static_cast<uint8_t>(length >> (8 * (m_len_bytes - 1 - i)));
            if (i == 0) {
                b = static_cast<uint8_t>((b & 0x3f) | ((m_len_bytes == 1   ? 0
                                                        : m_len_bytes == 2 ? 1
                                                        : m_len_bytes == 4 ? 2
                                                                           : 3)
                                                       << 6));
            }
            hdr.push_back(static_cast<char>(b));
        }
        size_t pnOff = hdr.size();
        for (size_t i = 0; i < m_pn_len; ++i) {
            hdr.push_back(static_cast<char>(m_pn >> (8 * (m_pn_len - 1 - i))));
        }
        uint8_t nonce[12];
        makeNonce(keys, nonce);
        std::string out = hdr;
        out.resize(hdr.size() + m_plain.size() + 16);
        size_t outLen = 0;
        EVP_AEAD_CTX ctx;
        EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), keys.key, 16, 16, nullptr);
        EVP_AEAD_CTX_seal(&ctx, reinterpret_cast<uint8_t *>(&out[hdr.size()]), &outLen, m_plain.size() + 16,
                          nonce, 12, m_plain.data(), m_plain.size(),
                          reinterpret_cast<const uint8_t *>(hdr.data()), hdr.size());
        EVP_AEAD_CTX_cleanup(&ctx);
        uint8_t m[16];
        mask(keys, reinterpret_cast<const uint8_t *>(out.data()) + pnOff + 4, m);
        out[0] = static_cast<char>(static_cast<uint8_t>(out[0]) ^ (m[0] & 0x0f));
        for (size_t i = 0; i < m_pn_len; ++i) {
            out[pnOff + i] = static_cast<char>(static_cast<uint8_t>(out[pnOff + i]) ^ m[1 + i]);
        }
        out += m_tail;
        // Datagrams that open a connection carry at least 1200 bytes.
        if (out.size() < 1200) {
            out.resize(1200, '\0');
        }
        return out;
    }

    std::mt19937 m_rng;
    std::string m_real;
    std::string m_scid;
    std::vector<uint8_t> m_plain;
    std::string m_tail;
    size_t m_dcid_len = 0;
    size_t m_len_bytes = 2;
    size_t m_pn_len = 1;
    uint8_t m_first = 0xc0;
    uint64_t m_pn = 0;
    size_t m_size = 0;
};

} // namespace testsupport
