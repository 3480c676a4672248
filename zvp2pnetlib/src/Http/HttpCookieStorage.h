// The client's process-wide cookie jar. It lives in memory only, starts empty
// and keeps cookies until they expire; a lookup drops the expired cookies it
// meets.
//
// set and get are safe to call from any thread: both hold the jar's mutex for
// their whole run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Http/HttpCookie.h"

namespace p2sp {

class HttpCookieStorage {
public:
    // The jar, made on first use and never destroyed.
    static HttpCookieStorage &Instance();

    HttpCookieStorage(const HttpCookieStorage &) = delete;
    HttpCookieStorage &operator=(const HttpCookieStorage &) = delete;

    // Stores a cookie, replacing the one with the same name, domain (and
    // port) and path. A cookie that has already expired deletes that one
    // instead and is not stored; a malformed one is ignored.
    void set(const HttpCookie::Ptr &cookie) { set(cookie, HttpCookie::now()); }
    // As set, with the time taken as now (seconds since 1970 UTC).
    void set(const HttpCookie::Ptr &cookie, int64_t now);

    // The cookies to send to host ("host[:port]") for a request for path (a
    // query is ignored): those set by that host, or for a domain above it,
    // on the same port, whose path path-matches, and, over a connection that
    // is not secure, only those without Secure. Ordered by path, then name.
    std::vector<HttpCookie::Ptr> get(const std::string &host, const std::string &path, bool secure = false) {
        return get(host, path, secure, HttpCookie::now());
    }
    // As get, with the time taken as now (seconds since 1970 UTC).
    std::vector<HttpCookie::Ptr> get(const std::string &host, const std::string &path, bool secure,
                                     int64_t now);

    // The Cookie field value for such a request: the name=value pairs of get,
    // in its order, joined by ";". Empty when there is no cookie to send.
    std::string cookieHeader(const std::string &host, const std::string &path, bool secure = false);

private:
    HttpCookieStorage() = default;

    using NameMap = std::map<std::string, HttpCookie::Ptr>;
    using PathMap = std::map<std::string, NameMap>;

    std::unordered_map<std::string, PathMap> m_all_cookie;
    std::mutex m_mtx;
};

} // namespace p2sp
