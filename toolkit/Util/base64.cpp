/*
 * Converts raw bytes to Base64 text and back, three bytes to four characters. The encoder indexes
 * one alphabet by 6-bit value, and the decoder reads the inverse table built from that alphabet at
 * compile time. Neither direction keeps state between calls.
 */
#include "Util/base64.h"

#include <array>
#include <cstdint>

namespace toolkit {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks a byte outside the alphabet ("=" included) in the decoding table.
constexpr uint8_t kNotBase64 = 64;

// Bytes outside the alphabet keep the value 64, which cannot collide with a real one, 0 to 63.
constexpr std::array<uint8_t, 256> decodingTable() {
    std::array<uint8_t, 256> table{};
    table.fill(kNotBase64);
    for (uint8_t i = 0; i < 64; ++i) {
        table[static_cast<uint8_t>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kDecoding = decodingTable();

} // namespace

std::string encodeBase64(const std::string &text) {
    size_t n = text.size();
    if (n == 0 || n >= 0x3FFFFFFF) {
        return "";
    }
    std::string out;
    // Rounds up to whole groups: 4 bytes get (4 + 2) / 3 * 4 = 8 characters, exactly what the loop
    // and the tail write.
    out.resize((n + 2) / 3 * 4);
    auto in = reinterpret_cast<const uint8_t *>(text.data());
    char *p = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kAlphabet[(v >> 6) & 0x3F];
        *p++ = kAlphabet[v & 0x3F];
    }
    if (i < n) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < n) {
            v |= uint32_t(in[i + 1]) << 8;
        }
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = i + 1 < n ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *p++ = '=';
    }
    return out;
}

std::string decodeBase64Prefix(const std::string &text) {
    // Room for every whole group and the two bytes a last partial one adds.
    std::string out(text.size() / 4 * 3 + 2, '\0');
    char *p = out.data();
    uint32_t group = 0;
    int count = 0;
    for (char ch : text) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        uint8_t value = kDecoding[static_cast<uint8_t>(ch)];
        if (value == kNotBase64) {
            break;
        }
        group = (group << 6) | value;
        if (++count == 4) {
            *p++ = static_cast<char>(group >> 16);
            *p++ = static_cast<char>(group >> 8);
            *p++ = static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    // Two characters hold 12 bits, one byte and 4 spare bits; three hold 18, two bytes and 2
    // spare. "TWE" gives 79236: shifted by 10 it is 77 (M), by 2 its low byte is 97 (a).
    if (count == 2) {
        *p++ = static_cast<char>(group >> 4);
    } else if (count == 3) {
        *p++ = static_cast<char>(group >> 10);
        *p++ = static_cast<char>(group >> 2);
    }
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
}

} // namespace toolkit
