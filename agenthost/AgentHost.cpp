#include "AgentHost.h"

#include "LineReader.h"
#include "Util/writeAll.h"
#include "zvagentsdk.h"

#include <json/reader.h>
#include <json/writer.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

// The wire format is the exact output of jsoncpp's compact writer and the
// leniency of its classic reader, both marked deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace agenthost {

namespace {

struct Host {
    std::mutex outMutex;
    std::mutex errMutex;
    int outFd = 1;
    int errFd = 2;
    std::atomic<int> sdkState{kSdkNotInitialised};
    bool exitFlag = false; // reader thread only
    std::atomic<bool> outClosed{false};
    // Readable once the output stream failed, so the reader can be stopped.
    int outClosedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stop{false};
    // True from just before the reader's read of the input until after it.
    std::atomic<bool> inRead{false};
};

// Never destroyed: SDK threads may still deliver events while the process
// ends, after static destructors would have run.
Host &host() {
    static Host *h = new Host;
    return *h;
}

constexpr int kVersionBufferSize = 64;

std::string frame(const Json::Value &message) {
    Json::FastWriter writer;
    std::string text = writer.write(message);
    text += '\n';
    return text;
}

std::string versionText() {
    char buffer[kVersionBufferSize] = {};
    sdk_version(buffer, kVersionBufferSize);
    return std::string(buffer, ::strnlen(buffer, kVersionBufferSize));
}

Json::Value reply(const char *command, int result, const char *message) {
    Json::Value r(Json::objectValue);
    r["type"] = "reply";
    r["command"] = command;
    r["result"] = result;
    r["message"] = message;
    return r;
}

Json::Value badInputReply(const std::string &message) {
    Json::Value r(Json::objectValue);
    r["type"] = "reply";
    r["result"] = -1;
    r["message"] = message;
    return r;
}

// "params" present, an object, with an integer "agentId" in the int range.
bool validAgentId(const Json::Value &params) {
    return params.isObject() && params["agentId"].isInt();
}

const char *linkTypeName(int type) {
    switch (type) {
    case 1:
        return "局域网链路";
    case 2:
        return "zvlink链路";
    case 3:
        return "DDNS链路";
    case 4:
        return "ZVP2P链路";
    case 5:
        return "穿透P2P链路";
    default:
        return "当前没有可用链路";
    }
}

// An event message around the SDK's text; false (the event is dropped)
// unless that text is a JSON object.
bool buildEvent(const char *eventType, const char *param, Json::Value &event) {
    if (!param) {
        return false;
    }
    std::string text(param);
    Json::Value parsed;
    Json::Reader reader;
    if (!reader.parse(text, parsed) || !parsed.isObject()) {
        return false;
    }
    event = Json::Value(Json::objectValue);
    event["type"] = "event";
    event["event_type"] = eventType;
    event["data"]["param"] = std::move(parsed);
    return true;
}

} // namespace

void setOutputFds(int outFd, int errFd) {
    host().outFd = outFd;
    host().errFd = errFd;
}

int sdkState() {
    return host().sdkState.load();
}

bool exitRequested() {
    return host().exitFlag;
}

bool outputClosed() {
    return host().outClosed.load();
}

bool writeErrorLine(const Json::Value &message) {
    std::string text = frame(message);
    Host &h = host();
    std::lock_guard<std::mutex> lock(h.errMutex);
    return toolkit::writeAll(h.errFd, text);
}

bool writeOutputLine(const Json::Value &message) {
    std::string text = frame(message);
    Host &h = host();
    std::lock_guard<std::mutex> lock(h.outMutex);
    if (h.outClosed.load()) {
        return false;
    }
    if (toolkit::writeAll(h.outFd, text)) {
        return true;
    }
    h.outClosed.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(h.outClosedFd, &one, sizeof(one));
    return false;
}

