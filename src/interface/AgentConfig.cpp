/*
 * Turns the agent's JSON text into an AgentConfig and decides from the address which kind of link
 * the agent starts with. configParse() works from top to bottom and stops at the first required
 * value it can't use: address, switches, then the token and key pair. extractVlan() makes the
 * choice of link: a literal IP address means the local network, other text is taken as a relay id.
 * It relies on the two IP tests and on readPort(), which keep no state and can be called in any
 * order.
 */
#include "interface/AgentConfig.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Util/SpdLogStream.h"
#include "interface/JsonUtil.h"

namespace ZVN {

namespace {

// A switch: a boolean keeps its value, a number is on when not zero, null or
// absent is off. Text, arrays and objects are no truth value: false.
bool readSwitch(const Json::Value &root, const char *key, bool &value) {
    // root is const, so an absent key yields jsoncpp's shared null value and nothing is inserted.
    // The caller must already know that root is an object.
    const Json::Value &item = root[key];
    if (item.isNull()) {
        value = false;
    } else if (item.isBool()) {
        value = item.asBool();
    } else if (item.isIntegral() || item.isDouble()) {
        // asDouble() serves whole numbers and fractions alike: 0.5 and -1 are on, 0 and 0.0 are
        // off.
        value = item.asDouble() != 0.0;
    } else {
        return false;
    }
    return true;
}

const char *onOff(bool on) {
    return on ? "启用" : "禁用";
}

// The port text read as strtol reads it: white space, a sign, digits, the
// rest ignored. Only 1..65535 names a port.
bool readPort(const std::string &text, int &port) {
    const char *begin = text.c_str();
    char *end = nullptr;
    // strtol() sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would make a good port look out of range.
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    // No digits were read, as in "" or "abc". "80abc" passes with 80, while "0" goes on to the
    // range test and fails there.
    if (end == begin) {
        WarnL << "Invalid port number: " << text;
        return false;
    }
    if (errno == ERANGE || value < 1 || value > 65535) {
        WarnL << "Port number out of range: " << text;
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

} // namespace

bool AgentConfig::configParse(const std::string &json, AgentConfig &config) {
    Json::Value root;
    if (!parseJsonText(json, root) || !root.isObject()) {
        ErrorL << "agent config parse fail";
        return false;
    }
    const Json::Value &address = root["address"];
    if (!address.isString()) {
        return false;
    }
    config.address = address.asString();
    if (config.address.empty()) {
        return false;
    }
    // extractVlan() writes vlanHost and vlanPort even when it returns false, so both mean
    // something only with linkType 1.
    if (extractVlan(config.address, config.vlanHost, config.vlanPort)) {
        config.linkType = 1;
    } else {
        config.zvlinkId = config.address;
        config.linkType = 2;
    }

    struct Switch {
        const char *key;
        bool AgentConfig::*field;
    };
    // Each row ties a JSON key to a member, so a new switch needs only a row here. An absent key
    // overwrites its member with false.
    static const Switch switches[] = {
        {"zvlinkAgent", &AgentConfig::zvlinkAgent}, {"localAgent", &AgentConfig::localAgent},
        {"ddnsAgent", &AgentConfig::ddnsAgent},     {"p2pAgent", &AgentConfig::p2pAgent},
        {"pgP2pAgent", &AgentConfig::pgP2pAgent},   {"p2pdirect", &AgentConfig::p2pdirect},
    };
    for (const auto &item : switches) {
        if (!readSwitch(root, item.key, config.*item.field)) {
            ErrorL << "agent config parse fail, invalid switch " << item.key;
            return false;
        }
    }

    if (config.p2pdirect) {
        const Json::Value &ip = root["p2pdirectIp"];
        const Json::Value &port = root["p2pdirectPort"];
        // Direct P2P needs both values with the right types. Without them the switch is turned off
        // again and parsing goes on, as the other links can still be used.
        if (ip.isString() && port.isInt()) {
            config.p2pdirectIp = ip.asString();
            config.p2pdirectPort = port.asInt();
        } else {
            config.p2pdirect = false;
        }
    }

    const Json::Value &token = root["nasToken"];
    const Json::Value &nasKey = root["nasPublicRsa"];
    // "publicRsa" is the fallback, read when "nasPublicRsa" is absent or no string.
    const Json::Value &key = nasKey.isString() ? nasKey : root["publicRsa"];
    if (token.isString() && key.isString()) {
        config.nasToken = token.asString();
        config.nasPublicRsa = key.asString();
    }
    if (config.nasToken.empty() || config.nasPublicRsa.empty()) {
        return false;
    }

    InfoL << "启动代理服务配置:";
    PrintI("ZVLink代理: %s", onOff(config.zvlinkAgent));
    PrintI("本地代理: %s", onOff(config.localAgent));
    PrintI("DDNS代理: %s", onOff(config.ddnsAgent));
    PrintI("P2P代理: %s", onOff(config.p2pAgent));
    PrintI("穿透代理: %s", onOff(config.pgP2pAgent));
    PrintI("P2P直连代理: %s", onOff(config.p2pdirect));
    return true;
}

bool extractVlan(const std::string &text, std::string &host, int &port) {
    // "[literal]" and "[literal]:port": the port follows the closing bracket.
    if (text.size() > 2 && text.front() == '[') {
        auto close = text.find(']');
        if (close != std::string::npos && (close + 1 == text.size() || text[close + 1] == ':')) {
            // With "[::1]:8080" the bracket closes at index 4: the host is the 3 characters from
            // index 1, "::1", and the port text starts at index 6.
            host = text.substr(1, close - 1);
            port = -1;
            if (close + 1 < text.size() && !readPort(text.substr(close + 2), port)) {
                return false;
            }
            return isValidIPv4(host) || isValidIPv6(host);
        }
    }
    // A bare IPv6 literal holds colons of its own and has no port.
    if (isValidIPv6(text)) {
        host = text;
        port = -1;
        return true;
    }
    auto colon = text.find(':');
    if (colon == std::string::npos) {
        host = text;
        port = -1;
    } else {
        host = text.substr(0, colon);
        if (!readPort(text.substr(colon + 1), port)) {
            return false;
        }
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return isValidIPv4(host) || isValidIPv6(host);
}

bool isValidIPv4(const std::string &text) {
    int parts = 0;
    size_t pos = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        // The cast is needed because isdigit() is undefined for negative values, which a plain
        // char above 127 can have.
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            // Stopping at the fourth digit also keeps value at 9999 or less, so a long run of
            // digits can't overflow it.
            if (++digits > 3) {
                return false;
            }
        }
        // No digits means an empty part, as in "", "1..2.3" or "1.2.3.".
        if (digits == 0 || value > 255) {
            return false;
        }
        ++parts;
        if (pos == text.size()) {
            return parts == 4;
        }
        if (text[pos] != '.' || parts == 4) {
            return false;
        }
        ++pos;
    }
}

bool isValidIPv6(const std::string &text) {
    in6_addr addr{};
    return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool isValidZvlink(const std::string &text) {
    if (text.empty()) {
        return false;
    }
    for (unsigned char c : text) {
        // isalnum() follows the C locale in force, which may count bytes above 127 as letters. The
        // second test keeps the result to ASCII.
        if (!std::isalnum(c) || c > 127) {
            return false;
        }
    }
    return true;
}

} // namespace ZVN
