/*
 * Gathers a response body piece by piece and decides, once an attempt completes, whether to retry
 * or to report. A new header discards what an earlier attempt or redirect had collected. A failed
 * attempt schedules a delayed resend while retries remain; otherwise the body moves into the
 * parser and the callback gets the response.
 */
#include "Http/HttpRequester.h"

#include <cstdlib>

#include "Util/SpdLogStream.h"

using toolkit::SockException;

namespace p2sp {

HttpRequester::~HttpRequester() {
    if (m_retry_task) {
        m_retry_task->cancel();
    }
}

void HttpRequester::startRequester(const std::string &url, const HttpRequesterResult &on_result,
                                   float timeout_sec) {
    // A resend still waiting from the previous request would otherwise fire into the new one.
    if (m_retry_task) {
        m_retry_task->cancel();
        m_retry_task = nullptr;
    }
    m_on_result = on_result;
    m_retry = 0;
    setCompleteTimeout(timeout_sec > 0 ? static_cast<size_t>(timeout_sec * 1000) : 0);
    sendRequest(url);
}

void HttpRequester::setRetry(size_t max_retry, size_t delay_ms) {
    InfoL << "setRetry max=" << max_retry << ", delay=" << delay_ms;
    m_max_retry = max_retry;
    m_retry_delay_ms = delay_ms;
}

void HttpRequester::clear() {
    if (m_retry_task) {
        m_retry_task->cancel();
        m_retry_task = nullptr;
    }
    HttpClientImp::clear();
    m_res_body.clear();
    m_body_too_large = false;
    m_on_result = nullptr;
}

void HttpRequester::onResponseHeader(const std::string &status, const StrCaseMap &headers) {
    (void)status;
    m_res_body.clear();
    m_body_too_large = false;
    auto it = headers.find("Content-Length");
    if (it != headers.end()) {
        // The length only sizes the buffer ahead; the limit itself is enforced on the bytes that
        // arrive. Text that is not a number reads as 0.
        auto size = strtoull(it->second.c_str(), nullptr, 10);
        if (size <= m_max_body_size) {
            m_res_body.reserve(size);
        }
    }
}

void HttpRequester::onResponseBody(const char *data, size_t len) {
    if (m_body_too_large) {
        return;
    }
    if (m_res_body.size() + len > m_max_body_size) {
        // The flag outlives the shutdown: later pieces are ignored, and onResponseCompleted
        // reports the size error whatever result it is given.
        m_body_too_large = true;
        m_res_body.clear();
        m_res_body.shrink_to_fit();
        shutdown(SockException(toolkit::Err_other, "http response body too large"));
        return;
    }
    m_res_body.append(data, len);
}

void HttpRequester::onResponseCompleted(const SockException &ex_in) {
    SockException ex = ex_in;
    if (m_body_too_large) {
        // Trying again would fetch the same body.
        ex = SockException(toolkit::Err_other, "http response body too large");
    } else if (ex && m_retry++ < m_max_retry) {
        // The count rises on each failure tested here, so with m_max_retry 2 the first two
        // failures resend and the third is reported with getRetry() at 3. The weak pointer keeps a
        // waiting retry from holding the requester alive.
        std::weak_ptr<HttpRequester> weak_self = std::static_pointer_cast<HttpRequester>(shared_from_this());
        m_retry_task = getPoller()->doDelayTask(m_retry_delay_ms, [weak_self]() -> uint64_t {
            if (auto strong_self = weak_self.lock()) {
                strong_self->m_retry_task = nullptr;
                InfoL << "resend request " << maskUrl(strong_self->getUrl()) << " with retry "
                      << strong_self->getRetry();
                strong_self->resendRequest();
            }
            // Returning 0 ends the delayed task instead of repeating it.
            return 0;
        });
        return;
    }
    getParser().setContent(std::move(m_res_body));
    m_res_body.clear();
    if (m_on_result) {
        // Moved out and cleared before the call, so the callback runs once and may start another
        // request on this object without its new callback being wiped.
        auto cb = std::move(m_on_result);
        m_on_result = nullptr;
        cb(ex, response());
    }
}

} // namespace p2sp
