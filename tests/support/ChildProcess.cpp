/*
 * Spawns a program with its output sent to a log file, then follows it through waitpid and by
 * rereading that log. The process id and the exited flag are the shared state: running() sets the
 * flag when it collects the exit, and waitForLog() and stop() both poll through running().
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "TestSupport.h"

extern char **environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &logFile)
    : m_log(logFile) {
    if (argv.empty()) {
        throw std::runtime_error("ChildProcess: empty command");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so descriptor 1 must already be the log here. Sharing
    // one open file also shares its offset, so output and errors don't overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    for (auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    // Found where the package puts it, also outside the user's PATH.
    const std::string found = toolPath(argv[0]);
    const std::string &program = found.empty() ? argv[0] : found;
    int rc = posix_spawnp(&m_pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

std::string ChildProcess::log() const {
    return readFile(m_log);
}

bool ChildProcess::running() {
    if (m_pid <= 0 || m_exited) {
        return false;
    }
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs. Once it returns the id, the child is
    // reaped and the system may reuse that id, so the flag keeps later calls from waiting on or
    // signalling it.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        return false;
    }
    return true;
}

bool ChildProcess::waitForLog(const std::string &text, std::chrono::milliseconds timeout) {
    // The wait also ends when the process exits, so the log is read once more to tell which
    // happened; text written just before exit still counts.
    return waitFor([&] { return log().find(text) != std::string::npos || !running(); }, timeout) &&
           log().find(text) != std::string::npos;
}

void ChildProcess::stop() {
    if (m_pid <= 0 || m_exited) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    if (!waitFor([&] { return !running(); }, std::chrono::seconds(5))) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_exited = true;
    }
}

} // namespace testsupport
