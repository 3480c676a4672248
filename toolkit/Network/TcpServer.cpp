#include "Network/TcpServer.h"

#include <stdexcept>

#include "Poller/EventPollerPool.h"
#include "Util/onceToken.h"
#include "Util/uv_errno.h"

namespace toolkit {

TcpServer::TcpServer(const EventPoller::Ptr &poller) : Server(poller), m_multiPoller(!poller) {
    setOnCreateSocket(nullptr);
}

TcpServer::~TcpServer() {
    if (m_mainServer && m_socket && m_socket->rawFD() != -1) {
        InfoL << "Close tcp server [" << m_socket->get_local_ip() << "]: " << m_socket->get_local_port();
    }
    m_timer.reset();
    // No further connections: the descriptor closes once the clones let go too.
    m_socket.reset();

    // Every remaining session learns "Server shutdown" from its helper, on the
    // poller thread that owns it.
    auto sessions = std::move(m_sessionMap);
    m_sessionMap.clear();
    if (!sessions.empty() && !m_poller->isCurrentThread()) {
        m_poller->async([sessions = std::move(sessions)]() mutable { sessions.clear(); }, false);
    } else {
        sessions.clear();
    }
    // Each clone is deleted on its own poller.
    m_clonedServer.clear();
}

uint16_t TcpServer::getPort() {
    return m_socket ? m_socket->get_local_port() : 0;
}

void TcpServer::setOnCreateSocket(SocketFactory cb) {
    if (cb) {
        m_onCreateSocket = std::move(cb);
    } else {
        m_onCreateSocket = [](const EventPoller::Ptr &poller) { return Socket::createSocket(poller, false); };
    }
    for (auto &pr : m_clonedServer) {
        pr.second->setOnCreateSocket(m_onCreateSocket);
    }
}

TcpServer::Ptr TcpServer::serverForPoller(const EventPoller *poller) {
    auto parent = m_parent.lock();
    auto &table = parent ? parent->m_clonedServer : m_clonedServer;
    auto it = table.find(poller);
    if (it != table.end()) {
        return it->second;
    }
    return std::static_pointer_cast<TcpServer>(parent ? parent : shared_from_this());
}

TcpServer::Ptr TcpServer::createServer(const EventPoller::Ptr &poller) {
    return Ptr(new TcpServer(poller), [poller](TcpServer *ptr) { poller->async([ptr]() { delete ptr; }); });
}

void TcpServer::cloneFrom(const TcpServer &that) {
    if (!that.m_socket) {
        throw std::invalid_argument("TcpServer::cloneFrom other with null socket");
    }
    setupEvent();
    m_mainServer = false;
    // A clone accepts for the whole set: it hands each connection to the
    // least-loaded pool poller as the main server does, not to its own.
    m_multiPoller = that.m_multiPoller;
    m_onCreateSocket = that.m_onCreateSocket;
    m_sessionAlloc = that.m_sessionAlloc;
    startTimer();
    if (this != &that) {
        static_cast<std::map<std::string, std::string> &>(*this) = that;
    }
    m_parent = std::static_pointer_cast<TcpServer>(const_cast<TcpServer &>(that).shared_from_this());
}

Socket::Ptr TcpServer::createAcceptSocket(const EventPoller::Ptr &poller) {
    (void)poller;
    auto target = m_multiPoller ? EventPollerPool::Instance().getPoller(false) : m_poller;
    return m_onCreateSocket(target);
}

void TcpServer::setupEvent() {
    m_socket = m_onCreateSocket(m_poller);
    std::weak_ptr<TcpServer> weak_self = std::static_pointer_cast<TcpServer>(shared_from_this());
    m_socket->setOnBeforeAccept([weak_self](const EventPoller::Ptr &poller) -> Socket::Ptr {
        if (auto strong_self = weak_self.lock()) {
            return strong_self->createAcceptSocket(poller);
        }
        return nullptr;
    });
    m_socket->setOnAccept([weak_self](Socket::Ptr &sock, std::shared_ptr<void> &complete) {
        auto strong_self = weak_self.lock();
        if (!strong_self) {
            return;
        }
        auto poller = sock->getPoller();
        auto owner = strong_self->serverForPoller(poller.get());
        if (owner->getPoller() != poller) {
            // No server of the set runs on that poller any more (the set is
            // going away): a session there would share another poller's
            // table. The connection ends with the socket.
            return;
        }
        std::weak_ptr<TcpServer> weak_server = owner;
        // The token travels with the task: the socket's events start only
        // after the session has installed its callbacks.
        poller->async([weak_server, sock, complete]() {
            if (auto server = weak_server.lock()) {
                server->onAcceptConnection(sock);
            }
        });
    });
}

void TcpServer::startTimer() {
    std::weak_ptr<TcpServer> weak_self = std::static_pointer_cast<TcpServer>(shared_from_this());
    m_timer = std::make_shared<Timer>(
        2.0f,
        [weak_self]() {
            auto strong_self = weak_self.lock();
            if (!strong_self) {
                return false;
            }
            strong_self->onManagerSession();
            return true;
        },
        m_poller);
}

void TcpServer::start_l(uint16_t port, const std::string &host, uint32_t backlog) {
    setupEvent();
    startTimer();
    if (m_multiPoller) {
        EventPollerPool::Instance().for_each([&](const TaskExecutor::Ptr &executor) {
            auto poller = std::static_pointer_cast<EventPoller>(executor);
            if (poller == m_poller) {
                return;
            }
            auto &clone = m_clonedServer[poller.get()];
            if (!clone) {
                clone = createServer(poller);
            }
            clone->cloneFrom(*this);
        });
    }
    if (!m_socket->listen(port, host, static_cast<int>(backlog))) {
        std::string err = get_uv_errmsg(true);
        throw std::runtime_error(StrPrinter << "Listen on " << host << " " << port << " failed: " << err);
    }
    for (auto &pr : m_clonedServer) {
        pr.second->m_socket->cloneSocket(*m_socket);
    }
}

Session::Ptr TcpServer::onAcceptConnection(const Socket::Ptr &sock) {
    auto helper = m_sessionAlloc(std::static_pointer_cast<TcpServer>(shared_from_this()), sock);
    auto session = helper->session();
    session->attachServer(*this);
    SessionHelper *key = helper.get();
    std::string cls = helper->className();
    // Overwrites an entry of an ended session whose helper had this address.
    m_sessionMap[key] = std::move(helper);

    std::weak_ptr<Session> weak_session = session;
    sock->setOnRead([weak_session](Buffer::Ptr &buf, struct sockaddr *, int) {
        auto strong_session = weak_session.lock();
        if (!strong_session) {
            return;
        }
        try {
            strong_session->onRecv(buf);
        } catch (SockException &ex) {
            strong_session->shutdown(ex);
        } catch (std::exception &ex) {
            strong_session->shutdown(SockException(Err_shutdown, ex.what()));
        }
    });

    std::weak_ptr<TcpServer> weak_self = std::static_pointer_cast<TcpServer>(shared_from_this());
    sock->setOnErr([weak_self, weak_session, key, cls](const SockException &err) {
        auto strong_self = weak_self.lock();
        if (!strong_self) {
            // The server's end has told (or is about to tell) the session
            // "Server shutdown": a session ends once.
            return;
        }
        // Leaves the table afterwards, also when onError throws.
        onceToken token(nullptr, [&]() {
            auto it = strong_self->m_sessionMap.find(key);
            if (it == strong_self->m_sessionMap.end()) {
                return;
            }
            if (!strong_self->m_isOnManager) {
                strong_self->m_sessionMap.erase(it);
                return;
            }
            // The sweep walks the table: the entry goes later, by a posted
            // task; the helper goes now, so a server that ends meanwhile
            // does not tell this session again.
            auto helper = std::move(it->second);
            strong_self->m_poller->async(
                [weak_self, key]() {
                    auto server = weak_self.lock();
                    if (!server) {
                        return;
                    }
                    // A later session may have taken the same address.
                    auto it = server->m_sessionMap.find(key);
                    if (it != server->m_sessionMap.end() && !it->second) {
                        server->m_sessionMap.erase(it);
                    }
                },
                false);
        });
        if (auto strong_session = weak_session.lock()) {
            TraceL << strong_session->getIdentifier() << "(" << strong_session->get_peer_ip() << ":"
                   << strong_session->get_peer_port() << ") " << cls << " on err: " << err;
            strong_session->onError(err);
        }
    });
    return session;
}

void TcpServer::onManagerSession() {
    onceToken token([this]() { m_isOnManager = true; }, [this]() { m_isOnManager = false; });
    for (auto &pr : m_sessionMap) {
        if (!pr.second) {
            continue; // ended during this sweep, leaves the table after it
        }
        // A copy: the session may end (and its helper go) inside onManager.
        auto session = pr.second->session();
        try {
            session->onManager();
        } catch (std::exception &ex) {
            WarnL << ex.what();
        }
    }
}

} // namespace toolkit
