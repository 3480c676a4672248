// A static file server built on the HTTP server session: GET serves the files
// under a folder (with byte ranges), everything else the session answers
// itself. Runs until SIGINT or SIGTERM.
//
//   http_file_server ROOT [PORT] [--single]
//
// PORT 0 (the default) lets the system pick; the port is printed on standard
// error as "listening on 127.0.0.1:PORT". --single serves on one poller thread
// instead of the whole pool.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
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

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [PORT] [--single]\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    uint16_t port = 0;
    bool single = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--single") == 0) {
            single = true;
        } else {
            port = static_cast<uint16_t>(std::stoi(argv[i]));
        }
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
    server->start<p2sp::HttpSession>(port, "127.0.0.1");
    std::fprintf(stderr, "listening on 127.0.0.1:%u\n", static_cast<unsigned>(server->getPort()));

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.reset();
    return 0;
}
