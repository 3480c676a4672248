/*
 * Ties a cookie's life to its manager's table and its expiry to an injected clock. The constructor
 * registers the cookie and the destructor removes it, through a weak pointer so that cookies do
 * not keep the manager alive. Expiry is measured on the steady clock from the last refresh, while
 * the date sent to the client uses the wall clock.
 */
#include "Http/HttpServerCookie.h"

#include <limits>

#include "Http/HttpCookieManager.h"
#include "Http/HttpDate.h"

namespace p2sp {

// manager must not be null. m_clock is declared before m_refresh_ms, and so initialised first;
// swapping the members would call an empty clock here.
HttpServerCookie::HttpServerCookie(const std::shared_ptr<HttpCookieManager> &manager,
                                   const std::string &cookie_name, const std::string &uid,
                                   const std::string &cookie, uint64_t max_elapsed, CookieClock clock)
    : m_uid(uid), m_cookie_name(cookie_name), m_cookie(cookie), m_lifetime_sec(max_elapsed),
      m_clock(std::move(clock)), m_refresh_ms(m_clock(false)), m_manager(manager) {
    manager->onAddCookie(m_cookie_name, m_uid, m_cookie);
}

HttpServerCookie::~HttpServerCookie() {
    if (auto manager = m_manager.lock()) {
        manager->onDelCookie(m_cookie_name, m_uid, m_cookie);
    }
}

std::string HttpServerCookie::getCookie(const std::string &path) const {
    return m_cookie_name + "=" + m_cookie + ";expires=" + cookieExpireTime() + ";path=" + path;
}

bool HttpServerCookie::isExpired() const {
    uint64_t now = m_clock(false);
    uint64_t refreshed = m_refresh_ms.load(std::memory_order_relaxed);
    // A refresh on another thread can store a time later than now; counting that as zero keeps the
    // subtraction from wrapping into instant expiry.
    uint64_t elapsed = now > refreshed ? now - refreshed : 0;
    // A lifetime too long for milliseconds never runs out.
    if (m_lifetime_sec > std::numeric_limits<uint64_t>::max() / 1000) {
        return false;
    }
    // A lifetime of 60 still holds at 60000 ms and is over at 60001.
    return elapsed > m_lifetime_sec * 1000;
}

void HttpServerCookie::updateTime() {
    m_refresh_ms.store(m_clock(false), std::memory_order_relaxed);
}

std::string HttpServerCookie::cookieExpireTime() const {
    auto now = static_cast<int64_t>(m_clock(true) / 1000);
    // httpDate caps dates past year 9999; keep the sum from wrapping first.
    constexpr uint64_t kCap = uint64_t(1) << 40;
    return httpDate(now + static_cast<int64_t>(m_lifetime_sec > kCap ? kCap : m_lifetime_sec));
}

} // namespace p2sp
