// The one-shot HTTP request: collects the whole response body, retries a
// failed attempt a set number of times after a fixed delay, and hands the
// outcome to one result callback together with the response.
//
// Threading: as the client, everything (the delayed retry included) runs on
// the requester's poller thread. Owned by a shared pointer; dropping the last
// one ends the request without calling the callback.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Http/HttpClient.h"
#include "Poller/EventPoller.h"

namespace p2sp {

class HttpRequester : public HttpClientImp {
public:
    using Ptr = std::shared_ptr<HttpRequester>;
    using HttpRequesterResult = std::function<void(const toolkit::SockException &ex, const Parser &response)>;

    // Collected bodies larger than this fail the request.
    static constexpr size_t kDefaultMaxBodySize = 64 * 1024 * 1024;

    explicit HttpRequester(const toolkit::EventPoller::Ptr &poller = nullptr) : HttpClientImp(poller) {}
    ~HttpRequester() override;

    // Sets the callback, resets the retry count, takes timeout_sec (whole
    // request, redirects included; 0 or less: none) and sends the request.
    // Throws as HttpClient::sendRequest.
    void startRequester(const std::string &url, const HttpRequesterResult &on_result, float timeout_sec);
    // A failed attempt is sent again after delay_ms while fewer than
    // max_retry retries were made.
    void setRetry(size_t max_retry, size_t delay_ms);
    // Failed attempts since the last start.
    size_t getRetry() const { return m_retry; }
    void setOnResult(const HttpRequesterResult &on_result) { m_on_result = on_result; }
    // A body that grows beyond max_bytes ends the request with an error.
    void setMaxBodySize(size_t max_bytes) { m_max_body_size = max_bytes; }
    void clear() override;

protected:
    void onResponseHeader(const std::string &status, const StrCaseMap &headers) override;
    void onResponseBody(const char *data, size_t len) override;
    void onResponseCompleted(const toolkit::SockException &ex) override;

private:
    size_t m_retry = 0;
    size_t m_max_retry = 0;
    size_t m_retry_delay_ms = 2000;
    size_t m_max_body_size = kDefaultMaxBodySize;
    bool m_body_too_large = false;
    std::string m_res_body;
    HttpRequesterResult m_on_result;
    toolkit::EventPoller::DelayTask::Ptr m_retry_task;
};

} // namespace p2sp
