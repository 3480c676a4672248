#include "crypto/Base64Coder.h"

#include "Util/base64.h"

namespace ZVN {

const std::string Base64Coder::base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool Base64Coder::is_base64(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string Base64Coder::encode(const std::string &bytes) {
    return toolkit::encodeBase64(bytes);
}

std::string Base64Coder::encode(const std::vector<uint8_t> &bytes) {
    return encode(std::string(bytes.begin(), bytes.end()));
}

std::string Base64Coder::encode(const uint8_t *data, size_t length) {
    return encode(std::string(reinterpret_cast<const char *>(data), length));
}

std::vector<uint8_t> Base64Coder::decode(const std::string &text) {
    auto value = [](uint8_t c) -> uint32_t {
        if (c >= 'A' && c <= 'Z') {
            return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            return c - '0' + 52;
        }
        return c == '+' ? 62 : 63;
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (char ch : text) {
        auto c = static_cast<uint8_t>(ch);
        if (c == '=' || !is_base64(c)) {
            break;
        }
        group = (group << 6) | value(c);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out.push_back(static_cast<uint8_t>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    }
    return out;
}

} // namespace ZVN
