// One cookie that a server set, as the client keeps it (RFC 6265 storage
// model): name and value, the origin host and port, the domain it is sent to,
// the path, whether it only goes over secure connections, and when it expires.
//
// A cookie is not locked: it is filled by one thread and not changed once it
// has been stored in the jar.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace p2sp {

// Seconds since 1970-01-01 00:00:00 UTC of a cookie date, read with the
// tolerant algorithm browsers use (RFC 6265 section 5.1.1): the RFC 9110 form
// "Sun, 06 Nov 1994 08:49:37 GMT", the month-first form "Sun, Nov 06 1994
// 08:49:37 GMT", RFC 850 and asctime forms and their kin. A date is always
// taken as UTC; two-digit years 70-99 are 19xx, 00-69 20xx. Empty when the
// text holds no complete valid date or the year is before 1601.
std::optional<int64_t> parseCookieDate(const std::string &text);

// True when path lies under cookie_path by the RFC's path-match rule: equal,
// or cookie_path is a prefix of path ending in "/" or followed in path by "/".
bool cookiePathMatch(const std::string &path, const std::string &cookie_path);

// The path a cookie gets when its Set-Cookie has no usable Path: the request
// path up to, not including, its last "/" ("/" when that leaves nothing).
std::string cookieDefaultPath(const std::string &request_path);

class HttpCookie {
public:
    using Ptr = std::shared_ptr<HttpCookie>;

    HttpCookie() = default;

    // Reads one Set-Cookie value received from host ("host[:port]") in the
    // response to a request for request_path (a query is ignored);
    // server_date is the response's Date ("" when it had none). Attribute
    // names are matched without regard to case and with blanks trimmed;
    // Max-Age wins over Expires; an unusable attribute value is ignored;
    // a cookie without either lives for the session. Null when the line is
    // to be ignored (no "=" in the first pair, an empty name, control
    // characters). An expired cookie is returned: storing it deletes the one
    // it replaces.
    static Ptr parseSetCookie(const std::string &set_cookie, const std::string &host,
                              const std::string &request_path, const std::string &server_date);

    // "host[:port]" of the request whose response set the cookie; also the
    // domain it is sent to until setDomain. The host is compared without
    // regard to case, the port exactly.
    void setHost(const std::string &host);
    // "" or a text not starting with "/" gives "/".
    void setPath(const std::string &path);
    void setKeyVal(const std::string &key, const std::string &val);
    // The Domain attribute: the cookie then also goes to hosts below that
    // domain on the same port. A leading "." is dropped. Valid only when the
    // origin host lies in that domain.
    void setDomain(const std::string &domain);
    void setSecure(bool secure) { m_secure = secure; }
    // The Expires attribute, moved by the difference between the local clock
    // and the server's Date when one is given, so that the cookie lives as
    // long as the server meant whatever the offset between the two clocks.
    // An unreadable date is ignored, and so is Expires after a Max-Age.
    void setExpires(const std::string &expires, const std::string &server_date);
    // The Max-Age attribute: expires that many seconds from now (at once when
    // 0 or less).
    void setMaxAge(int64_t seconds);

    const std::string &getKey() const { return m_name; }
    const std::string &getVal() const { return m_value; }
    const std::string &getHost() const { return m_host; }
    const std::string &getPort() const { return m_port; }
    const std::string &getDomain() const { return m_domain; }
    const std::string &getPath() const { return m_path; }
    bool isHostOnly() const { return m_host_only; }
    bool isSecure() const { return m_secure; }
    // False for a session cookie, which has no expiry.
    bool isPersistent() const { return m_persistent; }
    // Seconds since 1970 UTC; meaningful only for a persistent cookie.
    int64_t getExpiry() const { return m_expiry; }

    // The domain and port under which the jar files the cookie.
    std::string storageKey() const;

    // Well formed (host and name present, no control character or ";" in
    // name or value, an allowed domain) and, when persistent, not expired at
    // now (seconds since 1970 UTC).
    bool isWellFormed() const;
    bool isExpired(int64_t now) const { return m_persistent && m_expiry <= now; }
    bool isValid(int64_t now) const { return isWellFormed() && !isExpired(now); }
    // isValid at the current time.
    explicit operator bool() const;

    // Current wall-clock time in seconds since 1970 UTC.
    static int64_t now();

private:
    std::string m_host;
    std::string m_port;
    std::string m_domain;
    std::string m_path = "/";
    std::string m_name;
    std::string m_value;
    int64_t m_expiry = 0;
    bool m_persistent = false;
    bool m_has_max_age = false;
    bool m_host_only = true;
    bool m_secure = false;
};

} // namespace p2sp
