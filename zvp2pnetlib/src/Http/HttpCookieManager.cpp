/*
 * Holds the server's login cookies in two tables guarded by one recursive mutex: one finds a
 * cookie by name and id, the other lists the ids of each user by age. Adding a cookie first evicts
 * the user's oldest ones to make room. Expired cookies go when they are looked up or when the
 * periodic sweep meets them, and each removal takes the id out of both tables. Removed cookies are
 * held in locals declared before the lock, so those references are dropped after the mutex is
 * released.
 */
#include "Http/HttpCookieManager.h"

#include <vector>

#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace p2sp {

namespace {

// Ids are session secrets: logs carry only enough of one to tell cookies apart.
std::string loggedId(const std::string &id) {
    return id.substr(0, 8) + "...";
}

std::string trimWsp(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return std::string();
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The values of the pairs named exactly name in a "Cookie" header value
// ("a=1; b=2"), in the order the client sent them; empty values are left out.
std::vector<std::string> cookieValues(const std::string &header, const std::string &name) {
    std::vector<std::string> out;
    size_t pos = 0;
    // For "a=1; b=2" the pairs are "a=1" and " b=2"; pos then becomes 9, past the size of 8, and
    // the loop ends. The blank before "b" is trimmed before the name is compared.
    while (pos <= header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string pair = header.substr(pos, end - pos);
        size_t eq = pair.find('=');
        if (eq != std::string::npos && trimWsp(pair.substr(0, eq)) == name) {
            auto value = trimWsp(pair.substr(eq + 1));
            if (!value.empty()) {
                out.emplace_back(std::move(value));
            }
        }
        pos = end + 1;
    }
    return out;
}

} // namespace

HttpCookieManager &HttpCookieManager::Instance() {
    // Never destroyed: the sweep may still run on a pool thread at exit.
    static Ptr *instance = new Ptr(create());
    return **instance;
}

// An empty clock means the toolkit's own. With sweep_seconds of 0 or less no timer is made, and
// expired cookies are then found by lookups alone unless onManager is called.
HttpCookieManager::Ptr HttpCookieManager::create(Clock clock, float sweep_seconds,
                                                 const toolkit::EventPoller::Ptr &poller) {
    if (!clock) {
        clock = [](bool system_time) { return toolkit::getCurrentMillisecond(system_time); };
    }
    Ptr manager(new HttpCookieManager(std::move(clock)));
    if (sweep_seconds > 0) {
        // The manager owns the timer and the timer owns the callback, so a strong pointer in it
        // would form a cycle and keep the manager alive for good. Returning false ends the
        // repetition once the manager is gone.
        std::weak_ptr<HttpCookieManager> weak = manager;
        manager->m_timer = std::make_shared<toolkit::Timer>(
            sweep_seconds,
            [weak]() {
                auto strong = weak.lock();
                if (!strong) {
                    return false;
                }
                strong->onManager();
                return true;
            },
            poller);
    }
    return manager;
}

HttpCookieManager::HttpCookieManager(Clock clock) : m_clock(std::move(clock)) {}

HttpCookieManager::~HttpCookieManager() {
    // Goes first, while the tables and the mutex still exist.
    m_timer.reset();
}

// Makes room before adding: with max_client 3 and three ids on record, one is evicted and the new
// cookie is the third. The lock is held throughout, so no other thread can add for the same user
// in between; the nested calls lock the same mutex again, which needs it to be recursive.
HttpServerCookie::Ptr HttpCookieManager::addCookie(const std::string &cookie_name, const std::string &uid_in,
                                                   uint64_t max_elapsed, toolkit::Any attach,
                                                   int max_client) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto cookie = m_id_generator.obtain();
    // Without a user the fresh id serves as the uid, so such cookies do not count against each
    // other.
    auto uid = uid_in.empty() ? cookie : uid_in;
    // Each pass takes one entry out of the user's ages.
    for (auto oldest = getOldestCookie(cookie_name, uid, max_client); !oldest.empty();
         oldest = getOldestCookie(cookie_name, uid, max_client)) {
        // delCookie fails when the id is listed by age but absent from the main table. The entry
        // must still go, or getOldestCookie would return it again and the loop would not end.
        if (!delCookie(cookie_name, oldest)) {
            eraseAge_l(cookie_name, uid, oldest);
        }
    }
    // shared_from_this needs the manager to be owned by a shared_ptr already, which create
    // ensures.
    HttpServerCookie::Ptr ret(
        new HttpServerCookie(shared_from_this(), cookie_name, uid, cookie, max_elapsed, m_clock));
    ret->setAttach(std::move(attach));
    m_cookies_by_name[cookie_name][cookie] = ret;
    return ret;
}

HttpServerCookie::Ptr HttpCookieManager::getCookie(const std::string &cookie_name,
                                                   const std::string &cookie) {
    // Locals are destroyed in reverse order, so this one, declared before the lock, outlives it.
    HttpServerCookie::Ptr expired;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto by_name = m_cookies_by_name.find(cookie_name);
    if (by_name == m_cookies_by_name.end()) {
        return nullptr;
    }
    auto it = by_name->second.find(cookie);
    if (it == by_name->second.end()) {
        return nullptr;
    }
    if (!it->second->isExpired()) {
        return it->second;
    }
    DebugL << "cookie过期:" << loggedId(cookie);
    // Destroyed at return, after the table no longer refers to it.
    expired = std::move(it->second);
    by_name->second.erase(it);
    // Taken from the cookie itself, since the caller supplied no uid.
    eraseAge_l(cookie_name, expired->getUid(), expired->getCookie());
    return nullptr;
}

