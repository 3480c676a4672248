/*
 * Exercises ZVAgentServiceMgr and readInitSettings. Logging and the deployment settings belong to
 * the whole process, so their tests start this binary again with kChildEnv set to a scenario and a
 * folder; runChild picks the scenario, which prints key=value lines for the parent to compare. The
 * tests of agent starts and statistics callbacks run in the test process itself. Their callbacks
 * leave what they saw in globals, which the tests read after sending a link report.
 */
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Util/SpdLogStream.h"
#include "agentservice/ZVAgentServiceMgr.h"
#include "interface/Config.h"
#include "statistics/StatisticsManager.h"

using ZVN::ZVAgentServiceMgr;

namespace {

constexpr const char *kChildEnv = "ZV_AGENT_MGR_CHILD";

// Secrets of the deployment and of the agent that no log line may hold.
const char *const kAccountIdKey = "00112233445566778899AABBCCDDEEFF";
const char *const kPeerKey = "PeerKey#16bytes!";
const char *const kStunHost = "stun.deploy-secret.example";
const char *const kRelayDomain = "relay.deploy-secret.example";
const char *const kToken = "TOKEN-SECRET-4711";
const char *const kNasKey = "RSA-SECRET-0815";

// The cloud server on the loopback, so an agent's requests stay on the machine.
std::string initText(const std::string &logDir, const std::string &extra) {
    // extra holds bare JSON members without outer commas or braces, such as "logLev":0; the comma
    // before it is added here when it is not empty. Both arguments go in unescaped, so a backslash
    // must already be doubled for JSON.
    return "{\"logPath\":\"" + logDir +
           "\",\"cloudServer\":{\"serverHost\":\"127.0.0.1:8443\",\"serverPort\":8443}" +
           (extra.empty() ? "" : "," + extra) + "}";
}

std::string deploymentKeys() {
    return std::string("\"accountIdKey\":\"") + kAccountIdKey + "\",\"peerKey\":\"" + kPeerKey +
           "\",\"defaultStunHost\":\"" + kStunHost + "\",\"relayTunnelDomain\":\"" + kRelayDomain + "\"";
}

// Waits until a record has reached a log file of the folder.
bool waitForLogText(const std::string &dir, const std::string &text) {
    return testsupport::waitFor([&] {
        // The folder is listed anew on each attempt, since the log file may not exist yet when the
        // waiting begins.
        for (const auto &name : testsupport::listing(dir)) {
            if (testsupport::readFile(dir + "/" + name).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

// An initialisation at trace level and an agent start with its token,
// written to the log folder given.
int childLogs(const std::string &dir) {
    auto mgr = std::make_shared<ZVAgentServiceMgr>();
    const std::string text = initText("file://" + dir, "\"logLev\":0,\"sslDir\":\"file://" + dir +
                                                           "\\\\ssl\\\\x\"," + deploymentKeys());
    const int result = mgr->init(text.c_str());
    const int id = mgr->startAgent(std::string("{\"address\":\"192.168.7.7:80\",\"nasToken\":\"") + kToken +
                                   "\",\"nasPublicRsa\":\"" + kNasKey + "\"}");
    // The values with "2" appended still contain kToken and kNasKey, so the parent's substring
    // search covers this call as well as the start.
    mgr->setLoginToken(id, std::string(kToken) + "2", std::string(kNasKey) + "2");
    mgr->stopAgent(id);
    mgr->release();
    // Logged after the manager calls, release included, so its arrival in a file tells that
    // logging still works and that the parent has something to read.
    ErrorL << "child-done";
    const bool flushed = waitForLogText(dir, "child-done");
    auto &config = p2sp::Config::Instance();
    std::cout << "result=" << result << "\nid=" << id << "\nflushed=" << flushed
              << "\nlogDir=" << config.logDir() << "\nkeyPath=" << config.keyPath()
              << "\ncertPath=" << config.certPath() << "\n";
    return 0;
}

// The deployment settings over a row of initialisations, one manager each.
int childKeys(const std::string &dir) {
    // The first text of a row becomes its output key, the second is the extra part of the init
    // text. The bad rows each break one rule: short_account has 16 hex digits instead of 32,
    // nonhex_account has 32 characters but ends in g, long_peer has 17 characters instead of 16.
    // number_peer has 16 digits but is a JSON number, so it tests the type and not the length.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"all", deploymentKeys()},
        {"absent", ""},
        {"ipv4_stun", "\"defaultStunHost\":\"192.0.2.1\""},
        {"ipv6_stun", "\"defaultStunHost\":\"2001:db8::1\""},
        {"null_key", "\"peerKey\":null"},
        {"short_account", "\"accountIdKey\":\"0011223344556677\""},
        {"nonhex_account", "\"accountIdKey\":\"0011223344556677889900112233445g\""},
        {"long_peer", "\"peerKey\":\"0123456789abcdefX\""},
        {"empty_peer", "\"peerKey\":\"\""},
        {"number_peer", "\"peerKey\":1234567890123456"},
        {"bad_stun", "\"defaultStunHost\":\"stun host\""},
        {"bad_domain", "\"relayTunnelDomain\":\"relay..example\""},
        {"domain_hyphen", "\"relayTunnelDomain\":\"-relay.example\""},
        {"array_domain", "\"relayTunnelDomain\":[\"relay.example\"]"},
    };
    for (const auto &[name, extra] : rows) {
        // A valid set first, so that a failing row shows whether it clears it.
        auto before = std::make_shared<ZVAgentServiceMgr>();
        // This manager lives until the end of the loop pass, so settings found empty below were
        // cleared by the second init and not by the destruction of the first manager.
        before->init(initText(dir, deploymentKeys()).c_str());
        auto mgr = std::make_shared<ZVAgentServiceMgr>();
        const int result = mgr->init(initText(dir, extra).c_str());
        // Read from the process-wide Config, not from the manager. Printed as result and four
        // values: a row with nothing set gives "0||||".
        auto d = p2sp::Config::Instance().deployment();
        std::cout << name << "=" << result << "|" << d.accountIdKey << "|" << d.peerKey << "|"
                  << d.defaultStunHost << "|" << d.relayTunnelDomain << "\n";
    }
    return 0;
}

// An initialisation with the log folder given and one error record; with
// "logdir_wait" the child waits until the record is in a file there.
int childLogDir(const std::string &dir, bool wait) {
    auto mgr = std::make_shared<ZVAgentServiceMgr>();
    const int result = mgr->init(initText(dir, "").c_str());
    ErrorL << "child-log-dir";
    // Without wait the search is skipped and flushed is 0, so a folder that cannot hold a log does
    // not cost the full waiting time.
    const bool flushed = wait && waitForLogText(dir, "child-log-dir");
    std::cout << "result=" << result << "\nflushed=" << flushed << "\n";
    return 0;
}

int runChild(const std::string &what) {
    // Splits at the first colon, so "logdir:/proc" gives logdir and /proc, and a folder may
    // contain colons itself. A kind that is none of the three named below runs childKeys.
    const auto colon = what.find(':');
    const std::string kind = what.substr(0, colon);
    const std::string dir = what.substr(colon + 1);
    if (kind == "logdir" || kind == "logdir_wait") {
        return childLogDir(dir, kind == "logdir_wait");
    }
    return kind == "logs" ? childLogs(dir) : childKeys(dir);
}

// Initialised before main runs, so the variable is looked at before gtest starts a test. The
// scenarios may therefore use the string constants above, which need no run-time construction, but
// should not rely on objects such as g_qos_name that are defined further down.
const bool g_child = testsupport::runAsChild(kChildEnv, runChild);

std::map<std::string, std::string> runChildScenario(const std::string &kind, const std::string &dir) {
    // The assignment in front of the command sets the variable for the child alone. Both values
    // stand in single quotes, so neither path may contain one. Standard error is dropped to keep
    // log output away from the key=value lines.
    auto result = testsupport::run(std::string(kChildEnv) + "='" + kind + ":" + dir + "' '" +
                                   testsupport::selfExe() + "' 2>/dev/null");
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(result.status, 0) << result.output;
    return testsupport::keyValues(result.output);
}

} // namespace

// The log file is named after the day and holds the version line, and no
// record holds a deployment secret, the token, the key or the init text.
TEST(ZVAgentServiceMgr, InitWritesTheLogFileWithoutSecrets) {
    testsupport::TempDir dir;
    auto kv = runChildScenario("logs", dir.path());
    EXPECT_EQ(kv["result"], "0");
    // A missing id would make std::stoi throw on an empty text; -1 turns that into an ordinary
    // failed expectation.
    EXPECT_GE(std::stoi(kv.count("id") ? kv["id"] : "-1"), 1);
    EXPECT_EQ(kv["flushed"], "1");
    EXPECT_EQ(kv["logDir"], dir.path());
    EXPECT_EQ(kv["keyPath"], dir.path() + "/ssl/x/server.key");
    EXPECT_EQ(kv["certPath"], dir.path() + "/ssl/x/server.crt");

    const std::regex name(R"(\d{4}-\d{2}-\d{2}_\d{2}\.log)");
    std::string logs;
    size_t files = 0;
    for (const auto &entry : testsupport::listing(dir.path())) {
        // sslDir lies inside the log folder in this scenario, so its entry is not held to the log
        // name pattern.
        if (entry == "ssl") {
            continue;
        }
        EXPECT_TRUE(std::regex_match(entry, name)) << entry;
        logs += testsupport::readFile(dir.path() + "/" + entry);
        ++files;
    }
    // Together with the two texts looked for below, this keeps the absence checks from passing
    // merely because nothing was logged.
    EXPECT_GE(files, 1u);
    EXPECT_NE(logs.find("Version: V2.3.6-2026080718"), std::string::npos) << logs;
    EXPECT_NE(logs.find("启动代理服务配置:"), std::string::npos);
    // The last three entries are fragments: cloudServer would appear if the init text were logged,
    // deploy-secret is part of both host names and SECRET of the token and the key, so a shortened
    // value is found too.
    for (const char *secret : {kAccountIdKey, kPeerKey, kStunHost, kRelayDomain, kToken, kNasKey,
                               "cloudServer", "deploy-secret", "SECRET"}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in\n" << logs;
    }
}

// A log folder that cannot take files, whether it cannot be made or exists
// without room for a file, is named on standard error; the initialisation
// goes on without a file log. Root may write where the permission bits say
// no, so such a folder is usable for root only.
TEST(ZVAgentServiceMgr, LogFolderThatCannotTakeFilesIsReported) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("file"), "a regular file\n");
    ASSERT_EQ(::mkdir(dir.file("readonly").c_str(), 0555), 0);
    const struct {
        const char *name;
        std::string folder;
        // Decides which scenario the child runs, how many reports are expected, whether the record
        // must reach a file, and whether the folder may contain files afterwards.
        bool usable;
    } rows[] = {
        {"under a regular file", dir.file("file") + "/logs", false},
        {"on a file system that takes no files", "/proc", false},
        {"without write permission", dir.file("readonly"), testsupport::isRoot()},
        {"writable", dir.file("writable"), true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Standard error is merged into the output here, because the report about the folder is
        // expected there.
        auto r = testsupport::run(std::string(kChildEnv) + "='" + (row.usable ? "logdir_wait:" : "logdir:") +
                                  row.folder + "' '" + testsupport::selfExe() + "' 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        auto kv = testsupport::keyValues(r.output);
        EXPECT_EQ(kv["result"], "0");
        // The line feed ends the match right after the folder name, so a report on a longer path
        // does not count. A single report is required; a repeated one fails too.
        const std::string report = "create_directories fail: " + row.folder + "\n";
        size_t reports = 0;
        for (size_t at = r.output.find(report); at != std::string::npos; at = r.output.find(report, at + 1)) {
            ++reports;
        }
        EXPECT_EQ(reports, row.usable ? 0u : 1u) << r.output;
        EXPECT_EQ(kv["flushed"], row.usable ? "1" : "0") << r.output;
        // Leaves out /proc, which has entries of its own, and the folder below the regular file,
        // which cannot exist.
        if (row.folder.rfind(dir.path(), 0) == 0 && row.folder.find("/file/") == std::string::npos) {
            // Log files only when usable, and no probe left behind.
            for (const auto &name : testsupport::listing(row.folder)) {
                EXPECT_TRUE(row.usable && name.size() > 4 && name.substr(name.size() - 4) == ".log") << name;
            }
        }
    }
    ::chmod(dir.file("readonly").c_str(), 0755);
}

// Each init replaces the whole set instead of merging into it. The child applies a full valid set
// before each row, yet ipv4_stun ends with the other three values empty.
TEST(ZVAgentServiceMgr, DeploymentSettingsAreSetByEveryInit) {
    testsupport::TempDir dir;
    auto kv = runChildScenario("keys", dir.path());
    const std::string all =
        std::string("0|") + kAccountIdKey + "|" + kPeerKey + "|" + kStunHost + "|" + kRelayDomain;
    EXPECT_EQ(kv["all"], all);
    EXPECT_EQ(kv["absent"], "0||||");
    EXPECT_EQ(kv["ipv4_stun"], "0|||192.0.2.1|");
    EXPECT_EQ(kv["ipv6_stun"], "0|||2001:db8::1|");
    EXPECT_EQ(kv["null_key"], "0||||");
    // One refused value makes init answer -1 and leaves all four settings empty, not just the
    // refused one. An empty peerKey is refused, whereas null counts as absent.
    for (const char *row : {"short_account", "nonhex_account", "long_peer", "empty_peer", "number_peer",
                            "bad_stun", "bad_domain", "domain_hyphen", "array_domain"}) {
        EXPECT_EQ(kv[row], "-1||||") << row;
    }
}

// Starts that overlap with one address make one agent.
TEST(ZVAgentServiceMgr, OverlappingStartsWithOneAddressMakeOneAgent) {
    auto mgr = std::make_shared<ZVAgentServiceMgr>();
    constexpr int kThreads = 8;
    // Each thread writes its own element and the vector is read after the joins, so no lock is
    // needed. The initial 0 is not a valid id and would fail the check for at least 1.
    std::vector<int> ids(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            // Holds each thread until all eight are running, so that the startAgent calls overlap
            // instead of following one another.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            ids[i] = mgr->startAgent(R"({"address":"10.1.2.3:8000","nasToken":"t","nasPublicRsa":"k"})");
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    std::set<int> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_GE(*distinct.begin(), 1);
    EXPECT_EQ(mgr->stopAgent(*distinct.begin()), 0);
    // The first stop has removed the agent, so its id is unknown by now.
    EXPECT_EQ(mgr->stopAgent(*distinct.begin()), -1);
    mgr->release();
    // After release no start files an agent.
    EXPECT_EQ(mgr->startAgent(R"({"address":"x","nasToken":"t","nasPublicRsa":"k"})"), -1);
}

namespace {

std::atomic<int> g_qos_first{0};
std::atomic<int> g_qos_second{0};
// Plain objects suffice because the callback runs on the thread that sends the report, which the
// test itself checks with g_qos_thread.
std::string g_qos_name;
std::thread::id g_qos_thread;

void firstQos(const char *eventId, const char *) {
    g_qos_name = eventId;
    g_qos_thread = std::this_thread::get_id();
    ++g_qos_first;
}
void secondQos(const char *, const char *) {
    ++g_qos_second;
}

// Goes through the process-wide StatisticsManager and not through a manager object, so the tests
// see whether a manager has connected itself to it.
void sendLinkReport() {
    p2sp::QosLinkStatusStatistics record("peer");
    p2sp::StatisticsManager::getInstance().sendLinkStatusInfo(record);
}

} // namespace

// Statistics reach the host only through the first registration, only while
// an agent runs, and never after release.
TEST(ZVAgentServiceMgr, StatisticsReachTheHostWhileAnAgentRuns) {
    auto mgr = std::make_shared<ZVAgentServiceMgr>();
    mgr->regQosUploadCallback(firstQos);
    mgr->regQosUploadCallback(secondQos);
    sendLinkReport();
    EXPECT_EQ(g_qos_first.load(), 0);

    const int id = mgr->startAgent(R"({"address":"statsnas","nasToken":"t","nasPublicRsa":"k"})");
    ASSERT_GE(id, 1);
    sendLinkReport();
    // Checked without waiting, since delivery happens inside sendLinkReport. A count of exactly 1
    // also shows that the report sent before the start was dropped and not kept for later.
    EXPECT_EQ(g_qos_first.load(), 1);
    EXPECT_EQ(g_qos_name, "zv_agent_link_change");
    EXPECT_EQ(g_qos_thread, std::this_thread::get_id());
    EXPECT_EQ(g_qos_second.load(), 0);

    mgr->release();
    sendLinkReport();
    EXPECT_EQ(g_qos_first.load(), 1);
    EXPECT_EQ(mgr->getAgentPort(id), -1);
}

// What the initialisation reads, before it acts on it.
TEST(ReadInitSettings, ValuesDefaultsAndFailures) {
    const std::string cloud = R"("cloudServer":{"serverHost":"h","serverPort":1})";
    // The same object serves all the calls below, so each must overwrite what the last one left:
    // badLevel is 9 after one call and has to be empty after the next.
    ZVN::InitSettings s;

    ASSERT_TRUE(ZVN::readInitSettings(("{\"logPath\":\"file:///var/log/zv\"," + cloud + "}").c_str(), s));
    EXPECT_EQ(s.logDir, "/var/log/zv");
    EXPECT_EQ(s.logLevel, 3);
    EXPECT_FALSE(s.badLevel);
    EXPECT_EQ(s.uploadPeriod, 120000);
    EXPECT_FALSE(s.logConsole);
    EXPECT_EQ(s.logMaxSize, 128);
    EXPECT_EQ(s.logMaxCount, 30);
    EXPECT_EQ(s.logMaxDelay, 7);
    EXPECT_FALSE(s.hasSslDir);
    EXPECT_TRUE(s.cloudError.empty());
    EXPECT_EQ(s.serverHost, "h");
    EXPECT_EQ(s.serverPort, 1);

    // A positive integer is taken as it is; zero, negative, fractional and quoted values fall back
    // to 120000 without making the call fail.
    const std::vector<std::pair<std::string, int>> periods = {
        {"5000", 5000}, {"1", 1}, {"0", 120000}, {"-5", 120000}, {"1.5", 120000}, {"\"5000\"", 120000}};
    for (const auto &[text, period] : periods) {
        ASSERT_TRUE(ZVN::readInitSettings(
            ("{\"logPath\":\"l\",\"uploadPeriod\":" + text + "," + cloud + "}").c_str(), s));
        EXPECT_EQ(s.uploadPeriod, period) << text;
    }

    ASSERT_TRUE(ZVN::readInitSettings(("{\"logPath\":\"l\",\"logLev\":9," + cloud + "}").c_str(), s));
    EXPECT_EQ(s.logLevel, 3);
    // A number out of range is kept in badLevel while logLevel falls back to 3. The text "1"
    // further down also gives level 3 but leaves badLevel empty.
    EXPECT_EQ(s.badLevel.value_or(0), 9);
    ASSERT_TRUE(ZVN::readInitSettings(("{\"logPath\":\"l\",\"logLev\":\"1\"," + cloud + "}").c_str(), s));
    EXPECT_EQ(s.logLevel, 3);
    EXPECT_FALSE(s.badLevel);
    ASSERT_TRUE(ZVN::readInitSettings(
        ("{\"logPath\":\"l\",\"logLev\":0,\"logConsole\":true," + cloud + "}").c_str(), s));
    EXPECT_EQ(s.logLevel, 0);
    EXPECT_TRUE(s.logConsole);

    ASSERT_TRUE(ZVN::readInitSettings(
        ("{\"logPath\":\"l\",\"sslDir\":\"file://C:\\\\zv\\\\ssl\"," + cloud + "}").c_str(), s));
    EXPECT_TRUE(s.hasSslDir);
    EXPECT_EQ(s.sslDir, "C:/zv/ssl");

    // Failures before logging, and the one after it.
    ASSERT_FALSE(ZVN::readInitSettings(nullptr, s));
    EXPECT_EQ(s.error, "jconfigJson is null");
    // Valid JSON, but not an object, which gives the same error as a text that does not parse.
    ASSERT_FALSE(ZVN::readInitSettings("[1]", s));
    EXPECT_EQ(s.error, "json param parse fail");
    ASSERT_FALSE(ZVN::readInitSettings(("{" + cloud + "}").c_str(), s));
    EXPECT_EQ(s.error, "invalid param, log path is null");
    ASSERT_TRUE(
        ZVN::readInitSettings(R"({"logPath":"l","cloudServer":{"serverHost":"h","serverPort":"1"}})", s));
    // A port given as text leaves the call successful and is told through cloudError, so the
    // caller still gets logDir and can set up logging before it acts on the error.
    EXPECT_EQ(s.cloudError, "invalid param, cloudServer is null");
    EXPECT_EQ(s.logDir, "l");
}

namespace {

std::shared_ptr<ZVAgentServiceMgr> g_reentrant_mgr;
std::atomic<int> g_reentrant_calls{0};
int g_reentrant_port = 0;

// Calls back into the manager from inside the statistics callback, release
// included.
void reentrantQos(const char *, const char *) {
    ++g_reentrant_calls;
    // This copy keeps the manager alive until the callback returns, whatever happens to the global
    // meanwhile.
    auto mgr = g_reentrant_mgr;
    // No agent has this id, so -1 is expected. The call matters more than the answer: if the
    // manager held a non-recursive lock during the callback and took it again here, the test would
    // hang.
    g_reentrant_port = mgr->getAgentPort(1000000);
    mgr->onNetworkChange(1);
    mgr->release();
}

} // namespace

TEST(ZVAgentServiceMgr, TheStatisticsCallbackMayReleaseTheManager) {
    g_reentrant_mgr = std::make_shared<ZVAgentServiceMgr>();
    g_reentrant_mgr->regQosUploadCallback(reentrantQos);
    ASSERT_GE(g_reentrant_mgr->startAgent(R"({"address":"reentrantnas","nasToken":"t","nasPublicRsa":"k"})"),
              1);
    sendLinkReport();
    EXPECT_EQ(g_reentrant_calls.load(), 1);
    EXPECT_EQ(g_reentrant_port, -1);
    // The release made inside the callback has taken effect, so this report no longer arrives.
    sendLinkReport();
    EXPECT_EQ(g_reentrant_calls.load(), 1);
    // Destroys the manager here instead of during static destruction at exit, when other globals
    // may already be gone.
    g_reentrant_mgr.reset();
}
