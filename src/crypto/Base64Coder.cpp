/*
 * Converts between raw bytes and Base64 text using the toolkit's functions, with the encoding
 * overloads all passing through the string one.
 */
#include "crypto/Base64Coder.h"

#include "Util/base64.h"

namespace ZVN {

std::string Base64Coder::encode(const std::string &bytes) {
    return toolkit::encodeBase64(bytes);
}

std::string Base64Coder::encode(const std::vector<uint8_t> &bytes) {
    return encode(std::string(bytes.begin(), bytes.end()));
}

std::string Base64Coder::encode(const uint8_t *data, size_t length) {
    // Built with an explicit length, so zero bytes inside the data are kept.
    return encode(std::string(reinterpret_cast<const char *>(data), length));
}

std::vector<uint8_t> Base64Coder::decode(const std::string &text) {
    std::string bytes = toolkit::decodeBase64Prefix(text);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

} // namespace ZVN
