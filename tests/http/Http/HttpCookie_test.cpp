/*
 * Checks the client side of cookies, from the text of a Set-Cookie line to the cookies chosen for
 * a later request. The date and path helpers are tested first on their own, then parsing, which
 * combines the line with the origin host, the request path and the server's Date. Parsed cookies
 * go into the process-wide jar through set and come back through get or cookieHeader, filtered by
 * host, port, path, security and time. Expected values are relative to the real clock wherever the
 * code reads it, while the jar also takes an explicit time, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Http/HttpCookie.h"
#include "Http/HttpCookieStorage.h"
#include "Util/util.h"

namespace {

constexpr int64_t k1994 = 784111777; // 1994-11-06 08:49:37 UTC

// The jar is one per process: every test works on hosts of its own.
std::string uniqueHost(const char *tag) {
    // One counter serves all tags, so "paths" and "site" get different numbers as well. It is
    // atomic, so concurrent callers cannot get the same one.
    static std::atomic<int> n{0};
    return std::string(tag) + std::to_string(++n) + ".example.test";
}

// Joins the cookies in the order the jar returned them, so a comparison with this text checks the
// order as well as the content.
std::string names(const std::vector<p2sp::HttpCookie::Ptr> &cookies) {
    std::string out;
    for (auto &c : cookies) {
        out += (out.empty() ? "" : ";") + c->getKey() + "=" + c->getVal();
    }
    return out;
}

// With the default empty date, an Expires value is taken as written, without correction for the
// server's clock.
p2sp::HttpCookie::Ptr parse(const std::string &line, const std::string &host, const std::string &path = "/",
                            const std::string &date = "") {
    return p2sp::HttpCookie::parseSetCookie(line, host, path, date);
}

} // namespace

TEST(CookieDateTest, ReadsEveryFormTheRfcAlgorithmAccepts) {
    // An empty expect means that the text is refused. Two-digit years from 70 up fall in the 1900s
    // and lower ones in the 2000s: "69" gives 3124224000, which is in 2069, and "70" gives 0. A
    // zone is read over, so "+0800" changes nothing. Refused are a missing field, a year before
    // 1601, a second of 60, a year of five digits and a day that its month does not have.
    struct Case {
        const char *text;
        std::optional<int64_t> expect;
    } cases[] = {
        // The HTTP date and the month-first form this system's server writes.
        {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
        {"Sun, Nov 06 1994 08:49:37 GMT", k1994},
        // RFC 850 and asctime.
        {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
        {"Sun Nov  6 08:49:37 1994", k1994},
        // Odd but accepted: any order, case, long names, one-digit fields, trailing junk.
        {"1994 nov 6 08:49:37", k1994},
        {"NOVEMBER 06, 1994, 08:49:37 UTC", k1994},
        {"6 Nov 1994 8:9:7", 784109347},
        {"06th Nov 1994GMT 08:49:37z", k1994},
        {"Sun, 06 Nov 1994 08:49:37 +0800", k1994},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"01-Jan-00 00:00:00", 946684800},
        {"01-Jan-69 00:00:00", 3124224000},
        {"01-Jan-70 00:00:00", 0},
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        // Past 2038 and the far ends of the range.
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Mon, 01 Jan 1601 00:00:00 GMT", -11644473600},
        // Refused.
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"Sun, 06 Nov 1994 GMT", std::nullopt},
        {"Sun, 06 Nov 08:49:37 GMT", std::nullopt},
        {"Sun, Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},
        {"Thu, 31 Apr 2023 12:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 19945 08:49:37 GMT", std::nullopt},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(p2sp::parseCookieDate(c.text), c.expect);
    }
}

TEST(CookieDateTest, RoundTripsTheSystemsOwnFormat) {
    // The server side writes its cookies' expiry with this format.
    for (time_t t :
         {time_t(0), time_t(784111777), time_t(1709208000), time_t(2147483648), time_t(4102444799)}) {
        // Both formats give 29 characters and a terminator, so 64 is ample.
        char text[64];
        struct tm tm;
        // The fields have to be in UTC because the text says GMT. Local time would shift the
        // result by the zone of the machine.
        gmtime_r(&t, &tm);
        // strftime takes day and month names from the current locale. They are English in the
        // default "C" locale, which this test relies on.
        strftime(text, sizeof(text), "%a, %b %d %Y %H:%M:%S GMT", &tm);
        SCOPED_TRACE(text);
        EXPECT_EQ(p2sp::parseCookieDate(text), static_cast<int64_t>(t));
        strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        EXPECT_EQ(p2sp::parseCookieDate(text), static_cast<int64_t>(t));
    }
}

TEST(CookiePathTest, MatchAndDefault) {
    // A prefix counts only if it ends at a path segment. "/abcdef" begins with "/abc", but the
    // next character is "e" and not a slash, so it does not match. A cookie path that ends in a
    // slash does not cover the same path without it, and case matters.
    struct Case {
        const char *request;
        const char *cookie;
        bool match;
    } cases[] = {
        {"/abc", "/abc", true},      {"/abc/", "/abc", true},
        {"/abc/def", "/abc", true},  {"/abcdef", "/abc", false},
        {"/", "/abc", false},        {"/ab", "/abc", false},
        {"/abc/def", "/abc/", true}, {"/abc", "/abc/", false},
        {"/anything", "/", true},    {"/", "/", true},
        {"/ABC", "/abc", false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(p2sp::cookiePathMatch(c.request, c.cookie), c.match) << c.request << " vs " << c.cookie;
    }
    // The default is everything before the last slash, with the query cut off first. "/a/b?q=/c/d"
    // becomes "/a/b" and then "/a", so slashes in the query play no part. If nothing is left, or
    // the path does not begin with a slash, the result is "/".
    struct Default {
        const char *request;
        const char *path;
    } defaults[] = {
        {"", "/"},
        {"x", "/"},
        {"/", "/"},
        {"/a", "/"},
        {"/a/b", "/a"},
        {"/a/b/", "/a/b"},
        {"/a/b?q=/c/d", "/a"},
    };
    for (auto &d : defaults) {
        EXPECT_EQ(p2sp::cookieDefaultPath(d.request), d.path) << d.request;
    }
}

TEST(HttpCookieTest, ParsesSetCookieLines) {
    // Taken before any line is parsed, so an expiry computed later from Max-Age cannot be below
    // this time plus the age.
    const int64_t now = p2sp::HttpCookie::now();
    const std::string future = "Fri, 31 Dec 9999 23:59:59 GMT";
    const std::string past = "Thu, 01 Jan 1970 00:00:00 GMT";
    // Null means that no cookie comes back at all. Expired means that one comes back but is
    // already over, which the jar needs in order to delete a stored cookie.
    enum Life { Null, Session, Persistent, Expired };
    struct Case {
        const char *name;
        std::string line;
        std::string request_path;
        Life life;
        // The defaults let a row stop early: a Null row gives only its first four fields, because
        // nothing else is checked for it.
        std::string key = "", value = "", path = "";
        // INT64_MIN marks rows whose expiry is only required to be far away, since no exact offset
        // from now can be given for them.
        int64_t expiry_from_now = 0; // for Persistent; INT64_MIN: far future
        // Without a usable Domain attribute the cookie belongs to the origin host alone. With
        // ".H.Test" the leading dot is dropped, the case is lowered, and the cookie is no longer
        // limited to that host.
        std::string domain = "h.test";
        bool host_only = true;
        bool secure = false;
    } cases[] = {
        {"plain", "a=b", "/x/y", Session, "a", "b", "/x"},
        {"blanks trimmed", "  a = b c ;  ", "/", Session, "a", "b c", "/"},
        {"empty value", "a=", "/", Session, "a", "", "/"},
        {"value with =", "a=b=c", "/", Session, "a", "b=c", "/"},
        {"attribute case and blanks", "a=b; PaTh = /p ;SECURE", "/", Session, "a", "b", "/p", 0, "h.test",
         true, true},
        {"path not absolute", "a=b; path=rel", "/q/r", Session, "a", "b", "/q"},
        {"empty path", "a=b; path=", "/q/r", Session, "a", "b", "/q"},
        {"last path wins", "a=b; path=/1; path=/2", "/", Session, "a", "b", "/2"},
        {"expires", "a=b; Expires=" + future, "/", Persistent, "a", "b", "/", INT64_MIN},
        {"expires unreadable", "a=b; expires=soon", "/", Session, "a", "b", "/"},
        {"expires in the past", "a=b; expires=" + past, "/", Expired, "a", "b", "/"},
        {"max-age", "a=b; Max-Age=100", "/", Persistent, "a", "b", "/", 100},
        {"max-age beats earlier expires", "a=b; max-age=100; expires=" + past, "/", Persistent, "a", "b", "/",
         100},
        {"max-age beats later expires", "a=b; expires=" + past + "; max-age=100", "/", Persistent, "a", "b",
         "/", 100},
        {"max-age zero", "a=b; max-age=0; expires=" + future, "/", Expired, "a", "b", "/"},
        {"max-age negative", "a=b; max-age=-5", "/", Expired, "a", "b", "/"},
        {"max-age not a number", "a=b; max-age=1e3", "/", Session, "a", "b", "/"},
        {"max-age bare minus", "a=b; max-age=-", "/", Session, "a", "b", "/"},
        {"max-age huge", "a=b; max-age=99999999999999999999999", "/", Persistent, "a", "b", "/", INT64_MIN},
        {"domain", "a=b; Domain=.H.Test", "/", Session, "a", "b", "/", 0, "h.test", false},
        {"empty domain ignored", "a=b; domain=", "/", Session, "a", "b", "/", 0, "h.test", true},
        {"unknown attributes", "a=b; HttpOnly; SameSite=Lax; Version=1", "/", Session, "a", "b", "/"},
        {"no equals", "token", "/", Null},
        {"empty name", "=b", "/", Null},
        {"blank name", "  =b", "/", Null},
        {"control character", std::string("a=b\x01"), "/", Null},
        {"line end", "a=b\r\nX: y", "/", Null},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The origin has an upper-case letter and a port, so each row also checks that the host is
        // lowered and the port is split off.
        auto cookie = p2sp::HttpCookie::parseSetCookie(c.line, "H.test:8080", c.request_path, "");
        if (c.life == Null) {
            EXPECT_FALSE(cookie);
            continue;
        }
        ASSERT_TRUE(cookie);
        EXPECT_EQ(cookie->getKey(), c.key);
        EXPECT_EQ(cookie->getVal(), c.value);
        EXPECT_EQ(cookie->getPath(), c.path);
        EXPECT_EQ(cookie->getHost(), "h.test");
        EXPECT_EQ(cookie->getPort(), "8080");
        EXPECT_EQ(cookie->getDomain(), c.domain);
        EXPECT_EQ(cookie->isHostOnly(), c.host_only);
        EXPECT_EQ(cookie->isSecure(), c.secure);
        // An expired cookie still counts as persistent, because it carries an expiry. Only the
        // conversion to bool tells the two apart.
        EXPECT_EQ(cookie->isPersistent(), c.life != Session);
        EXPECT_EQ(static_cast<bool>(*cookie), c.life != Expired);
        if (c.life == Persistent) {
            if (c.expiry_from_now == INT64_MIN) {
                // 2^32 seconds are about 136 years. This covers both the year 9999 and a Max-Age
                // with too many digits for 64 bits, which must give a distant expiry and not wrap
                // into the past.
                EXPECT_GT(cookie->getExpiry(), now + (int64_t(1) << 32));
            } else {
                EXPECT_GE(cookie->getExpiry(), now + c.expiry_from_now);
                // The upper bound leaves a minute for a slow run between reading now and parsing
                // the line.
                EXPECT_LE(cookie->getExpiry(), now + c.expiry_from_now + 60);
            }
        }
    }
}

TEST(HttpCookieTest, ExpiresIsMeasuredAgainstTheServersDate) {
    // The server's clock says 1994; its cookie is meant to live one hour.
    const int64_t now = p2sp::HttpCookie::now();
    // Both forms of the Date header must give the same correction.
    for (const char *date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, Nov 06 1994 08:49:37 GMT"}) {
        SCOPED_TRACE(date);
        // Expires minus Date is 3600 seconds, and that span is counted from the local time. Taken
        // literally, the expiry would be decades in the past and the cookie would be dead on
        // arrival.
        auto cookie = parse("a=b; expires=Sun, 06 Nov 1994 09:49:37 GMT", "h:80", "/", date);
        ASSERT_TRUE(cookie);
        EXPECT_TRUE(*cookie);
        EXPECT_GE(cookie->getExpiry(), now + 3600);
        EXPECT_LE(cookie->getExpiry(), now + 3600 + 60);
    }
    // An unreadable Date leaves the expiry as written.
    auto cookie = parse("a=b; expires=Sun, 06 Nov 1994 09:49:37 GMT", "h:80", "/", "yesterday");
    ASSERT_TRUE(cookie);
    // The span cannot be computed here, so the literal 784115377 stays and the cookie counts as
    // expired.
    EXPECT_EQ(cookie->getExpiry(), k1994 + 3600);
    EXPECT_FALSE(*cookie);
}

TEST(HttpCookieTest, DomainMustCoverTheOriginHost) {
    struct Case {
        const char *host;
        const char *domain;
        bool ok;
    } cases[] = {
        {"www.example.test:80", "example.test", true},
        {"www.example.test:80", ".EXAMPLE.test", true},
        {"example.test:80", "example.test", true},
        {"a.b.example.test", "b.example.test", true},
        {"www.example.test:80", "other.test", false},
        {"www.badexample.test:80", "example.test", false},
        {"example.test:80", "www.example.test", false},
        {"www.example.test:80", "test", false},
        {"10.0.0.1:80", "0.0.1", false},
        {"10.0.0.1:80", "10.0.0.1", true},
        {"[::1]:80", "[::1]", true},
    };
    for (auto &c : cases) {
        auto cookie = parse(std::string("a=b; domain=") + c.domain, c.host);
        // A wrong domain does not make the parser fail. The cookie comes back and isWellFormed
        // reports the mismatch, so callers have to ask.
        ASSERT_TRUE(cookie);
        EXPECT_EQ(cookie->isWellFormed(), c.ok) << c.host << " / " << c.domain;
    }
}

TEST(HttpCookieTest, HostTextSplitsIntoHostAndPort) {
    // Only a colon after the closing bracket starts a port, so "[::1]" has none. A bare "::1" is
    // kept whole as the host. A missing port stays empty and is not filled in with a default.
    struct Case {
        const char *text, *host, *port;
    } cases[] = {
        {"Example.Test:8080", "example.test", "8080"},
        {"example.test", "example.test", ""},
        {"[::1]:443", "[::1]", "443"},
        {"[::1]", "[::1]", ""},
        {"::1", "::1", ""},
        {"", "", ""},
    };
    for (auto &c : cases) {
        p2sp::HttpCookie cookie;
        cookie.setHost(c.text);
        EXPECT_EQ(cookie.getHost(), c.host) << c.text;
        EXPECT_EQ(cookie.getPort(), c.port) << c.text;
    }
}

TEST(HttpCookieStorageTest, SendsByHostPortAndPath) {
    auto &jar = p2sp::HttpCookieStorage::Instance();
    std::string host = uniqueHost("paths");
    // The cookies are stored out of order on purpose of the check below: c goes in before a, yet
    // the expected text is sorted by path first and by name within one path.
    jar.set(parse("c=3; path=/abc", host + ":80"));
    jar.set(parse("a=1; path=/abc", host + ":80"));
    jar.set(parse("root=0; path=/", host + ":80"));
    jar.set(parse("deep=4; path=/abc/def", host + ":80"));
    jar.set(parse("other=5; path=/abcd", host + ":80"));
    std::string upper = host;
    for (auto &ch : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, and plain char may be signed.
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }

    // The port is compared as text, so a host without a port does not reach cookies stored under
    // ":80". An empty path is treated as "/", and a query does not disturb the path match.
    struct Case {
        std::string host, path, expect;
    } cases[] = {
        {host + ":80", "/abc", "root=0;a=1;c=3"},
        {host + ":80", "/abc/", "root=0;a=1;c=3"},
        {host + ":80", "/abc/def/x?q=1", "root=0;a=1;c=3;deep=4"},
        {host + ":80", "/abcdef", "root=0"},
        {host + ":80", "/abcd/e", "root=0;other=5"},
        {host + ":80", "/", "root=0"},
        {host + ":80", "", "root=0"},
        // The host is one whatever its case; another port is another origin.
        {upper + ":80", "/", "root=0"},
        {host + ":81", "/abc", ""},
        {host, "/abc", ""},
        {"x" + host + ":80", "/abc", ""},
    };
    // As the clients send them in the Cookie field.
    for (auto &c : cases) {
        EXPECT_EQ(jar.cookieHeader(c.host, c.path), c.expect) << c.host << c.path;
    }
}

TEST(HttpCookieStorageTest, DomainCookiesReachSubdomainsHostCookiesDoNot) {
    auto &jar = p2sp::HttpCookieStorage::Instance();
    std::string site = uniqueHost("site");
    jar.set(parse("shared=1; domain=" + site, "www." + site + ":80"));
    jar.set(parse("own=2", "www." + site + ":80"));
    // The domain does not cover the host that sent it, so set drops the cookie. It shows up
    // neither for the sender nor for the domain it names.
    jar.set(parse("stray=3; domain=elsewhere.test", "www." + site + ":80"));

    EXPECT_EQ(names(jar.get("www." + site + ":80", "/")), "own=2;shared=1");
    EXPECT_EQ(names(jar.get(site + ":80", "/")), "shared=1");
    EXPECT_EQ(names(jar.get("a.b." + site + ":80", "/")), "shared=1");
    EXPECT_EQ(names(jar.get("bad" + site + ":80", "/")), "");
    // The port separates origins for domain cookies as well: even "shared" is not sent to port 81.
    EXPECT_EQ(names(jar.get("www." + site + ":81", "/")), "");
    EXPECT_EQ(names(jar.get("elsewhere.test:80", "/")), "");
}

TEST(HttpCookieStorageTest, SecureCookiesOnlyOverSecureConnections) {
    auto &jar = p2sp::HttpCookieStorage::Instance();
    std::string host = uniqueHost("secure") + ":443";
    jar.set(parse("s=1; Secure", host));
    jar.set(parse("p=2", host));
    // Port 443 in the host text does not make a request secure. Only the third argument does, and
    // leaving it out means false.
    EXPECT_EQ(names(jar.get(host, "/")), "p=2");
    EXPECT_EQ(names(jar.get(host, "/", false)), "p=2");
    EXPECT_EQ(names(jar.get(host, "/", true)), "p=2;s=1");
}

TEST(HttpCookieStorageTest, ReplaceDeleteAndExpire) {
    auto &jar = p2sp::HttpCookieStorage::Instance();
    std::string host = uniqueHost("life") + ":80";
    // The time is fixed once and passed to get, so a lookup two hours ahead needs no waiting.
    const int64_t now = p2sp::HttpCookie::now();

    // Same name, domain and path replaces; another path is another cookie.
    jar.set(parse("a=old; path=/p", host));
    jar.set(parse("a=new; path=/p", host));
    jar.set(parse("a=other; path=/p/q", host));
    EXPECT_EQ(names(jar.get(host, "/p/q")), "a=new;a=other");

    // An expired Set-Cookie deletes; Max-Age 0 too; other paths stay.
    jar.set(parse("a=; path=/p; expires=Thu, 01 Jan 1970 00:00:00 GMT", host));
    // The delete removed only the cookie at "/p". The one at "/p/q" has the same name but is a
    // separate entry.
    EXPECT_EQ(names(jar.get(host, "/p/q")), "a=other");
    jar.set(parse("a=x; path=/p/q; max-age=0", host));
    EXPECT_EQ(names(jar.get(host, "/p/q")), "");
    // Deleting what is not there is harmless.
    jar.set(parse("zz=; max-age=-1", host));

    // A session cookie lives as long as the jar; a persistent one until its expiry.
    jar.set(parse("session=1", host));
    jar.set(parse("hour=1; max-age=3600", host));
    EXPECT_EQ(names(jar.get(host, "/", false, now + 60)), "hour=1;session=1");
    // The hour cookie ends about 3600 seconds after now, so 7200 is past it. The session cookie
    // has no expiry and stays.
    EXPECT_EQ(names(jar.get(host, "/", false, now + 7200)), "session=1");
    // The expired one left the jar at that lookup: even the earlier time no
    // longer finds it.
    EXPECT_EQ(names(jar.get(host, "/", false, now + 60)), "session=1");
    // An expired cookie never enters the jar.
    jar.set(parse("late=1; max-age=10", host), now + 100);
    // Looking at now, before the ten seconds are over, would find the cookie if it had been
    // stored. Its absence shows that set itself refused it, judged by the time given as its second
    // argument.
    EXPECT_EQ(names(jar.get(host, "/", false, now)), "session=1");
}

TEST(HttpCookieStorageTest, MalformedCookiesAreIgnored) {
    auto &jar = p2sp::HttpCookieStorage::Instance();
    std::string host = uniqueHost("bad") + ":80";
    jar.set(nullptr);
    // These cookies are built by hand because the parser returns null for a line with control
    // characters, so it could not produce the second one.
    auto no_host = std::make_shared<p2sp::HttpCookie>();
    no_host->setKeyVal("a", "b");
    jar.set(no_host);
    auto injected = std::make_shared<p2sp::HttpCookie>();
    injected->setHost(host);
    // Inside a Cookie header this line break would end the field and begin another one. The cookie
    // counts as invalid although it has no expiry at all.
    injected->setKeyVal("a", "b\r\nX-Evil: 1");
    EXPECT_FALSE(*injected);
    jar.set(injected);
    auto semicolon = std::make_shared<p2sp::HttpCookie>();
    semicolon->setHost(host);
    // A semicolon separates pairs, so this value would be read as two cookies, a=b and c=d.
    semicolon->setKeyVal("a", "b;c=d");
    jar.set(semicolon);
    EXPECT_EQ(names(jar.get(host, "/")), "");
    // An empty host must find nothing, not even the cookie that was set without one.
    EXPECT_EQ(names(jar.get("", "/")), "");
}

TEST(HttpCookieStorageTest, ManyThreadsShareTheJar) {
    auto &jar = p2sp::HttpCookieStorage::Instance();
    std::string host = uniqueHost("threads") + ":80";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes under its own name, k0 to k3, so threads compete for the jar but not
        // for the same cookie. That makes the final values predictable.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                jar.set(parse("k" + std::to_string(t) + "=" + std::to_string(i) + "; path=/" +
                                  std::to_string(i % 5),
                              host));
                // The result is not used. The call is there so that reads overlap with writes from
                // the other threads.
                jar.get(host, "/" + std::to_string(i % 5));
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    // One cookie per thread and path, with the last value written there.
    auto all = jar.get(host, "/4");
    ASSERT_EQ(all.size(), 4u);
    for (auto &c : all) {
        EXPECT_EQ(c->getVal(), "499");
    }
}
