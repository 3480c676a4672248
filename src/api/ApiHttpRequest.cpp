#include "api/ApiHttpRequest.h"

#include <json/value.h>

#include "api/CloudEnvelope.h"
#include "api/CloudJson.h"
#include "api/CloudReply.h"
#include "interface/Config.h"
#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"

namespace ZVN {

namespace {

const char *const kHeartbeatPath = "/zenvik/v1/verify/heartbeat";
const char *const kLinkInfoPath = "/zenvik/v1/connect/zvlink/p2pinfo";
const char *const kCongestionPath = "/zenvik/v1/connect/zvlink/congest/report";
const char *const kNodeInfoPath = "/api/p2p/v2/ta/nodeInfo/byAlias";
const char *const kCreateFail = "request create fail";

// The requester takes 0 as no time-out at all.
float effectiveTimeout(float seconds) {
    return seconds > 0 ? seconds : 5.0f;
}

void addCommonHeaders(p2sp::HttpClient &client, const std::string &platform) {
    client.addHeader("Content-Type", "application/json");
    client.addHeader("sec-ch-ua-platform", platform);
    client.addHeader("Zv-SDK-Agent", "zvlinkAgent");
}

} // namespace

void ApiHttpRequest::setToken(std::string token, std::string publicKey, std::string platform) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_token = std::move(token);
    m_public_key = std::move(publicKey);
    m_platform = std::move(platform);
}

ApiHttpRequest::Credentials ApiHttpRequest::credentials() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Credentials{m_token, m_public_key, m_platform};
}

void ApiHttpRequest::setTimeouts(const Timeouts &timeouts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeouts = timeouts;
}

ApiHttpRequest::Timeouts ApiHttpRequest::timeouts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timeouts;
}

Json::Value ApiHttpRequest::parseRespBody(std::string body) {
    Json::Value value;
    if (!parseCloudJson(body, value)) {
        return Json::Value();
    }
    return value;
}

Json::Value ApiHttpRequest::parseEncryptRespBody(std::string body, std::string key) {
    return openCloudReply(body, key);
}

std::shared_ptr<p2sp::HttpRequester> ApiHttpRequest::createRequester(std::string host, std::string path,
                                                                     std::string method, bool https,
                                                                     std::string body, std::string &keyOut,
                                                                     std::string &urlOut) {
    Credentials cred = credentials();
    if (cred.platform.empty() || cred.token.empty() || cred.publicKey.empty()) {
        PrintE("createRequester error token=%s rsa=%s type=%s", cred.token.empty() ? "" : "***",
               cred.publicKey, cred.platform);
        return nullptr;
    }
    auto req = std::make_shared<p2sp::HttpRequester>();
    req->setMethod(std::move(method));
    addCommonHeaders(*req, cred.platform);
    req->setMaxBodySize(kMaxCloudReplyBytes);
    if (https) {
        urlOut = "https://" + host + path + "?token=" + percentEncode(cred.token);
        if (!body.empty()) {
            req->setBody(std::move(body));
        }
        return req;
    }
    urlOut = "http://" + host + path;
    SealedCloudRequest sealed;
    if (!sealCloudRequest(cred.token, cred.publicKey, body, sealed)) {
        return nullptr;
    }
    req->addHeader("x-zenvik-security-key", sealed.securityKey);
    req->addHeader("X-Zenvik-Security-Code", sealed.securityCode);
    req->addHeader("x-zenvik-token", sealed.tokenCode);
    req->setBody(std::move(sealed.body));
    keyOut = std::move(sealed.key);
    return req;
}

