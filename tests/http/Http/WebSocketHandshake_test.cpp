/*
 * Checks the string helpers of the WebSocket opening handshake: the accept value derived from a
 * key, the random client key, the URL built from host, port and scheme flag, and the rewrite of a
 * ws scheme to its http counterpart. The tests are independent and share no state.
 */
#include <gtest/gtest.h>

#include <set>

#include "Http/WebSocketHandshake.h"

using namespace p2sp;

// The key/accept pair worked through in RFC 6455, section 1.3.
TEST(WebSocketHandshake, AcceptOfTheRfcSampleKey) {
    EXPECT_EQ(makeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, KeysAreSixteenFreshBytes) {
    std::set<std::string> keys;
    for (int i = 0; i < 64; ++i) {
        auto key = makeWebSocketKey();
        // Base64 of 16 bytes: five groups of three give 20 characters, and the lone last byte
        // gives two more plus "==".
        ASSERT_EQ(key.size(), 24u) << key;
        EXPECT_EQ(key.substr(22), "==");
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 64u);
}

TEST(WebSocketHandshake, UrlOfHostAndPort) {
    struct Case {
        std::string host;
        // Zero leaves out the port and the trailing slash as well; 443 is written out even for
        // wss.
        uint16_t port;
        bool wss;
        std::string url;
    } cases[] = {
        {"gw", 443, true, "wss://gw:443/"},
        {"gw", 0, true, "wss://gw"},
        {"127.0.0.1", 8080, false, "ws://127.0.0.1:8080/"},
        {"::1", 8080, false, "ws://[::1]:8080/"},
        {"fe80::1%eth0", 0, true, "wss://[fe80::1%eth0]"},
        {"[::1]", 65535, false, "ws://[::1]:65535/"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(makeWebSocketUrl(c.host, c.port, c.wss), c.url);
    }
}

TEST(WebSocketHandshake, HttpUrlChangesOnlyTheScheme) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ws://h:1/", "http://h:1/"},
        {"wss://h/p?q=1", "https://h/p?q=1"},
        {"WSS://h", "https://h"},
        {"Ws://h", "http://h"},
        // Text inside the path or query is not touched.
        {"ws://h/a?next=wss://other/", "http://h/a?next=wss://other/"},
        {"http://h/", "http://h/"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(webSocketHttpUrl(c.in), c.out) << c.in;
    }
}
