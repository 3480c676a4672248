// Shared set-up of the gateway client tests: the NAS's RSA key pair (made by
// the openssl tool), the account-id key in the settings, and centres made
// from them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "TestSupport.h"
#include "api/ApiGatewayCenter.h"
#include "interface/Config.h"

namespace gatewaytest {

constexpr const char *kAccountIdKey = "00112233445566778899aabbccddeeff";

struct NasKeys {
    testsupport::TempDir dir{"zvgwkeys"};
    std::string privatePath;
    std::string publicPkcs1; // "RSA PUBLIC KEY" text

    NasKeys() {
        privatePath = dir.file("nas.key");
        auto r = testsupport::run("openssl genrsa -traditional -out " + privatePath +
                                  " 2048 2>&1 && openssl rsa -in " + privatePath +
                                  " -RSAPublicKey_out -out " + dir.file("nas.pub") + " 2>&1");
        if (r.status != 0) {
            throw std::runtime_error("openssl cannot make the NAS key (install openssl): " + r.output);
        }
        publicPkcs1 = testsupport::readFile(dir.file("nas.pub"));
    }

    // Made on first use; its folder goes when the program ends.
    static NasKeys &instance() {
        static NasKeys keys;
        return keys;
    }
};

inline void setAccountKey(const std::string &key = kAccountIdKey) {
    auto settings = p2sp::Config::Instance().deployment();
    settings.accountIdKey = key;
    p2sp::Config::Instance().setDeployment(settings);
}

inline GatewayCenterConfig centerConfig(ApiGatewayVersion version, bool https = true) {
    GatewayCenterConfig config;
    config.apiVersion = version;
    config.platform = "Windows";
    config.sdkVersion = "V2.3.6-2026080718";
    config.rsaPublicKey = NasKeys::instance().publicPkcs1;
    config.nasId = "nas-0001";
    config.localId = "ZV-local-0001";
    config.https = https;
    return config;
}

inline std::shared_ptr<ApiGatewayCenter> makeCenter(ApiGatewayVersion version, bool https = true) {
    setAccountKey();
    auto center = std::make_shared<ApiGatewayCenter>();
    if (!center->init(centerConfig(version, https))) {
        throw std::runtime_error("gateway centre init failed");
    }
    return center;
}

} // namespace gatewaytest
