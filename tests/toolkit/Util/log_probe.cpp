// Runs one log set-up scenario in a process of its own, since the set-up is
// process-wide and one-way. Writes nothing to standard output; reports on
// standard error as "probe: ..." and exits 0 on success.
//
//   log_probe lines DIR            named threads, file and console log
//   log_probe levels DIR LEVEL     one record per level at a configured level
//   log_probe twice DIR DIR2       repeated set-up calls change nothing
//   log_probe badfolder DIR        a folder that cannot be made
//   log_probe burst DIR            100 000 records while the worker is stuck
//   log_probe exited DIR           a named thread logs and exits before its
//                                  records are written
//   log_probe exit DIR             records just before a normal exit
//   log_probe midnight DIR         run under faketime just before midnight
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/spdlog.h>

#include "Util/SpdLogStream.h"
#include "Util/Spdlogger.h"
#include "Util/util.h"

using namespace toolkit;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "probe: FAILED: %s\n", why.c_str());
    std::fflush(stderr);
    _exit(2);
}

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Flushes the default logger until the file holds text, or fails after 20 s.
void waitForText(const std::string &path, const std::string &text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readAll(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("'" + text + "' never reached " + path);
        }
        if (auto logger = getDefaultLogger()) {
            logger->flush();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string todayFile(const std::string &dir, int index = 0) {
    char name[32];
    std::snprintf(name, sizeof(name), "_%02d.log", index);
    return dir + "/" + getTimeStr("%Y-%m-%d") + name;
}

// Drains the queue and stops the worker, so every record has been written.
int finish() {
    spdlog::shutdown();
    return 0;
}

int lines(const std::string &dir) {
    if (!Spdlogger::Instance().enabledFileLog(0, dir, "", 1, 30, 7) ||
        !Spdlogger::Instance().enabledConsoleLog(0)) {
        fail("set-up returned false");
    }
    const std::vector<std::string> names{"log-writer-thread-with-a-long-name", "中文线程", ""};
    std::mutex mutex;
    std::condition_variable cv;
    int logged = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (auto &name : names) {
        threads.emplace_back([&, name] {
            if (!name.empty()) {
                setThreadName(name.c_str());
            }
            unsigned long tid = static_cast<unsigned long>(gettid());
            for (int k = 0; k < 50; ++k) {
                PrintI("rec tid=%lu name=%s k=%d line=%d", tid, name, k, __LINE__);
                InfoL << "stream tid=" << tid << " name=" << name << " k=" << k << " line=" << __LINE__;
            }
            // Stay alive until the records are written: the name is looked up
            // by thread id when the worker formats the line.
            std::unique_lock<std::mutex> lock(mutex);
            ++logged;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return logged == static_cast<int>(names.size()); });
    }
    DebugL << "debug is never written";
    TraceL << "trace is never written";
    PrintE("last line=%d", __LINE__);
    waitForText(todayFile(dir), "last line=");
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        cv.notify_all();
    }
    for (auto &t : threads) {
        t.join();
    }
    return finish();
}

int levels(const std::string &dir, int level) {
    if (!Spdlogger::Instance().enabledFileLog(level, dir, "", 0, 0, 0)) {
        fail("set-up returned false");
    }
    TraceL << "lvl T";
    DebugL << "lvl D";
    InfoL << "lvl I";
    WarnL << "lvl W";
    ErrorL << "lvl E";
    // Which levels pass the logger itself, before any formatting.
    std::string gate;
    const std::pair<char, spdlog::level::level_enum> gates[] = {{'T', spdlog::level::trace},
                                                                {'D', spdlog::level::debug},
                                                                {'I', spdlog::level::info},
                                                                {'W', spdlog::level::warn},
                                                                {'E', spdlog::level::err}};
    for (const auto &g : gates) {
        if (toolkit::logEnabled(g.second)) {
            gate += g.first;
        }
    }
    ErrorL << "gate " << gate;
    ErrorL << "end";
    waitForText(todayFile(dir), "end");
    return finish();
}

int twice(const std::string &dir, const std::string &dir2) {
    auto &s = Spdlogger::Instance();
    bool ok = s.enabledFileLog(3, dir, "", 128, 30, 7) && s.enabledConsoleLog(3) &&
              s.enabledFileLog(0, dir2, "", 128, 30, 7) && s.enabledConsoleLog(0);
    if (!ok) {
        fail("a set-up call returned false");
    }
    InfoL << "info after";
    WarnL << "warn end";
    waitForText(todayFile(dir), "warn end");
    return finish();
}

int badfolder(const std::string &dir) {
    bool ok = true;
    try {
        ok = Spdlogger::Instance().enabledFileLog(0, dir, "", 128, 30, 7);
    } catch (const std::exception &ex) {
        fail(std::string("set-up threw: ") + ex.what());
    }
    if (ok) {
        fail("set-up of an impossible folder returned true");
    }
    // Nothing was set up, so a retry is not reported as done.
    if (Spdlogger::Instance().enabledFileLog(0, dir, "", 128, 30, 7)) {
        fail("a retry of the impossible folder returned true");
    }
    WarnL << "still logging";
    if (!Spdlogger::Instance().enabledConsoleLog(0)) {
        fail("console set-up returned false");
    }
    WarnL << "console after failure";
    return finish();
}

int burst(const std::string &dir) {
    std::string fifo = todayFile(dir);
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        fail("mkfifo " + fifo + ": " + std::strerror(errno));
    }
    // The start-up record makes the worker open the FIFO, which blocks until
    // a reader comes: the worker is stuck for the whole burst.
    if (!Spdlogger::Instance().enabledFileLog(2, dir, "", 128, 30, 7)) {
        fail("set-up returned false");
    }
    for (int i = 0; i < 100000; ++i) {
        PrintW("burst %d", i);
    }
    std::fprintf(stderr, "probe: burst returned, overruns %zu\n", spdlog::thread_pool()->overrun_counter());
    ErrorL << "burst end";

    int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) {
        fail("open fifo for reading");
    }
    // overrun_oldest keeps the newest records: the last one must arrive.
    std::string seen;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find("burst end\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0 || std::chrono::steady_clock::now() > deadline) {
            fail("the last records never arrived");
        }
        seen.append(buf, static_cast<size_t>(n));
        if (seen.size() > (1u << 20)) {
            seen.erase(0, seen.size() - 4096);
        }
    }
    if (seen.find("burst 99999\r\n") == std::string::npos) {
        fail("the newest burst record was dropped");
    }
    std::fprintf(stderr, "probe: newest records arrived\n");
    std::fflush(stderr);
    // The worker writes into the FIFO: end without waiting for it.
    _exit(0);
}

