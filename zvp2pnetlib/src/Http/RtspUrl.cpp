/*
 * Splits an RTSP URL into its fields in two steps. parse cuts the credentials out of the text
 * before the first slash and rebuilds the URL without them; setup then finds host and port in that
 * shorter URL and writes all the fields.
 */
#include "Http/RtspUrl.h"

#include <strings.h>

#include "Http/Parser.h"
#include "Http/strCoding.h"

namespace p2sp {

void RtspUrl::parse(const std::string &strUrl) {
    auto schema = findSubString(strUrl.data(), nullptr, "://");
    bool ssl = strcasecmp(schema.data(), "rtsps") == 0;
    auto authority = findSubString(strUrl.data(), "://", "/");
    if (authority.empty()) {
        authority = findSubString(strUrl.data(), "://", nullptr);
    }
    // The last '@' ends the credentials, so a password may itself contain one.
    auto at = authority.rfind('@');
    if (at == std::string::npos) {
        setup(ssl, strUrl, "", "");
        return;
    }
    auto user_pwd = authority.substr(0, at);
    // The copy without credentials always says "rtsp"; is_ssl keeps the security.
    auto plain_url = "rtsp://" + strUrl.substr(schema.size() + 4 + at);
    // Only the first colon separates: "a:b:c" gives user "a" and password "b:c".
    auto colon = user_pwd.find(':');
    if (colon == std::string::npos) {
        setup(ssl, plain_url, user_pwd, "");
    } else {
        setup(ssl, plain_url, user_pwd.substr(0, colon), user_pwd.substr(colon + 1));
    }
}

void RtspUrl::setup(bool ssl, const std::string &strUrl, const std::string &strUser,
                    const std::string &strPwd) {
    auto ip = findSubString(strUrl.data(), "://", "/");
    if (ip.empty()) {
        // No path: the host runs up to the query, or to the end.
        ip = findSubString(strUrl.data(), "://", "?");
        if (ip.empty()) {
            ip = findSubString(strUrl.data(), "://", nullptr);
        }
    }
    uint16_t default_port = ssl ? 322 : 554;
    std::string parsed_host;
    splitUrl(ip, parsed_host, default_port);

    // Assigned only after splitUrl has accepted the host, so a refused one leaves the earlier
    // values in place.
    is_ssl = ssl;
    port = default_port;
    url = strUrl;
    user = strCoding::UrlDecodeUserOrPass(strUser);
    password = strCoding::UrlDecodeUserOrPass(strPwd);
    host = parsed_host;
}

} // namespace p2sp
