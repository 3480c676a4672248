/*
 * Keeps cookies in three nested maps: storage key, then path, then name. Storing fills or replaces
 * one slot, or empties it if the cookie has expired. A lookup rebuilds the storage key for the
 * host and for each domain above it, filters what it finds by path, host and security, and sorts
 * the result, which cookieHeader turns into text.
 */
#include "Http/HttpCookieStorage.h"

#include <algorithm>

#include "Util/util.h"

namespace p2sp {

HttpCookieStorage &HttpCookieStorage::Instance() {
    static HttpCookieStorage *instance = new HttpCookieStorage;
    return *instance;
}

void HttpCookieStorage::set(const HttpCookie::Ptr &cookie, int64_t now) {
    if (!cookie || !cookie->isWellFormed()) {
        return;
    }
    std::lock_guard<std::mutex> lck(m_mtx);
    if (cookie->isExpired(now)) {
        // An expired Set-Cookie is how a server deletes a cookie.
        auto host_it = m_all_cookie.find(cookie->storageKey());
        if (host_it == m_all_cookie.end()) {
            return;
        }
        auto path_it = host_it->second.find(cookie->getPath());
        if (path_it == host_it->second.end()) {
            return;
        }
        path_it->second.erase(cookie->getKey());
        // Emptied levels are removed from the inside out, so the jar holds no path or host entry
        // without cookies; path_it must not be used after its erase.
        if (path_it->second.empty()) {
            host_it->second.erase(path_it);
        }
        if (host_it->second.empty()) {
            m_all_cookie.erase(host_it);
        }
        return;
    }
    m_all_cookie[cookie->storageKey()][cookie->getPath()][cookie->getKey()] = cookie;
}

std::vector<HttpCookie::Ptr> HttpCookieStorage::get(const std::string &host, const std::string &path,
                                                    bool secure, int64_t now) {
    HttpCookie origin;
    origin.setHost(host);
    // "/a?x=1" becomes "/a"; without "?" or "#" the search gives npos and substr keeps the whole
    // path. "?x=1" leaves nothing and becomes "/".
    std::string request_path = path.substr(0, path.find_first_of("?#"));
    if (request_path.empty()) {
        request_path.push_back('/');
    }
    const std::string &host_name = origin.getHost();
    std::string port_suffix;
    if (!origin.getPort().empty()) {
        port_suffix.append(1, ':').append(origin.getPort());
    }

    // The host itself, then each domain above it (an IP address has none).
    std::vector<std::string> domains{host_name};
    // "a.b.com" adds "b.com" and "com". A leading "[" marks a bracketed IPv6 address, which is not
    // split at dots.
    if (!host_name.empty() && host_name[0] != '[' && !toolkit::isIP(host_name.c_str())) {
        for (auto dot = host_name.find('.'); dot != std::string::npos; dot = host_name.find('.', dot + 1)) {
            domains.emplace_back(host_name.substr(dot + 1));
        }
    }

    std::vector<HttpCookie::Ptr> ret;
    std::lock_guard<std::mutex> lck(m_mtx);
    for (auto &domain : domains) {
        auto host_it = m_all_cookie.find(domain + port_suffix);
        if (host_it == m_all_cookie.end()) {
            continue;
        }
        for (auto path_it = host_it->second.begin(); path_it != host_it->second.end();) {
            bool path_match = cookiePathMatch(request_path, path_it->first);
            for (auto it = path_it->second.begin(); it != path_it->second.end();) {
                auto &cookie = it->second;
                // Checked before any matching, so expired cookies under paths that don't match the
                // request are dropped too. Erasing returns the next iterator, hence no increment
                // here.
                if (cookie->isExpired(now)) {
                    it = path_it->second.erase(it);
                    continue;
                }
                // A host-only cookie found under a parent domain belongs to that parent alone and
                // is held back.
                bool domain_match = !cookie->isHostOnly() || domain == host_name;
                if (path_match && domain_match && (secure || !cookie->isSecure())) {
                    ret.emplace_back(cookie);
                }
                ++it;
            }
            path_it = path_it->second.empty() ? host_it->second.erase(path_it) : std::next(path_it);
        }
        if (host_it->second.empty()) {
            m_all_cookie.erase(host_it);
        }
    }
    // Domains were visited most specific first; the order that counts is by
    // path, then name.
    std::stable_sort(ret.begin(), ret.end(), [](const HttpCookie::Ptr &a, const HttpCookie::Ptr &b) {
        // Cookies equal in path and name but from different domains are all kept; the stable sort
        // leaves the more specific domain first.
        if (a->getPath() != b->getPath()) {
            return a->getPath() < b->getPath();
        }
        return a->getKey() < b->getKey();
    });
    return ret;
}

std::string HttpCookieStorage::cookieHeader(const std::string &host, const std::string &path, bool secure) {
    std::string value;
    // No lock is taken here: get locks the mutex itself, and it is not recursive.
    for (auto &cookie : get(host, path, secure)) {
        if (!value.empty()) {
            value += ";";
        }
        value += cookie->getKey() + "=" + cookie->getVal();
    }
    return value;
}

} // namespace p2sp
