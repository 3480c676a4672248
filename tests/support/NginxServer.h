// nginx for tests: started in the foreground (no daemon) as a child process
// with a configuration generated in a temporary folder, on a free loopback
// port, serving static files from its own document root. Stopped with the
// object.
#pragma once

#include <memory>
#include <string>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace testsupport {

class NginxServer {
public:
    struct Options {
        // TLS on the port when both are set (PEM files: chain, then key).
        std::string certChain;
        std::string key;
        std::string protocols = "TLSv1.2 TLSv1.3";
        int workers = 1;
        // Extra directives inside the server block.
        std::string serverExtra;
        // The port to listen on; 0 takes a free one.
        int port = 0;
        // The address to listen on, and the network namespace to run in
        // (empty: this one).
        std::string address = "127.0.0.1";
        std::string netns{};
    };

    // Throws std::runtime_error with nginx's log when it does not come up.
    explicit NginxServer(const Options &options);
    NginxServer();
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    int port() const { return m_port; }
    // The folder served at "/".
    std::string root() const { return m_dir.file("html"); }
    // Writes a file under the document root.
    void addFile(const std::string &name, const std::string &content) const;
    std::string errorLog() const;

    // Fails the current test with an install hint when nginx is absent.
    static bool available();
    static std::string binary();

private:
    TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_process;
};

} // namespace testsupport
