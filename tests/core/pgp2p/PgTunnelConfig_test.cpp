/*
 * Pins down how the tunnel's configuration text is filled in: a fixed template of nested
 * (Key){value} items, a brace finder, a one-item replacer, and the builder that puts five values
 * into the template. The tests go from the bottom up, so the builder's expected text can be made
 * with the replacer already tested before it. The shared failure signal is an empty string,
 * returned for a missing item, an unknown mode, an unset domain or a value holding a bracket.
 */
#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "pgp2p/PgTunnelConfig.h"

namespace {

using ZVN::app_cfg;
using ZVN::find_matching_brace;
using ZVN::ReplaceConfig;

// Drops newlines and keeps the indentation, so the spaces at the start of each layout line remain
// part of the expected template.
std::string withoutLineBreaks(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\n') {
            out += c;
        }
    }
    return out;
}

// Compares the whole template, so a changed default, a reordered item or a different indent fails
// here. The spaces count: the later search for the Relay0 entry expects eight of them between its
// brace and (Type).
TEST(PgTunnelConfig, TemplateIsTheIndentedItemsWithoutLineBreaks) {
    const std::string layout = R"((Home){}
(RelayList){
    (Relay0){
        (Type){0}
        (Addr){}
    }
}
(ModeClient){
    (Base){
        (MaxSess){256}
        (MaxHttp){0}
        (MaxTunnel){128}
        (ConnectTimeout){30}
        (SessBufSize){256}
        (P2PTryTime){3}
    }
    (Session){
        (UpActiveTimeout){0}
        (DownActiveTimeout){0}
        (ActiveCombine){0}
        (BlockedTimeout){5}
    }
    (Node){
        (SvrAddr){}
        (CltAddr){0:0:0:127.0.0.1:0:0}
        (SvrName){}
        (ClientOnly){1}
        (StatInterval){3}
    }
    (AccountCode){
        (Prefix){_DEV_}
        (Domain){}
        (Comment){tunnel client}
    }
    (Log){
        (Level0){1}
        (Level1){1}
        (Level2){1}
        (Level3){1}
        (Debug){0}
        (FileNum){8}
        (FileSize){655360}
    }
    (Utilize){
        (ForwardSpeed){0}
        (ForwardUse){0}
        (DirectTunnelEnable){1}
        (ChannelMode){1}
        (LanScanEnable){0}
        (AuthResEventRepeat){1}
        (SessFreeWithMap){1}
    }
})";
    EXPECT_EQ(app_cfg, withoutLineBreaks(layout));
}

// The result is the first closing brace at or after pos, with no counting of nested groups: in
// "(A){(B){1}}" from 4 it is 9, the brace that ends B, not 10, which ends A. A pos at or past the
// end gives npos.
TEST(PgTunnelConfig, FindMatchingBrace) {
    const size_t npos = std::string::npos;
    struct Case {
        std::string text;
        size_t pos;
        size_t expected;
    } cases[] = {
        {"a}b}", 0, 1}, {"a}b}", 1, 1},   {"a}b}", 2, 3}, {"a}b}", 4, npos},     {"a}b}", 99, npos},
        {"", 0, npos},  {"abc", 0, npos}, {"}", 0, 0},    {"(A){(B){1}}", 4, 9},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(find_matching_brace(c.text, c.pos), c.expected) << c.text << " at " << c.pos;
    }
}

// The key matches with its parentheses and opening brace, which is why Addr passes over SvrAddr
// and CltAddr. The old value ends at the first closing brace, so replacing a group such as Base
// cuts it at its first inner item and leaves the rest behind. An empty result means nothing was
// replaced.
TEST(PgTunnelConfig, ReplaceConfigTable) {
    struct Case {
        const char *name;
        std::string text, key, value, expected;
    } cases[] = {
        {"plain", "(Home){}(Type){0}", "Home", "/var/log", "(Home){/var/log}(Type){0}"},
        {"old value replaced", "(Home){old}", "Home", "new", "(Home){new}"},
        {"emptied", "(Home){old}", "Home", "", "(Home){}"},
        {"first occurrence only", "(A){1}(A){2}", "A", "x", "(A){x}(A){2}"},
        {"Addr is not SvrAddr", "(SvrAddr){s}(CltAddr){c}(Addr){a}", "Addr", "r",
         "(SvrAddr){s}(CltAddr){c}(Addr){r}"},
        {"SvrAddr alone", "(Addr){a}(SvrAddr){s}", "SvrAddr", "x", "(Addr){a}(SvrAddr){x}"},
        {"missing item", "(SvrAddr){s}(CltAddr){c}", "Addr", "r", ""},
        {"key without its brace", "(Home)x{}", "Home", "v", ""},
        {"no closing brace", "(Home){abc", "Home", "v", ""},
        {"empty text", "", "Home", "v", ""},
        {"group up to its first inner brace", "(Base){(MaxSess){256}(MaxHttp){0}}(X){1}", "Base", "V",
         "(Base){V}(MaxHttp){0}}(X){1}"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ReplaceConfig(c.text, c.key, c.value), c.expected) << c.name;
    }
}

