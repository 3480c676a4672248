// The relay-tunnel library's configuration text: the template, the
// replacement of item values, and the text a start-up hands the library.
//
// The library reads items "(Key){value}", where a value is plain text or
// further items. Free functions, no state; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace ZVN {

// The start-up mode; PG_MODE_CLIENT selects app_cfg as the template.
enum PG_MODE : int {
    PG_MODE_CLIENT = 1,
};

// The configuration template of the client mode. Home, Addr (of the relay
// entry), SvrAddr and SvrName are filled at start-up; Domain comes from the
// "relayTunnelDomain" setting.
extern const std::string app_cfg;

// The index of the first "}" at or after pos; npos when pos is not below the
// text's length or there is none.
size_t find_matching_brace(const std::string &text, size_t pos);

// text with the value of the item key replaced: from the first "(key){" up to
// the first "}" after it. Empty when text is empty or either is missing.
// Because of the "(", key "Addr" never matches "SvrAddr". Only values without
// nested items can be replaced this way.
std::string ReplaceConfig(const std::string &text, const std::string &key, const std::string &value);

// cfg as the logs show it: the Domain item's value (a deployment setting)
// masked.
std::string configForLog(const std::string &cfg);

// True when value can stand between an item's braces: none of "(", ")", "{"
// or "}", which would make the library read further items.
bool isPlainConfigValue(const std::string &value);

// What a start-up fills into the template.
struct PgTunnelConfigValues {
    std::string home;    // the SDK's log folder
    std::string svrAddr; // the link information's "svrAddr"
    std::string svrName; // its "svrName"
    std::string addr;    // its "relayAddr"
    std::string domain;  // the "relayTunnelDomain" setting
};

// The configuration text for mode: the template with Domain, Home, SvrAddr,
// Addr and SvrName replaced, in that order. Empty for a mode without a
// template, a template that lacks an item, an empty domain, or a value that
// is not plain; refused values are logged by their item's key alone, never
// with the value.
std::string buildTunnelConfig(PG_MODE mode, const PgTunnelConfigValues &values);

} // namespace ZVN
