// The gateway clients without a gateway: endpoints, the URL rules, the
// account headers and login text under a pinned clock, session ids across
// threads, the access-configuration reader, report bodies and the failures
// that are answered before anything is sent.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GatewayFixture.h"
#include "LogCapture.h"
#include "api/ApiAccessConfig.h"
#include "api/ApiAccessGateway.h"
#include "api/ApiComHttp.h"
#include "api/ApiDataCenter.h"
#include "api/CloudJson.h"
#include "api/GatewayRequest.h"
#include "crypto/AES256GCM.h"
#include "crypto/Base64Coder.h"
#include "crypto/RSAEncryption.h"
#include "p2p/UUIDv4.h"

using namespace gatewaytest;
using namespace ZVN;

namespace {

// Building the string from iterators keeps zero bytes, which sealed data and the account id header
// can contain.
std::string b64decode(const std::string &text) {
    auto bytes = Base64Coder::decode(text);
    return std::string(bytes.begin(), bytes.end());
}

// Failure comes back as a marker text instead of an exception, so a wrong key shows up as a
// readable mismatch and cannot be confused with a message that opened to an empty string.
std::string openUnder(const std::string &key, const std::string &sealed) {
    AES256GCM cipher;
    cipher.setKey(key);
    auto opened = cipher.openGoStyle(reinterpret_cast<const uint8_t *>(sealed.data()), sealed.size());
    return opened ? std::string(opened->begin(), opened->end()) : std::string("<does not open>");
}

// Gives the centre an access address without a request.
void setAccess(const std::shared_ptr<ApiGatewayCenter> &center, const std::string &url) {
    // With the address supplied, start has nothing to ask for and the null callback is acceptable.
    // ASSERT_TRUE returns from this helper only, so after a failure the calling test still runs
    // on.
    ASSERT_TRUE(center->start("unused.example", 0, url, nullptr));
}

// The 123 milliseconds past the whole second are deliberate ballast for the arithmetic: gateway
// time arrives in seconds, so any cut to whole seconds leaves 123 visible in the expected offsets.
const uint64_t kNow = 1700000000123ULL;

bool has(const testsupport::LogCapture &log, const std::string &text) {
    return log.lines().find(text) != std::string::npos;
}

} // namespace

