// Shared helpers for tests: free ports, temporary folders, waiting for an
// event with a deadline, and running external tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
int freePort(bool udp = false);

// A fresh folder under the system's temporary folder, removed with its tree
// when the object ends.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "zvtest");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Polls pred until it is true or the deadline passes; returns its last value.
bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds step = std::chrono::milliseconds(5));

struct CommandResult {
    int status = -1;    // exit status, or -1 when it could not run
    std::string output; // standard output
};

// Runs a shell command and captures its standard output. The shell looks
// tools up as toolPath does.
CommandResult run(const std::string &command);

// The absolute path of an executable tool: looked up on PATH, then in
// /usr/sbin and /sbin, where Debian puts servers (nginx, stund, gtlsserver)
// that a user's PATH does not name. Empty when it is nowhere.
std::string toolPath(const std::string &tool);

// Fails the current test with an install hint when a tool is absent.
// Returns true when toolPath finds it.
bool haveTool(const std::string &tool, const std::string &debianPackage);

// len bytes from a generator seeded with seed (repeatable test inputs).
std::string randomBytes(size_t len, uint32_t seed);

// Writes data to a file in a fresh temporary folder and runs "command FILE".
CommandResult runOnData(const std::string &command, const std::string &data);

// Lower-case hexadecimal of bytes (digests).
std::string hex(const void *data, size_t len);
inline std::string hex(const std::string &bytes) {
    return hex(bytes.data(), bytes.size());
}

// The entry names of a folder, sorted.
std::vector<std::string> listing(const std::string &dir);

// When the environment variable env is set, this process was started again as
// a child (for example inside a namespace): runs child(value), flushes standard
// output and exits with its result before any test runs. Use from a static
// initialiser: `const bool g_child = testsupport::runAsChild("ENV", runChild);`.
bool runAsChild(const char *env, int (*child)(const std::string &what));

// Path of the running test program (to run it again, e.g. inside a namespace).
std::string selfExe();

// "key=value" lines of a child's output as a map.
std::map<std::string, std::string> keyValues(const std::string &output);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);

// Captures what the process writes to one descriptor (1 or 2) from
// construction until finish() (or the end of the object).
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;
    // Restores the descriptor and returns what was written to it.
    std::string finish();

private:
    TempDir m_dir;
    int m_fd;
    int m_saved = -1;
    std::string m_path;
};

// A host name that fails to resolve without any query leaving the machine:
// its first label is longer than DNS allows, so the resolver refuses it
// before sending.
inline const std::string kUnresolvableHost = std::string(70, 'a') + ".invalid";

// True when the process runs as root (network namespaces, nftables).
bool isRoot();

// Resident memory of this process in bytes (VmRSS), 0 when unknown.
uint64_t residentBytes();

// The calling thread's new sockets belong to the named network namespace
// (/run/netns/<name>; setns on this thread only).
bool enterNetns(const std::string &name);

// First thing in a SetUp or test that needs root: without it the test is
// skipped with the reason "needs root" (CI runs as root and runs it).
#define ZV_NEEDS_ROOT()                                                                                      \
    if (::testsupport::isRoot()) {                                                                           \
    } else                                                                                                   \
        GTEST_SKIP() << "needs root"

// A network namespace of one test: made with "ip netns add", deleted with its
// interfaces and its /etc/netns files when the object ends. Namespaces of the
// same prefix left behind by test processes that died are removed first.
// Needs root and iproute2; fails the test with a hint otherwise.
class NetNamespace {
public:
    explicit NetNamespace(const std::string &prefix = "zvt");
    ~NetNamespace();
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    bool ok() const { return m_ok; }
    const std::string &name() const { return m_name; }
    // Runs "ip -n <name> <args>"; fails the test with ip's output when it fails.
    bool ip(const std::string &args);
    // Runs a shell command inside the namespace (ip netns exec), capturing its
    // standard output.
    CommandResult exec(const std::string &command);
    // The file that processes started by exec see as /etc/<file> (hosts,
    // resolv.conf). Set it before the first exec that should see it; later
    // writes to etcPath(file) show through in place.
    void setEtcFile(const std::string &file, const std::string &content);
    std::string etcPath(const std::string &file) const;

private:
    std::string m_name;
    bool m_ok = false;
};

} // namespace testsupport
