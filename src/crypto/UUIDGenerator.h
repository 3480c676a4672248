// Random ids: 32 lowercase hex digits (16 random bytes, no version or variant
// digits, no dashes). Drawn from the TLS library's secure generator, which
// any thread may use at once.
#pragma once

#include <string>

class UUIDGenerator {
public:
    static std::string generate();
};