// The pattern fixes the version digit to 4 and the first digit of the fourth group to 8, 9, a or
// b, the variant bits of RFC 4122. Collecting the ids in a set turns a duplicate into a size below
// 200.
TEST(GatewayUuid, VersionFourForm) {
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = p2sp::generateUUIDv4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(GatewayCenter, EndpointsPerVersion) {
    // The position in paths is the numeric value of ApiGatewayIndex, so reordering that enum
    // breaks this table. An empty string means that the version has no such endpoint.
    struct Row {
        int version;
        const char *paths[6];
    } rows[] = {
        {1, {"/v1/access", "/v1/p2psignal/forward", "/v1/ws", "/v1/p2pmetric/forward", "", ""}},
        {2,
         {"/v2/access", "/v2/p2psignal/forward", "/v2/ws", "", "/v2/datacenter/events",
          "/v2/p2psignal/getConfig"}},
        {3, {"", "", "", "", "", ""}},
    };
    for (const auto &row : rows) {
        auto center = makeCenter(static_cast<ApiGatewayVersion>(row.version));
        setAccess(center, "gw.example:8443");
        for (int i = 0; i < 6; ++i) {
            // A missing endpoint must give an entirely empty URL, not the bare base address, since
            // an empty URL is what tells a caller that there is nothing to request.
            std::string expected =
                row.paths[i][0] ? std::string("https://gw.example:8443") + row.paths[i] : "";
            EXPECT_EQ(center->getRequestUrl(static_cast<ApiGatewayIndex>(i)), expected)
                << "version " << row.version << " index " << i;
        }
        // The WebSocket address carries no scheme. It also differs from getRequestUrl when the
        // path is missing: version 3 still yields "gw.example:8443" here, where the request URL is
        // empty.
        std::string ws;
        center->getWSUrl(ws);
        EXPECT_EQ(ws, std::string("gw.example:8443") + row.paths[2]) << row.version;
    }
}

TEST(GatewayCenter, AccessAddressForms) {
    struct Row {
        const char *access;
        bool https;
        const char *url; // forward endpoint, or "" when start refuses
        const char *ws;
    } rows[] = {
        {"gw.example", true, "https://gw.example/v2/p2psignal/forward", "gw.example/v2/ws"},
        {"gw.example", false, "http://gw.example/v2/p2psignal/forward", "gw.example/v2/ws"},
        {"https://gw.example:9443", false, "https://gw.example:9443/v2/p2psignal/forward",
         "gw.example:9443/v2/ws"},
        {"HTTP://gw.example", true, "HTTP://gw.example/v2/p2psignal/forward", "gw.example/v2/ws"},
        {"http://10.0.0.1:80", true, "http://10.0.0.1:80/v2/p2psignal/forward", "10.0.0.1:80/v2/ws"},
        {"[::1]:8080", true, "https://[::1]:8080/v2/p2psignal/forward", "[::1]:8080/v2/ws"},
        // The scheme test is a prefix test: a scheme inside is not one.
        {"gw.example/x?u=http://evil", true, "", ""},
        {"user@gw.example", true, "", ""},
        {"ftp://gw.example", true, "", ""},
        {"gw.example#frag", true, "", ""},
        {"gw.example:0", true, "", ""},
        {"gw.example:65536", true, "", ""},
        {"::1", true, "", ""},
        {"gw example", true, "", ""},
    };
    for (const auto &row : rows) {
        auto center = makeCenter(API_GATEWAY_V2, row.https);
        bool started = center->start("unused.example", 0, row.access, nullptr);
        // The expected URL doubles as the expected verdict: an empty one means that start must
        // return false.
        EXPECT_EQ(started, row.url[0] != 0) << row.access;
        if (!started) {
            // A refused address must not be stored, or later endpoint URLs would be built from it.
            EXPECT_EQ(center->getAccessUrl(), "") << row.access;
            continue;
        }
        EXPECT_EQ(center->getRequestUrl(GATEWAY_FORWARD), row.url) << row.access;
        std::string ws;
        center->getWSUrl(ws);
        EXPECT_EQ(ws, row.ws) << row.access;
    }
}

TEST(GatewayCenter, GivenAccessAddressAnsweredLaterWithoutSending) {
    auto center = makeCenter(API_GATEWAY_V2);
    std::mutex mutex;
    std::condition_variable cv;
    bool called = false;
    std::thread::id caller = std::this_thread::get_id(), callbackThread;
    std::string status, text;
    // Both a gateway host and an access address are given. The address wins, and the caller still
    // gets a reply through the callback, so it needs no separate path for this case.
    ASSERT_TRUE(
        center->start("gw.example", 443, "https://access.example:8443",
                      [&](const toolkit::SockException &ex, const p2sp::Parser &response, std::string t) {
                          // The results are written under the mutex and called is set last, so
                          // once the waiter sees called as true the other values are complete.
                          std::lock_guard<std::mutex> lock(mutex);
                          EXPECT_FALSE(ex);
                          callbackThread = std::this_thread::get_id();
                          status = response.status();
                          text = t;
                          called = true;
                          cv.notify_all();
                      }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return called; }));
    }
    // Posted to a poller: never inside the call.
    EXPECT_NE(callbackThread, caller);
    EXPECT_EQ(status, "200");
    // The made-up reply has the shape of a successful gateway answer, code 0 and a closing
    // newline, so code that reads replies can treat it like a real one.
    EXPECT_EQ(text, "{\"code\":0}\n");
    EXPECT_EQ(center->getAccessUrl(), "https://access.example:8443");
    EXPECT_EQ(center->getRequestUrl(GATEWAY_DATACENTER), "https://access.example:8443/v2/datacenter/events");
}

