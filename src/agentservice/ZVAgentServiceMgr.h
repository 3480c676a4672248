// The process-wide service manager behind the exported functions: the table
// of running agents, their ids, the host's two callbacks, and the notices
// that every agent is told about.
//
// Threading: every operation may be called from any host thread and from
// inside either host callback. m_mutex guards m_agents only; no agent
// operation and no callback runs while it is held.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "httpproxy/HttpProxyServiceImp.h"
#include "interface/CallbackSlot.h"
#include "interface/Config.h"
#include "interface/ZVLinkType.h"

namespace ZVN {

// The SDK's version text.
extern const char *const kSdkVersion;

// True when path names a folder, or when create is set and the folder (with
// its missing parents) could be made. A file-system error counts as failure.
bool ensureDirectoryExists(const std::string &path, bool create);

// What an initialisation JSON says, read without acting on it.
struct InitSettings {
    std::string error;      // a failure before logging is set up
    std::string cloudError; // a failure after it (cloud server, deployment setting)
    int uploadPeriod = 120000;
    int logLevel = 3;
    std::optional<int> badLevel; // a "logLev" outside 0..4
    std::string logDir;
    bool logConsole = false;
    int logMaxSize = 128;
    int logMaxCount = 30;
    int logMaxDelay = 7;
    bool hasSslDir = false;
    std::string sslDir; // "file://" removed, backslashes turned into "/"
    std::string serverHost;
    int serverPort = 0;
    p2sp::Config::DeploymentSettings deployment;
};

// False when the text fails before logging is set up (settings.error);
// true otherwise, with settings.cloudError set for a later failure.
bool readInitSettings(const char *json, InitSettings &settings);

class ZVAgentServiceMgr : public std::enable_shared_from_this<ZVAgentServiceMgr> {
public:
    using Ptr = std::shared_ptr<ZVAgentServiceMgr>;

    ZVAgentServiceMgr() = default;
    ~ZVAgentServiceMgr();

    ZVAgentServiceMgr(const ZVAgentServiceMgr &) = delete;
    ZVAgentServiceMgr &operator=(const ZVAgentServiceMgr &) = delete;

    // Reads the initialisation JSON: 0, or -1 with the reason logged.
    int init(const char *json);
    // True once an init has returned 0.
    bool initialised() const { return m_initialised; }

    // The agent id (>= 1) or -1. A running agent with the same address is
    // returned instead of a new one.
    int startAgent(const std::string &json);
    int startAgentP2P(int agentId, const std::string &json);
    int stopAgent(int agentId);

    int getAgentPort(int agentId);
    int getPgAgentPort(int agentId);
    int getLinkType(int agentId);
    int setLoginToken(int agentId, const std::string &token, const std::string &publicRsa);

    // Told to every agent, in ascending id order.
    int setNetworkIpaddr(const std::string &ip);
    void onNetworkChange(NETWORKTYPE type);
    void onStatusChange(APPSTATUSTYPE status);

    // Replaces the agent-event callback; null silences events.
    void regAgentEventCallback(void (*callback)(int, int, const char *));
    // Only the first registration during the manager's life counts.
    void regQosUploadCallback(void (*callback)(const char *, const char *));

    // Stops every agent, releases statistics and drops the agents. When it
    // returns, neither host callback runs any more (a delivery in progress
    // on another thread has been waited for). Idempotent; the destructor
    // calls it too.
    void release();

    // Records the cloud server's address; needs no manager. 0.
    static int updateServerHost(std::string host, int port);

private:
    std::shared_ptr<HttpProxyServiceImp> getHttpProxy(int agentId);
    // Takes the agent out of the table; null when no agent has the id.
    std::shared_ptr<HttpProxyServiceImp> removeHttpProxy(int agentId);
    std::map<int, std::shared_ptr<HttpProxyServiceImp>> copyAgents();

    using QosCallback = std::function<void(const std::string &eventId, const std::string &json)>;
    using AgentEventCallback = std::function<void(int agentId, int eventCode, const std::string &json)>;

    QosCallback m_qos_upload_callback;
    AgentEventCallback m_agent_event_callback;
    std::mutex m_mutex;
    std::map<int, std::shared_ptr<HttpProxyServiceImp>> m_agents;
    std::atomic<int> m_upload_period{120000};

    // Serialises starts, so that two starts with one address make one agent.
    std::mutex m_start_mutex;
    // Serialises the callback registrations and release.
    std::mutex m_callback_mutex;
    std::atomic<bool> m_initialised{false};
    std::atomic<bool> m_released{false};
    // The host's statistics callback as statistics deliveries reach it; shared
    // with the function handed to the statistics manager.
    std::shared_ptr<CallbackSlot<void(const std::string &, const std::string &)>> m_qos_slot =
        std::make_shared<CallbackSlot<void(const std::string &, const std::string &)>>();
};

} // namespace ZVN
