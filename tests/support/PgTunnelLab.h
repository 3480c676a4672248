// A NAS for relay-tunnel agents: the cloud double handing out link
// information with start type 0, nginx as the NAS (its plain port behind the
// tunnel, a TLS port as the relay, both passing the cloud's paths on), and a
// record of what the host's two callbacks receive. Header-only: it uses the
// cloud client's JSON helpers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "CloudDouble.h"
#include "NginxServer.h"
#include "TestSupport.h"

namespace testsupport {

// What the host's two callbacks received.
struct HostRecord {
    std::mutex mutex;
    std::vector<std::tuple<int, int, std::string>> events;
    std::vector<std::pair<std::string, std::string>> qos;

    static HostRecord &get() {
        static HostRecord *r = new HostRecord();
        return *r;
    }
    static void onEvent(int agent, int code, const char *json) {
        std::lock_guard<std::mutex> lock(get().mutex);
        get().events.emplace_back(agent, code, json ? json : "");
    }
    static void onQos(const char *name, const char *json) {
        std::lock_guard<std::mutex> lock(get().mutex);
        get().qos.emplace_back(name ? name : "", json ? json : "");
    }
    size_t eventCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    size_t qosCount(const std::string &name = std::string()) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto &[q, json] : qos) {
            n += name.empty() || q == name ? 1 : 0;
        }
        return n;
    }
    // Event 6 of agent with this type and port, after the first `from` events.
    bool hasLink(int agent, int type, int port, size_t from = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string t = "\"type\":" + std::to_string(type);
        const std::string p = "\"port\":" + std::to_string(port);
        for (size_t i = from; i < events.size(); ++i) {
            auto &[a, code, json] = events[i];
            if (a == agent && code == 6 && json.find(t) != std::string::npos &&
                json.find(p) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

struct PgTunnelLab {
    // The "peerKey" setting the cloud double seals tunnel keys under.
    static constexpr const char *kPeerKey = "a1b2c3d4e5f6a7b8";

    testsupport::CloudDouble cloud;
    std::unique_ptr<testsupport::NginxServer> plain;
    std::unique_ptr<testsupport::NginxServer> relay;
    std::string body;
    std::string sha256;

    PgTunnelLab() {
        auto cert = cloud.ca->issue("nas1.localhost", {"nas1.localhost", "localhost"}, {"127.0.0.1"});
        // The NAS passes the cloud's paths on (heartbeats and link information).
        const std::string extra =
            "    location /zenvik/ { proxy_pass https://127.0.0.1:" +
            std::to_string(cloud.peer->port("https")) +
            "; }\n"
            "    location = /whoami { default_type text/plain; return 200 \"$server_port\\n\"; }\n";
        testsupport::NginxServer::Options options;
        options.serverExtra = extra;
        plain = std::make_unique<testsupport::NginxServer>(options);
        options.certChain = cert.chain;
        options.key = cert.key;
        relay = std::make_unique<testsupport::NginxServer>(options);
        body = testsupport::randomBytes(2 << 20, 7);
        plain->addFile("big.bin", body);
        sha256 = testsupport::runOnData("sha256sum", body).output.substr(0, 64);
    }

    // The SDK's initialisation text: the cloud double as the cloud server,
    // the peer key and the tunnel's account domain.
    std::string initJson(const std::string &logDir) const {
        const std::string port = std::to_string(cloud.peer->port("https"));
        return "{\"logPath\":\"" + logDir + "\",\"cloudServer\":{\"serverHost\":\"127.0.0.1:" + port +
               "\",\"serverPort\":" + port + "},\"peerKey\":\"" + kPeerKey +
               "\",\"relayTunnelDomain\":\"tunnel-account.test\"}";
    }
    // An agent of the relay link with a NAS token.
    std::string agentJson(const std::string &address) const {
        return "{\"address\":\"" + address + "\",\"nasToken\":\"token-1\",\"nasPublicRsa\":\"" +
               cloud.publicKey + "\"}";
    }

    // The NAS information (relay nas1.localhost:<TLS port>) and the link
    // information of a tunnel to peer with the NAS's plain port.
    void serve(const std::string &peer, const std::string &secret) {
        Json::Value set = testsupport::CloudDouble::cmd("set");
        set["path"] = "/api/p2p/v2/ta/nodeInfo/byAlias";
        ZVN::parseCloudJson(
            "{\"code\":200,\"msg\":\"ok\",\"data\":{\"alias\":\"nas1\",\"relayDomain\":\"localhost:" +
                std::to_string(relay->port()) + "\"}}",
            set["reply"]);
        cloud.control(set);
        Json::Value tunnel = testsupport::CloudDouble::cmd("tunnel");
        tunnel["peerKey"] = kPeerKey;
        tunnel["key"] = secret;
        tunnel["clientId"] = peer;
        tunnel["httpPort"] = plain->port();
        tunnel["svrAddr"] = "198.51.100.9:7781";
        tunnel["svrName"] = "pg-svr.test";
        tunnel["relayAddr"] = "203.0.113.5:443";
        cloud.control(tunnel);
    }
};

} // namespace testsupport
