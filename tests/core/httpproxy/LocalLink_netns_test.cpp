// The local link across a LAN made of two network namespaces: the NAS's
// nginx on a veth address, a LAN agent in the other namespace. An nftables
// drop rule on the NAS withdraws link 1 (one event -2 for the failing streak,
// requests refused at once, a download in flight closed rather than
// corrupted); removing the rule brings link 1 back.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "LogCapture.h"
#include "NginxServer.h"
#include "ProxyRig.h"
#include "TestSupport.h"

using namespace proxytest;
using testsupport::run;

namespace {

constexpr const char *kAppIp = "198.18.0.1";
constexpr const char *kNasIp = "198.18.0.2";
constexpr const char *kEnv = "ZV_LOCAL_LINK_CHILD";
constexpr size_t kBlock = 1000003; // a prime: a shifted byte shows
constexpr size_t kBigSize = size_t(1) << 30;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// In the agent's namespace. what: "<nas namespace> <nginx port> <folder>".
int runChild(const std::string &what) {
    std::istringstream in(what);
    std::string nasNs, dir;
    int port = 0;
    in >> nasNs >> port >> dir;
    testsupport::LogCapture logs;
    Events events;
    auto count = [&](int code, const std::string &json) {
        int n = 0;
        for (auto &e : events.all()) {
            n += (e.code == code && (json.empty() || e.json == json)) ? 1 : 0;
        }
        return n;
    };
    const std::string lan = "http://" + std::string(kNasIp) + ":" + std::to_string(port);
    Rig rig(localConfig(kNasIp, port), ZVLINK_NONE);
    auto event6 = [&](int type) {
        return "{\"host\":\"" + (type ? lan : std::string("http://")) +
               "\",\"port\":" + std::to_string(rig.port) + ",\"type\":" + std::to_string(type) + "}\n";
    };
    std::printf("first=%d\n", testsupport::waitFor([&] { return count(6, event6(1)) == 1; }) ? 1 : 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(rig.port);

    // A download held at 32 MB/s, so that it is in flight when the LAN drops.
    auto download = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"curl", "-s", "--max-time", "60", "--limit-rate", "32M", "-o",
                                 dir + "/got.bin", "-w", "%{http_code}", proxy + "/big.bin"},
        dir + "/download.log");
    testsupport::waitFor([&] {
        std::error_code ec;
        return std::filesystem::file_size(dir + "/got.bin", ec) > 0 && !ec;
    });

    const int64_t dropped = nowMs();
    run("ip netns exec " + nasNs +
        " nft -f - <<'EOF'\ntable inet zvdrop { chain in { type filter hook input priority 0; "
        "tcp dport " +
        std::to_string(port) + " drop; }; }\nEOF");
    bool withdrawn = testsupport::waitFor([&] { return count(6, event6(0)) == 1; }, std::chrono::seconds(15));
    std::printf("withdrawn=%d\nwithdraw_ms=%lld\n", withdrawn ? 1 : 0,
                static_cast<long long>(nowMs() - dropped));
    // Requests while no link is left are refused at once.
    const int64_t asked = nowMs();
    auto refused = run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + proxy + "/small.txt").output;
    std::printf("refused=%s\nrefuse_ms=%lld\n", refused.c_str(), static_cast<long long>(nowMs() - asked));
    // The download in flight ends with the link (the session's link watch).
    bool ended = testsupport::waitFor([&] { return !download->running(); }, std::chrono::seconds(15));
    std::printf("download_ended=%d\n", ended ? 1 : 0);
    download.reset();
    auto got = run("stat -c %s " + dir + "/got.bin").output;
    auto same =
        run("cmp -n $(stat -c %s " + dir + "/got.bin) " + dir + "/got.bin " + dir + "/big.bin && echo same");
    std::printf("got_bytes=%s\nprefix=%s\n", got.substr(0, got.find('\n')).c_str(),
                same.output.find("same") != std::string::npos ? "same" : "differs");
    // At least a second failed try in the same streak: still one event -2.
    testsupport::waitFor([&] { return logs.count("warning", "local heartbeat failed") >= 2; },
                         std::chrono::seconds(15));
    std::printf("tries=%zu\nminus2=%d\n", logs.count("warning", "local heartbeat failed"), count(-2, ""));

    const int64_t restored = nowMs();
    run("ip netns exec " + nasNs + " nft delete table inet zvdrop");
    bool back = testsupport::waitFor([&] { return count(6, event6(1)) == 2; }, std::chrono::seconds(15));
    std::printf("back=%d\nback_ms=%lld\n", back ? 1 : 0, static_cast<long long>(nowMs() - restored));
    auto served = run("curl -s --max-time 10 " + proxy + "/small.txt").output;
    std::printf("served=%s\n", served == "small file body\n" ? "ok" : served.c_str());
    return 0;
}

