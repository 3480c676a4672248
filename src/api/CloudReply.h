// Reading the replies of the cloud service: the steps every call shares and
// the records that the replies fill. Nothing here throws.
#pragma once

#include <string>

#include <json/value.h>

#include "api/ApiResult.h"
#include "api/HttpNetStatus.h"
#include "api/LinkInfo.h"
#include "api/NodeInfo.h"
#include "Network/SockException.h"

namespace ZVN {

// Replies larger than this are not read.
constexpr size_t kMaxCloudReplyBytes = 1024 * 1024;

// The steps every cloud call shares: a network error gives code 1, an
// unreadable reply (null, empty, not an object, over kMaxCloudReplyBytes, or
// without a readable "encrypt_resp_body" when encrypted) code 3, a "code"
// other than 200 code 2 with "msg". On code 0, reply holds the parsed reply.
ApiResult readCloudReply(const toolkit::SockException &ex, const std::string &body, bool encrypted,
                         const std::string &key, Json::Value &reply);

// Fills info from the "data" object of a link-information reply; members
// that are absent or of another type keep the record's values.
void readLinkInfo(const Json::Value &data, LinkInfo &info);
// The data step of the link-information call on a reply with "code" 200.
ApiResult readLinkInfoReply(const Json::Value &reply, LinkInfo &info);

// The data step of the NAS network-information call on a reply with "code"
// 200: info is filled as far as the reply allows.
ApiResult readNodeInfoReply(const Json::Value &reply, NodeInfo &info);

// The whole reading of a P2P heartbeat reply, which has codes of its own.
ApiResult readP2PHeartReply(const toolkit::SockException &ex, const std::string &body);

// The congestion report body: {"congestInfo": the compact JSON text of the
// six figures}, compact with a final line feed.
std::string congestionBody(const HttpNetStatus &status);

} // namespace ZVN
