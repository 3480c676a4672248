/*
 * Turns a Set-Cookie value into a cookie object and decides whether that cookie may be kept and
 * until when. parseSetCookie splits the text, collects the attributes first and applies them
 * through the setters afterwards, so their order in the text does not matter. Expiry is held as
 * wall-clock seconds, worked out by the date parser or from the current time plus an age. A cookie
 * with an unsuitable domain is still returned by the parser; isWellFormed, and through it isValid,
 * is what rejects it.
 */
#include "Http/HttpCookie.h"

#include <limits>
#include <vector>

#include "Util/util.h"

namespace p2sp {

namespace {

// The expiry of a cookie that is to die at once: it is not later than any time, so isExpired holds
// whatever the clock says.
constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();
// Far beyond any date the jar can see, small enough that now + it cannot wrap.
constexpr int64_t kMaxDelta = int64_t(1) << 50;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Changes ASCII letters only and does not depend on the locale, so host and attribute comparisons
// give the same result everywhere.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string lowerCase(std::string s) {
    for (auto &c : s) {
        c = lower(c);
    }
    return s;
}

bool equalsNoCase(const std::string &a, const char *b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    // Both texts must end together; otherwise "path" would match "pat" or "paths".
    return i == a.size() && !b[i];
}

// Blanks around cookie names, values and attributes (RFC 6265 WSP).
std::string trimWsp(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return std::string();
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Control characters other than HTAB; they would end or corrupt the Cookie
// header the jar's cookies go back in.
bool hasControl(const std::string &s) {
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A leading "[" marks an IPv6 literal as setHost stores it, with its brackets on, so it is
// recognised before isIP is asked.
bool isIpHost(const std::string &host) {
    return (!host.empty() && host.front() == '[') || toolkit::isIP(host.c_str());
}

// ---- cookie dates (RFC 6265 5.1.1) -----------------------------------------

bool isDateDelimiter(unsigned char c) {
    // The colon, 0x3a, is left out on purpose: "08:49:37" has to stay one token for matchTime.
    // Blank, comma and "-" do separate, so "06-Nov-94" falls into three tokens.
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
}

// Reads min..max digits at pos into value; the digits must be followed by the
// end of the token or by a character that is not a digit.
bool readDigits(const std::string &tok, size_t &pos, size_t min, size_t max, int &value) {
    size_t start = pos;
    value = 0;
    while (pos < tok.size() && isDigit(tok[pos]) && pos - start < max) {
        value = value * 10 + (tok[pos] - '0');
        ++pos;
    }
    size_t n = pos - start;
    // A longer run of digits fails instead of being cut: with max 2, "1994" stops after "19" with
    // a digit next, so it is not taken for a day and can still become the year.
    return n >= min && (pos == tok.size() || !isDigit(tok[pos]));
}

// min..max digits at the token's start, then the end or a non-digit.
bool matchNumber(const std::string &tok, size_t min, size_t max, int &value) {
    // Reads into a local so that value keeps its old content when the token does not match.
    size_t pos = 0;
    int v = 0;
    if (!readDigits(tok, pos, min, max, v)) {
        return false;
    }
    value = v;
    return true;
}

// hms-time ( non-digit *OCTET )
bool matchTime(const std::string &tok, int &h, int &m, int &s) {
    size_t pos = 0;
    // h, m and s may be overwritten even when the match fails, as with "06", which sets h to 6.
    // The caller may use them only after a true result.
    if (!readDigits(tok, pos, 1, 2, h) || pos >= tok.size() || tok[pos] != ':') {
        return false;
    }
    ++pos;
    if (!readDigits(tok, pos, 1, 2, m) || pos >= tok.size() || tok[pos] != ':') {
        return false;
    }
    ++pos;
    return readDigits(tok, pos, 1, 2, s);
}

// Compares the first three letters, so "November" and "nov" both give 11; -1 means no month.
int matchMonth(const std::string &tok) {
    static const char *const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (tok.size() < 3) {
        return -1;
    }
    std::string head = lowerCase(tok.substr(0, 3));
    for (int i = 0; i < 12; ++i) {
        if (head == names[i]) {
            return i + 1;
        }
    }
    return -1;
}

// By this rule 2000 is a leap year and 1900 is not.
bool isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, since it indexes the table.
int daysInMonth(int64_t y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Counts years from March, so that the leap day is the last day of a year. For 1970-01-01 y
    // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

// In "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" and "GMT" fit no field and are skipped, and the others
// fill day, month, year and time. That is day 9075, and 9075 * 86400 + 31777 gives 784111777.
std::optional<int64_t> parseCookieDate(const std::string &text) {
    bool found_time = false, found_day = false, found_month = false, found_year = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;

    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDateDelimiter(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        // Only delimiters were left at the end of the text.
        if (start == i) {
            break;
        }
        std::string tok = text.substr(start, i - start);
        // Each token fills the first field, in this order, that is still
        // missing and whose form it has.
        if (!found_time && matchTime(tok, hour, minute, second)) {
            found_time = true;
        } else if (!found_day && matchNumber(tok, 1, 2, day)) {
            found_day = true;
        } else if (!found_month && (month = matchMonth(tok)) > 0) {
            found_month = true;
        } else if (!found_year && matchNumber(tok, 2, 4, year)) {
            found_year = true;
        }
    }
    // Widened before the range check below, which would otherwise reject every two-digit year as
    // being before 1601.
    if (found_year) {
        if (year >= 70 && year <= 99) {
            year += 1900;
        } else if (year >= 0 && year <= 69) {
            year += 2000;
        }
    }
    if (!found_time || !found_day || !found_month || !found_year) {
        return std::nullopt;
    }
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // Must follow the check on missing fields, because month is 0 or -1 when none was found. It
    // rejects dates such as 30 February.
    if (day > daysInMonth(year, month)) {
        return std::nullopt;
    }
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

bool cookiePathMatch(const std::string &path, const std::string &cookie_path) {
    if (path == cookie_path) {
        return true;
    }
    // Once the prefix matches and the paths differ, path is the longer one, so the index below is
    // in range. "/docs" against "/doc" finds "s" at index 4 and fails; "/doc/a" finds "/" and
    // matches.
    if (cookie_path.empty() || path.compare(0, cookie_path.size(), cookie_path) != 0) {
        return false;
    }
    return cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

std::string cookieDefaultPath(const std::string &request_path) {
    // The query goes first, because a "/" inside it would be taken for the last one: "/a/b?x=/c"
    // gives "/a".
    std::string path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.empty() || path[0] != '/') {
        return "/";
    }
    auto last = path.rfind('/');
    if (last == 0) {
        return "/";
    }
    return path.substr(0, last);
}

// ---- HttpCookie ---------------------------------------------------------------

int64_t HttpCookie::now() {
    return static_cast<int64_t>(toolkit::getCurrentMillisecond(true) / 1000);
}

void HttpCookie::setHost(const std::string &host) {
    if (host.empty()) {
        m_host.clear();
        m_port.clear();
        // A domain given through setDomain survives a change of host; only one copied from the
        // host follows it.
        if (m_host_only) {
            m_domain.clear();
        }
        return;
    }
    // The port follows the last ":" unless that ":" lies inside an IPv6
    // literal ("[::1]" has no port, "[::1]:80" has).
    auto colon = host.rfind(':');
    auto bracket = host.rfind(']');
    // Without brackets there is a port only if the text has a single colon, so a bare "::1" stays
    // whole as the host.
    bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
                    (host[0] == '[' || host.find(':') == colon);
    m_host = lowerCase(has_port ? host.substr(0, colon) : host);
    m_port = has_port ? host.substr(colon + 1) : std::string();
    if (m_host_only) {
        m_domain = m_host;
    }
}

void HttpCookie::setPath(const std::string &path) {
    m_path = (path.empty() || path[0] != '/') ? "/" : path;
}

void HttpCookie::setKeyVal(const std::string &key, const std::string &val) {
    m_name = key;
    m_value = val;
}

void HttpCookie::setDomain(const std::string &domain) {
    std::string d = domain;
    if (!d.empty() && d[0] == '.') {
        d.erase(0, 1);
    }
    m_domain = lowerCase(d);
    m_host_only = false;
}

void HttpCookie::setExpires(const std::string &expires, const std::string &server_date) {
    // Together with setMaxAge overwriting m_expiry, this makes Max-Age win in either call order.
    if (m_has_max_age) {
        return;
    }
    auto when = parseCookieDate(expires);
    if (!when) {
        return;
    }
    int64_t expiry = *when;
    if (!server_date.empty()) {
        if (auto date = parseCookieDate(server_date)) {
            // With Expires one hour after the server's Date, the cookie ends 3600 seconds from the
            // local now. If the Date is unreadable, Expires is used as it stands.
            expiry = now() + (expiry - *date);
        }
    }
    m_expiry = expiry;
    m_persistent = true;
}

void HttpCookie::setMaxAge(int64_t seconds) {
    m_expiry = seconds <= 0 ? kEarliest : now() + (seconds > kMaxDelta ? kMaxDelta : seconds);
    m_persistent = true;
    m_has_max_age = true;
}

std::string HttpCookie::storageKey() const {
    return m_port.empty() ? m_domain : m_domain + ":" + m_port;
}

bool HttpCookie::isWellFormed() const {
    // setKeyVal and setDomain store what they are given, so the checks are made here on the
    // finished cookie.
    if (m_host.empty() || m_name.empty() || m_domain.empty()) {
        return false;
    }
    if (hasControl(m_name) || hasControl(m_value) || m_name.find_first_of(";=") != std::string::npos ||
        m_value.find(';') != std::string::npos) {
        return false;
    }
    // Comes before the domain rules so that an IP address or a single label such as "localhost"
    // can hold cookies for itself.
    if (m_domain == m_host) {
        return true;
    }
    // A Domain attribute must name the origin host or a domain above it; an IP
    // address has no domain above it, and a single label is a top-level
    // domain, never one site's.
    if (isIpHost(m_host) || m_domain.find('.') == std::string::npos || m_host.size() <= m_domain.size()) {
        return false;
    }
    size_t at = m_host.size() - m_domain.size();
    return m_host.compare(at, std::string::npos, m_domain) == 0 && m_host[at - 1] == '.';
}

HttpCookie::operator bool() const {
    return isValid(now());
}

HttpCookie::Ptr HttpCookie::parseSetCookie(const std::string &set_cookie, const std::string &host,
                                           const std::string &request_path, const std::string &server_date) {
    auto semi = set_cookie.find(';');
    std::string pair = set_cookie.substr(0, semi);
    // Splits at the first "=", so the value may contain more of them.
    auto eq = pair.find('=');
    if (eq == std::string::npos) {
        return nullptr;
    }
    std::string name = trimWsp(pair.substr(0, eq));
    std::string value = trimWsp(pair.substr(eq + 1));
    if (name.empty() || hasControl(name) || hasControl(value)) {
        return nullptr;
    }

    auto cookie = std::make_shared<HttpCookie>();
    cookie->setHost(host);
    cookie->setKeyVal(name, value);

    // The last of each attribute counts; Max-Age beats Expires wherever it stands.
    std::optional<std::string> expires, domain, path;
    std::optional<int64_t> max_age;
    bool secure = false;
    while (semi != std::string::npos) {
        auto next = set_cookie.find(';', semi + 1);
        std::string av =
            set_cookie.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
        // Moved on before the attribute is examined, so the continue below cannot repeat the same
        // one.
        semi = next;
        auto av_eq = av.find('=');
        std::string av_name = trimWsp(av.substr(0, av_eq));
        std::string av_value = av_eq == std::string::npos ? std::string() : trimWsp(av.substr(av_eq + 1));
        if (equalsNoCase(av_name, "expires")) {
            // An unreadable date does not displace a readable one from an earlier Expires.
            if (parseCookieDate(av_value)) {
                expires = av_value;
            }
        } else if (equalsNoCase(av_name, "max-age")) {
            // A "-" or a digit first, digits after it; anything else is ignored.
            size_t digits = (!av_value.empty() && av_value[0] == '-') ? 1 : 0;
            if (av_value.size() == digits ||
                av_value.find_first_not_of("0123456789", digits) != std::string::npos) {
                continue;
            }
            int64_t v = 0;
            for (size_t k = digits; k < av_value.size(); ++k) {
                // Stops adding digits once v exceeds kMaxDelta. Up to there v * 10 + 9 still fits
                // in 64 bits, so a very long number cannot overflow, and setMaxAge then caps it.
                v = v > kMaxDelta ? v : v * 10 + (av_value[k] - '0');
            }
            max_age = digits ? -v : v;
        } else if (equalsNoCase(av_name, "domain")) {
            if (!av_value.empty()) {
                domain = av_value;
            }
        } else if (equalsNoCase(av_name, "path")) {
            // Unlike an empty Domain, an unusable Path does replace an earlier one, with the
            // default path.
            path = (av_value.empty() || av_value[0] != '/') ? cookieDefaultPath(request_path) : av_value;
        } else if (equalsNoCase(av_name, "secure")) {
            secure = true;
        }
    }

    cookie->setPath(path ? *path : cookieDefaultPath(request_path));
    if (domain) {
        // Domain naming the host itself still makes a domain cookie (it also
        // reaches subdomains).
        cookie->setDomain(*domain);
    }
    cookie->setSecure(secure);
    if (max_age) {
        cookie->setMaxAge(*max_age);
    } else if (expires) {
        cookie->setExpires(*expires, server_date);
    }
    return cookie;
}

} // namespace p2sp
