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

namespace {

// {"msg":msg} as the compact writer makes it, without building a value.
std::string msgJson(const std::string &msg) {
    if (msg.find('\0') != std::string::npos) {
        Json::Value root(Json::objectValue);
        root["msg"] = msg;
        return toCompactJson(root);
    }
    return "{\"msg\":" + Json::valueToQuotedString(msg.c_str()) + "}\n";
}

// The first exclusive poller, taken once: the pool and its pollers are never
// destroyed, and copying the pointer at every post would make the posting
// threads contend on its reference count.
const toolkit::EventPoller::Ptr &deliveryPoller() {
    static const toolkit::EventPoller::Ptr poller =
        toolkit::EventPollerPool::Instance().getFirstExclusivePoller();
    return poller;
}

} // namespace

void HttpProxyEventMgr::postAgentEvent(int agentId, int eventCode, const std::string &text) const {
    enqueue({Pending::Text, agentId, eventCode, 0, text});
}

void HttpProxyEventMgr::postAgentJsonEvent(int agentId, int eventCode, const std::string &msg) const {
    enqueue({Pending::Msg, agentId, eventCode, 0, msg});
}

void HttpProxyEventMgr::postAgentLinkSelectEvent(int agentId, int eventCode, int linkType) const {
    enqueue({Pending::LinkType, agentId, eventCode, linkType, std::string()});
}

void HttpProxyEventMgr::enqueue(Pending event) const {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        m_queue.push_back(std::move(event));
        post = !std::exchange(m_drain_posted, true);
    }
    // Always queued, also when posted from the delivering poller itself.
    if (post) {
        deliveryPoller()->async([this] { drain(); }, false);
    }
}

void HttpProxyEventMgr::drain() const {
    std::vector<Pending> batch;
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        batch.swap(m_queue);
        m_drain_posted = false;
    }
    for (auto &event : batch) {
        // One event's failure is logged as a task's would be; the next
        // events are delivered as usual.
        try {
            auto call = m_callback.enter();
            if (!call) {
                continue;
            }
            switch (event.form) {
            case Pending::Text:
                call(event.agentId, event.eventCode, event.text);
                break;
            case Pending::Msg:
                call(event.agentId, event.eventCode, msgJson(event.text));
                break;
            case Pending::LinkType:
                call(event.agentId, event.eventCode, "{\"type\":" + std::to_string(event.linkType) + "}\n");
                break;
            }
        } catch (const std::exception &ex) {
            ErrorL << "Exception occurred when do async task: " << ex.what();
        } catch (...) {
            ErrorL << "Exception occurred when do async task: unknown exception";
        }
    }
    // Hand the storage back for the next batch.
    batch.clear();
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    if (m_queue.empty() && m_queue.capacity() < batch.capacity()) {
        m_queue.swap(batch);
    }
}

} // namespace ZVN
