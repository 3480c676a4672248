/*
 * Reads a nested "(Key){value}" text by recursive descent into a tree of items and looks up plain
 * values in that tree by path. The parser and its callers share one read position that only moves
 * forward, and each nesting level is one recursive call that stops on the closing brace its caller
 * then consumes. A text is accepted whole or not at all, so lookups work on a complete tree.
 */
#include "ItemText.h"

namespace pgtunnel {

namespace {

constexpr int kMaxDepth = 16;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isBracket(char c) {
    return c == '(' || c == ')' || c == '{' || c == '}';
}

void skipBlanks(const std::string &text, size_t &pos) {
    while (pos < text.size() && isBlank(text[pos])) {
        ++pos;
    }
}

// Items up to the end of text (depth 0) or up to the "}" that closes the
// enclosing group, which is left unread.
bool parseItems(const std::string &text, size_t &pos, int depth, std::vector<Item> &out) {
    // The top level is depth 0, so items at depth 16 are still read and a group that would open
    // depth 17 fails the whole text. This bounds the recursion on hostile nesting.
    if (depth > kMaxDepth) {
        return false;
    }
    for (;;) {
        skipBlanks(text, pos);
        // Running out of text is a proper end only at the top; inside a group it means the "}" is
        // absent. A "}" is judged the other way round.
        if (pos == text.size()) {
            return depth == 0;
        }
        if (text[pos] == '}') {
            return depth > 0;
        }
        if (text[pos] != '(') {
            return false;
        }
        const size_t keyEnd = text.find(')', ++pos);
        if (keyEnd == std::string::npos || keyEnd == pos) {
            return false;
        }
        Item item;
        item.key = text.substr(pos, keyEnd - pos);
        for (char c : item.key) {
            if (isBracket(c)) {
                return false;
            }
        }
        pos = keyEnd + 1;
        // No blank may stand between ")" and "{", unlike between items.
        if (pos == text.size() || text[pos] != '{') {
            return false;
        }
        ++pos;
        // Looks ahead without moving pos, so a plain value keeps its leading blanks: "{ a}" gives
        // " a", while "{ (B){1}}" is read as a group. "{}" is a plain, empty value.
        size_t look = pos;
        skipBlanks(text, look);
        if (look < text.size() && text[look] == '(') {
            item.group = true;
            pos = look;
            if (!parseItems(text, pos, depth + 1, item.children)) {
                return false;
            }
        } else {
            const size_t valueEnd = text.find('}', pos);
            if (valueEnd == std::string::npos) {
                return false;
            }
            item.value = text.substr(pos, valueEnd - pos);
            // The value ends at the first "}", so text mixed with items, such as "{x(B){1}}",
            // yields "x(B){1" here and is refused for its brackets.
            for (char c : item.value) {
                if (isBracket(c)) {
                    return false;
                }
            }
            pos = valueEnd;
        }
        // pos is at the item's closing "}".
        if (pos == text.size() || text[pos] != '}') {
            return false;
        }
        ++pos;
        out.push_back(std::move(item));
    }
}

} // namespace

std::optional<std::vector<Item>> ItemText::parse(const std::string &text) {
    std::vector<Item> items;
    size_t pos = 0;
    if (!parseItems(text, pos, 0, items)) {
        return std::nullopt;
    }
    return items;
}

std::optional<std::string> ItemText::find(const std::vector<Item> &items, const std::string &path) {
    const std::vector<Item> *level = &items;
    size_t begin = 0;
    for (;;) {
        const size_t end = path.find('/', begin);
        const std::string key =
            path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const Item *found = nullptr;
        // With duplicate keys the first item in text order wins.
        for (const auto &item : *level) {
            if (item.key == key) {
                found = &item;
                break;
            }
        }
        if (!found) {
            return std::nullopt;
        }
        // The last key of the path must name a plain value and each earlier one a group. For
        // "A/B", "A" is looked up at the top and "B" among its children.
        if (end == std::string::npos) {
            if (found->group) {
                return std::nullopt;
            }
            return found->value;
        }
        if (!found->group) {
            return std::nullopt;
        }
        level = &found->children;
        begin = end + 1;
    }
}

} // namespace pgtunnel
