// JSON reading and writing as the SDK's own texts use them.
#pragma once

#include <string>

#include <json/json.h>

namespace ZVN {

// Reads text (comments allowed) into root. False, with root null, for text
// that is not JSON or nests too deeply; never throws.
bool parseJsonText(const std::string &text, Json::Value &root);

// The compact form: no white space, members in ascending byte order of their
// keys, non-ASCII characters as \u escapes, a line feed after the value.
std::string toCompactJson(const Json::Value &value);

} // namespace ZVN
