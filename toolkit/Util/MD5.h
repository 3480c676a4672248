#pragma once

#include <cstdint>
#include <string>

namespace toolkit {

// MD5 digest (RFC 1321) of a text, computed at construction. Any length,
// also beyond 4 GiB.
class MD5 {
public:
    explicit MD5(const std::string &text);

    // 32 lower-case hexadecimal digits; empty when not finalised.
    std::string hexdigest() const;

private:
    bool m_finalized = false;
    uint8_t m_digest[16] = {};
};

} // namespace toolkit
