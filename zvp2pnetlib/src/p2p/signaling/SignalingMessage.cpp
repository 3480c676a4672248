/*
 * Turns signalling records into JSON and back. The build functions copy fields of a
 * P2PSignalingInfo into a data object, which buildEnvelope can wrap, and writeCompact makes the
 * line that goes on the wire. In the other direction parseSignaling walks a received data object
 * through Reader, which checks each value's type before converting it, and readNat fills the
 * per-family records. The first bad value ends the parse with a reason naming its key. No state is
 * kept between calls; what a message leaves out stays as the caller's record had it, except the
 * type and the NAT records.
 */
#include "p2p/signaling/SignalingMessage.h"

#include <functional>

#include <json/writer.h>

#include "Util/base64.h"

namespace p2sp {

namespace {

// The IPv4 form carries the LAN address and the punching options on top of the common fields; the
// IPv6 form leaves them out, and readNat then gives them their defaults.
Json::Value natConfig(const P2PNatInfo &nat, const P2PHolePunchConfig &punch, bool v4) {
    Json::Value obj(Json::objectValue);
    obj["nat_type"] = nat.nat_type;
    obj["map_ip1"] = nat.map_ip1;
    obj["map_port1"] = nat.map_port1;
    obj["map_ip2"] = nat.map_ip2;
    obj["map_port2"] = nat.map_port2;
    obj["local_ip"] = nat.local_ip;
    obj["local_port"] = nat.local_port;
    if (v4) {
        obj["lan_local_ip"] = nat.lan_local_ip;
        obj["lan_local_port"] = nat.lan_local_port;
    }
    obj["p2p_signaling"] = punch.p2p_signaling;
    if (v4) {
        obj["ttl"] = punch.ttl;
        obj["enable_random_port"] = punch.enable_random_port;
        obj["enable_local_multiport"] = punch.enable_local_multiport;
        obj["enable_remote_multiport"] = punch.enable_remote_multiport;
    }
    return obj;
}

// Typed readers: an absent key leaves the field as it is; a present one
// must convert.
class Reader {
public:
    // Keeps references only, so the JSON object and the reason string must outlive the reader.
    Reader(const Json::Value &obj, std::string &why) : m_obj(obj), m_why(why) {}

