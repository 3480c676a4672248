/*
 * Sends cloud requests over HTTP and heartbeats over a peer connection, and reports the outcome
 * through a callback on a poller. A cloud operation fills a RequestForm, through createRequester
 * where a token is needed, and start gives it to a Call, which makes its attempts on one poller
 * until there is a reply or a final error; the reply readers then make the ApiResult. sendP2PHeart
 * bypasses Call and keeps one requester per live connection. m_mutex guards credentials and
 * time-outs, m_p2p_mutex the kept requester.
 */
#include "api/ApiHttpRequest.h"
#include "api/P2PHeartRequester.h"

#include <json/value.h>

#include "api/CloudEnvelope.h"
#include "api/CloudJson.h"
#include "api/CloudReply.h"
#include "transport/client/XquicProxyHttpClient.h"
#include "Http/HttpRequester.h"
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
    // Negative values fall back to 5 s as well. The same number sets the deadline in Call, where 0
    // would mean a delay of 0 ms.
    return seconds > 0 ? seconds : 5.0f;
}

void addCommonHeaders(std::vector<std::pair<std::string, std::string>> &headers,
                      const std::string &platform) {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("sec-ch-ua-platform", platform);
    headers.emplace_back("Zv-SDK-Agent", "zvlinkAgent");
}

} // namespace

// One cloud request and its attempts. Lives on one poller: everything here
// runs on its thread. The HTTP stack checks its time-outs only every two
// seconds, so each attempt also has a deadline of its own.
class ApiHttpRequest::Call : public std::enable_shared_from_this<ApiHttpRequest::Call> {
public:
    RequestForm form;
    std::string url;
    // Counts for one attempt, not for the whole call. With 5 s, two resends and a delay of 500 ms,
    // a call can last about 3 * 5 + 2 * 0.5 = 16 s.
    float timeoutSeconds = 5;
    int resendsLeft = 0;
    int resendDelayMs = 0;
    // onReply ends a call that got a reply or a final error; onFail ends one whose attempt could
    // not even be started.
    ReplyHandler onReply;
    std::function<void()> onFail;
    toolkit::EventPoller::Ptr poller;

    void attempt() {
        // The requester's callback holds the call and the call holds the requester. This cycle
        // keeps both alive during an attempt, and release has to break it.
        auto self = shared_from_this();
        m_req = std::make_shared<p2sp::HttpRequester>(poller);
        m_req->setMethod(form.method);
        for (const auto &header : form.headers) {
            m_req->addHeader(header.first, header.second);
        }
        // The form is copied from, not moved, because a resend needs it again.
        if (!form.body.empty()) {
            m_req->setBody(form.body);
        }
        m_req->setMaxBodySize(kMaxCloudReplyBytes);
        try {
            m_req->startRequester(
                url,
                [self](const toolkit::SockException &ex, const p2sp::Parser &response) {
                    self->finish(ex, response.content());
                },
                timeoutSeconds);
        } catch (const std::exception &ex) {
            ErrorL << "start request " << p2sp::maskUrl(url) << " failed: " << ex.what();
            // A request that cannot be started is not resent, even with resends left. The
            // requester is detached first and m_done set, so that no late result follows onFail.
            release();
            m_done = true;
            onFail();
            return;
        }
        m_deadline = poller->doDelayTask(static_cast<uint64_t>(timeoutSeconds * 1000), [self]() -> uint64_t {
            // Cleared first, since this is the task now running and finish would otherwise cancel
            // it. Returning 0 keeps it from repeating.
            self->m_deadline = nullptr;
            self->finish(toolkit::SockException(toolkit::Err_timeout, "cloud request timeout"),
                         std::string());
            return 0;
        });
    }

private:
    void finish(const toolkit::SockException &ex, const std::string &body) {
        // Of a result and a deadline that both arrive, the first one counts.
        if (m_done) {
            return;
        }
        // Without the cancel, the deadline of this attempt could fire during the next one and end
        // it early.
        if (m_deadline) {
            m_deadline->cancel();
            m_deadline = nullptr;
        }
        release();
        // The same request would bring the same oversized body again, so this error is final. It
        // is told apart by its text, which must stay equal to the one the requester uses. A reply
        // without ex is final too, whatever its HTTP status.
        bool tooLarge = ex && std::string(ex.what()) == "http response body too large";
        if (ex && !tooLarge && resendsLeft > 0) {
            --resendsLeft;
            InfoL << "resend request " << p2sp::maskUrl(url) << " after " << ex.what();
            auto self = shared_from_this();
            // m_done stays false while waiting, and the task's reference keeps the call alive
            // until the next attempt.
            poller->doDelayTask(static_cast<uint64_t>(resendDelayMs), [self]() -> uint64_t {
                self->attempt();
                return 0;
            });
            return;
        }
        m_done = true;
        onReply(ex, body);
    }

