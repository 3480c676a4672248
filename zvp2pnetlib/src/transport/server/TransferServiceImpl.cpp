/*
 * Keeps the process-wide list of QUIC links to punched peers and points each of them at a proxy
 * port on the configured host. Settings and callbacks are stored first; start then builds the P2P
 * logic on its poller and arms a repeating timer. A punched peer enters through acceptHolePunch,
 * which lists the link before initialising it. Each timer pass takes closed links off the list,
 * reports their traffic through the P2P logic and destroys them a little later on their own
 * pollers. Links come and go on different threads, so the list is touched only under its lock.
 */
#include "transport/server/TransferServiceImpl.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <json/json.h>

#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"
#include "Util/writeAll.h"

namespace ZVN {

TransferServiceImpl *TransferServiceImpl::Instance() {
    // Never destroyed: no static destructor may run while pollers still work.
    static auto *instance = new TransferServiceImpl();
    return instance;
}

// The timer task captures a bare this, so it is cancelled before the members it uses go away. The
// logic is released before the manager that created it.
TransferServiceImpl::~TransferServiceImpl() {
    if (m_update_task) {
        m_update_task->cancel();
    }
    m_logic.reset();
    if (m_manager) {
        m_manager->destroy();
    }
    std::lock_guard<std::mutex> lock(m_link_mtx);
    m_links.clear();
}

bool TransferServiceImpl::init(const p2sp::P2PLogicConfig &config) {
    toolkit::EventPollerPool::enableCpuAffinity(true);
    // start hands this config to the manager, and reportLink reads version, build and remote id
    // from it, so it has to be set before start.
    m_config = config;
    return true;
}

void TransferServiceImpl::setAuthKeyCB(const std::function<bool(const std::string &)> &callback) {
    m_auth_key_cb = callback;
}

// A zero leaves that port alone, and the flags record an explicit choice for start. After
// setProxyPort(8080, 0), a start with both ports 0 uses 8080 for HTTP and the default 9443 for
// HTTPS.
void TransferServiceImpl::setProxyPort(uint16_t httpPort, uint16_t httpsPort) {
    if (httpPort) {
        m_http_port = httpPort;
        m_http_port_set = true;
        PrintW("P2P set http proxy port %u", static_cast<unsigned>(httpPort));
    }
    if (httpsPort) {
        m_https_port = httpsPort;
        m_https_port_set = true;
        PrintW("P2P set https proxy port %u", static_cast<unsigned>(httpsPort));
    }
}

bool TransferServiceImpl::start(std::string proxyHost, uint16_t httpPort, uint16_t httpsPort,
                                std::string keyFile, std::string certFile,
                                TransferP2PLogicManagerMaker makeManager) {
    m_proxy_host = proxyHost.empty() ? "127.0.0.1" : std::move(proxyHost);
    m_key_file = std::move(keyFile);
    m_cert_file = std::move(certFile);
    // A port of 0 keeps one given to setProxyPort before, else the default.
    if (httpPort) {
        m_http_port = httpPort;
    } else if (!m_http_port_set) {
        m_http_port = kDefaultHttpPort;
        PrintW("P2P set default http proxy port %u", static_cast<unsigned>(m_http_port));
    }
    if (httpsPort) {
        m_https_port = httpsPort;
    } else if (!m_https_port_set) {
        m_https_port = kDefaultHttpsPort;
        PrintW("P2P set default https proxy port %u", static_cast<unsigned>(m_https_port));
    }

    m_poller = toolkit::EventPollerPool::Instance().getSecondExclusivePoller();
    if (m_update_task) {
        m_update_task->cancel();
    }
    // The task's return value is its next delay, so update keeps the timer running by returning
    // the period. The earlier task is cancelled first, otherwise a second start would leave two
    // timers working on the same list.
    m_update_task = m_poller->doDelayTask(m_update_ms, [this]() -> uint64_t { return update(); });

    bool ok = false;
    // Runs on the service's poller and waits for the end: the captured references stay valid, and
    // ok is final when start returns.
    m_poller->sync([&]() {
        // A second start replaces the first one's logic.
        m_logic.reset();
        if (m_manager) {
            m_manager->destroy();
            m_manager.reset();
        }
        // With an empty maker, or one that returns null, no logic is created and start returns
        // false.
        if (makeManager) {
            m_manager = makeManager(m_poller);
        }
        if (m_manager) {
            m_manager->init();
            m_logic = m_manager->create(m_config, [](const p2sp::P2PLogicEvent &event) {
                PrintI("P2P event:%d %s", event.type, event.message.c_str());
            });
        }
        if (!m_logic) {
            PrintE("P2PLogicManager::create failed!");
            return;
        }
        ok = true;
    });
    return ok;
}

bool TransferServiceImpl::acceptHolePunch(std::shared_ptr<ZVTransportServer> server, std::string host,
                                          uint16_t port) {
    if (!server) {
        return false;
    }
    // The peer's signalling names the target: only the service's own proxy
    // ports on its own host are taken, anything else could reach any local
    // port.
    std::string address = m_proxy_host;
    uint16_t proxyPort = m_http_port;
    if (!host.empty() && port != 0) {
        if (host == m_proxy_host && (port == m_http_port || port == m_https_port)) {
            proxyPort = port;
        } else {
            PrintW("Quic tcp proxy addr %s:%hu refused, using %s:%hu", host.c_str(), port, address.c_str(),
                   proxyPort);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_link_mtx);
        // Listed before init runs, so a link whose init fails is still owned here. It never
        // authenticates, so isClosed turns true at the latest at the authentication deadline and
        // update removes it.
        m_links.push_back(server);
    }
    PrintI("Quic tcp proxy addr:%s:%hu", address.c_str(), proxyPort);
    server->setAuthKeyCB(m_auth_key_cb);
    // The options must be in place before init, which reads them while it builds the engine.
    server->setEngineOptions(m_engine_options);
    return server->init(address, proxyPort, m_key_file, m_cert_file);
}

uint64_t TransferServiceImpl::update() {
    std::list<std::shared_ptr<ZVTransportServer>> done;
    size_t active = 0;
    {
        std::lock_guard<std::mutex> lock(m_link_mtx);
        for (auto it = m_links.begin(); it != m_links.end();) {
            if ((*it)->isClosed()) {
                // This copy keeps the link alive once it is erased from the list, for the report
                // and the delayed destroy.
                done.push_back(*it);
                it = m_links.erase(it);
            } else {
                ++it;
            }
        }
        active = m_links.size();
    }
    // Reported outside the lock: the P2P logic may hand in a new link meanwhile.
    for (auto &link : done) {
        reportLink(link);
        // destroy works without locks on the link's bridges and engine, so it has to run on the
        // link's own poller. The capture holds the link until then, and returning 0 makes the task
        // run once.
        link->getQuicPoller()->doDelayTask(kDestroyDelayMs, [link]() -> uint64_t {
            PrintI("Connection destroy ...");
            link->destroy();
            return 0;
        });
    }
    PrintI("Quic connection active links: %d", static_cast<int>(active));
    return m_update_ms;
}

void TransferServiceImpl::reportLink(const std::shared_ptr<ZVTransportServer> &link) {
    std::string sessionId;
    ZVQuicConnectionStats stats;
    link->getLocalConnStats(sessionId, stats);
    // Both directions must have carried bytes: 5000 sent and 0 received gives no report.
    if (stats.total_send_bytes == 0 || stats.total_recv_bytes == 0) {
        return;
    }
    ReportData data;
    data.deviceType = "nas";
    data.platform = "linux";
    data.sdkVersion = m_config.sdk_version;
    data.reportTime = static_cast<int32_t>(time(nullptr));
    data.build = m_config.build;
    Json::Value event(Json::objectValue);
    event["zv_agent_id"] = sessionId;
    event["zv_agent_pid"] = m_config.remote_id;
    event["zv_agent_ptype"] = 2;
    event["zv_agent_link_duration"] = Json::UInt64(stats.duration);
    event["zv_agent_link_nas_rec_bw"] = Json::UInt64(stats.total_recv_bytes);
    event["zv_agent_link_nas_send_bw"] = Json::UInt64(stats.total_send_bytes);
    // The app's figures are the NAS's mirrored. With 3000 bytes sent and 500 received here, the
    // app is reported as having received 3000 and sent 500.
    event["zv_agent_link_app_rec_bw"] = Json::UInt64(stats.total_send_bytes);
    event["zv_agent_link_app_send_bw"] = Json::UInt64(stats.total_recv_bytes);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // Serialised before event is moved into the report, because the log line below still needs the
    // text.
    std::string text = Json::writeString(writer, event);
    data.events.emplace_back("zv_agent_link", std::move(event));
    // The timer keeps running after a failed start, so there may be no logic to report to.
    if (m_logic) {
        m_logic->report(data);
    }
    PrintW("Report data: %s %s", "zv_agent_link", text.c_str());
}

size_t TransferServiceImpl::linkCount() {
    std::lock_guard<std::mutex> lock(m_link_mtx);
    return m_links.size();
}

void TransferServiceImpl::writeFile(const std::string &path, const std::string &text) {
    // O_EXCL: no check-then-write race, and no symbolic link is followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // An existing file counts as success and its content is not compared, so the caller cannot
        // tell whether its own text is on disk.
        if (errno == EEXIST) {
            return;
        }
        throw std::runtime_error("Failed to open file: " + path);
    }
    if (!toolkit::writeAll(fd, text)) {
        ::close(fd);
        // A cut key or certificate must not pass for a whole one later.
        ::unlink(path.c_str());
        throw std::runtime_error("Failed to write file: " + path);
    }
    ::close(fd);
}

bool TransferServiceImpl::equalConstantTime(const std::string &a, const std::string &b) {
    // Every byte of the longer text is looked at, whatever matched before.
    size_t n = a.size() > b.size() ? a.size() : b.size();
    // Unequal lengths start the result at 1, because the padding below could hide them: "ab" and
    // "ab" plus a zero byte match at every position. volatile keeps the compiler from cutting the
    // loop short.
    volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = diff | static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::function<bool(const std::string &)> TransferServiceImpl::keyCheck(std::string key) {
    return [key = std::move(key)](const std::string &given) {
        // An empty key accepts nothing, not even an empty answer.
        return !key.empty() && equalConstantTime(key, given);
    };
}

} // namespace ZVN