void ApiHttpRequest::start(const std::shared_ptr<p2sp::HttpRequester> &req, const std::string &url,
                           float timeoutSeconds, ReplyHandler onReply, std::function<void()> onFail) {
    auto poller = req->getPoller();
    // Started on its poller, where the client lives, so that nothing is
    // reported inside the caller's call.
    poller->async(
        [req, url, timeoutSeconds, onReply = std::move(onReply), onFail = std::move(onFail)]() mutable {
            // The result callback keeps the requester alive until it has run;
            // it is then released on a later turn of the poller, outside the
            // requester's own frames.
            auto handler = [holder = req, onReply](const toolkit::SockException &ex,
                                                   const p2sp::Parser &response) mutable {
                onReply(ex, response.content());
                auto poller = holder->getPoller();
                poller->async([keep = std::move(holder)]() {}, false);
            };
            try {
                req->startRequester(url, handler, effectiveTimeout(timeoutSeconds));
            } catch (const std::exception &ex) {
                ErrorL << "start request " << p2sp::maskUrl(url) << " failed: " << ex.what();
                req->setOnResult(nullptr);
                onFail();
            }
        },
        false);
}

void ApiHttpRequest::postCreateFail(std::function<void(const ApiResult &)> deliver) {
    toolkit::EventPollerPool::Instance().getPoller(false)->async(
        [deliver = std::move(deliver)]() { deliver(ApiResult::error(API_NETWORK_ERROR, kCreateFail)); },
        false);
}

bool ApiHttpRequest::checkHeartbeat(std::string host, bool https, ResultCallback callback,
                                    float timeoutSeconds) {
    auto deliver = [callback](const ApiResult &result) {
        if (callback) {
            callback(result);
        }
    };
    Credentials cred = credentials();
    auto req = std::make_shared<p2sp::HttpRequester>();
    req->setMethod("GET");
    addCommonHeaders(*req, cred.platform);
    req->setMaxBodySize(kMaxCloudReplyBytes);
    std::string url = std::string(https ? "https://" : "http://") + host + kHeartbeatPath;
    start(
        req, url, timeoutSeconds,
        [deliver](const toolkit::SockException &ex, const std::string &body) {
            Json::Value reply;
            deliver(readCloudReply(ex, body, false, std::string(), reply));
        },
        [deliver]() { deliver(ApiResult::error(API_NETWORK_ERROR, kCreateFail)); });
    return true;
}

bool ApiHttpRequest::getLinkInfo(std::string host, bool https, LinkInfoCallback callback) {
    auto deliver = [callback](const ApiResult &result, LinkInfo &info) {
        if (callback) {
            callback(result, info);
        }
    };
    auto fail = [deliver]() {
        LinkInfo info;
        deliver(ApiResult::error(API_NETWORK_ERROR, kCreateFail), info);
    };
    std::string key, url;
    auto req = createRequester(host, kLinkInfoPath, "GET", https, std::string(), key, url);
    if (!req) {
        postCreateFail([deliver](const ApiResult &result) {
            LinkInfo info;
            deliver(result, info);
        });
        return true;
    }
    Timeouts t = timeouts();
    if (t.linkInfoResends > 0) {
        req->setRetry(t.linkInfoResends, t.linkInfoResendDelayMs > 0 ? t.linkInfoResendDelayMs : 0);
    }
    start(
        req, url, t.linkInfoSeconds,
        [deliver](const toolkit::SockException &ex, const std::string &body) {
            LinkInfo info;
            Json::Value reply;
            ApiResult result = readCloudReply(ex, body, false, std::string(), reply);
            if (result.getCode() == API_SUCCESS) {
                result = readLinkInfoReply(reply, info);
            }
            deliver(result, info);
        },
        fail);
    return true;
}