    // Ends the current attempt. The requester may be calling us: it is
    // dropped on a later turn of the poller, outside its own frames.
    void release() {
        if (!m_req) {
            return;
        }
        // Taking the callback out silences the old attempt and breaks the reference cycle with the
        // call.
        m_req->setOnResult(nullptr);
        // The false forbids running the task at once, which async would otherwise do on the
        // poller's own thread, with the requester still on the stack.
        poller->async([req = std::move(m_req)]() {}, false);
        m_req = nullptr;
    }

    std::shared_ptr<p2sp::HttpRequester> m_req;
    toolkit::EventPoller::DelayTask::Ptr m_deadline;
    bool m_done = false;
};

void ApiHttpRequest::setToken(std::string token, std::string publicKey, std::string platform) {
    // All three change under one lock and credentials copies them under the same lock, so a token
    // is not paired with the public key of another.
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
    // Applies to requests started afterwards; a running call keeps the values it was given.
    m_timeouts = timeouts;
}

ApiHttpRequest::Timeouts ApiHttpRequest::timeouts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timeouts;
}

Json::Value ApiHttpRequest::parseRespBody(std::string body) {
    Json::Value value;
    if (!parseCloudJson(body, value)) {
        // Text that does not parse gives a null value, the same as a body that is literally null.
        return Json::Value();
    }
    return value;
}

Json::Value ApiHttpRequest::parseEncryptRespBody(std::string body, std::string key) {
    return openCloudReply(body, key);
}

bool ApiHttpRequest::createRequester(const std::string &host, const std::string &path, std::string method,
                                     bool https, std::string body, RequestForm &form, std::string &keyOut,
                                     std::string &urlOut) {
    Credentials cred = credentials();
    // All three are required for both schemes. False here reaches the user as a create failure
    // through postCreateFail.
    if (cred.platform.empty() || cred.token.empty() || cred.publicKey.empty()) {
        PrintE("createRequester error token=%s rsa=%s type=%s", cred.token.empty() ? "" : "***",
               cred.publicKey, cred.platform);
        return false;
    }
    form.method = std::move(method);
    addCommonHeaders(form.headers, cred.platform);
    // Over https the body stays as it is, TLS protecting it, and keyOut is left untouched. Over
    // http the body is sealed, the token travels in a header in coded form, and keyOut receives
    // the key for opening the reply.
    if (https) {
        // Encoded because characters such as + or & in a token would change the meaning of the
        // query.
        urlOut = "https://" + host + path + "?token=" + percentEncode(cred.token);
        form.body = std::move(body);
        return true;
    }
    SealedCloudRequest sealed;
    if (!sealCloudRequest(cred.token, cred.publicKey, body, sealed)) {
        return false;
    }
    urlOut = "http://" + host + path;
    form.headers.emplace_back("x-zenvik-security-key", sealed.securityKey);
    form.headers.emplace_back("X-Zenvik-Security-Code", sealed.securityCode);
    form.headers.emplace_back("x-zenvik-token", sealed.tokenCode);
    form.body = std::move(sealed.body);
    keyOut = std::move(sealed.key);
    return true;
}

