/*
 * Reads the initialisation JSON, sets up logging and the shared configuration, and runs agents
 * that are kept in a table by id. init must come before the statistics callback is registered for
 * its upload period to count, as the period is read once at that moment. Calls for one agent look
 * it up and work on a shared pointer after m_mutex is released; notices to all agents walk a copy
 * of the table. Host callbacks are wrapped before they are handed on, and m_released, once set by
 * release, turns away new agents and registrations.
 */
#include "agentservice/ZVAgentServiceMgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include <json/json.h>

#include "Poller/EventPollerPool.h"
#include "Util/Logger.h"
#include "Util/SpdLogStream.h"
#include "Util/Spdlogger.h"
#include "httpproxy/HttpProxyEventMgr.h"
#include "interface/AgentConfig.h"
#include "interface/Config.h"
#include "interface/JsonUtil.h"
#include "pgp2p/PgTunnelSession.h"
#include "statistics/StatisticsManager.h"
#include "util/Utils.h"

namespace ZVN {

const char *const kSdkVersion = "V2.3.6-2026080718";

namespace {

constexpr int kDefaultUploadPeriod = 120000;
// A missing key, a text such as "30" or a number beyond 32 bits gives the fallback, so asInt is
// not reached with a value it cannot convert.
int intOr(const Json::Value &value, int fallback) {
    return value.isInt() ? value.asInt() : fallback;
}

bool isHexKey(const std::string &text) {
    if (text.size() != 32) {
        return false;
    }
    // Read as unsigned char because isxdigit is undefined for the negative values that bytes from
    // 128 up give where char is signed.
    for (unsigned char c : text) {
        if (!std::isxdigit(c)) {
            return false;
        }
    }
    return true;
}

// Labels of letters, digits and inner hyphens, 1 to 63 characters each,
// joined by dots; 253 characters at most.
bool isDnsName(const std::string &text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    size_t begin = 0;
    // The bound is inclusive so that a trailing dot is caught: for "a." the second pass starts at
    // 2, the size of the text, and finds an empty label. For "a" begin moves to 2, past the size
    // 1, and the loop ends.
    while (begin <= text.size()) {
        auto end = text.find('.', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const size_t len = end - begin;
        // The empty label is tested first; with len 0 the reads of text[begin] and text[end - 1]
        // could fall outside the label or the text.
        if (len == 0 || len > 63 || text[begin] == '-' || text[end - 1] == '-') {
            return false;
        }
        for (size_t i = begin; i < end; ++i) {
            unsigned char c = text[i];
            if (!std::isalnum(c) && c != '-') {
                return false;
            }
        }
        begin = end + 1;
    }
    return true;
}

// One optional deployment setting: absent (or null) leaves it empty; any
// other value must be a text of the setting's form.
bool readDeploymentKey(const Json::Value &root, const char *key, bool (*valid)(const std::string &),
                       std::string &out) {
    const Json::Value &value = root[key];
    if (value.isNull()) {
        out.clear();
        return true;
    }
    // On failure out keeps its old content; the caller has to discard what it collected.
    if (!value.isString() || !valid(value.asString())) {
        return false;
    }
    out = value.asString();
    return true;
}

// Counts bytes, not characters, and accepts any content of that length.
bool isPeerKey(const std::string &text) {
    return text.size() == 16;
}

// Colons fail the name test, so an IPv6 address passes only through its own check.
bool isStunHost(const std::string &text) {
    return isValidIPv4(text) || isValidIPv6(text) || isDnsName(text);
}

// Whether a file can be made in an existing folder. The permission bits do
// not tell: root passes them, while a read-only or special file system still
// refuses. A probe file of this process is made and removed at once.
bool canCreateFileIn(const std::string &folder) {
    // Gives each attempt in this process its own number, so threads probing one folder at the same
    // time do not meet on a name; the process id keeps other processes apart.
    static std::atomic<unsigned> s_probe{0};
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') {
        prefix += '/';
    }
    prefix += ".zvagent-probe-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string probe = prefix + std::to_string(s_probe.fetch_add(1));
        // O_EXCL makes open fail on an existing file, so the unlink below removes only a file made
        // here.
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return true;
        }
        // Only a name already taken, such as a leftover of an earlier process with the same id, is
        // worth another number. Any other error would come back on the next attempt.
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The log folder made if missing and able to take files. One that cannot be
// written is reported as one that cannot be made: either way no file log.
bool usableLogFolder(const std::string &folder) {
    if (!ensureDirectoryExists(folder, true)) {
        return false;
    }
    if (!canCreateFileIn(folder)) {
        ErrorL << "create_directories fail: " << folder;
        return false;
    }
    return true;
}

} // namespace

bool ensureDirectoryExists(const std::string &path, bool create) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return true;
    }
    if (!create) {
        return false;
    }
    ec.clear();
    std::filesystem::create_directories(path, ec);
    // The folder is looked at again instead of trusting the return value of create_directories,
    // which is also false when the folder has appeared in the meantime.
    if (ec || !std::filesystem::is_directory(path, ec)) {
        ErrorL << "create_directories fail: " << path;
        return false;
    }
    return true;
}

