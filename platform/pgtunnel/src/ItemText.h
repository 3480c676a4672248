// The library's item texts: "(Key){value}" items, where a value is plain text
// or a sequence of further items. Blanks (spaces, tabs, line breaks) may stand
// between items; a plain value is kept exactly as written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pgtunnel {

struct Item {
    std::string key;
    std::string value; // plain values only
    std::vector<Item> children;
    bool group = false;
};

class ItemText {
public:
    // The items of text; nothing for a text that is not a sequence of items
    // (unbalanced or stray brackets, an empty key, nesting deeper than 16).
    static std::optional<std::vector<Item>> parse(const std::string &text);

    // The plain value at a "/"-separated key path, or nothing.
    static std::optional<std::string> find(const std::vector<Item> &items, const std::string &path);
};

} // namespace pgtunnel
