// Case-insensitive multimap of strings: header fields and URL arguments.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace p2sp {

// Orders keys as NUL-terminated byte strings with only A-Z folded to a-z, so
// keys that differ in the case of ASCII letters are equal.
struct StrCaseCompare {
    // Transparent, so lookups by a C string build no temporary string.
    using is_transparent = void;

    bool operator()(const std::string &a, const std::string &b) const noexcept {
        return compare(a.c_str(), b.c_str()) < 0;
    }
    bool operator()(const std::string &a, const char *b) const noexcept { return compare(a.c_str(), b) < 0; }
    bool operator()(const char *a, const std::string &b) const noexcept { return compare(a, b.c_str()) < 0; }
    static int compare(const char *a, const char *b) noexcept {
        for (;; ++a, ++b) {
            unsigned char ca = fold(static_cast<unsigned char>(*a));
            unsigned char cb = fold(static_cast<unsigned char>(*b));
            if (ca != cb || ca == 0) {
                return static_cast<int>(ca) - static_cast<int>(cb);
            }
        }
    }
    static unsigned char fold(unsigned char c) noexcept {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
    }
};

// An ordered multimap under StrCaseCompare. Equal keys keep the order in
// which they were added (a new entry goes after all equal ones).
class StrCaseMap : public std::multimap<std::string, std::string, StrCaseCompare> {
public:
    using Super = std::multimap<std::string, std::string, StrCaseCompare>;
    using Super::Super;

    // The value of the first entry with an equal key; adds the key with an
    // empty value when there is none.
    std::string &operator[](const std::string &key) {
        auto it = lower_bound(key);
        if (it == end() || StrCaseCompare::compare(it->first.c_str(), key.c_str()) != 0) {
            it = Super::emplace_hint(it, key, std::string());
        }
        return it->second;
    }

    // Adds the pair only when no entry with an equal key exists.
    template <typename K, typename V> void emplace(K &&key, V &&val) {
        std::string k(std::forward<K>(key));
        auto it = lower_bound(k);
        if (it != end() && StrCaseCompare::compare(it->first.c_str(), k.c_str()) == 0) {
            return;
        }
        Super::emplace_hint(it, std::move(k), std::string(std::forward<V>(val)));
    }

    // Always adds the pair, after the entries with an equal key.
    template <typename K, typename V> void emplace_force(K &&key, V &&val) {
        Super::emplace(std::string(std::forward<K>(key)), std::string(std::forward<V>(val)));
    }
};

} // namespace p2sp
