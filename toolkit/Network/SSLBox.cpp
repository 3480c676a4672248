#include "Network/SSLBox.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Network/SSLInitor.h"
#include "Util/SSLUtil.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace toolkit {

namespace {

int engineIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Like SSLUtil::getLastError but leaves the queue alone, so the engine can
// still report the error to its owner.
std::string peekLastError() {
    uint32_t err = ERR_peek_error();
    if (err == 0) {
        return "No error";
    }
    char buf[256] = {0};
    ERR_error_string_n(err, buf, sizeof(buf));
    return buf;
}

} // namespace

// The read side of the connection object: it reads the cipher bytes of the
// buffer being received in place. A memory BIO would copy them in and, on
// every partial read, move the rest to its front.
struct SSL_Box::Input {
    const char *data = nullptr;
    size_t size = 0;
    // Bytes left unread when onRecv returns (the library stopped before
    // them, or the engine was re-entered); rare, so copied.
    std::string kept;

    // Copies the unread bytes into kept, unless they already lie there.
    void keepRest() {
        if (!size) {
            kept.clear();
            data = nullptr;
            return;
        }
        const char *begin = kept.data();
        if (data >= begin && data < begin + kept.size()) {
            kept.erase(0, static_cast<size_t>(data - begin));
        } else {
            kept.assign(data, size);
        }
        data = kept.data();
    }

    static BIO_METHOD *method() {
        static BIO_METHOD *const methods = [] {
            BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ssl box input");
            BIO_meth_set_read(m, [](BIO *bio, char *out, int len) -> int {
                auto *in = static_cast<Input *>(BIO_get_data(bio));
                BIO_clear_retry_flags(bio);
                if (!in || !in->size) {
                    BIO_set_retry_read(bio);
                    return -1;
                }
                size_t n = std::min(in->size, static_cast<size_t>(len < 0 ? 0 : len));
                memcpy(out, in->data, n);
                in->data += n;
                in->size -= n;
                return static_cast<int>(n);
            });
            BIO_meth_set_ctrl(m, [](BIO *bio, int cmd, long, void *) -> long {
                auto *in = static_cast<Input *>(BIO_get_data(bio));
                switch (cmd) {
                case BIO_CTRL_PENDING:
                    return in ? static_cast<long>(std::min<size_t>(in->size, LONG_MAX)) : 0;
                case BIO_CTRL_FLUSH:
                    return 1;
                default:
                    return 0;
                }
            });
            BIO_meth_set_create(m, [](BIO *bio) -> int {
                BIO_set_init(bio, 1);
                return 1;
            });
            return m;
        }();
        return methods;
    }
};

SSL_Box::SSL_Box(bool server_mode, bool enable, int buff_size)
    : m_serverMode(server_mode), m_enable(enable), m_buffSize(std::max(buff_size, 2)),
      m_input(std::make_unique<Input>()), m_bufferPool(kKeptBuffers) {
    m_readBio = BIO_new(Input::method());
    if (m_readBio) {
        BIO_set_data(m_readBio, m_input.get());
    }
    if (enable && m_readBio) {
        m_ssl = SSL_Initor::Instance().makeSSL(server_mode);
    }
    if (m_ssl) {
        m_writeBio = BIO_new(BIO_s_mem());
        if (!m_writeBio) {
            m_ssl.reset();
        }
    }
    if (m_ssl) {
        // The connection object owns both BIOs from here on.
        SSL_set_bio(m_ssl.get(), m_readBio, m_writeBio);
        if (server_mode) {
            SSL_set_accept_state(m_ssl.get());
        } else {
            SSL_set_connect_state(m_ssl.get());
        }
        SSL_set_ex_data(m_ssl.get(), engineIndex(), this);
        SSL_set_info_callback(m_ssl.get(), infoCallback);
    } else if (enable) {
        WarnL << "makeSSL failed";
    }
}

SSL_Box::~SSL_Box() {
    if (m_ssl) {
        SSL_set_info_callback(m_ssl.get(), nullptr);
        SSL_set_ex_data(m_ssl.get(), engineIndex(), nullptr);
        m_ssl.reset();
    } else if (m_readBio) {
        BIO_free(m_readBio);
    }
}

bool SSL_Box::emit(const DataCB &cb, const Buffer::Ptr &buf) {
    if (!cb) {
        return true;
    }
    std::weak_ptr<char> alive = m_alive;
    // A copy: the callback may destroy the engine and with it the member.
    DataCB keep = cb;
    keep(buf);
    return !alive.expired();
}

