/*
 * Turns PEM, DER and PKCS#12 input into shared pointers that free the library objects, and builds
 * TLS contexts and connections from them. The loaders open a BIO over a file or memory and try one
 * format after another, rewinding in between. Their results feed makeSSLContext, whose context
 * feeds makeSSL. The only state shared between calls is the library's per-thread error queue, so
 * the reason for a failed load has to be read on the same thread before the next load clears it.
 */
#include "Util/SSLUtil.h"

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs8.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Util/SpdLogStream.h"

namespace toolkit {

namespace {

struct BioCloser {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioCloser>;

struct P12Closer {
    void operator()(PKCS12 *p12) const { PKCS12_free(p12); }
};
using P12Ptr = std::unique_ptr<PKCS12, P12Closer>;

std::shared_ptr<X509> wrapX509(X509 *x) {
    return std::shared_ptr<X509>(x, [](X509 *p) { X509_free(p); });
}

std::shared_ptr<EVP_PKEY> wrapKey(EVP_PKEY *k) {
    return std::shared_ptr<EVP_PKEY>(k, [](EVP_PKEY *p) { EVP_PKEY_free(p); });
}

// Copies the password into the library's buffer; never prompts.
int passwordCallback(char *buf, int size, int /*rwflag*/, void *userdata) {
    const auto *passwd = static_cast<const std::string *>(userdata);
    if (!passwd || size <= 0) {
        return 0;
    }
    // A password longer than the buffer is cut to fit: 8 characters with a size of 1024 give 8,
    // 2000 give 1024. The result is a length, so no terminator is written.
    int n = static_cast<int>(std::min<size_t>(passwd->size(), static_cast<size_t>(size)));
    memcpy(buf, passwd->data(), n);
    return n;
}

BioPtr openSource(const std::string &file_path_or_data, bool is_file) {
    // Errors left by earlier calls would otherwise be reported as this one's.
    ERR_clear_error();
    // The memory BIO reads the string in place without copying it, so the string must outlive the
    // BIO. Both loaders keep the BIO local and the string is their own parameter.
    BIO *bio = is_file
                   ? BIO_new_file(file_path_or_data.c_str(), "r")
                   : BIO_new_mem_buf(file_path_or_data.data(), static_cast<int>(file_path_or_data.size()));
    if (!bio) {
        WarnL << (is_file ? "BIO_new_file" : "BIO_new_mem_buf") << " failed: " << SSLUtil::getLastError();
    }
    return BioPtr(bio);
}

// Certificates of one PKCS#12 bag, leaf first. Only a successful parse counts.
bool readPkcs12(BIO *bio, const std::string &passwd, std::vector<std::shared_ptr<X509>> *cers,
                std::shared_ptr<EVP_PKEY> *key) {
    P12Ptr p12(d2i_PKCS12_bio(bio, nullptr));
    if (!p12) {
        return false;
    }
    EVP_PKEY *pkey = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *extra = nullptr;
    if (!PKCS12_parse(p12.get(), passwd.c_str(), &pkey, &cert, &extra)) {
        return false;
    }
    // From here the holders own the key and the leaf certificate, so whichever one the caller did
    // not ask for is freed on return.
    auto keyHolder = wrapKey(pkey);
    auto certHolder = wrapX509(cert);
    if (cers) {
        if (cert) {
            cers->push_back(certHolder);
        }
        for (size_t i = 0; extra && i < sk_X509_num(extra); ++i) {
            X509 *x = sk_X509_value(extra, i);
            // The stack's own references are dropped by sk_X509_pop_free below, so each
            // certificate handed out needs one more.
            X509_up_ref(x);
            cers->push_back(wrapX509(x));
        }
    }
    sk_X509_pop_free(extra, X509_free);
    // A bag without a key still counts as success and gives a null key, which is why
    // loadPrivateKey tests both the result and the key.
    if (key) {
        *key = pkey ? keyHolder : nullptr;
    }
    return true;
}

} // namespace

std::string SSLUtil::getLastError() {
    unsigned long err = ERR_get_error();
    if (err == 0) {
        return "No error";
    }
    char buf[256] = {0};
    ERR_error_string_n(err, buf, sizeof(buf));
    return buf;
}

std::string SSLUtil::getServerName(X509 *cer) {
    if (!cer) {
        return "";
    }
    X509_NAME *name = X509_get_subject_name(cer);
    if (!name) {
        return "";
    }
    char buf[256] = {0};
    // A negative length means that the subject has no common name, which is reported as an empty
    // string.
    if (X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof(buf)) < 0) {
        ERR_clear_error();
        return "";
    }
    return buf;
}

std::vector<std::shared_ptr<X509>> SSLUtil::loadPublicKey(const std::string &file_path_or_data,
                                                          const std::string &passwd, bool is_file) {
    std::vector<std::shared_ptr<X509>> ret;
    BioPtr bio = openSource(file_path_or_data, is_file);
    if (!bio) {
        return ret;
    }
    // The const_cast only satisfies the void pointer parameter; passwordCallback reads the string
    // and never changes it.
    auto readPem = [&]() -> X509 * {
        return PEM_read_bio_X509(bio.get(), nullptr, passwordCallback, const_cast<std::string *>(&passwd));
    };
    auto readDer = [&]() -> X509 * { return d2i_X509_bio(bio.get(), nullptr); };

    // The first format that yields a certificate is kept to the end. A PEM source with a leaf and
    // two intermediates gives one certificate here and two in the loop, and the fourth read
    // returns null and stops it.
    if (X509 *first = readPem()) {
        ret.push_back(wrapX509(first));
        while (X509 *x = readPem()) {
            ret.push_back(wrapX509(x));
        }
    } else {
        // The failed PEM attempt has consumed input, so the next format must start from the
        // beginning again.
        BIO_reset(bio.get());
        if (X509 *firstDer = readDer()) {
            ret.push_back(wrapX509(firstDer));
            while (X509 *x = readDer()) {
                ret.push_back(wrapX509(x));
            }
        } else {
            BIO_reset(bio.get());
            // The result is not needed: on failure the list stays empty and the queued errors
            // remain for the caller to read.
            readPkcs12(bio.get(), passwd, &ret, nullptr);
        }
    }
    if (!ret.empty()) {
        // The read that ended the loop queued an error that means "no more".
        ERR_clear_error();
    }
    return ret;
}

std::shared_ptr<EVP_PKEY> SSLUtil::loadPrivateKey(const std::string &file_path_or_data,
                                                  const std::string &passwd, bool is_file) {
    BioPtr bio = openSource(file_path_or_data, is_file);
    if (!bio) {
        return nullptr;
    }
    // The PEM reader skips blocks of other types, so a source holding both certificates and a key
    // works.
    EVP_PKEY *pkey =
        PEM_read_bio_PrivateKey(bio.get(), nullptr, passwordCallback, const_cast<std::string *>(&passwd));
    if (pkey) {
        return wrapKey(pkey);
    }
    BIO_reset(bio.get());
    std::shared_ptr<EVP_PKEY> key;
    if (readPkcs12(bio.get(), passwd, nullptr, &key) && key) {
        // Removes the error queued by the failed PEM attempt, since the load has succeeded after
        // all.
        ERR_clear_error();
        return key;
    }
    return nullptr;
}

std::shared_ptr<SSL_CTX> SSLUtil::makeSSLContext(const std::vector<std::shared_ptr<X509>> &cers,
                                                 const std::shared_ptr<EVP_PKEY> &key, bool server_mode,
                                                 bool check_key) {
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(server_mode ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        WarnL << "SSL_CTX_new " << (server_mode ? "SSLv23_server_method" : "SSLv23_client_method")
              << " failed: " << getLastError();
        return nullptr;
    }
    // Owns the context from here on, so the early returns below free it.
    std::shared_ptr<SSL_CTX> ret(ctx, [](SSL_CTX *p) { SSL_CTX_free(p); });
    for (size_t i = 0; i < cers.size(); ++i) {
        if (!cers[i]) {
            continue;
        }
        // The position decides the role: index 0 is the context's own certificate and later ones
        // go to the chain, even when entry 0 is null and was skipped. Certificate failures are
        // only logged, while key failures below return null.
        if (i == 0) {
            if (!SSL_CTX_use_certificate(ctx, cers[i].get())) {
                WarnL << "SSL_CTX_use_certificate failed: " << getLastError();
            }
        } else {
            // The chain call takes over the pointer it is given, so it gets a duplicate and the
            // caller's shared pointer keeps its own object. On failure ownership stays here, hence
            // the free, which accepts null.
            X509 *copy = X509_dup(cers[i].get());
            if (!copy || !SSL_CTX_add_extra_chain_cert(ctx, copy)) {
                X509_free(copy);
                WarnL << "SSL_CTX_add_extra_chain_cert failed: " << getLastError();
            }
        }
    }
    if (key && !SSL_CTX_use_PrivateKey(ctx, key.get())) {
        WarnL << "SSL_CTX_use_PrivateKey failed: " << getLastError();
        return nullptr;
    }
    // With check_key set and no key given, this check fails, so that flag demands both a
    // certificate and a key.
    if ((key || check_key) && !SSL_CTX_check_private_key(ctx)) {
        WarnL << "SSL_CTX_check_private_key failed: " << getLastError();
        return nullptr;
    }
    return ret;
}

std::shared_ptr<SSL> SSLUtil::makeSSL(SSL_CTX *ctx) {
    if (!ctx) {
        return nullptr;
    }
    SSL *ssl = SSL_new(ctx);
    if (!ssl) {
        return nullptr;
    }
    // The connection holds its own reference to the context, so the caller may release the context
    // first.
    return std::shared_ptr<SSL>(ssl, [](SSL *p) { SSL_free(p); });
}

bool SSLUtil::loadDefaultCAs(SSL_CTX *ctx) {
    if (!ctx) {
        return false;
    }
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        WarnL << "SSL_CTX_set_default_verify_paths failed: " << getLastError();
        return false;
    }
    return true;
}

bool SSLUtil::trustCertificate(SSL_CTX *ctx, X509 *cer) {
    // The store belongs to the context and must not be freed here. It takes its own reference to
    // an added certificate, so the caller keeps ownership of cer.
    X509_STORE *store = ctx ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (!store || !cer) {
        return false;
    }
    if (X509_STORE_add_cert(store, cer) != 1) {
        WarnL << "X509_STORE_add_cert failed: " << getLastError();
        return false;
    }
    return true;
}

} // namespace toolkit
