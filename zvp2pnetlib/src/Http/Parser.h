// One parsed HTTP (or RTSP) message head with its content, and the URL helpers
// of the HTTP stack. Nothing here does I/O, keeps global state or locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Http/StrCaseMap.h"

namespace p2sp {

// Splits "host[:port]" (an IPv6 literal in brackets) into host and port. The
// port is written only when the text names one, so store the default first.
// Throws toolkit::AssertFailedException on an empty text, a text that starts
// with ":", a port that is not a number from 0 to 65535, or a bracketed host
// that is not an IPv6 address.
void splitUrl(const std::string &url, std::string &host, uint16_t &port);

// Removes the brackets of "[...]" and requires an IPv6 address inside them;
// any other host stays as it is. Throws like splitUrl.
void checkHost(std::string &host);

// Reads "[scheme://][user:pass@]host[:port]": auth becomes the Base64 of the
// user information when there is one (else unchanged), host and port as with
// splitUrl (the port keeps the caller's default when absent).
void parseProxyUrl(const std::string &proxy_url, std::string &proxy_host, uint16_t &proxy_port,
                   std::string &proxy_auth);

// The text after the first start marker up to the next end marker. A null
// start means from buf, a null end up to buf + buf_size (0: strlen(buf)).
// Empty when a given marker does not occur.
std::string findSubString(const char *buf, const char *start, const char *end, size_t buf_size = 0);

// Where the message head at data ends: just after its first empty line (CR LF
// or a bare LF), empty lines before the start line skipped. Null when the len
// bytes hold no complete head. The splitters and Parser::parse both end a head
// here, so no reader of the stream can see a message end elsewhere. from says
// how many bytes at data are known to hold no head end (a resumed search).
const char *findHeadEnd(const char *data, size_t len, size_t from = 0);

// The transfer codings of all "Transfer-Encoding" field lines, in order, as
// one list (lower case, empty elements dropped).
std::vector<std::string> transferCodings(const StrCaseMap &headers);

class Parser {
public:
    Parser() = default;

    // Parses one head from the size bytes at buf: the first line, the header
    // fields and the empty line that ends the head (findHeadEnd); the bytes
    // after it become the content. Empty lines before the first line are
    // skipped. All lines end in CR LF, or all in a bare LF.
    // Returns false for a malformed head; error() then tells why. Heads that
    // would let two parsers disagree on where a message ends are refused:
    // CR LF and bare LF line ends mixed, a line beginning with white space
    // (folding), white space in a field name, a CR not followed by LF, a NUL
    // byte, a Content-Length that is not a plain number or repeats with
    // another value, and Transfer-Encoding together with Content-Length.
    bool parse(const char *buf, size_t size);

    const std::string &method() const { return m_method; }
    const std::string &url() const { return m_url; }
    const std::string &status() const { return m_url; }
    const std::string &protocol() const { return m_protocol; }
    const std::string &statusStr() const { return m_protocol; }
    const std::string &content() const { return m_content; }
    const std::string &params() const { return m_params; }
    // Why the last parse returned false; empty after a successful one.
    const std::string &error() const { return m_error; }

    // The url with "?" and the raw params when there are any.
    std::string fullUrl() const;

    // The first header field of that name (ignoring case), or a shared empty
    // string; never adds to the map.
    const std::string &operator[](const char *name) const;

    // Modifiable even on a read-only Parser: callers adjust received heads.
    StrCaseMap &getHeader() const { return m_headers; }
    StrCaseMap &getUrlArgs() const { return m_url_args; }

    void setUrl(std::string url) { m_url = std::move(url); }
    void setContent(std::string content) { m_content = std::move(content); }

    void clear();

    // Splits text at every pair_delim into key/value pairs at the first
    // key_delim; both trimmed, nothing decoded, repeated keys all kept.
    static StrCaseMap parseArgs(const std::string &text, const char *pair_delim = "&",
                                const char *key_delim = "=");

    // The URL that path (a Location value) denotes relative to base_url.
    static std::string mergeUrl(const std::string &base_url, const std::string &path);

private:
    // Header nodes kept from earlier heads, so a parser that is reused (one
    // per connection) parses without allocating. Never copied with a Parser.
    struct NodeCache {
        std::vector<StrCaseMap::node_type> nodes;
        NodeCache() = default;
        NodeCache(const NodeCache &) {}
        NodeCache(NodeCache &&) noexcept = default;
        NodeCache &operator=(const NodeCache &) { return *this; }
        NodeCache &operator=(NodeCache &&) noexcept = default;
    };
    static constexpr size_t kMaxCachedNodes = 64;

    bool fail(const char *why);
    void addHeader(std::string_view name, std::string_view value);

    std::string m_method;
    std::string m_url;
    std::string m_protocol;
    std::string m_content;
    std::string m_params;
    mutable StrCaseMap m_headers;
    mutable StrCaseMap m_url_args;
    std::string m_error;
    NodeCache m_node_cache;
};

} // namespace p2sp
