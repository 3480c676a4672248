#include "httpproxy/HttpProxyEventMgr.h"

#include "Poller/EventPollerPool.h"

namespace ZVN {

HttpProxyEventMgr &HttpProxyEventMgr::getInstance() {
    // Never destroyed: deliveries may still be queued when statics end.
    static auto *instance = new HttpProxyEventMgr();
    return *instance;
}

void HttpProxyEventMgr::regAgentEventCallback(AgentEventCallback callback) {
    m_callback.set(std::move(callback));
}

void HttpProxyEventMgr::clearAgentEventCallback() {
    m_callback.clearAndWait();
}

void HttpProxyEventMgr::postAgentEvent(int agentId, int eventCode, const std::string &text) const {
    post(agentId, eventCode, [text] { return text; });
}

void HttpProxyEventMgr::postAgentJsonEvent(int agentId, int eventCode, const std::string &msg) const {
    post(agentId, eventCode, [msg] {
        Json::Value root(Json::objectValue);
        root["msg"] = msg;
        return toCompactJson(root);
    });
}

void HttpProxyEventMgr::postAgentLinkSelectEvent(int agentId, int eventCode, int linkType) const {
    post(agentId, eventCode, [linkType] {
        Json::Value root(Json::objectValue);
        root["type"] = linkType;
        return toCompactJson(root);
    });
}

void HttpProxyEventMgr::post(int agentId, int eventCode, std::function<std::string()> make) const {
    auto poller = toolkit::EventPollerPool::Instance().getFirstExclusivePoller();
    poller->async(
        [this, agentId, eventCode, make = std::move(make)] {
            if (m_callback.empty()) {
                return;
            }
            const std::string text = make();
            m_callback.invoke(agentId, eventCode, text);
        },
        false);
}

} // namespace ZVN