void SSL_Box::onRecv(const Buffer::Ptr &buffer) {
    if (!buffer || !buffer->size()) {
        return;
    }
    if (!m_enable) {
        emit(m_onDec, buffer);
        return;
    }
    if (!m_ssl || m_failed || (SSL_get_shutdown(m_ssl.get()) & SSL_RECEIVED_SHUTDOWN)) {
        return;
    }
    std::weak_ptr<char> alive = m_alive;
    Buffer::Ptr hold = buffer;
    Input &in = *m_input;
    if (in.size) {
        // Unread bytes of an earlier buffer come first.
        in.keepRest();
        in.kept.append(hold->data(), hold->size());
        in.data = in.kept.data();
        in.size = in.kept.size();
    } else {
        in.data = hold->data();
        in.size = hold->size();
    }
    flush();
    if (alive.expired()) {
        return;
    }
    if (m_failed || (SSL_get_shutdown(m_ssl.get()) & SSL_RECEIVED_SHUTDOWN)) {
        in.size = 0;
    }
    in.keepRest();
}

void SSL_Box::onSend(Buffer::Ptr buffer) {
    if (!buffer || !buffer->size()) {
        return;
    }
    if (!m_enable) {
        emit(m_onEnc, buffer);
        return;
    }
    if (!m_ssl || m_failed || (SSL_get_shutdown(m_ssl.get()) & SSL_SENT_SHUTDOWN)) {
        // Nothing goes out after the close notice or a failure.
        return;
    }
    m_bufferSend.push_back(std::move(buffer));
    if (!m_serverMode && !m_sendHandshake) {
        m_sendHandshake = true;
        ERR_clear_error();
        int ret = SSL_do_handshake(m_ssl.get());
        if (ret <= 0 && !checkIoError(ret)) {
            return;
        }
    }
    flush();
}

void SSL_Box::flush() {
    if (!m_ssl) {
        return;
    }
    if (m_isFlush) {
        // Re-entered from a callback: the running flush goes round once more.
        m_flushAgain = true;
        return;
    }
    std::weak_ptr<char> alive = m_alive;
    {
        m_isFlush = true;
        struct Clear {
            SSL_Box *box;
            std::weak_ptr<char> &alive;
            ~Clear() {
                if (!alive.expired()) {
                    box->m_isFlush = false;
                }
            }
        } clear{this, alive};
        do {
            m_flushAgain = false;
            if (!flush_l()) {
                return;
            }
        } while (m_flushAgain);
    }
    // Reported outside the flush, so the owner may call back into the engine.
    if (m_peerClosed && !m_closeReported && !alive.expired()) {
        m_closeReported = true;
        if (m_onClose) {
            auto keep = m_onClose;
            keep();
        }
    }
}

bool SSL_Box::flush_l() {
    if (m_failed) {
        return false;
    }
    if (!m_serverMode && !m_sendHandshake) {
        // A client says nothing before its first send.
        return true;
    }
    if (!drainPlain()) {
        return false;
    }
    if (!SSL_is_init_finished(m_ssl.get()) || m_bufferSend.empty()) {
        return drainCipher();
    }
    if (SSL_get_shutdown(m_ssl.get()) & SSL_SENT_SHUTDOWN) {
        return true;
    }
    return writeQueued();
}

bool SSL_Box::writeQueued() {
    while (!m_bufferSend.empty()) {
        Buffer::Ptr buf = m_bufferSend.front();
        size_t offset = 0;
        while (offset < buf->size()) {
            ERR_clear_error();
            size_t piece = std::min<size_t>(buf->size() - offset, static_cast<size_t>(m_buffSize));
            int n = SSL_write(m_ssl.get(), buf->data() + offset, static_cast<int>(piece));
            if (n <= 0) {
                break;
            }
            offset += static_cast<size_t>(n);
            if (!drainCipher()) {
                return false;
            }
            if (SSL_get_shutdown(m_ssl.get()) & SSL_SENT_SHUTDOWN) {
                // A callback closed the session: nothing more is written.
                return true;
            }
        }
        if (offset < buf->size()) {
            std::string err = errorText();
            ErrorL << "Ssl error on SSL_write: " << err;
            std::weak_ptr<char> alive = m_alive;
            shutdown();
            return alive.expired() ? false : fail(err);
        }
        if (!m_bufferSend.empty() && m_bufferSend.front() == buf) {
            m_bufferSend.pop_front();
        }
    }
    return true;
}

namespace {
// What a read or write result means beyond "not yet" or the close notice.
bool isIoFailure(int sslError) {
    return sslError != SSL_ERROR_NONE && sslError != SSL_ERROR_WANT_READ &&
           sslError != SSL_ERROR_WANT_WRITE && sslError != SSL_ERROR_ZERO_RETURN;
}
} // namespace

bool SSL_Box::drainPlain() {
    const size_t limit = static_cast<size_t>(m_buffSize) - 1;
    while (true) {
        auto buf = m_bufferPool.obtain2();
        buf->setCapacity(static_cast<size_t>(m_buffSize));
        size_t total = 0;
        int n = 0;
        while (total < limit) {
            ERR_clear_error();
            n = SSL_read(m_ssl.get(), buf->data() + total, static_cast<int>(limit - total));
            if (n <= 0) {
                break;
            }
            total += static_cast<size_t>(n);
        }
        // The outcome of the last read is taken now: the owner's callback
        // below may leave errors of its own on this thread's queue.
        int sslError = SSL_ERROR_NONE;
        std::string failure;
        if (n <= 0) {
            sslError = SSL_get_error(m_ssl.get(), n);
            if (isIoFailure(sslError)) {
                failure = errorText();
            }
        }
        if (total) {
            buf->data()[total] = '\0';
            buf->setSize(total);
            if (!emit(m_onDec, buf) || m_failed) {
                return false;
            }
        }
        if (n <= 0) {
            // Data decrypted before a bad record still reached the owner.
            return onIoResult(sslError, failure);
        }
    }
}

