#include "Http/Assert.h"

#include <cstring>

namespace p2sp {

std::string qualifiedFunctionName(const char *pretty_function) {
    std::string_view sig(pretty_function);
    // The parameter list starts at the first "(" outside template arguments.
    size_t open = std::string_view::npos;
    int depth = 0;
    for (size_t i = 0; i < sig.size(); ++i) {
        char c = sig[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (c == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos) {
        return std::string(sig);
    }
    // The name runs back to the last blank outside template arguments (the
    // blank after the return type and specifiers).
    size_t begin = 0;
    depth = 0;
    for (size_t i = open; i-- > 0;) {
        char c = sig[i];
        if (c == '>') {
            ++depth;
        } else if (c == '<') {
            --depth;
        } else if (c == ' ' && depth == 0) {
            begin = i + 1;
            break;
        }
    }
    std::string name(sig.substr(begin, open - begin));
    // Pointer or reference return types stick to the name ("char *f()").
    while (!name.empty() && (name.front() == '*' || name.front() == '&')) {
        name.erase(0, 1);
    }
    return name;
}

} // namespace p2sp