// Nothing may escape into the SDK's thread.
void onAgentEvent(int agentId, int eventCode, const char *param) {
    try {
        Json::Value event;
        if (buildEvent("agent", param, event)) {
            event["data"]["agentId"] = agentId;
            event["data"]["eventCode"] = eventCode;
            writeErrorLine(event);
        }
    } catch (const std::exception &) {
    }
}

void onQosUpload(const char *id, const char *param) {
    try {
        Json::Value event;
        if (buildEvent("qos", param, event)) {
            event["data"]["id"] = id ? id : "";
            writeOutputLine(event);
        }
    } catch (const std::exception &) {
    }
}

void handleSdkInit(const Json::Value &request) {
    Host &h = host();
    if (h.sdkState.load() == kSdkInitialised) {
        writeOutputLine(reply("sdk_init", -1, "SDK already initialized"));
        return;
    }
    const Json::Value &params = request["params"];
    if (!params.isObject()) {
        writeOutputLine(reply("sdk_init", -1, "SDK initialization failed"));
        return;
    }
    std::string text = params.toStyledString();
    std::erase(text, '\n');
    if (sdk_init(text.c_str()) != 0) {
        // The SDK keeps a half-made instance after a failed start and would
        // answer the next sdk_init with 0 without reading it.
        sdk_release();
        writeOutputLine(reply("sdk_init", -1, "SDK initialization failed"));
        return;
    }
    sdk_register_qos_upload_callback(onQosUpload);
    sdk_register_agent_event_callback(onAgentEvent);
    h.sdkState.store(kSdkInitialised);
    writeOutputLine(reply("sdk_init", 0, "SDK initialized successfully"));
}

void handleSdkRelease() {
    Host &h = host();
    if (h.sdkState.load() != kSdkInitialised) {
        writeOutputLine(reply("sdk_release", -1, "SDK not initialized"));
        return;
    }
    sdk_release();
    h.sdkState.store(kSdkReleased);
    writeOutputLine(reply("sdk_release", 0, "SDK released successfully"));
}

void dispatchCommand(const Json::Value &request) {
    const std::string command = request["command"].asString();
    if (command == "sdk_init") {
        handleSdkInit(request);
        return;
    }
    if (command == "sdk_release") {
        handleSdkRelease();
        return;
    }
    if (command == "sdk_exit") {
        host().exitFlag = true;
        return;
    }

    // Keys and fixed texts are string literals, handed over without copies.
    using S = Json::StaticString;
    Json::Value r(Json::objectValue);
    r[S("type")] = S("reply");
    r[S("command")] = command;
    auto set = [&r](int result, const char *message) {
        r[S("result")] = result;
        r[S("message")] = S(message);
    };
    // The two queries answer 0 "Success" or, for a negative value, -1 "Failed".
    auto setQuery = [&set](int value) { value < 0 ? set(-1, "Failed") : set(0, "Success"); };
    const Json::Value &params = request["params"];

    if (command == "sdk_start_agent") {
        if (host().sdkState.load() != kSdkInitialised) {
            set(-1, "SDK not initialized");
        } else if (!params.isObject()) {
            set(-1, "Missing or invalid param");
        } else {
            std::string text = params.toStyledString();
            int e = sdk_start_agent(text.c_str());
            if (e < 0) {
                set(-1, "Failed to start");
            } else {
                set(e, "Agent started");
            }
            r[S("agentId")] = e;
        }
    } else if (command == "sdk_stop_agent") {
        if (!validAgentId(params)) {
            set(-1, "Missing or invalid params");
        } else {
            int rc = sdk_stop_agent(params["agentId"].asInt());
            set(rc, rc == 0 ? "Agent stopped" : "Stop failed");
        }
    } else if (command == "sdk_set_token") {
        if (!validAgentId(params) || !params["token"].isString() || !params["publicRsa"].isString()) {
            set(-1, "Missing or invalid params");
        } else {
            const std::string token = params["token"].asString();
            const std::string publicRsa = params["publicRsa"].asString();
            int rc = sdk_set_token(params["agentId"].asInt(), token.c_str(), publicRsa.c_str());
            set(rc, rc == 0 ? "Token set" : "Set token failed");
        }
    } else if (command == "sdk_get_link_type") {
        if (!validAgentId(params)) {
            set(-1, "Missing or invalid params");
        } else {
            int t = sdk_get_link_type(params["agentId"].asInt());
            setQuery(t);
            r[S("linkType")] = t;
            r[S("linkTypeName")] = S(linkTypeName(t));
        }
    } else if (command == "sdk_get_agent_port") {
        if (!validAgentId(params)) {
            set(-1, "Missing or invalid params");
        } else {
            int p = sdk_get_agent_port(params["agentId"].asInt());
            setQuery(p);
            r[S("port")] = p;
        }
    } else if (command == "sdk_version") {
        set(0, "Success");
        r[S("version")] = versionText();
    } else if (command == "sdk_set_network") {
        // A "params" that is neither an object nor null makes the lookup
        // throw; the caller answers that as an exception.
        const Json::Value &status = params["status"];
        if (status.isInt()) {
            sdk_on_network_change(status.asInt());
        }
        set(0, "Success");
    } else {
        set(-1, "Unknown command");
    }
    writeOutputLine(r);
}

