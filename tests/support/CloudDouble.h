// The cloud service double (tests/peers/cloud_peer.py) over HTTPS and plain
// HTTP, with its NAS key pair and a test CA the toolkit trusts, and its
// control commands. Header-only: it uses the cloud client's JSON helpers.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "Network/SSLInitor.h"
#include "PythonPeer.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "api/CloudJson.h"
#include "crypto/Base64Coder.h"

namespace testsupport {

// Construction does all the set-up: it issues a localhost certificate from a fresh CA, has the
// toolkit trust that CA, makes the NAS key pair with openssl and starts the peer with those files.
// Tests then reach the service through host() and steer it with JSON commands that all pass
// through control(). Members are destroyed in reverse order, so the peer goes before the CA and
// the folder holding its key.
class CloudDouble {
public:
    TempDir dir{"zvcloud"};
    std::unique_ptr<TestCA> ca;
    std::unique_ptr<PythonPeer> peer;
    std::string publicKey; // Base64 of the NAS's public key PEM

    CloudDouble() {
        ca = std::make_unique<TestCA>("Cloud Test CA");
        auto cert = ca->issue("localhost", {"localhost"}, {"127.0.0.1"});
        if (!toolkit::SSL_Initor::Instance().trustCertificate(ca->caCert(), false)) {
            throw std::runtime_error("cannot trust the test CA");
        }
        // Both commands send errors to standard output so that the exception text can carry them;
        // && skips the second when the first fails.
        auto gen =
            testsupport::run("openssl genrsa -out " + dir.file("nas.key") + " 2048 2>&1 && openssl rsa -in " +
                             dir.file("nas.key") + " -pubout -out " + dir.file("nas.pub") + " 2>&1");
        if (gen.status != 0) {
            throw std::runtime_error("openssl cannot make the NAS key: " + gen.output);
        }
        publicKey = ZVN::Base64Coder::encode(testsupport::readFile(dir.file("nas.pub")));
        peer = std::make_unique<PythonPeer>("cloud_peer.py",
                                            std::vector<std::string>{"--cert", cert.chain, "--key", cert.key,
                                                                     "--nas-key", dir.file("nas.key")},
                                            "python3-cryptography");
    }

    std::string host(bool https) const {
        return "127.0.0.1:" + std::to_string(peer->port(https ? "https" : "http"));
    }
    Json::Value control(const Json::Value &cmd) {
        Json::Value out;
        std::string line = ZVN::writeCloudJson(cmd);
        line.pop_back();
        if (!ZVN::parseCloudJson(peer->control(line), out)) {
            // ADD_FAILURE marks the test failed but doesn't stop it, so the caller still gets a
            // value back.
            ADD_FAILURE() << "control answer is not JSON";
        }
        return out;
    }
    Json::Value requests() { return control(cmd("requests"))["requests"]; }
    static Json::Value cmd(const char *name) {
        Json::Value v(Json::objectValue);
        v["cmd"] = name;
        return v;
    }
    // A fault with its settings, e.g. fault(path, "slow", {{"delay", 2.5}}).
    void fault(const std::string &path, const std::string &kind,
               std::initializer_list<std::pair<const char *, Json::Value>> settings = {}) {
        Json::Value extra(Json::objectValue);
        for (const auto &setting : settings) {
            extra[setting.first] = setting.second;
        }
        // These are written after the settings, so a setting called cmd, path or fault would be
        // overwritten. For example, fault("/a", "slow", {{"delay", 2.5}}) sends delay 2.5, cmd
        // "fault", path "/a" and fault "slow" in one flat object.
        extra["cmd"] = "fault";
        extra["path"] = path;
        extra["fault"] = kind;
        control(extra);
    }
    void setReply(const std::string &path, const std::string &json) {
        Json::Value v = cmd("set");
        v["path"] = path;
        // The reply is parsed into the command as nested JSON, not sent as a quoted string:
        // {"code":200} becomes an object under "reply".
        ZVN::parseCloudJson(json, v["reply"]);
        control(v);
    }
};

} // namespace testsupport
