/*
 * Runs a table of RTSP URLs through the parser and compares six result fields per row, then checks
 * that a port that is not a number raises an exception. Each row gets a fresh object, so nothing
 * carries over from the row before.
 */
#include <gtest/gtest.h>

#include "Http/RtspUrl.h"
#include "Util/util.h"

TEST(RtspUrlTest, Parse) {
    // The expected url has lost its credentials. With no port in the input, 322 is expected for
    // rtsps and 554 for rtsp. The last '@' ends the credentials, so u:p@x@cam gives password p@x.
    struct Case {
        const char *input;
        bool is_ssl;
        uint16_t port;
        const char *url, *user, *password, *host;
    } cases[] = {
        {"rtsps://u:pw@cam/live", true, 322, "rtsp://cam/live", "u", "pw", "cam"},
        {"rtsp://cam:855/live", false, 855, "rtsp://cam:855/live", "", "", "cam"},
        {"RTSPS://cam/live", true, 322, "RTSPS://cam/live", "", "", "cam"},
        {"rtsp://cam", false, 554, "rtsp://cam", "", "", "cam"},
        {"rtsp://cam:9?x=1", false, 9, "rtsp://cam:9?x=1", "", "", "cam"},
        {"rtsp://a%40b:p%3Aw%00@[::1]:8554/s", false, 8554, "rtsp://[::1]:8554/s", "a@b", "p:w%00", "::1"},
        {"rtsp://user@cam/x", false, 554, "rtsp://cam/x", "user", "", "cam"},
        {"rtsp://u:p@x@cam/x", false, 554, "rtsp://cam/x", "u", "p@x", "cam"},
    };
    for (const auto &c : cases) {
        p2sp::RtspUrl url;
        url.parse(c.input);
        EXPECT_EQ(url.is_ssl, c.is_ssl) << c.input;
        EXPECT_EQ(url.port, c.port) << c.input;
        EXPECT_EQ(url.url, c.url) << c.input;
        EXPECT_EQ(url.user, c.user) << c.input;
        EXPECT_EQ(url.password, c.password) << c.input;
        EXPECT_EQ(url.host, c.host) << c.input;
    }
}

TEST(RtspUrlTest, BadHostThrows) {
    p2sp::RtspUrl url;
    EXPECT_THROW(url.parse("rtsp://cam:port/live"), toolkit::AssertFailedException);
}
