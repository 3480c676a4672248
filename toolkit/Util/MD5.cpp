#include "Util/MD5.h"

#include <openssl/md5.h>

#include <cstdio>

namespace toolkit {

MD5::MD5(const std::string &text) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    // The library counts the length in 64 bits, so large inputs hash correctly.
    MD5_Update(&ctx, text.data(), text.size());
    MD5_Final(m_digest, &ctx);
    m_finalized = true;
}

std::string MD5::hexdigest() const {
    if (!m_finalized) {
        return "";
    }
    char buf[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(buf + i * 2, 3, "%02x", m_digest[i]);
    }
    return std::string(buf, 32);
}

} // namespace toolkit
