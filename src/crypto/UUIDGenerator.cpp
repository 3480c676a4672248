/*
 * Draws 16 random bytes and writes each as two hex digits, high half first, so 0x3f becomes "3f".
 */
#include "crypto/UUIDGenerator.h"

#include <cstdint>

#include <openssl/rand.h>

std::string UUIDGenerator::generate() {
    uint8_t bytes[16];
    RAND_bytes(bytes, sizeof(bytes)); // BoringSSL aborts rather than fail
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}