bool ApiHttpRequest::getNasNetinfo(const std::string &alias, NodeInfoCallback callback) {
    auto deliver = [callback](const ApiResult &result, NodeInfo &info) {
        if (callback) {
            callback(result, info);
        }
    };
    Credentials cred = credentials();
    auto server = p2sp::Config::Instance().server();
    std::string url = "https://" + server.host;
    if (server.port != 0 && server.port != 443) {
        url += ":" + std::to_string(server.port);
    }
    url += kNodeInfoPath;
    auto req = std::make_shared<p2sp::HttpRequester>();
    req->setMethod("POST");
    req->addHeader("Content-Type", "application/json");
    req->addHeader("sec-ch-ua-platform", cred.platform);
    req->setMaxBodySize(kMaxCloudReplyBytes);
    Json::Value body(Json::objectValue);
    body["alias"] = alias;
    req->setBody(writeCloudJson(body));
    start(
        req, url, timeouts().nasInfoSeconds,
        [deliver](const toolkit::SockException &ex, const std::string &text) {
            NodeInfo info;
            Json::Value reply;
            ApiResult result = readCloudReply(ex, text, false, std::string(), reply);
            if (result.getCode() == API_SUCCESS) {
                result = readNodeInfoReply(reply, info);
            }
            deliver(result, info);
        },
        [deliver]() {
            NodeInfo info;
            deliver(ApiResult::error(API_NETWORK_ERROR, kCreateFail), info);
        });
    return true;
}

bool ApiHttpRequest::reportCongestion(std::string host, bool https, HttpNetStatus &status,
                                      ResultCallback callback) {
    auto deliver = [callback](const ApiResult &result) {
        if (callback) {
            callback(result);
        }
    };
    std::string key, url;
    auto req = createRequester(host, kCongestionPath, "POST", https, congestionBody(status), key, url);
    if (!req) {
        postCreateFail(deliver);
        return true;
    }
    bool encrypted = !https;
    start(
        req, url, timeouts().congestionSeconds,
        [deliver, encrypted, key](const toolkit::SockException &ex, const std::string &body) {
            Json::Value reply;
            deliver(readCloudReply(ex, body, encrypted, key, reply));
        },
        [deliver]() { deliver(ApiResult::error(API_NETWORK_ERROR, kCreateFail)); });
    return true;
}

bool ApiHttpRequest::sendP2PHeart(std::weak_ptr<P2PHeartConnection> connection, std::string host,
                                  ResultCallback callback, float timeoutSeconds) {
    auto conn = connection.lock();
    if (!conn) {
        return false;
    }
    std::shared_ptr<P2PHeartRequester> requester;
    toolkit::EventPoller::Ptr poller;
    {
        std::lock_guard<std::mutex> lock(m_p2p_mutex);
        auto kept = m_p2p_connection.lock();
        if (!m_p2p_requester || !kept || kept != conn || !kept->isLive()) {
            poller = toolkit::EventPoller::getCurrentPoller();
            if (!poller) {
                poller = toolkit::EventPollerPool::Instance().getFirstExclusivePoller();
            }
            m_p2p_requester = conn->createRequester(poller);
            m_p2p_connection = conn;
            m_p2p_poller = poller;
        }
        requester = m_p2p_requester;
        poller = m_p2p_poller;
    }
    auto deliver = [callback](const ApiResult &result) {
        if (callback) {
            callback(result);
        }
    };
    if (!requester) {
        postCreateFail(deliver);
        return true;
    }
    std::string platform = credentials().platform;
    std::string url = "http://" + host + kHeartbeatPath;
    poller->async(
        [requester, platform, url, deliver, timeoutSeconds]() {
            try {
                requester->setMethod("GET");
                requester->addHeader("Content-Type", "application/json");
                requester->addHeader("sec-ch-ua-platform", platform);
                requester->addHeader("Zv-SDK-Agent", "zvlinkAgent");
                requester->startRequester(
                    url,
                    [deliver](const toolkit::SockException &ex, const p2sp::Parser &response) {
                        deliver(readP2PHeartReply(ex, response.content()));
                    },
                    effectiveTimeout(timeoutSeconds));
            } catch (const std::exception &ex) {
                ErrorL << "start p2p heart failed: " << ex.what();
                deliver(ApiResult::error(API_NETWORK_ERROR, kCreateFail));
            }
        },
        false);
    return true;
}

} // namespace ZVN
