/*
 * Turns 16 random bytes into UUID text, with six bits fixed and 122 left random.
 */
#include "p2p/UUIDv4.h"

#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

namespace p2sp {

std::string generateUUIDv4() {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        // BoringSSL's generator aborts rather than fail; this is only a guard.
        throw std::runtime_error("random generator failure");
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    // Forces the top two bits to 10: 0xff becomes 0xbf, 0x00 becomes 0x80.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes precede these bytes; 32 digits plus 4 dashes fill the reserved 36.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

} // namespace p2sp
