// The head rules of the local proxy, by table: Connection tokens, the Host
// check, relay-move targets, log dumps and the error reply.
#include <string>

#include <gtest/gtest.h>

#include "Http/HttpRequestHead.h"
#include "httpproxy/HttpProxyHead.h"

using namespace ZVN;

namespace {

TEST(HttpProxyHead, ConnectionTokens) {
    struct Row {
        std::vector<std::string> values;
        bool upgrade;
    } rows[] = {
        {{"Upgrade"}, true},
        {{"upgrade"}, true},
        {{"keep-alive, Upgrade"}, true},
        {{"keep-alive"}, false},
        {{"keep-alive", " UPGRADE "}, true},
        {{"Upgraded"}, false},
        {{"x-upgrade"}, false},
        {{}, false},
    };
    for (const auto &row : rows) {
        p2sp::StrCaseMap headers;
        for (const auto &v : row.values) {
            // emplace_force adds an entry even when the name is already there, so the
            // {"keep-alive", " UPGRADE "} row makes two Connection headers. It passes only if
            // every value is searched, with blanks trimmed and case ignored.
            headers.emplace_force("connection", v);
        }
        // The label shows just the first value, and the empty row needs the guard because
        // values[0] would not exist.
        EXPECT_EQ(hasConnectionToken(headers, "upgrade"), row.upgrade)
            << (row.values.empty() ? "" : row.values[0]);
    }
}

TEST(HttpProxyHead, HostNamesTheProxy) {
    struct Row {
        const char *host;
        bool ok;
    } rows[] = {
        {"127.0.0.1:8080", true},   {"localhost:8080", true},       {"LOCALHOST:8080", true},
        {"127.0.0.1", false},       {"localhost:8081", false},      {"evil.example:8080", false},
        {"127.0.0.1:80801", false}, {"nas1.localhost:8080", false}, {"", false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(isProxyHost(row.host, 8080), row.ok) << row.host;
    }
}

// A target is the domain with exactly one valid label and a dot in front. "nas2.evilrelay.test"
// ends in "relay.test" but lacks the dot boundary, "a.b.relay.test" has one label too many, and an
// empty domain accepts nothing. A port in the domain is part of the match.
TEST(HttpProxyHead, RelayMoveTargets) {
    struct Row {
        const char *target;
        const char *domain;
        bool ok;
    } rows[] = {
        {"nas2.relay.test", "relay.test", true},
        {"NAS2.Relay.Test", "relay.test", true},
        {"nas2.localhost:8443", "localhost:8443", true},
        {"nas2.localhost:9999", "localhost:8443", false},
        {"evil.example", "relay.test", false},
        {"relay.test", "relay.test", false},
        {"a.b.relay.test", "relay.test", false},
        {"-x.relay.test", "relay.test", false},
        {"x_y.relay.test", "relay.test", false},
        {"nas2.evilrelay.test", "relay.test", false},
        {"nas2.relay.test", "", false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(isRelayMoveTarget(row.target, row.domain), row.ok) << row.target << " in " << row.domain;
    }
}

TEST(HttpProxyHead, LogDumpRedactsAndCuts) {
    // The lower-case "authorization" checks that names match in any case; "X: y" after it checks
    // that redaction ends with its own line.
    std::string head = "GET /a HTTP/1.1\r\nCookie: sid=SECRET\r\nauthorization: Bearer TOKEN\r\nX: y\r\n\r\n";
    auto dump = logDump(head.data(), head.size());
    EXPECT_EQ(dump.find("SECRET"), std::string::npos);
    EXPECT_EQ(dump.find("TOKEN"), std::string::npos);
    EXPECT_NE(dump.find("X: y"), std::string::npos);
    std::string big(5000, 'a');
    EXPECT_LE(logDump(big.data(), big.size()).size(), 515u);
    // The length of 4 covers two control bytes and "ok"; each control byte becomes one dot.
    std::string bin("\x01\x02ok", 4);
    EXPECT_EQ(logDump(bin.data(), bin.size()), "..ok");
}

TEST(HttpProxyHead, ConnectReplyByteForByte) {
    // 1994-11-06 08:49:37 UTC
    auto reply = buildErrorResponse(501, "Unsupport CONNECT", 784111777);
    // The length of 28 is 8 for {"msg":", 17 for the message, 2 for the closing quote and brace,
    // and 1 for the newline.
    EXPECT_EQ(reply, "HTTP/1.1 501 Not Implemented\r\n"
                     "Connection: close\r\n"
                     "Content-Length: 28\r\n"
                     "Content-Type: application/json; charset=utf-8\r\n"
                     "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                     "Server: ZVAgent\r\n"
                     "\r\n"
                     "{\"msg\":\"Unsupport CONNECT\"}\n");
}

TEST(HttpProxyHead, RebuiltHeads) {
    p2sp::StrCaseMap headers;
    headers.emplace_force("Location", "http://127.0.0.1:1/x");
    headers.emplace_force("content-length", "0");
    // Headers come out in the map's case-blind order, not as inserted: content-length precedes
    // Location, though plain byte order would put the capital L first.
    EXPECT_EQ(buildResponseHead("302", headers),
              "HTTP/1.1 302 Found\r\ncontent-length: 0\r\nLocation: http://127.0.0.1:1/x\r\n\r\n");
    p2sp::StrCaseMap req;
    req.emplace_force("Host", "127.0.0.1:1");
    req.emplace_force("Zv-SDK-Agent", "a");
    // A repeated name is kept, and both lines are written in insertion order.
    req.emplace_force("Zv-SDK-Agent", "zvlinkAgent");
    EXPECT_EQ(buildRequestHead("GET", "http://h/p?q", req),
              "GET http://h/p?q HTTP/1.1\r\nHost: 127.0.0.1:1\r\nZv-SDK-Agent: a\r\nZv-SDK-Agent: "
              "zvlinkAgent\r\n\r\n");
}

} // namespace