    // JsonCpp also converts numbers, booleans and null to a string, so a present null overwrites
    // the field with an empty one; objects and arrays fail.
    bool str(const char *key, std::string &out) {
        if (!m_obj.isMember(key)) {
            return true;
        }
        const auto &v = m_obj[key];
        if (!v.isConvertibleTo(Json::stringValue)) {
            return fail(key);
        }
        out = v.asString();
        return true;
    }
    bool port(const char *key, uint16_t &out) {
        if (!m_obj.isMember(key)) {
            return true;
        }
        const auto &v = m_obj[key];
        // The conversion test comes first because asUInt throws on a value it cannot convert. So
        // -1 fails the first test, 65536 the second, and 65535 passes.
        if (!v.isConvertibleTo(Json::uintValue) || v.asUInt() > 65535) {
            return fail(key);
        }
        out = static_cast<uint16_t>(v.asUInt());
        return true;
    }
    bool integer(const char *key, int32_t &out) {
        if (!m_obj.isMember(key)) {
            return true;
        }
        const auto &v = m_obj[key];
        if (!v.isConvertibleTo(Json::intValue)) {
            return fail(key);
        }
        out = v.asInt();
        return true;
    }
    bool boolean(const char *key, bool &out) {
        if (!m_obj.isMember(key)) {
            return true;
        }
        const auto &v = m_obj[key];
        // Numbers convert too (1 reads as true), but the string "true" is refused.
        if (!v.isConvertibleTo(Json::booleanValue)) {
            return fail(key);
        }
        out = v.asBool();
        return true;
    }

private:
    // Returns false so that a reader can set the reason and leave in one statement.
    bool fail(const char *key) {
        m_why = std::string("bad value of \"") + key + "\"";
        return false;
    }
    const Json::Value &m_obj;
    std::string &m_why;
};

// Both records are reset before reading, so nothing of an earlier message survives in a reused
// info. On failure they hold the fields read before the bad key.
bool readNat(const Json::Value &obj, P2PNatInfo &nat, P2PHolePunchConfig &punch, bool lan, std::string &why) {
    if (!obj.isObject()) {
        why = "config is not an object";
        return false;
    }
    Reader r(obj, why);
    // Absent keys read as 0, false or empty.
    nat = P2PNatInfo();
    // Set by hand so that an absent key reads as 0 whatever default the record has.
    nat.nat_type = 0;
    punch = P2PHolePunchConfig();
    bool ok = r.integer("nat_type", nat.nat_type) && r.str("map_ip1", nat.map_ip1) &&
              r.port("map_port1", nat.map_port1) && r.str("map_ip2", nat.map_ip2) &&
              r.port("map_port2", nat.map_port2) && r.str("local_ip", nat.local_ip) &&
              r.port("local_port", nat.local_port) && r.str("p2p_signaling", punch.p2p_signaling) &&
              r.port("ttl", punch.ttl) && r.boolean("enable_random_port", punch.enable_random_port) &&
              r.boolean("enable_local_multiport", punch.enable_local_multiport) &&
              r.boolean("enable_remote_multiport", punch.enable_remote_multiport);
    if (ok && lan) {
        ok = r.str("lan_local_ip", nat.lan_local_ip) && r.port("lan_local_port", nat.lan_local_port);
    }
    return ok;
}

} // namespace

Json::Value buildRegister(const std::string &localId) {
    Json::Value obj(Json::objectValue);
    obj["type"] = "register";
    obj["id"] = localId;
    return obj;
}

// The type and ids come from info, not from data, so pass the same info that data was built from
// or the two levels disagree.
Json::Value buildEnvelope(const P2PSignalingInfo &info, const Json::Value &data) {
    Json::Value obj(Json::objectValue);
    obj["type"] = info.type;
    obj["id"] = info.local_id;
    obj["remote_id"] = info.remote_id;
    obj["data"] = data;
    return obj;
}

Json::Value buildNasConfigData(const P2PSignalingInfo &info) {
    Json::Value obj(Json::objectValue);
    obj["sdk_version"] = info.sdk_version;
    obj["build"] = info.build;
    obj["enable_xquic"] = info.enable_xquic;
    obj["enable_p2p"] = info.enable_p2p;
    return obj;
}

// enable_ipv6 is written as info has it even when withIpv6 is false. The receiver can therefore
// see the flag set without an ipv6_config, and parseSignaling accepts that.
Json::Value buildSignalingData(const P2PSignalingInfo &info, bool withIpv6, bool withKey) {
    Json::Value obj(Json::objectValue);
    obj["control_signaling"] = info.type;
    obj["local_id"] = info.local_id;
    obj["remote_id"] = info.remote_id;
    obj["session_id"] = info.session_id;
    // The key is raw bytes, which JSON text cannot carry, hence base64. The member is written in
    // either case.
    obj["aes_key"] = withKey && !info.aes_key.empty() ? toolkit::encodeBase64(info.aes_key) : std::string();
    obj["enable_ipv4"] = info.enable_ipv4;
    obj["enable_ipv6"] = info.enable_ipv6;
    if (!info.proxy_ip.empty()) {
        obj["proxy_ip"] = info.proxy_ip;
        obj["proxy_port"] = info.proxy_port;
    }
    if (info.enable_ipv4) {
        obj["ipv4_config"] = natConfig(info.ipv4_nat, info.ipv4_config, true);
    }
    if (withIpv6 && info.enable_ipv6) {
        obj["ipv6_config"] = natConfig(info.ipv6_nat, info.ipv6_config, false);
    }
    return obj;
}

// The ids are swapped on reading: a message from A to B has local_id A and remote_id B, and B
// stores local_id B and remote_id A. On false, info may be partly overwritten, so don't use it.
bool parseSignaling(const Json::Value &data, P2PSignalingInfo &info, std::string &why) {
    if (!data.isObject()) {
        why = "data is not an object";
        return false;
    }
    Reader r(data, why);
    // Cleared first, so a message without control_signaling doesn't keep the type of a reused
    // info.
    info.type.clear();
    if (!r.str("control_signaling", info.type) || !r.str("remote_id", info.local_id) ||
        !r.str("local_id", info.remote_id) || !r.str("session_id", info.session_id) ||
        !r.boolean("enable_ipv4", info.enable_ipv4) || !r.boolean("enable_ipv6", info.enable_ipv6)) {
        return false;
    }
    std::string key;
    if (!r.str("aes_key", key)) {
        return false;
    }
    auto decoded = toolkit::decodeBase64Prefix(key);
    // A key that decodes to nothing leaves the one already in info.
    if (!decoded.empty()) {
        info.aes_key = decoded;
    }
    // The port counts only together with an address; a lone proxy_port is ignored.
    if (data.isMember("proxy_ip")) {
        if (!r.str("proxy_ip", info.proxy_ip) || !r.port("proxy_port", info.proxy_port)) {
            return false;
        }
    }
    // Relies on the enable flags read above. The config of a disabled family is skipped, even a
    // malformed one.
    if (info.enable_ipv4 && data.isMember("ipv4_config") &&
        !readNat(data["ipv4_config"], info.ipv4_nat, info.ipv4_config, true, why)) {
        return false;
    }
    if (info.enable_ipv6 && data.isMember("ipv6_config") &&
        !readNat(data["ipv6_config"], info.ipv6_nat, info.ipv6_config, false, why)) {
        return false;
    }
    return true;
}

std::string writeCompact(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    // Empty indentation keeps the JSON on one line, and line feeds inside strings are escaped, so
    // the one added at the end marks the end of the message.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

std::string logForm(const Json::Value &value) {
    // Works on a copy, since the caller may still send the original with its key.
    Json::Value copy = value;
    // The key is a secret: it never reaches a log.
    std::function<void(Json::Value &)> strip = [&](Json::Value &v) {
        if (v.isObject()) {
            if (v.isMember("aes_key")) {
                v.removeMember("aes_key");
            }
            // The recursion reaches a data object nested in an envelope as well as objects inside
            // arrays.
            for (const auto &name : v.getMemberNames()) {
                strip(v[name]);
            }
        } else if (v.isArray()) {
            for (auto &item : v) {
                strip(item);
            }
        }
    };
    strip(copy);
    return copy.toStyledString();
}

} // namespace p2sp