int exited(const std::string &dir) {
    std::string fifo = todayFile(dir);
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        fail("mkfifo " + fifo + ": " + std::strerror(errno));
    }
    // The worker blocks opening the FIFO (start-up record) until the thread
    // below has logged and exited.
    if (!Spdlogger::Instance().enabledFileLog(2, dir, "", 128, 30, 7)) {
        fail("set-up returned false");
    }
    unsigned long tid = 0;
    std::thread([&tid] {
        setThreadName("short-lived logger");
        tid = static_cast<unsigned long>(gettid());
        for (int k = 0; k < 3; ++k) {
            PrintI("exited printf k=%d", k);
            InfoL << "exited stream k=" << k;
        }
    }).join();
    ErrorL << "exited end";

    int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) {
        fail("open fifo for reading");
    }
    std::string seen;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find("exited end\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0 || std::chrono::steady_clock::now() > deadline) {
            fail("the records never arrived: " + seen);
        }
        seen.append(buf, static_cast<size_t>(n));
    }
    std::string want = "[" + std::to_string(tid) + "-short-lived logger]";
    int named = 0;
    for (size_t pos = 0; (pos = seen.find(want, pos)) != std::string::npos; pos += want.size()) {
        ++named;
    }
    if (named != 6) {
        fail("want 6 records with " + want + ", got " + std::to_string(named) + ":\n" + seen);
    }
    std::fprintf(stderr, "probe: names of the exited thread kept\n");
    std::fflush(stderr);
    _exit(0);
}

int atExit(const std::string &dir) {
    if (!Spdlogger::Instance().enabledFileLog(2, dir, "", 128, 30, 7)) {
        fail("set-up returned false");
    }
    for (int i = 0; i < 100; ++i) {
        WarnL << "before exit " << i;
    }
    // A normal exit, no flush: the exit handler must push the lines out.
    return 0;
}

// Records logged after the asynchronous worker is gone (process exit, where
// other threads still log) go straight to the sinks.
int afterWorker(const std::string &dir) {
    if (!Spdlogger::Instance().enabledFileLog(2, dir, "", 128, 30, 7)) {
        fail("set-up returned false");
    }
    WarnL << "before the worker ends";
    spdlog::shutdown();
    WarnL << "after the worker ended";
    return 0;
}

int midnight(const std::string &dir) {
    std::string day1 = getTimeStr("%Y-%m-%d");
    if (!Spdlogger::Instance().enabledFileLog(3, dir, "", 128, 30, 7)) {
        fail("set-up returned false");
    }
    WarnL << "before midnight";
    waitForText(dir + "/" + day1 + "_00.log", "before midnight");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (getTimeStr("%Y-%m-%d") == day1) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("the day never changed: is this run under faketime?");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    WarnL << "after midnight";
    waitForText(todayFile(dir), "after midnight");
    return finish();
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    std::string dir = argc > 2 ? argv[2] : "";
    if (mode == "lines" && argc == 3) {
        return lines(dir);
    }
    if (mode == "levels" && argc == 4) {
        return levels(dir, std::atoi(argv[3]));
    }
    if (mode == "twice" && argc == 4) {
        return twice(dir, argv[3]);
    }
    if (mode == "badfolder" && argc == 3) {
        return badfolder(dir);
    }
    if (mode == "burst" && argc == 3) {
        return burst(dir);
    }
    if (mode == "exited" && argc == 3) {
        return exited(dir);
    }
    if (mode == "exit" && argc == 3) {
        return atExit(dir);
    }
    if (mode == "afterworker" && argc == 3) {
        return afterWorker(dir);
    }
    if (mode == "midnight" && argc == 3) {
        return midnight(dir);
    }
    std::fprintf(stderr,
                 "usage: log_probe lines|levels|twice|badfolder|burst|exit|afterworker|midnight DIR [ARG]\n");
    return 64;
}
