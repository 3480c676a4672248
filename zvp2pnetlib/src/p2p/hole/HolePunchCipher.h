// The encrypted form of a hole-punch message: the prefix 02 12 79 E1, then
// a fresh 12-byte nonce, the AES-256-GCM ciphertext of the whole plain
// message (no additional data) and the 16-byte tag; 32 bytes longer than the
// plain message. The key is the attempt's 32-byte session key.
//
// Stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace p2sp {

constexpr size_t kHolePunchSealOverhead = 4 + 12 + 16;

// The sealed datagram; empty when the key is not 32 bytes long.
std::string sealHolePunch(const std::string &key, const uint8_t *plain, size_t len);
// The plain message; nothing when the prefix, the length or the tag is wrong.
std::optional<std::string> openHolePunch(const std::string &key, const uint8_t *data, size_t len);

} // namespace p2sp
