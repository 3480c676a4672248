/*
 * Picks a server's poller and ties each session's entry in the process-wide map to the life of its
 * helper object. The helper adds the session when built and removes it when destroyed.
 */
#include "Network/Server.h"

#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"

namespace toolkit {

Server::Server(EventPoller::Ptr poller)
    : m_poller(poller ? std::move(poller) : EventPollerPool::Instance().getPoller()) {}

SessionMap &SessionMap::Instance() {
    // Never destroyed: sessions may still end on poller threads at exit.
    static auto *s_instance = new std::shared_ptr<SessionMap>(new SessionMap());
    return **s_instance;
}

bool SessionMap::add(const std::string &tag, const Session::Ptr &session) {
    std::lock_guard<std::mutex> lock(m_mtx);
    // The map holds weak references, so an entry does not keep its session alive.
    return m_sessions.emplace(tag, session).second;
}

bool SessionMap::remove(const std::string &tag) {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sessions.erase(tag) != 0;
}

SessionHelper::SessionHelper(const std::weak_ptr<Server> &server, Session::Ptr session, std::string cls)
    : m_cls(std::move(cls)), m_session(std::move(session)),
      m_sessionMap(SessionMap::Instance().shared_from_this()), m_server(server) {
    // The session must not be null. Its identifier is kept so that the destructor removes the same
    // key.
    m_identifier = m_session->getIdentifier();
    m_sessionMap->add(m_identifier, m_session);
}

SessionHelper::~SessionHelper() {
    if (!m_server.lock()) {
        // The server went away with the session still in its table.
        m_session->onError(SockException(Err_other, "Server shutdown"));
    }
    m_sessionMap->remove(m_identifier);
}

} // namespace toolkit
