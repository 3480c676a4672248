// A scripted TCP server for tests, on a thread of the test process: accepts
// connections on a free loopback port, reads each request (head, and a body
// by Content-Length), records it, and answers with what the script gives,
// optionally one byte per write. Stopped with the object.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedServer {
public:
    struct Reply {
        std::string bytes;
        bool byteByByte = false; // one write per byte
        bool close = false;      // close the connection after the reply
    };
    // Answers one recorded request (head and body).
    using Script = std::function<Reply(const std::string &request)>;

    // Answers a request itself when it returns true (with reply filled).
    using Aside = std::function<bool(const std::string &request, Reply &reply)>;

    // host "127.0.0.1" or "::1". Requests that aside answers are neither
    // recorded nor counted: with aside, a connection counts from its first
    // recorded request.
    explicit ScriptedServer(Script script, const std::string &host = "127.0.0.1", Aside aside = nullptr);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    int port() const { return m_port; }
    std::vector<std::string> requests();
    int connections() const { return m_connections.load(); }

private:
    void serve(int fd);

    Script m_script;
    Aside m_aside;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
    std::thread m_acceptor;
};

// A blocking client socket to 127.0.0.1:port with a receive time-out.
int connectLoopback(int port, int timeoutSeconds = 10);
void writeAll(int fd, const std::string &bytes);
// Reads until the peer closes (or the time-out); the bytes read.
std::string readToClose(int fd);
// Reads until text has arrived (or close or time-out).
std::string readUntil(int fd, const std::string &text);

} // namespace testsupport
