// The signalling message format: envelopes and data objects as written, and
// received data objects as read, including the values that must drop a
// message; the reconnect back-off table.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <string>

#include "Util/base64.h"
#include "p2p/signaling/P2PSignalingClient.h"
#include "p2p/signaling/SignalingMessage.h"

using namespace p2sp;

namespace {

// A failed parse is recorded with the text and the reader's message, but the value is still
// returned, so the caller's own checks run on it too.
Json::Value parseJson(const std::string &text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errs)) << text << errs;
    return root;
}

// Each test starts from a fresh copy of this record and changes only the fields it is about, so
// both address families, the proxy and the key are filled here.
P2PSignalingInfo sample() {
    P2PSignalingInfo info;
    info.type = "connect-peer";
    info.local_id = "app-1";
    info.remote_id = "nas-9";
    info.session_id = "sess-42";
    // The explicit length 4 is needed because the first byte is zero: built from the literal
    // alone, the string would be empty. With the 28 bytes of 'k' the key is 32 bytes long.
    info.aes_key = std::string("\x00\x01\xfe\xff", 4) + std::string(28, 'k');
    info.proxy_ip = "127.0.0.1";
    info.proxy_port = 5080;
    info.enable_ipv4 = true;
    info.enable_ipv6 = true;
    // Filled by position: the NAT type, then four pairs of address and port with the LAN pair
    // last. The initialiser has to follow the member order of the struct.
    info.ipv4_nat = {5, "203.0.113.1", 40001, "203.0.113.1", 40001, "192.0.2.2", 50000, "192.0.2.2", 50000};
    info.ipv4_config = {"connect-peer", 4, true, false, true};
    info.ipv6_nat = {3, "2001:db8::1", 6001, "", 0, "2001:db8::2", 6002, "", 0};
    // The TTL and the flags are set here although the IPv6 object must not carry them, so their
    // absence from the built data comes from the builder and not from an empty record.
    info.ipv6_config = {"connect-peer", 9, true, true, true};
    return info;
}

TEST(SignalingFormat, CompactEnvelopeAndRegistration) {
    auto info = sample();
    auto text = writeCompact(buildEnvelope(info, buildSignalingData(info, true, true)));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The first newline found is also the last character, so the message holds exactly one and a
    // reader can split the stream at line ends.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    auto root = parseJson(text);
    EXPECT_EQ(root["type"].asString(), "connect-peer");
    EXPECT_EQ(root["id"].asString(), "app-1");
    EXPECT_EQ(root["remote_id"].asString(), "nas-9");
    EXPECT_TRUE(root["data"].isObject());
    // JsonCpp keeps object members sorted by name, which is why "id" comes before "type" and the
    // whole text can be compared.
    EXPECT_EQ(writeCompact(buildRegister("app-1")), "{\"id\":\"app-1\",\"type\":\"register\"}\n");
}

