// tinyproxy for tests: an HTTP proxy on a free loopback port, started in the
// foreground with its own configuration in a temporary folder. It forwards
// requests and opens CONNECT tunnels to any port on 127.0.0.1. Stopped with
// the object.
#pragma once

#include <memory>
#include <string>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace testsupport {

class TinyProxy {
public:
    // Throws std::runtime_error with the proxy's log when it does not come up.
    // With user and password set, clients must authenticate (Basic).
    explicit TinyProxy(const std::string &user = "", const std::string &password = "");
    ~TinyProxy();
    TinyProxy(const TinyProxy &) = delete;
    TinyProxy &operator=(const TinyProxy &) = delete;

    int port() const { return m_port; }
    // "http://[user:password@]127.0.0.1:port"
    std::string url() const;
    std::string log() const;

    // Fails the current test with an install hint when tinyproxy is absent.
    static bool available();

private:
    TempDir m_dir;
    int m_port = 0;
    std::string m_user;
    std::string m_password;
    std::unique_ptr<ChildProcess> m_process;
};

} // namespace testsupport
