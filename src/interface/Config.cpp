/*
 * Keeps the settings behind one mutex: setters assign under it, and the getters here return
 * copies, so no reference to a guarded field leaves the lock. The getters for a single server or
 * deployment field go through server() or deployment() and must not lock themselves, since
 * std::mutex is not recursive.
 */
#include "interface/Config.h"

namespace p2sp {

Config &Config::Instance() {
    // Never destroyed: library threads may still read it while statics end.
    static Config *instance = new Config();
    return *instance;
}

std::string Config::logDir() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log_dir;
}

void Config::setLogDir(const std::string &dir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log_dir = dir;
}

std::string Config::keyPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_key_path;
}

std::string Config::certPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cert_path;
}

void Config::setTlsPaths(const std::string &keyPath, const std::string &certPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_key_path = keyPath;
    m_cert_path = certPath;
}

Config::ServerAddress Config::server() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server;
}

// A setServer() may fall between this call and serverPort(); use server() when the two must match.
std::string Config::serverHost() const {
    return server().host;
}

int Config::serverPort() const {
    return server().port;
}

void Config::setServer(const std::string &host, int port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_server.host = host;
    m_server.port = port;
}

Config::DeploymentSettings Config::deployment() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deployment;
}

std::string Config::accountIdKey() const {
    return deployment().accountIdKey;
}

std::string Config::peerKey() const {
    return deployment().peerKey;
}

std::string Config::defaultStunHost() const {
    return deployment().defaultStunHost;
}

std::string Config::relayTunnelDomain() const {
    return deployment().relayTunnelDomain;
}

// Replaces the whole record, so fields left empty in settings become empty here too.
void Config::setDeployment(const DeploymentSettings &settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deployment = settings;
}

} // namespace p2sp