void ApiHttpRequest::start(RequestForm form, const std::string &url, float timeoutSeconds, int resends,
                           int resendDelayMs, ReplyHandler onReply, std::function<void()> onFail) {
    auto call = std::make_shared<Call>();
    call->form = std::move(form);
    call->url = url;
    call->timeoutSeconds = effectiveTimeout(timeoutSeconds);
    // Negative counts and delays are taken as 0, so the first attempt is always made.
    call->resendsLeft = resends > 0 ? resends : 0;
    call->resendDelayMs = resendDelayMs > 0 ? resendDelayMs : 0;
    call->onReply = std::move(onReply);
    call->onFail = std::move(onFail);
    call->poller = toolkit::EventPollerPool::Instance().getPoller();
    // Started on its poller, so that nothing is reported inside the caller's call.
    call->poller->async([call]() { call->attempt(); }, false);
}

void ApiHttpRequest::postCreateFail(std::function<void(const ApiResult &)> deliver) {
    // Queued on a poller, so the callback does not run inside the caller's call. The first false
    // drops the preference for the current thread's poller, the second forces queueing.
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
    RequestForm form;
    form.method = "GET";
    // Needs no token, so it also works before setToken, with an empty platform header.
    addCommonHeaders(form.headers, credentials().platform);
    std::string url = std::string(https ? "https://" : "http://") + host + kHeartbeatPath;
    start(
        std::move(form), url, timeoutSeconds, 0, 0,
        [deliver](const toolkit::SockException &ex, const std::string &body) {
            Json::Value reply;
            deliver(readCloudReply(ex, body, false, std::string(), reply));
        },
        [deliver]() { deliver(ApiResult::error(API_NETWORK_ERROR, kCreateFail)); });
    return true;
}

bool ApiHttpRequest::getLinkInfo(std::string host, bool https, LinkInfoCallback callback) {
    auto deliver = [callback](const ApiResult &result) {
        if (callback) {
            // Failures are delivered with a default LinkInfo, and an empty callback is tolerated.
            LinkInfo info;
            callback(result, info);
        }
    };
    RequestForm form;
    std::string key, url;
    if (!createRequester(host, kLinkInfoPath, "GET", https, std::string(), form, key, url)) {
        // Still returns true: the failure arrives through the callback like any other result.
        postCreateFail(deliver);
        return true;
    }
    // One copy, so that time-out, resend count and delay come from the same settings.
    Timeouts t = timeouts();
    start(
        std::move(form), url, t.linkInfoSeconds, t.linkInfoResends, t.linkInfoResendDelayMs,
        [callback](const toolkit::SockException &ex, const std::string &body) {
            LinkInfo info;
            Json::Value reply;
            ApiResult result = readCloudReply(ex, body, false, std::string(), reply);
            // The members are read only from a successful reply; otherwise info keeps its
            // defaults.
            if (result.getCode() == API_SUCCESS) {
                result = readLinkInfoReply(reply, info);
            }
            if (callback) {
                callback(result, info);
            }
        },
        [deliver]() { deliver(ApiResult::error(API_NETWORK_ERROR, kCreateFail)); });
    return true;
}