TEST(GatewayUrlRules, HostsAndAddresses) {
    // The three checks accept different sets. A port stops a text from being an IP literal, a path
    // leaves it valid only as a URL, and a bare IPv6 address is an IP literal but neither of the
    // others, because its colons cannot be told from a port separator.
    struct Row {
        const char *text;
        bool hostPort, ip, url;
    } rows[] = {
        {"gw.example", true, false, true},
        {"gw.example:443", true, false, true},
        {"127.0.0.1", true, true, true},
        {"127.0.0.1:1", true, false, true},
        {"[2001:db8::1]", true, true, true},
        {"[2001:db8::1]:65535", true, false, true},
        {"2001:db8::1", false, true, false},
        {"https://gw.example/base/path", false, false, true},
        {"https://gw.example:", false, false, false},
        {"https://u:p@gw.example", false, false, false},
        {"https://gw.example?q", false, false, false},
        {"javascript://gw.example", false, false, false},
        {"gw..example", false, false, false},
        {"", false, false, false},
        {"gw.example:99999", false, false, false},
        {"[fe80::1", false, false, false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(gateway::isHostPort(row.text), row.hostPort) << row.text;
        EXPECT_EQ(gateway::isIpLiteral(row.text), row.ip) << row.text;
        EXPECT_EQ(gateway::isGatewayUrl(row.text), row.url) << row.text;
    }
    // Brackets are added for IPv6 only, which makes the result acceptable to isHostPort again.
    EXPECT_EQ(gateway::joinHostPort("::1", 80), "[::1]:80");
    EXPECT_EQ(gateway::joinHostPort("10.1.2.3", 8080), "10.1.2.3:8080");
}

TEST(GatewayClock, ExpireTimeInMilliseconds) {
    // An offset of zero means local time is used as it is; a message stays valid for 300000 ms,
    // five minutes.
    EXPECT_EQ(gateway::expireTime(kNow, 0), kNow + 300000);
    // Local clock one hour ahead of the gateway.
    int64_t offset = gateway::clockOffset(kNow, (kNow - 3600000) / 1000);
    // The gateway time is cut to 1699996400 seconds, so the offset is 1700000000123 -
    // 1699996400000 = 3600123: the hour plus the lost 123 ms. A positive offset means the local
    // clock is ahead.
    EXPECT_EQ(offset, 3600123);
    EXPECT_EQ(gateway::expireTime(kNow, offset), kNow - 3600123 + 300000);
    // Local clock behind.
    offset = gateway::clockOffset(kNow, kNow / 1000 + 60);
    // Here the offset is negative, 1700000000123 - 1700000060000 = -59877. Subtracting it moves
    // the expiry forward to 1700000360000, so the offset has to stay signed.
    EXPECT_EQ(gateway::expireTime(kNow, offset), (kNow / 1000 + 60) * 1000 + 300000);

    auto center = makeCenter(API_GATEWAY_V2);
    center->setClock([] { return kNow; });
    EXPECT_EQ(center->getExpireTime(), kNow + 300000);
    // Zero counts as no reading and leaves the offset alone. Taken literally, it would put the
    // expiry at five minutes past the 1970 epoch.
    center->setServerTime(0);
    EXPECT_EQ(center->getExpireTime(), kNow + 300000);
    // The gateway time becomes 1699999990 seconds, so the expiry is 1699999990000 + 300000 =
    // 1700000290000.
    center->setServerTime(kNow / 1000 - 10);
    EXPECT_EQ(center->getExpireTime(), (kNow / 1000 - 10) * 1000 + 300000);
}

TEST(GatewayAuth, VersionTwoTokenAndLoginText) {
    auto center = makeCenter(API_GATEWAY_V2);
    center->setClock([] { return kNow; });
    // Five seconds behind in whole seconds gives an offset of 5123 ms, hence the 5123 in the
    // expected expiry, 1700000295000.
    center->setServerTime(kNow / 1000 - 5);
    const uint64_t expire = kNow - 5123 + 300000;
    std::unordered_map<std::string, std::string> headers;
    // The qualified name picks the base class function directly. The return value is the message
    // id placed in the token, here the one passed in.
    EXPECT_EQ(center->ApiGatewayBase::buildAuthHeader(GatewayCenterConfig(), center->getExpireTime(), "m-1",
                                                      headers),
              "m-1");
    std::string key = center->getMessageKey();
    // AES-256 needs a 32-byte key; with another length the tokens below could not be opened, so
    // the test stops here.
    ASSERT_EQ(key.size(), 32u);
    std::string token = openUnder(key, b64decode(headers["ACCOUNT_AUTH_TOKEN"]));
    std::smatch m;
    // Keys come in alphabetical order and the text ends with a newline, so the whole token is
    // compared by form. The nonce is 48 characters because it is the Base64 of a 36-character
    // UUID: 36 / 3 * 4 = 48, without padding.
    std::regex form(
        "^\\{\"build\":22,\"expire_time\":(\\d+),\"msg_id\":\"m-1\",\"nonce\":\"([A-Za-z0-9+/=]{48})\","
        "\"platform\":\"Windows\",\"sdk_version\":\"V2.3.6-2026080718\"\\}\n$");
    ASSERT_TRUE(std::regex_match(token, m, form)) << token;
    EXPECT_EQ(std::stoull(m[1]), expire);
    std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    // The match results point into token, so that string must stay alive and unchanged until the
    // groups have been read.
    EXPECT_TRUE(std::regex_match(b64decode(m[2]), uuid));

    std::unordered_map<std::string, std::string> ws;
    center->getWSHeader(ws, "");
    // The five are the random text, the wrapped key, the account id, the token and the login. The
    // count catches a header added or dropped by accident.
    ASSERT_EQ(ws.size(), 5u);
    std::string login = openUnder(key, b64decode(ws["GATEWAY_WEBSOCKET_LOGIN"]));
    // The two times come from different clocks: the expiry is corrected to gateway time, while
    // replay_timestamp is the uncorrected local kNow. The session id is the last field, which the
    // session id test relies on.
    std::regex loginForm(
        "^uuid=nas-0001&svc_cluster_id=nas-0001&replay_nonce=([A-Za-z0-9+/=]{48})&replay_expire_time=" +
        std::to_string(kNow - 5123 + 300000) + "&replay_timestamp=" + std::to_string(kNow) +
        "&session_id=(\\d+)$");
    ASSERT_TRUE(std::regex_match(login, m, loginForm)) << login;
    // The login's token carries a generated message id.
    std::string wsToken = openUnder(key, b64decode(ws["ACCOUNT_AUTH_TOKEN"]));
    EXPECT_NE(wsToken.find("\"msg_id\":\"ZV-local-0001-"), std::string::npos) << wsToken;
    EXPECT_NE(wsToken.find("\"expire_time\":" + std::to_string(kNow - 5123 + 300000) + ","),
              std::string::npos);
}

TEST(GatewayAuth, AccountHeadersOpenWithTheNasKeyAndAccountKey) {
    // The private half of the key pair plays the gateway's part and opens what the centre
    // encrypted with the public half.
    RSAEncryption nas;
    ASSERT_TRUE(nas.loadPrivateKeyFromFile(NasKeys::instance().privatePath));
    for (int version : {1, 2, 3}) {
        auto center = makeCenter(static_cast<ApiGatewayVersion>(version));
        std::unordered_map<std::string, std::string> h;
        center->getWSHeader(h, "id-1");
        std::string rand = h["ACCOUNT_AUTH_RAND"];
        EXPECT_TRUE(std::regex_match(rand, std::regex("^[a-z]{16}$"))) << rand;
        auto wrapped = Base64Coder::decode(h["ACCOUNT_ENCRY_KEY"]);
        // This header hands over the session key: what RSA unwraps must equal the key that seals
        // the tokens and the frames.
        EXPECT_EQ(nas.decryptToString(wrapped), center->getMessageKey());
        std::string id = b64decode(h["ACCOUNT_AUTH_ID"]);
        // The 29 extra bytes are one leading zero byte, a 12-byte nonce and a 16-byte tag, so the
        // 8-character id gives 37 bytes.
        ASSERT_EQ(id.size(), std::string("nas-0001").size() + 29);
        EXPECT_EQ(id[0], '\0');
        // The leading zero byte lies outside the sealed part and must be skipped before opening.
        // The key is the account key, not the session key that the other sealed headers use.
        EXPECT_EQ(openUnder(kAccountIdKey, id.substr(1)), "nas-0001");
        if (version == 1) {
            // Version 1 has no sealed JSON token. It encrypts the account id and the random header
            // text with RSA, which ties the token to the ACCOUNT_AUTH_RAND sent beside it.
            auto token = Base64Coder::decode(h["ACCOUNT_AUTH_TOKEN"]);
            EXPECT_EQ(nas.decryptToString(token), "nas-0001_" + rand);
        } else if (version == 3) {
            // The presence check must come before the indexing below, because operator[] on the
            // map would insert an empty entry and make a missing header look like an empty one.
            EXPECT_EQ(h.count("ACCOUNT_AUTH_TOKEN"), 1u);
            EXPECT_EQ(h["ACCOUNT_AUTH_TOKEN"], "");
        }
        // The map form overwrites: a second call gives a fresh token.
        std::string first = h["ACCOUNT_AUTH_TOKEN"];
        center->getWSHeader(h, "id-1");
        // Version 3 is left out because its token is the same empty string each time.
        if (version != 3) {
            EXPECT_NE(h["ACCOUNT_AUTH_TOKEN"], first);
        }
    }
    // Two centres share nothing.
    auto a = makeCenter(API_GATEWAY_V2), b = makeCenter(API_GATEWAY_V2);
    // The message id is the same for both, so the differences come from the random values that
    // each centre makes. The sealed account id differs too, although its text and key are equal,
    // because sealing uses a fresh nonce.
    std::unordered_map<std::string, std::string> ha, hb;
    a->getWSHeader(ha, "x");
    b->getWSHeader(hb, "x");
    for (const char *name : {"ACCOUNT_AUTH_RAND", "ACCOUNT_ENCRY_KEY", "ACCOUNT_AUTH_ID"}) {
        EXPECT_NE(ha[name], hb[name]) << name;
    }
}

TEST(GatewayAuth, InitRefusals) {
    // The account key is set outside the centre, so it has to be emptied before init and put back
    // below, or the later refusals would be caused by the missing key instead of the fault each
    // one plants.
    setAccountKey("");
    testsupport::LogCapture log;
    auto center = std::make_shared<ApiGatewayCenter>();
    EXPECT_FALSE(center->init(centerConfig(API_GATEWAY_V2)));
    EXPECT_TRUE(has(log, "gateway account id key is not set"));
    // A centre whose init was refused must refuse start as well, and without calling back. The
    // generic lambda accepts whatever arguments come and fails the test if it runs.
    EXPECT_FALSE(center->start("gw.example", 443, "", [](auto &&...) { ADD_FAILURE() << "called back"; }));
    setAccountKey();
    auto config = centerConfig(API_GATEWAY_V2);
    // The other settings stay valid, so the empty account id alone causes this refusal.
    config.nasId.clear();
    EXPECT_FALSE(center->init(config));
    config = centerConfig(API_GATEWAY_V2);
    // A SubjectPublicKeyInfo key is not the PKCS#1 form the gateway uses.
    RSAEncryption other;
    ASSERT_TRUE(other.generateKeyPair(1024));
    config.rsaPublicKey = other.getPublicKeyPEM();
    EXPECT_FALSE(center->init(config));
    EXPECT_TRUE(has(log, "RSA load public key failed."));
    // The capture spans all three attempts, so this checks that none of the messages logged along
    // the way contains the account key.
    EXPECT_FALSE(has(log, kAccountIdKey));
}

TEST(GatewayAuth, SessionIdsUniqueAndGapFreeAcrossCentres) {
    std::vector<std::shared_ptr<ApiGatewayCenter>> centres;
    for (int i = 0; i < 4; ++i) {
        centres.push_back(makeCenter(API_GATEWAY_V2));
    }
    std::mutex mutex;
    std::vector<uint64_t> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The loop variable t is captured by value because it changes while the threads start; the
        // shared containers are captured by reference and outlive the joins.
        threads.emplace_back([&, t]() {
            std::vector<uint64_t> mine;
            for (int i = 0; i < 50; ++i) {
                std::unordered_map<std::string, std::string> h;
                // Each thread moves through the centres in turn, and with 8 threads on 4 centres
                // each centre is used from several threads at once. Thread 3 starts 3, 0, 1, 2.
                auto &center = centres[(t + i) % centres.size()];
                center->getWSHeader(h, "");
                std::string login =
                    openUnder(center->getMessageKey(), b64decode(h["GATEWAY_WEBSOCKET_LOGIN"]));
                // The session id follows the last equals sign. Searching from the front would not
                // do, since the earlier fields have equals signs of their own and Base64 padding
                // may add more.
                mine.push_back(std::stoull(login.substr(login.rfind('=') + 1)));
            }
            // Ids are gathered per thread and merged once, so the lock does not serialise the
            // calls under test.
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(ids.end(), mine.begin(), mine.end());
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 400u);
    // Steps of exactly one rule out both duplicates and gaps. The first value is left open, since
    // centres used earlier in the same process draw from the same sequence.
    for (size_t i = 1; i < ids.size(); ++i) {
        ASSERT_EQ(ids[i], ids[i - 1] + 1) << "at " << i;
    }
}

TEST(GatewayCenter, SignalingEnvelope) {
    // The version and the client type together choose the envelope. An unknown client type still
    // gets the data and the message id, but no routing fields.
    struct Row {
        int version;
        const char *clientType;
        const char *expected; // with NONCE and EXPIRE standing for the variable parts
    } rows[] = {
        {2, "app",
         "{\"data\":{\"data\":{\"k\":1},\"src_id\":\"a\",\"to_id\":\"b\",\"type\":\"signal\"},"
         "\"directforward\":{\"touuid\":\"b\"},\"msg_id\":\"m\",\"uuid\":\"a\"}\n"},
        {2, "nas",
         "{\"data\":{\"data\":{\"k\":1},\"src_id\":\"a\",\"to_id\":\"b\",\"type\":\"signal\"},\"msg_id\":"
         "\"m\","
         "\"msg_type\":\"response\",\"service_type\":\"p2psignal\"}\n"},
        {1, "app",
         "{\"anti_replay\":{\"expire_time\":EXPIRE,\"nonce\":\"NONCE\"},\"directforward\":{\"touuid\":\"b\"},"
         "\"message\":{\"data\":{\"k\":1},\"src_id\":\"a\",\"to_id\":\"b\",\"type\":\"signal\"},\"msgid\":"
         "\"m\","
         "\"uuid\":\"a\"}\n"},
        {2, "other",
         "{\"data\":{\"data\":{\"k\":1},\"src_id\":\"a\",\"to_id\":\"b\",\"type\":\"signal\"},\"msg_id\":"
         "\"m\"}\n"},
    };
    for (const auto &row : rows) {
        setAccountKey();
        auto config = centerConfig(static_cast<ApiGatewayVersion>(row.version));
        // The client type has to be in the configuration before init, which is why this test
        // builds the centre by hand.
        config.clientType = row.clientType;
        auto center = std::make_shared<ApiGatewayCenter>();
        ASSERT_TRUE(center->init(config));
        center->setClock([] { return kNow; });
        Json::Value root(Json::objectValue), payload(Json::objectValue);
        payload["k"] = 1;
        center->buildP2PSignaling("a", "b", "m", root, payload);
        std::string text = writeCloudJson(root);
        std::string expected = row.expected;
        // Only the version 1 envelope carries these values in plain sight. The nonce is random, so
        // it is read from the result and put into the expected text.
        if (root.isMember("anti_replay")) {
            std::string nonce = root["anti_replay"]["nonce"].asString();
            EXPECT_EQ(nonce.size(), 48u);
            expected.replace(expected.find("NONCE"), 5, nonce);
            // No server time was set, so the expiry is simply 1700000300123. The search is
            // case-sensitive and finds the placeholder, not the expire_time key.
            expected.replace(expected.find("EXPIRE"), 6, std::to_string(kNow + 300000));
        }
        EXPECT_EQ(text, expected) << row.version << " " << row.clientType;
    }
}

TEST(GatewayCenter, WebSocketFramesSealedUnderTheSessionKey) {
    auto center = makeCenter(API_GATEWAY_V2);
    // The empty frame and the one of 1 MiB are the edges: nothing to encrypt, and far more than
    // one block.
    for (size_t size : {size_t(0), size_t(1024), size_t(1 << 20)}) {
        std::string plain = testsupport::randomBytes(size, 7);
        std::string text = plain;
        center->encryptWSMessage(text);
        // Sealing adds a 12-byte nonce and a 16-byte tag whatever the length, so even an empty
        // frame becomes 28 bytes.
        EXPECT_EQ(text.size(), size + 28);
        EXPECT_EQ(openUnder(center->getMessageKey(), text), plain);
        center->decryptWSMessage(text);
        EXPECT_EQ(text, plain);
    }
    // Five bytes cannot hold a nonce and a tag. Failure empties the buffer, so callers never see
    // undecrypted bytes; a genuine empty frame gives the same empty result.
    std::string bad = "short";
    center->decryptWSMessage(bad);
    EXPECT_EQ(bad, "");
}

namespace {

// One verdict serves two checks: whether the reply is accepted, and whether a configuration can be
// read afterwards.
struct ParseRow {
    const char *name;
    const char *reply;
    bool ok;
};

} // namespace

TEST(ApiAccessConfigParse, ShapesTypesAndRefetch) {
    auto center = makeCenter(API_GATEWAY_V2);
    center->setClock([] { return kNow; });
    auto fetcher = std::make_shared<ApiAccessConfig>();
    // The centre is remembered by start; without an address it is refused.
    testsupport::LogCapture log;
    // The refused start still matters: it is what links the fetcher to the centre, so that the
    // server_time parsed below reaches the centre's clock offset.
    EXPECT_FALSE(fetcher->start(center, nullptr));
    EXPECT_TRUE(has(log, "access url was empty."));

    std::string text =
        "{\"server_time\":1699999990,\"data\":{\"p2p_config\":{\"p2p_sdk_config\":{\"p2p_start\":1}}}}";
    EXPECT_TRUE(fetcher->parseAccessConfig(text));
    P2PAccessConfig c;
    ASSERT_TRUE(fetcher->getConfig(c));
    EXPECT_EQ(c.p2p_sdk_config.p2p_start, 1);
    EXPECT_EQ(c.server_time, 1699999990u);
    // The reply does not mention this field or the next one, so both show their defaults.
    EXPECT_EQ(c.p2p_sdk_config.p2p_heart_interval, 1500);
    EXPECT_EQ(c.p2p_hole_punch_high_ttl, 64);
    // The offset is 1700000000123 - 1699999990000 = 10123 ms, which shows that parsing a reply
    // also corrects the centre's clock.
    EXPECT_EQ(center->getTimeOffsetMs(), static_cast<int64_t>(kNow - 1699999990000ULL));
    for (const char *key :
         {"p2p_start_interval", "pg_p2p_start", "p2p_hole_check_interval", "p2p_heart_interval",
          "p2p_link_strategy", "check_heart_timeout", "p2p_heart_fail_max", "data_report_mute", "high_level",
          "normal_level", "low_level", "lowest_level"}) {
        EXPECT_TRUE(has(log, std::string(key) + " param err")) << key;
    }
    // The bar in front is needed: "pg_p2p_start param err" was logged and ends in the same words,
    // so a search without it would always find something.
    EXPECT_EQ(log.lines().find("|p2p_start param err"), std::string::npos);

    // The rows share one fetcher and their order counts. The first refused row follows an accepted
    // one, so it shows that a bad reply withdraws the configuration read before it.
    ParseRow rows[] = {
        {"message shape", "{\"message\":{\"p2p_sdk_config\":{\"p2p_heart_interval\":1.0}}}", true},
        {"data without p2p_config", "{\"data\":{}}", true},
        {"message not an object", "{\"message\":\"x\"}", false},
        {"neither", "{\"other\":1}", false},
        {"not JSON", "nope", false},
        {"refusing code", "{\"code\":7,\"data\":{\"p2p_config\":{}}}", false},
        {"array root", "[1]", false},
    };
    for (const auto &row : rows) {
        std::string t = row.reply;
        EXPECT_EQ(fetcher->parseAccessConfig(t), row.ok) << row.name;
        P2PAccessConfig out;
        EXPECT_EQ(fetcher->getConfig(out), row.ok) << row.name;
    }

    // Values: 1.0 taken; "1", 3000000000 and 1.5 refused and the value kept.
    std::string typed =
        "{\"message\":{\"p2p_sdk_config\":{\"p2p_start_interval\":1.0,\"pg_p2p_start\":\"1\","
        "\"p2p_heart_fail_max\":3000000000,\"data_report_mute\":1.5,\"high_level\":[\"a\",2,\"b\"]},"
        "\"p2p_hole_punch_config\":{\"p2p_stun_url\":{\"h\":1},\"p2p_stun_port\":\"3479\","
        "\"p2p_hole_punch_low_ttl\":9,\"p2p_port_scan_local_num\":1e12}}}";
    // The earlier reply logged some of the same keys as missing; without clearing, those lines
    // would satisfy the checks below.
    log.clear();
    ASSERT_TRUE(fetcher->parseAccessConfig(typed));
    ASSERT_TRUE(fetcher->getConfig(c));
    EXPECT_EQ(c.p2p_sdk_config.p2p_start_interval, 1);
    EXPECT_EQ(c.p2p_sdk_config.pg_p2p_start, 0);
    EXPECT_EQ(c.p2p_sdk_config.p2p_heart_fail_max, 3);
    EXPECT_EQ(c.p2p_sdk_config.data_report_mute, 0);
    // An element of the wrong type is dropped on its own and the rest of the list is kept in
    // order.
    EXPECT_EQ(c.p2p_sdk_config.high_level, (std::vector<std::string>{"a", "b"}));
    // A number in quotes is not converted, so "3479" leaves the port at 3478.
    EXPECT_EQ(c.p2p_stun_port, 3478);
    EXPECT_EQ(c.p2p_hole_punch_low_ttl, 9);
    EXPECT_EQ(c.p2p_port_scan_local_num, 380);
    for (const char *key : {"pg_p2p_start", "p2p_heart_fail_max", "data_report_mute", "p2p_stun_url",
                            "p2p_stun_port", "p2p_port_scan_local_num"}) {
        EXPECT_TRUE(has(log, std::string(key) + " param err")) << key;
    }
    // A later list replaces the earlier one.
    std::string again = "{\"message\":{\"p2p_sdk_config\":{\"high_level\":[\"c\"]}}}";
    ASSERT_TRUE(fetcher->parseAccessConfig(again));
    ASSERT_TRUE(fetcher->getConfig(c));
    EXPECT_EQ(c.p2p_sdk_config.high_level, (std::vector<std::string>{"c"}));
    // This reply does not mention the field, and 9 survives from the previous one: values carry
    // over between good replies, while a list that is present is replaced whole.
    EXPECT_EQ(c.p2p_hole_punch_low_ttl, 9);
    // After a good reply, one that is not JSON leaves no configuration.
    std::string bad = "{";
    EXPECT_FALSE(fetcher->parseAccessConfig(bad));
    EXPECT_FALSE(fetcher->getConfig(c));
}

TEST(ApiDataCenterBody, DefaultsAndEvents) {
    ReportData data;
    data.events.emplace_back("zv_agent_link_change", Json::Value(Json::objectValue));
    // The body is compared letter for letter, the default texts included, with the keys in
    // alphabetical order. The date is the second argument, passed through in seconds.
    EXPECT_EQ(
        writeCloudJson(ApiDataCenter::buildBody(data, 1700000000)),
        "{\"common\":{\"build\":22,\"date\":1700000000,\"device_type\":\"unkonwn\",\"network_type\":0,"
        "\"os_version\":\"0\",\"platform\":\"unkonwn\",\"sdk_version\":\"V2.2.0\"},\"events\":[{\"data\":{},"
        "\"event_type\":\"zv_agent_link_change\"}]}\n");
    data.events.clear();
    auto empty = ApiDataCenter::buildBody(data, 1)["events"];
    // Without events the member must still be an empty array; a default Json value would be
    // written as null.
    EXPECT_TRUE(empty.isArray());
    EXPECT_EQ(empty.size(), 0u);
}

TEST(ApiComHttpEvents, ReportKeys) {
    P2PCongestionData congestion;
    congestion.id = "a";
    congestion.rtt = 42;
    Json::Value c = ApiComHttp::congestionEvent(congestion);
    // The size has to be checked before the lookups, because indexing a non-const Json value adds
    // a missing key and would change the count.
    EXPECT_EQ(c.size(), 10u);
    EXPECT_EQ(c["zv_agent_link_rtt"].asInt(), 42);
    EXPECT_TRUE(c["zv_agent_link_reason"].isString());
    P2PHolePunchingData row;
    row.ipPair = "1.2.3.4-5.6.7.8";
    Json::Value h = ApiComHttp::holeEvent(row);
    EXPECT_EQ(h.size(), 18u);
    EXPECT_EQ(h["zv_agent_ip_pair"].asString(), "1.2.3.4-5.6.7.8");
    EXPECT_TRUE(h["zv_agent_hole_time"].isInt());

    // Success needs an integer code equal to 0. A code that is absent, in quotes or fractional
    // counts as a refusal, while a reply that is not a JSON object is a parse error.
    struct Row {
        const char *reply;
        API_COM_MSG_CODE code;
    } rows[] = {
        {"{\"code\":0}", API_COM_SUCCESS},
        {"{\"code\":0,\"message\":\"x\"}", API_COM_SUCCESS},
        {"{\"code\":1}", API_COM_REFUSED},
        {"{\"message\":\"no code\"}", API_COM_REFUSED},
        {"{\"code\":\"0\"}", API_COM_REFUSED},
        {"{\"code\":0.5}", API_COM_REFUSED},
        {"", API_COM_PARSE_ERROR},
        {"[0]", API_COM_PARSE_ERROR},
    };
    for (const auto &r : rows) {
        Json::Value out;
        EXPECT_EQ(ApiComHttp::readResponse(r.reply, out), r.code) << r.reply;
    }
}

namespace {

// Each thread has its own copy and only the test thread sets it. A callback therefore sees true
// only when it runs on the test thread inside the call that registered it.
thread_local bool t_inCall = false;

struct Calls {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ApiComResult> results;
    bool inlineCall = false;
    // Callbacks may arrive from another thread, so the list and the flag change under the mutex.
    // Once set, inlineCall stays set.
    void add(const ApiComResult &r) {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(r);
        inlineCall = inlineCall || t_inCall;
        cv.notify_all();
    }
    // The predicate counts results already stored, so answers that arrive before the wait begins
    // are not missed. False means that ten seconds passed first.
    bool wait(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() >= n; });
    }
};

} // namespace

