// The process-wide settings of the SDK: log folder, TLS file paths, the
// application name, the cloud server's address and the deployment settings.
//
// Made on first use and kept until the process ends (also across
// sdk_release); a later initialisation overwrites the fields. Every accessor
// is safe to call from any thread: the fields are written on the host's
// thread (initialisation, sdk_updateServerHost) while library threads read
// them, so each read returns a copy taken under the record's lock.
#pragma once

#include <mutex>
#include <string>

namespace p2sp {

class Config {
public:
    // The cloud server, read and written as one pair so that a reader never
    // sees the host of one update with the port of another.
    struct ServerAddress {
        std::string host;
        int port = 0;
    };

    // Settings that come from the deployment and are never built in. Empty
    // when the initialisation did not give them; a feature that needs an
    // empty one must fail with a record of its own.
    struct DeploymentSettings {
        std::string accountIdKey;      // 32 hexadecimal digits, the gateway's AES-256 key
        std::string peerKey;           // 16 bytes, the AES-128 key of the cloud's authentication keys
        std::string defaultStunHost;   // host name or IP literal
        std::string relayTunnelDomain; // DNS name of the relay-tunnel configuration
    };

    static Config &Instance();

    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;

    std::string logDir() const;
    void setLogDir(const std::string &dir);

    std::string keyPath() const;
    std::string certPath() const;
    // Both paths at once: key and certificate always name the same folder.
    void setTlsPaths(const std::string &keyPath, const std::string &certPath);

    // Fixed "zvAgent".
    const std::string &appName() const { return m_app_name; }

    ServerAddress server() const;
    // Host name or address as configured, with its own ":port" where it names one.
    std::string serverHost() const;
    // Stored as given and read by no request: a port goes inside the host.
    int serverPort() const;
    void setServer(const std::string &host, int port);

    DeploymentSettings deployment() const;
    std::string accountIdKey() const;
    std::string peerKey() const;
    std::string defaultStunHost() const;
    std::string relayTunnelDomain() const;
    void setDeployment(const DeploymentSettings &settings);

private:
    Config() = default;

    mutable std::mutex m_mutex;
    std::string m_log_dir;
    std::string m_key_path;
    std::string m_cert_path;
    const std::string m_app_name = "zvAgent";
    ServerAddress m_server;
    DeploymentSettings m_deployment;
};

} // namespace p2sp
