/*
 * Drives a server-side cookie table through its public calls and checks which cookies a lookup
 * still finds. Cookies are made with addCookie, then looked up by id, by request headers or by
 * user, and a hit is compared by pointer with the cookie that was made. Most tests run on a
 * hand-moved clock with the sweep timer off, so time passes only between two statements. The sweep
 * and concurrency tests turn the timer on and wait for, or race with, a background pass. Whoever
 * holds a shared pointer keeps a cookie object alive, so tests that check removal keep only an id
 * or a weak pointer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Http/HttpCookie.h"
#include "Http/HttpCookieManager.h"
#include "LogCapture.h"
#include "TestSupport.h"

using p2sp::HttpCookieManager;
using p2sp::HttpServerCookie;

namespace {

constexpr uint64_t k1994Ms = 784111777000; // Sun, 06 Nov 1994 08:49:37 GMT

// Steady and wall time that move only when the test says so.
struct FakeClock {
    // The two clocks start at very different values, so code that reads the wrong one gets a
    // result that is far off. They are atomic because the sweep may read them while a test thread
    // moves them.
    std::atomic<uint64_t> steady{5000000};
    std::atomic<uint64_t> wall{k1994Ms};

    p2sp::CookieClock fn() {
        // The returned function captures this, so the FakeClock has to outlive every manager and
        // cookie that may still call it, and it must stay at the same address.
        return [this](bool system_time) { return system_time ? wall.load() : steady.load(); };
    }
    void advance(uint64_t ms) {
        // These are two separate atomic steps. Another thread can see the steady time moved and
        // the wall time not yet.
        steady += ms;
        wall += ms;
    }
};

class CookieManagerTest : public ::testing::Test {
protected:
    // No sweep timer: expiry is seen only through lookups, driven by the clock.
    FakeClock clock;
    // Members are built in declaration order and destroyed in reverse, so clock must stay declared
    // above manager: it exists before clock.fn() is taken and is still there while the manager is
    // torn down.
    HttpCookieManager::Ptr manager = HttpCookieManager::create(clock.fn(), 0);

    // The lifetime is in seconds while the clock counts milliseconds: the default 3600 ends after
    // 3600000 on the clock. Note that the order of the arguments differs from addCookie.
    HttpServerCookie::Ptr add(const std::string &uid, int max_client = 1, uint64_t lifetime = 3600,
                              const std::string &name = "sid") {
        return manager->addCookie(name, uid, lifetime, toolkit::Any(), max_client);
    }
    // Comparing pointers proves that the table returns this very object, not just some cookie with
    // an equal id. The lookup is not passive: a cookie found expired is taken out of the table by
    // it.
    bool live(const HttpServerCookie::Ptr &c) {
        return manager->getCookie(c->getCookieName(), c->getCookie()) == c;
    }
};

} // namespace

TEST_F(CookieManagerTest, MadeCookieIsFoundByNameAndIdOnly) {
    toolkit::Any attach;
    attach.set<std::string>("session state");
    auto c = manager->addCookie("sid", "alice", 60, attach, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getCookieName(), "sid");
    EXPECT_EQ(c->getUid(), "alice");
    EXPECT_EQ(c->getCookie().size(), 32u);
    EXPECT_EQ(c->getAttach().get<std::string>(), "session state");

    EXPECT_EQ(manager->getCookie("sid", c->getCookie()), c);
    EXPECT_EQ(manager->getCookieByUid("sid", "alice"), c);
    // One character short of the 32 must miss, so a prefix of an id is not enough.
    EXPECT_FALSE(manager->getCookie("sid", c->getCookie().substr(0, 31)));
    EXPECT_FALSE(manager->getCookie("sid", ""));
    EXPECT_FALSE(manager->getCookie("Sid", c->getCookie()));
    EXPECT_FALSE(manager->getCookie("sid2", c->getCookie()));
    EXPECT_FALSE(manager->getCookieByUid("sid", "bob"));
    EXPECT_FALSE(manager->getCookieByUid("sid", ""));
    EXPECT_FALSE(manager->getCookieByUid("", "alice"));
}

// The "Cookie" header is read pair by pair: a cookie name matches only as a
// whole name, so the id of a "sid" cookie sent under "xsid" or "s" is not it.
TEST_F(CookieManagerTest, CookieHeaderMatchesTheExactName) {
    // All three belong to alice with a maximum of one, and all three stay, because the maximum
    // applies to each cookie name separately.
    auto sid = add("alice", 1, 3600, "sid");
    auto s = add("alice", 1, 3600, "s");
    auto xsid = add("alice", 1, 3600, "xsid");
    const std::string S = sid->getCookie(), X = xsid->getCookie(), T = s->getCookie();
    // Each row is one lookup: the wanted name, the header text and the expected cookie. In
    // "a=sid=..." the first equals sign ends the name, so the pair is named "a" and its value is
    // no id of a "sid" cookie. In the row with 32 zeros the first "sid" pair matches nothing, and
    // the search has to go on to the second.
    struct Case {
        std::string name;
        std::string header;
        HttpServerCookie::Ptr want;
    } cases[] = {
        {"sid", "sid=" + S, sid},
        {"sid", "a=1; sid=" + S + "; b=2", sid},
        {"sid", "a=1;sid=" + S, sid},
        {"sid", "  sid = " + S + " ;", sid},
        {"sid", "xsid=" + X + "; sid=" + S, sid},
        {"sid", "sid=" + std::string(32, '0') + "; sid=" + S, sid}, // a stale pair first
        {"sid", "xsid=" + S, nullptr},
        {"sid", "sidx=" + S, nullptr},
        {"sid", "SID=" + S, nullptr},
        {"sid", "s=" + S, nullptr},
        {"sid", "sid=", nullptr},
        {"sid", "sid", nullptr},
        {"sid", "", nullptr},
        {"sid", "a=sid=" + S, nullptr},
        {"s", "sid=" + T, nullptr},
        {"s", "xs=" + T, nullptr},
        {"s", "sid=" + S + "; s=" + T, s},
        {"xsid", "sid=" + X, nullptr},
        {"xsid", "sid=" + S + ";xsid=" + X, xsid},
    };
    for (auto &c : cases) {
        p2sp::StrCaseMap headers;
        headers.emplace("Host", "example.test");
        headers.emplace("Cookie", c.header);
        EXPECT_EQ(manager->getCookie(c.name, headers), c.want) << c.name << " in [" << c.header << "]";
    }

    // Only the request's Cookie field counts: the same text under Set-Cookie finds nothing. The
    // field name itself is matched in any case, as the lower-case entry below shows.
    p2sp::StrCaseMap none;
    none.emplace("Set-Cookie", "sid=" + S);
    EXPECT_FALSE(manager->getCookie("sid", none));
    p2sp::StrCaseMap lower;
    lower.emplace("cookie", "sid=" + S);
    EXPECT_EQ(manager->getCookie("sid", lower), sid);
}

// Cookies beyond a user's maximum push out the oldest, also when several are
// made within one millisecond.
TEST_F(CookieManagerTest, UserKeepsAtMostItsMaximumNewestFirst) {
    // The expected count is the smaller of made and max, where a max below one acts as one. So {3,
    // 2} keeps both cookies, while {0, 3} and {-5, 3} keep one.
    struct Case {
        int max;
        int made;
        bool same_millisecond;
        size_t kept;
    } cases[] = {
        {1, 2, false, 1}, {1, 2, true, 1},  {3, 4, false, 3}, {3, 4, true, 3},  {3, 2, false, 2},
        {0, 3, false, 1}, {-5, 3, true, 1}, {2, 10, true, 2}, {5, 5, false, 5},
    };
    int n = 0;
    for (auto &c : cases) {
        // A fresh user per row keeps cookies of earlier rows from counting towards this row's
        // maximum.
        std::string uid = "user" + std::to_string(++n);
        std::vector<std::string> ids;
        for (int i = 0; i < c.made; ++i) {
            ids.push_back(add(uid, c.max)->getCookie()); // nobody holds it but the table
            if (!c.same_millisecond) {
                clock.advance(1);
            }
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            // The survivors are the last kept entries. With max 3 and 4 made, 4 - 3 = 1, so index
            // 0 must be gone and 1 to 3 must be found. The unsigned subtraction cannot wrap
            // because no row keeps more than it makes.
            bool want = i >= ids.size() - c.kept;
            EXPECT_EQ(manager->getCookie("sid", ids[i]) != nullptr, want)
                << "max " << c.max << " made " << c.made << " same ms " << c.same_millisecond << " #" << i;
        }
        // Lookup by user returns the oldest cookie still in the table, which is ids[1] in the same
        // example.
        auto oldest = manager->getCookieByUid("sid", uid);
        ASSERT_TRUE(oldest);
        EXPECT_EQ(oldest->getCookie(), ids[ids.size() - c.kept]);
    }
}

// A pushed-out cookie that someone still holds no longer counts for its user.
TEST_F(CookieManagerTest, HeldCookieOutOfTheTableNoLongerCountsForItsUser) {
    auto first = add("alice", 1);
    clock.advance(1);
    auto second = add("alice", 1);
    EXPECT_FALSE(live(first));
    EXPECT_TRUE(live(second));
    EXPECT_EQ(manager->getCookieByUid("sid", "alice"), second);

    clock.advance(1);
    auto third = add("alice", 1);
    EXPECT_FALSE(live(second));
    EXPECT_TRUE(live(third));
    EXPECT_EQ(manager->getCookieByUid("sid", "alice"), third);

    // Releasing the old ones changes nothing for the live one.
    first.reset();
    // Destroying a cookie that was pushed out earlier must not remove the entry that now stands
    // under the same user and name.
    second.reset();
    EXPECT_EQ(manager->getCookieByUid("sid", "alice"), third);
}

TEST_F(CookieManagerTest, LoweringTheMaximumDropsEveryExcessCookie) {
    std::vector<HttpServerCookie::Ptr> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(add("alice", 3));
        clock.advance(1);
    }
    // The maximum is the one given with the latest call, not the one the older cookies were made
    // with. Going from 3 to 1 has to drop three cookies in a single call, not just one.
    auto last = add("alice", 1);
    for (auto &c : held) {
        EXPECT_FALSE(live(c));
    }
    EXPECT_EQ(manager->getCookieByUid("sid", "alice"), last);
}

TEST_F(CookieManagerTest, UsersAndNamesDoNotPushEachOtherOut) {
    auto a = add("alice", 1, 3600, "sid");
    auto b = add("bob", 1, 3600, "sid");
    auto a2 = add("alice", 1, 3600, "token");
    // Both are made with an empty user id and a maximum of one. If the empty string were treated
    // as a shared user, the second would push out the first.
    auto anon1 = add("", 1);
    auto anon2 = add("", 1);
    for (auto &c : {a, b, a2, anon1, anon2}) {
        EXPECT_TRUE(live(c)) << c->getUid() << " " << c->getCookieName();
    }
    // Without a user id each cookie is a user of its own, named by its id.
    EXPECT_EQ(anon1->getUid(), anon1->getCookie());
    EXPECT_EQ(manager->getCookieByUid("sid", anon2->getCookie()), anon2);
    EXPECT_EQ(manager->getCookieByUid("token", "alice"), a2);
    EXPECT_FALSE(manager->getCookieByUid("token", "bob"));
}

// Lifetime counts from the last refresh; a cookie lives while no more than
// the lifetime has passed.
TEST_F(CookieManagerTest, ExpiryAndRefresh) {
    // kNever is the largest lifetime that can be passed. kNone is the same number, but it is used
    // only in the refresh column, to mark rows without a refresh.
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    constexpr uint64_t kNone = kNever;
    // A lifetime of 1 allows 1000 ms, with the limit itself still live. Refreshed at 900, the
    // cookie lives through 1900 and is dead at 1901. The last two rows guard the arithmetic:
    // kNever seconds do not fit in 64 bits as milliseconds, and kNever / 1000 fits but would wrap
    // once the start time is added.
    struct Case {
        uint64_t lifetime_sec;
        uint64_t refresh_at_ms; // kNone: never refreshed
        uint64_t look_at_ms;
        bool live;
    } cases[] = {
        {1, kNone, 0, true},
        {1, kNone, 999, true},
        {1, kNone, 1000, true},
        {1, kNone, 1001, false},
        {1, 900, 1001, true},
        {1, 900, 1900, true},
        {1, 900, 1901, false},
        {0, kNone, 0, true},
        {0, kNone, 1, false},
        {3600, 0, 3600000, true},
        {3600, kNone, 3600001, false},
        {kNever, kNone, uint64_t(1) << 62, true},
        {kNever / 1000, kNone, uint64_t(1) << 62, true},
    };
    for (auto &c : cases) {
        FakeClock own;
        auto m = HttpCookieManager::create(own.fn(), 0);
        auto cookie = m->addCookie("sid", "alice", c.lifetime_sec, toolkit::Any(), 1);
        std::string id = cookie->getCookie();
        std::weak_ptr<HttpServerCookie> weak = cookie;
        // Dropping this reference leaves the table as the only owner, so the weak pointer shows
        // whether the table still has the cookie.
        cookie.reset();
        uint64_t start = own.steady;
        if (c.refresh_at_ms != kNone) {
            // Only the steady time is moved here, so expiry has to follow that clock and not the
            // wall time.
            own.steady = start + c.refresh_at_ms;
            weak.lock()->updateTime();
        }
        own.steady = start + c.look_at_ms;
        // This has to come before the lookups. They remove an expired cookie and so destroy it,
        // after which lock() would return null.
        EXPECT_EQ(weak.lock()->isExpired(), !c.live) << c.lifetime_sec << "s at " << c.look_at_ms;
        EXPECT_EQ(m->getCookie("sid", id) != nullptr, c.live) << c.lifetime_sec << "s at " << c.look_at_ms;
        EXPECT_EQ(m->getCookieByUid("sid", "alice") != nullptr, c.live);
        // Found expired, it left the table and, held by nobody, is gone.
        EXPECT_EQ(weak.expired(), !c.live);
    }
}

TEST_F(CookieManagerTest, ExpiredLookupIsLoggedWithoutTheWholeId) {
    testsupport::LogCapture log;
    auto c = add("alice", 1, 1);
    std::string id = c->getCookie();
    clock.advance(1001);
    EXPECT_FALSE(manager->getCookie("sid", id));
    // The log names a cookie by the first 8 characters of its id. The next check makes sure that
    // the full id appears nowhere in the captured text.
    EXPECT_TRUE(log.contains("debug", "cookie过期:" + id.substr(0, 8)));
    EXPECT_EQ(log.lines().find(id), std::string::npos) << log.lines();
    // A holder may still use the object, but it is not found again.
    EXPECT_EQ(c->getUid(), "alice");
    // The refresh makes the object itself current again, but it does not put it back into the
    // table.
    c->updateTime();
    EXPECT_FALSE(manager->getCookie("sid", id));
}

TEST_F(CookieManagerTest, ByUidSkipsAnExpiredOldestCookie) {
    auto old = add("alice", 3, 1);
    clock.advance(10);
    auto young = add("alice", 3, 3600);
    EXPECT_EQ(manager->getCookieByUid("sid", "alice"), old);
    // At 1010 ms the older cookie is past its 1000 ms, while the younger one has used 1000 of its
    // 3600000.
    clock.advance(1000);
    EXPECT_EQ(manager->getCookieByUid("sid", "alice"), young);
    EXPECT_FALSE(live(old));
}

TEST_F(CookieManagerTest, DeleteOnceThenNoLongerThere) {
    EXPECT_FALSE(manager->delCookie(nullptr));
    auto c = add("alice");
    std::weak_ptr<HttpServerCookie> weak = c;
    EXPECT_TRUE(manager->delCookie(c));
    EXPECT_FALSE(manager->delCookie(c));
    EXPECT_FALSE(live(c));
    EXPECT_FALSE(manager->getCookieByUid("sid", "alice"));
    // The object is still alive only because c holds it. Once c is released the weak pointer
    // expires, which shows that delCookie left no reference behind in the table.
    EXPECT_FALSE(weak.expired());
    c.reset();
    EXPECT_TRUE(weak.expired());
    // The user may get a new cookie at once.
    auto again = add("alice");
    EXPECT_EQ(manager->getCookieByUid("sid", "alice"), again);
}

TEST_F(CookieManagerTest, CookiesOutliveTheirManagerSafely) {
    auto c = add("alice");
    manager.reset();
    EXPECT_EQ(c->getUid(), "alice");
    // Asking for expiry still works without the manager. The fixture's clock is still there, as
    // only the manager was released.
    EXPECT_FALSE(c->isExpired());
    c.reset(); // no manager to tell
}

TEST_F(CookieManagerTest, SetCookieValueCarriesTheRfc9110Date) {
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    // The lifetime is added to the wall time: 784111777 + 3600 = 784115377. A lifetime too large
    // for a four-digit year is cut to the last second of 9999 instead of wrapping.
    struct Case {
        uint64_t lifetime;
        const char *path;
        const char *date;
        int64_t expiry;
    } cases[] = {
        {3600, "/", "Sun, 06 Nov 1994 09:49:37 GMT", 784115377},
        {0, "/api", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {86400 * 365, "/a/b", "Mon, 06 Nov 1995 08:49:37 GMT", 815647777},
        {kNever, "/", "Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    };
    for (auto &c : cases) {
        // With an empty user id each row's cookie is its own user, so the maximum of one pushes
        // nothing out between rows.
        auto cookie = manager->addCookie("sid", "", c.lifetime, toolkit::Any(), 1);
        auto value = cookie->getCookie(c.path);
        EXPECT_EQ(value, "sid=" + cookie->getCookie() + ";expires=" + c.date + ";path=" + c.path);

        // The client side reads it back as the server meant it.
        auto read = p2sp::HttpCookie::parseSetCookie(value, "example.test", "/", "");
        ASSERT_TRUE(read) << value;
        EXPECT_EQ(read->getKey(), "sid");
        EXPECT_EQ(read->getVal(), cookie->getCookie());
        EXPECT_EQ(read->getPath(), c.path);
        EXPECT_TRUE(read->isPersistent());
        EXPECT_EQ(read->getExpiry(), c.expiry) << value;
    }
    // The date is taken when the header is made.
    auto cookie = add("bob", 1, 3600);
    // One minute after the cookie was made, the header says 08:49:37 plus 1 minute plus 1 hour,
    // which is 09:50:37.
    clock.advance(60000);
    EXPECT_EQ(cookie->getCookie("/"),
              "sid=" + cookie->getCookie() + ";expires=Sun, 06 Nov 1994 09:50:37 GMT;path=/");
}

TEST(CookieSweepTest, SweepDropsExpiredCookiesAndEmptyNames) {
    testsupport::LogCapture log;
    FakeClock clock;
    // A nonzero interval turns on the background sweep. The log and the clock are declared first,
    // so both outlive the manager whose sweep uses them.
    auto manager = HttpCookieManager::create(clock.fn(), 0.01f);
    std::weak_ptr<HttpServerCookie> a1 = manager->addCookie("a", "alice", 1, toolkit::Any(), 5);
    std::weak_ptr<HttpServerCookie> a2 = manager->addCookie("a", "", 1, toolkit::Any(), 5);
    std::weak_ptr<HttpServerCookie> b1 = manager->addCookie("b", "bob", 1, toolkit::Any(), 5);
    auto b2 = manager->addCookie("b", "bob", 3600, toolkit::Any(), 5);
    // The ids are copied while the clock stands still and the cookies surely exist. After the
    // sweep these weak pointers give null.
    std::string a1_id = a1.lock()->getCookie(), a2_id = a2.lock()->getCookie();

    clock.advance(2000);
    // No lookup has been made since the clock moved, so only the sweep can have released these
    // three cookies.
    ASSERT_TRUE(testsupport::waitFor([&] { return a1.expired() && a2.expired() && b1.expired(); }));
    // The message about the emptied name is waited for separately, because it may be written after
    // the cookies are already gone.
    ASSERT_TRUE(log.waitFor("debug", "该path下没有任何cookie记录:a"));
    EXPECT_TRUE(log.contains("debug", "alice cookie过期:" + a1_id.substr(0, 8)));
    // The cookie without a user has its id as uid: neither is logged whole.
    EXPECT_EQ(log.lines().find(a2_id), std::string::npos);
    EXPECT_EQ(manager->getCookieByUid("b", "bob"), b2);

    // A later name emptied by a later sweep: by then "a" was reported once only.
    manager->addCookie("c", "carol", 0, toolkit::Any(), 1);
    // A lifetime of 0 ends as soon as one millisecond has passed, so 10 is enough.
    clock.advance(10);
    ASSERT_TRUE(log.waitFor("debug", "该path下没有任何cookie记录:c"));
    EXPECT_EQ(log.count("debug", "该path下没有任何cookie记录:a"), 1u);
    EXPECT_EQ(log.count("debug", "该path下没有任何cookie记录:b"), 0u);
}

TEST(CookieInstanceTest, OneManagerPerProcess) {
    auto &m = HttpCookieManager::Instance();
    EXPECT_EQ(&m, &HttpCookieManager::Instance());
    auto c = m.addCookie("instance-test", "u", 60, toolkit::Any(), 1);
    EXPECT_EQ(m.getCookie("instance-test", c->getCookie()), c);
    // The instance is shared by the whole process, so the test takes its cookie out again.
    EXPECT_TRUE(m.delCookie(c));
}

// Many threads make, find, refresh and delete cookies while the sweep runs
// and the clock moves; afterwards no user holds more than its maximum.
TEST(CookieConcurrencyTest, ManyThreadsAndTheSweep) {
    FakeClock clock;
    auto manager = HttpCookieManager::create(clock.fn(), 0.001f);
    // Eight threads share five users, so several threads work on the same user and name at once
    // and compete for its two places.
    constexpr int kThreads = 8, kRounds = 2000, kMax = 2, kUsers = 5;
    // In seconds this is far more than the ticker can add during the test, so these cookies leave
    // through the maximum or a delete, not through age.
    constexpr uint64_t kLong = 1000000000;
    const char *kNames[] = {"sid", "tok"};
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            clock.advance(1);
            std::this_thread::yield();
        }
    });
    // Each thread appends only to its own inner vector, and the outer one is not resized while
    // they run, so no lock is needed.
    std::vector<std::vector<HttpServerCookie::Ptr>> made(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running.
        workers.emplace_back([&, t] {
            std::vector<HttpServerCookie::Ptr> held;
            for (int i = 0; i < kRounds; ++i) {
                std::string uid = "u" + std::to_string((t + i) % kUsers);
                // The round number picks the case. For t = 0 and i = 6 the user is u1, the name is
                // "sid" and the lifetime is 0, so the cookie can expire at the next tick.
                auto c = manager->addCookie(kNames[i % 2], uid, i % 3 ? kLong : 0, toolkit::Any(), kMax);
                p2sp::StrCaseMap headers;
                headers.emplace("Cookie", "x=1; " + c->getCookieName() + "=" + c->getCookie());
                // A miss is normal here: another thread may have pushed the cookie out, or a zero
                // lifetime may have ended, between making it and looking it up.
                if (auto found = manager->getCookie(c->getCookieName(), headers)) {
                    found->updateTime();
                }
                if (auto oldest = manager->getCookieByUid("sid", uid)) {
                    oldest->updateTime();
                }
                if (i % 5 == 0) {
                    manager->delCookie(c);
                }
                // This copies the pointer and has to come before the move below, which leaves c
                // empty.
                made[t].push_back(c);
                // Keep some alive outside the table for a while.
                held.push_back(std::move(c));
                if (held.size() > 16) {
                    held.erase(held.begin());
                }
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    // The ticker is stopped only after the workers are done, so time moves during all of their
    // work. The sweep goes on during the count below, but it can only take cookies away.
    stop = true;
    ticker.join();

    std::map<std::pair<std::string, std::string>, int> live;
    for (auto &list : made) {
        for (auto &c : list) {
            // The comparison adds 1 if the table still returns this very cookie and 0 otherwise,
            // so each sum is the number of places taken under one name and user.
            live[{c->getCookieName(), c->getUid()}] +=
                manager->getCookie(c->getCookieName(), c->getCookie()) == c;
        }
    }
    for (auto &[key, n] : live) {
        EXPECT_LE(n, kMax) << key.first << " " << key.second;
    }
    // After the race each user and name must still work normally: a new cookie with a maximum of
    // one has to push out all the others, which makes it the oldest one found.
    for (int u = 0; u < kUsers; ++u) {
        for (const char *name : kNames) {
            auto uid = "u" + std::to_string(u);
            auto c = manager->addCookie(name, uid, kLong, toolkit::Any(), 1);
            EXPECT_EQ(manager->getCookieByUid(name, uid), c);
        }
    }
}
