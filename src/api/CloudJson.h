// JSON as the cloud service writes and reads it: compact bodies with sorted
// keys and a final line feed, and readers that never throw and keep the
// caller's value when a member is absent or of another type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace ZVN {

// Parses text (comments allowed) into out; false for text that is not JSON,
// nests too deeply or anything else the reader throws on.
bool parseCloudJson(const std::string &text, Json::Value &out);

// Compact form: no white space, keys in ascending byte order, final "\n".
std::string writeCloudJson(const Json::Value &value);

// The member key of object, or null (also when object is not an object).
const Json::Value *findMember(const Json::Value &object, const char *key);

// The member key of object as a 32-bit integer: a JSON number within the
// range, its fraction cut. True when it was one; value stays otherwise.
bool readInt(const Json::Value &object, const char *key, int32_t &value);
// The member as text: a string, or a number as its text.
bool readText(const Json::Value &object, const char *key, std::string &value);
// The member as a number (integer or not).
bool readDouble(const Json::Value &object, const char *key, double &value);
// When the member is an array: its elements that are texts (strings or
// numbers), in order. Other elements are skipped.
bool readTextList(const Json::Value &object, const char *key, std::vector<std::string> &values);

// True for labels of letters, digits, "-" and "_" joined by dots, optionally
// followed by ":" and a port from 1 to 65535 when withPort is set.
bool isUrlHost(const std::string &host, bool withPort);

// Percent-encodes everything but letters, digits and "-._~".
std::string percentEncode(const std::string &text);

} // namespace ZVN
