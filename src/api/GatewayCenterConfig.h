// The configuration of a gateway client, the gateway API versions and the
// gateway's endpoints.
#pragma once

#include <cstdint>
#include <string>

// Version of the gateway API; any other value gives no endpoint and an
// empty token.
enum ApiGatewayVersion : int32_t {
    API_GATEWAY_V1 = 1,
    API_GATEWAY_V2 = 2,
};

// The gateway's endpoints; each URL path is "/v1" or "/v2" and the path.
enum ApiGatewayIndex : int32_t {
    GATEWAY_ACCESS = 0,     // "/access"
    GATEWAY_FORWARD = 1,    // "/p2psignal/forward"
    GATEWAY_WEBSOCKET = 2,  // "/ws"
    GATEWAY_METRIC = 3,     // "/p2pmetric/forward", version 1 only
    GATEWAY_DATACENTER = 4, // "/datacenter/events", version 2 only
    GATEWAY_GET_CONFIG = 5, // "/p2psignal/getConfig", version 2 only
};

// Copied by value into the gateway centre.
struct GatewayCenterConfig {
    ApiGatewayVersion apiVersion = API_GATEWAY_V2;
    std::string platform = "unkonwn";
    std::string sdkVersion = "V2.2.0";
    int32_t build = 22;
    // The NAS's RSA public key, PEM in PKCS#1 form.
    std::string rsaPublicKey;
    std::string nasId;
    std::string localId;
    // "app" or "nas": the caller's side of a P2P link.
    std::string clientType = "app";
    bool https = true;
};