TEST(SignalingFormat, DataObjectKeys) {
    auto info = sample();
    auto data = buildSignalingData(info, true, true);
    EXPECT_EQ(data["control_signaling"].asString(), "connect-peer");
    EXPECT_EQ(data["local_id"].asString(), "app-1");
    EXPECT_EQ(data["remote_id"].asString(), "nas-9");
    EXPECT_EQ(data["session_id"].asString(), "sess-42");
    // The 32 key bytes make 44 characters. The first three, 00 01 FE, give "AAH+", the next three,
    // FF 6B 6B, give "/2tr", and the two bytes left at the end need one '='.
    EXPECT_EQ(data["aes_key"].asString(), "AAH+/2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=");
    EXPECT_EQ(data["proxy_ip"].asString(), "127.0.0.1");
    EXPECT_EQ(data["proxy_port"].asInt(), 5080);
    const auto &v4 = data["ipv4_config"];
    // Nine NAT values and five config values make 14. The count also catches an extra key that no
    // check below names.
    EXPECT_EQ(v4.getMemberNames().size(), 14u);
    EXPECT_EQ(v4["nat_type"].asInt(), 5);
    EXPECT_EQ(v4["map_port1"].asInt(), 40001);
    EXPECT_EQ(v4["lan_local_ip"].asString(), "192.0.2.2");
    EXPECT_EQ(v4["ttl"].asInt(), 4);
    EXPECT_TRUE(v4["enable_random_port"].asBool());
    EXPECT_TRUE(v4["enable_remote_multiport"].asBool());
    const auto &v6 = data["ipv6_config"];
    // No LAN pair, no TTL, no flags.
    EXPECT_EQ(v6.getMemberNames().size(), 8u);
    EXPECT_FALSE(v6.isMember("ttl"));
    EXPECT_FALSE(v6.isMember("lan_local_ip"));

    // The first five flags are input: switchOn is the builder's second argument, v4 and v6 are the
    // record's own flags, proxy and key say whether those fields stay filled. The has flags are
    // the keys expected in the result, and a null aes skips the key comparison.
    struct Row {
        const char *name;
        bool switchOn, v4, v6, proxy, key;
        bool hasV4, hasV6, hasProxy;
        const char *aes;
    } rows[] = {
        {"ipv6 switch off", false, true, true, true, true, true, false, true, nullptr},
        {"ipv6 disabled in the record", true, true, false, true, true, true, false, true, nullptr},
        {"ipv4 disabled", true, false, true, true, true, false, true, true, nullptr},
        {"no proxy address", true, true, true, false, true, true, true, false, nullptr},
        {"no key is the empty text", true, true, true, true, false, true, true, true, ""},
    };
    for (auto &row : rows) {
        auto i = sample();
        i.enable_ipv4 = row.v4;
        i.enable_ipv6 = row.v6;
        // Only the address is cleared and the port stays 5080, so the row shows that the address
        // alone decides whether both proxy keys are written.
        if (!row.proxy) {
            i.proxy_ip.clear();
        }
        if (!row.key) {
            i.aes_key.clear();
        }
        auto d = buildSignalingData(i, row.switchOn, true);
        EXPECT_EQ(d.isMember("ipv4_config"), row.hasV4) << row.name;
        EXPECT_EQ(d.isMember("ipv6_config"), row.hasV6) << row.name;
        EXPECT_EQ(d.isMember("proxy_ip"), row.hasProxy) << row.name;
        EXPECT_EQ(d.isMember("proxy_port"), row.hasProxy) << row.name;
        // The key member has to be a string in every row, including the one without a key: a
        // missing member would read as null and fail here.
        EXPECT_TRUE(d["aes_key"].isString()) << row.name;
        if (row.aes) {
            EXPECT_EQ(d["aes_key"].asString(), row.aes) << row.name;
        }
    }
    // A transport in the clear carries no session key.
    EXPECT_EQ(buildSignalingData(sample(), true, false)["aes_key"].asString(), "");

    P2PSignalingInfo cfg;
    cfg.type = "get-nas-config-response";
    cfg.sdk_version = "V2.3.6";
    cfg.build = 236;
    cfg.enable_xquic = true;
    cfg.enable_p2p = false;
    // The type is set in the record but does not appear in this object, which holds just the
    // build, the version and the two switches.
    EXPECT_EQ(writeCompact(buildNasConfigData(cfg)),
              "{\"build\":236,\"enable_p2p\":false,\"enable_xquic\":true,\"sdk_version\":\"V2.3.6\"}\n");
}

