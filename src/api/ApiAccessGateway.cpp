/*
 * Seals a message body, posts it to the forward endpoint and opens the reply. start checks the
 * centre first, then takes the key, the auth headers and the URL from it; the reply handler works
 * only on what it captured. Network errors, other statuses and opened replies all end in the same
 * callback.
 */
#include "api/ApiAccessGateway.h"

#include "api/GatewayRequest.h"
#include "crypto/AES256GCM.h"
#include "Http/HttpRequester.h"
#include "Util/SpdLogStream.h"

using namespace ZVN;

// When this returns false the callback never runs, so the caller has to report that failure
// itself.
bool ApiAccessGateway::start(std::shared_ptr<ApiGatewayCenter> center, const std::string &body,
                             const std::string &msgId, const ResultCallback &callback) {
    if (!center) {
        return false;
    }
    if (center->getAccessUrl().empty() && center->getAccessIp().empty()) {
        ErrorL << "access url is empty.";
        return false;
    }
    auto requester = gateway::newRequester();
    requester->setMethod("POST");
    requester->addHeader("Content-Type", "application/json");
    center->buildAuthHeader(requester, msgId);
    // The handler keeps this cipher, so the reply is opened with the same one that sealed the
    // request.
    auto cipher = std::make_shared<AES256GCM>();
    cipher->setKey(center->getMessageKey());
    auto sealed = cipher->encryptGoStyle(body);
    requester->setBody(gateway::bytesText(sealed));
    std::string url = center->getRequestUrl(GATEWAY_FORWARD);
    std::weak_ptr<ApiAccessGateway> weak = shared_from_this();
    gateway::start(
        requester, url, m_timeout,
        [weak, cipher, url, callback](const toolkit::SockException &ex, const p2sp::Parser &response) {
            // Once this object is gone, the outcome is dropped without a callback.
            if (!weak.lock()) {
                return;
            }
            std::string text;
            if (ex) {
                PrintE("%s request network error: %d  %s", url, static_cast<int>(ex.getErrCode()), ex.what());
            } else if (response.status() != "200") {
                PrintE("%s request status error: %s", url, response.status());
            } else {
                text = gateway::open(*cipher, response.content());
            }
            if (callback) {
                callback(ex, response, text);
            }
        });
    return true;
}
