/*
 * Answers two lookups from constant data: a status code goes through a switch to its phrase, and a
 * file name goes through its last extension to a media type. The media types are written as
 * compact rows that list several extensions each; the first lookup expands them into a map with
 * one key per extension, and later lookups only read that map. Nothing changes after this build,
 * so callers on any thread can share the returned text without a lock.
 */
#include "Http/HttpConst.h"

#include <cstring>
#include <map>

#include "Http/StrCaseMap.h"

namespace p2sp {

// Each phrase is a string literal, so the caller must not free it. The switch needs no range
// check: a negative or unlisted code simply reaches the default.
const char *HttpConst::getHttpStatusMessage(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocol";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choice";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 306:
        return "unused";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    // 500 has no case of its own and gets its phrase here. An unlisted code such as 299 gets the
    // same phrase, so the text alone does not show that the status was 500.
    default:
        return "Internal Server Error";
    }
}

namespace {

// One row of the source table. Both pointers refer to string literals; mimeMap copies the text
// into its own strings.
struct MimeRow {
    const char *extensions; // comma-separated
    const char *type;
};

// To add an extension, append it to the list of its type without blanks, since the split keeps
// every character between commas as part of the key. An extension may stand in one row only:
// emplace does not replace an existing key, so a repeat in a later row would have no effect.
const MimeRow kMimeRows[] = {
    {"html,htm,shtml", "text/html"},
    {"css", "text/css"},
    {"xml", "text/xml"},
    {"gif", "image/gif"},
    {"jpeg,jpg", "image/jpeg"},
    {"js,map", "application/javascript"},
    {"atom", "application/atom+xml"},
    {"rss", "application/rss+xml"},
    {"mml", "text/mathml"},
    {"txt", "text/plain"},
    {"jad", "text/vnd.sun.j2me.app-descriptor"},
    {"wml", "text/vnd.wap.wml"},
    {"htc", "text/x-component"},
    {"png", "image/png"},
    {"tif,tiff", "image/tiff"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"ico", "image/x-icon"},
    {"jng", "image/x-jng"},
    {"bmp", "image/x-ms-bmp"},
    {"svg,svgz", "image/svg+xml"},
    {"webp", "image/webp"},
    {"woff,woff2", "application/font-woff"},
    {"jar,war,ear", "application/java-archive"},
    {"json", "application/json"},
    {"hqx", "application/mac-binhex40"},
    {"doc", "application/msword"},
    {"pdf", "application/pdf"},
    {"ps,eps,ai", "application/postscript"},
    {"rtf", "application/rtf"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"xls", "application/vnd.ms-excel"},
    {"eot", "application/vnd.ms-fontobject"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"},
    {"7z", "application/x-7z-compressed"},
    {"cco", "application/x-cocoa"},
    {"jardiff", "application/x-java-archive-diff"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"run", "application/x-makeself"},
    {"pl,pm", "application/x-perl"},
    {"prc,pdb", "application/x-pilot"},
    {"rar", "application/x-rar-compressed"},
    {"rpm", "application/x-redhat-package-manager"},
    {"sea", "application/x-sea"},
    {"swf", "application/x-shockwave-flash"},
    {"sit", "application/x-stuffit"},
    {"tcl,tk", "application/x-tcl"},
    {"der,pem,crt", "application/x-x509-ca-cert"},
    {"xpi", "application/x-xpinstall"},
    {"xhtml", "application/xhtml+xml"},
    {"xspf", "application/xspf+xml"},
    {"zip", "application/zip"},
    {"bin,exe,dll,deb,dmg,iso,img,msi,msp,msm", "application/octet-stream"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"mid,midi,kar", "audio/midi"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/x-m4a"},
    {"ra", "audio/x-realaudio"},
    {"3gpp,3gp", "video/3gpp"},
    {"ts", "video/mp2t"},
    {"mp4", "video/mp4"},
    {"mpeg,mpg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"flv", "video/x-flv"},
    {"m4v", "video/x-m4v"},
    {"mng", "video/x-mng"},
    {"asx,asf", "video/x-ms-asf"},
    {"wmv", "video/x-ms-wmv"},
    {"avi", "video/x-msvideo"},
};

using MimeMap = std::map<std::string, std::string, StrCaseCompare>;

// Turns the rows into the lookup map. The map is const once built, so the iterators and references
// taken from it stay valid and concurrent finds need no lock.
const MimeMap &mimeMap() {
    // Built once; function-local statics are initialised thread-safely.
    static const MimeMap s_map = [] {
        MimeMap map;
        for (const auto &row : kMimeRows) {
            std::string_view exts(row.extensions);
            size_t from = 0;
            // Splits the list at its commas. For "html,htm,shtml" the first comma is at 4 and
            // gives "html", from becomes 5 and the comma at 8 gives "htm", then from is 9, no
            // comma is left and "shtml" is the last.
            for (;;) {
                auto comma = exts.find(',', from);
                // Without a further comma, comma - from is a huge unsigned count, which substr
                // cuts down to the rest of the text.
                map.emplace(std::string(exts.substr(from, comma - from)), row.type);
                // Tested after the insert, not before, or the last extension of each row would be
                // lost.
                if (comma == std::string_view::npos) {
                    break;
                }
                from = comma + 1;
            }
        }
        return map;
    }();
    return s_map;
}

} // namespace

// Only the text after the last dot counts: "movie.MP4" gives "video/mp4", while "a.tar.gz" looks
// up "gz", which is not in the table, and gets the default. Slashes are not treated specially, so
// "dir.v2/readme" looks up "v2/readme" and also gets the default.
const std::string &HttpConst::getHttpContentType(const char *name) {
    // Static because a reference to it is returned.
    static const std::string s_default = "text/plain";
    const auto &map = mimeMap();
    auto dot = strrchr(name, '.');
    if (!dot) {
        return s_default;
    }
    // A name ending in a dot looks up the empty string, which no row supplies, and so gets the
    // default.
    auto it = map.find(dot + 1);
    // Both arms are const std::string objects that outlive the call, so the conditional yields a
    // reference to one of them and not to a temporary copy.
    return it == map.end() ? s_default : it->second;
}

} // namespace p2sp
