// A program started by a test with its three standard streams on pipes: the
// test writes its standard input and reads what it writes on standard output
// and standard error (collected by one thread per stream). Stopped (SIGTERM,
// then SIGKILL) when the object ends. Ignores SIGPIPE in the test process, so
// a write to a child that went away fails instead of ending the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class PipedProcess {
public:
    // Starts argv[0] (a path, or a name looked up as toolPath does) with argv and the
    // test's environment, changed by the "NAME=value" entries of env.
    // collect false: no reader threads; the caller reads outFd() and errFd().
    // Throws std::runtime_error when it cannot be started.
    explicit PipedProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                          bool collect = true);
    ~PipedProcess();
    PipedProcess(const PipedProcess &) = delete;
    PipedProcess &operator=(const PipedProcess &) = delete;

    pid_t pid() const { return m_pid; }

    // Writes all of data to the child's standard input; false when it failed.
    bool write(const std::string &data);
    void closeStdin();
    // Stops reading standard output and closes it, so the child's next write
    // there fails.
    void closeStdout();

    int outFd() const { return m_out.fd; }
    int errFd() const { return m_err.fd; }

    // What arrived so far.
    std::string out() const;
    std::string err() const;

    // Waits until pred holds for what arrived on the stream (checked each time
    // more arrives) or the deadline passes; returns pred's last value.
    using Pred = std::function<bool(const std::string &)>;
    bool waitOut(const Pred &pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitErr(const Pred &pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the stream holds at least n line feeds.
    bool waitOutLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitErrLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void signal(int sig);
    // Waits for the child to end: its wait status, or nothing at the deadline.
    // Once it has ended, out() and err() hold all it wrote.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The exit code when the child exited normally, else -1 (killed, or still
    // running at the deadline).
    int exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct Stream {
        int fd = -1;
        int stopFd = -1; // eventfd that ends the reader thread
        std::thread reader;
        mutable std::mutex mutex;
        std::condition_variable cv;
        std::string data;
        size_t lines = 0;
        bool ended = false;
    };
    void startReader(Stream &s);
    void stopReader(Stream &s);
    bool waitStream(Stream &s, const Pred &pred, std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    std::optional<int> m_status;
    int m_in = -1;
    Stream m_out;
    Stream m_err;
};

} // namespace testsupport