TEST(GatewayEarlyFailures, AnsweredLaterWithRequestCreateFail) {
    auto com = std::make_shared<ApiComHttp>();
    auto fetcher = std::make_shared<ApiAccessConfig>();
    Calls calls;
    std::string local = "ZV-local", nas = "nas-0001";
    t_inCall = true;
    // No centre at all.
    com->getSDKVersion(local, nas, [&](const ApiComResult &r, SDKInfo &) { calls.add(r); });
    com->reportCongestionInfo(P2PCongestionData(), [&](const ApiComResult &r) { calls.add(r); });
    com->reportP2PHoleInfo({P2PHolePunchingData()}, [&](const ApiComResult &r) { calls.add(r); });
    fetcher->getP2PConfig(nullptr, [&](const ApiComResult &r, P2PAccessConfig &) { calls.add(r); });
    // A version 1 centre has no data-centre endpoint; one without an address
    // cannot ask anything.
    auto v1 = makeCenter(API_GATEWAY_V1);
    // This centre has an address, so the failure that follows comes from the missing endpoint
    // alone.
    setAccess(v1, "gw.example");
    com->setGateWayCenter(v1);
    com->reportCongestionInfo(P2PCongestionData(), [&](const ApiComResult &r) { calls.add(r); });
    auto bare = makeCenter(API_GATEWAY_V2);
    com->setGateWayCenter(bare);
    com->getSDKVersion(local, nas, [&](const ApiComResult &r, SDKInfo &) { calls.add(r); });
    com->reportP2PHoleInfo({P2PHolePunchingData()}, [&](const ApiComResult &r) { calls.add(r); });
    fetcher->getP2PConfig(bare, [&](const ApiComResult &r, P2PAccessConfig &) { calls.add(r); });
    auto version3 = makeCenter(static_cast<ApiGatewayVersion>(3));
    setAccess(version3, "gw.example");
    com->setGateWayCenter(version3);
    com->getSDKVersion(local, nas, [&](const ApiComResult &r, SDKInfo &) { calls.add(r); });
    t_inCall = false;
    // Four calls without a centre, one on version 1, three on the centre without an address and
    // one on version 3 make nine. Waiting for all of them also keeps calls alive until the last
    // callback has used it.
    ASSERT_TRUE(calls.wait(9));
    EXPECT_FALSE(calls.inlineCall);
    for (const auto &r : calls.results) {
        EXPECT_EQ(r.getCode(), API_COM_NETWORK_ERROR);
        EXPECT_EQ(r.getMessage(), "request create fail");
    }
    // Nothing without a centre or an address.
    auto gatewayClient = std::make_shared<ApiAccessGateway>();
    // These lower-level clients report the same conditions through their return value, so a null
    // callback is enough.
    EXPECT_FALSE(gatewayClient->start(nullptr, "{}", "", nullptr));
    EXPECT_FALSE(gatewayClient->start(bare, "{}", "", nullptr));
    auto dataCenter = std::make_shared<ApiDataCenter>();
    EXPECT_FALSE(dataCenter->report(v1, ReportData(), nullptr));
    EXPECT_FALSE(dataCenter->report(bare, ReportData(), nullptr));
}

