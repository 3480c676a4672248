// The common base of servers, the server's hold on one session, and the
// process-wide registry of live sessions by identifier.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Network/Session.h"
#include "Poller/EventPoller.h"

namespace toolkit {

// A server's configuration map (text keys and values): the toolkit reads no
// key itself; clones of a multi-poller server copy it.
class Server : public std::enable_shared_from_this<Server>, public std::map<std::string, std::string> {
public:
    using Ptr = std::shared_ptr<Server>;

    // A null poller means the pool's poller, the calling thread's preferred.
    explicit Server(EventPoller::Ptr poller = nullptr);
    virtual ~Server() = default;

    const EventPoller::Ptr &getPoller() const { return m_poller; }

protected:
    EventPoller::Ptr m_poller;
};

// Live sessions by identifier. The only structure of the server side that
// is shared between threads: every operation takes its mutex.
class SessionMap : public std::enable_shared_from_this<SessionMap> {
public:
    using Ptr = std::shared_ptr<SessionMap>;

    // Made on first use, never destroyed.
    static SessionMap &Instance();

    // False (and the existing entry kept) when the identifier is taken.
    bool add(const std::string &tag, const Session::Ptr &session);
    bool remove(const std::string &tag);

private:
    SessionMap() = default;

    std::mutex m_mtx;
    std::unordered_map<std::string, std::weak_ptr<Session>> m_sessions;
};

// A server's session table entry. Registers the session while it lives;
// destroyed after its server has gone, it tells the session "Server
// shutdown".
class SessionHelper {
public:
    using Ptr = std::shared_ptr<SessionHelper>;

    SessionHelper(const std::weak_ptr<Server> &server, Session::Ptr session, std::string cls);
    ~SessionHelper();
    SessionHelper(const SessionHelper &) = delete;
    SessionHelper &operator=(const SessionHelper &) = delete;

    const Session::Ptr &session() const { return m_session; }
    const std::string &className() const { return m_cls; }

private:
    std::string m_cls;
    std::string m_identifier;
    Session::Ptr m_session;
    SessionMap::Ptr m_sessionMap;
    std::weak_ptr<Server> m_server;
};

} // namespace toolkit
