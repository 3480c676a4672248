// A process's open descriptors (the peak, sampled by a thread of its own)
// and its CPU time, from construction to stop(); for benchmarks that run as
// tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace testsupport {

class ProcessSampler {
public:
    // pid 0: this process.
    explicit ProcessSampler(pid_t pid = 0, std::chrono::milliseconds every = std::chrono::milliseconds(10));
    ~ProcessSampler();
    ProcessSampler(const ProcessSampler &) = delete;
    ProcessSampler &operator=(const ProcessSampler &) = delete;

    // Ends the sampling; the figures below then stay as they are.
    void stop();
    size_t peakDescriptors() const { return m_peak; }
    // Seconds of CPU (user and system) since construction, up to stop().
    double cpuSeconds() const { return m_cpu; }

private:
    size_t descriptors() const;
    double cpuNow() const;

    pid_t m_pid;
    double m_cpu0;
    double m_cpu = 0;
    std::atomic<size_t> m_peak{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace testsupport
