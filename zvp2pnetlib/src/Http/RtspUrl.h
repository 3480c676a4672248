// The parts of an RTSP URL: rtsp[s]://[user[:password]@]host[:port][/path].
#pragma once

#include <cstdint>
#include <string>

namespace p2sp {

class RtspUrl {
public:
    bool is_ssl = false;
    uint16_t port = 0;
    std::string url;      // without credentials
    std::string user;     // URL-decoded
    std::string password; // URL-decoded
    std::string host;

    // Fills the fields; the port defaults to 554 (322 for "rtsps"). Throws
    // toolkit::AssertFailedException for a host text splitUrl refuses.
    void parse(const std::string &url);

private:
    void setup(bool is_ssl, const std::string &url, const std::string &user, const std::string &passwd);
};

} // namespace p2sp