TEST(GatewayReplies, MangledRepliesNeverThrow) {
    auto fetcher = std::make_shared<ApiAccessConfig>();
    const std::string valid =
        "{\"server_time\":1700000000,\"data\":{\"p2p_config\":{\"p2p_sdk_config\":{\"p2p_start\":1,\"high_"
        "level\":"
        "[\"a\"]},\"p2p_hole_punch_config\":{\"p2p_stun_url\":\"s\",\"p2p_stun_port\":3478}}}}";
    for (uint32_t seed = 0; seed < 300; ++seed) {
        std::string text = valid;
        // The length runs from 1 to 7 bytes and depends on the seed, as do the position and the
        // kind of damage, so the seed printed on failure identifies the case.
        std::string noise = testsupport::randomBytes(1 + seed % 7, seed);
        // Cut, overwrite or splice at a spot chosen by the seed.
        size_t at = (seed * 37) % text.size();
        // Seed 0 cuts at position 0 and leaves an empty text. Seed 1 overwrites 2 bytes at
        // position 37; close to the end an overwrite can also lengthen the text.
        switch (seed % 3) {
        case 0:
            text.resize(at);
            break;
        case 1:
            text.replace(at, noise.size(), noise);
            break;
        default:
            text.insert(at, noise);
            break;
        }
        // Only the absence of exceptions is checked, not the verdict, since some damaged texts may
        // still be valid JSON. The fetcher is reused, so each reply also meets the state left by
        // the one before.
        EXPECT_NO_THROW(fetcher->parseAccessConfig(text)) << seed;
        Json::Value out;
        EXPECT_NO_THROW(ApiComHttp::readResponse(text, out)) << seed;
    }
}
