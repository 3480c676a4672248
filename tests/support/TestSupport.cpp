#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

int freePort(bool udp) {
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() failed");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TempDir::TempDir(const std::string &prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(step);
    }
}

CommandResult run(const std::string &command) {
    CommandResult result;
    // The shell finds servers in /usr/sbin and /sbin too, as toolPath does.
    FILE *pipe = ::popen(("PATH=\"${PATH:+$PATH:}/usr/sbin:/sbin\"; " + command).c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        result.output.append(buf, n);
    }
    int rc = ::pclose(pipe);
    result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return result;
}

std::string toolPath(const std::string &tool) {
    if (tool.empty()) {
        return "";
    }
    if (tool.find('/') != std::string::npos) {
        return ::access(tool.c_str(), X_OK) == 0 ? tool : "";
    }
    std::vector<std::string> dirs;
    const char *path = std::getenv("PATH");
    std::stringstream entries(path ? path : "");
    for (std::string dir; std::getline(entries, dir, ':');) {
        dirs.push_back(dir.empty() ? "." : dir);
    }
    dirs.insert(dirs.end(), {"/usr/sbin", "/sbin"});
    for (const auto &dir : dirs) {
        const std::string candidate = dir + "/" + tool;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

bool haveTool(const std::string &tool, const std::string &debianPackage) {
    if (!toolPath(tool).empty()) {
        return true;
    }
    ADD_FAILURE() << "'" << tool << "' is not installed: apt-get install " << debianPackage
                  << " (scripts/setup installs it)";
    return false;
}

std::string randomBytes(size_t len, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string data(len, '\0');
    for (auto &ch : data) {
        ch = char(rng());
    }
    return data;
}

CommandResult runOnData(const std::string &command, const std::string &data) {
    TempDir dir;
    std::string path = dir.file("input");
    writeFile(path, data);
    return run(command + " " + path);
}

std::string hex(const void *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    auto *d = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool runAsChild(const char *env, int (*child)(const std::string &what)) {
    if (const char *what = std::getenv(env)) {
        int rc = child(what);
        std::fflush(stdout);
        ::_exit(rc);
    }
    return false;
}

std::string selfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::map<std::string, std::string> keyValues(const std::string &output) {
    std::map<std::string, std::string> kv;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return kv;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

FdCapture::FdCapture(int fd) : m_dir("zvcapture"), m_fd(fd), m_path(m_dir.file("out")) {
    fflush(nullptr);
    m_saved = ::dup(fd);
    int f = ::open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(f, fd);
    ::close(f);
}

FdCapture::~FdCapture() {
    finish();
}

std::string FdCapture::finish() {
    if (m_saved >= 0) {
        fflush(nullptr);
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
    }
    return readFile(m_path);
}

namespace {

std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

void removeNamespace(const std::string &name) {
    run("ip netns del " + quote(name) + " >/dev/null 2>&1");
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name, ec);
}

} // namespace

bool isRoot() {
    return ::geteuid() == 0;
}

uint64_t residentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

bool enterNetns(const std::string &name) {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

NetNamespace::NetNamespace(const std::string &prefix) {
    if (::geteuid() != 0) {
        ADD_FAILURE() << "network namespace tests need root";
        return;
    }
    if (!haveTool("ip", "iproute2")) {
        return;
    }
    // Names are <prefix>-<pid>-<n>: clear those of processes that are gone.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix + "-", 0) != 0) {
            continue;
        }
        long pid = std::strtol(name.c_str() + prefix.size() + 1, nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            removeNamespace(name);
        }
    }
    static std::atomic<int> counter{0};
    m_name = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    auto r = run("ip netns add " + quote(m_name) + " 2>&1");
    if (r.status != 0) {
        ADD_FAILURE() << "ip netns add " << m_name << " failed: " << r.output;
        return;
    }
    m_ok = true;
}

NetNamespace::~NetNamespace() {
    if (!m_name.empty()) {
        removeNamespace(m_name);
    }
}

bool NetNamespace::ip(const std::string &args) {
    auto r = run("ip -n " + quote(m_name) + " " + args + " 2>&1");
    if (r.status != 0) {
        ADD_FAILURE() << "ip -n " << m_name << " " << args << " failed: " << r.output;
        return false;
    }
    return true;
}

CommandResult NetNamespace::exec(const std::string &command) {
    return run("ip netns exec " + quote(m_name) + " sh -c " + quote(command));
}

void NetNamespace::setEtcFile(const std::string &file, const std::string &content) {
    std::error_code ec;
    std::filesystem::create_directories("/etc/netns/" + m_name, ec);
    writeFile(etcPath(file), content);
}

std::string NetNamespace::etcPath(const std::string &file) const {
    return "/etc/netns/" + m_name + "/" + file;
}

} // namespace testsupport
