#include "Http/ProductText.h"

namespace p2sp {

namespace {
constexpr const char kProductName[] = "zvagentsdk";
constexpr const char kProductVersion[] = "1.0.0";
} // namespace

// Never destroyed: pollers may still start requests while the process exits.
const std::string &productNameVersion() {
    static const std::string &s_text = *new std::string(std::string(kProductName) + "/" + kProductVersion);
    return s_text;
}

const std::string &productText() {
    static const std::string &s_text =
        *new std::string(productNameVersion() + " (build " __DATE__ " " __TIME__ ")");
    return s_text;
}

} // namespace p2sp