// By now no weak pointer to the manager can be locked, so a statistics delivery that arrives
// during this release is dropped before it reaches the host.
ZVAgentServiceMgr::~ZVAgentServiceMgr() {
    release();
}

// Splits failures by when they can be reported. Anything wrong up to the log path returns false; a
// bad cloud server or deployment key returns true with cloudError set, so that init can open the
// logs first and write the reason there.
bool readInitSettings(const char *json, InitSettings &settings) {
    settings = InitSettings();
    if (!json) {
        settings.error = "jconfigJson is null";
        return false;
    }
    Json::Value root;
    if (!parseJsonText(json, root) || !root.isObject()) {
        settings.error = "json param parse fail";
        return false;
    }

    const int period = intOr(root["uploadPeriod"], kDefaultUploadPeriod);
    // Zero and negative periods become the default, which also keeps the later cast to unsigned
    // from turning -5 into a huge period.
    settings.uploadPeriod = period < 1 ? kDefaultUploadPeriod : period;

    if (root["logLev"].isInt()) {
        const int level = root["logLev"].asInt();
        // A level of 7 is remembered in badLevel while logLevel keeps its default of 3, so a wrong
        // level does not stop the initialisation.
        if (level < 0 || level > 4) {
            settings.badLevel = level;
        } else {
            settings.logLevel = level;
        }
    }

    if (!root["logPath"].isString()) {
        settings.error = "invalid param, log path is null";
        return false;
    }
    settings.logDir = stripFileUri(root["logPath"].asString());
    settings.logConsole = root["logConsole"].isBool() && root["logConsole"].asBool();
    settings.logMaxSize = intOr(root["logMaxSize"], 128);
    settings.logMaxCount = intOr(root["logMaxCount"], 30);
    settings.logMaxDelay = intOr(root["logMaxDelay"], 7);

    if (root["sslDir"].isString()) {
        settings.hasSslDir = true;
        settings.sslDir = stripFileUri(root["sslDir"].asString());
        for (auto &c : settings.sslDir) {
            if (c == '\\') {
                c = '/';
            }
        }
    }

    const Json::Value &cloud = root["cloudServer"];
    if (!cloud.isObject() || !cloud["serverHost"].isString() || !cloud["serverPort"].isInt()) {
        settings.cloudError = "invalid param, cloudServer is null";
        // The deployment keys are not read in this case, so settings.deployment stays empty.
        return true;
    }
    settings.serverHost = cloud["serverHost"].asString();
    settings.serverPort = cloud["serverPort"].asInt();

    struct Key {
        const char *name;
        bool (*valid)(const std::string &);
        std::string p2sp::Config::DeploymentSettings::*field;
    };
    // Pairs each JSON key with its check and the field it fills. A new setting needs one more row
    // here and a matching string field in DeploymentSettings.
    static const Key keys[] = {
        {"accountIdKey", isHexKey, &p2sp::Config::DeploymentSettings::accountIdKey},
        {"peerKey", isPeerKey, &p2sp::Config::DeploymentSettings::peerKey},
        {"defaultStunHost", isStunHost, &p2sp::Config::DeploymentSettings::defaultStunHost},
        {"relayTunnelDomain", isDnsName, &p2sp::Config::DeploymentSettings::relayTunnelDomain},
    };
    for (const auto &key : keys) {
        if (!readDeploymentKey(root, key.name, key.valid, settings.deployment.*key.field)) {
            // All or nothing: if the third key is malformed, the two already read are dropped too,
            // so no mixed set reaches the configuration.
            settings.deployment = {};
            settings.cloudError = std::string("invalid param, ") + key.name;
            return true;
        }
    }
    return true;
}

