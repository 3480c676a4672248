/*
 * Parses reply text into JSON values, takes single typed members out of them, writes compact
 * request text, and checks or encodes strings bound for URLs. The typed readers look members up
 * through findMember, so a value that is not an object behaves as one without members. They touch
 * the caller's variable only on success, which lets a caller set a default first and ignore the
 * returned flag. No state is kept between calls.
 */
#include "api/CloudJson.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace ZVN {

namespace {

// What the member holds as a text, when it is a string or a number.
bool asText(const Json::Value &v, std::string &out) {
    if (v.isString()) {
        out = v.asString();
        return true;
    }
    // The Boolean test keeps true and false from passing as numbers, even where the library counts
    // them as numeric. The number 8080 becomes "8080"; null, arrays and objects have no text here.
    if (v.isNumeric() && !v.isBool()) {
        try {
            out = v.asString();
            return true;
        } catch (...) {
            return false;
        }
    }
    return false;
}

} // namespace

const Json::Value *findMember(const Json::Value &object, const char *key) {
    if (!object.isObject()) {
        return nullptr;
    }
    // This lookup takes the key as a begin and end pointer and adds no member when the key is
    // absent. The result points into object and is valid only while object lives unchanged.
    return object.find(key, key + strlen(key));
}

bool parseCloudJson(const std::string &text, Json::Value &out) {
    try {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        // The parse fills a local value, so out keeps its old content when the text turns out to
        // be broken halfway.
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            return false;
        }
        out = std::move(value);
        return true;
    } catch (...) {
        return false;
    }
}

std::string writeCloudJson(const Json::Value &value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // FastWriter's output is the wire form: compact, sorted, final line feed.
    Json::FastWriter writer;
    return writer.write(value);
#pragma GCC diagnostic pop
}

bool readInt(const Json::Value &object, const char *key, int32_t &value) {
    const Json::Value *v = findMember(object, key);
    if (!v || !v->isNumeric() || v->isBool()) {
        return false;
    }
    if (v->isInt()) {
        value = v->asInt();
        return true;
    }
    // Fractions and integers beyond 32 bits get here. The range is tested before the cast, which
    // would be undefined for a larger number: 443.9 gives 443 and -0.5 gives 0, while 3000000000
    // is refused.
    if (v->isDouble()) {
        double d = std::trunc(v->asDouble());
        if (std::isfinite(d) && d >= INT32_MIN && d <= INT32_MAX) {
            value = static_cast<int32_t>(d);
            return true;
        }
    }
    return false;
}

bool readText(const Json::Value &object, const char *key, std::string &value) {
    const Json::Value *v = findMember(object, key);
    return v && asText(*v, value);
}

bool readDouble(const Json::Value &object, const char *key, double &value) {
    const Json::Value *v = findMember(object, key);
    if (!v || !v->isNumeric() || v->isBool()) {
        return false;
    }
    value = v->asDouble();
    return true;
}

bool readTextList(const Json::Value &object, const char *key, std::vector<std::string> &values) {
    const Json::Value *v = findMember(object, key);
    if (!v || !v->isArray()) {
        return false;
    }
    // The old list goes only once an array is found, so an empty array empties it and an absent
    // member keeps it. From ["a", 7, null] the result is "a" and "7".
    values.clear();
    for (const auto &element : *v) {
        std::string text;
        if (asText(element, text)) {
            values.push_back(std::move(text));
        }
    }
    return true;
}

bool isUrlHost(const std::string &host, bool withPort) {
    std::string name = host;
    if (withPort) {
        auto colon = host.find(':');
        if (colon != std::string::npos) {
            std::string port = host.substr(colon + 1);
            name = host.substr(0, colon);
            // At most five digits keep std::stoi within int, so it cannot throw. "host:" fails as
            // an empty port and "a:1:2" fails below, since its port would be "1:2".
            if (port.empty() || port.size() > 5) {
                return false;
            }
            for (char c : port) {
                if (c < '0' || c > '9') {
                    return false;
                }
            }
            int n = std::stoi(port);
            if (n < 1 || n > 65535) {
                return false;
            }
        }
    }
    if (name.empty()) {
        return false;
    }
    // Counts the characters since the last dot to find empty labels: ".a" and "a..b" fail inside
    // the loop, "a." at the final return. Characters such as "/", "@" and "?" are refused, so a
    // name cannot spill into other parts of a URL.
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) {
            return false;
        }
        ++label;
    }
    return label > 0;
}

std::string percentEncode(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: a byte above 127 in a signed char would give a negative index
    // into digits. A space becomes "%20" and the byte 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

} // namespace ZVN
