#include "util/Utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include <openssl/rand.h>

#include "Util/SpdLogStream.h"
#include "Util/writeAll.h"

namespace ZVN {

namespace {

// A uniform value below bound (rejection sampling: no modulo bias).
uint32_t uniformBelow(uint32_t bound) {
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    uint32_t v;
    do {
        RAND_bytes(reinterpret_cast<uint8_t *>(&v), sizeof(v));
    } while (v >= limit);
    return v % bound;
}

} // namespace

std::string stripFileUri(const std::string &path) {
    static const std::string kPrefix = "file://";
    if (path.size() > 6 && path.compare(0, kPrefix.size(), kPrefix) == 0) {
        return path.substr(kPrefix.size());
    }
    return path;
}

int versionToInt(const std::string &version) {
    if (version.empty() || version[0] != 'V') {
        return -1;
    }
    size_t pos = 1;
    int parts[3];
    for (int i = 0; i < 3; ++i) {
        int value = 0, digits = 0;
        while (pos < version.size() && version[pos] >= '0' && version[pos] <= '9') {
            if (++digits > 2) {
                return -1;
            }
            value = value * 10 + (version[pos] - '0');
            ++pos;
        }
        if (digits == 0) {
            return -1;
        }
        parts[i] = value;
        if (i < 2) {
            if (pos >= version.size() || version[pos] != '.') {
                return -1;
            }
            ++pos;
        }
    }
    if (pos != version.size() && version[pos] != '-') {
        return -1;
    }
    return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

std::vector<std::string> split_by_delimiter(const std::string &text, char delimiter) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    for (std::string piece; std::getline(in, piece, delimiter);) {
        pieces.push_back(piece);
    }
    return pieces;
}

std::string generateRandomString(size_t length) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    out.reserve(length + 9);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kAlphabet[uniformBelow(62)]);
    }
    char number[16];
    snprintf(number, sizeof(number), "-%08u", static_cast<unsigned>(uniformBelow(100000000)));
    return out + number;
}

std::vector<std::string> getIPAddresses() {
    std::vector<std::string> addresses;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        if (errno == ENOMEM) {
            ErrorL << "Error allocating memory for IP address table";
        }
        return addresses;
    }
    for (auto *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) {
            addresses.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return addresses;
}

bool writeFile(const std::string &path, const std::string &text) {
    // O_EXCL: an existing file, folder or link is never replaced, and no
    // other process can slip one in between a check and the open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            ErrorL << "write file failed " << path;
        } else {
            ErrorL << "open file fail " << path;
        }
        return false;
    }
    bool ok = toolkit::writeAll(fd, text);
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        // No half-written file stays behind under the name.
        ::unlink(path.c_str());
        ErrorL << "write file failed " << path;
    }
    return ok;
}

} // namespace ZVN
