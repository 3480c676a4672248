// The gateway double (tests/peers/gateway_peer.py) for tests: one over
// HTTPS with the test CA and one over plain HTTP, started on first use, and
// a helper for its control port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "GatewayFixture.h"
#include "PythonPeer.h"
#include "TestCA.h"
#include "api/CloudJson.h"
#include "p2p/P2PRecords.h"
#include "Network/SSLInitor.h"

namespace gatewaytest {

using testsupport::PythonPeer;
using testsupport::TestCA;
using ZVN::parseCloudJson;
using ZVN::writeCloudJson;

constexpr auto kWait = std::chrono::seconds(20);

struct Gateway {
    std::unique_ptr<TestCA> ca;
    std::unique_ptr<PythonPeer> tls;
    std::unique_ptr<PythonPeer> plain;

    Gateway() {
        ca = std::make_unique<TestCA>("Gateway Test CA");
        auto cert = ca->issue("localhost", {"localhost"}, {"127.0.0.1"});
        if (!toolkit::SSL_Initor::Instance().trustCertificate(ca->caCert(), false)) {
            throw std::runtime_error("cannot trust the test CA");
        }
        std::vector<std::string> common{"--nas-key",     NasKeys::instance().privatePath,
                                        "--account-key", kAccountIdKey,
                                        "--nas-id",      "nas-0001"};
        auto withTls = common;
        withTls.insert(withTls.end(), {"--cert", cert.chain, "--key", cert.key});
        tls = std::make_unique<PythonPeer>("gateway_peer.py", withTls,
                                           "python3-cryptography python3-websockets");
        plain = std::make_unique<PythonPeer>("gateway_peer.py", common,
                                             "python3-cryptography python3-websockets");
    }
    // Started on first use (other tests of this program need no double) and
    // stopped when the program ends.
    static Gateway &get() {
        static Gateway gateway;
        return gateway;
    }
};

// One double, talked to through its control port.
struct Peer {
    PythonPeer *peer;
    bool https;

    uint16_t port() const { return static_cast<uint16_t>(peer->port("gateway")); }
    Json::Value control(const Json::Value &cmd) {
        std::string line = writeCloudJson(cmd);
        line.pop_back();
        Json::Value out;
        EXPECT_TRUE(parseCloudJson(peer->control(line), out));
        EXPECT_FALSE(out.isMember("error")) << out["error"].asString();
        return out;
    }
    Json::Value cmd(const char *name,
                    std::initializer_list<std::pair<const char *, Json::Value>> fields = {}) {
        Json::Value v(Json::objectValue);
        v["cmd"] = name;
        for (const auto &f : fields) {
            v[f.first] = f.second;
        }
        return control(v);
    }
    Json::Value requests() { return cmd("requests")["requests"]; }
    void set(const char *kind, const std::string &reply) {
        Json::Value v(Json::objectValue);
        v["cmd"] = "set";
        v["kind"] = kind;
        EXPECT_TRUE(parseCloudJson(reply, v["reply"])) << reply;
        control(v);
    }
    // The recorded requests of one kind.
    std::vector<Json::Value> of(const std::string &kind) {
        std::vector<Json::Value> out;
        for (const auto &r : requests()) {
            if (r["kind"].asString() == kind) {
                out.push_back(r);
            }
        }
        return out;
    }
    // No request was refused by the double's checks.
    void expectClean() {
        for (const auto &r : requests()) {
            EXPECT_TRUE(r["error"].isNull()) << r["endpoint"].asString() << ": " << r["error"].asString();
        }
    }
};

// The start values of a P2P side that signals through this double (with
// the account key set in the settings).
inline p2sp::P2PLogicConfig logicConfig(Peer &peer, int clientType, const std::string &localId) {
    setAccountKey();
    p2sp::P2PLogicConfig config;
    config.platform = "Windows";
    config.sdk_version = "V2.3.6-2026080718";
    config.client_type = clientType;
    config.local_id = localId;
    config.remote_id = "nas-0001";
    config.signaling_protocol = p2sp::P2P_SIGNALING_GATEWAY;
    config.signaling_host = "127.0.0.1";
    config.signaling_port = peer.port();
    config.https = peer.https;
    config.gateway_public_key = NasKeys::instance().publicPkcs1;
    return config;
}

// Collects callbacks from poller threads.
template <typename T> struct Results {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<T> items;
    void add(T item) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(item));
        cv.notify_all();
    }
    bool wait(size_t n = 1, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return items.size() >= n; });
    }
    T at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return items.at(i);
    }
};

} // namespace gatewaytest
