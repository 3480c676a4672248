#include "Http/ProductText.h"

namespace p2sp {

namespace {
constexpr const char kProductName[] = "ZVP2PNet";
constexpr const char kProductVersion[] = "1.0";
} // namespace

const std::string &productNameVersion() {
    static const std::string s_text = std::string(kProductName) + "/" + kProductVersion;
    return s_text;
}

const std::string &productText() {
    static const std::string s_text = productNameVersion() + " (build " __DATE__ " " __TIME__ ")";
    return s_text;
}

} // namespace p2sp
