// AES-128-ECB with PKCS#7 padding (for the peer keys the cloud hands out) and
// SHA-256 as lowercase hex. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

namespace ZVN {

class AESCoder {
public:
    // Under the first 16 bytes of key; empty when the key is shorter than 16
    // bytes or a step fails. Nothing is logged: callers log.
    static std::string EcbEncrypt(const std::string &data, const std::string &key);
    // Padding removed; empty on failure (bad key, bad padding, partial block).
    static std::string EcbDecrypt(const std::string &data, const std::string &key);
    // As EcbDecrypt, but a failure is no value, so an empty plain text is told
    // apart from it.
    static std::optional<std::string> EcbOpen(const std::string &data, const std::string &key);
    // 64 lowercase hex digits.
    static std::string Sha256(std::string text);
};

} // namespace ZVN
