// A test double of the agent SDK: the eleven C functions the agent host
// calls, with the real library's answers before initialisation and after
// release, and behaviour set by keys of the parameters it is given:
//
//   sdk_init text:   "testInitResult" (int, default 0) its result;
//                    "testPrintStdout" (text) written to descriptor 1;
//                    "testQosThreads" (up to 8), "testQosEvents" (per thread)
//                    and "testAgentEvents" (up to 20000 each): events sent
//                    from threads of their own
//                    (qos from several, agent events from one) once the
//                    first sdk_get_link_type after initialisation arrives;
//                    "testBadEvery": every n-th event text is not a JSON object.
//   sdk_start_agent: "testStartResult" (int) its result, else 1.
//   per-agent calls: answer the agent id they are given.
//
// Like the real library, a failed sdk_init leaves the instance in place and a
// later sdk_init answers 0 without reading its text ("read": false).
// Every call is appended as one JSON line to the file that the environment
// variable ZV_TESTSDK_RECORD names (when set).
#include "zvagentsdk.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

struct Config {
    int qosThreads = 0;
    int qosEvents = 0;
    int agentEvents = 0;
    int badEvery = 0;
};

struct State {
    std::mutex mutex;
    bool manager = false; // like the real library, kept after a failed init
    bool initialised = false;
    Config config;
    sdk_qos_upload_callback qos = nullptr;
    sdk_agent_event_callback agent = nullptr;
    bool eventsStarted = false;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

State &state() {
    static State *s = new State;
    return *s;
}

void record(const Json::Value &entry) {
    const char *path = std::getenv("ZV_TESTSDK_RECORD");
    if (!path || !*path) {
        return;
    }
    Json::FastWriter writer;
    std::string line = writer.write(entry);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

Json::Value call(const char *name) {
    Json::Value entry(Json::objectValue);
    entry["call"] = name;
    return entry;
}

int intKey(const Json::Value &root, const char *key, int fallback, int limit) {
    if (!root.isObject() || !root[key].isInt()) {
        return fallback;
    }
    return std::clamp(root[key].asInt(), 0, limit);
}

const char *const kNotObjects[] = {"not json", "[1,2,3]", "\"text\"", "", "{\"open\":", "42"};

std::string eventText(int seq, int producer, int badEvery, const char *extra) {
    if (badEvery > 0 && seq % badEvery == badEvery - 1) {
        return kNotObjects[seq % (sizeof(kNotObjects) / sizeof(kNotObjects[0]))];
    }
    return "{\"seq\":" + std::to_string(seq) + ",\"producer\":" + std::to_string(producer) + extra + "}";
}

void startEvents_l(State &s) {
    s.eventsStarted = true;
    const Config c = s.config;
    for (int t = 0; t < c.qosThreads; ++t) {
        s.threads.emplace_back([&s, c, t, cb = s.qos] {
            for (int i = 0; i < c.qosEvents && !s.stop.load() && cb; ++i) {
                std::string text = eventText(i, t, c.badEvery, ",\"kind\":\"qos\"");
                cb("zv_agent_link_change", text.c_str());
            }
        });
    }
    if (c.agentEvents > 0) {
        s.threads.emplace_back([&s, c, cb = s.agent] {
            for (int i = 0; i < c.agentEvents && !s.stop.load() && cb; ++i) {
                std::string text = eventText(i, 100, c.badEvery, ",\"msg\":\"链路\"");
                cb(1, i, text.c_str());
            }
        });
    }
}

// Agent-id calls: -1 before initialisation, else the id itself.
int agentCall(const char *name, int agentId, int before = -1) {
    Json::Value entry = call(name);
    entry["agentId"] = agentId;
    record(entry);
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().manager ? agentId : before;
}

} // namespace

extern "C" {

int sdk_init(const char *configJson) {
    State &s = state();
    Json::Value entry = call("sdk_init");
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.manager) {
        entry["read"] = false;
        lock.unlock();
        record(entry);
        return 0;
    }
    entry["read"] = true;
    entry["text"] = configJson ? configJson : "";
    record(entry);
    s.manager = true;
    Json::Value root;
    Json::Reader reader;
    if (!configJson || !reader.parse(configJson, root) || !root.isObject()) {
        return -1;
    }
    if (root["testPrintStdout"].isString()) {
        std::string text = root["testPrintStdout"].asString();
        [[maybe_unused]] ssize_t n = ::write(1, text.data(), text.size());
    }
    s.config.qosThreads = intKey(root, "testQosThreads", 0, 8);
    s.config.qosEvents = intKey(root, "testQosEvents", 0, 20000);
    s.config.agentEvents = intKey(root, "testAgentEvents", 0, 20000);
    s.config.badEvery = intKey(root, "testBadEvery", 0, 1000000);
    int result = root["testInitResult"].isInt() ? root["testInitResult"].asInt() : 0;
    s.initialised = result == 0;
    return result;
}

int sdk_release(void) {
    State &s = state();
    record(call("sdk_release"));
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stop.store(true);
        threads.swap(s.threads);
    }
    for (auto &t : threads) {
        t.join();
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stop.store(false);
    s.manager = false;
    s.initialised = false;
    s.eventsStarted = false;
    s.config = Config{};
    s.qos = nullptr;
    return 0;
}

void sdk_version(char *buffer, int size) {
    record(call("sdk_version"));
    static const char kVersion[] = "V2.3.6-test";
    if (!buffer || size <= 0) {
        return;
    }
    size_t n = std::min(static_cast<size_t>(size) - 1, sizeof(kVersion) - 1);
    std::memcpy(buffer, kVersion, n);
    buffer[n] = '\0';
}

int sdk_start_agent(const char *agentJson) {
    State &s = state();
    Json::Value entry = call("sdk_start_agent");
    entry["text"] = agentJson ? agentJson : "";
    record(entry);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.manager || !agentJson) {
        return -1;
    }
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(agentJson, root) || !root.isObject()) {
        return -1;
    }
    return root["testStartResult"].isInt() ? root["testStartResult"].asInt() : 1;
}

int sdk_stop_agent(int agentId) {
    return agentCall("sdk_stop_agent", agentId);
}

int sdk_set_token(int agentId, const char *token, const char *publicRsa) {
    Json::Value entry = call("sdk_set_token");
    entry["agentId"] = agentId;
    entry["token"] = token ? token : "";
    entry["publicRsa"] = publicRsa ? publicRsa : "";
    record(entry);
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().manager && token && publicRsa ? agentId : -1;
}

int sdk_get_link_type(int agentId) {
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.initialised && !s.eventsStarted && s.agent) {
            startEvents_l(s);
        }
    }
    return agentCall("sdk_get_link_type", agentId, 0);
}

int sdk_get_agent_port(int agentId) {
    return agentCall("sdk_get_agent_port", agentId);
}

void sdk_on_network_change(int networkType) {
    Json::Value entry = call("sdk_on_network_change");
    entry["status"] = networkType;
    record(entry);
}

void sdk_register_agent_event_callback(sdk_agent_event_callback cb) {
    record(call("sdk_register_agent_event_callback"));
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().manager) {
        state().agent = cb;
    }
}

void sdk_register_qos_upload_callback(sdk_qos_upload_callback cb) {
    record(call("sdk_register_qos_upload_callback"));
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().manager && !state().qos) {
        state().qos = cb;
    }
}

} // extern "C"
