/*
 * Runs a child process with its stdin, stdout and stderr on pipes, so a test can feed it and watch
 * its output as it comes. With collect, one reader thread per output stream appends to that
 * stream's data under its mutex and wakes the waiting methods. The end of a stream also wakes
 * them, so they need not sit out their timeout when the child is gone. wait reaps the child once
 * and keeps the status in m_status, which later calls and the destructor go by.
 */
#include "PipedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "TestSupport.h"

extern char **environ;

namespace testsupport {

PipedProcess::PipedProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                           bool collect) {
    if (argv.empty()) {
        throw std::runtime_error("PipedProcess: empty command");
    }
    ::signal(SIGPIPE, SIG_IGN);

    // Close-on-exec everywhere: another test thread that starts a process
    // meanwhile must not keep these pipes open.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // The destructor does not run when a constructor throws, so each failure path closes the ends
    // opened so far.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        throw std::runtime_error("pipe2 failed");
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        throw std::runtime_error("pipe2 failed");
    }

    std::vector<std::string> envText;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // The "=" is part of the comparison: env "PATH=/x" replaces an inherited "PATH=/bin" but
        // leaves "PATHEXT=a" alone.
        bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string &x) {
            return x.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) {
            envText.push_back(entry);
        }
    }
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envText) {
        // These pointers lead into envText's strings, so envText must not change from here until
        // the spawn.
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char *> args;
    for (auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the copies, so the child keeps 0, 1 and 2 while the
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string found = toolPath(argv[0]);
    const std::string &program = found.empty() ? argv[0] : found;
    // The error comes back as the return value, not in errno.
    int rc = posix_spawnp(&m_pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed in this process by now. If we still held a write end of stdout
    // or stderr, its reader would never see the end of the stream.
    m_in = in[1];
    m_out.fd = out[0];
    m_err.fd = err[0];
    if (rc != 0) {
        m_pid = -1;
        ::close(m_in), ::close(m_out.fd), ::close(m_err.fd);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // Without collect nothing drains the pipes: out() and err() stay empty, and a child that fills
    // a pipe blocks.
    if (collect) {
        startReader(m_out);
        startReader(m_err);
    }
}

PipedProcess::~PipedProcess() {
    // End of input lets a child that reads to the end finish by itself; SIGTERM and then SIGKILL
    // follow for one that does not.
    closeStdin();
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGTERM);
        if (!wait(std::chrono::seconds(5))) {
            ::kill(m_pid, SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }
    // The readers stop before their descriptors close, or a thread could poll a number already
    // reused for something else.
    stopReader(m_out);
    stopReader(m_err);
    for (Stream *s : {&m_out, &m_err}) {
        if (s->fd >= 0) {
            ::close(s->fd);
        }
    }
}

void PipedProcess::startReader(Stream &s) {
    // poll below has no timeout, so this eventfd is what can wake a reader whose child stays
    // silent.
    s.stopFd = ::eventfd(0, EFD_CLOEXEC);
    s.reader = std::thread([&s] {
        char buf[65536];
        for (;;) {
            pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            // A stop request comes first, so output still in the pipe is then left unread.
            if (fds[1].revents != 0) {
                break;
            }
            ssize_t n = ::read(s.fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard<std::mutex> lock(s.mutex);
            // End of file and a read error both count as the end of the stream.
            if (n <= 0) {
                s.ended = true;
                s.cv.notify_all();
                return;
            }
            s.data.append(buf, static_cast<size_t>(n));
            // Counts newlines, so "a\nb" is one line until b gets its own.
            s.lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
            s.cv.notify_all();
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        // Also set after a stop or a failed poll, so that waiting methods do not hang on a stream
        // nobody reads.
        s.ended = true;
        s.cv.notify_all();
    });
}

// May be called again: a joined thread and a stopFd of -1 are skipped, as in the destructor after
// closeStdout.
void PipedProcess::stopReader(Stream &s) {
    if (s.reader.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(s.stopFd, &one, sizeof(one));
        s.reader.join();
    }
    if (s.stopFd >= 0) {
        ::close(s.stopFd);
        s.stopFd = -1;
    }
}

// A pipe may take part of the data, hence the loop; it blocks while the pipe is full. As the
// constructor ignores SIGPIPE, a child that has closed its stdin gives false here instead of
// killing the test program.
bool PipedProcess::write(const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        if (m_in < 0) {
            return false;
        }
        ssize_t n = ::write(m_in, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

void PipedProcess::closeStdin() {
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
}

// The child's later writes then find no reader. It inherits the ignored SIGPIPE, so unless it
// changes that it gets EPIPE. Text collected before stays available in out().
void PipedProcess::closeStdout() {
    stopReader(m_out);
    if (m_out.fd >= 0) {
        ::close(m_out.fd);
        m_out.fd = -1;
    }
}

std::string PipedProcess::out() const {
    std::lock_guard<std::mutex> lock(m_out.mutex);
    return m_out.data;
}

std::string PipedProcess::err() const {
    std::lock_guard<std::mutex> lock(m_err.mutex);
    return m_err.data;
}

bool PipedProcess::waitStream(Stream &s, const Pred &pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(s.mutex);
    // The wait also ends with the stream, so pred is asked again to tell a match from a mere end.
    // It runs under the stream's mutex and must not call out() or err() for that stream.
    return s.cv.wait_for(lock, timeout, [&] { return pred(s.data) || s.ended; }) && pred(s.data);
}

bool PipedProcess::waitOut(const Pred &pred, std::chrono::milliseconds timeout) {
    return waitStream(m_out, pred, timeout);
}

bool PipedProcess::waitErr(const Pred &pred, std::chrono::milliseconds timeout) {
    return waitStream(m_err, pred, timeout);
}

// Uses the running newline count instead of scanning the data again.
bool PipedProcess::waitOutLines(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_out.mutex);
    return m_out.cv.wait_for(lock, timeout, [&] { return m_out.lines >= n || m_out.ended; }) &&
           m_out.lines >= n;
}

bool PipedProcess::waitErrLines(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_err.mutex);
    return m_err.cv.wait_for(lock, timeout, [&] { return m_err.lines >= n || m_err.ended; }) &&
           m_err.lines >= n;
}

void PipedProcess::signal(int sig) {
    // Once reaped, the pid may belong to another process.
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, sig);
    }
}

// Gives the raw waitpid status, or nothing on timeout, after which it may be called again.
std::optional<int> PipedProcess::wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0 || m_status) {
        return m_status;
    }
    waitFor(
        [&] {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
            }
            return m_status.has_value();
        },
        timeout, std::chrono::milliseconds(2));
    if (m_status) {
        // What the child wrote before it ended is still in the pipes: out()
        // and err() are complete once the readers have seen the end.
        for (Stream *s : {&m_out, &m_err}) {
            std::unique_lock<std::mutex> lock(s->mutex);
            if (s->reader.joinable()) {
                // Bounded, because a grandchild that inherited the pipe can hold it open after the
                // child has ended. This can take the call past its timeout.
                s->cv.wait_for(lock, std::chrono::seconds(5), [s] { return s->ended; });
            }
        }
    }
    return m_status;
}

int PipedProcess::exitCode(std::chrono::milliseconds timeout) {
    auto status = wait(timeout);
    // Timeout and death by signal both give -1, which no real exit code (0 to 255) can equal.
    if (!status || !WIFEXITED(*status)) {
        return -1;
    }
    return WEXITSTATUS(*status);
}

} // namespace testsupport