HttpServerCookie::Ptr HttpCookieManager::getCookie(const std::string &cookie_name,
                                                   const StrCaseMap &http_header) {
    auto it = http_header.find("Cookie");
    if (it == http_header.end()) {
        return nullptr;
    }
    // A client may send several cookies of one name, for example for different paths, so a stale
    // first value must not hide a live later one. The mutex is taken anew for each lookup, not for
    // the whole loop.
    for (auto &id : cookieValues(it->second, cookie_name)) {
        if (auto cookie = getCookie(cookie_name, id)) {
            return cookie;
        }
    }
    return nullptr;
}

HttpServerCookie::Ptr HttpCookieManager::getCookieByUid(const std::string &cookie_name,
                                                        const std::string &uid) {
    if (cookie_name.empty() || uid.empty()) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Each pass returns the oldest live cookie or takes one entry out of the
    // user's ages (an expired cookie leaves them when looked up).
    for (auto oldest = getOldestCookie(cookie_name, uid); !oldest.empty();
         oldest = getOldestCookie(cookie_name, uid)) {
        if (auto cookie = getCookie(cookie_name, oldest)) {
            return cookie;
        }
        // Needed for an id that the main table no longer has; for one that getCookie has just
        // expired it finds nothing and does no harm.
        eraseAge_l(cookie_name, uid, oldest);
    }
    return nullptr;
}

bool HttpCookieManager::delCookie(const HttpServerCookie::Ptr &cookie) {
    if (!cookie) {
        return false;
    }
    return delCookie(cookie->getCookieName(), cookie->getCookie());
}

// Returns false when there is nothing to remove. An inner map left empty stays until the next
// sweep drops it.
bool HttpCookieManager::delCookie(const std::string &cookie_name, const std::string &cookie) {
    HttpServerCookie::Ptr victim;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto by_name = m_cookies_by_name.find(cookie_name);
    if (by_name == m_cookies_by_name.end()) {
        return false;
    }
    auto it = by_name->second.find(cookie);
    if (it == by_name->second.end()) {
        return false;
    }
    victim = std::move(it->second);
    by_name->second.erase(it);
    eraseAge_l(cookie_name, victim->getUid(), victim->getCookie());
    return true;
}

// Returns an id only if the user has at least max_client of them, with values below 1 taken as 1;
// an empty string means that nothing has to give way. It removes nothing itself.
std::string HttpCookieManager::getOldestCookie(const std::string &cookie_name, const std::string &uid,
                                               int max_client) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto by_name = m_cookie_ages_by_user.find(cookie_name);
    if (by_name == m_cookie_ages_by_user.end()) {
        return std::string();
    }
    auto by_user = by_name->second.find(uid);
    if (by_user == by_name->second.end()) {
        return std::string();
    }
    if (by_user->second.size() < static_cast<size_t>(max_client < 1 ? 1 : max_client)) {
        return std::string();
    }
    return by_user->second.begin()->second;
}

void HttpCookieManager::onAddCookie(const std::string &cookie_name, const std::string &uid,
                                    const std::string &cookie) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Filed under the clock's non-system reading, so that begin() in getOldestCookie is the
    // earliest entry.
    m_cookie_ages_by_user[cookie_name][uid].emplace(m_clock(false), cookie);
}

void HttpCookieManager::onDelCookie(const std::string &cookie_name, const std::string &uid,
                                    const std::string &cookie) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Gives the id back to the generator. The age entry may already be gone through delCookie or
    // the sweep, which eraseAge_l accepts.
    m_id_generator.release(cookie);
    eraseAge_l(cookie_name, uid, cookie);
}

// The caller must hold m_mutex. The entries are ordered by time, so the id has to be searched for
// one by one; an unknown name, user or id changes nothing.
void HttpCookieManager::eraseAge_l(const std::string &cookie_name, const std::string &uid,
                                   const std::string &cookie) {
    auto by_name = m_cookie_ages_by_user.find(cookie_name);
    if (by_name == m_cookie_ages_by_user.end()) {
        return;
    }
    auto by_user = by_name->second.find(uid);
    if (by_user == by_name->second.end()) {
        return;
    }
    auto &ages = by_user->second;
    for (auto it = ages.begin(); it != ages.end(); ++it) {
        if (it->second == cookie) {
            ages.erase(it);
            break;
        }
    }
    // Empty levels are removed from the inside out, or each user who ever had a cookie would leave
    // an empty entry behind.
    if (ages.empty()) {
        by_name->second.erase(by_user);
        if (by_name->second.empty()) {
            m_cookie_ages_by_user.erase(by_name);
        }
    }
}

void HttpCookieManager::onManager() {
    // Expired cookies are destroyed after the walk, once the tables are consistent.
    std::vector<HttpServerCookie::Ptr> expired;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto by_name = m_cookies_by_name.begin(); by_name != m_cookies_by_name.end();) {
        auto &cookies = by_name->second;
        for (auto it = cookies.begin(); it != cookies.end();) {
            if (!it->second->isExpired()) {
                ++it;
                continue;
            }
            auto &uid = it->second->getUid();
            // A cookie made without a user is its own user: its uid is its id.
            DebugL << (uid == it->first ? loggedId(uid) : uid) << " cookie过期:" << loggedId(it->first);
            // Must come before the move below, which leaves it->second null, and before the erase,
            // which ends the life of it->first.
            eraseAge_l(by_name->first, it->second->getUid(), it->first);
            expired.emplace_back(std::move(it->second));
            it = cookies.erase(it);
        }
        if (cookies.empty()) {
            DebugL << "该path下没有任何cookie记录:" << by_name->first;
            // erase returns the next element, so the loop must not advance again in this branch.
            by_name = m_cookies_by_name.erase(by_name);
        } else {
            ++by_name;
        }
    }
}

} // namespace p2sp
