// The envelope of cloud requests over plain HTTP: the body sealed with
// AES-256-GCM under a fresh key per request, the key and the token sent
// under the NAS's RSA public key, and the reply opened under the same key.
#pragma once

#include <string>

#include <json/value.h>

namespace ZVN {

struct SealedCloudRequest {
    std::string securityKey;  // "x-zenvik-security-key": MD5 of the token, hexadecimal
    std::string securityCode; // "X-Zenvik-Security-Code": the AES key text under RSA, Base64
    std::string tokenCode;    // "x-zenvik-token": the token under RSA, Base64
    std::string body;         // {"encrypt_req_body","req_body_sha256"} with a final line feed
    std::string key;          // the request's AES-256 key: 32 lower-case hexadecimal digits
};

// Seals plainBody for a request under token and the NAS's public key
// (Base64 of a PEM block). False, with out unspecified, when the key does
// not load or an RSA encryption fails (a token longer than the key allows).
bool sealCloudRequest(const std::string &token, const std::string &publicKeyText,
                      const std::string &plainBody, SealedCloudRequest &out);

// Opens an encrypted reply {"encrypt_resp_body": Base64 of nonce, ciphertext
// and tag} under the request's key and parses it; a null value when any step
// fails. Never throws.
Json::Value openCloudReply(const std::string &body, const std::string &key);

// Removes occurrences of piece from text, each search going on where the last
// removal was; returns how many were removed. An empty piece removes nothing.
int removeAllSubstrings(std::string &text, const std::string &piece);

} // namespace ZVN
