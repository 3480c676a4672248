/*
 * Makes the tunnel library's configuration text by substituting values, one after another, into a
 * constant template. buildTunnelConfig checks the mode, the domain and each value, then passes the
 * growing text through ReplaceConfig, which takes the end of an item from find_matching_brace.
 * Failure at any stage is an empty string, so a caller has one result to test. The log variant
 * runs the same replacement over a finished text.
 */
#include "pgp2p/PgTunnelConfig.h"

#include "Util/SpdLogStream.h"

namespace ZVN {

// Laid out four blanks per level, with the line breaks removed.
const std::string app_cfg = "(Home){}"
                            "(RelayList){"
                            "    (Relay0){"
                            "        (Type){0}"
                            "        (Addr){}"
                            "    }"
                            "}"
                            "(ModeClient){"
                            "    (Base){"
                            "        (MaxSess){256}"
                            "        (MaxHttp){0}"
                            "        (MaxTunnel){128}"
                            "        (ConnectTimeout){30}"
                            "        (SessBufSize){256}"
                            "        (P2PTryTime){3}"
                            "    }"
                            "    (Session){"
                            "        (UpActiveTimeout){0}"
                            "        (DownActiveTimeout){0}"
                            "        (ActiveCombine){0}"
                            "        (BlockedTimeout){5}"
                            "    }"
                            "    (Node){"
                            "        (SvrAddr){}"
                            "        (CltAddr){0:0:0:127.0.0.1:0:0}"
                            "        (SvrName){}"
                            "        (ClientOnly){1}"
                            "        (StatInterval){3}"
                            "    }"
                            "    (AccountCode){"
                            "        (Prefix){_DEV_}"
                            "        (Domain){}"
                            "        (Comment){tunnel client}"
                            "    }"
                            "    (Log){"
                            "        (Level0){1}"
                            "        (Level1){1}"
                            "        (Level2){1}"
                            "        (Level3){1}"
                            "        (Debug){0}"
                            "        (FileNum){8}"
                            "        (FileSize){655360}"
                            "    }"
                            "    (Utilize){"
                            "        (ForwardSpeed){0}"
                            "        (ForwardUse){0}"
                            "        (DirectTunnelEnable){1}"
                            "        (ChannelMode){1}"
                            "        (LanScanEnable){0}"
                            "        (AuthResEventRepeat){1}"
                            "        (SessFreeWithMap){1}"
                            "    }"
                            "}";

// Nesting is not counted. Searching from the start of Relay0's value in app_cfg stops at the brace
// that closes Type, not at the one that closes Relay0.
size_t find_matching_brace(const std::string &text, size_t pos) {
    if (pos >= text.size()) {
        return std::string::npos;
    }
    return text.find('}', pos);
}

// With text "(Home){}", key "Home" and value "/log", the opening is 7 characters long, so begin
// and end are both 7 and the result is "(Home){/log}".
std::string ReplaceConfig(const std::string &text, const std::string &key, const std::string &value) {
    if (text.empty()) {
        return std::string();
    }
    const std::string opening = "(" + key + "){";
    const size_t found = text.find(opening);
    if (found == std::string::npos) {
        return std::string();
    }
    const size_t begin = found + opening.size();
    const size_t end = find_matching_brace(text, begin);
    if (end == std::string::npos) {
        return std::string();
    }
    // The tail starts at the closing brace itself, so the item stays complete and a later call can
    // replace its value again.
    return text.substr(0, begin) + value + text.substr(end);
}

std::string configForLog(const std::string &cfg) {
    const std::string masked = ReplaceConfig(cfg, "Domain", "***");
    // ReplaceConfig gives an empty text when there is no Domain item; cfg is then returned as it
    // is, or the log would show nothing.
    return masked.empty() ? cfg : masked;
}

// An empty value counts as plain, because the search finds nothing in it.
bool isPlainConfigValue(const std::string &value) {
    return value.find_first_of("(){}") == std::string::npos;
}

std::string buildTunnelConfig(PG_MODE mode, const PgTunnelConfigValues &values) {
    if (mode != PG_MODE_CLIENT) {
        return std::string();
    }
    // Only the domain has to be filled. Any of the other four may be empty, which leaves an item
    // such as "(SvrName){}".
    if (values.domain.empty()) {
        ErrorL << "PgHttpProxyService initSdk: relayTunnelDomain is not set";
        return std::string();
    }
    // The table points at the caller's strings instead of copying them, which is enough because it
    // lives no longer than this call.
    const std::pair<const char *, const std::string *> items[] = {
        {"Domain", &values.domain}, {"Home", &values.home},       {"SvrAddr", &values.svrAddr},
        {"Addr", &values.addr},     {"SvrName", &values.svrName},
    };
    std::string config = app_cfg;
    for (const auto &[key, value] : items) {
        // The test comes before the replacement because a bracket in one value could form an item
        // that a later key in the table would match.
        if (!isPlainConfigValue(*value)) {
            ErrorL << "PgHttpProxyService initSdk: the value of " << key << " holds a bracket";
            return std::string();
        }
        // An item missing from the template makes config empty, and ReplaceConfig keeps an empty
        // text empty, so the failure reaches the return without a test here.
        config = ReplaceConfig(config, key, *value);
    }
    return config;
}

} // namespace ZVN