int ZVAgentServiceMgr::init(const char *json) {
    InitSettings settings;
    if (!readInitSettings(json, settings)) {
        ErrorL << settings.error;
        return -1;
    }
    m_upload_period = settings.uploadPeriod;
    if (settings.badLevel) {
        PrintW("log level set err %d", *settings.badLevel);
    }
    const int level = settings.logLevel;
    auto &config = p2sp::Config::Instance();
    config.setLogDir(settings.logDir);

    // Without a usable folder the initialisation goes on, only without a file log.
    if (usableLogFolder(settings.logDir)) {
        std::string folder = settings.logDir;
        if (folder.empty() || (folder.back() != '/' && folder.back() != '\\')) {
            folder += '/';
        }
        toolkit::Spdlogger::Instance().enabledFileLog(level, folder, "", settings.logMaxSize,
                                                      settings.logMaxCount, settings.logMaxDelay);
    }
    if (settings.logConsole) {
        toolkit::Spdlogger::Instance().enabledConsoleLog(level, config.appName());
    }
    toolkit::Logger::Instance().setWriter(std::make_shared<toolkit::AsyncLogWriter>());
    toolkit::Logger::Instance().setLevel(level);

    if (settings.hasSslDir && ensureDirectoryExists(settings.sslDir, true)) {
        config.setTlsPaths(settings.sslDir + "/server.key", settings.sslDir + "/server.crt");
    }

    // Deployment settings: set by every initialisation that gets this far,
    // never logged.
    config.setDeployment(settings.deployment);
    // Checked only now so that the message goes to the loggers set up above. The deployment
    // settings have already been replaced at this point, while the server address and
    // m_initialised keep what an earlier init gave them.
    if (!settings.cloudError.empty()) {
        ErrorL << settings.cloudError;
        return -1;
    }
    config.setServer(settings.serverHost, settings.serverPort);

    PrintW("Version: %s", kSdkVersion);
    toolkit::EventPollerPool::enableCpuAffinity(true);
    m_initialised = true;
    return 0;
}

int ZVAgentServiceMgr::updateServerHost(std::string host, int port) {
    p2sp::Config::Instance().setServer(host, port);
    return 0;
}

// Files the new agent under its index before starting it, and takes it out again if the start
// fails. For an address already in the table the existing id comes back, and the rest of the new
// JSON has no effect.
int ZVAgentServiceMgr::startAgent(const std::string &json) {
    AgentConfig config;
    if (!AgentConfig::configParse(json, config)) {
        ErrorL << "config parse failed, illegal parameter detected.";
        return -1;
    }
    // One start at a time: the address check and the filing must not
    // interleave with another start of the same address.
    std::lock_guard<std::mutex> start(m_start_mutex);
    // Works on a copy so that getAddress is not called under m_mutex.
    for (const auto &[id, service] : copyAgents()) {
        if (service->getAddress() == config.address) {
            return id;
        }
    }
    auto service = std::make_shared<HttpProxyServiceImp>();
    service->init();
    const int index = service->getAgentIndex();
    {
        // Filed before it starts: the start posts event 0, and a host that
        // asks for the agent's port on that event must find the agent.
        // release() sets the flag before it takes the table, so a start that
        // loses that race is not filed.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_released) {
            return -1;
        }
        m_agents[index] = service;
    }
    const int id = service->startAgent(config);
    // release may run between the filing and this check. Its copy of the table then holds the
    // agent, but its stop may come before the start has finished, so the flag is read again and
    // the agent stopped here.
    if (id < 0 || id != index || m_released) {
        // Removed by index, the key it was filed under; id may be negative or differ from it.
        removeHttpProxy(index);
        if (id >= 0) {
            service->stopAgent();
        }
        return -1;
    }
    return id;
}

int ZVAgentServiceMgr::startAgentP2P(int agentId, const std::string &json) {
    // The shared pointer keeps the service alive through the call even if another thread takes the
    // agent out of the table meanwhile.
    auto service = getHttpProxy(agentId);
    return service ? service->startAgentP2P(json) : -1;
}

int ZVAgentServiceMgr::stopAgent(int agentId) {
    // Taken out in one step, so that two stops of one id stop it once.
    auto service = removeHttpProxy(agentId);
    if (!service) {
        PrintE("not found http proxy instance %d", agentId);
        return -1;
    }
    return service->stopAgent();
}

int ZVAgentServiceMgr::getAgentPort(int agentId) {
    auto service = getHttpProxy(agentId);
    return service ? service->getAgentPort() : -1;
}

int ZVAgentServiceMgr::getPgAgentPort(int agentId) {
    auto service = getHttpProxy(agentId);
    return service ? service->getPgAgentPort() : -1;
}

int ZVAgentServiceMgr::getLinkType(int agentId) {
    auto service = getHttpProxy(agentId);
    return service ? service->getLinkType() : -1;
}

int ZVAgentServiceMgr::setLoginToken(int agentId, const std::string &token, const std::string &publicRsa) {
    auto service = getHttpProxy(agentId);
    return service ? service->setLoginToken(token, publicRsa) : -1;
}

// Returns 0 with no agents as well, and does not pass on what an agent answers. An agent filed
// after the copy was taken is not told.
int ZVAgentServiceMgr::setNetworkIpaddr(const std::string &ip) {
    for (const auto &[id, service] : copyAgents()) {
        service->setNetworkIpaddr(ip);
    }
    return 0;
}