bool ApiHttpRequest::getNasNetinfo(const std::string &alias, NodeInfoCallback callback) {
    // The host as configured, with its own port if it names one; the
    // configured port is kept but never added.
    std::string url = "https://" + p2sp::Config::Instance().serverHost() + kNodeInfoPath;
    RequestForm form;
    // Always https and without a token, so createRequester and its credentials check are not
    // involved. The agent header of the other cloud requests is not sent here.
    form.method = "POST";
    form.headers.emplace_back("Content-Type", "application/json");
    form.headers.emplace_back("sec-ch-ua-platform", credentials().platform);
    Json::Value body(Json::objectValue);
    body["alias"] = alias;
    form.body = writeCloudJson(body);
    start(
        std::move(form), url, timeouts().nasInfoSeconds, 0, 0,
        [callback](const toolkit::SockException &ex, const std::string &text) {
            NodeInfo info;
            Json::Value reply;
            ApiResult result = readCloudReply(ex, text, false, std::string(), reply);
            if (result.getCode() == API_SUCCESS) {
                result = readNodeInfoReply(reply, info);
            }
            if (callback) {
                callback(result, info);
            }
        },
        [callback]() {
            NodeInfo info;
            if (callback) {
                callback(ApiResult::error(API_NETWORK_ERROR, kCreateFail), info);
            }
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
    RequestForm form;
    std::string key, url;
    // status is turned into the body text before this call returns, so the reference need not
    // outlive it.
    if (!createRequester(host, kCongestionPath, "POST", https, congestionBody(status), form, key, url)) {
        postCreateFail(deliver);
        return true;
    }
    // Matches createRequester: an http request was sealed and its reply is opened with the same
    // key, while over https key is empty and the reply is read as plain text.
    bool encrypted = !https;
    start(
        std::move(form), url, timeouts().congestionSeconds, 0, 0,
        [deliver, encrypted, key](const toolkit::SockException &ex, const std::string &body) {
            Json::Value reply;
            deliver(readCloudReply(ex, body, encrypted, key, reply));
        },
        [deliver]() { deliver(ApiResult::error(API_NETWORK_ERROR, kCreateFail)); });
    return true;
}

bool ApiHttpRequest::sendP2PHeart(std::weak_ptr<ZVUDPConnection> connection, std::string host,
                                  ResultCallback callback, float timeoutSeconds) {
    // The strong reference keeps the connection alive during this call. When it is already gone,
    // the result is false and callback is not run.
    auto conn = connection.lock();
    if (!conn) {
        return false;
    }
    auto deliver = [callback](const ApiResult &result) {
        if (callback) {
            callback(result);
        }
    };
    std::string platform = credentials().platform;
    std::string url = "http://" + host + kHeartbeatPath;
    // A connection that brings its own requester (a link without QUIC).
    if (auto own = std::dynamic_pointer_cast<P2PHeartConnection>(conn)) {
        // Prefers the poller the caller is running on; a call from another kind of thread gets the
        // first exclusive poller of the pool.
        auto poller = toolkit::EventPoller::getCurrentPoller();
        if (!poller) {
            poller = toolkit::EventPollerPool::Instance().getFirstExclusivePoller();
        }
        auto heart = own->createRequester(poller);
        if (!heart) {
            postCreateFail(deliver);
            return true;
        }
        // The set-up is posted so that the requester is used on the poller it was made for.
        poller->async(
            [heart, platform, url, deliver, timeoutSeconds]() {
                heart->setMethod("GET");
                heart->addHeader("Content-Type", "application/json");
                heart->addHeader("sec-ch-ua-platform", platform);
                heart->addHeader("Zv-SDK-Agent", "zvlinkAgent");
                heart->startRequester(
                    url,
                    [deliver](const toolkit::SockException &ex, const p2sp::Parser &response) {
                        deliver(readP2PHeartReply(ex, response.content()));
                    },
                    effectiveTimeout(timeoutSeconds));
            },
            false);
        return true;
    }
    std::shared_ptr<XQuickHttpRequester> requester;
    toolkit::EventPoller::Ptr poller;
    {
        std::lock_guard<std::mutex> lock(m_p2p_mutex);
        auto kept = m_p2p_connection.lock();
        // The kept requester is reused only while its connection still exists, is the one asked
        // for and is live. After a reconnect the next heartbeat therefore makes a new requester.
        if (!m_p2p_requester || !kept || kept != conn || !kept->isLive()) {
            poller = toolkit::EventPoller::getCurrentPoller();
            if (!poller) {
                poller = toolkit::EventPollerPool::Instance().getFirstExclusivePoller();
            }
            m_p2p_requester = std::make_shared<XQuickHttpRequester>(conn, poller);
            m_p2p_connection = conn;
            // Kept along with the requester, because later heartbeats may come from other threads
            // and still have to run on this poller.
            m_p2p_poller = poller;
        }
        // Local copies, so that another thread may replace the kept requester while this heartbeat
        // is still queued.
        requester = m_p2p_requester;
        poller = m_p2p_poller;
    }
    if (!requester) {
        postCreateFail(deliver);
        return true;
    }
    poller->async(
        [requester, platform, url, deliver, timeoutSeconds]() {
            // An exception must not escape into the poller's loop; it is reported as a create
            // failure instead.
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
