// The "nas" end of the agent's P2P link for tests that run the agent as a
// user does: this test program started again inside a namespace of the NAT
// matrix, where it runs the transfer service (gateway signalling, the link
// key checked, an HTTP port behind it). It prints "nas host ready" once the
// service has started and then serves until it is stopped with the object.
//
// Header only: it needs the agent core, which only the core tests link.
// A test program that uses it registers the child side from a static
// initialiser: `const bool g_nas = testsupport::NasHost::registerChild();`.
#pragma once

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "ChildProcess.h"
#include "NatMatrix.h"
#include "TestSupport.h"
#include "Network/SSLInitor.h"
#include "api/P2PSignaling.h"
#include "interface/Config.h"
#include "transport/server/TransferP2PLogicAdapter.h"
#include "transport/server/TransferServiceImpl.h"

namespace testsupport {

class NasHost {
public:
    static constexpr const char *kEnv = "ZV_NAS_HOST";

    struct Settings {
        std::string nasId = "nas-0001";
        std::string gatewayHost; // a name the namespace's hosts file knows
        int gatewayPort = 0;
        std::string gatewayPublicKey; // PKCS#1 PEM text
        std::string accountKey;       // 32 hexadecimal digits
        std::string linkKey;          // the key agents present on the link
        std::string caFile;           // trusted for the gateway's certificate
        std::string certChain;        // the link's certificate and key
        std::string certKey;
        int httpPort = 0; // on the host's loopback
        std::string stunHost;
        int stunPort = 0;
        std::string ipv4; // the host's own address
    };

    NasHost(const NatMatrix &matrix, NatMatrix::Host host, const Settings &settings,
            const std::string &logFile) {
        m_process = std::make_unique<ChildProcess>(
            matrix.argvIn(host, {"env", std::string(kEnv) + "=" + encode(settings), selfExe()}), logFile);
    }

    bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return m_process->waitForLog("nas host ready", timeout);
    }
    std::string log() const { return m_process->log(); }
    bool running() { return m_process->running(); }

    static bool registerChild() { return runAsChild(kEnv, &NasHost::child); }

private:
    static std::string encode(const Settings &s) {
        Json::Value v;
        v["nasId"] = s.nasId;
        v["gatewayHost"] = s.gatewayHost;
        v["gatewayPort"] = s.gatewayPort;
        v["gatewayPublicKey"] = s.gatewayPublicKey;
        v["accountKey"] = s.accountKey;
        v["linkKey"] = s.linkKey;
        v["caFile"] = s.caFile;
        v["certChain"] = s.certChain;
        v["certKey"] = s.certKey;
        v["httpPort"] = s.httpPort;
        v["stunHost"] = s.stunHost;
        v["stunPort"] = s.stunPort;
        v["ipv4"] = s.ipv4;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return Json::writeString(builder, v);
    }

    static int child(const std::string &text) {
        Json::Value v;
        Json::Reader reader;
        if (!reader.parse(text, v) || !v.isObject()) {
            std::cout << "nas host: settings are not JSON" << std::endl;
            return 2;
        }
        auto deployment = p2sp::Config::Instance().deployment();
        deployment.accountIdKey = v["accountKey"].asString();
        p2sp::Config::Instance().setDeployment(deployment);
        p2sp::Config::Instance().setTlsPaths(v["certKey"].asString(), v["certChain"].asString());
        if (!toolkit::SSL_Initor::Instance().trustCertificate(v["caFile"].asString(), false)) {
            std::cout << "nas host: cannot trust " << v["caFile"].asString() << std::endl;
            return 2;
        }
        p2sp::P2PLogicConfig config;
        config.platform = "Windows";
        config.sdk_version = "V2.3.6-2026080718";
        config.client_type = p2sp::P2P_CLIENT_NAS;
        config.local_id = v["nasId"].asString();
        config.remote_id = v["nasId"].asString();
        config.signaling_protocol = p2sp::P2P_SIGNALING_GATEWAY;
        config.signaling_host = v["gatewayHost"].asString();
        config.signaling_port = static_cast<uint16_t>(v["gatewayPort"].asInt());
        config.https = true;
        config.gateway_public_key = v["gatewayPublicKey"].asString();
        config.ipv4_address = v["ipv4"].asString();
        config.enable_ipv6 = false;
        p2sp::P2PAccessSettings access;
        access.p2p_stun_url = v["stunHost"].asString();
        access.p2p_stun_port = v["stunPort"].asInt();

        auto *nas = ZVN::TransferServiceImpl::Instance();
        if (!nas->init(config)) {
            std::cout << "nas host: init failed" << std::endl;
            return 1;
        }
        nas->setAuthKeyCB(ZVN::TransferServiceImpl::keyCheck(v["linkKey"].asString()));
        if (!nas->start("127.0.0.1", static_cast<uint16_t>(v["httpPort"].asInt()), 0, v["certKey"].asString(),
                        v["certChain"].asString(),
                        ZVN::transferP2PLogicManager(p2sp::P2PSignaling::logicHooks(), access))) {
            std::cout << "nas host: start failed" << std::endl;
            return 1;
        }
        std::cout << "nas host ready" << std::endl;
        // Serves until the test stops it (SIGTERM).
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }

    std::unique_ptr<ChildProcess> m_process;
};

} // namespace testsupport
