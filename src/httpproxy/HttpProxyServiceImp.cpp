#include "httpproxy/HttpProxyServiceImp.h"

#include <exception>

#include "Network/Session.h"
#include "Util/SpdLogStream.h"
#include "httpproxy/HttpProxyEventMgr.h"

namespace ZVN {

namespace {

// Process-wide agent ids: the first agent gets 1, ids are never reused.
std::atomic<int> s_agent_index{1};

// A client connection that the agent cannot serve yet: closed at once.
class ClosingSession : public toolkit::Session {
public:
    explicit ClosingSession(const toolkit::Socket::Ptr &sock) : Session(sock) {}
    void attachServer(const toolkit::Server &) override {
        shutdown(toolkit::SockException(toolkit::Err_shutdown, "agent proxy not serving"));
    }
    void onRecv(const toolkit::Buffer::Ptr &) override {}
    void onError(const toolkit::SockException &) override {}
    void onManager() override {}
};

} // namespace

HttpProxyServiceImp::~HttpProxyServiceImp() {
    InfoL << "HttpProxyServiceImp::~HttpProxyServiceImp";
}

int HttpProxyServiceImp::init() {
    agent_index = s_agent_index.fetch_add(1);
    return 0;
}

int HttpProxyServiceImp::startAgent(const AgentConfig &config) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        agent_config = config;
    }
    try {
        startHttpService();
    } catch (const std::exception &ex) {
        ErrorL << ex.what();
        return -1;
    } catch (...) {
        return -1;
    }
    return agent_index;
}

void HttpProxyServiceImp::startHttpService() {
    auto server = std::make_shared<toolkit::TcpServer>();
    server->start<ClosingSession>(0, "127.0.0.1", 200);
    agent_port = server->getPort();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_servers[agent_port] = server;
    }
    HttpProxyEventMgr::getInstance().postAgentJsonEvent(agent_index, 0, "success");
}

int HttpProxyServiceImp::startAgentP2P(const std::string &) {
    return 0;
}

int HttpProxyServiceImp::stopAgent() {
    std::map<int, std::shared_ptr<toolkit::TcpServer>> servers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        servers.swap(m_servers);
    }
    // The listeners close when their last reference goes, here.
    servers.clear();
    return 0;
}

int HttpProxyServiceImp::getAgentPort() {
    return agent_port;
}

int HttpProxyServiceImp::getPgAgentPort() {
    return 0;
}

int HttpProxyServiceImp::getLinkType() {
    return ZVLINK_NONE;
}

std::string HttpProxyServiceImp::getAddress() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return agent_config.address;
}

int HttpProxyServiceImp::setLoginToken(const std::string &token, const std::string &publicRsa) {
    std::lock_guard<std::mutex> lock(m_mutex);
    agent_config.nasToken = token;
    agent_config.nasPublicRsa = publicRsa;
    return 0;
}

int HttpProxyServiceImp::setNetworkIpaddr(const std::string &) {
    return 0;
}

void HttpProxyServiceImp::onNetworkChange(NETWORKTYPE type) {
    WarnL << "onNetworkChange type=" << type;
}

void HttpProxyServiceImp::onStatusChange(APPSTATUSTYPE status) {
    WarnL << "onStatusChange status=" << status;
}

} // namespace ZVN