void ZVAgentServiceMgr::onNetworkChange(NETWORKTYPE type) {
    for (const auto &[id, service] : copyAgents()) {
        service->onNetworkChange(type);
    }
}

void ZVAgentServiceMgr::onStatusChange(APPSTATUSTYPE status) {
    for (const auto &[id, service] : copyAgents()) {
        service->onStatusChange(status);
    }
}

void ZVAgentServiceMgr::regAgentEventCallback(void (*callback)(int, int, const char *)) {
    AgentEventCallback forward = [callback](int agentId, int eventCode, const std::string &json) {
        if (callback) {
            callback(agentId, eventCode, json.c_str());
        }
    };
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    // release sets the flag under this same mutex, so a registration either finishes before
    // release goes on or sees the flag and leaves nothing behind.
    if (m_released) {
        return;
    }
    // Holds a wrapper even when callback is null, so release clears the event manager after any
    // accepted registration.
    m_agent_event_callback = forward;
    if (callback) {
        HttpProxyEventMgr::getInstance().regAgentEventCallback(std::move(forward));
    } else {
        HttpProxyEventMgr::getInstance().regAgentEventCallback(nullptr);
    }
}

void ZVAgentServiceMgr::regQosUploadCallback(void (*callback)(const char *, const char *)) {
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    // The first call takes the place even with a null callback, since the wrapper stored below is
    // not empty.
    if (m_qos_upload_callback || m_released) {
        return;
    }
    // The slot belongs to the manager, so a strong pointer in its function would form a cycle and
    // the manager would never be destroyed.
    std::weak_ptr<ZVAgentServiceMgr> weak = weak_from_this();
    m_qos_slot->set([weak, callback](const std::string &eventId, const std::string &json) {
        auto self = weak.lock();
        if (!self || !callback) {
            return;
        }
        {
            // Statistics are dropped while no agent is in the table. The lock ends before the host
            // is called, so the host may call back into the manager.
            std::lock_guard<std::mutex> agents(self->m_mutex);
            if (self->m_agents.empty()) {
                return;
            }
        }
        callback(eventId.c_str(), json.c_str());
    });
    // Statistics reach the host only through the slot, which release closes.
    m_qos_upload_callback = [slot = m_qos_slot](const std::string &eventId, const std::string &json) {
        slot->invoke(eventId, json);
    };
    p2sp::StatisticsManager::getInstance().init(
        [forward = m_qos_upload_callback](std::string eventId, std::string json) { forward(eventId, json); },
        static_cast<unsigned int>(m_upload_period.load()),
        toolkit::EventPollerPool::Instance().getFirstExclusivePoller());
}

void ZVAgentServiceMgr::release() {
    std::map<int, std::shared_ptr<HttpProxyServiceImp>> agents;
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        // The exchange lets one caller through; a later one, such as the destructor after an
        // explicit release, returns at once.
        if (m_released.exchange(true)) {
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied rather than moved, so that agents can still be looked up by id while they are
        // being stopped.
        agents = m_agents;
    }
    // Every tunnel is deleted before the library stops, and the library's
    // stop waits for its event thread: no event reaches a service after it.
    for (const auto &[id, service] : agents) {
        service->stopAgent();
    }
    PgTunnelSession::destroySdk();
    p2sp::StatisticsManager::getInstance().release();
    // No mutex may be held during this wait: the delivery being waited for takes m_mutex itself,
    // and the host may register a callback from inside it.
    m_qos_slot->clearAndWait();
    // Read without the mutex because no registration can change it once m_released is set.
    if (m_agent_event_callback) {
        HttpProxyEventMgr::getInstance().clearAgentEventCallback();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_agents.clear();
    }
    // The services end with the last reference, here unless a call on
    // another thread still holds one.
    agents.clear();
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    m_qos_upload_callback = nullptr;
    m_agent_event_callback = nullptr;
}

std::shared_ptr<HttpProxyServiceImp> ZVAgentServiceMgr::getHttpProxy(int agentId) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_agents.find(agentId);
        if (it != m_agents.end()) {
            return it->second;
        }
    }
    PrintE("not found http proxy instance %d", agentId);
    return nullptr;
}

std::shared_ptr<HttpProxyServiceImp> ZVAgentServiceMgr::removeHttpProxy(int agentId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_agents.find(agentId);
    if (it == m_agents.end()) {
        return nullptr;
    }
    // Moved out before the erase, which destroys the entry; the service itself then ends with the
    // caller and not under the lock.
    auto service = std::move(it->second);
    m_agents.erase(it);
    return service;
}

// The copied pointers keep each service alive for as long as the caller walks the map.
std::map<int, std::shared_ptr<HttpProxyServiceImp>> ZVAgentServiceMgr::copyAgents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_agents;
}

} // namespace ZVN
