// A Python test double from tests/peers/, run with /usr/bin/python3, that
// prints one ready line "ready name=port ..." with the ports it listens on,
// and optionally answers JSON lines on a control port. Stopped with the
// object.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace testsupport {

class PythonPeer {
public:
    // Starts tests/peers/<script> with args and waits for its ready line.
    // Throws std::runtime_error with the peer's log when it does not come up
    // (hint names the package the script needs).
    PythonPeer(const std::string &script, const std::vector<std::string> &args, const std::string &hint);
    ~PythonPeer();
    PythonPeer(const PythonPeer &) = delete;
    PythonPeer &operator=(const PythonPeer &) = delete;

    // A port of the ready line by its name; 0 when absent.
    int port(const std::string &name) const;
    std::string log() const { return m_process->log(); }
    const std::string &logFile() const { return m_process->logFile(); }

    // Sends one line to the "control" port and returns the answer line
    // (without its line feed). Any thread; one exchange at a time.
    std::string control(const std::string &line);

private:
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    std::map<std::string, int> m_ports;
    std::mutex m_mutex;
    int m_control_fd = -1;
    std::string m_buffer;
};

} // namespace testsupport
