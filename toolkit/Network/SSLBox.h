// The TLS engine of one connection. It encrypts and decrypts entirely in
// memory: the owner feeds it cipher bytes from the network (onRecv) and plain
// bytes to send (onSend), and takes plain bytes (decrypted-data callback) and
// cipher bytes for the wire (encrypted-data callback). The socket never sees
// TLS.
//
// Threading: one engine is used on its owner's thread only; it is not safe
// for concurrent use. Callbacks run synchronously inside onRecv, onSend,
// flush and shutdown; they may call back into the engine (the running flush
// picks the work up) and may destroy it (the engine then stops touching
// itself at once).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <openssl/base.h>

#include "Network/Buffer.h"
#include "Util/ResourcePool.h"
#include "Util/noncopyable.h"

namespace toolkit {

class SSL_Box : public noncopyable {
public:
    using Ptr = std::shared_ptr<SSL_Box>;
    using DataCB = std::function<void(const Buffer::Ptr &)>;
    using ErrorCB = std::function<void(const std::string &)>;

    // enable off makes a pass-through engine (no TLS). Chunks handed to the
    // callbacks hold at most buff_size - 1 bytes.
    SSL_Box(bool server_mode = true, bool enable = true, int buff_size = 32 * 1024);
    ~SSL_Box();

    // Cipher bytes received from the peer. Ignored once the peer's close
    // notice has arrived (it is answered with ours) or the session has failed.
    void onRecv(const Buffer::Ptr &buffer);

    // Plain bytes to send. A client's first call starts the handshake; data
    // given before the handshake finishes is written afterwards, in order.
    void onSend(Buffer::Ptr buffer);

    void setOnDecData(const DataCB &cb) { m_onDec = cb; }
    void setOnEncData(const DataCB &cb) { m_onEnc = cb; }

    // Told once, with the TLS library's error text, when the session fails:
    // a refused handshake or certificate, a fatal alert or a record error.
    // Pending cipher bytes (the alert) have been handed out before.
    void setOnError(const ErrorCB &cb) { m_onErr = cb; }

    // Told once when the peer's close notice has arrived: ours has been
    // handed out as cipher bytes before, and the plain data that came ahead
    // of the notice has reached the decrypted-data callback.
    void setOnClose(const std::function<void()> &cb) { m_onClose = cb; }

    // Sends the close notice (after the plain data already written); queued
    // plain data not yet written is dropped.
    void shutdown();

    // Writes queued plain data into TLS and drains both directions.
    void flush();

    // The server's name: sent as SNI and required in the server's
    // certificate. An IP address literal is not sent (SNI carries names only)
    // but the certificate must then be issued for that address. False without
    // a TLS connection object or when the library refuses the name (empty,
    // longer than 255 bytes).
    bool setHost(const char *host);

    // Plain buffers waiting for the handshake or for the TLS write.
    size_t getSendCacheSize() const { return m_bufferSend.size(); }

private:
    bool flush_l();
    bool drainPlain();
    bool drainCipher();
    bool writeQueued();
    bool checkIoError(int ret);
    bool onIoResult(int sslError, const std::string &failure);
    bool fail(const std::string &err);
    bool emit(const DataCB &cb, const Buffer::Ptr &buf);
    std::string errorText();

    static void infoCallback(const SSL *ssl, int where, int ret);

    struct Input;
    // Output chunks kept for reuse: a connection under flow control has about
    // two in flight, and a kept one is buff_size bytes.
    static constexpr size_t kKeptBuffers = 2;

    bool m_serverMode;
    bool m_enable;
    bool m_sendHandshake = false;
    bool m_isFlush = false;
    bool m_flushAgain = false;
    bool m_failed = false;
    bool m_peerClosed = false;
    bool m_closeReported = false;
    int m_buffSize;
    std::unique_ptr<Input> m_input;
    BIO *m_readBio = nullptr;
    BIO *m_writeBio = nullptr;
    std::shared_ptr<SSL> m_ssl;
    std::list<Buffer::Ptr> m_bufferSend;
    ResourcePool<BufferRaw> m_bufferPool;
    DataCB m_onDec;
    DataCB m_onEnc;
    ErrorCB m_onErr;
    std::function<void()> m_onClose;
    // Expires with the engine: callbacks may destroy it.
    std::shared_ptr<char> m_alive = std::make_shared<char>(0);
};

} // namespace toolkit
