#include "ProcessSampler.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace testsupport {

ProcessSampler::ProcessSampler(pid_t pid, std::chrono::milliseconds every) : m_pid(pid), m_cpu0(cpuNow()) {
    m_peak = descriptors();
    m_thread = std::thread([this, every] {
        while (!m_stop) {
            m_peak = std::max(m_peak.load(), descriptors());
            std::this_thread::sleep_for(every);
        }
    });
}

ProcessSampler::~ProcessSampler() {
    stop();
}

void ProcessSampler::stop() {
    if (m_thread.joinable()) {
        m_stop = true;
        m_thread.join();
        m_cpu = cpuNow() - m_cpu0;
    }
}

size_t ProcessSampler::descriptors() const {
    const std::string dir = m_pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(m_pid) + "/fd";
    size_t n = 0;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (::readdir(d)) {
            ++n;
        }
        ::closedir(d);
    }
    return n;
}

double ProcessSampler::cpuNow() const {
    if (m_pid == 0) {
        // Microseconds here; /proc counts clock ticks.
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    // Fields 14 and 15 of /proc/<pid>/stat, after the command in brackets.
    const std::string stat = readFile("/proc/" + std::to_string(m_pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace testsupport
