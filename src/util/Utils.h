// Free helpers shared by the SDK's parts: version and path texts, splitting,
// random texts, the machine's IPv4 addresses and a file writer that never
// replaces a file. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ZVN {

// path without a leading "file://" (nothing else is decoded).
std::string stripFileUri(const std::string &path);

// "V<a>.<b>.<c>" with one or two digits each, optionally followed by "-..."
// -> a * 10000 + b * 100 + c; -1 for any other form.
int versionToInt(const std::string &version);

// The pieces between delimiters, as a line reader sees lines: no piece for an
// empty text, no empty piece after a final delimiter.
std::vector<std::string> split_by_delimiter(const std::string &text, char delimiter);

// length characters of [a-zA-Z0-9], "-" and eight decimal digits, from the
// TLS library's secure generator.
std::string generateRandomString(size_t length);

// The machine's IPv4 addresses in dotted form, in the system's interface
// order; empty when they cannot be read.
std::vector<std::string> getIPAddresses();

// Creates path with text; false (logged) when something already exists at
// path, even a dangling link, or it cannot be created or written.
bool writeFile(const std::string &path, const std::string &text);

} // namespace ZVN
