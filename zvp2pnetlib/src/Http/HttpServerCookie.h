// One cookie that an HTTP server has handed out: the user it belongs to, its
// name and id, its lifetime counted from the last refresh, and an attachment
// for the server's own use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Util/Any.h"
#include "Util/noncopyable.h"

namespace p2sp {

class HttpCookieManager;

// Milliseconds as toolkit::getCurrentMillisecond gives them: the steady clock
// when system_time is false (lifetimes), the wall clock since 1970 UTC when
// true (expiry dates). Injectable so that expiry can be driven without waiting.
using CookieClock = std::function<uint64_t(bool system_time)>;

// Made only by HttpCookieManager::addCookie and held by shared pointers. The
// texts never change. updateTime and isExpired may run on different threads
// at once; the attachment has no lock, its users serialise access to it.
class HttpServerCookie : public toolkit::noncopyable {
public:
    using Ptr = std::shared_ptr<HttpServerCookie>;

    // Files the cookie out of the manager's per-user table, when the manager
    // still exists, and frees its id.
    ~HttpServerCookie();

    const std::string &getUid() const { return m_uid; }
    const std::string &getCookieName() const { return m_cookie_name; }
    // The id: the value in the "Cookie" header.
    const std::string &getCookie() const { return m_cookie; }

    // The value of a "Set-Cookie" header for this cookie:
    // name=id;expires=<HTTP date, now + lifetime>;path=<path>.
    std::string getCookie(const std::string &path) const;

    // True when more than the lifetime has passed since the last refresh.
    bool isExpired() const;
    // Refreshes: the lifetime counts again from now. Safe from any thread.
    void updateTime();

    void setAttach(toolkit::Any attach) { m_attach = std::move(attach); }
    toolkit::Any &getAttach() { return m_attach; }
    const toolkit::Any &getAttach() const { return m_attach; }

private:
    friend class HttpCookieManager;

    HttpServerCookie(const std::shared_ptr<HttpCookieManager> &manager, const std::string &cookie_name,
                     const std::string &uid, const std::string &cookie, uint64_t max_elapsed,
                     CookieClock clock);

    std::string cookieExpireTime() const;

    std::string m_uid;
    std::string m_cookie_name;
    std::string m_cookie;
    uint64_t m_lifetime_sec;
    CookieClock m_clock;
    // Steady milliseconds of the last refresh (the manager's sweep reads it
    // while a holder may write it).
    std::atomic<uint64_t> m_refresh_ms;
    toolkit::Any m_attach;
    std::weak_ptr<HttpCookieManager> m_manager;
};

} // namespace p2sp
