/*
 * Runs a tinyproxy process on a configuration written into a temporary folder, and lets the
 * constructor return only once the proxy's log says that it accepts connections. The
 * configuration, log and pid file share that folder, so the folder has to outlive the process.
 */
#include "TinyProxy.h"

#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

std::string binary() {
    return toolPath("tinyproxy");
}

} // namespace

// Records a test failure and returns false, so a test can leave early. The constructor throws for
// the same condition.
bool TinyProxy::available() {
    if (binary().empty()) {
        ADD_FAILURE() << "tinyproxy is not installed: apt-get install tinyproxy (or run scripts/setup)";
        return false;
    }
    return true;
}

TinyProxy::TinyProxy(const std::string &user, const std::string &password)
    : m_dir("zvtinyproxy"), m_user(user), m_password(password) {
    if (binary().empty()) {
        throw std::runtime_error("tinyproxy is not installed: apt-get install tinyproxy");
    }
    m_port = freePort();
    std::string conf;
    conf += "Port " + std::to_string(m_port) + "\n";
    conf += "Listen 127.0.0.1\nBind 127.0.0.1\nTimeout 120\nMaxClients 200\nAllow 127.0.0.1\n";
    conf += "LogLevel Info\n";
    conf += "LogFile \"" + m_dir.file("tinyproxy.log") + "\"\n";
    conf += "PidFile \"" + m_dir.file("tinyproxy.pid") + "\"\n";
    conf += "DisableViaHeader Yes\n";
    if (!user.empty()) {
        conf += "BasicAuth " + user + " " + password + "\n";
    }
    writeFile(m_dir.file("tinyproxy.conf"), conf);
    m_process = std::make_unique<ChildProcess>(
        std::vector<std::string>{binary(), "-d", "-c", m_dir.file("tinyproxy.conf")},
        m_dir.file("stdout.log"));
    // The wait ends on the log line or on the death of the process, so a bad configuration fails
    // at once and not after ten seconds. The second running() check tells the two apart.
    if (!waitFor(
            [&] {
                return readFile(m_dir.file("tinyproxy.log")).find("Accepting connections") !=
                           std::string::npos ||
                       !m_process->running();
            },
            std::chrono::seconds(10)) ||
        !m_process->running()) {
        throw std::runtime_error("tinyproxy did not start: " + m_process->log() + log());
    }
}

TinyProxy::~TinyProxy() {
    // Ends the process before m_dir removes the folder it writes to.
    m_process.reset();
}

std::string TinyProxy::url() const {
    std::string auth = m_user.empty() ? std::string() : m_user + ":" + m_password + "@";
    return "http://" + auth + "127.0.0.1:" + std::to_string(m_port);
}

std::string TinyProxy::log() const {
    return readFile(m_dir.file("tinyproxy.log"));
}

} // namespace testsupport
