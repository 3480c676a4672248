/*
 * Checks addresses as plain text, seals and opens JSON bodies, and runs one-shot HTTP requests
 * under a deadline. The address checks build on each other: the URL check strips scheme and path
 * and leaves the rest to the host-and-port check. A request becomes a Call on its requester's
 * poller, where the reply, the deadline or a failed start may each end it; the first to arrive
 * wins. That state has no lock because it is used on that one thread only.
 */
#include "api/GatewayRequest.h"

#include <arpa/inet.h>

#include <openssl/base64.h>
#include <openssl/err.h>

#include <cctype>
#include <cstring>
#include <exception>

#include "api/CloudJson.h"
#include "crypto/AES256GCM.h"
#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace ZVN::gateway {

// Unsigned arithmetic also handles a negative offset, since the cast wraps and the subtraction
// wraps back. With nowMs 1000000, an offset of 5000 gives 1295000 and an offset of -5000 gives
// 1305000.
uint64_t expireTime(uint64_t nowMs, int64_t offsetMs) {
    return nowMs - static_cast<uint64_t>(offsetMs) + kExpireWindowMs;
}

// Positive when the local clock is ahead: nowMs 1005000 and server time 1000 give 5000. With the
// server ahead the difference wraps, and the cast turns it into a negative number.
int64_t clockOffset(uint64_t nowMs, uint64_t serverTimeSeconds) {
    return static_cast<int64_t>(nowMs - serverTimeSeconds * 1000);
}

uint64_t wallClockMs() {
    return toolkit::getCurrentMillisecond(true);
}

namespace {

bool startsWithNoCase(const std::string &text, const char *prefix) {
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

bool isIPv4(const std::string &text) {
    in_addr addr;
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool isIPv6(const std::string &text) {
    in6_addr addr;
    return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool isPort(const std::string &text) {
    // Five digits at most keep value below 100000, so the sum cannot overflow. Leading zeros pass:
    // "00080" is port 80.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool isHostName(const std::string &text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    // Length of the current label. A dot at length 0 refuses ".a" and "a..b"; the final test
    // refuses a trailing dot, as in "a.".
    size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return false;
        }
        if (++label > 63) {
            return false;
        }
    }
    return label != 0;
}

} // namespace

bool isIpLiteral(const std::string &text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        return isIPv6(text.substr(1, text.size() - 2));
    }
    return isIPv4(text) || isIPv6(text);
}

bool isHostPort(const std::string &text) {
    if (text.empty()) {
        return false;
    }
    if (text.front() == '[') {
        size_t close = text.find(']');
        // For "[::1]:80" close is 4, so three characters, "::1", are checked and rest is ":80".
        if (close == std::string::npos || !isIPv6(text.substr(1, close - 1))) {
            return false;
        }
        std::string rest = text.substr(close + 1);
        return rest.empty() || (rest[0] == ':' && isPort(rest.substr(1)));
    }
    // Splitting at the first colon refuses IPv6 without brackets: "fe80::1" leaves ":1" as the
    // port, which is not all digits.
    size_t colon = text.find(':');
    std::string host = text.substr(0, colon);
    if (colon != std::string::npos && !isPort(text.substr(colon + 1))) {
        return false;
    }
    return isIPv4(host) || isHostName(host);
}

bool hasHttpScheme(const std::string &text) {
    return startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://");
}

bool isGatewayUrl(const std::string &text) {
    std::string rest = text;
    if (startsWithNoCase(rest, "http://")) {
        rest = rest.substr(7);
    } else if (startsWithNoCase(rest, "https://")) {
        rest = rest.substr(8);
    } else if (rest.find("://") != std::string::npos) {
        return false;
    }
    if (rest.find_first_of("?#@ \t\r\n\\") != std::string::npos) {
        return false;
    }
    size_t slash = rest.find('/');
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
            return false;
        }
    }
    return isHostPort(rest.substr(0, slash));
}

std::string joinHostPort(const std::string &ip, uint16_t port) {
    std::string host = ip;
    // An address already in brackets is not wrapped twice: "::1" and "[::1]" with port 80 both
    // give "[::1]:80".
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(port);
}

