// The process-wide channel of agent events to the host.
//
// Posting is safe from any thread and never runs the callback itself: every
// event is queued to the pool's first exclusive poller, so the callback runs
// on that one thread, one event at a time, in posting order. The callback may
// be replaced at any time, also while an event is delivered; an event is
// handed to the callback current at its delivery.
//
// Codes: 0 proxy listening, -1 configuration error, -2 NAS information
// failed, 6 link chosen, 7 relay host moved.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "Util/SpdLogStream.h"
#include "interface/CallbackSlot.h"
#include "interface/JsonUtil.h"
#include "interface/ZVLinkType.h"

namespace ZVN {

class HttpProxyEventMgr {
public:
    using AgentEventCallback = std::function<void(int agentId, int eventCode, const std::string &json)>;

    // Made on first use and never destroyed (it outlives the service manager).
    static HttpProxyEventMgr &getInstance();

    // Any thread: replaces the callback; an empty one silences events.
    void regAgentEventCallback(AgentEventCallback callback);
    // Any thread: drops the callback and waits until a delivery in progress
    // on another thread has returned. From inside the callback it only drops
    // it. Afterwards no event reaches the old callback.
    void clearAgentEventCallback();

    // Delivers text unchanged.
    void postAgentEvent(int agentId, int eventCode, const std::string &text) const;
    // Delivers {"msg":msg}, made at delivery.
    void postAgentJsonEvent(int agentId, int eventCode, const std::string &msg) const;
    // Delivers {"type":linkType}, made at delivery.
    void postAgentLinkSelectEvent(int agentId, int eventCode, int linkType) const;

    // Delivers an object of the (key, value) pairs, made now on the posting
    // thread: a text value as a JSON string, a ZVLINKTYPE as an integer, an
    // unsigned as an unsigned integer.
    template <class... Pairs> void postAgentJsonArgsEvent(int agentId, int eventCode, Pairs &...pairs) const {
        std::string text;
        try {
            Json::Value root(Json::objectValue);
            (setMember(root, pairs.first, pairs.second), ...);
            text = toCompactJson(root);
        } catch (const std::exception &ex) {
            ErrorL << "Error creating JSON message: " << ex.what();
            return;
        }
        postAgentEvent(agentId, eventCode, text);
    }

private:
    HttpProxyEventMgr() = default;

    // A posted event: its text, or what its text is made from at delivery.
    struct Pending {
        enum Form { Text, Msg, LinkType } form;
        int agentId;
        int eventCode;
        int linkType;
        std::string text;
    };
    // Events wait in one queue in posting order; one drain task on the
    // delivering poller takes them all, so a post costs a queue entry rather
    // than a task of its own.
    void enqueue(Pending event) const;
    void drain() const;

    static void setMember(Json::Value &root, const char *key, const std::string &value) { root[key] = value; }
    static void setMember(Json::Value &root, const char *key, const char *value) { root[key] = value; }
    static void setMember(Json::Value &root, const char *key, ZVLINKTYPE value) {
        root[key] = static_cast<Json::Int>(value);
    }
    static void setMember(Json::Value &root, const char *key, unsigned value) {
        root[key] = static_cast<Json::UInt>(value);
    }

    mutable CallbackSlot<void(int, int, const std::string &)> m_callback;
    mutable std::mutex m_queue_mutex;
    mutable std::vector<Pending> m_queue;
    mutable bool m_drain_posted = false;
};

} // namespace ZVN
