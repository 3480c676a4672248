// The cookies an HTTP server hands out to its clients: made with unguessable
// ids for a user under a cookie name, limited per user (the oldest goes),
// found again by id, by a request's "Cookie" header or by user, and dropped
// once their lifetime has run out, on lookup and by a periodic sweep.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Http/HttpServerCookie.h"
#include "Http/RandStrGenerator.h"
#include "Http/StrCaseMap.h"
#include "Poller/EventPoller.h"
#include "Poller/Timer.h"
#include "Util/Any.h"

namespace p2sp {

// Every public call is safe from any thread; the sweep runs on its timer's
// poller. A cookie is in the table from addCookie until it is deleted,
// pushed out by its user's limit or found expired; a holder may keep using
// the object after that, but it is no longer found.
class HttpCookieManager : public std::enable_shared_from_this<HttpCookieManager> {
public:
    using Ptr = std::shared_ptr<HttpCookieManager>;
    using Clock = CookieClock;

    // The process-wide manager, made on first use and never destroyed; it
    // sweeps every 10 seconds on a shared pool poller.
    static HttpCookieManager &Instance();

    // A manager of its own. A null clock is toolkit::getCurrentMillisecond.
    // The sweep runs every sweep_seconds on poller (null: a shared pool
    // poller); 0 means no sweep, expired cookies then go only on lookup.
    static Ptr create(Clock clock = nullptr, float sweep_seconds = 10.0f,
                      const toolkit::EventPoller::Ptr &poller = nullptr);

    ~HttpCookieManager();

    // Makes a cookie with a new id for uid under cookie_name, living
    // max_elapsed seconds from its last refresh, with the attachment. The
    // user's oldest cookies under that name leave the table so that the user
    // holds at most max_client of them, this one included (below 1 counts
    // as 1). An empty uid makes the cookie a user of its own.
    HttpServerCookie::Ptr addCookie(const std::string &cookie_name, const std::string &uid,
                                    uint64_t max_elapsed, toolkit::Any attach = toolkit::Any(),
                                    int max_client = 1);

    // The live cookie with this name and id, or null. An expired one is
    // dropped. A lookup does not refresh: the caller calls updateTime.
    HttpServerCookie::Ptr getCookie(const std::string &cookie_name, const std::string &cookie);

    // The live cookie that the request's "Cookie" header names: the pair
    // whose name is exactly cookie_name ("sid" is not "xsid"); when the
    // client sent several such pairs, the first that is live. Null when
    // there is none.
    HttpServerCookie::Ptr getCookie(const std::string &cookie_name, const StrCaseMap &http_header);

    // The user's oldest live cookie under cookie_name, or null; null when
    // either text is empty.
    HttpServerCookie::Ptr getCookieByUid(const std::string &cookie_name, const std::string &uid);

    // Takes the cookie out of the table; false for null or when it was no
    // longer there.
    bool delCookie(const HttpServerCookie::Ptr &cookie);

private:
    friend class HttpServerCookie;

    explicit HttpCookieManager(Clock clock);

    bool delCookie(const std::string &cookie_name, const std::string &cookie);
    std::string getOldestCookie(const std::string &cookie_name, const std::string &uid, int max_client = 1);
    void onAddCookie(const std::string &cookie_name, const std::string &uid, const std::string &cookie);
    void onDelCookie(const std::string &cookie_name, const std::string &uid, const std::string &cookie);
    void onManager();
    // Drops a table entry and its place in the user's ages at once, so that
    // a cookie that is no longer found no longer counts for its user.
    void eraseAge_l(const std::string &cookie_name, const std::string &uid, const std::string &cookie);

    using CookieMap = std::unordered_map<std::string, HttpServerCookie::Ptr>;
    // Creation time (steady ms) to id, oldest first; cookies made within the
    // same millisecond stay in the order they were made.
    using AgeMap = std::multimap<uint64_t, std::string>;

    std::unordered_map<std::string, CookieMap> m_cookies_by_name;
    std::unordered_map<std::string, std::unordered_map<std::string, AgeMap>> m_cookie_ages_by_user;
    std::recursive_mutex m_mutex;
    Clock m_clock;
    toolkit::Timer::Ptr m_timer;
    RandStrGenerator m_id_generator;
};

} // namespace p2sp
