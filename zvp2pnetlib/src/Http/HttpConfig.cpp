/*
 * Hands out the single lazily built settings object and answers the cross-origin check by a linear
 * search that is case-sensitive.
 */
#include "Http/HttpConfig.h"

#include <algorithm>

namespace p2sp {

HttpConfig &HttpConfig::Instance() {
    static std::shared_ptr<HttpConfig> s_instance(new HttpConfig());
    return *s_instance;
}

bool HttpConfig::corsOriginAllowed(const std::string &origin) const {
    if (!corsAllowed || origin.empty()) {
        return false;
    }
    return std::find(corsOrigins.begin(), corsOrigins.end(), origin) != corsOrigins.end();
}

} // namespace p2sp
