/*
 * Tests and builds HTTP heads for the local proxy: names compared without regard to case,
 * Connection and Host values checked, a printable extract made for logs, response text put
 * together. The functions share no mutable state, and even the time for the Date field is an
 * argument. The comparison helper works on byte ranges, so a slice of a value can be tested
 * without copying it.
 */
#include "httpproxy/HttpProxyHead.h"

#include <cstring>

#include <json/json.h>

#include "Http/HttpConst.h"
#include "Http/HttpDate.h"

namespace ZVN {

namespace {

// The cast to unsigned char keeps bytes above 0x7f from reaching fold as negative numbers. Neither
// range needs a closing zero.
bool iequals(const char *a, size_t alen, const char *b, size_t blen) {
    if (alen != blen) {
        return false;
    }
    for (size_t i = 0; i < alen; ++i) {
        if (p2sp::StrCaseCompare::fold(static_cast<unsigned char>(a[i])) !=
            p2sp::StrCaseCompare::fold(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool iequals(const std::string &a, const std::string &b) {
    return iequals(a.data(), a.size(), b.data(), b.size());
}

bool isSensitiveField(const char *name, size_t len) {
    static const char *const kNames[] = {"cookie", "set-cookie", "authorization", "proxy-authorization"};
    for (auto *n : kNames) {
        if (iequals(name, len, n, strlen(n))) {
            return true;
        }
    }
    return false;
}

} // namespace

bool hasConnectionToken(const p2sp::StrCaseMap &headers, const char *token) {
    const size_t token_len = strlen(token);
    auto range = headers.equal_range("Connection");
    for (auto it = range.first; it != range.second; ++it) {
        const std::string &value = it->second;
        size_t pos = 0;
        // Each piece between commas is stripped of blanks and compared whole. In "keep-alive,
        // Upgrade" the first piece is 0 to 10; the second starts at 11, loses its space and is 12
        // to 19; pos then becomes 20, past the size of 19, and the loop ends.
        while (pos <= value.size()) {
            size_t comma = value.find(',', pos);
            if (comma == std::string::npos) {
                comma = value.size();
            }
            size_t b = pos;
            size_t e = comma;
            while (b < e && (value[b] == ' ' || value[b] == '\t')) {
                ++b;
            }
            while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) {
                --e;
            }
            if (iequals(value.data() + b, e - b, token, token_len)) {
                return true;
            }
            pos = comma + 1;
        }
    }
    return false;
}

// The port is part of the comparison: with port 8080 "LOCALHOST:8080" matches, a bare "localhost"
// does not.
bool isProxyHost(const std::string &host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    return iequals(host, "127.0.0.1" + suffix) || iequals(host, "localhost" + suffix);
}

bool isRelayMoveTarget(const std::string &targetHost, const std::string &relayDomain) {
    // Room for a dot and at least one character before the domain; otherwise the unsigned
    // subtraction below could wrap round.
    if (relayDomain.empty() || targetHost.size() <= relayDomain.size() + 1) {
        return false;
    }
    // For "n1.r.example:443" and the domain "r.example:443" this is 16 - 13 - 1 = 2, the index of
    // the dot.
    const size_t label_len = targetHost.size() - relayDomain.size() - 1;
    if (targetHost[label_len] != '.' || !iequals(targetHost.substr(label_len + 1), relayDomain)) {
        return false;
    }
    // The alias: one DNS label of letters, digits and inner hyphens.
    if (label_len > 63 || targetHost[0] == '-' || targetHost[label_len - 1] == '-') {
        return false;
    }
    for (size_t i = 0; i < label_len; ++i) {
        unsigned char c = static_cast<unsigned char>(targetHost[i]);
        if (!(isalnum(c) || c == '-')) {
            return false;
        }
    }
    return true;
}

std::string logDump(const char *data, size_t len) {
    static constexpr size_t kMax = 512;
    std::string out;
    size_t pos = 0;
    while (pos < len && out.size() < kMax) {
        const char *line = data + pos;
        auto nl = static_cast<const char *>(memchr(line, '\n', len - pos));
        size_t line_len = nl ? static_cast<size_t>(nl - line) + 1 : len - pos;
        auto colon = static_cast<const char *>(memchr(line, ':', line_len));
        if (colon && isSensitiveField(line, static_cast<size_t>(colon - line))) {
            // The carriage return goes with the value: "Cookie: a=1\r\n" becomes "Cookie:
            // <redacted>\n".
            out.append(line, static_cast<size_t>(colon - line) + 1);
            out.append(" <redacted>");
            out.append(nl ? "\n" : "");
        } else {
            for (size_t i = 0; i < line_len; ++i) {
                unsigned char c = static_cast<unsigned char>(line[i]);
                out.push_back((c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n' || c == '\t'
                                  ? static_cast<char>(c)
                                  : '.');
            }
        }
        pos += line_len;
    }
    if (out.size() > kMax) {
        out.resize(kMax);
    }
    // Also added when the text fills kMax exactly. The dots come on top of the limit, so the
    // result can reach 515 bytes.
    if (len > pos || out.size() == kMax) {
        out.append("...");
    }
    return out;
}

std::string buildErrorResponse(int code, const std::string &msg, int64_t nowSeconds) {
    p2sp::StrCaseMap headers;
    headers.emplace_force("Date", p2sp::httpDate(nowSeconds));
    headers.emplace_force("Server", "ZVAgent");
    headers.emplace_force("Connection", "close");
    std::string body;
    // Without a message no length is sent, and the body's end is marked by the closing connection
    // alone.
    if (!msg.empty()) {
        Json::Value obj;
        obj["msg"] = msg;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        // The newline counts in Content-Length: for the message "x" the object has 11 bytes and
        // the field says 12.
        body = Json::writeString(builder, obj) + "\n";
        headers.emplace_force("Content-Length", std::to_string(body.size()));
        headers.emplace_force("Content-Type", "application/json; charset=utf-8");
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(code) + " " + p2sp::HttpConst::getHttpStatusMessage(code) + "\r\n";
    for (auto &kv : headers) {
        head += kv.first + ": " + kv.second + "\r\n";
    }
    head += "\r\n";
    return head + body;
}

// The status is written as given; its number only selects the reason. Fields that frame a body
// must already be in the map.
std::string buildResponseHead(const std::string &status, const p2sp::StrCaseMap &headers) {
    std::string head =
        "HTTP/1.1 " + status + " " + p2sp::HttpConst::getHttpStatusMessage(atoi(status.c_str())) + "\r\n";
    for (auto &kv : headers) {
        head.append(kv.first).append(": ").append(kv.second).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

} // namespace ZVN
