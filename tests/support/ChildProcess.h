// A peer program started by a test (an `openssl s_server`, a Python peer...),
// with its standard output and error going to a log file. Stopped (SIGTERM,
// then SIGKILL) when the object ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // Starts argv[0] (looked up as toolPath does) with argv; stdin is /dev/null.
    // Throws std::runtime_error when it cannot be started.
    ChildProcess(const std::vector<std::string> &argv, const std::string &logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return m_pid; }
    const std::string &logFile() const { return m_log; }
    std::string log() const;

    // True while the process has not exited.
    bool running();

    // Waits until text appears in the log (or the process exits).
    bool waitForLog(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void stop();

private:
    pid_t m_pid = -1;
    bool m_exited = false;
    std::string m_log;
};

} // namespace testsupport
