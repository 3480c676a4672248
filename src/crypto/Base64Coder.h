// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for bytes
// that travel in JSON and headers. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZVN {

class Base64Coder {
public:
    static std::string encode(const std::string &bytes);
    static std::string encode(const std::vector<uint8_t> &bytes);
    static std::string encode(const uint8_t *data, size_t length);
    // Never fails: decoding stops at the first "=" or the first character
    // outside the alphabet, and yields what was decoded before it; a single
    // leftover character adds nothing.
    static std::vector<uint8_t> decode(const std::string &text);
};

} // namespace ZVN
