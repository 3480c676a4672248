// The HTTP date of RFC 9110 (IMF-fixdate), used by Date headers and by the
// Expires attribute of the cookies a server sets.
#pragma once

#include <cstdint>
#include <string>

namespace p2sp {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970-01-01 00:00:00 UTC.
// English names whatever the process locale. Times before 1970 give the
// epoch and times after 9999-12-31 23:59:59 give that moment, so the text
// always keeps its four-digit year.
std::string httpDate(int64_t seconds);

} // namespace p2sp
