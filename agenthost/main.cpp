// agenthost: drives the agent SDK through JSON lines on the standard streams
// (see AgentHost.h). Command-line arguments are ignored; the exit code is 0.
#include "AgentHost.h"

#include "zvagentsdk.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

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

    // SIGTERM and SIGINT end the input loop like end of input. Blocked here,
    // before any thread exists, so every thread (the SDK's too) inherits the
    // mask and the signals arrive only through the descriptor.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    std::thread reader(agenthost::runStdinLoop, 0, stopFd);
    reader.join();

    if (agenthost::sdkState() == agenthost::kSdkInitialised) {
        sdk_release();
    }
    return 0;
}
