/*
 * Checks the date writer against fixed texts, then by a round trip through the cookie date reader,
 * so that both must agree to the second.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Http/HttpCookie.h"
#include "Http/HttpDate.h"

TEST(HttpDateTest, FormatsTheDayFirstFormOfRfc9110) {
    struct Case {
        int64_t seconds;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        // Clamped to what four year digits can hold.
        {-5, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(p2sp::httpDate(c.seconds), c.text) << c.seconds;
    }
}

TEST(HttpDateTest, TheCookieDateReaderGetsTheSameSecondBack) {
    // The step is 37 days plus 3671 s (1 h 1 min 11 s), so the date and the time of day both shift
    // on every pass up to 2100.
    for (int64_t t = 0; t < 4102444800; t += 86400 * 37 + 3671) {
        auto back = p2sp::parseCookieDate(p2sp::httpDate(t));
        ASSERT_TRUE(back) << p2sp::httpDate(t);
        EXPECT_EQ(*back, t) << p2sp::httpDate(t);
    }
}