void handleLine(std::string_view line) {
    try {
        Json::Value root;
        // Each parse starts afresh; one reader per thread saves its set-up.
        thread_local Json::Reader reader;
        if (!reader.parse(line.data(), line.data() + line.size(), root, true) || !root.isObject() ||
            !root["type"].isString()) {
            writeOutputLine(badInputReply("JSON parse error: "));
            return;
        }
        if (root["type"].asString() != "request") {
            writeOutputLine(badInputReply("Invalid request type"));
            return;
        }
        dispatchCommand(root);
    } catch (const std::exception &e) {
        // A request the JSON library refuses to read (a "command" that is an
        // array, say) is answered; the loop goes on.
        writeOutputLine(badInputReply(std::string("Exception caught: ") + e.what()));
    }
}

void handleTooLongLine() {
    writeOutputLine(badInputReply("Request line too long"));
}

void requestStop() {
    host().stop.store(true);
}

bool readerInRead() {
    return host().inRead.load();
}

int outputClosedFd() {
    return host().outClosedFd;
}

void runStdinLoop(int inFd) {
    Host &h = host();
    try {
        Json::Value ready(Json::objectValue);
        ready["type"] = "ready";
        ready["message"] = "ZvAgent Ready";
        ready["version"] = versionText();
        writeErrorLine(ready);

        LineReader lines;
        auto going = [&h] { return !h.exitFlag && !h.outClosed.load() && !h.stop.load(); };
        auto sink = [&going](LineReader::Kind kind, std::string_view line) {
            if (kind == LineReader::Kind::TooLong) {
                handleTooLongLine();
            } else {
                handleLine(line);
            }
            return going();
        };
        static constexpr size_t kChunk = 64 * 1024;
        std::string buffer(kChunk, '\0');
        while (going()) {
            // A blocking read, interrupted by a signal when the loop is to
            // stop: the stop flag is looked at again after inRead is raised,
            // so a stop requested before the read is never missed.
            ssize_t got = -1;
            int err = EINTR;
            h.inRead.store(true);
            if (!h.stop.load()) {
                got = ::read(inFd, buffer.data(), buffer.size());
                err = errno;
                if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
                    // A descriptor inherited in non-blocking mode.
                    pollfd p{inFd, POLLIN, 0};
                    ::poll(&p, 1, -1);
                    err = EINTR;
                }
            }
            h.inRead.store(false);
            if (got < 0) {
                if (err == EINTR) {
                    continue;
                }
                break;
            }
            if (got == 0) {
                lines.finish(sink);
                break;
            }
            if (!lines.feed(buffer.data(), static_cast<size_t>(got), sink)) {
                break;
            }
        }
    } catch (const std::exception &e) {
        writeErrorLine(badInputReply(std::string("Exception caught: ") + e.what()));
    }
}

} // namespace agenthost
