// A process-wide broadcast board: code emits a named event with arguments and
// every listener of that name is called with them, on the emitting thread.
// Listeners are held in type-safe holders, so events with different argument
// lists share one board. Listeners run outside every lock: they may emit
// events and add or remove listeners.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "Util/Any.h"
#include "Util/SpdLogStream.h"

namespace toolkit {

namespace notice_detail {

template <typename T> struct function_traits : function_traits<decltype(&std::decay_t<T>::operator())> {};
template <typename R, typename... A> struct function_traits<R(A...)> {
    using stl_function_type = std::function<R(A...)>;
};
template <typename R, typename... A> struct function_traits<R (*)(A...)> : function_traits<R(A...)> {};
template <typename R, typename... A>
struct function_traits<std::function<R(A...)>> : function_traits<R(A...)> {};
template <typename C, typename R, typename... A>
struct function_traits<R (C::*)(A...)> : function_traits<R(A...)> {};
template <typename C, typename R, typename... A>
struct function_traits<R (C::*)(A...) const> : function_traits<R(A...)> {};

// The listener type of an emit: the given signature, or (void) one whose
// parameters are the forwarded argument types.
template <typename FUNC, typename... ArgsType> struct listener_type { using type = std::function<FUNC>; };
template <typename... ArgsType> struct listener_type<void, ArgsType...> {
    using type = std::function<void(ArgsType &&...)>;
};

} // namespace notice_detail

class EventDispatcher {
public:
    friend class NoticeCenter;
    using Ptr = std::shared_ptr<EventDispatcher>;

    // Thrown by a listener to stop a broadcast; that listener still counts.
    class InterruptException : public std::runtime_error {
    public:
        InterruptException() : std::runtime_error("InterruptException") {}
    };

    ~EventDispatcher() = default;

    // Calls every listener of a copy of the listener map; returns how many
    // were called. With safe, a listener of another type throws.
    template <typename FUNC = void, typename... ArgsType> int emitEvent(bool safe, ArgsType &&...args) {
        using stl_func = typename notice_detail::listener_type<FUNC, ArgsType...>::type;
        decltype(m_listeners) copy;
        {
            std::lock_guard<std::recursive_mutex> lck(m_mtx);
            copy = m_listeners;
        }
        int ret = 0;
        for (auto &pr : copy) {
            try {
                pr.second.get<stl_func>(safe)(std::forward<ArgsType>(args)...);
                ++ret;
            } catch (InterruptException &) {
                ++ret;
                break;
            }
        }
        return ret;
    }

private:
    EventDispatcher() = default;

    template <typename FUNC> void addListener(void *tag, FUNC &&func) {
        using stl_func = typename notice_detail::function_traits<std::decay_t<FUNC>>::stl_function_type;
        Any listener;
        listener.set<stl_func>(std::forward<FUNC>(func));
        std::lock_guard<std::recursive_mutex> lck(m_mtx);
        m_listeners.emplace(tag, std::move(listener));
    }

    // Returns whether listeners remain.
    bool delListener(void *tag) {
        std::lock_guard<std::recursive_mutex> lck(m_mtx);
        m_listeners.erase(tag);
        return !m_listeners.empty();
    }

    std::recursive_mutex m_mtx;
    std::unordered_multimap<void *, Any> m_listeners;
};

class NoticeCenter : public std::enable_shared_from_this<NoticeCenter> {
public:
    using Ptr = std::shared_ptr<NoticeCenter>;

    // Any thread: created on first use, never destroyed.
    static NoticeCenter &Instance();

    // The dispatcher of an event name; made when absent and create is true,
    // null otherwise.
    EventDispatcher::Ptr getDispatcher(const std::string &event, bool create = false) {
        std::lock_guard<std::recursive_mutex> lck(m_mtx);
        PrintW("_mapListener.size=%d", static_cast<int>(m_dispatchers.size()));
        auto it = m_dispatchers.find(event);
        if (it != m_dispatchers.end()) {
            return it->second;
        }
        if (!create) {
            return nullptr;
        }
        EventDispatcher::Ptr dispatcher(new EventDispatcher());
        m_dispatchers.emplace(event, dispatcher);
        return dispatcher;
    }

    // Returns the number of listeners called.
    template <typename FUNC = void, typename... ArgsType>
    int emitEvent_l(bool safe, const std::string &event, ArgsType &&...args) {
        auto dispatcher = getDispatcher(event, false);
        if (!dispatcher) {
            WarnL << "无人监听？？？？";
            return 0;
        }
        return dispatcher->emitEvent<FUNC>(safe, std::forward<ArgsType>(args)...);
    }

    template <typename... ArgsType> int emitEventSafe(const std::string &event, ArgsType &&...args) {
        return emitEvent_l(true, event, std::forward<ArgsType>(args)...);
    }

    // tag identifies the registering object; func is a callable whose
    // parameters are the event's argument types.
    template <typename FUNC> void addListener(void *tag, const std::string &event, FUNC &&func) {
        getDispatcher(event, true)->addListener(tag, std::forward<FUNC>(func));
    }

    void delListener(void *tag, const std::string &event) {
        std::lock_guard<std::recursive_mutex> lck(m_mtx);
        auto it = m_dispatchers.find(event);
        if (it != m_dispatchers.end() && !it->second->delListener(tag)) {
            m_dispatchers.erase(it);
        }
    }

private:
    NoticeCenter() = default;

    std::recursive_mutex m_mtx;
    std::unordered_map<std::string, EventDispatcher::Ptr> m_dispatchers;
};

// Emits events of one signature, converting the arguments to its types.
template <typename FUNC> class NoticeHelper;

template <typename RET, typename... Args> class NoticeHelper<RET(Args...)> {
public:
    template <typename... ArgsType> static int emit(const std::string &event, ArgsType &&...args) {
        auto &center = NoticeCenter::Instance();
        PrintW("NoticeCenter::Instance()=%p", static_cast<const void *>(&center));
        return center.template emitEvent_l<RET(Args...)>(true, event, std::forward<ArgsType>(args)...);
    }

    template <typename... ArgsType>
    static int emit(NoticeCenter &center, const std::string &event, ArgsType &&...args) {
        return center.template emitEvent_l<RET(Args...)>(true, event, std::forward<ArgsType>(args)...);
    }
};

// The event names of the system: every HTTP request the server session
// receives, and one that nothing emits.
inline constexpr const char kBroadcastHttpRequest[] = "kBroadcastHttpRequest";
inline constexpr const char kBroadcastLogEvent[] = "kBroadcastLogEvent";

} // namespace toolkit
