#pragma once

#include <string>

namespace toolkit {

// Standard Base64 (RFC 4648): '=' padding, no line breaks. Inputs of
// 0x3FFFFFFF bytes or more are refused with the empty text.
std::string encodeBase64(const std::string &text);

// Standard Base64 decoding that never fails: it stops at the first "=" or the
// first character outside the alphabet and yields the bytes decoded before
// it; a single leftover character adds nothing.
std::string decodeBase64Prefix(const std::string &text);

} // namespace toolkit
