// The product text of the HTTP stack: the server's "Server" header and the
// name on its error pages.
#pragma once

#include <string>

namespace p2sp {

// Product name, version and build date and time.
const std::string &productText();
// Product name and version only.
const std::string &productNameVersion();

} // namespace p2sp
