// A static file server built on the HTTP server session: GET serves the files
// under a folder (with byte ranges), everything else the session answers
// itself. Listens on 127.0.0.1 only; runs until SIGINT or SIGTERM.
//
//   http_file_server ROOT [PORT] [--single]
//
// PORT 0 (the default) lets the system pick; the port is printed on standard
// error as "listening on 127.0.0.1:PORT". --single serves on one poller thread
// instead of the whole pool. Bad arguments, a missing folder and a port in
// use end the program with one line on standard error and status 2.
#include <pthread.h>
#include <signal.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "Http/HttpResponseInvokerImp.h"
#include "Http/HttpSession.h"
#include "Http/Parser.h"
#include "Network/TcpServer.h"
#include "Poller/EventPollerPool.h"
#include "Util/NoticeCenter.h"
#include "Util/SpdLogStream.h"

namespace {

// A URL path that stays inside the folder: no "..", backslash or NUL.
bool safePath(const std::string &path) {
    if (path.empty() || path[0] != '/' || path.find('\\') != std::string::npos ||
        path.find('\0') != std::string::npos) {
        return false;
    }
    size_t pos = 0;
    while ((pos = path.find("..", pos)) != std::string::npos) {
        bool starts = pos == 0 || path[pos - 1] == '/';
        bool ends = pos + 2 == path.size() || path[pos + 2] == '/';
        if (starts && ends) {
            return false;
        }
        pos += 2;
    }
    return true;
}

const char *kUsage = "usage: %s ROOT [PORT] [--single]\n"
                     "  Serves the files under the folder ROOT over HTTP on 127.0.0.1.\n"
                     "  PORT    0 to 65535; 0 (the default) lets the system pick one\n"
                     "  --single  serve on one poller thread instead of the whole pool\n"
                     "  The port is printed on standard error as \"listening on 127.0.0.1:PORT\".\n";

[[noreturn]] void usageError(const char *prog, const std::string &what) {
    std::fprintf(stderr, "%s: %s (try --help)\n", prog, what.c_str());
    std::exit(2);
}

// A decimal port, 0 to 65535, nothing else.
bool parsePort(const char *text, uint16_t &port) {
    if (!*text || std::strlen(text) > 5) {
        return false;
    }
    unsigned long value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const char *prog = argc > 0 ? argv[0] : "http_file_server";
    std::string root;
    uint16_t port = 0;
    bool havePort = false;
    bool single = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::printf(kUsage, prog);
            return 0;
        }
        if (std::strcmp(arg, "--single") == 0) {
            single = true;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            usageError(prog, std::string("unknown option: ") + arg);
        } else if (root.empty()) {
            root = arg;
        } else if (!havePort) {
            if (!parsePort(arg, port)) {
                usageError(prog, std::string("bad port: ") + arg + " (0 to 65535)");
            }
            havePort = true;
        } else {
            usageError(prog, std::string("unexpected argument: ") + arg);
        }
    }
    if (root.empty()) {
        std::fprintf(stderr, kUsage, prog);
        return 2;
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: not a folder: %s\n", prog, root.c_str());
        return 2;
    }
    // Blocked before any thread starts, so that every thread inherits the
    // mask and sigwait below takes the signal.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Every request is announced with warning lines; keep only errors.
    toolkit::getDefaultLogger()->set_level(spdlog::level::err);

    static int s_tag;
    toolkit::NoticeCenter::Instance().addListener(
        &s_tag, toolkit::kBroadcastHttpRequest,
        [root](const p2sp::Parser &req, const p2sp::HttpResponseInvokerImp &invoker, bool &consumed,
               toolkit::SockInfo &) {
            consumed = true;
            if (req.method() != "GET" || !safePath(req.url())) {
                invoker(404, p2sp::StrCaseMap(), p2sp::HttpBody::Ptr());
                return;
            }
            std::string path = root + req.url();
            if (path.back() == '/') {
                path += "index.html";
            }
            try {
                invoker.responseFile(req.getHeader(), p2sp::StrCaseMap(), path);
            } catch (const std::exception &ex) {
                ErrorL << "answer failed: " << ex.what();
                invoker(500, p2sp::StrCaseMap(), p2sp::HttpBody::Ptr());
            }
        });

    auto server = std::make_shared<toolkit::TcpServer>(
        single ? toolkit::EventPollerPool::Instance().getPoller(false) : nullptr);
    try {
        server->start<p2sp::HttpSession>(port, "127.0.0.1");
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%u: %s\n", prog, static_cast<unsigned>(port),
                     ex.what());
        // The server and the pool threads are left alone: exit at once.
        std::_Exit(2);
    }
    std::fprintf(stderr, "listening on 127.0.0.1:%u\n", static_cast<unsigned>(server->getPort()));

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.reset();
    return 0;
}
