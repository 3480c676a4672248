/*
 * Computes SHA-1 with the crypto library, whose context stays hidden in State so that users of the
 * class need no library header.
 */
#include "Util/SHA1.h"

#include <openssl/sha.h>

namespace toolkit {

struct SHA1::State {
    SHA_CTX ctx;
};

SHA1::SHA1() : m_state(new State) {
    SHA1_Init(&m_state->ctx);
}

SHA1::~SHA1() = default;

void SHA1::update(const std::string &text) {
    SHA1_Update(&m_state->ctx, text.data(), text.size());
}

std::string SHA1::final_bin() {
    std::string digest(SHA_DIGEST_LENGTH, '\0');
    SHA1_Final(reinterpret_cast<uint8_t *>(digest.data()), &m_state->ctx);
    // A finished context cannot take more data until initialised again.
    SHA1_Init(&m_state->ctx);
    return digest;
}

std::string SHA1::encode_bin(const std::string &text) {
    SHA1 sha;
    sha.update(text);
    return sha.final_bin();
}

} // namespace toolkit