const bool g_child = testsupport::runAsChild(kEnv, runChild);

} // namespace

TEST(LocalLinkNetns, DropRuleWithdrawsAndRestoresTheLocalLink) {
    ZV_NEEDS_ROOT();
    ASSERT_TRUE(testsupport::haveTool("nft", "nftables"));
    ASSERT_TRUE(testsupport::haveTool("curl", "curl"));
    ASSERT_TRUE(testsupport::NginxServer::available());
    testsupport::NetNamespace app("zvll"), nas("zvll");
    ASSERT_TRUE(app.ok() && nas.ok());
    ASSERT_TRUE(app.ip("link add lan0 type veth peer name lan0 netns " + nas.name()));
    ASSERT_TRUE(app.ip("addr add " + std::string(kAppIp) + "/24 dev lan0"));
    ASSERT_TRUE(nas.ip("addr add " + std::string(kNasIp) + "/24 dev lan0"));
    for (auto *ns : {&app, &nas}) {
        ASSERT_TRUE(ns->ip("link set lo up"));
        ASSERT_TRUE(ns->ip("link set lan0 up"));
    }

    testsupport::TempDir dir("zvlocallink");
    testsupport::NginxServer::Options options;
    options.address = kNasIp;
    options.netns = nas.name();
    options.serverExtra = "    location = /zenvik/v1/verify/heartbeat { default_type application/json; "
                          "return 200 '{\"code\":200,\"msg\":\"ok\"}'; }\n";
    testsupport::NginxServer nginx(options);
    nginx.addFile("small.txt", "small file body\n");
    // 1 GiB of a repeated block of prime length.
    auto made =
        run("head -c " + std::to_string(kBlock) + " /dev/urandom > " + dir.file("block") +
            " && for i in $(seq " + std::to_string(kBigSize / kBlock + 1) + "); do cat " + dir.file("block") +
            "; done | head -c " + std::to_string(kBigSize) + " > " + dir.file("big.bin") + " && ln -s " +
            dir.file("big.bin") + " " + nginx.root() + "/big.bin && echo made");
    ASSERT_NE(made.output.find("made"), std::string::npos);

    auto r = app.exec(std::string(kEnv) + "='" + nas.name() + " " + std::to_string(nginx.port()) + " " +
                      dir.path() + "' " + testsupport::selfExe());
    ASSERT_EQ(r.status, 0) << r.output;
    auto kv = testsupport::keyValues(r.output);
    std::cout << r.output;
    EXPECT_EQ(kv["first"], "1");
    EXPECT_EQ(kv["withdrawn"], "1");
    EXPECT_EQ(kv["refused"], "502");
    EXPECT_LT(std::stoll(kv["refuse_ms"]), 2000);
    EXPECT_EQ(kv["download_ended"], "1");
    EXPECT_LT(std::stoull(kv["got_bytes"]), kBigSize) << "the download ended with a closed connection";
    EXPECT_EQ(kv["prefix"], "same");
    EXPECT_GE(std::stoi(kv["tries"]), 2);
    EXPECT_EQ(kv["minus2"], "1");
    EXPECT_EQ(kv["back"], "1");
    EXPECT_EQ(kv["served"], "ok");
}
