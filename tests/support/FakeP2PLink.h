// A P2P link without QUIC: a connection that records what the forward
// manager asks of it, answers the P2P heartbeat as the test says, and whose
// requests can be served by a plain forwarding client to the NAS's HTTP port.
#pragma once

#include <atomic>
#include <chrono>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "Network/Socket.h"
#include "api/P2PHeartRequester.h"
#include "crypto/AESCoder.h"
#include "crypto/Base64Coder.h"
#include "httpproxy/HttpForwardMgr.h"
#include "httpproxy/HttpProxyClientImp.h"
#include "interface/Config.h"
#include "link/ZVUDPConnection.h"

namespace proxytest {

class FakeQuicConnection : public ZVN::ZVUDPConnection, public ZVN::P2PHeartConnection {
public:
    FakeQuicConnection() : ZVN::ZVUDPConnection(toolkit::Socket::createSocket()) {}

    bool init(std::weak_ptr<ZVN::ZVUDPConnectionNotify> n) override {
        std::lock_guard<std::mutex> lock(mutex);
        notify = n;
        return initOk;
    }
    bool connect(std::string key) override {
        std::lock_guard<std::mutex> lock(mutex);
        authKey = key;
        return connectOk;
    }
    bool isLive() override { return live; }
    bool close() override {
        live = false;
        return true;
    }
    void createStream(std::weak_ptr<ZVN::ZVStreamNotify>) override {}
    void destroyStream(std::shared_ptr<ZVN::ZVUDPStream>) override {}
    bool getConnStats(ZVN::ZVConnectionStats &s) override {
        s = stats;
        return true;
    }
    std::shared_ptr<ZVN::P2PHeartRequester>
    createRequester(const toolkit::EventPoller::Ptr &poller) override {
        return std::make_shared<Requester>(this, poller);
    }
    void onRecv(const toolkit::Buffer::Ptr &) override {}
    void onError(const toolkit::SockException &) override {}
    void onManager() override {}

    // Answers each heartbeat on the requester's poller, later.
    class Requester : public ZVN::P2PHeartRequester {
    public:
        Requester(FakeQuicConnection *con, toolkit::EventPoller::Ptr poller) : m_con(con), m_poller(poller) {}
        void setMethod(std::string) override {}
        void addHeader(std::string, std::string, bool) override {}
        void startRequester(const std::string &, const Result &callback, float timeoutSeconds) override {
            {
                std::lock_guard<std::mutex> lock(m_con->mutex);
                m_con->heartTimeout = timeoutSeconds;
                m_con->heartTimes.push_back(std::chrono::steady_clock::now());
            }
            ++m_con->hearts;
            const bool ok = m_con->heartOk;
            m_poller->async(
                [callback, ok] {
                    p2sp::Parser reply;
                    reply.setContent("{\"code\":200,\"msg\":\"ok\"}");
                    callback(ok ? toolkit::SockException()
                                : toolkit::SockException(toolkit::Err_timeout, "heartbeat timed out"),
                             reply);
                },
                false);
        }

    private:
        FakeQuicConnection *m_con;
        toolkit::EventPoller::Ptr m_poller;
    };

    std::mutex mutex;
    std::weak_ptr<ZVN::ZVUDPConnectionNotify> notify;
    std::string authKey;
    bool initOk = true;
    bool connectOk = true;
    std::atomic<bool> live{true};
    std::atomic<bool> heartOk{true};
    std::atomic<int> hearts{0};
    float heartTimeout = 0;
    std::vector<std::chrono::steady_clock::time_point> heartTimes;
    ZVN::ZVConnectionStats stats;
};

// The link information's authKey for a plain key: AES-128-ECB under the
// peer-key setting, then Base64.
inline std::string sealAuthKey(const std::string &key) {
    auto deployment = p2sp::Config::Instance().deployment();
    if (deployment.peerKey.size() < 16) {
        deployment.peerKey = "zv-test-peer-key";
        p2sp::Config::Instance().setDeployment(deployment);
    }
    return ZVN::Base64Coder::encode(ZVN::AESCoder::EcbEncrypt(key, p2sp::Config::Instance().peerKey()));
}

// Serves requests over the P2P link with a plain client to the P2P host (the
// NAS's HTTP port), counted as link 4.
inline ZVN::HttpForwardMgr::P2PClientMaker plainP2PClients() {
    return [](const std::weak_ptr<ZVN::ZVUDPConnection> &, const std::string &tag, const std::string &host,
              const std::weak_ptr<ZVN::ZVLinkStatisticsInterface> &stats,
              const std::weak_ptr<ZVN::HttpProxyContext> &context, const toolkit::EventPoller::Ptr &poller) {
        return std::make_shared<ZVN::HttpProxyClientImp>(ZVLINK_P2P, tag, host, false, stats, context,
                                                         poller);
    };
}

} // namespace proxytest