bool SSL_Box::drainCipher() {
    // All pending cipher bytes in one read: a partial read of the memory BIO
    // moves the rest to its front.
    size_t pending;
    while ((pending = BIO_ctrl_pending(m_writeBio)) > 0) {
        pending = std::min<size_t>(pending, INT_MAX - 1);
        auto buf = m_bufferPool.obtain2();
        buf->setCapacity(std::max(pending + 1, static_cast<size_t>(m_buffSize)));
        int n = BIO_read(m_writeBio, buf->data(), static_cast<int>(pending));
        if (n <= 0) {
            break;
        }
        buf->data()[n] = '\0';
        buf->setSize(static_cast<size_t>(n));
        if (!emit(m_onEnc, buf)) {
            return false;
        }
    }
    return true;
}

bool SSL_Box::checkIoError(int ret) {
    int sslError = SSL_get_error(m_ssl.get(), ret);
    return onIoResult(sslError, isIoFailure(sslError) ? errorText() : std::string());
}

bool SSL_Box::onIoResult(int sslError, const std::string &failure) {
    switch (sslError) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return true;
    case SSL_ERROR_ZERO_RETURN:
        // The peer's close notice. A peer that waits for ours before it
        // closes the connection would otherwise leave it open for good: ours
        // is queued here and drained by the running flush, which then tells
        // the owner. Later bytes are ignored.
        if (!m_peerClosed) {
            m_peerClosed = true;
            shutdown();
        }
        return true;
    default:
        return fail(failure);
    }
}

std::string SSL_Box::errorText() {
    std::string text = SSLUtil::getLastError();
    long verify = SSL_get_verify_result(m_ssl.get());
    if (verify != X509_V_OK && verify != X509_V_ERR_INVALID_CALL) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
    }
    return text;
}

bool SSL_Box::fail(const std::string &err) {
    if (m_failed) {
        return false;
    }
    m_failed = true;
    m_bufferSend.clear();
    WarnL << "TLS session failed: " << err;
    // The alert that the library queued goes to the peer first.
    if (!drainCipher()) {
        return false;
    }
    if (m_onErr) {
        ErrorCB keep = m_onErr;
        keep(err);
    }
    return false;
}

void SSL_Box::shutdown() {
    if (!m_ssl) {
        return;
    }
    m_bufferSend.clear();
    if (m_failed || (SSL_get_shutdown(m_ssl.get()) & SSL_SENT_SHUTDOWN)) {
        return;
    }
    ERR_clear_error();
    // 0 is the normal first step (our notice is queued, the peer's not yet
    // seen); either way the notice must be flushed to the wire.
    int ret = SSL_shutdown(m_ssl.get());
    if (ret >= 0) {
        flush();
    } else {
        ErrorL << "SSL_shutdown failed: " << SSLUtil::getLastError();
    }
}

bool SSL_Box::setHost(const char *host) {
    if (!m_ssl || !host || !*host) {
        return false;
    }
    SSL *ssl = m_ssl.get();
    if (isIP(host)) {
        // SNI carries host names only; the certificate must name the address.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    }
    // The name check is set first, so a name the library will not send as
    // SNI still cannot match a certificate issued for another host.
    if (!m_serverMode && !SSL_set1_host(ssl, host)) {
        return false;
    }
    return SSL_set_tlsext_host_name(ssl, host) == 1;
}

void SSL_Box::infoCallback(const SSL *ssl, int where, int ret) {
    const char *method = (where & SSL_ST_CONNECT)  ? "SSL_connect"
                         : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                   : "undefined";
    if (where & SSL_CB_HANDSHAKE_DONE) {
        if (SSL_is_init_finished(ssl)) {
            DebugL << "============== Ssl handshake done. " << ret;
            if (!SSL_get_ex_data(ssl, engineIndex())) {
                WarnL << "SSL_Box is nullptr in ssl_info_callback";
            }
        } else {
            ErrorL << "Ssl error on str : " << method << " " << peekLastError();
        }
    } else if (where & SSL_CB_ALERT) {
        DebugL << "Ssl error on str : " << ((where & SSL_CB_READ) ? "read" : "write") << " "
               << SSL_alert_type_string_long(ret) << "," << SSL_alert_desc_string_long(ret);
    } else if ((where & SSL_CB_EXIT) && ret == 0) {
        ErrorL << "Ssl error on str : " << method << " " << peekLastError();
    }
}

} // namespace toolkit
