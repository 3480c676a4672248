// The NAS side's QUIC transfer service: one per process, started by a host
// on the NAS. It runs a P2P logic of side "nas", keeps one ZVTransportServer
// per punched peer, and every 15 s reports and drops the links that are
// closed or never authenticated.
//
// Threading rule: start, the update and the P2P logic run on the pool's
// second exclusive poller; each link runs on its socket's poller. The link
// list is guarded by the link lock; the rest is set before start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "Poller/EventPoller.h"
#include "api/ReportData.h"
#include "p2p/P2PRecords.h"
#include "transport/server/TransferP2PLogic.h"
#include "transport/server/ZVTransportServer.h"

namespace ZVN {

class TransferServiceImpl {
public:
    static constexpr uint64_t kUpdateMs = 15000;
    static constexpr uint64_t kDestroyDelayMs = 1000;
    static constexpr uint16_t kDefaultHttpPort = 9999;
    static constexpr uint16_t kDefaultHttpsPort = 9443;

    // Any thread: the one service, made on first use and never destroyed.
    static TransferServiceImpl *Instance();
    ~TransferServiceImpl();
    TransferServiceImpl(const TransferServiceImpl &) = delete;
    TransferServiceImpl &operator=(const TransferServiceImpl &) = delete;

    // Before start.
    bool init(const p2sp::P2PLogicConfig &config);
    void setAuthKeyCB(const std::function<bool(const std::string &)> &callback);
    void setProxyPort(uint16_t httpPort, uint16_t httpsPort);
    // Engine settings of the links (tests shorten time-outs) and the update
    // period; before start.
    void setEngineOptions(const ZVQuic::ZVQuicEngineOptions &options) { m_engine_options = options; }
    void setUpdateIntervalMs(uint64_t ms) { m_update_ms = ms; }

    // Any thread. False when no P2P logic could be made (the timer and the
    // manager stay). makeManager makes the P2P logic manager on the
    // service's poller. A port of 0 keeps the one of setProxyPort, else
    // takes the default.
    bool start(std::string proxyHost, uint16_t httpPort, uint16_t httpsPort, std::string keyFile,
               std::string certFile, TransferP2PLogicManagerMaker makeManager = {});
    bool acceptHolePunch(std::shared_ptr<ZVTransportServer> server, std::string host, uint16_t port);

    // One update pass (the timer's work); returns the period.
    uint64_t update();

    // Writes text to a new file with mode 0600; an existing file is left as
    // it is. Throws std::runtime_error when the file cannot be made.
    static void writeFile(const std::string &path, const std::string &text);
    // A key callback that accepts exactly `key`, comparing in constant time.
    static std::function<bool(const std::string &)> keyCheck(std::string key);
    // Compares without an early exit: the time does not tell how much matched.
    static bool equalConstantTime(const std::string &a, const std::string &b);

    // Any thread.
    size_t linkCount();
    std::shared_ptr<toolkit::EventPoller> getPoller() const { return m_poller; }
    const std::string &getProxyHost() const { return m_proxy_host; }
    uint16_t getHttpPort() const { return m_http_port; }
    uint16_t getHttpsPort() const { return m_https_port; }

private:
    TransferServiceImpl() = default;
    void reportLink(const std::shared_ptr<ZVTransportServer> &link);

    std::string m_key_file;
    std::string m_cert_file;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    toolkit::EventPoller::DelayTask::Ptr m_update_task;
    p2sp::P2PLogicConfig m_config;
    std::shared_ptr<TransferP2PLogicManager> m_manager;
    std::shared_ptr<TransferP2PLogic> m_logic;
    std::function<bool(const std::string &)> m_auth_key_cb;
    std::string m_proxy_host = "127.0.0.1";
    uint16_t m_http_port = kDefaultHttpPort;
    uint16_t m_https_port = kDefaultHttpsPort;
    bool m_http_port_set = false;
    bool m_https_port_set = false;
    std::mutex m_link_mtx;
    std::list<std::shared_ptr<ZVTransportServer>> m_links;
    ZVQuic::ZVQuicEngineOptions m_engine_options;
    std::atomic<uint64_t> m_update_ms{kUpdateMs};
};

} // namespace ZVN
