// Readers of the NIST CAVP response files and the PKCS#1 v1.5 vectors of
// Debian's python3-cryptography-vectors.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace cryptovectors {

// Turns line-based text files into in-memory test cases. haveVectors comes first in a test,
// because the readers return an empty list for an absent file without complaint. readRsp leaves
// field values as text for the test to decode with unhex, while readPkcs1v15 decodes them while
// reading. Both readers carry state from line to line, the headers in force or the value being
// filled, so the order of lines decides where data ends up.
inline std::string vectorsDir() {
    return "/usr/lib/python3/dist-packages/cryptography_vectors";
}

// Fails the test with an install hint when the vector file is absent.
inline bool haveVectors(const std::string &relative) {
    std::ifstream in(vectorsDir() + "/" + relative);
    if (!in) {
        // Records the failure without leaving the test; the caller's ASSERT_TRUE on the returned
        // false does that.
        ADD_FAILURE() << vectorsDir() << "/" << relative << " missing: install python3-cryptography-vectors";
        return false;
    }
    return true;
}

// Pairs hex digits of either case and skips other characters, so blanks do not matter: "4a 6B"
// gives the bytes 0x4a and 0x6b. A last digit without a partner is dropped.
inline std::string unhex(const std::string &text) {
    std::string out;
    // The first digit of a pair while it waits for the second. -1 means none, as 0 is a valid
    // digit.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::vector<uint8_t> bytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// One case of a .rsp file: its "Name = value" fields (values as written), the
// [section] headers in force ("IVlen" -> "96", "ENCRYPT" -> ""), and whether
// it is marked FAIL.
struct RspCase {
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> section;
    bool fail = false;
    // Returns an empty string for a missing field. Being const, unlike the map's own operator, it
    // works on the const cases the tests loop over and adds no entry.
    std::string operator[](const std::string &key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

// A case begins at a field named first ("Count", "COUNT", "Len").
inline std::vector<RspCase> readRsp(const std::string &relative, const std::string &first) {
    std::vector<RspCase> cases;
    std::map<std::string, std::string> section;
    std::ifstream in(vectorsDir() + "/" + relative);
    auto trim = [](std::string s) {
        // The cast keeps bytes above 0x7f from reaching isspace as negative values, which is
        // undefined.
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
            s.pop_back();
        }
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        return s.substr(i);
    };
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            std::string inner = line.substr(1, line.size() - 2);
            auto eq = inner.find('=');
            if (eq == std::string::npos) {
                // A bare header such as [ENCRYPT] starts afresh, while a header with a value
                // replaces just its own entry: after [Taglen = 128] the IVlen read before still
                // holds.
                section.clear();
                section[trim(inner)] = "";
            } else {
                section[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
            }
            continue;
        }
        if (line == "FAIL") {
            // The mark follows the fields of its case, so it belongs to the one begun last.
            if (!cases.empty()) {
                cases.back().fail = true;
            }
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == first) {
            cases.emplace_back();
            // A copy, so that later headers leave the cases already read unchanged.
            cases.back().section = section;
        }
        // Fields standing before the first case have no owner and are dropped.
        if (!cases.empty()) {
            cases.back().fields[key] = value;
        }
    }
    return cases;
}

// Both members hold decoded bytes, not hex text.
struct Pkcs1Message {
    std::string message;
    std::string encryption;
};

struct Pkcs1Key {
    // Private key parts: "Modulus", "Public exponent", "Exponent", "Prime 1",
    // "Prime 2", "Prime exponent 1", "Prime exponent 2", "Coefficient".
    std::map<std::string, std::string> parts;
    std::vector<Pkcs1Message> messages;
};

// Reads labelled hex blocks: a label line selects the string to fill, and the lines after it are
// decoded into that string until a blank line or another label.
inline std::vector<Pkcs1Key> readPkcs1v15(const std::string &relative) {
    std::vector<Pkcs1Key> keys;
    std::ifstream in(vectorsDir() + "/" + relative);
    bool privatePart = false;
    // Points into the vectors or the map below, or is null while lines are to be ignored. Growing
    // a vector can move its elements, so it is set anew after each emplace_back.
    std::string *target = nullptr;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        if (line.rfind("# Example ", 0) == 0) {
            keys.emplace_back();
            privatePart = false;
            target = nullptr;
        } else if (line == "# Private key") {
            privatePart = true;
        } else if (line.rfind("# ", 0) == 0 && line.back() == ':' && !keys.empty()) {
            // Cuts the leading "# " and the final colon: "# Modulus:" has 10 characters, of which
            // 7 remain.
            std::string label = line.substr(2, line.size() - 3);
            auto &key = keys.back();
            target = nullptr;
            if (label == "Message") {
                key.messages.emplace_back();
                target = &key.messages.back().message;
            } else if (label == "Encryption" && !key.messages.empty()) {
                // The label appears after its message, so it completes the latest entry.
                target = &key.messages.back().encryption;
            } else if (privatePart && key.messages.empty() && label != "Seed") {
                target = &key.parts[label];
            }
        } else if (line.empty()) {
            target = nullptr;
        } else if (target && line[0] != '#') {
            *target += unhex(line);
        }
    }
    return keys;
}

} // namespace cryptovectors
