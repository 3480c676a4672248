#include "Util/base64.h"

#include <cstdint>

namespace toolkit {

std::string encodeBase64(const std::string &text) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = text.size();
    if (n == 0 || n >= 0x3FFFFFFF) {
        return "";
    }
    std::string out;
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

} // namespace toolkit