TEST(PgTunnelConfig, ReplacingAddrInTheTemplateFillsOnlyTheRelayEntry) {
    const std::string out = ReplaceConfig(app_cfg, "Addr", "203.0.113.7:443");
    EXPECT_NE(out.find("(Relay0){        (Type){0}        (Addr){203.0.113.7:443}    }"), std::string::npos);
    EXPECT_NE(out.find("(SvrAddr){}"), std::string::npos);
    EXPECT_NE(out.find("(CltAddr){0:0:0:127.0.0.1:0:0}"), std::string::npos);
    EXPECT_EQ(out.size(), app_cfg.size() + 15);
}

// The values are positional: home, svrAddr, svrName, addr, domain. All are strings, so swapping
// two would still compile.
ZVN::PgTunnelConfigValues sampleValues() {
    return {"/var/log/zv", "198.51.100.1:7781", "tunnel.example", "203.0.113.7:443", "relay.example.net"};
}

TEST(PgTunnelConfig, BuildFillsEveryItem) {
    const std::string cfg = ZVN::buildTunnelConfig(ZVN::PG_MODE_CLIENT, sampleValues());
    // The order of these replacements is free, since each key names a different item and no sample
    // value holds a bracket that could form another one.
    std::string expected = app_cfg;
    expected = ReplaceConfig(expected, "Domain", "relay.example.net");
    expected = ReplaceConfig(expected, "Home", "/var/log/zv");
    expected = ReplaceConfig(expected, "SvrAddr", "198.51.100.1:7781");
    expected = ReplaceConfig(expected, "Addr", "203.0.113.7:443");
    expected = ReplaceConfig(expected, "SvrName", "tunnel.example");
    EXPECT_EQ(cfg, expected);
    // Literal texts back up the comparison above: had an item been missing, ReplaceConfig would
    // have turned the expected text into an empty string, which an empty result would match.
    for (const char *item : {"(Home){/var/log/zv}", "(Addr){203.0.113.7:443}", "(SvrAddr){198.51.100.1:7781}",
                             "(SvrName){tunnel.example}", "(Domain){relay.example.net}"}) {
        EXPECT_NE(cfg.find(item), std::string::npos) << item;
    }
}

TEST(PgTunnelConfig, BuildWithoutTemplateOrDomainGivesNothing) {
    testsupport::LogCapture log;
    EXPECT_EQ(ZVN::buildTunnelConfig(static_cast<ZVN::PG_MODE>(0), sampleValues()), "");
    EXPECT_EQ(ZVN::buildTunnelConfig(static_cast<ZVN::PG_MODE>(2), sampleValues()), "");
    auto values = sampleValues();
    values.domain.clear();
    EXPECT_EQ(ZVN::buildTunnelConfig(ZVN::PG_MODE_CLIENT, values), "");
    EXPECT_TRUE(log.contains("error", "relayTunnelDomain is not set"));
}

// Brackets are the format's own syntax. A value like "x}(Home){/etc}" would close its item early
// and add a second Home, so the build gives nothing instead of escaping it.
TEST(PgTunnelConfig, ValuesWithBracketsAreRefusedAndNeverLogged) {
    using Field = std::string ZVN::PgTunnelConfigValues::*;
    const struct {
        const char *key;
        Field field;
    } fields[] = {
        {"Home", &ZVN::PgTunnelConfigValues::home},       {"SvrAddr", &ZVN::PgTunnelConfigValues::svrAddr},
        {"SvrName", &ZVN::PgTunnelConfigValues::svrName}, {"Addr", &ZVN::PgTunnelConfigValues::addr},
        {"Domain", &ZVN::PgTunnelConfigValues::domain},
    };
    for (const auto &field : fields) {
        for (const char *bad : {"x(", "x)", "x{", "x}"}) {
            testsupport::LogCapture log;
            // A fresh copy for each pass keeps the other four values valid, so the error must name
            // the one field under test.
            auto values = sampleValues();
            const std::string secret = std::string("SECRETVALUE") + bad + "(Home){/etc}";
            values.*field.field = secret;
            EXPECT_EQ(ZVN::buildTunnelConfig(ZVN::PG_MODE_CLIENT, values), "") << field.key << " " << bad;
            EXPECT_TRUE(log.contains("error", std::string("the value of ") + field.key + " holds a bracket"))
                << field.key;
            // The error names the key alone, because a refused value may still be confidential.
            EXPECT_EQ(log.lines().find("SECRETVALUE"), std::string::npos) << log.lines();
        }
    }
}

} // namespace
