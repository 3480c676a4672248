// Random version-4 UUID texts (RFC 4122): message ids and anti-replay nonces
// of the gateway clients and the signalling messages. Drawn from the TLS
// library's secure generator; any thread.
#pragma once

#include <string>

namespace p2sp {

// 36 characters: lower-case hexadecimal digits in groups of 8, 4, 4, 4 and
// 12 joined by "-"; the third group starts with 4, the fourth with one of
// 8, 9, a, b.
std::string generateUUIDv4();

} // namespace p2sp
