#pragma once

#include <string>

namespace toolkit {

// Standard Base64 (RFC 4648): '=' padding, no line breaks. Inputs of
// 0x3FFFFFFF bytes or more are refused with the empty text.
std::string encodeBase64(const std::string &text);

} // namespace toolkit
