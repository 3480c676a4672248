// agenthost: drives the agent SDK through JSON lines on the standard streams
// (see AgentHost.h). Command-line arguments are ignored; the exit code is 0.
#include "AgentHost.h"

#include "zvagentsdk.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace {

// Its only effect is to interrupt the reader's blocking read.
void onWake(int) {}

} // namespace

int main() {
    // A client that goes away must end the loop, not the process.
    ::signal(SIGPIPE, SIG_IGN);

    // The replies go to a private copy of standard output, and descriptor 1
    // then points at standard error: whatever else in the process prints to
    // standard output cannot come between the protocol lines.
    int outFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (outFd >= 0 && ::dup2(2, 1) == 1) {
        agenthost::setOutputFds(outFd, 2);
    }

    // No SA_RESTART: the read returns EINTR.
    struct sigaction wake = {};
    wake.sa_handler = onWake;
    sigemptyset(&wake.sa_mask);
    ::sigaction(SIGUSR2, &wake, nullptr);

    // SIGTERM and SIGINT end the input loop like end of input. Blocked here,
    // before any thread exists, so every thread (the SDK's too) inherits the
    // mask and the signals arrive only through the descriptor.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    int doneFd = ::eventfd(0, EFD_CLOEXEC);
    std::thread reader([doneFd] {
        agenthost::runStdinLoop(0);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(doneFd, &one, sizeof(one));
    });

    // The reader reads with a plain blocking read (one system call a request);
    // this thread watches for the reasons to stop it meanwhile.
    if (doneFd >= 0) {
        pollfd fds[3] = {{doneFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {agenthost::outputClosedFd(), POLLIN, 0}};
        while (::poll(fds, 3, -1) < 0 && errno == EINTR) {
        }
        if (fds[0].revents == 0) {
            agenthost::requestStop();
            // Again and again: a signal that comes just before the read
            // begins does not interrupt it. Only while the reader is at its
            // read, so no SDK call on that thread is ever interrupted.
            pollfd done{doneFd, POLLIN, 0};
            do {
                if (agenthost::readerInRead()) {
                    ::pthread_kill(reader.native_handle(), SIGUSR2);
                }
            } while (::poll(&done, 1, 10) <= 0);
        }
    }
    reader.join();

    if (agenthost::sdkState() == agenthost::kSdkInitialised) {
        sdk_release();
    }
    return 0;
}