TEST(SignalingFormat, ReadSwapsTheIdsAndDecodesTheKey) {
    auto sent = sample();
    // Going through text and back makes the reader work on what a peer would receive, not on the
    // builder's own value objects.
    auto data = parseJson(writeCompact(buildSignalingData(sent, true, true)));
    P2PSignalingInfo got;
    std::string why;
    ASSERT_TRUE(parseSignaling(data, got, why)) << why;
    EXPECT_EQ(got.type, "connect-peer");
    // The sender's local id is the receiver's remote id, so app-1 to nas-9 is read as local nas-9
    // and remote app-1.
    EXPECT_EQ(got.local_id, "nas-9");
    EXPECT_EQ(got.remote_id, "app-1");
    EXPECT_EQ(got.session_id, "sess-42");
    EXPECT_EQ(got.aes_key, sent.aes_key);
    EXPECT_EQ(got.proxy_ip, "127.0.0.1");
    EXPECT_EQ(got.proxy_port, 5080);
    EXPECT_EQ(got.ipv4_nat.map_ip1, "203.0.113.1");
    EXPECT_EQ(got.ipv4_nat.lan_local_port, 50000);
    EXPECT_EQ(got.ipv4_config.ttl, 4);
    EXPECT_TRUE(got.ipv4_config.enable_remote_multiport);
    EXPECT_EQ(got.ipv6_nat.nat_type, 3);
    EXPECT_EQ(got.ipv6_nat.local_ip, "2001:db8::2");

    // The rows separate what is tolerated from what drops the message. A bad key only leaves the
    // key empty, and 1 for a bool or 7.0 for a port converts. The text "80" for a port, -1, 70000,
    // or an object where a string belongs makes the read fail.
    struct Row {
        const char *name;
        const char *json;
        bool ok;
        const char *key; // expected raw key, or nullptr to skip
    } rows[] = {
        {"empty key leaves it empty", R"({"control_signaling":"x","aes_key":""})", true, ""},
        {"undecodable key leaves it empty", R"({"control_signaling":"x","aes_key":"***"})", true, ""},
        {"key decoded up to the padding", R"({"control_signaling":"x","aes_key":"YWJj=ZGVm"})", true, "abc"},
        {"absent type reads empty", R"({"session_id":"s"})", true, nullptr},
        {"numbers and bools convert",
         R"({"control_signaling":"x","enable_ipv4":1,"ipv4_config":{"nat_type":true,"map_port1":7.0}})", true,
         nullptr},
        {"string for a port", R"({"control_signaling":"x","proxy_ip":"h","proxy_port":"80"})", false,
         nullptr},
        {"object for a string", R"({"control_signaling":{"a":1}})", false, nullptr},
        {"array for a bool", R"({"control_signaling":"x","enable_ipv6":[true]})", false, nullptr},
        {"negative port", R"({"control_signaling":"x","enable_ipv4":true,"ipv4_config":{"local_port":-1}})",
         false, nullptr},
        {"port above 65535",
         R"({"control_signaling":"x","enable_ipv4":true,"ipv4_config":{"map_port2":70000}})", false, nullptr},
        {"config not an object", R"({"control_signaling":"x","enable_ipv4":true,"ipv4_config":"none"})",
         false, nullptr},
        {"ipv4 config ignored unless enabled", R"({"control_signaling":"x","ipv4_config":"none"})", true,
         nullptr},
        {"data not an object", R"([1,2])", false, nullptr},
    };
    for (auto &row : rows) {
        P2PSignalingInfo info;
        std::string reason;
        EXPECT_EQ(parseSignaling(parseJson(row.json), info, reason), row.ok) << row.name << " " << reason;
        if (row.ok && row.key) {
            EXPECT_EQ(info.aes_key, row.key) << row.name;
        }
        // A refused message has to say why, since the result alone does not tell the caller which
        // value was wrong.
        if (!row.ok) {
            EXPECT_FALSE(reason.empty()) << row.name;
        }
    }
    // An enabled config with a single member is accepted: the members that are absent read as 0 or
    // as empty text instead of failing the message.
    P2PSignalingInfo lan;
    ASSERT_TRUE(parseSignaling(
        parseJson(R"({"control_signaling":"x","enable_ipv4":true,"ipv4_config":{"map_ip1":"a"}})"), lan,
        why));
    EXPECT_EQ(lan.ipv4_nat.nat_type, 0);
    EXPECT_EQ(lan.ipv4_nat.map_ip1, "a");
    EXPECT_EQ(lan.ipv4_nat.lan_local_ip, "");
}

TEST(SignalingFormat, LogFormLeavesTheKeyOut) {
    auto info = sample();
    auto text = logForm(buildEnvelope(info, buildSignalingData(info, true, true)));
    EXPECT_EQ(text.find("aes_key"), std::string::npos);
    // The search for the first encoded characters would find the key even if it were logged under
    // another name. The session id below shows that the rest of the message is still there.
    EXPECT_EQ(text.find("AAH+"), std::string::npos);
    EXPECT_NE(text.find("sess-42"), std::string::npos);
}

TEST(SignalingFormat, Base64PrefixAndBackOffTables) {
    // Decoding stops at the first character outside the alphabet and keeps what came before, so
    // "YWJj ZGVm" gives "abc" and not "abcdef".
    struct B64 {
        const char *in;
        std::string out;
    } b64[] = {{"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"YWJj ZGVm", "abc"}};
    for (auto &row : b64) {
        EXPECT_EQ(toolkit::decodeBase64Prefix(row.in), std::string(row.out)) << row.in;
    }
    // Missing padding is accepted: six characters carry 36 bits, which is four whole bytes with
    // four bits left over.
    EXPECT_EQ(toolkit::decodeBase64Prefix("AAH+/w"), std::string("\x00\x01\xfe\xff", 4));

    // The rows follow 2000 ms doubled per attempt, plus the jitter, capped at 30000. Attempt 3
    // with 4000 gives 8000 + 4000 = 12000, and attempt 5 would be 32000 before the cap. Attempt
    // 100 shows that the doubling must not overflow on its way to the cap.
    struct Delay {
        uint64_t attempt, jitter, delay;
    } delays[] = {{1, 0, 2000},     {1, 4000, 6000}, {2, 17, 4017},    {3, 4000, 12000}, {4, 0, 16000},
                  {4, 4000, 20000}, {5, 0, 30000},   {5, 4000, 30000}, {6, 123, 30000},  {100, 4000, 30000}};
    for (auto &row : delays) {
        EXPECT_EQ(P2PSignalingClient::reconnectDelay(row.attempt, row.jitter), row.delay)
            << row.attempt << " " << row.jitter;
    }
}

} // namespace
