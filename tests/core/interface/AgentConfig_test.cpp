/*
 * Pins how the text of an agent configuration is read, from a single address up to the whole JSON
 * object. The address tests check the split into host and port and the answer whether the host is
 * a literal IP. The parse tests expect the matching outcome: link type 1 for a literal, link type
 * 2 with the text as relay id for other accepted addresses. Direct P2P settings, key fallback,
 * refusals and log output follow. Where the log matters, a LogCapture is in place before the call
 * under test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "interface/AgentConfig.h"

using ZVN::AgentConfig;

namespace {

// One row for extractVlan: the input, the expected return value in local, then the expected
// outputs. A port of -1 is expected wherever the address names none.
struct VlanCase {
    std::string text;
    bool local;
    std::string host;
    int port;
    std::string record; // a warning that must be logged, or empty
};

} // namespace

// Reading a port stops at the first character that is no digit, so "80abc" gives 80, and a leading
// blank is skipped. A port outside 1 to 65535, or one without digits, makes the result false even
// for a literal host. A host name also gives false, yet its host and port are still delivered, as
// with nas.example.com and 443.
TEST(ExtractVlan, SplitsHostAndPortAndTellsLiteralAddresses) {
    // An IPv6 literal needs brackets to carry a port; without them, as in 2001:db8::8a2e:370:7334,
    // the whole text is the host. In "[fe80::1]x" no colon follows the bracket, so the first colon
    // splits the text and ":1]x" is reported as the port.
    const std::vector<VlanCase> cases = {
        {"192.168.1.20:5000", true, "192.168.1.20", 5000, ""},
        {"192.168.1.20", true, "192.168.1.20", -1, ""},
        {"[192.168.1.20]:80", true, "192.168.1.20", 80, ""},
        {"[192.168.1.20]", true, "192.168.1.20", -1, ""},
        {"10.0.0.1:80abc", true, "10.0.0.1", 80, ""},
        {"10.0.0.1: 81", true, "10.0.0.1", 81, ""},
        {"010.001.000.255:1", true, "010.001.000.255", 1, ""},
        {"10.0.0.1:65535", true, "10.0.0.1", 65535, ""},
        {"[fe80::1]:8080", true, "fe80::1", 8080, ""},
        {"[::1]", true, "::1", -1, ""},
        {"2001:db8::8a2e:370:7334", true, "2001:db8::8a2e:370:7334", -1, ""},
        {"[2001:db8:0:0:0:0:2:1]:443", true, "2001:db8:0:0:0:0:2:1", 443, ""},
        {"[::ffff:1.2.3.4]:5", true, "::ffff:1.2.3.4", 5, ""},
        {"abc123", false, "abc123", -1, ""},
        {"nas.example.com:443", false, "nas.example.com", 443, ""},
        {"10.0.0.1:abc", false, "10.0.0.1", -1, "Invalid port number: abc"},
        {"10.0.0.1:", false, "10.0.0.1", -1, "Invalid port number: "},
        {"10.0.0.1:0", false, "10.0.0.1", -1, "Port number out of range: 0"},
        {"10.0.0.1:-5", false, "10.0.0.1", -1, "Port number out of range: -5"},
        {"10.0.0.1:65536", false, "10.0.0.1", -1, "Port number out of range: 65536"},
        {"10.0.0.1:99999999999999999999", false, "10.0.0.1", -1, "Port number out of range: 9999"},
        {"[fe80::1]:x", false, "fe80::1", -1, "Invalid port number: x"},
        {"[fe80::1]x", false, "[fe80", -1, "Invalid port number: :1]x"},
        {"1.2.3.4.", false, "1.2.3.4.", -1, ""},
        {"[abc]:80", false, "abc", 80, ""},
    };
    for (const auto &c : cases) {
        testsupport::LogCapture log;
        // Neither start value occurs in the table, so a match proves that extractVlan wrote both
        // outputs, including the -1 for a missing port.
        std::string host = "unset";
        int port = -7;
        EXPECT_EQ(ZVN::extractVlan(c.text, host, port), c.local) << c.text;
        // Rows that expect a warning are checked by return value and log alone; their host and
        // port columns are not compared.
        if (c.local || c.record.empty()) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
        if (!c.record.empty()) {
            EXPECT_TRUE(log.contains("warning", c.record)) << c.text << "\n" << log.lines();
        }
    }
}

TEST(AddressTests, IPv4AndIPv6AndRelayIds) {
    // Leading zeros are accepted as long as a part has at most three digits; "1234.1.1.1" below is
    // refused.
    for (const char *text : {"0.0.0.0", "255.255.255.255", "1.2.3.4", "001.02.3.004"}) {
        EXPECT_TRUE(ZVN::isValidIPv4(text)) << text;
    }
    for (const char *text : {"", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4.", "1..3.4", ".1.2.3",
                             "1234.1.1.1", "1.2.3.a", "1.2.3.-4", " 1.2.3.4", "1.2.3.4 "}) {
        EXPECT_FALSE(ZVN::isValidIPv4(text)) << text;
    }
    for (const char *text : {"::", "::1", "fe80::1", "1:2:3:4:5:6:7:8", "::ffff:10.0.0.1"}) {
        EXPECT_TRUE(ZVN::isValidIPv6(text)) << text;
    }
    for (const char *text :
         {"", "1:2:3:4:5:6:7:8:", "1:2:3:4:5:6:7:8:9", "12345::1", "fe80::1%eth0", "1.2.3.4"}) {
        EXPECT_FALSE(ZVN::isValidIPv6(text)) << text;
    }
    for (const char *text : {"a", "abc123", "ABCdef09"}) {
        EXPECT_TRUE(ZVN::isValidZvlink(text)) << text;
    }
    // Relay ids are non-empty and made of ASCII letters and digits, which is why "ü" fails.
    for (const char *text : {"", "abc-123", "abc 1", "a.b", "ü"}) {
        EXPECT_FALSE(ZVN::isValidZvlink(text)) << text;
    }
}

TEST(AgentConfigParse, AddressDecidesTheFirstLink) {
    AgentConfig local;
    // Switches need not be JSON booleans: 1 and 2.5 switch on, 0 and null switch off, and the
    // absent p2pdirect stays off.
    ASSERT_TRUE(AgentConfig::configParse(
        R"({"address":"[192.168.1.20]:5000","localAgent":1,"zvlinkAgent":true,"ddnsAgent":0,
            "p2pAgent":2.5,"pgP2pAgent":null,"nasToken":"tok","nasPublicRsa":"key"})",
        local));
    EXPECT_EQ(local.address, "[192.168.1.20]:5000");
    EXPECT_EQ(local.linkType, 1);
    EXPECT_EQ(local.vlanHost, "192.168.1.20");
    EXPECT_EQ(local.vlanPort, 5000);
    EXPECT_TRUE(local.zvlinkId.empty());
    EXPECT_TRUE(local.localAgent);
    EXPECT_TRUE(local.zvlinkAgent);
    EXPECT_FALSE(local.ddnsAgent);
    EXPECT_TRUE(local.p2pAgent);
    EXPECT_FALSE(local.pgP2pAgent);
    EXPECT_FALSE(local.p2pdirect);
    EXPECT_EQ(local.nasToken, "tok");
    EXPECT_EQ(local.nasPublicRsa, "key");

    AgentConfig relay;
    ASSERT_TRUE(AgentConfig::configParse(R"({"address":"zv0042","nasToken":"t","publicRsa":"k"})", relay));
    EXPECT_EQ(relay.linkType, 2);
    EXPECT_EQ(relay.zvlinkId, "zv0042");
    EXPECT_EQ(relay.nasPublicRsa, "k");

    // An unreadable port makes the address a relay link id.
    AgentConfig badPort;
    // Port 0 makes extractVlan answer false, so the text is kept whole as the id, ":0" included,
    // instead of being refused.
    ASSERT_TRUE(
        AgentConfig::configParse(R"({"address":"1.2.3.4:0","nasToken":"t","publicRsa":"k"})", badPort));
    EXPECT_EQ(badPort.linkType, 2);
    EXPECT_EQ(badPort.zvlinkId, "1.2.3.4:0");
}

TEST(AgentConfigParse, DirectAddressAndKeys) {
    AgentConfig direct;
    ASSERT_TRUE(AgentConfig::configParse(R"({"address":"a","p2pdirect":true,"p2pdirectIp":"10.0.0.9",
        "p2pdirectPort":7000,"nasToken":"t","nasPublicRsa":"k","publicRsa":"other"})",
                                         direct));
    EXPECT_TRUE(direct.p2pdirect);
    EXPECT_EQ(direct.p2pdirectIp, "10.0.0.9");
    EXPECT_EQ(direct.p2pdirectPort, 7000);
    EXPECT_EQ(direct.nasPublicRsa, "k");

    // A direct address without a usable port is switched off, not refused.
    AgentConfig portText;
    // The port is a JSON string here, which does not count as a number. The IP is dropped together
    // with the switch, so no half-set direct address remains.
    ASSERT_TRUE(AgentConfig::configParse(R"({"address":"a","p2pdirect":true,"p2pdirectIp":"10.0.0.9",
        "p2pdirectPort":"7000","nasToken":"t","nasPublicRsa":"k"})",
                                         portText));
    EXPECT_FALSE(portText.p2pdirect);
    EXPECT_TRUE(portText.p2pdirectIp.empty());

    // "publicRsa" stands in only when "nasPublicRsa" is no text.
    AgentConfig fallback;
    // The number 5 is no text, so "k2" is taken. An empty string is still text: RefusedTexts has a
    // row where it blocks the fallback and the parse fails.
    ASSERT_TRUE(AgentConfig::configParse(
        R"({"address":"a","nasToken":"t","nasPublicRsa":5,"publicRsa":"k2"})", fallback));
    EXPECT_EQ(fallback.nasPublicRsa, "k2");
}

// Refused texts; the ones that are no usable text at all are logged, with
// the key where one is to blame. No value of the text reaches the log.
TEST(AgentConfigParse, RefusedTexts) {
    struct Case {
        std::string json;
        std::string record; // expected error record, or empty for none
    };
    // The first five rows are no JSON object; the 100000 open brackets must end in an ordinary
    // failure despite their nesting depth. Rows with an empty record lack a non-empty text for
    // address, token or key and are refused silently. The last three show that strings, arrays and
    // objects are no valid switch values, not even "true".
    const std::vector<Case> cases = {
        {"not json", "agent config parse fail"},
        {"", "agent config parse fail"},
        {"[]", "agent config parse fail"},
        {"\"address\"", "agent config parse fail"},
        {std::string(100000, '['), "agent config parse fail"},
        {R"({"nasToken":"t","nasPublicRsa":"k"})", ""},
        {R"({"address":5,"nasToken":"t","nasPublicRsa":"k"})", ""},
        {R"({"address":"","nasToken":"t","nasPublicRsa":"k"})", ""},
        {R"({"address":"a","nasPublicRsa":"k"})", ""},
        {R"({"address":"a","nasToken":"","nasPublicRsa":"k"})", ""},
        {R"({"address":"a","nasToken":"t","nasPublicRsa":"","publicRsa":"k"})", ""},
        {R"({"address":"a","nasToken":"t"})", ""},
        {R"({"address":"a","nasToken":7,"nasPublicRsa":"k"})", ""},
        {R"({"address":"a","zvlinkAgent":"true","nasToken":"t","nasPublicRsa":"k"})",
         "agent config parse fail, invalid switch zvlinkAgent"},
        {R"({"address":"a","localAgent":[1],"nasToken":"t","nasPublicRsa":"k"})",
         "agent config parse fail, invalid switch localAgent"},
        {R"({"address":"a","p2pdirect":{},"nasToken":"t","nasPublicRsa":"k"})",
         "agent config parse fail, invalid switch p2pdirect"},
    };
    for (const auto &c : cases) {
        testsupport::LogCapture log;
        AgentConfig config;
        // Cut to 80 characters so that a failure on the long bracket row stays readable.
        EXPECT_FALSE(AgentConfig::configParse(c.json, config)) << c.json.substr(0, 80);
        if (c.record.empty()) {
            EXPECT_EQ(log.count("error", ""), 0u) << c.json << "\n" << log.lines();
        } else {
            EXPECT_TRUE(log.contains("error", c.record)) << c.json.substr(0, 80) << "\n" << log.lines();
        }
    }
}

TEST(AgentConfigParse, SwitchesAreLoggedAfterASuccess) {
    testsupport::LogCapture log;
    AgentConfig config;
    ASSERT_TRUE(AgentConfig::configParse(
        R"({"address":"a","p2pAgent":true,"nasToken":"secret-token","nasPublicRsa":"secret-key"})", config));
    // The heading means "start agent service configuration"; 启用 is enabled and 禁用 is disabled.
    // Switches absent from the text are logged as disabled.
    EXPECT_TRUE(log.contains("info", "启动代理服务配置:"));
    EXPECT_TRUE(log.contains("info", "ZVLink代理: 禁用"));
    EXPECT_TRUE(log.contains("info", "P2P代理: 启用"));
    EXPECT_TRUE(log.contains("info", "P2P直连代理: 禁用"));
    // Token and key both begin with "secret", so one search covers the two values.
    EXPECT_EQ(log.lines().find("secret"), std::string::npos);
}