std::string sealJson(ZVN::AES256GCM &cipher, const Json::Value &value) {
    auto sealed = cipher.encryptGoStyle(ZVN::writeCloudJson(value));
    return bytesText(sealed);
}

std::string base64(const uint8_t *data, size_t length) {
    // EVP_EncodeBlock also writes a closing NUL that its count leaves out, hence the extra byte
    // and the resize. Five bytes need 8 characters and a buffer of 9.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t *>(out.data()), data, length);
    out.resize(n);
    return out;
}

// Sealed empty text also opens to an empty string, so callers cannot tell it from a failure.
std::string open(ZVN::AES256GCM &cipher, const std::string &sealed) {
    auto opened = cipher.openGoStyle(reinterpret_cast<const uint8_t *>(sealed.data()), sealed.size());
    if (!opened) {
        ERR_clear_error();
        return std::string();
    }
    return bytesText(*opened);
}

std::shared_ptr<p2sp::HttpRequester> newRequester() {
    auto requester =
        std::make_shared<p2sp::HttpRequester>(toolkit::EventPollerPool::Instance().getPoller(false));
    requester->setMaxBodySize(kMaxReplyBytes);
    return requester;
}

namespace {

// One request on its poller; everything here runs on that poller's thread.
class Call : public std::enable_shared_from_this<Call> {
public:
    std::shared_ptr<p2sp::HttpRequester> requester;
    std::string url;
    float timeoutSeconds = 10;
    RequestDone done;

    void run() {
        auto self = shared_from_this();
        // Taken before the request starts, because finish moves requester away and would leave
        // nothing to fetch the poller from.
        auto poller = requester->getPoller();
        try {
            requester->startRequester(
                url,
                [self](const toolkit::SockException &ex, const p2sp::Parser &response) {
                    self->finish(ex, response);
                },
                timeoutSeconds);
        } catch (const std::exception &ex) {
            ErrorL << "start request " << p2sp::maskUrl(url) << " failed: " << ex.what();
            finish(toolkit::SockException(toolkit::Err_other, ex.what()), p2sp::Parser());
            return;
        }
        m_deadline = poller->doDelayTask(static_cast<uint64_t>(timeoutSeconds * 1000), [self]() -> uint64_t {
            // Cleared first so that finish does not cancel the task that is running; returning 0
            // keeps the timer from repeating.
            self->m_deadline = nullptr;
            self->finish(toolkit::SockException(toolkit::Err_timeout, "gateway request timeout"),
                         p2sp::Parser());
            return 0;
        });
    }

private:
    // Setting m_done before anything else makes later outcomes return at once. Clearing the
    // requester's callback breaks the ownership ring of Call, requester and callback.
    void finish(const toolkit::SockException &ex, const p2sp::Parser &response) {
        if (m_done) {
            return;
        }
        m_done = true;
        if (m_deadline) {
            m_deadline->cancel();
            m_deadline = nullptr;
        }
        // The requester may be calling us: drop it on a later turn.
        requester->setOnResult(nullptr);
        requester->getPoller()->async([req = std::move(requester)]() {}, false);
        // Moved out so that the callback and its captures are released after this call, even if
        // something still holds the Call.
        auto callback = std::move(done);
        done = nullptr;
        callback(ex, response);
    }

    toolkit::EventPoller::DelayTask::Ptr m_deadline;
    bool m_done = false;
};

} // namespace

void start(std::shared_ptr<p2sp::HttpRequester> requester, const std::string &url, float timeoutSeconds,
           RequestDone done) {
    auto call = std::make_shared<Call>();
    call->requester = std::move(requester);
    call->url = url;
    // Zero or a negative time-out becomes 10 seconds, so a deadline is armed in each case.
    call->timeoutSeconds = timeoutSeconds > 0 ? timeoutSeconds : 10;
    call->done = std::move(done);
    auto poller = call->requester->getPoller();
    poller->async([call]() { call->run(); }, false);
}

void post(std::function<void()> task) {
    toolkit::EventPollerPool::Instance().getPoller(false)->async(std::move(task), false);
}

} // namespace ZVN::gateway
