// A client and a server TLS engine joined in memory: each engine's cipher
// output is queued and delivered to the other by pump(), as a network would.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "Network/Buffer.h"
#include "Network/SSLBox.h"
#include "Network/SSLInitor.h"

namespace tlstest {

inline toolkit::Buffer::Ptr makeBuf(const std::string &s) {
    auto b = toolkit::BufferRaw::create();
    b->assign(s.data(), s.size());
    return b;
}

struct Side {
    std::shared_ptr<toolkit::SSL_Box> box;
    std::string plain;               // decrypted bytes received
    std::vector<size_t> plainChunks; // sizes of the decrypted chunks
    std::string cipherOut;           // every cipher byte this side emitted
    std::deque<std::string> outbox;  // cipher chunks not yet delivered
    std::string error;               // text of the error callback
    int errors = 0;
    int closes = 0;           // calls of the close callback
    size_t cipherAtClose = 0; // cipherOut's size when it was called
};

class TlsPair {
public:
    TlsPair()
        : TlsPair(std::make_shared<toolkit::SSL_Box>(false), std::make_shared<toolkit::SSL_Box>(true)) {}
    TlsPair(std::shared_ptr<toolkit::SSL_Box> client, std::shared_ptr<toolkit::SSL_Box> server) {
        wire(client_, std::move(client));
        wire(server_, std::move(server));
    }

    // Delivers queued cipher chunks both ways until none are left.
    void pump(int maxRounds = 10000) {
        for (int i = 0; i < maxRounds; ++i) {
            // Both ways every round, whichever moved.
            const bool toServer = deliver(client_, server_);
            const bool toClient = deliver(server_, client_);
            if (!toServer && !toClient) {
                return;
            }
        }
    }

    Side &client() { return client_; }
    Side &server() { return server_; }

    // Cipher suite chosen in the server's first flight (its ServerHello):
    // 0x13xx for TLS 1.3 suites. 0 when none is found.
    uint16_t serverHelloCipher() const {
        const std::string &s = server_.cipherOut;
        // record header (5) + handshake header (4) + version (2) + random (32)
        if (s.size() < 44 || uint8_t(s[0]) != 0x16 || uint8_t(s[5]) != 0x02) {
            return 0;
        }
        size_t sid = uint8_t(s[43]);
        if (s.size() < 44 + sid + 2) {
            return 0;
        }
        return uint16_t(uint8_t(s[44 + sid]) << 8 | uint8_t(s[45 + sid]));
    }

private:
    static void wire(Side &side, std::shared_ptr<toolkit::SSL_Box> box) {
        side.box = std::move(box);
        Side *s = &side;
        side.box->setOnDecData([s](const toolkit::Buffer::Ptr &b) {
            s->plain.append(b->data(), b->size());
            s->plainChunks.push_back(b->size());
        });
        side.box->setOnEncData([s](const toolkit::Buffer::Ptr &b) {
            s->cipherOut.append(b->data(), b->size());
            s->outbox.emplace_back(b->data(), b->size());
        });
        side.box->setOnError([s](const std::string &e) {
            s->error = e;
            ++s->errors;
        });
        side.box->setOnClose([s]() {
            ++s->closes;
            s->cipherAtClose = s->cipherOut.size();
        });
    }

    static bool deliver(Side &from, Side &to) {
        bool moved = false;
        while (!from.outbox.empty()) {
            std::string chunk = std::move(from.outbox.front());
            from.outbox.pop_front();
            moved = true;
            if (to.box) {
                to.box->onRecv(makeBuf(chunk));
            }
        }
        return moved;
    }

    Side client_;
    Side server_;
};

// Caps the TLS version of client engines made while it lives.
class ClientMaxVersion {
public:
    explicit ClientMaxVersion(uint16_t version) { set(version); }
    ~ClientMaxVersion() { set(0); }

private:
    static void set(uint16_t version) {
        auto ctx = toolkit::SSL_Initor::Instance().getSSLCtx_l("", false);
        SSL_CTX_set_max_proto_version(ctx.get(), version);
    }
};

} // namespace tlstest
