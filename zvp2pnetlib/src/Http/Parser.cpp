/*
 * Turns one buffered message head into strings and header maps, and takes URLs, proxy addresses
 * and argument lists apart. findHeadEnd decides where a head stops; parse calls it first and then
 * walks the same bytes line by line, checking each line before storing it. Header map nodes
 * circulate: clear moves them from the map into a cache and addHeader takes them out again for the
 * next head. The URL functions outside the class keep no state; splitUrl, checkHost and
 * parseProxyUrl report bad text by throwing, while parse returns false and leaves the reason in
 * m_error.
 */
#include "Http/Parser.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "Http/Assert.h"
#include "Network/sockutil.h"
#include "Util/base64.h"

namespace p2sp {

using toolkit::SockUtil;

namespace {

inline bool isTrimmed(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// Trims spaces, CR, LF and tabs at both ends, as toolkit::trim does by default.
inline std::string_view trimmed(const char *begin, const char *end) {
    // The end is cut first, and both loops stop when the two pointers meet, so text of nothing but
    // white space gives an empty view. The result points into the caller's bytes and lives no
    // longer than they do.
    while (end > begin && isTrimmed(end[-1])) {
        --end;
    }
    while (begin < end && isTrimmed(*begin)) {
        ++begin;
    }
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

inline std::string_view trimmed(std::string_view text) {
    return trimmed(text.data(), text.data() + text.size());
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast keeps bytes above 127 from reaching fold as negative numbers where char is
        // signed.
        if (StrCaseCompare::fold(static_cast<unsigned char>(a[i])) !=
            StrCaseCompare::fold(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A Content-Length value is one or more digits and nothing else, below 2^63.
bool readContentLength(std::string_view text, uint64_t &value) {
    // Nineteen digits fit in uint64_t whatever they are, so the loop below needs no overflow
    // check. Leading zeros count towards the nineteen. A sign, an inner space or a list such as
    // "5, 5" fails at the digit test.
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The decimal port at the start of text (after white space); trailing text is
// ignored. Numbers outside 0..65535 are refused rather than wrapped.
bool readPort(const char *text, uint16_t &port) {
    // The scan has no length, so text must end in a NUL; the NUL also ends the digit loop.
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == '\v' ||
           *text == '\f') {
        ++text;
    }
    if (*text < '0' || *text > '9') {
        return false;
    }
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint32_t>(*text - '0');
        // Tested after each digit, so value can't grow far enough to wrap: "70000" passes 7000 and
        // fails at 70000. port is written only on success, so a refused text leaves the caller's
        // default in place.
        if (value > 65535) {
            return false;
        }
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// Past the empty lines (CR LF or bare LF) at data: a CR LF after a body is
// common from older clients and is not a message.
const char *skipEmptyLines(const char *data, const char *end) {
    for (;;) {
        // A lone CR at the very end stays where it is, since its LF may still be on the way.
        if (data < end && *data == '\n') {
            ++data;
        } else if (end - data >= 2 && data[0] == '\r' && data[1] == '\n') {
            data += 2;
        } else {
            return data;
        }
    }
}

} // namespace

const char *findHeadEnd(const char *data, size_t len, size_t from) {
    const char *const end = data + len;
    // Without this skip, a CR LF left over from the message before, followed by another, would
    // count as a head end and give an empty head. If the bytes hold empty lines only, start equals
    // end and the result is null.
    const char *const start = skipEmptyLines(data, end);
    // A head end is an LF followed by an empty line: "\n\n" or "\n\r\n";
    // one that straddles the searched part begins at most 2 bytes before it.
    if (from > len) {
        from = 0;
    }
    const char *p = from >= 2 ? data + (from - 2) : data;
    if (p < start) {
        p = start;
    }
    while (p < end) {
        auto lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lf) {
            return nullptr;
        }
        // Both tests check the bounds before looking past the LF. A buffer that stops at "\n" or
        // "\n\r" gives null, and a resumed search finds that LF again because it steps back 2
        // bytes.
        if (lf + 1 < end && lf[1] == '\n') {
            return lf + 2;
        }
        if (lf + 2 < end && lf[1] == '\r' && lf[2] == '\n') {
            return lf + 3;
        }
        p = lf + 1;
    }
    return nullptr;
}

std::vector<std::string> transferCodings(const StrCaseMap &headers) {
    std::vector<std::string> codings;
    auto range = headers.equal_range("Transfer-Encoding");
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view list(it->second);
        // Each field line is cut at its commas: "gzip, ,Chunked" adds "gzip" and "chunked". When
        // no comma is left, comma becomes list.size(), so from ends up one past it and the loop
        // stops.
        for (size_t from = 0; from <= list.size();) {
            auto comma = list.find(',', from);
            if (comma == std::string_view::npos) {
                comma = list.size();
            }
            auto item = trimmed(list.substr(from, comma - from));
            if (!item.empty()) {
                std::string coding(item);
                for (auto &c : coding) {
                    c = static_cast<char>(StrCaseCompare::fold(static_cast<unsigned char>(c)));
                }
                codings.push_back(std::move(coding));
            }
            from = comma + 1;
        }
    }
    return codings;
}

void checkHost(std::string &host) {
    // "[::1]" becomes "::1". host is changed before the check, so it has already lost its brackets
    // when CHECK throws.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        CHECK(SockUtil::is_ipv6(host.data()), "not a ipv6 address:", host);
    }
}

void splitUrl(const std::string &url, std::string &host, uint16_t &port) {
    CHECK(!url.empty(), "empty url");
    // The last colon starts the port, unless the text ends in "]", where that colon belongs to the
    // address. "[::1]:8080" gives port 8080 and host "::1"; "[::1]" leaves port alone. An IPv6
    // address without brackets would have its last group read as the port, and a scheme has to be
    // removed beforehand, as parseProxyUrl does.
    auto pos = url.rfind(':');
    if (pos != std::string::npos && url.back() != ']') {
        CHECK(pos > 0, "invalid url:", url);
        CHECK(readPort(url.data() + pos + 1, port), "parse port from url failed:", url);
        host = url.substr(0, pos);
    } else {
        host = url;
    }
    checkHost(host);
}

void parseProxyUrl(const std::string &proxy_url, std::string &proxy_host, uint16_t &proxy_port,
                   std::string &proxy_auth) {
    std::string rest = proxy_url;
    auto pos = rest.find("://");
    if (pos != std::string::npos) {
        rest = rest.substr(pos + 3);
    }
    // The last "@" separates the user information, so a password may contain one:
    // "u:p@ss@host:3128" encodes "u:p@ss" and passes "host:3128" on. proxy_auth is set before
    // splitUrl runs, so it stays changed if splitUrl throws.
    pos = rest.rfind('@');
    if (pos != std::string::npos) {
        proxy_auth = toolkit::encodeBase64(rest.substr(0, pos));
        rest = rest.substr(pos + 1);
    }
    splitUrl(rest, proxy_host, proxy_port);
}

std::string findSubString(const char *buf, const char *start, const char *end, size_t buf_size) {
    if (!buf) {
        return std::string();
    }
    size_t size = buf_size ? buf_size : strlen(buf);
    const char *from = buf;
    const char *to = buf + size;
    if (start) {
        size_t len = strlen(start);
        // memmem works by length, so with a given buf_size the searched bytes may include NULs.
        // The markers themselves are C strings.
        auto found = static_cast<const char *>(memmem(buf, size, start, len));
        if (!found) {
            return std::string();
        }
        from = found + len;
    }
    if (end) {
        // The search begins behind the start marker, so an earlier end marker doesn't count: in
        // ";a=1;" with "a=" and ";" the result is "1".
        auto found =
            static_cast<const char *>(memmem(from, static_cast<size_t>(to - from), end, strlen(end)));
        if (!found) {
            return std::string();
        }
        to = found;
    }
    return std::string(from, to);
}

// Returns false so that parse can record the reason and leave in one statement. Nothing is
// cleared: after a refusal the method, url and headers read up to then are still there and must
// not be taken for a whole message.
bool Parser::fail(const char *why) {
    m_error = why;
    return false;
}

bool Parser::parse(const char *buf, size_t size) {
    // Clears before reading, so buf must not point into this parser's own strings, such as its
    // content.
    clear();
    const char *const end = buf + size;
    const char *const head_end = findHeadEnd(buf, size);
    if (!head_end) {
        return fail("head not ended by an empty line");
    }
    const char *line = skipEmptyLines(buf, end);
    bool first_line = true;
    // Line ends of the head: 0 not seen yet, 1 CR LF, 2 bare LF.
    int line_end_kind = 0;
    bool has_content_length = false;
    bool has_transfer_encoding = false;
    uint64_t content_length = 0;

    for (;;) {
        // findHeadEnd found the empty line, so every line up to it ends in LF.
        auto lf = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(head_end - line)));
        // Without the lf > line test, an empty line ended by a bare LF would look at the last byte
        // of the line before it.
        const bool crlf = lf > line && lf[-1] == '\r';
        const int kind = crlf ? 1 : 2;
        if (line_end_kind != 0 && kind != line_end_kind) {
            // A reader that ends lines only at CR LF would see other lines,
            // and another message end, than one that also takes a bare LF.
            return fail("CR LF and bare LF line ends mixed in head");
        }
        line_end_kind = kind;
        const char *line_end = crlf ? lf - 1 : lf;
        auto line_len = static_cast<size_t>(line_end - line);
        // Tested only here, because the two fields may come in either order and either may be the
        // last one.
        if (line_len == 0) {
            // The empty line that ends the head.
            if (has_content_length && has_transfer_encoding) {
                return fail("Transfer-Encoding together with Content-Length");
            }
            // Takes everything up to size, without comparing it with Content-Length; how much
            // belongs to this message is for the caller to decide.
            m_content.assign(lf + 1, end);
            return true;
        }
        // A bare CR ends a line for some parsers and not for others; a NUL
        // ends the text for C-string parsers. Either would let two parsers
        // split the head differently.
        if (memchr(line, '\r', line_len)) {
            return fail("CR without LF in head");
        }
        if (memchr(line, 0, line_len)) {
            return fail("NUL byte in head");
        }

        if (first_line) {
            first_line = false;
            // Only the first two spaces split the line, so the third part may contain more.
            // "HTTP/1.1 404 Not Found" gives method "HTTP/1.1", url "404" and protocol "Not
            // Found", which is why status() and statusStr() return m_url and m_protocol.
            auto sp1 = static_cast<const char *>(memchr(line, ' ', line_len));
            if (!sp1 || sp1 == line) {
                return fail("malformed first line");
            }
            auto sp2 =
                static_cast<const char *>(memchr(sp1 + 1, ' ', static_cast<size_t>(line_end - sp1 - 1)));
            if (!sp2) {
                return fail("malformed first line");
            }
            m_method.assign(line, sp1);
            std::string_view url(sp1 + 1, static_cast<size_t>(sp2 - sp1 - 1));
            m_protocol.assign(sp2 + 1, line_end);
            // "/a?x=1&y" is stored as url "/a" and params "x=1&y", with x and y in m_url_args.
            // Nothing is percent-decoded here.
            auto q = url.find('?');
            if (q != std::string_view::npos) {
                m_params.assign(url.substr(q + 1));
                m_url_args = parseArgs(m_params, "&", "=");
                url = url.substr(0, q);
            }
            m_url.assign(url);
        } else {
            if (*line == ' ' || *line == '\t') {
                return fail("header line begins with white space (line folding)");
            }
            auto colon = static_cast<const char *>(memchr(line, ':', line_len));
            if (!colon || colon == line) {
                return fail("header line without a field name and colon");
            }
            std::string_view name(line, static_cast<size_t>(colon - line));
            // Refuses "Content-Length : 5", which one reader could take as the length and another
            // as an unknown field.
            for (char c : name) {
                if (c == ' ' || c == '\t') {
                    return fail("white space in header field name");
                }
            }
            const char *value_begin = colon + 1;
            if (value_begin < line_end && *value_begin == ' ') {
                ++value_begin;
            }
            std::string_view value = trimmed(value_begin, line_end);
            if (equalsNoCase(name, "content-length")) {
                uint64_t length = 0;
                if (!readContentLength(value, length)) {
                    return fail("Content-Length is not a plain number");
                }
                // Compares numbers, not text: "5" and "05" agree, and both fields are kept in the
                // map.
                if (has_content_length && length != content_length) {
                    return fail("Content-Length repeated with a different value");
                }
                has_content_length = true;
                content_length = length;
            } else if (equalsNoCase(name, "transfer-encoding")) {
                has_transfer_encoding = true;
            }
            addHeader(name, value);
        }
        line = lf + 1;
    }
}

std::string Parser::fullUrl() const {
    // A url that ended in a bare "?" comes back without it. setUrl doesn't touch the params, so
    // they are appended to a replaced url as well.
    if (m_params.empty()) {
        return m_url;
    }
    return m_url + "?" + m_params;
}

const std::string &Parser::operator[](const char *name) const {
    // Returning a reference needs an object that outlives the call. A reference to a found value
    // is good only until the next parse or clear, which may reuse that node's string for another
    // header.
    static const std::string s_empty;
    auto it = m_headers.find(name);
    return it == m_headers.end() ? s_empty : it->second;
}

void Parser::addHeader(std::string_view name, std::string_view value) {
    auto &nodes = m_node_cache.nodes;
    if (nodes.empty()) {
        m_headers.emplace_force(name, value);
        return;
    }
    auto node = std::move(nodes.back());
    nodes.pop_back();
    // A node taken out of the map allows its key to be changed, which an entry inside the map does
    // not. Assigning reuses the memory the strings already hold.
    node.key().assign(name);
    node.mapped().assign(value);
    // A multimap inserts after the entries with an equal key.
    m_headers.insert(std::move(node));
}

void Parser::clear() {
    auto &nodes = m_node_cache.nodes;
    // Keeps at most kMaxCachedNodes nodes, so one head with very many fields doesn't hold its
    // memory for the parser's lifetime; the rest are freed by m_headers.clear() below.
    while (!m_headers.empty() && nodes.size() < kMaxCachedNodes) {
        nodes.push_back(m_headers.extract(m_headers.begin()));
    }
    m_method.clear();
    m_url.clear();
    m_protocol.clear();
    m_content.clear();
    m_params.clear();
    m_headers.clear();
    m_url_args.clear();
    m_error.clear();
}

StrCaseMap Parser::parseArgs(const std::string &text, const char *pair_delim, const char *key_delim) {
    StrCaseMap ret;
    std::string_view all(text);
    std::string_view pair_sep(pair_delim ? pair_delim : "");
    std::string_view key_sep(key_delim ? key_delim : "");
    auto add = [&](std::string_view piece) {
        if (piece.empty()) {
            return;
        }
        // Splits at the first key_sep only: "a=b=c" gives a with "b=c". "=c" is kept under an
        // empty key, while a blank piece without a separator is dropped. An empty key_sep makes
        // each piece a key with an empty value.
        auto pos = key_sep.empty() ? std::string_view::npos : piece.find(key_sep);
        if (pos != std::string_view::npos) {
            ret.emplace_force(trimmed(piece.substr(0, pos)), trimmed(piece.substr(pos + key_sep.size())));
            return;
        }
        auto key = trimmed(piece);
        if (!key.empty()) {
            ret.emplace_force(key, std::string());
        }
    };
    // An empty separator would be found at from every time without moving it, and the loop below
    // would never end. The whole text is treated as one pair instead.
    if (pair_sep.empty()) {
        add(all);
        return ret;
    }
    size_t from = 0;
    for (;;) {
        auto pos = all.find(pair_sep, from);
        if (pos == std::string_view::npos) {
            add(all.substr(from));
            break;
        }
        add(all.substr(from, pos - from));
        from = pos + pair_sep.size();
    }
    return ret;
}

std::string Parser::mergeUrl(const std::string &base_url, const std::string &path) {
    if (base_url.empty()) {
        return path;
    }
    if (path.empty()) {
        return base_url;
    }
    if (path.find("://") != std::string::npos) {
        return path;
    }
    std::string protocol = "http://";
    auto scheme_end = base_url.find("://");
    if (scheme_end != std::string::npos) {
        protocol = base_url.substr(0, scheme_end + 3);
    }
    if (path.compare(0, 2, "//") == 0) {
        return protocol + path.substr(2);
    }
    std::string host;
    size_t scan = 0;
    if (scheme_end != std::string::npos) {
        auto slash = base_url.find('/', scheme_end + 3);
        if (slash == std::string::npos) {
            host = base_url;
            scan = base_url.size();
        } else {
            host = base_url.substr(0, slash);
            scan = slash + 1;
        }
    }
    if (path.front() == '/') {
        return host + path;
    }

    std::vector<std::string> parts;
    if (!host.empty()) {
        parts.push_back(host);
    }
    // The base's directory: its "/"-terminated segments; the file name goes.
    for (size_t slash; (slash = base_url.find('/', scan)) != std::string::npos; scan = slash + 1) {
        parts.push_back(base_url.substr(scan, slash - scan));
    }
    auto apply = [&](const std::string &segment, bool last) {
        if (segment == "..") {
            // The host is never removed.
            if (!last && !parts.empty() && !parts.back().empty() &&
                (parts.size() > 1 || scheme_end == std::string::npos)) {
                parts.pop_back();
            }
        } else if (segment != "." && !segment.empty()) {
            parts.push_back(segment);
        }
    };
    size_t from = 0;
    for (size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
        apply(path.substr(from, slash - from), false);
    }
    apply(path.substr(from), true);

    std::string ret;
    for (size_t i = 0; i < parts.size(); ++i) {
        // host was cut before its slash, so one "/" between parts is enough to rebuild the URL.
        if (i) {
            ret += '/';
        }
        ret += parts[i];
    }
    return ret;
}

} // namespace p2sp
